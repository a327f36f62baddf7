// Differentiable copies, reshapes, joins, pads and index-along-an-axis
// functions. Their gradients route values exactly: each backward is the
// adjoint reshaping of the gradient (reshape back, inverse permutation, flip
// again, pad back, scatter back).
#include <algorithm>
#include <string>

#include "formula.h"
#include "korvi/ops/convert.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi {

// Maps the codes 0, 1 and 2 onto MEM_FORMAT in the order the error message lists them. Any other
// code raises before the cast.
MEM_FORMAT mem_format_from_code(int64_t code) {
  if (code < 0 || code > 2)
    RaiseValueError("clone: unknown memory format " + std::to_string(code) +
                    " (0 contiguous, 1 preserve, 2 channels last)");
  return static_cast<MEM_FORMAT>(code);
}

}  // namespace korvi

namespace korvi::autograd::functions {

using namespace detail;

namespace {


// Goes through the recorded functions::reshape, so a backward built from it can itself be
// differentiated.
Tensor reshape_back(const Tensor& g, const IntVec& shape) { return functions::reshape(g, as_ll(shape)); }

// The pad list of constant_pad_nd that touches only `dim` of an nd-tensor.
std::vector<int> pad_for(int64_t nd, int64_t dim, int64_t before, int64_t after) {
  // The list covers only the axes from dim to the last one, in (before, after) pairs from the last
  // axis back, so dim's pair comes last. Example: nd 3, dim 1, before 2, after 1 gives {0, 0, 2,
  // 1}.
  std::vector<int> pad(static_cast<size_t>(2 * (nd - dim)), 0);
  pad[pad.size() - 2] = static_cast<int>(before);
  pad[pad.size() - 1] = static_cast<int>(after);
  return pad;
}

}  // namespace

// Preserve keeps x's own strides only for a dense tensor that is not contiguous, such as a
// permuted one; every other case becomes a contiguous clone. Whatever the layout, the gradient
// passes through unchanged.
Tensor clone(const Tensor& x, MEM_FORMAT format) {
  x.checked_meta("clone");
  Tensor out;
  switch (format) {
    case MEM_FORMAT::Contiguous: out = x.clone_raii(); break;
    case MEM_FORMAT::Preserve:
      if (x.is_non_overlapping_and_dense() && !x.is_contiguous()) {
        out = Tensor::empty_strided_raii(x.shape(), x.strides(), 0, x.dtype_code(), x.device());
        out.copy_(x);
      } else {
        out = x.clone_raii();
      }
      break;
    case MEM_FORMAT::ChannelsLast: {
      if (x.ndim() != 4)
        RaiseValueError("clone: the channels-last format needs a 4-D tensor, got shape " + shape_to_string(x.shape()));
      const IntVec& s = x.shape();
      // Channels-last strides for [N, C, H, W] make C the fastest axis: [2, 3, 4, 5] gets strides
      // {60, 1, 15, 3}.
      const IntVec strides = {s[1] * s[2] * s[3], 1, s[3] * s[1], s[1]};
      out = Tensor::empty_strided_raii(s, strides, 0, x.dtype_code(), x.device());
      out.copy_(x);
      break;
    }
    // Reached only when format holds a value outside the three named ones.
    default: RaiseValueError("clone: unknown memory format");
  }
  return recorded("CloneBackward0", {x}, std::move(out), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

// The backward turns the gradient back into x's dtype on x's device.
Tensor astype(const Tensor& x, DType dtype) {
  x.checked_meta("astype");
  return recorded("ToCopyBackward0", {x}, korvi::astype(x, static_cast<int64_t>(dtype)), {}, false,
                  [in = x.dtype(), dev = x.device()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::to(g[0], in, dev)};
                  });
}

// Zeroing below the diagonal is linear, so the backward applies the same mask to the gradient;
// tril below does the same.
Tensor triu(const Tensor& x, int diag) {
  return recorded("TriuBackward0", {x}, korvi::triu(x, diag), {}, false,
                  [diag](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::triu(g[0], diag)};
                  });
}

Tensor tril(const Tensor& x, int diag) {
  return recorded("TrilBackward0", {x}, korvi::tril(x, diag), {}, false,
                  [diag](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::tril(g[0], diag)};
                  });
}

