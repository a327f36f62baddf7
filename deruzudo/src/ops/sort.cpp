// Sorting along one axis; the loops of each dtype compile in units of their
// own (sort_loops.inl).
#include <string>

#include "korvi/dispatch.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"
#include "op_plan.h"
#include "sort_loops.h"

namespace korvi {

namespace {

// Shared by sort and argsort. The plan is built before the complex check, and the axis is
// normalised. The output takes t's shape, with int64 elements when indices are wanted. An empty
// tensor returns that unfilled output before dispatch, so sort_loop only ever sees non-empty
// input.
Tensor sort_impl(const Tensor& t, int64_t axis, bool descending, bool stable, bool want_indices, const char* op) {
  const op::OpPlan plan(op, {&t});
  if (is_complex(t.dtype())) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  const int64_t ax = wrap_axis(axis, t.ndim(), op);
  Tensor out = plan.output(t.shape(), want_indices ? DType::Int64 : t.dtype());
  if (t.numel() == 0) return out;
  // dispatch_real picks the element type T from t's dtype. sort_loop then writes out through its
  // const Tensor reference.
  dispatch_real(t.dtype(), op, [&](auto tag) {
    op::sort_loop<typename decltype(tag)::type>(t, out, ax, descending, stable, want_indices);
  });
  return out;
}

}  // namespace

Tensor sort(const Tensor& t, int64_t axis, bool descending, bool stable) {
  return sort_impl(t, axis, descending, stable, false, "sort");
}

Tensor argsort(const Tensor& t, int64_t axis, bool descending, bool stable) {
  return sort_impl(t, axis, descending, stable, true, "argsort");
}

}  // namespace korvi
