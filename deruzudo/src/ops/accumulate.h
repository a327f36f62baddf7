// Accumulator types of the product kernels: integers wrap modulo 2^64 (so a
// result converted back wraps like the element type), bool counts true
// products, bfloat16 sums in float; the other types sum in themselves.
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
#define KORVI_INT_ACC(T)   \
  template <>              \
  struct acc_type<T> {     \
    using type = uint64_t; \
  };
KORVI_INT_ACC(bool)
KORVI_INT_ACC(uint8_t)
KORVI_INT_ACC(int8_t)
KORVI_INT_ACC(int16_t)
KORVI_INT_ACC(int32_t)
KORVI_INT_ACC(int64_t)
#undef KORVI_INT_ACC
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

}  // namespace korvi::detail
