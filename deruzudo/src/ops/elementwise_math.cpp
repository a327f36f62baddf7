// Element-wise mathematics: the floating functions (vectorised for float32
// and float64 through vecmath), the dtype-keeping unary functions, clamping,
// maximum and minimum, powers, softmax and the gradient helpers.
//
// Built with -fno-math-errno (errno is never read here, and it lets sqrt and
// the rounding functions vectorise) and -fopenmp-simd (for the reduction
// loops marked `omp simd`).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "elementwise_common.h"
#include "axis_walk.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/reduce.h"
#include "vecmath.h"

namespace korvi {

namespace {

using namespace ew;
using vecmath::Fn;

// Elements handled per step of a strided or widened loop: small enough to stay
// in the first-level cache.
constexpr int64_t kBlock = 1024;
static_assert(kBlock == kLaneBlock, "softmax work items hold kLaneBlock columns");

template <typename T>
inline T cj(T x) {
  if constexpr (is_complex_v<T>) return std::conj(x);
  else return x;
}

template <typename T>
inline bool is_nan(T x) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(x);
  else return false;
}

// ---- floating functions ---------------------------------------------------------------
// `block(in, out, n)` computes n contiguous values of float or double (in and
// out may be the same array); `cop` computes one complex value.
template <typename Block, typename COp>
void run_floating(const Tensor& out, const Tensor& in, Block block, COp cop, int64_t grain) {
  dispatch_floating(out.dtype(), "element-wise function", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (is_complex_v<T>) {
      run1<T, T>(out, in, cop, grain);
    } else {
      if constexpr (std::is_same_v<T, C>) {
        if (flat_out(out) && flat_like(out, in)) {
          const C* pi = static_cast<const C*>(in.getRawData());
          C* po = static_cast<C*>(out.getRawData());
          flat_run(out.numel(), grain, 2 * sizeof(C), [&](int64_t b, int64_t e) { block(pi + b, po + b, e - b); });
          return;
        }
      }
      ElementLoop loop(out, {&in});
      loop.run([&](char** p, const int64_t* s, int64_t n) {
        if constexpr (std::is_same_v<T, C>) {
          if (s[0] == sizeof(T) && s[1] == sizeof(T)) {
            block(reinterpret_cast<const C*>(p[1]), reinterpret_cast<C*>(p[0]), n);
            return;
          }
        }
        // Strided or bfloat16: gather a block in the compute type, run, scatter.
        alignas(64) C buf[kBlock];
        char* o = p[0];
        const char* a = p[1];
        for (int64_t j = 0; j < n; j += kBlock) {
          const int64_t m = std::min(kBlock, n - j);
          for (int64_t i = 0; i < m; ++i, a += s[1]) buf[i] = static_cast<C>(*reinterpret_cast<const T*>(a));
          block(buf, buf, m);
          for (int64_t i = 0; i < m; ++i, o += s[0]) *reinterpret_cast<T*>(o) = static_cast<T>(buf[i]);
        }
      }, grain);
    }
  });
}

template <typename Block, typename COp>
Tensor floating_unary(const char* name, const Tensor& a, Block block, COp cop, int64_t grain = cost_grain(Cost::Transcendental)) {
  const OpPlan p(name, {&a});
  const DType r = floating_result_dtype(p.promoted());
  const Tensor ac = cast_to(a, r);
  Tensor out = p.output(r, {&ac});
  run_floating(out, ac, block, cop, grain);
  return out;
}

template <typename Block, typename COp>
void floating_unary_(const char* name, const Tensor& self, Block block, COp cop, int64_t grain = cost_grain(Cost::Transcendental)) {
  prepare_inplace(name, self);
  check_inplace_dtype(self, floating_result_dtype(self.dtype()), name);
  run_floating(self, self, block, cop, grain);
}

auto vec_block(Fn f) {
  return [f](const auto* in, auto* out, int64_t n) { vecmath::apply(f, in, out, n); };
}

