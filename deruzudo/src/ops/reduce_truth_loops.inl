// The loops of all and any (reduce_loops.h); deruzudo/CMakeLists.txt compiles
// them in one unit per dtype.
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi::reduce_detail {

namespace {

template <typename T, bool IsAll>
struct TruthOp {
  using acc_t = bool;
  using aux_t = NoAux;
  bool identity() const { return IsAll; }
  bool map(compute_t<T> v, NoAux) const { return cast_value<bool>(v); }
  bool combine(bool a, bool b) const { return IsAll ? (a && b) : (a || b); }
  bool project(bool a, NoAux) const { return a; }
};

}  // namespace

template <typename T, bool IsAll>
bool truth_loop(const ReducePlan& pl, const Tensor& t) {
  bool result = IsAll;
  run_reduce(pl, static_cast<const T*>(t.getRawData()), &result, TruthOp<T, IsAll>{});
  return result;
}

}  // namespace korvi::reduce_detail

#define KORVI_DTYPE_UNIT(T)                                                                                     \
  template bool korvi::reduce_detail::truth_loop<T, true>(const korvi::reduce_detail::ReducePlan&,              \
                                                          const korvi::Tensor&);                                \
  template bool korvi::reduce_detail::truth_loop<T, false>(const korvi::reduce_detail::ReducePlan&,             \
                                                           const korvi::Tensor&);