// The gradient of a diagonal is that diagonal embedded in zeros of x's shape; diagonal_embed below
// uses diagonal as its adjoint in turn.
Tensor diagonal(const Tensor& x, int offset, int dim1, int dim2) {
  x.checked_meta("diagonal");
  return recorded("DiagonalBackward0", {x}, korvi::diagonal(x, offset, dim1, dim2), {}, false,
                  [shape = x.shape(), offset, dim1, dim2](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::diagonal_embed(g[0], shape, offset, dim1, dim2)};
                  });
}

Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2) {
  return recorded("DiagonalEmbedBackward0", {d}, korvi::diagonal_embed(d, shape, offset, dim1, dim2), {}, false,
                  [offset, dim1, dim2](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::diagonal(g[0], static_cast<int>(offset), static_cast<int>(dim1),
                                                static_cast<int>(dim2))};
                  });
}

// The result is a view that shares x's storage and strides, starting start elements along dim. Its
// backward pads the gradient with start zeros before and n - start - length zeros after. Example:
// n 5, start 1, length 3 gives one zero on each side.
Tensor narrow(const Tensor& x, int64_t dim, int64_t start, int64_t length) {
  x.checked_meta("narrow");
  if (x.ndim() == 0) RaiseValueError("narrow: a 0-d tensor has no dimension to narrow");
  dim = wrap_axis(dim, x.ndim(), "narrow");
  const int64_t n = x.shape()[dim];
  // The bound is written as length > n - start rather than start + length > n, so no sum can
  // overflow. start == n is allowed with length 0.
  if (start < 0 || length < 0 || start > n || length > n - start)
    RaiseIndexError("narrow: elements [" + std::to_string(start) + ", " + std::to_string(start) + " + " +
                    std::to_string(length) + ") are out of range for dimension " + std::to_string(dim) +
                    " of extent " + std::to_string(n));
  IntVec shape = x.shape();
  shape[dim] = length;
  // An empty narrow keeps x's offset, whatever start is.
  Tensor out = x.as_strided_raii(shape, x.strides(), x.StorageOffset() + (length > 0 ? start * x.strides()[dim] : 0));
  return recorded("NarrowBackward0", {x}, std::move(out), {}, false,
                  [nd = x.ndim(), dim, start, after = n - start - length](const Saved&, const Grads& g,
                                                                         const Needs&) -> variable_list {
                    return {functions::constant_pad_nd(g[0], pad_for(nd, dim, start, after), Scalar(0))};
                  });
}

// The result is a view with axis d removed from both shape and strides. A negative index counts
// from the end: -1 on extent 4 selects 3.
Tensor select_1dim(const Tensor& x, long long dim, long long index) {
  x.checked_meta("select_1dim");
  if (x.ndim() == 0) RaiseValueError("select_1dim: a 0-d tensor has no dimension to select from");
  const int64_t d = wrap_axis(dim, x.ndim(), "select_1dim");
  const int64_t n = x.shape()[d];
  if (index < -n || index >= n)
    RaiseIndexError("select_1dim: index " + std::to_string(index) + " is out of range for dimension " +
                    std::to_string(d) + " of extent " + std::to_string(n));
  IntVec shape = x.shape();
  shape.erase(shape.begin() + d);
  const int64_t i = index < 0 ? index + n : index;
  IntVec strides = x.strides();
  strides.erase(strides.begin() + d);
  Tensor out = x.as_strided_raii(shape, strides, x.StorageOffset() + i * x.strides()[d]);
  return recorded("SelectBackward0", {x}, std::move(out), {}, false,
                  [in = x.shape(), d, i](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {select_1dim_backward(g[0], in, d, i)};
                  });
}

