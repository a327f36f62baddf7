// Shape and view operations, joining, padding and diagonal embedding. Every
// view goes through Tensor::from_storage, which checks the elements it
// reaches against the storage.
#include "korvi/ops/shape.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "elementwise_common.h"
#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/ops/index.h"
#include "korvi/ops/reduce.h"
#include "op_plan.h"

namespace korvi {

namespace {

using korvi::op::check_dense;
// The view shares t's storage, so writes through it reach t.
Tensor make_view(const Tensor& t, const IntVec& shape, const IntVec& strides, int64_t offset) {
  return Tensor::from_storage(t.getStorage(), shape, strides, offset, t.dtype());
}

// A permutation of [0, ndim) with negative entries wrapped; ValueError otherwise.
IntVec check_permutation(const IntVec& dims, int64_t ndim, const char* op) {
  // The length check comes first, so every wrapped axis indexes seen within range.
  if (static_cast<int64_t>(dims.size()) != ndim)
    RaiseValueError(std::string(op) + ": " + shape_to_string(dims) + " is not a permutation of " +
                    std::to_string(ndim) + " axes");
  IntVec out;
  // Marks axes already used: {0, -2} with ndim 2 wraps to 0 twice and raises.
  std::vector<bool> seen(static_cast<size_t>(ndim), false);
  for (int64_t d : dims) {
    const int64_t a = wrap_axis(d, ndim, op);
    if (seen[a]) RaiseValueError(std::string(op) + ": axis " + std::to_string(d) + " appears more than once");
    seen[a] = true;
    out.push_back(a);
  }
  return out;
}

// Dimension i of the view takes the extent and stride of axis perm[i]; no element moves.
Tensor permuted_view(const Tensor& t, const IntVec& perm) {
  IntVec shape, strides;
  for (int64_t a : perm) {
    shape.push_back(t.shape()[a]);
    strides.push_back(t.strides()[a]);
  }
  return make_view(t, shape, strides, t.StorageOffset());
}

}  // namespace

// Fills one -1 extent from numel divided by the product of the others: shape {2, -1, 3} with 24
// elements gives {2, 4, 3}.
IntVec infer_shape(const IntVec& shape, int64_t numel, const char* op) {
  IntVec out = shape;
  int64_t infer = -1, known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) RaiseValueError(std::string(op) + ": only one extent may be -1 in " + shape_to_string(shape));
      infer = static_cast<int64_t>(i);
    } else if (shape[i] < 0) {
      RaiseValueError(std::string(op) + ": negative extent in " + shape_to_string(shape));
    } else {
      // The running product goes through shape_numel, so a known product that overflows raises.
      known = shape_numel({known, shape[i]});
    }
  }
  if (infer >= 0) {
    // A zero known product leaves the -1 extent undetermined, so it raises like a non-dividing
    // count.
    if (known == 0 || numel % known != 0)
      RaiseValueError(std::string(op) + ": shape " + shape_to_string(shape) + " cannot hold " +
                      std::to_string(numel) + " elements");
    out[infer] = numel / known;
  } else if (known != numel) {
    RaiseValueError(std::string(op) + ": shape " + shape_to_string(shape) + " cannot hold " + std::to_string(numel) +
                    " elements");
  }
  return out;
}

