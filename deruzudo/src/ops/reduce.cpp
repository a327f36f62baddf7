// Axis helpers, the reduction plan, sum and mean (variance: reduce_moments.cpp,
// the norms: reduce_norm.cpp).
#include "korvi/ops/reduce.h"
#include "korvi/ops/elementwise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "korvi/dispatch.h"
#include "accumulate.h"
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi {

using reduce_detail::NoAux;
using reduce_detail::ReducePlan;
using korvi::op::check_dense;
using korvi::op::result_device;

int64_t wrap_axis(int64_t axis, int64_t ndim, const char* op) {
  const int64_t n = ndim == 0 ? 1 : ndim;
  if (axis < -n || axis >= n)
    RaiseIndexError(std::string(op) + ": axis " + std::to_string(axis) + " is out of range for a tensor of " +
                    std::to_string(ndim) + " dimensions");
  return axis < 0 ? axis + n : axis;
}

IntVec normalize_axes(const IntVec& axes, int64_t ndim, const char* op) {
  IntVec out;
  if (axes.empty()) {
    for (int64_t d = 0; d < ndim; ++d) out.push_back(d);
    return out;
  }
  for (int64_t a : axes) out.push_back(wrap_axis(a, ndim, op));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end())
    RaiseValueError(std::string(op) + ": an axis appears more than once in " + shape_to_string(axes));
  if (ndim == 0) out.clear();
  return out;
}

DType sum_result_dtype(DType d) { return is_integral(d, true) ? DType::Int64 : d; }

namespace reduce_detail {

ReducePlan make_reduce_plan(const Tensor& t, const IntVec& axes, bool keepdims, bool logical_order) {
  ReducePlan pl;
  const IntVec& shape = t.shape();
  const IntVec& strides = t.strides();
  const size_t nd = shape.size();
  std::vector<bool> red(nd, false);
  for (int64_t a : axes) red[static_cast<size_t>(a)] = true;
  pl.keep_shape = shape;
  std::vector<std::pair<int64_t, int64_t>> rdims;  // (size, stride)
  for (size_t d = 0; d < nd; ++d) {
    if (red[d]) {
      pl.keep_shape[d] = 1;
      if (!keepdims) continue;
    }
    pl.out_shape.push_back(pl.keep_shape[d]);
  }
  pl.n_out = shape_numel(pl.keep_shape);
  pl.n_red = 1;
  for (size_t d = 0; d < nd; ++d) {
    if (red[d]) {
      pl.n_red *= shape[d];
      if (shape[d] != 1) rdims.emplace_back(shape[d], strides[d]);
    } else if (shape[d] != 1) {
      // Kept dims in their own order: the output's linear index walks them.
      if (!pl.ks.empty() && pl.kin.back() == strides[d] * shape[d]) {
        pl.ks.back() *= shape[d];
        pl.kin.back() = strides[d];
      } else {
        pl.ks.push_back(shape[d]);
        pl.kin.push_back(strides[d]);
      }
    }
  }
  if (!logical_order)
    std::stable_sort(rdims.begin(), rdims.end(),
                     [](const auto& a, const auto& b) { return std::llabs(a.second) > std::llabs(b.second); });
  for (const auto& [size, stride] : rdims) {
    if (!pl.rs.empty() && pl.rin.back() == stride * size) {
      pl.rs.back() *= size;
      pl.rin.back() = stride;
    } else {
      pl.rs.push_back(size);
      pl.rin.push_back(stride);
    }
  }
  return pl;
}

}  // namespace reduce_detail

Tensor sum(const Tensor& t, const IntVec& axes, bool keepdims) {
  check_dense(t, "sum");
  const IntVec ax = normalize_axes(axes, t.ndim(), "sum");
  // A reduced axis along which t does not move (a broadcast, stride 0)
  // repeats one value: its sum is that value times the extent. Folding it
  // makes a gradient of a huge broadcast cost what its storage costs, where
  // the loop would run for as many steps as the view has elements.
  IntVec folded = t.shape();
  int64_t repeat = 1;
  for (int64_t a : ax) {
    if (t.strides()[a] != 0 || t.shape()[a] <= 1 || shape_numel(t.shape()) == 0) continue;
    repeat *= t.shape()[a];
    folded[a] = 1;
  }
  if (repeat != 1) {
    const Tensor once = sum(t.as_strided_raii(folded, t.strides(), t.StorageOffset()), ax, keepdims);
    return mul(once, Scalar(repeat));
  }
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  const DType od = sum_result_dtype(t.dtype());
  Tensor out = Tensor::empty(pl.out_shape, od, result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) { reduce_detail::sum_loop<typename decltype(tag)::type>(pl, t, out); });
  return out;
}

Tensor sum(const Tensor& t) { return sum(t, {}, false); }

// ---- mean -----------------------------------------------------------------------

namespace {

Tensor mean_impl(const Tensor& t, const IntVec& axes, bool keepdims) {
  check_dense(t, "mean");
  const IntVec ax = normalize_axes(axes, t.ndim(), "mean");
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, floating_result_dtype(t.dtype()), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) { reduce_detail::mean_loop<typename decltype(tag)::type>(pl, t, out); });
  return out;
}

}  // namespace

Tensor mean(const Tensor& t) { return mean_impl(t, {}, false); }
Tensor mean(const Tensor& t, const IntVec& axes, bool keepdims) { return mean_impl(t, axes, keepdims); }

Tensor sum_to_shape(const Tensor& t, const IntVec& shape) {
  check_dense(t, "sum_to_shape");
  shape_numel(shape);  // rejects negative extents
  const IntVec& ts = t.shape();
  bool ok = shape.size() <= ts.size();
  IntVec axes;
  const size_t lead = ok ? ts.size() - shape.size() : 0;
  for (size_t d = 0; ok && d < ts.size(); ++d) {
    if (d < lead) {
      axes.push_back(static_cast<int64_t>(d));
    } else if (shape[d - lead] != ts[d]) {
      if (shape[d - lead] == 1) axes.push_back(static_cast<int64_t>(d));
      else ok = false;
    }
  }
  if (!ok)
    RaiseValueError("sum_to_shape: shape " + shape_to_string(shape) + " does not broadcast to " +
                    shape_to_string(ts));
  // The result keeps t's dtype (integer sums would otherwise widen to int64).
  Tensor r = axes.empty() ? t.clone_raii() : sum(t, axes, true);
  if (r.dtype() != t.dtype()) r = r.to_dtype_raii(t.dtype());
  // r is contiguous with shape's elements: give it shape's extents.
  return Tensor::from_storage(r.getStorage(), shape, contiguous_strides(shape), r.StorageOffset(), r.dtype());
}

}  // namespace korvi
