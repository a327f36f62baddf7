// The loops of sum and mean (reduce_loops.h);
// deruzudo/CMakeLists.txt compiles them in one unit per dtype.
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi::reduce_detail {

namespace {

template <typename T, typename Out>
struct SumOp {
  using acc_t = op::sum_acc_t<T>;
  using aux_t = NoAux;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, NoAux) const { return static_cast<acc_t>(v); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, NoAux) const { return static_cast<Out>(a); }
};

// Element type of a floating result: integers give float32, bfloat16 stays.
template <typename T>
using float_out_t = std::conditional_t<std::is_integral_v<T>, float, T>;

}  // namespace

template <typename T>
void sum_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out) {
  using Out = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
  run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<Out*>(out.getRawData()), SumOp<T, Out>{});
}

template <typename T>
void mean_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out) {
  using Out = float_out_t<T>;
  run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<Out*>(out.getRawData()),
             MeanOp<T, Out>{pl.n_red});
}

}  // namespace korvi::reduce_detail

#define KORVI_DTYPE_UNIT(T)                                                                                    \
  template void korvi::reduce_detail::sum_loop<T>(const korvi::reduce_detail::ReducePlan&, const korvi::Tensor&, \
                                                  const korvi::Tensor&);                                        \
  template void korvi::reduce_detail::mean_loop<T>(const korvi::reduce_detail::ReducePlan&, const korvi::Tensor&, \
                                                   const korvi::Tensor&);
