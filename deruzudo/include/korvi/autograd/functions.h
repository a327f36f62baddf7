// Differentiable operations: plain kernels plus recorded history. The tensor
// operators of korvi::Tensor are these functions.
#pragma once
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

// s - t for a scalar of type T.
template <typename T>
Tensor rsub_Scalar(Tensor& t, T s) {
  return rsub(t, Scalar(s));
}

// Sum over the dimensions in which `shape` was broadcast to t's shape.
Tensor sum_to_shape(const Tensor& t, const IntVec& shape);
// A broadcast view of t with `shape`.
Tensor expand(const Tensor& t, const IntVec& shape);
// t in `dtype` on `device` (t itself when both already match).
Tensor to(const Tensor& t, DType dtype, int64_t device);
// A copy in new memory.
Tensor copy(const Tensor& t);

}  // namespace korvi::autograd::functions

namespace korvi {

// The tensor operators record history like the functions above.
Tensor operator+(const Tensor& a, const Tensor& b);
Tensor operator-(const Tensor& a, const Tensor& b);
Tensor operator*(const Tensor& a, const Tensor& b);
Tensor operator/(const Tensor& a, const Tensor& b);
Tensor operator+(const Tensor& a, const Scalar& s);
Tensor operator-(const Tensor& a, const Scalar& s);
Tensor operator*(const Tensor& a, const Scalar& s);
Tensor operator/(const Tensor& a, const Scalar& s);

}  // namespace korvi
