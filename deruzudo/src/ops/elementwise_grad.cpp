// Gradient helpers of the element-wise maths: g * conj(f'(x)) for sigmoid,
// silu, sqrt, tan, clamp and scalar powers. The loops of each dtype compile in
// units of their own (grad_loops.inl).
#include <string>

#include "elementwise_math.h"
#include "grad_loops.h"
#include "korvi/ops/elementwise.h"

namespace korvi {

namespace {

using namespace ew;

// g * conj(f'(x)) over the broadcast of g and x, in their promoted floating
// dtype.
Tensor grad_map(const char* name, const Tensor& g, const Tensor& x, GradFn f) {
  check_operands(name, {&g, &x});
  // The promoted dtype is widened by floating_result_dtype, so integer operands still get a
  // floating derivative.
  const DType r = floating_result_dtype(promote_types(g.dtype(), x.dtype()));
  const Tensor gc = cast_to(g, r), xc = cast_to(x, r);
  // The output takes the broadcast shape of both operands, on the device of g.
  Tensor out = new_output(broadcast_shapes(g.shape(), x.shape()), r, result_device(g), {&gc, &xc});
  dispatch_floating(r, name, [&](auto tag) { grad_loop<typename decltype(tag)::type>(f, out, gc, xc); });
  return out;
}

}  // namespace

Tensor sigmoid_grad(const Tensor& out_grad, const Tensor& output) {
  // The forward output, not its input, is passed as x here.
  return grad_map("sigmoid_grad", out_grad, output, GradFn::Sigmoid);
}

Tensor silu_grad(const Tensor& out_grad, const Tensor& input) {
  return grad_map("silu_grad", out_grad, input, GradFn::Silu);
}

// This function takes input first while grad_map takes out_grad first, so the arguments are
// swapped on the call.
Tensor sqrt_grad(const Tensor& input, const Tensor& out_grad) {
  return grad_map("sqrt_grad", out_grad, input, GradFn::Sqrt);
}

// Same swapped argument order as sqrt_grad.
Tensor tan_grad(const Tensor& input, const Tensor& out_grad) {
  return grad_map("tan_grad", out_grad, input, GradFn::Tan);
}

Tensor clamp_grad(const Tensor& input, const Tensor& out_grad, const Scalar& lo, const Scalar& hi) {
  check_operands("clamp_grad", {&out_grad, &input});
  // The dtype follows clamp's own promotion of input with the bounds and then promotes with
  // out_grad; dispatch_all then lets integer dtypes through, unlike grad_map.
  const DType rx = clamp_dtype(input, lo, hi, "clamp_grad");
  const DType r = promote_types(out_grad.dtype(), rx);
  const Tensor gc = cast_to(out_grad, r), xc = cast_to(input, r);
  Tensor out = new_output(broadcast_shapes(out_grad.shape(), input.shape()), r, result_device(out_grad), {&gc, &xc});
  dispatch_all(r, [&](auto tag) { clamp_grad_loop<typename decltype(tag)::type>(out, gc, xc, lo, hi); });
  return out;
}

Tensor pow_scalar_grad(const Tensor& out_grad, const Tensor& input, const Scalar& exponent) {
  check_operands("pow_scalar_grad", {&out_grad, &input});
  // Gradient and input promote to a floating dtype first and only then with the exponent.
  const DType r =
      promote_with_scalar(floating_result_dtype(promote_types(out_grad.dtype(), input.dtype())), exponent);
  const Tensor gc = cast_to(out_grad, r), xc = cast_to(input, r);
  Tensor out = new_output(broadcast_shapes(out_grad.shape(), input.shape()), r, result_device(out_grad), {&gc, &xc});
  dispatch_floating(r, "pow_scalar_grad", [&](auto tag) {
    pow_scalar_grad_loop<typename decltype(tag)::type>(out, gc, xc, exponent);
  });
  return out;
}

}  // namespace korvi
