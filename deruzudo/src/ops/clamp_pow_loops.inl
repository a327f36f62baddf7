// The loops of clamp_pow_loops.h; deruzudo/CMakeLists.txt compiles them in
// one unit per dtype (with the options of elementwise_clamp_pow.cpp).
#include <algorithm>
#include <cmath>
#include <limits>

#include "clamp_pow_loops.h"
#include "elementwise_math.h"

namespace korvi::ew {

namespace {

template <typename T>
inline bool is_nan(T x) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(x);
  else return false;
}

// min(max(x, lo), hi) in the order of std::max/std::min keeps a NaN x (both
// comparisons are false) and gives hi everywhere when lo > hi.
template <typename C>
inline C clamp_value(C x, C lo, C hi) {
  return std::min(std::max(x, lo), hi);
}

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

// One element of element_pow.
template <typename C>
C power(C a, C b) {
  if constexpr (std::is_same_v<C, bool>) {
    return a || !b;
  } else if constexpr (std::is_integral_v<C>) {
    if constexpr (std::is_signed_v<C>)
      if (b < 0) RaiseValueError("element_pow: integers to negative integer powers are not allowed");
    // Square-and-multiply in unsigned arithmetic: wraps like the element type.
    using U = std::make_unsigned_t<C>;
    U base = static_cast<U>(a), r = 1;
    for (auto e = static_cast<std::make_unsigned_t<C>>(b); e; e >>= 1) {
      if (e & 1) r = static_cast<U>(r * base);
      base = static_cast<U>(base * base);
    }
    return static_cast<C>(r);
  } else if constexpr (is_complex_v<C>) {
    if (b == C(0)) return C(1);
    if (a == C(0) && b.imag() == 0 && b.real() > 0) return C(0);
    return std::pow(a, b);
  } else {
    return std::pow(a, b);
  }
}

}  // namespace

template <typename T>
void clamp_loop(const Tensor& out, const Tensor& in, const Scalar& lo, const Scalar& hi) {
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
}

template <bool IsMax, typename T>
void extremum_loop(const Tensor& out, const Tensor& a, const Tensor& b) {
  using C = compute_t<T>;
  if constexpr (!is_complex_v<T>) {
    run2<T, T, T>(out, a, b, [](C x, C y) -> C {
      if constexpr (std::is_floating_point_v<C>) {
        if (x != x) return x;
        if (y != y) return y;
      }
      if constexpr (IsMax) return x < y ? y : x;
      else return y < x ? y : x;
    });
  }
}

template <typename T>
void pow_loop(const Tensor& out, const Tensor& ac, const Scalar& e) {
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
}

template <typename T>
void element_pow_loop(const Tensor& out, const Tensor& a, const Tensor& b) {
  using C = compute_t<T>;
  run2<T, T, T>(out, a, b, [](C x, C y) { return power<C>(x, y); });
}

}  // namespace korvi::ew

#define KORVI_DTYPE_UNIT(T)                                                                                      \
  template void korvi::ew::clamp_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Scalar&,        \
                                         const korvi::Scalar&);                                                  \
  template void korvi::ew::extremum_loop<true, T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&); \
  template void korvi::ew::extremum_loop<false, T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&); \
  template void korvi::ew::pow_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Scalar&);        \
  template void korvi::ew::element_pow_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&);
