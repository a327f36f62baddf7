// Shape and view operations (docs/shape.md).
//
// Views share storage with their source: swapaxis, flatten and reshape when
// the strides allow it, transpose, view, as_strided, squeeze and unsqueeze.
// permute, triu, tril, nonzero and clone always return new contiguous tensors.
// Axes follow the rules of korvi/ops/reduce.h (negative axes count from the
// end, out of range is IndexError).
#pragma once
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// A shape with at most one -1 resolved against `numel`; ValueError when it
// cannot hold exactly `numel` elements.
IntVec infer_shape(const IntVec& shape, int64_t numel, const char* op);
// Strides that show a tensor of (shape, strides) as `new_shape` without
// copying, or false when no such strides exist.
bool view_strides(const IntVec& shape, const IntVec& strides, const IntVec& new_shape, IntVec& new_strides);

Tensor swapaxis(const Tensor& t, int64_t axis1, int64_t axis2);
// Merges the axes axis1..axis2 (inclusive) into one; a 0-d tensor gives [1].
Tensor flatten(const Tensor& t, int64_t axis1, int64_t axis2);
// dims must be a permutation of the axes.
Tensor transpose(const Tensor& t, const IntVec& dims);
// Every axis reversed.
Tensor transpose(const Tensor& t);
// Like transpose(dims), but into a new contiguous tensor.
Tensor permute(const Tensor& t, const IntVec& dims);
Tensor reshape(const Tensor& t, const IntVec& shape);  // a view when possible, else a copy
Tensor view(const Tensor& t, const IntVec& shape);     // a view, or ValueError
// A view over t's storage; `offset` counts elements from the storage's start.
// Every element it reaches must lie inside the storage (IndexError otherwise).
Tensor as_strided(const Tensor& t, const IntVec& shape, const IntVec& strides, int64_t offset);
// Gives t itself a new shape: a new view of its storage when the strides
// allow it, else a contiguous copy that t then holds.
void reshape_(const Tensor& t, const IntVec& shape);
// Squeezing an axis whose extent is not 1 leaves it in place.
Tensor squeeze(const Tensor& t, int64_t axis);
Tensor squeeze(const Tensor& t, const IntVec& axes);
Tensor squeeze(const Tensor& t);
// axis in [-ndim-1, ndim].
Tensor unsqueeze(const Tensor& t, int64_t axis);
// Upper / lower triangle of the last two axes: triu keeps j - i >= k, tril
// keeps j - i <= k; the rest is zero.
Tensor triu(const Tensor& t, int64_t k);
Tensor tril(const Tensor& t, int64_t k);
// Sum of the k-th diagonal of a 2-D tensor (0-d, dtype as sum).
Tensor trace(const Tensor& t, int64_t k);
// Gradient of trace(x, k) for x of `shape` (2-D): zeros with the single value
// of `ograd` on the k-th diagonal, in ograd's dtype.
Tensor trace_grad(const Tensor& ograd, const IntVec& shape, int64_t k);
// Indices of the non-zero elements: int64 of shape [count, ndim], one row per
// element in C order.
Tensor nonzero(const Tensor& t);
Tensor clone(const Tensor& t);
// Complex t (...) -> a real view (..., 2) of its (real, imaginary) parts,
// sharing t's storage.
Tensor view_as_real(const Tensor& t);
// Real t (..., 2) with unit stride in the last axis, the other strides and
// the storage offset even -> a complex view (...) sharing t's storage.
Tensor view_as_complex(const Tensor& t);

// tensors: k tensors of equal rank, equal extents except along axis; out: the
// extents summed along axis, promoted dtype. An empty list is ValueError.
Tensor cat(const std::vector<Tensor>& tensors, int64_t axis);
// x: [..., n_d, ...]; out: the extents n_d + pad_before + pad_after, with
// `pad` holding (before, after) pairs from the last axis backwards; negative
// pads crop. Fill value cast to x's dtype.
Tensor constant_pad_nd(const Tensor& x, const IntVec& pad, const Scalar& value);
// Zeros of `shape` with d (shape[..., k]) placed on the diagonal `offset` of
// the plane (dim1, dim2); d's last axis runs along the diagonal.
Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2);

}  // namespace korvi
