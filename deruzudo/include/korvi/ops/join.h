// Joining, padding, cumulative sums, index-along-an-axis selection, selection
// by a condition, diagonal embedding and Pauli strings (docs/functional.md).
// Plain kernels: no autograd history. Every axis, pad, index and wire is
// checked before memory is touched.
#pragma once
#include <string>
#include <vector>

#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// tensors: k tensors of equal rank, equal extents except along axis; out: the
// extents summed along axis, promoted dtype. An empty list is ValueError.
Tensor cat(const std::vector<Tensor>& tensors, int64_t axis);
// x: [..., n_d, ...]; out: the extents n_d + pad_before + pad_after, with
// `pad` holding (before, after) pairs from the last axis backwards; negative
// pads crop. Fill value cast to x's dtype.
Tensor constant_pad_nd(const Tensor& x, const IntVec& pad, const Scalar& value);
// x: any; out: same shape, running sum along axis (dtype as sum: bool and
// integers give int64).
Tensor cumsum(const Tensor& x, int64_t axis);
// x: [..., n, ...] (n along axis); out: x - logsumexp(x, axis); real floating
// result (integers as float32).
Tensor log_softmax(const Tensor& x, int64_t axis);
// x and index of equal rank, index integral with index.shape[d] <= x.shape[d]
// for d != axis; out: index's shape, out[..i..] = x[..index[..i..]..] along
// axis. Negative indices count from the end; out of range is IndexError.
Tensor gather(const Tensor& x, const Tensor& index, int64_t axis);
// The adjoint of gather: zeros of `shape` (src's dtype) with src added at the
// gathered positions (repeated indices add). src has index's shape.
Tensor gather_backward(const Tensor& src, const Tensor& index, int64_t axis, const IntVec& shape);
// x: any; index: as for gather against x; src: index.shape[d] <= src.shape[d].
// out: a copy of x with src[..i..] written at x[..index[..i..]..]; where an
// index repeats, the last write (C order) wins.
Tensor scatter(const Tensor& x, const Tensor& index, const Tensor& src, int64_t axis);
// 1 (of `dtype`) at the positions of index whose write survives in scatter,
// 0 for overwritten ones; index's shape.
Tensor scatter_survivors(const Tensor& index, int64_t axis, const IntVec& x_shape, DType dtype);
// cond (truth of any dtype), a, b broadcast together; out: a where cond else b,
// promoted dtype.
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b);
// Zeros of `shape` with d (shape[..., k]) placed on the diagonal `offset` of
// the plane (dim1, dim2); d's last axis runs along the diagonal.
Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2);
// psi: [..., 2^n]; out: P psi with P the tensor product of one Pauli letter
// ("I", "X", "Y", "Z") per listed wire, identity elsewhere; wire 0 is the most
// significant bit of the last axis. Real psi stays real unless a Y is present.
Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires);

}  // namespace korvi
