// Indexing: selection by index texts, advanced indexing over an [N, M, K]
// block, broadcasting, the element-wise power of two tensors and diagonals.
// The grammar of the index texts and the conventions of the block indexing
// are written down in docs/indexing.md; every index is checked against its
// dimension before memory is touched (IndexError when out of range).
#pragma once
#include <string>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// ---- selection by index texts --------------------------------------------
// x[texts]: a view of x for a basic selection (not_basic_index false), a new
// tensor for an advanced one (not_basic_index true).
Tensor select_ndim(const Tensor& x, const std::vector<std::string>& texts, bool not_basic_index);
// x[texts] = value: value broadcasts to the selection and is converted to x's
// dtype; where an advanced selection repeats a position the last value wins.
void set_select_ndim(const Tensor& x, const std::vector<std::string>& texts, const Tensor& value,
                     bool not_basic_index);
// The gradient of select_ndim: zeros of x's shape (out_grad's dtype, x's
// device) with out_grad added at the selected positions (repeats accumulate).
Tensor select_ndim_grad(const Tensor& x, const std::vector<std::string>& texts, const Tensor& out_grad,
                        bool not_basic_index);
// The same for a tensor known only by its shape, device and dtype (-1: out_grad's).
Tensor select_ndim_grad_without_input(const IntVec& shape, int64_t dev, int64_t dtype,
                                      const std::vector<std::string>& texts, const Tensor& out_grad,
                                      bool not_basic_index);

// ---- advanced indexing over an [N, M, K] block ------------------------------
// x is read as [N, M, K] in its logical element order; the M part has extents
// `mshape` and linearisation `strides`; `indices` holds len(mshape) rows of L
// index tuples. The result element [n, l, k] is x[n, m_l, k].
Tensor adv_indexing(const Tensor& x, int64_t N, int64_t M, int64_t K, const IntVec& mshape, const IntVec& strides,
                    const Tensor& indices, const IntVec& output_shape);
// grad ([N, L, K] elements) scattered and summed into zeros of ingrad_shape
// ([N, M, K] elements).
Tensor adv_indexing_grad(const Tensor& grad, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                         const IntVec& strides, const Tensor& indices, const IntVec& ingrad_shape);
// x[n, m_l, k] = value[n, l, k] (value: N*L*K elements, or one); last l wins.
void set_adv_indexing(const Tensor& x, int64_t N, int64_t M, int64_t K, const IntVec& mshape, const IntVec& strides,
                      const Tensor& indices, const Tensor& value);
// The gradient reaching the value of set_adv_indexing from the gradient of the
// tensor it wrote into: out_shape holds N*L*K elements, or one (a value that
// was broadcast: the sum). Entries overwritten by a later l get zero.
Tensor set_adv_indexing_grad(const Tensor& grad, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                             const IntVec& strides, const Tensor& indices, const IntVec& out_shape);

// ---- broadcasting, diagonal -------------------------------------------------
// Views of a and b over their common shape (stride 0 in broadcast dimensions).
std::vector<Tensor> broadcast(const Tensor& a, const Tensor& b);
Tensor broadcast_to(const Tensor& a, const IntVec& shape);
// View of the diagonal `k` of the plane (dim1, dim2), appended as the last
// dimension.
Tensor diagonal(const Tensor& x, int64_t k, int64_t dim1, int64_t dim2);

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

}  // namespace korvi
