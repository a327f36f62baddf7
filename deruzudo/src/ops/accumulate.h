// The accumulator-type traits of every kernel, in one place.
//
// acc_t: accumulators of the product kernels and of any loop whose result
// keeps the element type. Integers accumulate in the unsigned type of their
// own width: sums and products modulo 2^bits are what the element type keeps
// anyway, so the result wraps exactly like numpy's and no wider buffer is
// needed. bool counts true products (in 32 bits) and becomes "any"; bfloat16
// sums in float; the other types sum in themselves.
//
// sum_acc_t: accumulators of the sum reductions, whose integer results are
// int64 (numpy's rule): integers in int64, bfloat16 in float.
//
// moment_t: the type means and centred sums are computed in: double for
// integers, float for bfloat16, the type itself otherwise.
#pragma once
#include <complex>
#include <cstdint>
#include <type_traits>

#include "korvi/dtype.h"

namespace korvi::op {

template <typename T>
struct acc_type {
  using type = typename std::conditional_t<std::is_same_v<T, bool>, std::type_identity<uint32_t>,
                                           std::conditional_t<std::is_integral_v<T>, std::make_unsigned<T>,
                                                              compute_type<T>>>::type;
};
template <typename T>
using acc_t = typename acc_type<T>::type;

template <typename T>
inline acc_t<T> to_acc(T v) {
  if constexpr (std::is_same_v<T, bfloat16>) return static_cast<float>(v);
  else return static_cast<acc_t<T>>(v);
}
template <typename T>
inline T from_acc(acc_t<T> v) {
  if constexpr (std::is_same_v<T, bool>) return v != 0;
  else if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(v);
  else return static_cast<T>(v);
}

// a * b in the accumulator type. Narrow unsigned types would be promoted to
// (signed) int, whose overflow is undefined: multiply them as unsigned int.
template <typename A>
inline A acc_mul(A a, A b) {
  if constexpr (std::is_unsigned_v<A> && sizeof(A) < sizeof(unsigned)) {
    return static_cast<A>(static_cast<unsigned>(a) * static_cast<unsigned>(b));
  } else {
    return a * b;
  }
}

template <typename T>
using sum_acc_t = std::conditional_t<std::is_integral_v<T>, int64_t, compute_t<T>>;

template <typename T>
struct real_of {
  using type = T;
};
template <typename T>
struct real_of<std::complex<T>> {
  using type = T;
};
template <typename T>
using real_of_t = typename real_of<T>::type;

template <typename T>
using moment_t = std::conditional_t<std::is_integral_v<T>, double, compute_t<T>>;
template <typename T>
using moment_real_t = real_of_t<moment_t<T>>;

}  // namespace korvi::op

namespace korvi::detail {
using op::acc_mul;
using op::acc_t;
using op::from_acc;
using op::to_acc;
}  // namespace korvi::detail
