// Truth tests of a whole tensor: all and any, over the reduction framework
// (their loops compile one dtype a unit: reduce_truth_loops.inl).
#include "korvi/ops/logic.h"

#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "op_plan.h"
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi {

namespace {

using korvi::op::check_dense;

template <bool IsAll>
bool truth(const Tensor& t, const char* op) {
  check_dense(t, op);
  const reduce_detail::ReducePlan pl =
      reduce_detail::make_reduce_plan(t, normalize_axes({}, t.ndim(), op), false, false);
  return dispatch_all(t.dtype(), [&](auto tag) {
    return reduce_detail::truth_loop<typename decltype(tag)::type, IsAll>(pl, t);
  });
}
}  // namespace

bool all(const Tensor& t) { return truth<true>(t, "all"); }
bool any(const Tensor& t) { return truth<false>(t, "any"); }

}  // namespace korvi