// Returns true and fills new_strides when new_shape can address the same elements in the existing
// storage without a copy; returns false otherwise.
bool view_strides(const IntVec& shape, const IntVec& strides, const IntVec& new_shape, IntVec& new_strides) {
  const int64_t n = shape_numel(shape);
  new_strides.assign(new_shape.size(), 0);
  // With no elements, or one element in a 0-d tensor, any layout reaches them, so contiguous
  // strides are used.
  if (n == 0 || shape.empty()) {
    new_strides = contiguous_strides(new_shape);
    return true;
  }
  // Walk the old dimensions from the innermost, in chunks that are contiguous
  // with each other; each chunk must be split exactly by new dimensions.
  int64_t view_d = static_cast<int64_t>(new_shape.size()) - 1;
  int64_t chunk_stride = strides.back();
  int64_t tensor_numel = 1, view_numel = 1;
  for (int64_t d = static_cast<int64_t>(shape.size()) - 1; d >= 0; --d) {
    tensor_numel *= shape[d];
    // A chunk ends at the outermost dimension, or where the next outer dimension does not follow
    // right after this chunk. Extent-1 dimensions never end one. Shape {2, 3} with strides {3, 1}
    // is one chunk; shape {3, 2} with strides {1, 3} splits into two.
    const bool chunk_ends = d == 0 || (shape[d - 1] != 1 && strides[d - 1] != tensor_numel * chunk_stride);
    if (!chunk_ends) continue;
    // New dimensions are taken from the inside while they fit inside the chunk, along with any
    // extent-1 ones, each strided by the elements inside it.
    while (view_d >= 0 && (view_numel < tensor_numel || new_shape[view_d] == 1)) {
      new_strides[view_d] = view_numel * chunk_stride;
      view_numel *= new_shape[view_d];
      --view_d;
    }
    // A new dimension would straddle two chunks that are not adjacent: viewing shape {3, 2},
    // strides {1, 3} as {6} fails here.
    if (view_numel != tensor_numel) return false;
    if (d > 0) {
      chunk_stride = strides[d - 1];
      tensor_numel = 1;
      view_numel = 1;
    }
  }
  // True only if every new dimension was given a stride.
  return view_d == -1;
}

Tensor swapaxis(const Tensor& t, int64_t axis1, int64_t axis2) {
  check_dense(t, "swapaxis");
  IntVec perm;
  for (int64_t d = 0; d < t.ndim(); ++d) perm.push_back(d);
  const int64_t a = wrap_axis(axis1, t.ndim(), "swapaxis"), b = wrap_axis(axis2, t.ndim(), "swapaxis");
  // A 0-d tensor has nothing to swap and is returned as a plain view.
  if (t.ndim() == 0) return make_view(t, {}, {}, t.StorageOffset());
  std::swap(perm[a], perm[b]);
  return permuted_view(t, perm);
}

// Merges axes a through b into one extent through reshape, so the result is a view when the
// strides allow and a copy otherwise: shape {2, 3, 4} with axes 1 and 2 gives {2, 12}.
Tensor flatten(const Tensor& t, int64_t axis1, int64_t axis2) {
  check_dense(t, "flatten");
  // A 0-d tensor becomes shape {1}.
  if (t.ndim() == 0) return reshape(t, {1});
  const int64_t a = wrap_axis(axis1, t.ndim(), "flatten"), b = wrap_axis(axis2, t.ndim(), "flatten");
  if (a > b)
    RaiseValueError("flatten: the first axis (" + std::to_string(axis1) + ") comes after the last (" +
                    std::to_string(axis2) + ")");
  IntVec shape;
  for (int64_t d = 0; d < a; ++d) shape.push_back(t.shape()[d]);
  int64_t merged = 1;
  for (int64_t d = a; d <= b; ++d) merged *= t.shape()[d];
  shape.push_back(merged);
  for (int64_t d = b + 1; d < t.ndim(); ++d) shape.push_back(t.shape()[d]);
  return reshape(t, shape);
}

Tensor transpose(const Tensor& t, const IntVec& dims) {
  check_dense(t, "transpose");
  return permuted_view(t, check_permutation(dims, t.ndim(), "transpose"));
}

Tensor transpose(const Tensor& t) {
  check_dense(t, "transpose");
  IntVec perm;
  // Reverses the order of all axes.
  for (int64_t d = t.ndim(); d-- > 0;) perm.push_back(d);
  return permuted_view(t, perm);
}

Tensor permute(const Tensor& t, const IntVec& dims) {
  check_dense(t, "permute");
  // Unlike transpose, the result is a clone of the permuted view, not a view of t's storage.
  return permuted_view(t, check_permutation(dims, t.ndim(), "permute")).clone_raii();
}