// sigmoid(x) = 1 / (1 + exp(-x)): exp(-x) overflows to inf for very negative
// x, giving exactly 0, never NaN.
struct SigmoidBlock {
  template <typename C>
  void operator()(const C* in, C* out, int64_t n) const {
    alignas(64) C t[kBlock];
    for (int64_t j = 0; j < n; j += kBlock) {
      const int64_t m = std::min(kBlock, n - j);
      contig1<C, C, C>(t, in + j, m, [](C v) { return -v; });
      vecmath::apply(Fn::Exp, t, t, m);
      contig1<C, C, C>(out + j, t, m, [](C e) { return C(1) / (C(1) + e); });
    }
  }
};
struct SiluBlock {
  template <typename C>
  void operator()(const C* in, C* out, int64_t n) const {
    alignas(64) C t[kBlock];
    for (int64_t j = 0; j < n; j += kBlock) {
      const int64_t m = std::min(kBlock, n - j);
      contig1<C, C, C>(t, in + j, m, [](C v) { return -v; });
      vecmath::apply(Fn::Exp, t, t, m);
      contig2<C, C, C>(out + j, in + j, t, m, [](C v, C e) { return v / (C(1) + e); });
    }
  }
};

template <typename T>
T complex_sigmoid(T z) {
  return op_div(T(1), T(1) + std::exp(-z));
}

}  // namespace

#define KORVI_VEC_UNARY(NAME, FN, COMPLEX_EXPR)                                               \
  Tensor NAME(const Tensor& a) {                                                              \
    return floating_unary(#NAME, a, vec_block(Fn::FN), [](auto z) { return COMPLEX_EXPR; }); \
  }
KORVI_VEC_UNARY(exp, Exp, std::exp(z))
KORVI_VEC_UNARY(log, Log, std::log(z))
KORVI_VEC_UNARY(sin, Sin, std::sin(z))
KORVI_VEC_UNARY(cos, Cos, std::cos(z))
KORVI_VEC_UNARY(tan, Tan, std::tan(z))
KORVI_VEC_UNARY(sinh, Sinh, std::sinh(z))
KORVI_VEC_UNARY(cosh, Cosh, std::cosh(z))
KORVI_VEC_UNARY(tanh, Tanh, std::tanh(z))
KORVI_VEC_UNARY(asin, Asin, std::asin(z))
KORVI_VEC_UNARY(acos, Acos, std::acos(z))
KORVI_VEC_UNARY(atan, Atan, std::atan(z))
#undef KORVI_VEC_UNARY

namespace {
struct SqrtBlock {
  template <typename C>
  void operator()(const C* in, C* out, int64_t n) const {
    contig1<C, C, C>(out, in, n, [](C v) { return std::sqrt(v); });
  }
};
struct ReciprocalBlock {
  template <typename C>
  void operator()(const C* in, C* out, int64_t n) const {
    contig1<C, C, C>(out, in, n, [](C v) { return C(1) / v; });
  }
};
const auto kSqrtC = [](auto z) { return std::sqrt(z); };
const auto kReciprocalC = [](auto z) { return op_div(decltype(z)(1), z); };
}  // namespace

Tensor sqrt(const Tensor& a) { return floating_unary("sqrt", a, SqrtBlock{}, kSqrtC, kCheapGrain); }
void sqrt_(const Tensor& self) { floating_unary_("sqrt_", self, SqrtBlock{}, kSqrtC, kCheapGrain); }
Tensor reciprocal(const Tensor& a) {
  return floating_unary("reciprocal", a, ReciprocalBlock{}, kReciprocalC, kCheapGrain);
}
void reciprocal_(const Tensor& self) {
  floating_unary_("reciprocal_", self, ReciprocalBlock{}, kReciprocalC, kCheapGrain);
}
Tensor sigmoid(const Tensor& a) {
  return floating_unary("sigmoid", a, SigmoidBlock{}, [](auto z) { return complex_sigmoid(z); });
}
Tensor silu(const Tensor& a) {
  return floating_unary("silu", a, SiluBlock{}, [](auto z) { return op_mul(z, complex_sigmoid(z)); });
}

// ---- dtype-keeping unary functions ---------------------------------------------------------

namespace {

template <typename F>
Tensor same_dtype_unary(const char* name, const Tensor& a, F f) {
  const OpPlan p(name, {&a});
  Tensor out = p.output(a.dtype(), {&a});
  dispatch_all(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    run1<T, T>(out, a, [&f](compute_t<T> x) { return f(x); }, kCheapGrain);
  });
  return out;
}

// floor, ceil, round: integers are already whole; complex has no order.
template <typename F>
Tensor rounding(const char* name, const Tensor& a, F f) {
  check_dense(a, name);
  if (is_complex(a.dtype())) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  if (is_integral(a.dtype())) return a.clone_raii();
  return same_dtype_unary(name, a, [&f](auto x) {
    if constexpr (std::is_floating_point_v<decltype(x)>) return f(x);
    else return x;
  });
}

}  // namespace