// gy (shape without axis dim) -> zeros of `shape` with gy at `index` along
// `dim` (both in range).
Tensor select_1dim_backward(const Tensor& gy, const IntVec& shape, int64_t dim, int64_t index) {
  const int64_t nd = static_cast<int64_t>(shape.size());
  return functions::constant_pad_nd(functions::unsqueeze(gy, dim), pad_for(nd, dim, index, shape[dim] - index - 1),
                                    Scalar(0));
}

// For reshape, view, flatten, unsqueeze and squeeze the gradient only needs reshaping back to the
// saved input shape.
Tensor reshape(const Tensor& x, const std::vector<long long>& shape) {
  x.checked_meta("reshape");
  return recorded("ReshapeBackward0", {x}, korvi::reshape(x, IntVec(shape.begin(), shape.end())), {}, false,
                  [in = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {reshape_back(g[0], in)};
                  });
}

Tensor view(const Tensor& x, const std::vector<long long>& shape) {
  x.checked_meta("view");
  return recorded("ViewBackward0", {x}, korvi::view(x, IntVec(shape.begin(), shape.end())), {}, false,
                  [in = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {reshape_back(g[0], in)};
                  });
}

Tensor flatten(const Tensor& x, int start, int end) {
  x.checked_meta("flatten");
  return recorded("FlattenBackward0", {x}, korvi::flatten(x, start, end), {}, false,
                  [in = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {reshape_back(g[0], in)};
                  });
}

Tensor unsqueeze(const Tensor& x, int64_t axis) {
  x.checked_meta("unsqueeze");
  return recorded("UnsqueezeBackward0", {x}, korvi::unsqueeze(x, axis), {}, false,
                  [in = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {reshape_back(g[0], in)};
                  });
}

// Negative dims are wrapped before the inverse is built. Example: dims {2, 0, 1} give inverse {1,
// 2, 0}, and permuting the gradient by it undoes the forward.
Tensor permute(const Tensor& x, const std::vector<int>& dims) {
  x.checked_meta("permute");
  Tensor out = korvi::permute(x, IntVec(dims.begin(), dims.end()));  // checks the permutation
  std::vector<int> inverse(dims.size());
  const int nd = static_cast<int>(dims.size());
  for (int i = 0; i < nd; ++i) inverse[static_cast<size_t>(dims[i] < 0 ? dims[i] + nd : dims[i])] = i;
  return recorded("PermuteBackward0", {x}, std::move(out), {}, false,
                  [inverse](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::permute(g[0], inverse)};
                  });
}

// Swapping the last two axes is its own inverse, so the backward repeats it on the gradient.
Tensor transpose_last(const Tensor& x) {
  x.checked_meta("transpose");
  const int64_t nd = x.ndim();
  if (nd < 2) RaiseValueError("adjoint needs a tensor of at least 2 dimensions, got shape " + shape_to_string(x.shape()));
  IntVec perm(static_cast<size_t>(nd));
  for (int64_t i = 0; i < nd; ++i) perm[i] = i;
  std::swap(perm[nd - 1], perm[nd - 2]);
  return recorded("TransposeBackward0", {x}, korvi::transpose(x, perm), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::transpose_last(g[0])};
                  });
}

// A flip is its own inverse, so the backward flips the gradient along the same dims.
Tensor flip(const Tensor& x, const std::vector<int>& dims) {
  return recorded("FlipBackward0", {x}, korvi::flip(x, IntVec(dims.begin(), dims.end())), {}, false,
                  [dims](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::flip(g[0], dims)};
                  });
}

