// Shared machinery of the element-wise kernels: the prologue and loop layer
// every kernel uses (op_plan.h, loops.h), and the arithmetic of every compute
// type.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>

#include "korvi/dispatch.h"
#include "loops.h"
#include "op_plan.h"

namespace korvi::ew {

using namespace korvi::op;  // the prologue and the loops

// ---- arithmetic of the compute types ------------------------------------------------
// Integers wrap (two's complement, as numpy does) instead of overflowing, which
// would be undefined in C++: the arithmetic runs in an unsigned type at least
// as wide as int.
template <typename T, bool Small = (sizeof(T) < sizeof(unsigned))>
struct wrap_uint {
  using type = unsigned;
};
template <typename T>
struct wrap_uint<T, false> {
  using type = std::make_unsigned_t<T>;
};
template <typename T>
using wrap_uint_t = typename wrap_uint<T>::type;

template <typename T>
inline T op_add(T x, T y) {
  if constexpr (std::is_same_v<T, bool>) return x || y;
  else if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<wrap_uint_t<T>>(x) + static_cast<wrap_uint_t<T>>(y));
  else return x + y;
}
template <typename T>
inline T op_sub(T x, T y) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<wrap_uint_t<T>>(x) - static_cast<wrap_uint_t<T>>(y));
  else return x - y;
}
template <typename T>
inline T op_mul(T x, T y) {
  if constexpr (std::is_same_v<T, bool>) return x && y;
  else if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<wrap_uint_t<T>>(x) * static_cast<wrap_uint_t<T>>(y));
  else if constexpr (is_complex_v<T>)
    // The plain formula: the library's routine checks for infinities on every
    // call and is several times slower.
    return T(x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real());
  else return x * y;
}
template <typename T>
inline T op_div(T x, T y) {
  if constexpr (is_complex_v<T>) {
    // Scaled division (Smith): no overflow for large divisors.
    using R = typename T::value_type;
    const R br = y.real(), bi = y.imag();
    const R abr = std::abs(br), abi = std::abs(bi);
    if (abr >= abi) {
      if (abr == 0 && abi == 0) return T(x.real() / abr, x.imag() / abi);
      const R rat = bi / br, scl = R(1) / (br + bi * rat);
      return T((x.real() + x.imag() * rat) * scl, (x.imag() - x.real() * rat) * scl);
    }
    const R rat = br / bi, scl = R(1) / (bi + br * rat);
    return T((x.real() * rat + x.imag()) * scl, (x.imag() * rat - x.real()) * scl);
  } else {
    return x / y;  // floating types only: true division promotes integers first
  }
}
template <typename T>
inline T op_neg(T x) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(wrap_uint_t<T>(0) - static_cast<wrap_uint_t<T>>(x));
  else return -x;
}

}  // namespace korvi::ew
