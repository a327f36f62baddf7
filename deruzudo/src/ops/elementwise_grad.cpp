// Gradient helpers of the element-wise maths: g * conj(f'(x)) for sigmoid,
// silu, sqrt, tan, clamp and scalar powers.
//
// Built with -fno-math-errno (errno is never read here, and it lets sqrt and
// the rounding functions vectorise) and -fopenmp-simd (for the reduction
// loops marked `omp simd`).
#include <cmath>
#include <string>

#include "elementwise_math.h"
#include "korvi/ops/elementwise.h"

namespace korvi {

namespace {

using namespace ew;

}  // namespace

// ---- gradient helpers ---------------------------------------------------------------------------

namespace {

// g * conj(derivative(x)) over the broadcast of g and x, in their promoted
// floating dtype. `deriv` receives the compute-type value of x.
template <typename D>
Tensor grad_map(const char* name, const Tensor& g, const Tensor& x, D deriv) {
  check_operands(name, {&g, &x});
  const DType r = floating_result_dtype(promote_types(g.dtype(), x.dtype()));
  const Tensor gc = cast_to(g, r), xc = cast_to(x, r);
  Tensor out = new_output(broadcast_shapes(g.shape(), x.shape()), r, result_device(g), {&gc, &xc});
  dispatch_floating(r, name, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    run2<T, T, T>(out, gc, xc, [&deriv](C gv, C xv) { return op_mul(gv, cj(deriv(xv))); });
  });
  return out;
}

}  // namespace

Tensor sigmoid_grad(const Tensor& out_grad, const Tensor& output) {
  return grad_map("sigmoid_grad", out_grad, output, [](auto y) { return op_mul(y, decltype(y)(1) - y); });
}

Tensor silu_grad(const Tensor& out_grad, const Tensor& input) {
  return grad_map("silu_grad", out_grad, input, [](auto x) {
    using C = decltype(x);
    C s;
    if constexpr (is_complex_v<C>) s = complex_sigmoid(x);
    else s = C(1) / (C(1) + std::exp(-x));
    return op_mul(s, C(1) + op_mul(x, C(1) - s));
  });
}

Tensor sqrt_grad(const Tensor& input, const Tensor& out_grad) {
  return grad_map("sqrt_grad", out_grad, input, [](auto x) {
    using C = decltype(x);
    return op_div(C(1), op_mul(C(2), std::sqrt(x)));
  });
}

Tensor tan_grad(const Tensor& input, const Tensor& out_grad) {
  return grad_map("tan_grad", out_grad, input, [](auto x) {
    using C = decltype(x);
    const C t = std::tan(x);
    return C(1) + op_mul(t, t);
  });
}

Tensor clamp_grad(const Tensor& input, const Tensor& out_grad, const Scalar& lo, const Scalar& hi) {
  check_operands("clamp_grad", {&out_grad, &input});
  const DType rx = clamp_dtype(input, lo, hi, "clamp_grad");
  const DType r = promote_types(out_grad.dtype(), rx);
  const Tensor gc = cast_to(out_grad, r), xc = cast_to(input, r);
  Tensor out = new_output(broadcast_shapes(out_grad.shape(), input.shape()), r, result_device(out_grad), {&gc, &xc});
  dispatch_all(r, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (is_complex_v<C>) {
      using R = typename C::value_type;
      const R l = lo.template to<R>(), h = hi.template to<R>();
      run2<T, T, T>(out, gc, xc, [l, h](C gv, C xv) { return (xv.real() >= l && xv.real() <= h) ? gv : C(0); });
    } else {
      const C l = lo.template to<C>(), h = hi.template to<C>();
      run2<T, T, T>(out, gc, xc, [l, h](C gv, C xv) { return (xv >= l && xv <= h) ? gv : C(0); });
    }
  });
  return out;
}

Tensor pow_scalar_grad(const Tensor& out_grad, const Tensor& input, const Scalar& exponent) {
  check_operands("pow_scalar_grad", {&out_grad, &input});
  const DType r =
      promote_with_scalar(floating_result_dtype(promote_types(out_grad.dtype(), input.dtype())), exponent);
  const Tensor gc = cast_to(out_grad, r), xc = cast_to(input, r);
  Tensor out = new_output(broadcast_shapes(out_grad.shape(), input.shape()), r, result_device(out_grad), {&gc, &xc});
  dispatch_floating(r, "pow_scalar_grad", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const C e = exponent.template to<C>();
    run2<T, T, T>(out, gc, xc, [e](C gv, C xv) {
      C d;
      if constexpr (is_complex_v<C>) d = op_mul(e, std::pow(xv, e - C(1)));
      else d = e * std::pow(xv, e - C(1));
      return op_mul(gv, cj(d));
    });
  });
  return out;
}

Tensor mult_grad_with_complex(const Tensor& out_grad, const Scalar& c) {
  return mul(out_grad, c.is_complex() ? Scalar(std::conj(c.c)) : c);
}

}  // namespace korvi
