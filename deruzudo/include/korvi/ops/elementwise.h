// Element-wise arithmetic and mathematics on tensors (docs/elementwise.md).
//
// These are plain kernels: they compute values and record no autograd history.
// Binary operations broadcast their operands; results are new tensors on the
// first operand's device. Result dtypes:
//  - tensor with tensor: promote_types of the two dtypes;
//  - tensor with scalar: promote_with_scalar; the scalar is converted to the
//    type the result dtype computes in (a float64 tensor uses the double value);
//  - true division and the floating functions: integer and bool inputs give
//    float32 (floating_result_dtype).
// In-place forms write into their first operand; the result must not need a
// higher dtype category than that operand has (an int tensor cannot take a
// float result in place: TypeError).
#pragma once
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// ---- arithmetic --------------------------------------------------------------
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
Tensor conj(const Tensor& a);  // a copy for real dtypes

void add_(const Tensor& self, const Tensor& b);
void sub_(const Tensor& self, const Tensor& b);
void mul_(const Tensor& self, const Tensor& b);
void div_(const Tensor& self, const Tensor& b);
void add_(const Tensor& self, const Scalar& s);
void sub_(const Tensor& self, const Scalar& s);
void mul_(const Tensor& self, const Scalar& s);
void div_(const Tensor& self, const Scalar& s);
void neg_(const Tensor& self);

}  // namespace korvi