Tensor reshape(const Tensor& t, const IntVec& shape) {
  check_dense(t, "reshape");
  const IntVec s = infer_shape(shape, t.numel(), "reshape");
  IntVec st;
  // Takes a view when view_strides finds strides; otherwise it clones and views the clone with
  // contiguous strides from offset 0.
  if (view_strides(t.shape(), t.strides(), s, st)) return make_view(t, s, st, t.StorageOffset());
  Tensor c = t.clone_raii();
  return make_view(c, s, contiguous_strides(s), 0);
}

Tensor view(const Tensor& t, const IntVec& shape) {
  check_dense(t, "view");
  const IntVec s = infer_shape(shape, t.numel(), "view");
  IntVec st;
  // Raises where reshape would copy.
  if (!view_strides(t.shape(), t.strides(), s, st))
    RaiseValueError("view: a tensor of shape " + shape_to_string(t.shape()) + " and strides " +
                    shape_to_string(t.strides()) + " cannot be viewed as " + shape_to_string(s) +
                    " without a copy; use reshape");
  return make_view(t, s, st, t.StorageOffset());
}

Tensor as_strided(const Tensor& t, const IntVec& shape, const IntVec& strides, int64_t offset) {
  check_dense(t, "as_strided");
  return t.as_strided_raii(shape, strides, offset);
}

// Changes the shape in the shared meta record, so every handle of that record sees the new shape.
void reshape_(const Tensor& t, const IntVec& shape) {
  check_dense(t, "reshape_");
  tensor_meta::TensorMeta& m = t.checked_meta("reshape_");
  const IntVec s = infer_shape(shape, t.numel(), "reshape_");
  IntVec st;
  // A new shape under every handle of this record (a node that saved it
  // included) is a write as far as a recorded graph can tell: it counts as
  // one, also when the elements move to memory of their own.
  if (view_strides(m.shape, m.strides, s, st)) {
    // The bounds check runs before m is written, so a failure leaves the record unchanged.
    check_view_bounds(s, st, m.offset, t.itemsize(), m.storage->nbytes, "reshape_");
    m.shape = s;
    m.strides = st;
    bump_version(t);
    return;
  }
  Tensor c = t.clone_raii();
  check_view_bounds(s, contiguous_strides(s), 0, t.itemsize(), c.getStorage()->nbytes, "reshape_");
  // The version is set and the bounds checked before the record switches storage, so readers
  // holding the old version see a change.
  c.getStorage()->version.store(tensor_version(t) + 1, std::memory_order_relaxed);
  m.storage = c.getStorage();
  m.offset = 0;
  m.shape = s;
  m.strides = contiguous_strides(s);
}

Tensor squeeze(const Tensor& t, int64_t axis) {
  check_dense(t, "squeeze");
  return squeeze(t, IntVec{axis});
}

// Drops each listed axis of extent 1; listed axes of any other extent stay.
Tensor squeeze(const Tensor& t, const IntVec& axes) {
  check_dense(t, "squeeze");
  std::vector<bool> drop(static_cast<size_t>(t.ndim()), false);
  for (int64_t a : axes) {
    const int64_t w = wrap_axis(a, t.ndim(), "squeeze");
    // Axes of a 0-d tensor are still wrapped, but nothing is dropped.
    if (t.ndim() == 0) continue;
    if (drop[w]) RaiseValueError("squeeze: axis " + std::to_string(a) + " appears more than once");
    drop[w] = t.shape()[w] == 1;
  }
  IntVec shape, strides;
  for (int64_t d = 0; d < t.ndim(); ++d) {
    if (drop[d]) continue;
    shape.push_back(t.shape()[d]);
    strides.push_back(t.strides()[d]);
  }
  return make_view(t, shape, strides, t.StorageOffset());
}

Tensor squeeze(const Tensor& t) {
  check_dense(t, "squeeze");
  IntVec axes;
  for (int64_t d = 0; d < t.ndim(); ++d)
    if (t.shape()[d] == 1) axes.push_back(d);
  // With no extent-1 axes, the result is a view of the same shape.
  if (axes.empty()) return make_view(t, t.shape(), t.strides(), t.StorageOffset());
  return squeeze(t, axes);
}

