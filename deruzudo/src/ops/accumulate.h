// Accumulator types of the product kernels. Integers accumulate in the
// unsigned type of their own width: sums and products modulo 2^bits are what
// the element type keeps anyway, so the result wraps exactly like numpy's and
// no wider buffer is needed. bool counts true products (in 32 bits) and
// becomes "any"; bfloat16 sums in float; the other types sum in themselves.
#pragma once
#include <cstdint>
#include <type_traits>

#include "korvi/dtype.h"

namespace korvi::detail {

template <typename T>
struct acc_type {
  using type = T;
};
template <>
struct acc_type<bfloat16> {
  using type = float;
};
template <>
struct acc_type<bool> {
  using type = uint32_t;
};
template <>
struct acc_type<uint8_t> {
  using type = uint8_t;
};
template <>
struct acc_type<int8_t> {
  using type = uint8_t;
};
template <>
struct acc_type<int16_t> {
  using type = uint16_t;
};
template <>
struct acc_type<int32_t> {
  using type = uint32_t;
};
template <>
struct acc_type<int64_t> {
  using type = uint64_t;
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

}  // namespace korvi::detail
