// Joining, padding, cumulative sums, log-softmax, gather/scatter, where,
// diagonal embedding and Pauli strings. Inputs are read through contiguous
// copies (when they are not contiguous already) so the index arithmetic is
// one flat walk; every axis, pad and index is checked first.
#include "korvi/ops/join.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "elementwise_common.h"
#include "korvi/ops/index.h"
#include "korvi/ops/reduce.h"

namespace korvi {

namespace {

using namespace ew;

// A tensor of `shape` seen as [outer, len, inner] around `axis`.
struct AxisSplit {
  // outer is the product of extents before the axis, len is the extent at the axis, and inner is
  // the product after it. The defaults of 1 describe a 0-d tensor.
  int64_t outer = 1, len = 1, inner = 1;
};
// Shape {2,3,4} gives {2,3,4} at axis 1 and {6,4,1} at axis 2. The C-order flat index of (q,i,j)
// is (q*len+i)*inner+j.
AxisSplit split_at(const IntVec& shape, int64_t axis) {
  AxisSplit s;
  for (int64_t d = 0; d < static_cast<int64_t>(shape.size()); ++d) {
    if (d < axis) s.outer *= shape[d];
    else if (d == axis) s.len = shape[d];
    else s.inner *= shape[d];
  }
  return s;
}

// A checked int64 copy of an index tensor (integers only).
Tensor index_as_int64(const Tensor& index, const char* op) {
  // Only integer dtypes are accepted; the index is then cast to int64 and made contiguous so
  // walk_index can read it as a flat array.
  index.checked_meta(op);
  if (!is_integral(index.dtype(), false))
    RaiseTypeError(std::string(op) + ": the index must have an integer dtype, got " +
                   dtype_name(index.dtype_code()));
  return cast_to(index, DType::Int64).contiguous_raii();
}

// Checks index against x for gather/scatter along axis (rank and extents).
void check_index_shape(const IntVec& xs, const IntVec& is, int64_t axis, const char* op) {
  // Ranks must match, and the index may not be longer than x in any dimension except the axis,
  // where index values rather than positions select elements.
  if (xs.size() != is.size())
    RaiseValueError(std::string(op) + ": the index of shape " + shape_to_string(is) +
                    " must have the rank of the tensor of shape " + shape_to_string(xs));
  for (size_t d = 0; d < xs.size(); ++d)
    if (static_cast<int64_t>(d) != axis && is[d] > xs[d])
      RaiseValueError(std::string(op) + ": the index of shape " + shape_to_string(is) +
                      " exceeds the tensor of shape " + shape_to_string(xs) + " in dimension " + std::to_string(d));
}

// Calls f(k, target) for each element k (C order) of the index, target being
// the flat C-order position in a tensor of shape xs that it selects. The
// indices are checked first, so f never sees a position outside xs.
template <typename F>
void walk_index(const Tensor& idx, const IntVec& xs, int64_t axis, const char* op, F f) {
  // Works in two passes. Every index value is range-checked before any callback runs, so a bad
  // index raises before anything is written.
  const IntVec& is = idx.shape();
  const int64_t nd = static_cast<int64_t>(is.size());
  const int64_t n = idx.numel();
  const int64_t* ip = static_cast<const int64_t*>(idx.getRawData());
  // For a 0-d index, the extent is taken as 1, so only 0 and -1 are accepted.
  const int64_t extent = nd == 0 ? 1 : xs[axis];
  for (int64_t k = 0; k < n; ++k) {
    const int64_t v = ip[k];
    if (v < -extent || v >= extent)
      RaiseIndexError(std::string(op) + ": index " + std::to_string(v) + " is out of range for dimension " +
                      std::to_string(axis) + " of extent " + std::to_string(extent));
  }
  // The target is x's row-major flat position, with the index value replacing the coordinate at
  // the axis. For x of shape {3,4}, axis 1 and a {2,2} index, element k=3 sits at pos (1,1); with
  // value -1 this gives t = 1*4 + 3*1 = 7.
  const IntVec xstr = contiguous_strides(xs);
  IntVec pos(nd, 0);
  for (int64_t k = 0; k < n; ++k) {
    int64_t t = 0;
    for (int64_t d = 0; d < nd; ++d) {
      if (d == axis) {
        const int64_t v = ip[k];
        t += (v < 0 ? v + extent : v) * xstr[d];
      } else {
        t += pos[d] * xstr[d];
      }
    }
    f(k, t);
    // Advances pos like an odometer, so the last dimension moves fastest and pos follows k in C
    // order.
    for (int64_t d = nd - 1; d >= 0; --d) {
      if (++pos[d] < is[d]) break;
      pos[d] = 0;
    }
  }
}

}  // namespace

// The first tensor fixes rank and device, and every tensor must match it outside the axis.
Tensor cat(const std::vector<Tensor>& tensors, int64_t axis) {
  if (tensors.empty()) RaiseValueError("cat: expected a non-empty list of tensors");
  const Tensor& first = tensors[0];
  first.checked_meta("cat");
  const int64_t nd = first.ndim();
  if (nd == 0) RaiseValueError("cat: zero-dimensional tensors cannot be joined");
  axis = wrap_axis(axis, nd, "cat");
  DType dt = first.dtype();
  IntVec shape = first.shape();
  // The axis extent starts at 0 and sums the inputs' extents, while the dtype is promoted across
  // all inputs.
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
  const IntVec& st = out.strides();
  int64_t offset = 0;
  for (const Tensor& t : tensors) {
    // Each input is copied into a view of out that starts where the previous input ended. Joining
    // {2,3} and {2,5} along axis 1 gives out {2,8} with strides {8,1}, and the second view starts
    // at offset 3. Empty inputs are skipped but still advance the offset.
    if (t.numel() > 0) out.as_strided_raii(t.shape(), st, offset).copy_(t);
    offset += t.shape()[axis] * st[axis];
  }
  return out;
}

Tensor constant_pad_nd(const Tensor& x, const IntVec& pad, const Scalar& value) {
  x.checked_meta("constant_pad_nd");
  const int64_t nd = x.ndim();
  // Pairs apply from the last dimension backward: pad[0] and pad[1] pad the last dimension, and
  // negative values crop.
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
    // For extent 5 and pad (2,-1), the output extent is 6, with source offset 0, destination
    // offset 2 and 4 copied elements.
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
    // When a dimension is cropped to nothing, the output holds only the fill value.
    if (len[d] <= 0) empty = true;
  }
  shape_numel(shape);  // overflow check
  // Every element starts as the fill value; the surviving part of x is copied over it below.
  Tensor out = Tensor::full(shape, value, x.dtype(), result_device(x));
  if (empty || x.numel() == 0) return out;
  // The source offset starts at x's own storage offset, since the view below addresses x's storage
  // directly.
  int64_t so = x.StorageOffset(), doff = 0;
  for (int64_t d = 0; d < nd; ++d) {
    so += src_off[d] * x.strides()[d];
    doff += dst_off[d] * out.strides()[d];
  }
  out.as_strided_raii(len, out.strides(), doff).copy_(x.as_strided_raii(len, x.strides(), so));
  return out;
}