namespace {

// The roll's values, from the differentiable functions run without recording
// (roll records itself, with roll_backward).
Tensor rolled(const Tensor& x, const std::vector<int>& shifts, const std::vector<int>& dims) {
  // Without dims the elements are rolled as one flat axis and reshaped back. Each shift is reduced
  // into [0, n): shift -1 on extent 5 becomes 4. Then the last s elements are joined in front of
  // the first n - s: n 5, s 2 gives order 3, 4, 0, 1, 2.
  if (dims.empty()) {
    // Roll of the flattened elements.
    if (shifts.size() != 1)
      RaiseValueError("roll: without dimensions exactly one shift is needed, got " + std::to_string(shifts.size()));
    if (x.ndim() == 0) return functions::copy(x);
    return reshape_back(rolled(functions::reshape(x, {-1}), shifts, {0}), x.shape());
  }
  if (shifts.size() != dims.size())
    RaiseValueError("roll: " + std::to_string(shifts.size()) + " shifts for " + std::to_string(dims.size()) +
                    " dimensions");
  if (x.ndim() == 0) RaiseValueError("roll: a 0-d tensor has no dimension to roll");
  // Every dim is checked before any work, so a bad later dim raises before anything is built.
  for (int d : dims) wrap_axis(d, x.ndim(), "roll");
  Tensor out = x;
  for (size_t i = 0; i < dims.size(); ++i) {
    const int64_t d = wrap_axis(dims[i], x.ndim(), "roll");
    const int64_t n = x.shape()[d];
    if (n == 0) continue;
    const int64_t s = ((static_cast<int64_t>(shifts[i]) % n) + n) % n;
    if (s == 0) continue;
    out = functions::cat({functions::narrow(out, d, n - s, s), functions::narrow(out, d, 0, n - s)}, static_cast<int>(d));
  }
  // When every shift is a multiple of its extent, out still has x's meta, and a copy is returned
  // instead of x itself.
  return out.meta() == x.meta() ? functions::copy(x) : out;
}

}  // namespace

Tensor roll(const Tensor& x, const std::vector<int>& shifts, const std::vector<int>& dims) {
  x.checked_meta("roll");
  Tensor out;
  {
    // The narrows and cats inside rolled are not recorded; the single RollBackward0 node rolls the
    // gradient back instead.
    const c10::NoGradGuard plain;
    out = rolled(x, shifts, dims);
  }
  return recorded("RollBackward0", {x}, std::move(out), {}, false,
                  [shifts, dims](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {roll_backward(g[0], shifts, dims)};
                  });
}

// gy of roll(x, shifts, dims) -> rolled back: the shifts negated (reduced
// modulo the extent first, so the negation never overflows).
Tensor roll_backward(const Tensor& gy, const std::vector<int>& shifts, const std::vector<int>& dims) {
  // Each shift is taken against the extent of its dim, or against the element count when dims is
  // empty. Example: shift 7 on extent 5 reduces to 2, and the backward rolls by 3. An extent of 0
  // gives a shift of 0.
  std::vector<int> back(shifts.size());
  for (size_t i = 0; i < shifts.size(); ++i) {
    int64_t n = 0;
    if (dims.empty()) n = gy.numel();
    else if (i < dims.size() && gy.ndim() > 0) n = gy.shape()[wrap_axis(dims[i], gy.ndim(), "roll_backward")];
    const int64_t s = n > 0 ? ((static_cast<int64_t>(shifts[i]) % n) + n) % n : 0;
    back[i] = static_cast<int>(n > 0 ? (n - s) % n : 0);
  }
  return functions::roll(gy, back, dims);
}

