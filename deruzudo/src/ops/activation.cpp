// Activation functions, atan2 and gradient masks: one loop per function over
// the shared element-wise machinery, compiled one dtype a unit
// (activation_loops.inl).
#include "korvi/ops/activation.h"

#include <string>

#include "activation_loops.h"
#include "elementwise_common.h"
#include "vecmath.h"

namespace korvi {

namespace {

using namespace ew;
using act::Act;
using act::dispatch_mask;

// The dtype an activation computes in: real floating dtypes stay, integers
// and bool go to float32, complex is refused.
DType activation_dtype(const Tensor& x, const char* op) {
  x.checked_meta(op);
  if (is_complex(x.dtype())) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  return floating_result_dtype(x.dtype());
}

// out = act(x) over the compute type (float for float32 and bfloat16).
Tensor real_unary(const char* op, const Tensor& x, Act a, double param = 0) {
  const DType r = activation_dtype(x, op);
  const Tensor xc = cast_to(x, r);
  Tensor out = new_output(x.shape(), r, result_device(x), {&xc});
  dispatch_floating(r, op, [&](auto tag) { act::act_loop<typename decltype(tag)::type>(a, param, out, xc); });
  return out;
}

// gelu and its derivative over a dense float32/float64 input: erf and exp
// through the vector math library, blocks of the array on the pool. Returns
// an undefined tensor for other inputs (the element loop serves them).
Tensor gelu_dense(const Tensor& x, bool derivative) {
  if (!x.is_cpu() || !x.is_dense() || !x.is_contiguous() ||
      (x.dtype() != DType::Float32 && x.dtype() != DType::Float64))
    return Tensor();
  Tensor out = Tensor::empty(x.shape(), x.dtype(), DEV_CPU, false);
  const int64_t n = x.numel();
  auto run = [&](auto* in, auto* o) {
    using C = std::remove_const_t<std::remove_pointer_t<decltype(in)>>;
    constexpr int64_t kBlock = 1024;
    parallel_for_cost(0, (n + kBlock - 1) / kBlock, kBlock * 2 * int64_t(sizeof(C)), Cost::Memory,
                      [&](int64_t b0, int64_t b1) {
      C e[kBlock], g[kBlock];
      for (int64_t blk = b0; blk < b1; ++blk) {
        const int64_t i0 = blk * kBlock, m = std::min(kBlock, n - i0);
        const C* v = in + i0;
        for (int64_t i = 0; i < m; ++i) e[i] = v[i] * C(0.70710678118654752440);
        vecmath::apply(vecmath::Fn::Erf, e, e, m);
        if (!derivative) {
          for (int64_t i = 0; i < m; ++i) o[i0 + i] = v[i] * (C(0.5) * (C(1) + e[i]));
          continue;
        }
        for (int64_t i = 0; i < m; ++i) g[i] = C(-0.5) * v[i] * v[i];
        vecmath::apply(vecmath::Fn::Exp, g, g, m);
        for (int64_t i = 0; i < m; ++i)
          o[i0 + i] = C(0.5) * (C(1) + e[i]) + v[i] * (C(0.39894228040143267794) * g[i]);
      }
    });
  };
  if (x.dtype() == DType::Float32)
    run(static_cast<const float*>(x.getRawData()), static_cast<float*>(out.getRawData()));
  else
    run(static_cast<const double*>(x.getRawData()), static_cast<double*>(out.getRawData()));
  return out;
}

}  // namespace

Tensor relu(const Tensor& x) {
  x.checked_meta("relu");
  if (is_complex(x.dtype())) RaiseTypeError("relu is not defined for complex tensors");
  // In x's own dtype (integers included).
  Tensor out = new_output(x.shape(), x.dtype(), result_device(x), {&x});
  dispatch_all(x.dtype(), [&](auto tag) { act::act_loop<typename decltype(tag)::type>(Act::Relu, 0, out, x); });
  return out;
}

Tensor gelu(const Tensor& x) {
  x.checked_meta("gelu");
  if (Tensor out = gelu_dense(x, false); out.defined()) return out;
  return real_unary("gelu", x, Act::Gelu);
}

Tensor gelu_derivative(const Tensor& x) {
  x.checked_meta("gelu_derivative");
  if (Tensor out = gelu_dense(x, true); out.defined()) return out;
  return real_unary("gelu_derivative", x, Act::GeluDerivative);
}

Tensor softplus(const Tensor& x) { return real_unary("softplus", x, Act::Softplus); }
Tensor softsign(const Tensor& x) { return real_unary("softsign", x, Act::Softsign); }
Tensor hard_sigmoid(const Tensor& x) { return real_unary("hard_sigmoid", x, Act::HardSigmoid); }
Tensor leaky_relu(const Tensor& x, double slope) { return real_unary("leaky_relu", x, Act::LeakyRelu, slope); }
Tensor elu(const Tensor& x, double alpha) { return real_unary("elu", x, Act::Elu, alpha); }

Tensor atan2(const Tensor& y, const Tensor& x) {
  y.checked_meta("atan2");
  x.checked_meta("atan2");
  check_same_device(y, x, "atan2");
  if (is_complex(y.dtype()) || is_complex(x.dtype())) RaiseTypeError("atan2 is not defined for complex tensors");
  const DType r = floating_result_dtype(promote_types(y.dtype(), x.dtype()));
  const Tensor yc = cast_to(y, r), xc = cast_to(x, r);
  Tensor out = new_output(broadcast_shapes(y.shape(), x.shape()), r, result_device(y), {&yc, &xc});
  dispatch_floating(r, "atan2", [&](auto tag) { act::atan2_loop<typename decltype(tag)::type>(out, yc, xc); });
  return out;
}

Tensor positive_mask(const Tensor& x, DType dtype) {
  x.checked_meta("positive_mask");
  if (is_complex(x.dtype())) RaiseTypeError("positive_mask is not defined for complex tensors");
  // Integer and bool inputs are tested in float64, which holds their sign and
  // order exactly: the loops exist for floating inputs only.
  if (is_integral(x.dtype())) return positive_mask(cast_to(x, DType::Float64), dtype);
  Tensor out = new_output(x.shape(), dtype, result_device(x), {&x});
  if (!dispatch_mask(dtype, [](auto) {})) {
    out.copy_(positive_mask(x, DType::Float32));
    return out;
  }
  dispatch_floating(x.dtype(), "positive_mask",
                    [&](auto tag) { act::positive_mask_loop<typename decltype(tag)::type>(out, x); });
  return out;
}

Tensor range_mask(const Tensor& x, double lo, double hi, DType dtype) {
  x.checked_meta("range_mask");
  if (is_complex(x.dtype())) RaiseTypeError("range_mask is not defined for complex tensors");
  // Integer and bool inputs are tested in float64, which holds their sign and
  // order exactly: the loops exist for floating inputs only.
  if (is_integral(x.dtype())) return range_mask(cast_to(x, DType::Float64), lo, hi, dtype);
  Tensor out = new_output(x.shape(), dtype, result_device(x), {&x});
  if (!dispatch_mask(dtype, [](auto) {})) {
    out.copy_(range_mask(x, lo, hi, DType::Float32));
    return out;
  }
  dispatch_floating(x.dtype(), "range_mask",
                    [&](auto tag) { act::range_mask_loop<typename decltype(tag)::type>(out, x, lo, hi); });
  return out;
}

Tensor greater_weight(const Tensor& a, const Tensor& b, DType dtype) {
  a.checked_meta("greater_weight");
  b.checked_meta("greater_weight");
  check_same_device(a, b, "greater_weight");
  DType p = promote_types(a.dtype(), b.dtype());
  if (is_complex(p)) RaiseTypeError("greater_weight is not defined for complex tensors");
  if (is_integral(p)) p = DType::Int64;  // orders every integer and bool exactly: one integer loop
  const Tensor ac = cast_to(a, p), bc = cast_to(b, p);
  Tensor out = new_output(broadcast_shapes(a.shape(), b.shape()), dtype, result_device(a), {&ac, &bc});
  dispatch_all(p, [&](auto tag) { act::greater_weight_loop<typename decltype(tag)::type>(out, ac, bc); });
  return out;
}

}  // namespace korvi
