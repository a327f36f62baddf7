// Index along an axis (gather, its adjoint, scatter) and selection by a
// condition (where). The index is read through a checked int64 copy so the
// index arithmetic is one flat walk; every index is checked first.
#include "korvi/ops/index.h"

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

// A checked int64 copy of an index tensor (integers only).
Tensor index_as_int64(const Tensor& index, const char* op) {
  index.checked_meta(op);
  if (!is_integral(index.dtype(), false))
    RaiseTypeError(std::string(op) + ": the index must have an integer dtype, got " +
                   dtype_name(index.dtype_code()));
  // The contiguous int64 copy lets walk_index read the index as ip[k] in C order.
  return cast_to(index, DType::Int64).contiguous_raii();
}

// Checks index against x for gather/scatter along axis (rank and extents).
void check_index_shape(const IntVec& xs, const IntVec& is, int64_t axis, const char* op) {
  // The ranks must agree. Away from axis the index may be smaller than the tensor but not larger,
  // and the extent along axis is free.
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
  const IntVec& is = idx.shape();
  const int64_t nd = static_cast<int64_t>(is.size());
  const int64_t n = idx.numel();
  const int64_t* ip = static_cast<const int64_t*>(idx.getRawData());
  // A 0-d index has no axis to look at, so its extent is taken as 1.
  const int64_t extent = nd == 0 ? 1 : xs[axis];
  for (int64_t k = 0; k < n; ++k) {
    const int64_t v = ip[k];
    if (v < -extent || v >= extent)
      RaiseIndexError(std::string(op) + ": index " + std::to_string(v) + " is out of range for dimension " +
                      std::to_string(axis) + " of extent " + std::to_string(extent));
  }
  // The target is a flat position in a contiguous tensor of shape xs. It uses the index element's
  // own position pos in every dimension except axis, where the index value replaces it.
  const IntVec xstr = contiguous_strides(xs);
  IntVec pos(nd, 0);
  // With xs [2, 3], axis 1 and index [[2, 0]], element 0 at pos (0, 0) targets 0 * 3 + 2 = 2, and
  // element 1 at pos (0, 1) targets 0.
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
    // pos advances as a C-order counter over the index's shape, in step with k.
    for (int64_t d = nd - 1; d >= 0; --d) {
      if (++pos[d] < is[d]) break;
      pos[d] = 0;
    }
  }
}

}  // namespace





Tensor gather(const Tensor& x, const Tensor& index, int64_t axis) {
  x.checked_meta("gather");
  const Tensor idx = index_as_int64(index, "gather");
  axis = wrap_axis(axis, x.ndim(), "gather");
  check_index_shape(x.shape(), idx.shape(), axis, "gather");
  // The flat targets from walk_index assume C order, hence the contiguous copy.
  const Tensor xc = x.contiguous_raii();
  Tensor out = Tensor::empty(idx.shape(), x.dtype(), result_device(x), false);
  const int64_t size = x.itemsize();
  const char* src = static_cast<const char*>(xc.getRawData());
  char* dst = static_cast<char*>(out.getRawData());
  // Here the empty extent can only lie along axis, since the index may not exceed x elsewhere.
  // Every index value would then be out of range.
  if (idx.numel() > 0 && x.numel() == 0) RaiseIndexError("gather: index into an empty dimension");
  walk_index(idx, x.shape(), axis, "gather",
             [&](int64_t k, int64_t t) { std::memcpy(dst + k * size, src + t * size, size); });
  return out;
}

Tensor gather_backward(const Tensor& src, const Tensor& index, int64_t axis, const IntVec& shape) {
  src.checked_meta("gather_backward");
  const Tensor idx = index_as_int64(index, "gather_backward");
  axis = wrap_axis(axis, static_cast<int64_t>(shape.size()), "gather_backward");
  check_index_shape(shape, idx.shape(), axis, "gather_backward");
  if (src.shape() != idx.shape())
    RaiseValueError("gather_backward: the values of shape " + shape_to_string(src.shape()) +
                    " must have the index's shape " + shape_to_string(idx.shape()));
  // out is added into, not assigned, so a target reached several times collects the sum of its
  // gradients.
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
  for (int64_t d = 0; d < idx.ndim(); ++d)
    if (idx.shape()[d] > src.shape()[d])
      RaiseValueError("scatter: the index of shape " + shape_to_string(idx.shape()) +
                      " exceeds the values of shape " + shape_to_string(src.shape()));
  // scatter works on a clone, leaving x unchanged.
  Tensor out = x.clone_raii();
  if (idx.numel() == 0) return out;
  if (x.numel() == 0) RaiseIndexError("scatter: index into an empty dimension");
  // The values that the index reaches, in its shape and x's dtype.
  const Tensor vals = cast_to(src.as_strided_raii(idx.shape(), src.strides(), src.StorageOffset()), x.dtype())
                          .contiguous_raii();
  const int64_t size = x.itemsize();
  const char* s = static_cast<const char*>(vals.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  // Writes run in index order, so when several elements aim at one target the last one wins.
  walk_index(idx, x.shape(), axis, "scatter",
             [&](int64_t k, int64_t t) { std::memcpy(o + t * size, s + k * size, size); });
  return out;
}

// Marks, in the index's shape, each index element whose scatter write is the last to reach its
// target, with 1 in dtype. Targets [3, 3, 1] give last[3] = 1 and last[1] = 2, so the mask is [0,
// 1, 1].
Tensor scatter_survivors(const Tensor& index, int64_t axis, const IntVec& x_shape, DType dtype) {
  const Tensor idx = index_as_int64(index, "scatter");
  axis = wrap_axis(axis, static_cast<int64_t>(x_shape.size()), "scatter");
  check_index_shape(x_shape, idx.shape(), axis, "scatter");
  std::vector<int64_t> last(static_cast<size_t>(shape_numel(x_shape)), -1);
  walk_index(idx, x_shape, axis, "scatter", [&](int64_t k, int64_t t) { last[t] = k; });
  // Elements whose write was overwritten keep the value the result was created with.
  Tensor out = Tensor::empty(idx.shape(), dtype, idx.device(), true);
  dispatch_all(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = static_cast<T*>(out.getRawData());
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
  // a and b are promoted to a common dtype and cond is read as Bool. The result shape broadcasts
  // all three shapes.
  const DType r = promote_types(a.dtype(), b.dtype());
  const Tensor c = cast_to(cond, DType::Bool), ac = cast_to(a, r), bc = cast_to(b, r);
  Tensor out = Tensor::empty(broadcast_shapes(broadcast_shapes(cond.shape(), a.shape()), b.shape()), r,
                             result_device(a), false);
  ElementLoop loop(out, {&c, &ac, &bc});
  dispatch_all(r, [&](auto tag) {
    using T = typename decltype(tag)::type;
    map3<T, bool, T, T>(loop, [](bool k, compute_t<T> u, compute_t<T> v) { return k ? u : v; });
  });
  return out;
}



}  // namespace korvi