Tensor cumsum(const Tensor& x, int64_t axis) {
  x.checked_meta("cumsum");
  axis = wrap_axis(axis, x.ndim(), "cumsum");
  const DType r = sum_result_dtype(x.dtype());
  // Summation runs in the sum result dtype, on a contiguous copy so the [outer, len, inner]
  // indexing is flat.
  Tensor xc = cast_to(x, r).contiguous_raii();
  Tensor out = Tensor::empty(x.shape(), r, result_device(x), false);
  if (x.numel() == 0) return out;
  // A 0-d tensor is treated as one element with all splits equal to 1.
  const AxisSplit s = x.ndim() == 0 ? AxisSplit{} : split_at(x.shape(), axis);
  dispatch_all(r, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const T* in = static_cast<const T*>(xc.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    // The grain divides kParallelGrain by the elements per outer slice, with a minimum of 1, so
    // each task covers roughly kParallelGrain elements.
    parallel_for(0, s.outer, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(1, s.len * s.inner)),
                 [&](int64_t b, int64_t e) {
                   for (int64_t q = b; q < e; ++q) {
                     const int64_t base = q * s.len * s.inner;
                     for (int64_t j = 0; j < s.inner; ++j) {
                       // Each (q, j) lane keeps a running sum in compute_t<T> and stores every
                       // partial sum, so {1,2,3} along the axis becomes {1,3,6}.
                       C acc = C(0);
                       for (int64_t i = 0; i < s.len; ++i) {
                         const int64_t p = base + i * s.inner + j;
                         acc = op_add(acc, static_cast<C>(in[p]));
                         o[p] = static_cast<T>(acc);
                       }
                     }
                   }
                 });
  });
  return out;
}

