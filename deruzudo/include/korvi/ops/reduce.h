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

// Mean: bool and integers give float32, the rest keep their dtype. An empty
// reduction gives NaN.
Tensor mean(const Tensor& t);
Tensor mean(const Tensor& t, const IntVec& axes, bool keepdims);

// Maxima and minima keep the dtype; NaN propagates; complex tensors and empty
// reductions raise.
Tensor max(const Tensor& t);
Tensor max(const Tensor& t, const IntVec& axes, bool keepdims);
Tensor min(const Tensor& t);
Tensor min(const Tensor& t, const IntVec& axis, bool keepdims);

// Arg-forms: int64 indices. The whole-tensor form gives the flat index in C
// order; with several axes the index counts over the reduced axes in C order.
// Ties give the first index; NaN counts as larger (argmax) and smaller
// (argmin) than every number, so the first NaN wins.
int64_t argmax(const Tensor& t);
Tensor argmax(const Tensor& t, const IntVec& axis, bool keepdims);
int64_t argmin(const Tensor& t);
Tensor argmin(const Tensor& t, const IntVec& axis, bool keepdims);

// Median keeps the dtype: of an even count it is the lower of the two middle
// values; NaN anywhere in a reduction gives NaN.
Tensor median(const Tensor& t);
Tensor median(const Tensor& t, const IntVec& axes, bool keepdims);

// Variance and standard deviation (`stddev`, since `std` would clash with the
// namespace; unbiased divides by n - 1): real floating
// results (integers give float32, complex gives its real dtype); NaN when the
// divisor is not positive.
Tensor var(const Tensor& t, bool unbiased);
Tensor var(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased);
Tensor stddev(const Tensor& t, bool unbiased);
Tensor stddev(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased);

// Euclidean norm, in the real floating dtype of the input. The axis form
// returns {norm, sum of squares}, both reduced over `axis` with `keepdims`;
// the sum of squares is what l2_norm_grad needs.
Tensor l2_norm(const Tensor& t);
std::vector<Tensor> l2_norm(const Tensor& t, int64_t axis, bool keepdims);
// Gradient of l2_norm(x, axis) with respect to x: out_grad * x / norm, and 0
// where the norm is 0. out_grad and square_sum have the norm's shape, with or
// without the reduced axis.
Tensor l2_norm_grad(const Tensor& x, const Tensor& out_grad, const Tensor& square_sum, int64_t axis);

// A copy with the elements reversed along each listed axis (an empty list
// reverses nothing).
Tensor flip(const Tensor& t, const IntVec& axes);

}  // namespace korvi
