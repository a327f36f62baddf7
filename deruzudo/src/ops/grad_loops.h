// The loops of the element-wise gradient helpers (elementwise_grad.cpp), one
// set per dtype T, instantiated in units of their own (grad_loops.inl). Each
// runs for the dtypes its helper reaches and is empty elsewhere.
#pragma once
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi::ew {

// The functions whose g * conj(f'(x)) grad_loop computes; for Sigmoid, x is
// the function's output.
enum class GradFn { Sigmoid, Silu, Sqrt, Tan };

// out = g * conj(f'(x)) (floating and complex dtypes).
template <typename T>
void grad_loop(GradFn f, const Tensor& out, const Tensor& g, const Tensor& x);
// out = g where lo <= x <= hi (the real part of a complex x), else 0.
template <typename T>
void clamp_grad_loop(const Tensor& out, const Tensor& g, const Tensor& x, const Scalar& lo, const Scalar& hi);
// out = g * conj(e * x ** (e - 1)) (floating and complex dtypes).
template <typename T>
void pow_scalar_grad_loop(const Tensor& out, const Tensor& g, const Tensor& x, const Scalar& e);

}  // namespace korvi::ew
