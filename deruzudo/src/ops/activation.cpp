// Activation functions, atan2 and gradient masks: one loop per function over
// the shared element-wise machinery.
#include "korvi/ops/activation.h"

#include <cmath>
#include <string>

#include "elementwise_common.h"
#include "vecmath.h"

namespace korvi {

namespace {

using namespace ew;

// The dtype an activation computes in: real floating dtypes stay, integers
// and bool go to float32, complex is refused.
DType activation_dtype(const Tensor& x, const char* op) {
  x.checked_meta(op);
  if (is_complex(x.dtype())) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  return floating_result_dtype(x.dtype());
}

// out = f(x) over the compute type (float for float32 and bfloat16).
template <typename F>
Tensor real_unary(const char* op, const Tensor& x, F f) {
  const DType r = activation_dtype(x, op);
  const Tensor xc = cast_to(x, r);
  Tensor out = new_output(x.shape(), r, result_device(x), {&xc});
  dispatch_floating(r, op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>) run1<T, T>(out, xc, [&f](compute_t<T> v) { return f(v); });
  });
  return out;
}

// out = f(x) in x's own dtype (integers included).
template <typename F>
Tensor keep_dtype_unary(const char* op, const Tensor& x, F f) {
  x.checked_meta(op);
  if (is_complex(x.dtype())) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  Tensor out = new_output(x.shape(), x.dtype(), result_device(x), {&x});
  dispatch_all(x.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>) run1<T, T>(out, x, [&f](compute_t<T> v) { return f(v); });
  });
  return out;
}

template <typename C>
inline C normal_cdf(C v) {
  return C(0.5) * (C(1) + std::erf(v * C(0.70710678118654752440)));
}
template <typename C>
inline C normal_pdf(C v) {
  return C(0.39894228040143267794) * std::exp(C(-0.5) * v * v);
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

// The mask dtypes built directly (those of gradients); a mask of another
// dtype is the float32 mask converted, so the loops exist for these only.
template <typename F>
bool dispatch_mask(DType d, F&& f) {
  switch (d) {
    case DType::Float32: f(type_tag<float>{}); return true;
    case DType::Float64: f(type_tag<double>{}); return true;
    case DType::BFloat16: f(type_tag<bfloat16>{}); return true;
    default: return false;
  }
}

}  // namespace

Tensor relu(const Tensor& x) {
  return keep_dtype_unary("relu", x, [](auto v) {
    using C = decltype(v);
    if constexpr (std::is_same_v<C, bool>) return v;
    else return v > C(0) ? v : (v != v ? v : C(0));
  });
}

Tensor gelu(const Tensor& x) {
  x.checked_meta("gelu");
  if (Tensor out = gelu_dense(x, false); out.defined()) return out;
  return real_unary("gelu", x, [](auto v) { return v * normal_cdf(v); });
}

Tensor gelu_derivative(const Tensor& x) {
  x.checked_meta("gelu_derivative");
  if (Tensor out = gelu_dense(x, true); out.defined()) return out;
  return real_unary("gelu_derivative", x, [](auto v) { return normal_cdf(v) + v * normal_pdf(v); });
}

Tensor softplus(const Tensor& x) {
  // log(1 + e^x) = max(x, 0) + log1p(e^-|x|): e^-|x| never overflows.
  return real_unary("softplus", x, [](auto v) {
    using C = decltype(v);
    return (v > C(0) ? v : C(0)) + std::log1p(std::exp(-std::abs(v)));
  });
}

Tensor softsign(const Tensor& x) {
  return real_unary("softsign", x, [](auto v) {
    using C = decltype(v);
    return v / (C(1) + std::abs(v));
  });
}

Tensor hard_sigmoid(const Tensor& x) {
  return real_unary("hard_sigmoid", x, [](auto v) {
    using C = decltype(v);
    const C r = v / C(6) + C(0.5);
    return r < C(0) ? C(0) : (r > C(1) ? C(1) : r);  // NaN falls through both tests
  });
}

Tensor leaky_relu(const Tensor& x, double slope) {
  return real_unary("leaky_relu", x, [slope](auto v) {
    using C = decltype(v);
    return v > C(0) ? v : static_cast<C>(slope) * v;
  });
}

Tensor elu(const Tensor& x, double alpha) {
  return real_unary("elu", x, [alpha](auto v) {
    using C = decltype(v);
    return v > C(0) ? v : static_cast<C>(alpha) * std::expm1(v);
  });
}

Tensor atan2(const Tensor& y, const Tensor& x) {
  y.checked_meta("atan2");
  x.checked_meta("atan2");
  check_same_device(y, x, "atan2");
  if (is_complex(y.dtype()) || is_complex(x.dtype())) RaiseTypeError("atan2 is not defined for complex tensors");
  const DType r = floating_result_dtype(promote_types(y.dtype(), x.dtype()));
  const Tensor yc = cast_to(y, r), xc = cast_to(x, r);
  Tensor out = new_output(broadcast_shapes(y.shape(), x.shape()), r, result_device(y), {&yc, &xc});
  dispatch_floating(r, "atan2", [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>)
      run2<T, T, T>(out, yc, xc, [](compute_t<T> a, compute_t<T> b) { return std::atan2(a, b); });
  });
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
  dispatch_floating(x.dtype(), "positive_mask", [&](auto in_tag) {
    using I = typename decltype(in_tag)::type;
    if constexpr (!is_complex_v<I>)
      dispatch_mask(dtype, [&](auto out_tag) {
        using O = typename decltype(out_tag)::type;
        run1<O, I>(out, x, [](compute_t<I> v) { return static_cast<compute_t<O>>(v > compute_t<I>(0) ? 1 : 0); });
      });
  });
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
  dispatch_floating(x.dtype(), "range_mask", [&](auto in_tag) {
    using I = typename decltype(in_tag)::type;
    if constexpr (!is_complex_v<I>)
      dispatch_mask(dtype, [&](auto out_tag) {
        using O = typename decltype(out_tag)::type;
        run1<O, I>(out, x, [lo, hi](compute_t<I> v) {
          const double d = static_cast<double>(v);
          return static_cast<compute_t<O>>(d >= lo && d <= hi ? 1 : 0);
        });
      });
  });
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
  dispatch_all(p, [&](auto in_tag) {
    using I = typename decltype(in_tag)::type;
    if constexpr (!is_complex_v<I> && (!std::is_integral_v<I> || std::is_same_v<I, int64_t>))
      dispatch_floating(dtype, "greater_weight", [&](auto out_tag) {
        using O = typename decltype(out_tag)::type;
        using CO = compute_t<O>;
        if constexpr (!is_complex_v<O>)
          run2<O, I, I>(out, ac, bc, [](compute_t<I> u, compute_t<I> v) {
            if (u != u) return CO(1);  // maximum keeps a NaN: its gradient goes there
            if (v != v) return CO(0);
            return u > v ? CO(1) : (u == v ? CO(0.5) : CO(0));
          });
      });
  });
  return out;
}

}  // namespace korvi