Tensor unsqueeze(const Tensor& t, int64_t axis) {
  check_dense(t, "unsqueeze");
  const int64_t a = wrap_axis(axis, t.ndim() + 1, "unsqueeze");
  IntVec shape = t.shape(), strides = t.strides();
  // Any stride would do for an extent of 1; this one sits just outside the next axis, or is 1 at
  // the end. Shape {2, 3} with strides {3, 1} and axis 1 gives shape {2, 1, 3} and strides {3, 3,
  // 1}.
  const int64_t st = a < t.ndim() ? strides[a] * shape[a] : 1;
  shape.insert(shape.begin() + a, 1);
  strides.insert(strides.begin() + a, st);
  return make_view(t, shape, strides, t.StorageOffset());
}

namespace {

// Zeroes, in a contiguous copy, the columns of each row of the last two axes
// that the triangle drops.
Tensor triangle(const Tensor& t, int64_t k, bool upper, const char* op) {
  check_dense(t, op);
  if (t.ndim() < 2) RaiseValueError(std::string(op) + ": needs at least 2 dimensions, got " + std::to_string(t.ndim()));
  Tensor out = t.clone_raii();
  const int64_t rows = t.shape()[t.ndim() - 2], cols = t.shape()[t.ndim() - 1];
  // This return also keeps the division below from running when rows or cols is 0.
  if (out.numel() == 0) return out;
  // The product of the leading dimensions.
  const int64_t batches = out.numel() / (rows * cols);
  const int64_t isz = out.itemsize();
  char* base = static_cast<char*>(out.getRawData());
  // Rows of every matrix run as one range; r % rows is the row within its matrix.
  parallel_for(0, batches * rows, grain_for(cols),
               [&](int64_t b, int64_t e) {
                 for (int64_t r = b; r < e; ++r) {
                   const int64_t i = r % rows;
                   // Columns j with j - i >= k stay in triu; the others in tril.
                   const int64_t split = std::clamp<int64_t>(i + k, 0, cols);
                   const int64_t split_l = std::clamp<int64_t>(i + k + 1, 0, cols);
                   // The address arithmetic takes the clone as contiguous.
                   char* row = base + r * cols * isz;
                   if (upper) std::memset(row, 0, static_cast<size_t>(split * isz));
                   else std::memset(row + split_l * isz, 0, static_cast<size_t>((cols - split_l) * isz));
                 }
               });
  return out;
}

}  // namespace

Tensor triu(const Tensor& t, int64_t k) { return triangle(t, k, true, "triu"); }
Tensor tril(const Tensor& t, int64_t k) { return triangle(t, k, false, "tril"); }

// Sums the k-th diagonal through a 1-D view of stride s0 + s1.
Tensor trace(const Tensor& t, int64_t k) {
  check_dense(t, "trace");
  if (t.ndim() != 2) RaiseValueError("trace: needs a 2-D tensor, got " + std::to_string(t.ndim()) + " dimensions");
  const int64_t rows = t.shape()[0], cols = t.shape()[1];
  const int64_t s0 = t.strides()[0], s1 = t.strides()[1];
  int64_t len = 0, offset = t.StorageOffset();
  if (k >= 0) {
    // Above the main diagonal, the diagonal starts at column k: in a 3 x 4 matrix with k = 1, len
    // is 3, covering (0,1), (1,2), (2,3).
    len = std::max<int64_t>(0, std::min(rows, cols - k));
    if (len > 0) offset += k * s1;
  } else {
    len = std::max<int64_t>(0, std::min(rows + k, cols));
    // Below the main diagonal, it starts at row -k with len min(rows + k, cols).
    if (len > 0) offset += -k * s0;
  }
  // An empty diagonal keeps t's own offset, so the sum covers no elements.
  return sum(make_view(t, {len}, {s0 + s1}, len > 0 ? offset : t.StorageOffset()));
}