namespace {

// A tile of `shape` by `reps`, both padded with leading 1s to one rank m: the
// input read as [1, s0, 1, s1, ...], the result [r0 s0, r1 s1, ...] read as
// [r0, s0, r1, s1, ...] (the repetitions on the even axes).
struct TileShapes {
  IntVec input, spread, result;
  std::vector<int> rep_axes;
};

// Negative repetitions are rejected. Example: shape [2, 3] with reps {2} pads to r [1, 2] and s
// [2, 3]. That gives input [1, 2, 1, 3], spread [1, 2, 2, 3], result [2, 6] and repetition axes
// {0, 2}.
TileShapes tile_shapes(const IntVec& shape, const std::vector<int>& reps, const char* op) {
  for (int r : reps)
    if (r < 0) RaiseValueError(std::string(op) + ": repetition counts must not be negative, got " + std::to_string(r));
  const size_t m = std::max(reps.size(), shape.size());
  const IntVec r = lead_ones(reps, m), s = lead_ones(shape, m);
  TileShapes t{IntVec(2 * m, 1), IntVec(2 * m), IntVec(m), std::vector<int>(m)};
  for (size_t i = 0; i < m; ++i) {
    t.input[2 * i + 1] = t.spread[2 * i + 1] = s[i];
    t.spread[2 * i] = r[i];
    t.result[i] = r[i] * s[i];
    t.rep_axes[i] = static_cast<int>(2 * i);
  }
  shape_numel(t.spread);  // overflow check before anything is allocated
  return t;
}

}  // namespace

// x is read with an extent-1 axis before each of its axes, broadcast along those axes to the
// repetition counts, then merged into the tiled shape.
Tensor tile(const Tensor& x, const std::vector<int>& reps) {
  x.checked_meta("tile");
  const TileShapes t = tile_shapes(x.shape(), reps, "tile");
  Tensor out = korvi::reshape(korvi::broadcast_to(korvi::reshape(x, t.input), t.spread), t.result);
  // With every rep 1, or only axes of extent 1 repeated, the reshape above is
  // still a view of x; a tile owns its elements, as numpy's does.
  if (out.getStorage() == x.getStorage()) out = out.clone_raii();
  return recorded("TileBackward0", {x}, std::move(out), {}, false,
                  [shape = x.shape(), reps](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {tile_backward(g[0], shape, reps)};
                  });
}

// gy of tile(x, reps), x of `shape` -> gy summed over the repetitions.
Tensor tile_backward(const Tensor& gy, const IntVec& shape, const std::vector<int>& reps) {
  const TileShapes t = tile_shapes(shape, reps, "tile_backward");
  if (gy.shape() != t.result)
    RaiseValueError("tile_backward: a gradient of shape " + shape_to_string(gy.shape()) +
                    " does not come from tiling " + shape_to_string(shape) + " by the given repetitions (expected " +
                    shape_to_string(t.result) + ")");
  return reshape_back(functions::reduce_sum(reshape_back(gy, t.spread), t.rep_axes, false), shape);
}

// Each input's extent along the axis is kept. The backward narrows the gradient into consecutive
// slices in input order, and start advances past inputs that need no gradient so later slices stay
// aligned.
Tensor cat(const std::vector<Tensor>& tensors, int axis) {
  Tensor out = korvi::cat(tensors, axis);
  const int64_t a = wrap_axis(axis, out.ndim(), "cat");
  std::vector<int64_t> sizes;
  for (const Tensor& t : tensors) sizes.push_back(t.shape()[a]);
  return recorded("CatBackward0", tensors, std::move(out), {}, false,
                  [a, sizes](const Saved&, const Grads& g, const Needs& needs) -> variable_list {
                    variable_list out(sizes.size());
                    int64_t start = 0;
                    for (size_t i = 0; i < sizes.size(); ++i) {
                      if (needs[i]) out[i] = functions::narrow(g[0], a, start, sizes[i]);
                      start += sizes[i];
                    }
                    return out;
                  });
}

// Every tensor must have the first one's shape. The axis is wrapped against one more dimension, so
// -1 is a new last axis. The result is built from recorded unsqueeze and cat, which carry its
// gradient, so stack records no node of its own.
Tensor stack(const std::vector<Tensor>& tensors, int axis) {
  if (tensors.empty()) RaiseValueError("stack: expected a non-empty list of tensors");
  const IntVec& shape = tensors[0].checked_meta("stack").shape;
  for (size_t i = 1; i < tensors.size(); ++i)
    if (tensors[i].checked_meta("stack").shape != shape)
      RaiseValueError("stack: tensor " + std::to_string(i) + " has shape " + shape_to_string(tensors[i].shape()) +
                      ", expected " + shape_to_string(shape));
  const int64_t a = wrap_axis(axis, static_cast<int64_t>(shape.size()) + 1, "stack");
  std::vector<Tensor> parts;
  parts.reserve(tensors.size());
  for (const Tensor& t : tensors) parts.push_back(functions::unsqueeze(t, a));
  return functions::cat(parts, static_cast<int>(a));
}

