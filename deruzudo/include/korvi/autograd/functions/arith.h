// Recorded arithmetic: the four operations with tensors and scalars, the
// reflected subtraction, negation and conjugation.
#pragma once
#include <utility>

#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi::autograd::functions {

Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor add(const Tensor& a, const Scalar& s);
Tensor sub(const Tensor& a, const Scalar& s);
Tensor mul(const Tensor& a, const Scalar& s);
Tensor div(const Tensor& a, const Scalar& s);
Tensor rsub(const Tensor& a, const Scalar& s);  // s - a
Tensor neg(const Tensor& a);
Tensor conj(const Tensor& a);

// Backward functions: gy the gradient of the result.
// a * b: the gradient of one operand is gy * conj(other).
Tensor mul_backward(const Tensor& gy, const Tensor& other);
// a * s: gy * conj(s).
Tensor mul_backward(const Tensor& gy, const Scalar& s);
// out = a / b: {gy / conj(b), -(gy / conj(b)) * conj(out)}, each only when needed.
std::pair<Tensor, Tensor> div_backward(const Tensor& gy, const Tensor& b, const Tensor& out, bool need_a, bool need_b);

// s - t for a scalar of type T.
template <typename T>
Tensor rsub_Scalar(Tensor& t, T s) {
  return rsub(t, Scalar(s));
}

}  // namespace korvi::autograd::functions