Tensor floor(const Tensor& a) {
  return rounding("floor", a, [](auto x) { return std::floor(x); });
}
Tensor ceil(const Tensor& a) {
  return rounding("ceil", a, [](auto x) { return std::ceil(x); });
}
Tensor round(const Tensor& a) {
  // nearbyint rounds halves to even in the default rounding mode, as numpy does.
  return rounding("round", a, [](auto x) { return std::nearbyint(x); });
}

Tensor abs(const Tensor& a) {
  check_dense(a, "abs");
  if (is_complex(a.dtype())) {
    const DType r = real_dtype(a.dtype());
    Tensor out = new_output(a.shape(), r, result_device(a), {&a});
    dispatch_floating(a.dtype(), "abs", [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (is_complex_v<T>) {
        using R = typename T::value_type;
        run1<R, T>(out, a, [](T z) { return std::abs(z); });
      }
    });
    return out;
  }
  return same_dtype_unary("abs", a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) return x;
    else if constexpr (std::is_integral_v<T>) return x < 0 ? op_neg(x) : x;
    else return std::abs(x);
  });
}

Tensor sign(const Tensor& a) {
  return same_dtype_unary("sign", a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (is_complex_v<T>) return x == T(0) ? T(0) : x / std::abs(x);
    else if constexpr (std::is_integral_v<T>) return static_cast<T>((x > 0) - (x < 0));
    else return x > 0 ? T(1) : x < 0 ? T(-1) : x;  // keeps 0, -0 and NaN
  });
}

Tensor square(const Tensor& a) {
  return same_dtype_unary("square", a, [](auto x) { return op_mul(x, x); });
}

// ---- clamp, maximum, minimum -----------------------------------------------------------------

namespace {

// min(max(x, lo), hi) in the order of std::max/std::min keeps a NaN x (both
// comparisons are false) and gives hi everywhere when lo > hi.
template <typename C>
inline C clamp_value(C x, C lo, C hi) {
  return std::min(std::max(x, lo), hi);
}

DType clamp_dtype(const Tensor& a, const Scalar& lo, const Scalar& hi, const char* name) {
  check_dense(a, name);
  const DType r = promote_with_scalar(promote_with_scalar(a.dtype(), lo), hi);
  if (is_complex(r)) RaiseTypeError(std::string(name) + " is not defined for complex values");
  return r;
}

void run_clamp(const Tensor& out, const Tensor& in, const Scalar& lo, const Scalar& hi) {
  dispatch_real(out.dtype(), "clamp", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (!is_complex_v<T>) {
      const C l = lo.template to<C>(), h = hi.template to<C>();
      if (is_nan(l) || is_nan(h)) {  // no value lies within a NaN bound
        run1<T, T>(out, in, [](C) { return std::numeric_limits<C>::quiet_NaN(); }, kCheapGrain);
        return;
      }
      run1<T, T>(out, in, [l, h](C x) { return clamp_value(x, l, h); }, kCheapGrain);
    }
  });
}

}  // namespace