// gy of the padded result -> the pads cropped off again.
Tensor constant_pad_nd_backward(const Tensor& gy, const std::vector<int>& pad) {
  std::vector<int> back(pad.size());
  for (size_t i = 0; i < pad.size(); ++i) back[i] = -pad[i];
  return functions::constant_pad_nd(gy, back, Scalar(0));
}

Tensor constant_pad_nd(const Tensor& x, const std::vector<int>& pad, const Scalar& value) {
  const IntVec p(pad.begin(), pad.end());
  return recorded("ConstantPadNdBackward0", {x}, korvi::constant_pad_nd(x, p, value), {}, false,
                  [pad](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {constant_pad_nd_backward(g[0], pad)};
                  });
}

// The index is saved with the node and passed, with x's shape, to gather_backward.
Tensor gather(const Tensor& x, const Tensor& index, long long axis) {
  x.checked_meta("gather");
  return recorded("GatherBackward0", {x}, korvi::gather(x, index, axis), {index}, false,
                  [axis, shape = x.shape()](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::gather_backward(g[0], s[0], axis, shape)};
                  });
}

// gather_backward is recorded too, and its own backward gathers with the same saved index, so a
// second derivative can go through.
Tensor gather_backward(const Tensor& src, const Tensor& index, int64_t axis, const IntVec& shape) {
  return recorded("GatherBackwardBackward0", {src}, korvi::gather_backward(src, index, axis, shape), {index}, false,
                  [axis](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::gather(g[0], s[0], axis)};
                  });
}

// gy of scatter(x, index, src, axis) (x's shape) -> the gradients of x (none
// at the written positions) and of src (src_shape: gy at the positions of the
// surviving writes, zero elsewhere), each only when needed.
std::pair<Tensor, Tensor> scatter_backward(const Tensor& gy, const Tensor& index, int64_t axis, const IntVec& src_shape,
                                           bool need_x, bool need_src) {
  Tensor gx, gs;
  if (need_x) {
    const Tensor zeros = Tensor::full(index.shape(), Scalar(0), gy.dtype(), gy.device());
    gx = functions::scatter(gy, index, zeros, static_cast<int>(axis));
  }
  if (need_src) {
    // Only the surviving write of a repeated position reaches the output.
    const Tensor keep = scatter_survivors(index, axis, gy.shape(), real_dtype(gy.dtype()));
    gs = functions::mul(functions::gather(gy, index, axis), keep);
    std::vector<int> pad;
    // Pairs are pushed from the last axis back, the order constant_pad_nd reads. Example: src [4,
    // 3] with index [2, 3] gives {0, 0, 0, 2}.
    for (size_t d = src_shape.size(); d-- > 0;) {
      pad.push_back(0);
      pad.push_back(static_cast<int>(src_shape[d] - index.shape()[d]));
    }
    gs = functions::constant_pad_nd(gs, pad, Scalar(0));
  }
  return {gx, gs};
}

// The index is saved with the node. needs tells scatter_backward which of x and src want a
// gradient.
Tensor scatter(const Tensor& x, const Tensor& index, const Tensor& src, int axis) {
  x.checked_meta("scatter");
  src.checked_meta("scatter");
  Tensor out = korvi::scatter(x, index, src, axis);
  return recorded("ScatterBackward0", {x, src}, std::move(out), {index}, false,
                  [axis, src_shape = src.shape()](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [gx, gs] = scatter_backward(g[0], s[0], axis, src_shape, needs[0], needs[1]);
                    return {gx, gs};
                  });
}

// ---- broadcast views, squeeze, swapaxis, complex views -------------------------------