// Puts the one gradient value on each element of the k-th diagonal of a matrix of the given shape.
Tensor trace_grad(const Tensor& ograd, const IntVec& shape, int64_t k) {
  check_dense(ograd, "trace_grad");
  if (shape.size() != 2) RaiseValueError("trace_grad: the shape must have 2 dimensions, got " + shape_to_string(shape));
  if (ograd.numel() != 1)
    RaiseValueError("trace_grad: the output gradient must hold one element, got shape " +
                    shape_to_string(ograd.shape()));
  Tensor out = Tensor::empty(shape, ograd.dtype(), ograd.device(), true);
  const int64_t rows = shape[0], cols = shape[1];
  const int64_t len = k >= 0 ? std::max<int64_t>(0, std::min(rows, cols - k))
                             : std::max<int64_t>(0, std::min(rows + k, cols));
  if (len == 0) return out;
  // Row 0, column k, or row -k, column 0. The stride cols + 1 steps one row and one column in the
  // contiguous out.
  const int64_t offset = k >= 0 ? k : -k * cols;
  // ograd, whatever its shape, is read as a 0-d view of its one element.
  make_view(out, {len}, {cols + 1}, offset).copy_(make_view(ograd, {}, {}, ograd.StorageOffset()));
  return out;
}

// Two passes: a count sizes the output exactly, then each nonzero element's coordinates are
// written as one row, in C order.
Tensor nonzero(const Tensor& t) {
  check_dense(t, "nonzero");
  const Tensor c = t.contiguous_raii();
  const int64_t n = c.numel(), nd = c.ndim();
  return dispatch_all(c.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = static_cast<const T*>(c.getRawData());
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) count += cast_value<bool>(p[i]) ? 1 : 0;
    Tensor out = Tensor::empty({count, nd}, DType::Int64, t.device(), false);
    int64_t* o = static_cast<int64_t*>(out.getRawData());
    IntVec idx(static_cast<size_t>(nd), 0);
    for (int64_t i = 0; i < n; ++i) {
      if (cast_value<bool>(p[i])) {
        std::copy(idx.begin(), idx.end(), o);
        o += nd;
      }
      // Advances idx like an odometer, last axis fastest: shape {2, 2} visits 00, 01, 10, 11.
      for (int64_t d = nd - 1; d >= 0; --d) {
        if (++idx[d] < c.shape()[d]) break;
        idx[d] = 0;
      }
    }
    return out;
  });
}

Tensor clone(const Tensor& t) {
  check_dense(t, "clone");
  return t.clone_raii();
}


namespace {
using namespace ew;
}  // namespace

// ---- joining, padding, diagonal embedding ---------------------------------------

Tensor cat(const std::vector<Tensor>& tensors, int64_t axis) {
  // The result's dtype is promoted across all inputs, and its extent along axis is the sum of
  // theirs.
  if (tensors.empty()) RaiseValueError("cat: expected a non-empty list of tensors");
  const Tensor& first = tensors[0];
  first.checked_meta("cat");
  const int64_t nd = first.ndim();
  if (nd == 0) RaiseValueError("cat: zero-dimensional tensors cannot be joined");
  axis = wrap_axis(axis, nd, "cat");
  DType dt = first.dtype();
  IntVec shape = first.shape();
  // Starts the joined extent at 0, so each input adds its own.
  shape[axis] = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    t.checked_meta("cat");
    check_same_device(first, t, "cat");
    if (t.ndim() != nd)
      RaiseValueError("cat: tensor " + std::to_string(i) + " has shape " + shape_to_string(t.shape()) +
                      ", expected the rank of " + shape_to_string(first.shape()));
    for (int64_t d = 0; d < nd; ++d)
      if (d != axis && t.shape()[d] != first.shape()[d])
        RaiseValueError("cat: tensor " + std::to_string(i) + " has shape " + shape_to_string(t.shape()) +
                        ", which does not match " + shape_to_string(first.shape()) + " outside dimension " +
                        std::to_string(axis));
    shape[axis] += t.shape()[axis];
    dt = promote_types(dt, t.dtype());
  }
  Tensor out = Tensor::empty(shape, dt, result_device(first), false);
  // Each input is copied into a window of out with the input's shape and out's strides. Joining
  // widths 2 and 3 along axis 1 of a {4, 5} result puts the windows at offsets 0 and 2.
  const IntVec& st = out.strides();
  int64_t offset = 0;
  for (const Tensor& t : tensors) {
    // Empty inputs are skipped, though the offset still moves by their extent.
    if (t.numel() > 0) out.as_strided_raii(t.shape(), st, offset).copy_(t);
    offset += t.shape()[axis] * st[axis];
  }
  return out;
}

