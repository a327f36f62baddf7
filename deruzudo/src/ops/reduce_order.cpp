// Order-based reductions: max and min (their loops compile one dtype a unit:
// reduce_extremum_loops.inl); and flip (argmax, argmin and median:
// reduce_select.cpp).
#include <algorithm>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi {

using korvi::op::check_dense;
using korvi::op::result_device;
using reduce_detail::ReducePlan;
using reduce_detail::check_not_empty;
using reduce_detail::check_ordered;

namespace {

// Rejects non-dense and unordered inputs, and empty reductions, whose extremum has no value; only
// real dtypes reach the loop, and the output keeps the input's dtype.
template <bool IsMax>
Tensor extremum(const Tensor& t, const IntVec& axes, bool keepdims, const char* op) {
  check_dense(t, op);
  check_ordered(t, op);
  const IntVec ax = normalize_axes(axes, t.ndim(), op);
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  check_not_empty(pl, op);
  Tensor out = Tensor::empty(pl.out_shape, t.dtype(), result_device(t), false);
  dispatch_real(t.dtype(), op, [&](auto tag) {
    reduce_detail::extremum_loop<typename decltype(tag)::type, IsMax>(pl, t, out);
  });
  return out;
}

}  // namespace

Tensor max(const Tensor& t) { return extremum<true>(t, {}, false, "max"); }
Tensor max(const Tensor& t, const IntVec& axes, bool keepdims) { return extremum<true>(t, axes, keepdims, "max"); }
Tensor min(const Tensor& t) { return extremum<false>(t, {}, false, "min"); }
Tensor min(const Tensor& t, const IntVec& axes, bool keepdims) { return extremum<false>(t, axes, keepdims, "min"); }

Tensor flip(const Tensor& t, const IntVec& axes) {
  check_dense(t, "flip");
  IntVec ax;
  for (int64_t a : axes) ax.push_back(wrap_axis(a, t.ndim(), "flip"));
  // Sorting puts repeated axes side by side for adjacent_find: -1 and 2 on a 3-D tensor both wrap
  // to 2 and are rejected.
  std::sort(ax.begin(), ax.end());
  if (std::adjacent_find(ax.begin(), ax.end()) != ax.end())
    RaiseValueError("flip: an axis appears more than once in " + shape_to_string(axes));
  // Scalars and empty tensors have nothing to reverse, but a copy is still returned.
  if (t.ndim() == 0 || t.numel() == 0) return t.clone_raii();
  // A reversed view (negative strides), copied out.
  IntVec strides = t.strides();
  int64_t offset = t.StorageOffset();
  for (int64_t a : ax) {
    // The offset moves to the last element along each flipped axis (size 4, stride 3 adds 9) and
    // the negated stride walks back from there.
    offset += (t.shape()[a] - 1) * strides[a];
    strides[a] = -strides[a];
  }
  // The clone copies the reversed view out, so the result does not share storage with t.
  return t.as_strided_raii(t.shape(), strides, offset).clone_raii();
}

}  // namespace korvi
