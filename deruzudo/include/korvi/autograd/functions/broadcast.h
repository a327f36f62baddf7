// Recorded broadcasting, dtype and device moves (the ones the engine applies to
// gradients among them).
#pragma once
#include "korvi/dtype.h"
#include "korvi/tensor.h"

namespace korvi::autograd::functions {

// Sum over the dimensions in which `shape` was broadcast to t's shape.
Tensor sum_to_shape(const Tensor& t, const IntVec& shape);
// A broadcast view of t with `shape`.
Tensor expand(const Tensor& t, const IntVec& shape);
// t in `dtype` on `device` (t itself when both already match).
Tensor to(const Tensor& t, DType dtype, int64_t device);
// A copy in new memory.
Tensor copy(const Tensor& t);

}  // namespace korvi::autograd::functions
