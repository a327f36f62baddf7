// Clamping, maximum and minimum, and powers.
//
// Built with -fno-math-errno (errno is never read here, and it lets sqrt and
// the rounding functions vectorise) and -fopenmp-simd (for the reduction
// loops marked `omp simd`).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "elementwise_math.h"
#include "korvi/ops/elementwise.h"

namespace korvi {

namespace {

using namespace ew;

template <typename T>
inline bool is_nan(T x) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(x);
  else return false;
}

}  // namespace

// ---- clamp, maximum, minimum -----------------------------------------------------------------

namespace {

// min(max(x, lo), hi) in the order of std::max/std::min keeps a NaN x (both
// comparisons are false) and gives hi everywhere when lo > hi.
template <typename C>
inline C clamp_value(C x, C lo, C hi) {
  return std::min(std::max(x, lo), hi);
}

void run_clamp(const Tensor& out, const Tensor& in, const Scalar& lo, const Scalar& hi) {
  dispatch_real(out.dtype(), "clamp", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    if constexpr (!is_complex_v<T>) {
      const C l = lo.template to<C>(), h = hi.template to<C>();
      if constexpr (std::is_floating_point_v<C>) {
        if (is_nan(l) || is_nan(h)) {  // no value lies within a NaN bound
          run1<T, T>(out, in, [](C) { return std::numeric_limits<C>::quiet_NaN(); });
          return;
        }
      }
      run1<T, T>(out, in, [l, h](C x) { return clamp_value(x, l, h); });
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
      });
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

}  // namespace korvi