// Pad pairs apply from the last dimension backward, and negative values crop. For shape {3, 4}
// with pad {1, -1}, the last extent stays 4, and columns 0..2 of x land in columns 1..3.
Tensor constant_pad_nd(const Tensor& x, const IntVec& pad, const Scalar& value) {
  x.checked_meta("constant_pad_nd");
  const int64_t nd = x.ndim();
  if (pad.size() % 2 != 0)
    RaiseValueError("constant_pad_nd: the pad list must hold (before, after) pairs, got " +
                    std::to_string(pad.size()) + " values");
  if (static_cast<int64_t>(pad.size()) > 2 * nd)
    RaiseValueError("constant_pad_nd: " + std::to_string(pad.size() / 2) + " padded dimensions for a tensor of " +
                    std::to_string(nd) + " dimensions");
  IntVec shape = x.shape(), src_off(nd, 0), dst_off(nd, 0), len = x.shape();
  bool empty = false;
  for (size_t p = 0; p < pad.size() / 2; ++p) {
    const int64_t d = nd - 1 - static_cast<int64_t>(p);
    const int64_t before = pad[2 * p], after = pad[2 * p + 1];
    const int64_t n = x.shape()[d];
    // Summed in 128 bits, so the range check sees the exact extent.
    const __int128 ext = static_cast<__int128>(n) + before + after;
    if (ext < 0 || ext > std::numeric_limits<int64_t>::max())
      RaiseValueError("constant_pad_nd: padding (" + std::to_string(before) + ", " + std::to_string(after) +
                      ") gives dimension " + std::to_string(d) + " of extent " + std::to_string(n) +
                      " a negative or too large extent");
    shape[d] = static_cast<int64_t>(ext);
    const int64_t cut_b = before < 0 ? -before : 0, cut_a = after < 0 ? -after : 0;
    src_off[d] = cut_b;
    dst_off[d] = before > 0 ? before : 0;
    len[d] = n - cut_b - cut_a;
    // A fully cropped dimension leaves nothing to copy.
    if (len[d] <= 0) empty = true;
  }
  shape_numel(shape);  // overflow check
  Tensor out = Tensor::full(shape, value, x.dtype(), result_device(x));
  if (empty || x.numel() == 0) return out;
  // so starts at x's offset moved past the cropped elements; doff is the first written element of
  // out.
  int64_t so = x.StorageOffset(), doff = 0;
  for (int64_t d = 0; d < nd; ++d) {
    so += src_off[d] * x.strides()[d];
    doff += dst_off[d] * out.strides()[d];
  }
  // Copies the kept window of x into its place in out.
  out.as_strided_raii(len, out.strides(), doff).copy_(x.as_strided_raii(len, x.strides(), so));
  return out;
}

// Builds a tensor of the given shape and writes d through its diagonal view; d must match that
// view's shape exactly.
Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2) {
  d.checked_meta("diagonal_embed");
  Tensor out = Tensor::empty(shape, d.dtype(), result_device(d), true);
  Tensor diag = diagonal(out, offset, dim1, dim2);
  if (diag.shape() != d.shape())
    RaiseValueError("diagonal_embed: values of shape " + shape_to_string(d.shape()) + " do not fit the diagonal " +
                    shape_to_string(diag.shape()));
  // An empty diagonal is not copied.
  if (d.numel() > 0) diag.copy_(d);
  return out;
}

}  // namespace korvi