Tensor expand(const Tensor& x, const std::vector<long long>& shape) {
  // shape may have more axes than x, aligned from the right. -1 keeps the extent of the aligned
  // axis of x, while a new leading axis must be given explicitly. Example: x [3, 1] with {2, -1,
  // 4} gives target [2, 3, 4].
  x.checked_meta("expand");
  const int64_t nd = x.ndim(), m = static_cast<int64_t>(shape.size());
  if (m < nd)
    RaiseValueError("expand: the shape " + shape_to_string(IntVec(shape.begin(), shape.end())) +
                    " has fewer dimensions than the tensor's " + shape_to_string(x.shape()));
  IntVec target(shape.begin(), shape.end());
  for (int64_t i = 0; i < m; ++i) {
    const int64_t j = i - (m - nd);  // the tensor's axis aligned with i, from the right
    if (target[i] == -1 && j >= 0) target[i] = x.shape()[j];
    else if (target[i] < 0)
      RaiseValueError("expand: extent " + std::to_string(shape[i]) + " at position " + std::to_string(i) +
                      " is negative");
  }
  // Raises if x cannot broadcast to the target; the view it returns is not used.
  korvi::broadcast_to(x, target);  // checks that x broadcasts to the target
  return functions::expand(x, target);
}

Tensor squeeze(const Tensor& x, const std::vector<int>& axes) {
  x.checked_meta("squeeze");
  // With no axes given, the axis-free korvi::squeeze is used; with axes given, only those are
  // squeezed.
  Tensor out = axes.empty() ? korvi::squeeze(x) : korvi::squeeze(x, IntVec(axes.begin(), axes.end()));
  return recorded("SqueezeBackward0", {x}, std::move(out), {}, false,
                  [in = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {reshape_back(g[0], in)};
                  });
}

// Swapping two axes is its own inverse, so the backward swaps the same pair on the gradient.
Tensor swapaxis(const Tensor& x, int axis1, int axis2) {
  return recorded("TransposeBackward1", {x}, korvi::swapaxis(x, axis1, axis2), {}, false,
                  [axis1, axis2](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::swapaxis(g[0], axis1, axis2)};
                  });
}

namespace {

// g itself when view_as_complex can pair its elements, else a contiguous copy
// (gradients may arrive as broadcast or strided views).
Tensor complex_viewable(const Tensor& g) {
  // Pairing needs the last axis to have unit stride and an even offset, and every other axis of
  // extent above 1 to have an even stride, so each real-imaginary pair lines up. A gradient
  // broadcast along its last axis has stride 0 there and is copied.
  const int64_t nd = g.ndim();
  bool ok = nd > 0 && g.strides()[nd - 1] == 1 && g.StorageOffset() % 2 == 0;
  for (int64_t i = 0; ok && i + 1 < nd; ++i) ok = g.shape()[i] <= 1 || g.strides()[i] % 2 == 0;
  return ok ? g : functions::copy(g);
}

}  // namespace

// The backward turns the real gradient's trailing pairs back into complex values; view_as_complex
// does the reverse with view_as_real.
Tensor view_as_real(const Tensor& x) {
  return recorded("ViewAsRealBackward0", {x}, korvi::view_as_real(x), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::view_as_complex(complex_viewable(g[0]))};
                  });
}

Tensor view_as_complex(const Tensor& x) {
  return recorded("ViewAsComplexBackward0", {x}, korvi::view_as_complex(x), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::view_as_real(g[0])};
                  });
}

// korvi::broadcast only checks the shapes and gives the target shapes; the returned tensors are
// recorded expands of a and b.
std::pair<Tensor, Tensor> broadcast(const Tensor& a, const Tensor& b) {
  a.checked_meta("broadcast");
  b.checked_meta("broadcast");
  const std::vector<Tensor> views = korvi::broadcast(a, b);  // checks the shapes
  return {functions::expand(a, views[0].shape()), functions::expand(b, views[1].shape())};
}

}  // namespace korvi::autograd::functions
