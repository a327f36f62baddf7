// The loops of clamping, maximum and minimum, and powers, one set per
// dtype T, instantiated in units of their own (clamp_pow_loops.inl):
// elementwise_clamp_pow.cpp sees their declarations only. Each runs for the
// dtypes its operation reaches and is empty elsewhere.
#pragma once
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi::ew {

// out = in clamped to [lo, hi] (real dtypes).
template <typename T>
void clamp_loop(const Tensor& out, const Tensor& in, const Scalar& lo, const Scalar& hi);
// out = the larger (IsMax) or smaller of a and b, NaN kept (real dtypes).
template <bool IsMax, typename T>
void extremum_loop(const Tensor& out, const Tensor& a, const Tensor& b);
// out = a ** e (every dtype).
template <typename T>
void pow_loop(const Tensor& out, const Tensor& a, const Scalar& e);
// out = a ** b element by element (every dtype).
template <typename T>
void element_pow_loop(const Tensor& out, const Tensor& a, const Tensor& b);

}  // namespace korvi::ew