Tensor clamp(const Tensor& a, const Scalar& lo, const Scalar& hi) {
  const DType r = clamp_dtype(a, lo, hi, "clamp");
  const Tensor ac = cast_to(a, r);
  Tensor out = new_output(a.shape(), r, result_device(a), {&ac});
  run_clamp(out, ac, lo, hi);
  return out;
}

void clamp_(const Tensor& self, const Scalar& lo, const Scalar& hi) {
  prepare_inplace("clamp_", self);
  const DType r = clamp_dtype(self, lo, hi, "clamp_");
  check_inplace_dtype(self, r, "clamp_");
  if (r != self.dtype()) {
    Tensor(self).copy_(clamp(self, lo, hi));
    return;
  }
  run_clamp(self, self, lo, hi);
}

namespace {

template <bool IsMax>
Tensor extremum(const char* name, const Tensor& a, const Tensor& b) {
  const OpPlan p(name, {&a, &b});
  const DType r = p.promoted();
  if (is_complex(r)) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  const Tensor ac = cast_to(a, r), bc = cast_to(b, r);
  Tensor out = p.output(r, {&ac, &bc});
  dispatch_real(r, name, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (!is_complex_v<T>) {
      run2<T, T, T>(out, ac, bc, [](C x, C y) -> C {
        if constexpr (std::is_floating_point_v<C>) {
          if (x != x) return x;
          if (y != y) return y;
        }
        if constexpr (IsMax) return x < y ? y : x;
        else return y < x ? y : x;
      }, kCheapGrain);
    }
  });
  return out;
}

}  // namespace

Tensor maximum(const Tensor& a, const Tensor& b) { return extremum<true>("maximum", a, b); }
Tensor minimum(const Tensor& a, const Tensor& b) { return extremum<false>("minimum", a, b); }

// ---- powers ------------------------------------------------------------------------------------

namespace {

template <typename T>
T int_pow(T base, int64_t e) {
  T r = T(1);
  while (e > 0) {
    if (e & 1) r = op_mul(r, base);
    e >>= 1;
    if (e) base = op_mul(base, base);
  }
  return r;
}

}  // namespace

Tensor pow(const Tensor& a, const Scalar& e) {
  check_dense(a, "pow");
  DType r = promote_with_scalar(a.dtype(), e);
  if (is_integral(r) && e.is_integral() && !e.is_bool() && e.i < 0)
    RaiseValueError("pow: integers cannot be raised to negative integer powers");
  const Tensor ac = cast_to(a, r);
  Tensor out = new_output(a.shape(), r, result_device(a), {&ac});
  dispatch_all(r, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (std::is_same_v<T, bool>) {
      const bool eb = e.template to<bool>();
      run1<T, T>(out, ac, [eb](bool x) { return eb ? x : true; });
    } else if constexpr (std::is_integral_v<T>) {
      const int64_t ei = e.i;
      run1<T, T>(out, ac, [ei](C x) { return int_pow(x, ei); });
    } else if constexpr (is_complex_v<T>) {
      const C ec = e.template to<C>();
      if (e.is_complex()) run1<T, T>(out, ac, [ec](C x) { return std::pow(x, ec); });
      else run1<T, T>(out, ac, [ec](C x) { return std::pow(x, ec.real()); });
    } else {
      const C ec = e.template to<C>();
      if (ec == C(2)) run1<T, T>(out, ac, [](C x) { return x * x; });
      else run1<T, T>(out, ac, [ec](C x) { return std::pow(x, ec); });
    }
  });
  return out;
}

// ---- softmax -------------------------------------------------------------------------------------

