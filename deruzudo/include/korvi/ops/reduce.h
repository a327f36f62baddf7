// Reductions over axis lists, and the axis helpers the shape operations share.
//
// Axis lists (docs/reductions.md): negative axes count from the end; an empty
// list means every axis; an axis out of range is IndexError and a repeated one
// ValueError. A 0-d tensor accepts the axes 0 and -1 and reduces nothing.
// Results are new contiguous tensors; 0-d when every axis is reduced without
// keepdims. All kernels are plain: they record no autograd history.
#pragma once
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// Checks one axis against `ndim` and returns it in [0, ndim). `ndim` 0 is read
// as 1, so 0-d tensors accept the axes 0 and -1.
int64_t wrap_axis(int64_t axis, int64_t ndim, const char* op);
// Sorted, checked, non-negative axes; an empty list gives every axis.
IntVec normalize_axes(const IntVec& axes, int64_t ndim, const char* op);

// The dtype sum and trace produce for an input dtype: bool and integers give
// int64, everything else keeps its dtype.
DType sum_result_dtype(DType d);

Tensor sum(const Tensor& t);
Tensor sum(const Tensor& t, const IntVec& axes, bool keepdims);
// Sums `t` over the dimensions that were broadcast from `shape` up to t's shape
// and returns a tensor of exactly `shape`; ValueError when `shape` does not
// broadcast to t's shape. Keeps t's dtype; always a new tensor, never a view.
Tensor sum_to_shape(const Tensor& t, const IntVec& shape);

}  // namespace korvi
