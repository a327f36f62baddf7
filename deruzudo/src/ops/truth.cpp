// Truth tests of a whole tensor: all and any, over the reduction framework.
#include "korvi/ops/logic.h"

#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "op_plan.h"
#include "reduce_impl.h"

namespace korvi {

namespace {

using korvi::op::check_dense;

template <typename T, bool IsAll>
struct TruthOp {
  using acc_t = bool;
  using aux_t = reduce_detail::NoAux;
  bool identity() const { return IsAll; }
  bool map(compute_t<T> v, reduce_detail::NoAux) const { return cast_value<bool>(v); }
  bool combine(bool a, bool b) const { return IsAll ? (a && b) : (a || b); }
  bool project(bool a, reduce_detail::NoAux) const { return a; }
};

template <bool IsAll>
bool truth(const Tensor& t, const char* op) {
  check_dense(t, op);
  const reduce_detail::ReducePlan pl =
      reduce_detail::make_reduce_plan(t, normalize_axes({}, t.ndim(), op), false, false);
  bool result = IsAll;
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    reduce_detail::run_reduce(pl, static_cast<const T*>(t.getRawData()), &result, TruthOp<T, IsAll>{});
  });
  return result;
}
}  // namespace

bool all(const Tensor& t) { return truth<true>(t, "all"); }
bool any(const Tensor& t) { return truth<false>(t, "any"); }

}  // namespace korvi