namespace {

// The dtype softmax computes in: floating; bfloat16 goes through float32.
DType softmax_compute_dtype(DType d, const char* name) {
  if (is_complex(d)) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  const DType r = floating_result_dtype(d);
  return r == DType::BFloat16 ? DType::Float32 : r;
}

// The softmax loops, compiled for the baseline and (on x86-64) for AVX2.
#define KORVI_SOFTMAX_SLAB_BODY                                                     \
  const int64_t w = j1 - j0, L = s.len, in = s.inner;                               \
  const C* xs = x + o * L * in + j0;                                                \
  C* ys = y + o * L * in + j0;                                                      \
  alignas(64) C m[kBlock], sum[kBlock];                                             \
  for (int64_t j = 0; j < w; ++j) m[j] = -std::numeric_limits<C>::infinity();       \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    for (int64_t j = 0; j < w; ++j) m[j] = (row[j] > m[j] || row[j] != row[j]) ? row[j] : m[j]; \
  }                                                                                 \
  for (int64_t j = 0; j < w; ++j) sum[j] = 0;                                       \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] = row[j] - m[j];                         \
    vecmath::apply(Fn::Exp, out, out, w);                                           \
    for (int64_t j = 0; j < w; ++j) sum[j] += out[j];                               \
  }                                                                                 \
  for (int64_t j = 0; j < w; ++j) sum[j] = C(1) / sum[j];                           \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] *= sum[j];                               \
  }

// One contiguous row (softmax over the innermost axis): the shifted
// exponentials are summed block by block while they are still in cache.
#define KORVI_SOFTMAX_ROW_BODY                                                      \
  C m = -std::numeric_limits<C>::infinity();                                        \
  int nan = 0;                                                                      \
  _Pragma("omp simd reduction(max : m) reduction(| : nan)")                         \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    m = x[k] > m ? x[k] : m;                                                        \
    nan |= x[k] != x[k];                                                            \
  }                                                                                 \
  if (nan) m = std::numeric_limits<C>::quiet_NaN();                                 \
  C sum = 0;                                                                        \
  for (int64_t j = 0; j < L; j += kBlock) {                                         \
    const int64_t w = std::min(kBlock, L - j);                                      \
    for (int64_t k = 0; k < w; ++k) y[j + k] = x[j + k] - m;                        \
    vecmath::apply(Fn::Exp, y + j, y + j, w);                                       \
    _Pragma("omp simd reduction(+ : sum)")                                          \
    for (int64_t k = 0; k < w; ++k) sum += y[j + k];                                \
  }                                                                                 \
  const C inv = C(1) / sum;                                                         \
  for (int64_t k = 0; k < L; ++k) y[k] *= inv;

template <typename C>
void softmax_slab_base(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
  KORVI_SOFTMAX_SLAB_BODY
}
template <typename C>
void softmax_row_base(const C* x, C* y, int64_t L) {
  KORVI_SOFTMAX_ROW_BODY
}
#ifdef KORVI_EW_CLONES
template <typename C>
KORVI_EW_AVX2 void softmax_slab_avx2(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
  KORVI_SOFTMAX_SLAB_BODY
}
template <typename C>
KORVI_EW_AVX2 void softmax_row_avx2(const C* x, C* y, int64_t L) {
  KORVI_SOFTMAX_ROW_BODY
}
#endif

template <typename C>
void softmax_slab(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx2()) return softmax_slab_avx2(x, y, s, o, j0, j1);
#endif
  softmax_slab_base(x, y, s, o, j0, j1);
}
template <typename C>
void softmax_row(const C* x, C* y, int64_t L) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx2()) return softmax_row_avx2(x, y, L);
#endif
  softmax_row_base(x, y, L);
}

}  // namespace