Tensor log_softmax(const Tensor& x, int64_t axis) {
  x.checked_meta("log_softmax");
  if (is_complex(x.dtype())) RaiseTypeError("log_softmax is not defined for complex tensors");
  axis = wrap_axis(axis, x.ndim(), "log_softmax");
  const DType r = floating_result_dtype(x.dtype());
  // BFloat16 is computed in Float32 and cast back at the return.
  const DType c = r == DType::BFloat16 ? DType::Float32 : r;
  Tensor xc = cast_to(x, c).contiguous_raii();
  Tensor out = Tensor::empty(x.shape(), c, result_device(x), false);
  if (x.numel() > 0) {
    const AxisSplit s = x.ndim() == 0 ? AxisSplit{} : split_at(x.shape(), axis);
    dispatch_floating(c, "log_softmax", [&](auto tag) {
      using T = typename decltype(tag)::type;
      // The kernel body is instantiated only for float and double.
      if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        const T* in = static_cast<const T*>(xc.getRawData());
        T* o = static_cast<T*>(out.getRawData());
        parallel_for(0, s.outer, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(1, s.len * s.inner)),
                     [&](int64_t b, int64_t e) {
                       for (int64_t q = b; q < e; ++q)
                         for (int64_t j = 0; j < s.inner; ++j) {
                           const T* row = in + q * s.len * s.inner + j;
                           T* orow = o + q * s.len * s.inner + j;
                           // NaNs are flagged rather than compared, because a comparison with NaN
                           // is always false and would be missed by the max search.
                           T m = -std::numeric_limits<T>::infinity();
                           bool nan = false;
                           for (int64_t i = 0; i < s.len; ++i) {
                             const T v = row[i * s.inner];
                             if (v != v) nan = true;
                             else if (v > m) m = v;
                           }
                           // A row of -inf has no finite maximum: shift by 0.
                           const T shift = std::isfinite(m) ? m : T(0);
                           // Subtracting the maximum keeps exp in range. For the row {1,2,3},
                           // shift is 3, sum is about 1.503 and lse is about 3.408, giving
                           // {-2.408,-1.408,-0.408}.
                           T sum = 0;
                           for (int64_t i = 0; i < s.len; ++i) sum += std::exp(row[i * s.inner] - shift);
                           // A NaN anywhere in a lane makes every output in that lane NaN.
                           const T lse = nan ? std::numeric_limits<T>::quiet_NaN() : shift + std::log(sum);
                           for (int64_t i = 0; i < s.len; ++i) orow[i * s.inner] = row[i * s.inner] - lse;
                         }
                     });
      }
    });
  }
  return r == DType::BFloat16 ? out.to_dtype_raii(DType::BFloat16) : out;
}

Tensor gather(const Tensor& x, const Tensor& index, int64_t axis) {
  x.checked_meta("gather");
  const Tensor idx = index_as_int64(index, "gather");
  axis = wrap_axis(axis, x.ndim(), "gather");
  check_index_shape(x.shape(), idx.shape(), axis, "gather");
  const Tensor xc = x.contiguous_raii();
  // The output takes the index's shape and x's dtype; each element is copied byte for byte from
  // the position its index selects.
  Tensor out = Tensor::empty(idx.shape(), x.dtype(), result_device(x), false);
  const int64_t size = x.itemsize();
  const char* src = static_cast<const char*>(xc.getRawData());
  char* dst = static_cast<char*>(out.getRawData());
  // This raises before walk_index, which would otherwise form positions in an empty x.
  if (idx.numel() > 0 && x.numel() == 0) RaiseIndexError("gather: index into an empty dimension");
  walk_index(idx, x.shape(), axis, "gather",
             [&](int64_t k, int64_t t) { std::memcpy(dst + k * size, src + t * size, size); });
  return out;
}

// Adds each value of src into the position of the given shape that its index selects, so duplicate
// targets accumulate their values.
Tensor gather_backward(const Tensor& src, const Tensor& index, int64_t axis, const IntVec& shape) {
  src.checked_meta("gather_backward");
  const Tensor idx = index_as_int64(index, "gather_backward");
  axis = wrap_axis(axis, static_cast<int64_t>(shape.size()), "gather_backward");
  check_index_shape(shape, idx.shape(), axis, "gather_backward");
  // The values must have exactly the index's shape.
  if (src.shape() != idx.shape())
    RaiseValueError("gather_backward: the values of shape " + shape_to_string(src.shape()) +
                    " must have the index's shape " + shape_to_string(idx.shape()));
  Tensor out = Tensor::empty(shape, src.dtype(), result_device(src), true);
  const Tensor sc = src.contiguous_raii();
  dispatch_all(src.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* s = static_cast<const T*>(sc.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    walk_index(idx, shape, axis, "gather_backward", [&](int64_t k, int64_t t) {
      o[t] = static_cast<T>(op_add(static_cast<compute_t<T>>(o[t]), static_cast<compute_t<T>>(s[k])));
    });
  });
  return out;
}

