// Differentiable operations: plain kernels plus recorded history, one header
// per family (docs/functional.md). The tensor operators of korvi::Tensor are
// these functions.
#pragma once
#include "korvi/autograd/functions/arith.h"
#include "korvi/autograd/functions/broadcast.h"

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
