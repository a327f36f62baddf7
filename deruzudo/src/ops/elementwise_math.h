// Helpers shared by the element-wise maths files: the floating functions
// (elementwise_math.cpp), rounding (elementwise_round.cpp), clamping and
// powers (elementwise_clamp_pow.cpp), softmax (softmax.cpp) and the gradient
// helpers (elementwise_grad.cpp).
#pragma once
#include <cmath>
#include <string>

#include "elementwise_common.h"
#include "korvi/ops/elementwise.h"

namespace korvi::ew {

// Elements handled per step of a strided or widened loop: small enough to stay
// in the first-level cache.
constexpr int64_t kBlock = 1024;

template <typename T>
inline T cj(T x) {
  if constexpr (is_complex_v<T>) return std::conj(x);
  else return x;
}

template <typename T>
T complex_sigmoid(T z) {
  return op_div(T(1), T(1) + std::exp(-z));
}

inline DType clamp_dtype(const Tensor& a, const Scalar& lo, const Scalar& hi, const char* name) {
  check_dense(a, name);
  const DType r = promote_with_scalar(promote_with_scalar(a.dtype(), lo), hi);
  if (is_complex(r)) RaiseTypeError(std::string(name) + " is not defined for complex values");
  return r;
}

}  // namespace korvi::ew
