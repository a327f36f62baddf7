// Element-wise mathematics: the floating functions (vectorised for float32
// and float64 through vecmath): exponentials, logarithms, trigonometric and
// hyperbolic functions, sqrt, reciprocal, sigmoid and silu. Rounding lives
// in elementwise_round.cpp, clamping and powers in elementwise_clamp_pow.cpp,
// softmax in softmax.cpp, the gradient helpers in elementwise_grad.cpp.
//
// Built with -fno-math-errno (errno is never read here, and it lets sqrt and
// the rounding functions vectorise) and -fopenmp-simd (for the reduction
// loops marked `omp simd`).
#include <algorithm>
#include <cmath>

#include "elementwise_math.h"
#include "korvi/ops/elementwise.h"
#include "vecmath.h"

namespace korvi {

namespace {

using namespace ew;
using vecmath::Fn;

// ---- floating functions ---------------------------------------------------------------
// `block(in, out, n)` computes n contiguous values of float or double (in and
// out may be the same array); `cop` computes one complex value. The real
// loops depend on the block's type only, so the functions of vecmath share
// one copy of them.
template <typename Block>
void run_floating_real(const Tensor& out, const Tensor& in, Block block, Cost cost) {
  dispatch_floating(out.dtype(), "element-wise function", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (!is_complex_v<T>) {
      if constexpr (std::is_same_v<T, C>) {
        if (flat_out(out) && flat_like(out, in)) {
          const C* pi = static_cast<const C*>(in.getRawData());
          C* po = static_cast<C*>(out.getRawData());
          flat_run(out.numel(), cost, 2 * sizeof(C), [&](int64_t b, int64_t e) { block(pi + b, po + b, e - b); });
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
      }, cost);
    }
  });
}

template <typename Block, typename COp>
void run_floating(const Tensor& out, const Tensor& in, Block block, COp cop, Cost cost) {
  if (!is_complex(out.dtype())) return run_floating_real(out, in, block, cost);
  dispatch_floating(out.dtype(), "element-wise function", [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (is_complex_v<T>) run1<T, T>(out, in, cop, cost);
  });
}

template <typename Block, typename COp>
Tensor floating_unary(const char* name, const Tensor& a, Block block, COp cop, Cost cost = Cost::Transcendental) {
  const OpPlan p(name, {&a});
  const DType r = floating_result_dtype(p.promoted());
  const Tensor ac = cast_to(a, r);
  Tensor out = p.output(r, {&ac});
  run_floating(out, ac, block, cop, cost);
  return out;
}

template <typename Block, typename COp>
void floating_unary_(const char* name, const Tensor& self, Block block, COp cop, Cost cost = Cost::Transcendental) {
  prepare_inplace(name, self);
  check_inplace_dtype(self, floating_result_dtype(self.dtype()), name);
  run_floating(self, self, block, cop, cost);
}

auto vec_block(Fn f) {
  return [f](const auto* in, auto* out, int64_t n) { vecmath::apply(f, in, out, n); };
}

// silu(x) = x * sigmoid(x); sigmoid(x) = 1 / (1 + exp(-x)), where exp(-x)
// overflows to inf for very negative x, giving exactly 0, never NaN.
struct SiluBlock {
  template <typename C>
  void operator()(const C* in, C* out, int64_t n) const {
    alignas(64) C t[kBlock];
    for (int64_t j = 0; j < n; j += kBlock) {
      const int64_t m = std::min(kBlock, n - j);
      vecmath::apply(Fn::Sigmoid, in + j, t, m);
      contig2<C, C, C>(out + j, in + j, t, m, [](C v, C s) { return v * s; });
    }
  }
};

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

Tensor sqrt(const Tensor& a) { return floating_unary("sqrt", a, SqrtBlock{}, kSqrtC, Cost::Memory); }
void sqrt_(const Tensor& self) { floating_unary_("sqrt_", self, SqrtBlock{}, kSqrtC, Cost::Memory); }
Tensor reciprocal(const Tensor& a) {
  return floating_unary("reciprocal", a, ReciprocalBlock{}, kReciprocalC, Cost::Memory);
}
void reciprocal_(const Tensor& self) {
  floating_unary_("reciprocal_", self, ReciprocalBlock{}, kReciprocalC, Cost::Memory);
}
Tensor sigmoid(const Tensor& a) {
  return floating_unary("sigmoid", a, vec_block(Fn::Sigmoid), [](auto z) { return complex_sigmoid(z); });
}
Tensor silu(const Tensor& a) {
  return floating_unary("silu", a, SiluBlock{}, [](auto z) { return op_mul(z, complex_sigmoid(z)); });
}

}  // namespace korvi