Tensor scatter(const Tensor& x, const Tensor& index, const Tensor& src, int64_t axis) {
  x.checked_meta("scatter");
  src.checked_meta("scatter");
  check_same_device(x, src, "scatter");
  const Tensor idx = index_as_int64(index, "scatter");
  axis = wrap_axis(axis, x.ndim(), "scatter");
  check_index_shape(x.shape(), idx.shape(), axis, "scatter");
  if (src.ndim() != idx.ndim())
    RaiseValueError("scatter: the values of shape " + shape_to_string(src.shape()) +
                    " must have the rank of the index of shape " + shape_to_string(idx.shape()));
  // src may exceed the index in any dimension; only its leading corner, of the index's shape, is
  // used.
  for (int64_t d = 0; d < idx.ndim(); ++d)
    if (idx.shape()[d] > src.shape()[d])
      RaiseValueError("scatter: the index of shape " + shape_to_string(idx.shape()) +
                      " exceeds the values of shape " + shape_to_string(src.shape()));
  // The result starts as a copy of x, and only the indexed positions change.
  Tensor out = x.clone_raii();
  if (idx.numel() == 0) return out;
  if (x.numel() == 0) RaiseIndexError("scatter: index into an empty dimension");
  // The values that the index reaches, in its shape and x's dtype.
  const Tensor vals = cast_to(src.as_strided_raii(idx.shape(), src.strides(), src.StorageOffset()), x.dtype())
                          .contiguous_raii();
  const int64_t size = x.itemsize();
  const char* s = static_cast<const char*>(vals.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  // Copies follow the index in C order, so when two index elements hit one position, the later one
  // wins.
  walk_index(idx, x.shape(), axis, "scatter",
             [&](int64_t k, int64_t t) { std::memcpy(o + t * size, s + k * size, size); });
  return out;
}

// Marks which index elements actually land in the result of scatter. Each position of x records
// the last k that targets it, matching the last-write-wins order of scatter.
Tensor scatter_survivors(const Tensor& index, int64_t axis, const IntVec& x_shape, DType dtype) {
  const Tensor idx = index_as_int64(index, "scatter");
  axis = wrap_axis(axis, static_cast<int64_t>(x_shape.size()), "scatter");
  check_index_shape(x_shape, idx.shape(), axis, "scatter");
  std::vector<int64_t> last(static_cast<size_t>(shape_numel(x_shape)), -1);
  // For a 1-D x with index {0,0}, both elements target position 0, so last[0] ends as 1 and only
  // element 1 is marked.
  walk_index(idx, x_shape, axis, "scatter", [&](int64_t k, int64_t t) { last[t] = k; });
  Tensor out = Tensor::empty(idx.shape(), dtype, idx.device(), true);
  dispatch_all(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = static_cast<T*>(out.getRawData());
    // Positions that no index element reaches hold -1 and mark nothing.
    for (int64_t k : last)
      if (k >= 0) o[k] = static_cast<T>(1);
  });
  return out;
}

Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
  cond.checked_meta("where");
  a.checked_meta("where");
  b.checked_meta("where");
  check_same_device(a, b, "where");
  check_same_device(a, cond, "where");
  const DType r = promote_types(a.dtype(), b.dtype());
  // The condition is cast to Bool, and both branches to the promoted dtype of a and b.
  const Tensor c = cast_to(cond, DType::Bool), ac = cast_to(a, r), bc = cast_to(b, r);
  // The output shape broadcasts all three inputs; map3 picks u or v per element.
  Tensor out = Tensor::empty(broadcast_shapes(broadcast_shapes(cond.shape(), a.shape()), b.shape()), r,
                             result_device(a), false);
  ElementLoop loop(out, {&c, &ac, &bc});
  dispatch_all(r, [&](auto tag) {
    using T = typename decltype(tag)::type;
    map3<T, bool, T, T>(loop, [](bool k, compute_t<T> u, compute_t<T> v) { return k ? u : v; });
  });
  return out;
}

Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2) {
  d.checked_meta("diagonal_embed");
  Tensor out = Tensor::empty(shape, d.dtype(), result_device(d), true);
  // The diagonal is a view of out, so copying into it writes the diagonal in place.
  Tensor diag = diagonal(out, offset, dim1, dim2);
  // d must match the diagonal view's shape exactly.
  if (diag.shape() != d.shape())
    RaiseValueError("diagonal_embed: values of shape " + shape_to_string(d.shape()) + " do not fit the diagonal " +
                    shape_to_string(diag.shape()));
  if (d.numel() > 0) diag.copy_(d);
  return out;
}

Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires) {
  psi.checked_meta("expval_pauli");
  if (psi.ndim() < 1) RaiseValueError("expval_pauli: the state needs at least one dimension");
  if (letters.size() != wires.size())
    RaiseValueError("expval_pauli: " + std::to_string(letters.size()) + " Pauli letters for " +
                    std::to_string(wires.size()) + " wires");
  const int64_t dim = psi.shape().back();
  int n = 0;
  while (n < 62 && (int64_t(1) << n) < dim) ++n;
  if (dim < 1 || (int64_t(1) << n) != dim)
    RaiseValueError("expval_pauli: the last dimension of the state must be a power of two, got " +
                    std::to_string(dim));
  uint64_t flip = 0, phase_bits = 0, used = 0;
  int ny = 0;
  for (size_t i = 0; i < wires.size(); ++i) {
    const int w = wires[i];
    if (w < 0 || w >= n)
      RaiseIndexError("expval_pauli: wire " + std::to_string(w) + " is out of range for " + std::to_string(n) +
                      " qubits");
    // Wire 0 is the most significant bit of the state index; with n=3, wire 0 is bit 4.
    const uint64_t bit = uint64_t(1) << (n - 1 - w);
    if (used & bit) RaiseValueError("expval_pauli: wire " + std::to_string(w) + " is listed twice");
    used |= bit;
    const std::string& l = letters[i];
    if (l == "I") continue;
    // X flips its bit, Z negates when its bit is set, and Y does both and is counted for the
    // constant factor.
    if (l == "X") flip |= bit;
    else if (l == "Z") phase_bits |= bit;
    else if (l == "Y") {
      flip |= bit;
      phase_bits |= bit;
      ++ny;
    } else {
      RaiseValueError("expval_pauli: unknown Pauli letter \"" + l + "\" (expected I, X, Y or Z)");
    }
  }
  DType r = floating_result_dtype(psi.dtype());
  if (r == DType::BFloat16) r = DType::Float32;
  // Any Y factor makes the result complex.
  if (ny > 0 && !is_complex(r)) r = complex_dtype(r);
  const Tensor pc = cast_to(psi, r).contiguous_raii();
  Tensor out = Tensor::empty(psi.shape(), r, result_device(psi), false);
  // batch is the number of rows of length dim.
  const int64_t batch = dim == 0 ? 0 : psi.numel() / dim;
  dispatch_floating(r, "expval_pauli", [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bfloat16>) return;  // computed in float32 above
    else {
    const T* in = static_cast<const T*>(pc.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    // (-i)^ny, the constant part of the Y factors.
    T base = T(1);
    if constexpr (is_complex_v<T>) {
      // Indexed by ny mod 4; these are the powers of -i.
      static const T powers[4] = {T(1, 0), T(0, -1), T(-1, 0), T(0, 1)};
      base = powers[ny % 4];
    }
    // The grain divides kParallelGrain by the row length, with a minimum of 1.
    parallel_for(0, batch, std::max<int64_t>(1, kParallelGrain / dim), [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const T* row = in + q * dim;
        T* orow = o + q * dim;
        for (int64_t j = 0; j < dim; ++j) {
          // Output j reads input j XOR flip and is negated when j has an odd number of phase bits
          // set. For a single Y with n=1, flip=1, phase=1 and base=-i, so out[0] = -i*in[1] and
          // out[1] = i*in[0].
          const T v = row[static_cast<uint64_t>(j) ^ flip];
          const bool neg = __builtin_popcountll(static_cast<uint64_t>(j) & phase_bits) & 1;
          const T p = neg ? -v : v;
          if constexpr (is_complex_v<T>) orow[j] = op_mul(base, p);
          else orow[j] = p;
        }
      }
    });
    }
  });
  return out;
}

}  // namespace korvi