Tensor softmax(const Tensor& x, int64_t axis) {
  check_dense(x, "softmax");
  axis = wrap_axis(axis, x.ndim(), "softmax");
  const DType r = softmax_compute_dtype(x.dtype(), "softmax");
  const Tensor xc = dense_layout(cast_to(x, r));
  Tensor out = new_output(x.shape(), r, result_device(x), {&xc});  // xc's memory order
  const AxisSplit s = memory_split(xc, axis);
  if (out.numel() > 0) {
    dispatch_floating(r, "softmax", [&](auto tag) {
      using C = typename decltype(tag)::type;
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
        const C* xp = static_cast<const C*>(xc.getRawData());
        C* yp = static_cast<C*>(out.getRawData());
        if (s.inner == 1) {
          parallel_for(0, s.outer, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(s.len, 1)),
                       [&](int64_t b, int64_t e) {
                         for (int64_t o = b; o < e; ++o) softmax_row(xp + o * s.len, yp + o * s.len, s.len);
                       });
        } else {
          for_lanes(s, [&](int64_t o, int64_t j0, int64_t j1) { softmax_slab(xp, yp, s, o, j0, j1); });
        }
      }
    });
  }
  return x.dtype() == DType::BFloat16 ? out.to_dtype_raii(DType::BFloat16) : out;
}

Tensor softmax_backward(const Tensor& out_grad, const Tensor& output, int64_t axis) {
  check_operands("softmax_backward", {&out_grad, &output});
  if (out_grad.shape() != output.shape())
    RaiseValueError("softmax_backward: the gradient of shape " + shape_to_string(out_grad.shape()) +
                    " does not match the output of shape " + shape_to_string(output.shape()));
  axis = wrap_axis(axis, output.ndim(), "softmax_backward");
  const DType r = softmax_compute_dtype(promote_types(out_grad.dtype(), output.dtype()), "softmax_backward");
  Tensor yc = dense_layout(cast_to(output, r));
  Tensor gc = cast_to(out_grad, r);
  if (gc.strides() != yc.strides() || !(gc.is_contiguous() || gc.is_non_overlapping_and_dense())) {
    yc = yc.contiguous_raii();  // one memory order for both
    gc = gc.contiguous_raii();
  }
  Tensor out = new_output(output.shape(), r, result_device(output), {&yc});
  const AxisSplit s = memory_split(yc, axis);
  if (out.numel() > 0) {
    dispatch_floating(r, "softmax_backward", [&](auto tag) {
      using C = typename decltype(tag)::type;
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
        const C* g = static_cast<const C*>(gc.getRawData());
        const C* y = static_cast<const C*>(yc.getRawData());
        C* d = static_cast<C*>(out.getRawData());
        for_lanes(s, [&](int64_t o, int64_t j0, int64_t j1) {
          const int64_t w = j1 - j0, L = s.len, in = s.inner, base = o * L * in + j0;
          alignas(64) C dot[kBlock];
          for (int64_t j = 0; j < w; ++j) dot[j] = 0;
          for (int64_t k = 0; k < L; ++k)
            for (int64_t j = 0; j < w; ++j) dot[j] += g[base + k * in + j] * y[base + k * in + j];
          for (int64_t k = 0; k < L; ++k)
            for (int64_t j = 0; j < w; ++j) {
              const int64_t q = base + k * in + j;
              d[q] = y[q] * (g[q] - dot[j]);
            }
        });
      }
    });
  }
  const bool bf = out_grad.dtype() == DType::BFloat16 && output.dtype() == DType::BFloat16;
  return bf ? out.to_dtype_raii(DType::BFloat16) : out;
}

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
      run2<T, T, T>(out, gc, xc, [l, h](C gv, C xv) { return (xv.real() >= l && xv.real() <= h) ? gv : C(0); }, kCheapGrain);
    } else {
      const C l = lo.template to<C>(), h = hi.template to<C>();
      run2<T, T, T>(out, gc, xc, [l, h](C gv, C xv) { return (xv >= l && xv <= h) ? gv : C(0); }, kCheapGrain);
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
