// Tensor helpers of _core.korvi: sparse conversion, truth tests, joins, tiles,
// selection, copies, rolls, padding, narrowing, cumulative sums, gather and
// scatter, where and masked fill (docs/runtime.md). The forward kernels are
// the differentiable functions run without recording; a gradient with a
// recorded counterpart is that function's backward (functions::foo_backward)
// run the same way, after the arguments are checked here.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "../ops/op_plan.h"
#include "pointer_args.h"
#include "korvi/iterator.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/pool.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"
#include "korvi/ops/sparse.h"

namespace korvi {

using namespace runtime_detail;
namespace F = autograd::functions;

// Non-complex tensors come back unchanged; only complex ones go through korvi::conj.
Tensor runtime_detail::cj(const Tensor& t) { return is_complex(t.dtype()) ? korvi::conj(t) : t; }

namespace {

IntVec to_ivec(const std::vector<int>& v) { return IntVec(v.begin(), v.end()); }

// Every extent must be zero or more. shape_numel is called only for what it may raise; its value
// is not used.
void check_shape_list(const IntVec& shape, const char* op) {
  for (int64_t e : shape)
    if (e < 0) RaiseValueError(std::string(op) + ": negative extent in shape " + shape_to_string(shape));
  shape_numel(shape);
}

}  // namespace

// ---- sparse, truth -------------------------------------------------------------------

Tensor* dense_to_csr(Tensor* in) { return owned(korvi::dense_to_csr(need(in, "dense_to_csr", "In"))); }
Tensor* csr_to_dense(Tensor* in) { return owned(korvi::csr_to_dense(need(in, "csr_to_dense", "In"))); }

namespace {
// The truth tests read a CSR tensor through its dense form: its storage holds
// only a placeholder.
Tensor dense_of(const Tensor& t) { return t.is_csr() ? korvi::csr_to_dense(t) : t; }
}  // namespace

// all and any reduce the whole tensor to one bool, reading a CSR input through dense_of.
bool all(Tensor* a) { return korvi::all(dense_of(need(a, "all", "A"))); }
bool any(Tensor* a) { return korvi::any(dense_of(need(a, "any", "A"))); }

// ---- joins, tiles, selection ------------------------------------------------------------

Tensor* concat(std::vector<Tensor*> tensors, int axis) {
  // A null or undefined entry raises ValueError with its position in the list, before anything is
  // joined.
  Plain plain;
  return owned(F::cat(need_all(tensors, "concat"), axis));
}

Tensor* stack(std::vector<Tensor*> tensors, int axis) {
  Plain plain;
  return owned(F::stack(need_all(tensors, "stack"), axis));
}

Tensor* select_ndim_grad_without_input(const IntVec& shape, int64_t device, int64_t dtype,
                                       const std::vector<std::string>& idx, Tensor* out_grad, bool not_basic_index) {
  const Tensor& g = need(out_grad, "select_ndim_grad_without_input", "out_grad");
  check_device(device);
  // A dtype of −1 skips the check. Any other code goes through to_dtype, whose result is dropped,
  // so only its validation matters.
  if (dtype != -1) to_dtype(dtype);
  check_shape_list(shape, "select_ndim_grad_without_input");
  return owned(korvi::select_ndim_grad_without_input(shape, device, dtype, idx, g, not_basic_index));
}

Tensor* tile(Tensor* a, std::vector<int> reps) {
  Plain plain;
  const Tensor& x = need(a, "tile", "A");
  return owned(F::tile(x, reps));
}

// Negative repetition counts and negative extents in dims are refused before the backward runs.
Tensor* TileGrad(Tensor* g, IntVec dims, std::vector<int> reps) {
  const Tensor& t = need(g, "TileGrad", "t");
  for (int r : reps)
    if (r < 0) RaiseValueError("TileGrad: repetition counts must not be negative, got " + std::to_string(r));
  check_shape_list(dims, "TileGrad");
  Plain plain;
  return owned(F::tile_backward(t, dims, reps));
}

Tensor* select_1dim(Tensor* src, int64_t dim, int64_t index) {
  Plain plain;
  return owned(F::select_1dim(need(src, "select_1dim", "src"), dim, index));
}

Tensor* select_1dim_grad(Tensor* outgrad, IntVec src_size, int64_t dim, int64_t index) {
  const Tensor& g = need(outgrad, "select_1dim_grad", "outgrad");
  check_shape_list(src_size, "select_1dim_grad");
  if (src_size.empty()) RaiseValueError("select_1dim_grad: a 0-d source has no dimension to select from");
  // Example: src_size [3, 4, 5] with dim −2 gives d = 1 and n = 4. Index −1 becomes 3, and the
  // gradient must then have shape [3, 5].
  const int64_t d = wrap_axis(dim, static_cast<int64_t>(src_size.size()), "select_1dim_grad");
  const int64_t n = src_size[d];
  if (index < -n || index >= n)
    RaiseIndexError("select_1dim_grad: index " + std::to_string(index) + " is out of range for dimension " +
                    std::to_string(d) + " of extent " + std::to_string(n));
  if (index < 0) index += n;
  IntVec sel = src_size;
  sel.erase(sel.begin() + d);
  if (g.shape() != sel)
    RaiseValueError("select_1dim_grad: the gradient has shape " + shape_to_string(g.shape()) + ", expected " +
                    shape_to_string(sel));
  Plain plain;
  return owned(F::select_1dim_backward(g, src_size, d, index));
}

void copy_tensor(Tensor* src, Tensor* dst) {
  const Tensor& s = need(src, "copyTensor", "src");
  const Tensor& d = need(dst, "copyTensor", "dst");
  op::check_dense(s, "copyTensor", "src");
  op::check_dense(d, "copyTensor", "dst");
  // A real source may be copied into a complex destination, but not the other way round.
  if (is_complex(s.dtype()) && !is_complex(d.dtype()))
    RaiseTypeError(std::string("copyTensor: a complex source can not be copied into a tensor of ") +
                   dtype_name(d.dtype_code()) + " (its imaginary part would be lost)");
  // copy_ is called on a second handle built from d, since d is bound as const.
  Tensor(d).copy_(s);
}

Tensor* roll(Tensor* a, std::vector<int> shifts, std::vector<int> dims) {
  Plain plain;
  return owned(F::roll(need(a, "roll", "A"), shifts, dims));
}

Tensor* roll_grad(Tensor* g, std::vector<int> shifts, std::vector<int> dims) {
  const Tensor& t = need(g, "roll_grad", "grad");
  // Each dims entry is checked against the gradient's rank, pairing only as many entries as both
  // lists hold. A 0-d gradient skips the check, and the wrapped value is discarded.
  for (size_t i = 0; i < shifts.size() && i < dims.size() && t.ndim() > 0; ++i) wrap_axis(dims[i], t.ndim(), "roll_grad");
  Plain plain;
  return owned(F::roll_backward(t, shifts, dims));
}

// ---- padding, narrow, cumulative sums ---------------------------------------------------

Tensor* constant_pad_nd_value(Tensor* x, std::vector<int> pad, const Scalar& value) {
  const Tensor& t = need(x, "constant_pad_nd", "A");
  if (value.is_complex() && !is_complex(t.dtype()))
    RaiseTypeError(std::string("constant_pad_nd: a complex pad value can not fill a tensor of ") +
                   dtype_name(t.dtype_code()));
  // The pad list is widened to int64. This call is made without a Plain guard.
  return owned(korvi::constant_pad_nd(t, to_ivec(pad), value));
}

Tensor* constant_pad_nd_backward(Tensor* g, std::vector<int> pad) {
  Plain plain;
  const Tensor& t = need(g, "constant_pad_nd_backward", "grad");
  return owned(F::constant_pad_nd_backward(t, pad));
}

Tensor* narrow(Tensor* x, int64_t dim, int64_t start, int64_t length) {
  Plain plain;
  return owned(F::narrow(need(x, "narrow", "self"), dim, start, length));
}

Tensor* cumsum(Tensor* x, int axis) { return owned(korvi::cumsum(need(x, "cumsum", "A"), axis)); }

Tensor* cumsumgrad(Tensor* g, int axis) {
  Plain plain;
  const Tensor& t = need(g, "cumsumgrad", "grad");
  // The axis is wrapped against the gradient's own rank, so negative axes count from its last
  // dimension.
  const Tensor r = F::cumsum_backward(t, wrap_axis(axis, t.ndim(), "cumsumgrad"));
  return owned(r.meta() == t.meta() ? t.clone_raii() : r);
}

// ---- gather, scatter, log-softmax, where, masked fill ----------------------------------

Tensor* square_sum(Tensor* a, Tensor* b) {
  Plain plain;
  return owned(F::square_sum(need(a, "square_sum", "a"), need(b, "square_sum", "b")));
}

Tensor* log_softmax(Tensor* x, int axis) { return owned(korvi::log_softmax(need(x, "log_softmax", "input"), axis)); }

Tensor* gather(Tensor* x, Tensor* index, int axis) {
  return owned(korvi::gather(need(x, "gather", "input"), need(index, "gather", "index"), axis));
}

Tensor* scatter(Tensor* self, Tensor* src, Tensor* index, int axis) {
  // The kernel takes index before src, the reverse of this function's parameter order.
  return owned(korvi::scatter(need(self, "scatter", "self"), need(index, "scatter", "index"),
                              need(src, "scatter", "src"), axis));
}

Tensor* scatter_grad(Tensor* g, IntVec ingrad_shape, Tensor* index, int axis, bool if_src_grad) {
  const Tensor& t = need(g, "scatter_grad", "self");
  const Tensor& idx = need(index, "scatter_grad", "indices");
  check_shape_list(ingrad_shape, "scatter_grad");
  // With if_src_grad false this returns the gradient for the tensor scattered into, taking .first
  // of the backward. Otherwise it returns the source's gradient, taking .second.
  if (!if_src_grad) {
    // The written positions take nothing from the scattered-into tensor.
    if (ingrad_shape != t.shape())
      RaiseValueError("scatter_grad: the gradient of the scattered-into tensor has its shape " +
                      shape_to_string(t.shape()) + ", got ingrad_shape " + shape_to_string(ingrad_shape));
    Plain plain;
    return owned(F::scatter_backward(t, idx, axis, ingrad_shape, true, false).first);
  }
  // The source: the gradient at the positions it was written to, only for the
  // write that survives a repeated index, zero outside the index's extents.
  if (ingrad_shape.size() != idx.shape().size())
    RaiseValueError("scatter_grad: ingrad_shape " + shape_to_string(ingrad_shape) + " and the index " +
                    shape_to_string(idx.shape()) + " differ in rank");
  // Example: ingrad_shape [2, 5] accepts an index of [2, 3] but refuses [3, 3].
  for (size_t d = 0; d < ingrad_shape.size(); ++d)
    if (idx.shape()[d] > ingrad_shape[d])
      RaiseValueError("scatter_grad: the index " + shape_to_string(idx.shape()) + " is larger than the source " +
                      shape_to_string(ingrad_shape));
  Plain plain;
  return owned(F::scatter_backward(t, idx, axis, ingrad_shape, false, true).second);
}

Tensor* gather_grad(Tensor* input_grad, Tensor* out_grad, Tensor* index, int axis) {
  // input_grad is read only for its shape, which sizes the gradient of the gather's input.
  const Tensor& shape_of = need(input_grad, "gather_grad", "input_grad");
  Plain plain;
  return owned(F::gather_backward(need(out_grad, "gather_grad", "out_grad"), need(index, "gather_grad", "index"), axis,
                                  shape_of.shape()));
}

Tensor* log_softmax_grad(Tensor* out_grad, Tensor* out, int axis) {
  Plain plain;
  const Tensor& g = need(out_grad, "log_softmax_grad", "out_grad");
  const Tensor& y = need(out, "log_softmax_grad", "out");
  // out is the forward log-softmax result; the axis is wrapped against its rank.
  return owned(F::log_softmax_backward(g, y, wrap_axis(axis, y.ndim(), "log_softmax_grad")));
}

Tensor* where(Tensor* cond, Tensor* a, Tensor* b) {
  return owned(korvi::where(need(cond, "where", "condition"), need(a, "where", "A"), need(b, "where", "B")));
}

Tensor* masked_fill_value(Tensor* in, Tensor* mask, const Scalar& value) {
  Plain plain;
  return owned(F::masked_fill_Scalar(need(in, "masked_fill", "in"), need(mask, "masked_fill", "mask"), value));
}

void masked_fill_inplace_value(Tensor* in, Tensor* mask, const Scalar& value) {
  Plain plain;
  const Tensor& x = need(in, "masked_fill_", "in");
  const Tensor filled = F::masked_fill_Scalar(x, need(mask, "masked_fill_", "mask"), value);
  // The filled result is computed out of place first and then copied into the caller's tensor.
  Tensor(x).copy_(filled);
}

Tensor* masked_fill_grad(Tensor* out_grad, Tensor* mask, Tensor* in_grad) {
  // No gradient reaches the filled places. in_grad is read for its shape only:
  // a mask that broadcast the output beyond the input is summed back.
  const Tensor& g = need(out_grad, "masked_fill_grad", "out_grad");
  const Tensor& m = need(mask, "masked_fill_grad", "mask");
  Plain plain;
  Tensor out = F::where_backward(g, m, false, true).second;
  // Example: an input of [3, 1] with a mask of [3, 4] gives a [3, 4] gradient, which is summed
  // back to [3, 1]. Without a defined in_grad the gradient keeps the broadcast shape.
  if (in_grad && in_grad->defined() && in_grad->shape() != out.shape()) out = korvi::sum_to_shape(out, in_grad->shape());
  return owned(std::move(out));
}

}  // namespace korvi

// ---- interpolation ---------------------------------------------------------------------------
namespace korvi {

Tensor* interpolate_forward(Tensor* x, std::vector<double>& scale_factors, std::string mode, bool align_corners) {
  Plain plain;
  return owned(autograd::functions::interpolate(need(x, "interpolate", "x"), scale_factors, std::move(mode),
                                                align_corners));
}

Tensor* interpolate_backward(Tensor* dy, Tensor* x, std::vector<double>& scale_factors, std::string mode,
                             bool align_corners) {
  const Tensor& g = need(dy, "interpolate_backward", "dy");
  const Tensor& in = need(x, "interpolate_backward", "x");
  Plain plain;
  // x is read only for its shape, which the gradient of the input must take.
  const Tensor r = F::interpolate_backward(g, in.shape(), scale_factors, mode, align_corners);
  return owned(r.meta() == g.meta() ? g.clone_raii() : r);
}

}  // namespace korvi
