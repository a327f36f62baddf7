// The loops of var, std and the squared norms (reduce_loops.h);
// deruzudo/CMakeLists.txt compiles them in one unit per dtype.
#include <cmath>
#include <limits>
#include <vector>

#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi::reduce_detail {

namespace {

using op::moment_real_t;
using op::moment_t;

// Sum of |x - centre|^2 with a per-output centre, divided by `divisor`
// (sqrt taken for std).
template <typename T, typename Out>
struct CentredOp {
  using M = moment_t<T>;
  using acc_t = moment_real_t<T>;
  using aux_t = M;
  int64_t divisor;
  bool take_sqrt;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, const M& c) const { return squared_magnitude(static_cast<M>(v) - c); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, const M&) const {
    if (divisor <= 0) return static_cast<Out>(std::numeric_limits<acc_t>::quiet_NaN());
    const acc_t v = a / static_cast<acc_t>(divisor);
    return static_cast<Out>(take_sqrt ? std::sqrt(v) : v);
  }
};

template <typename T, typename Out>
struct SquareSumOp {
  using acc_t = moment_real_t<T>;
  using aux_t = NoAux;
  bool take_sqrt;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, NoAux) const { return squared_magnitude(static_cast<moment_t<T>>(v)); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, NoAux) const { return static_cast<Out>(take_sqrt ? std::sqrt(a) : a); }
};

}  // namespace

template <typename T>
void moment_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out, bool unbiased, bool take_sqrt) {
  using M = moment_t<T>;
  using Out = real_out_t<T>;
  const T* in = static_cast<const T*>(t.getRawData());
  // Two passes: the means first, then the centred squares around them.
  std::vector<M> centre(static_cast<size_t>(pl.n_out));
  run_reduce(pl, in, centre.data(), MeanOp<T, M>{pl.n_red});
  const CentredOp<T, Out> cop{pl.n_red - (unbiased ? 1 : 0), take_sqrt};
  run_reduce(pl, in, static_cast<Out*>(out.getRawData()), cop, centre.data());
}

template <typename T>
void square_sum_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out, bool take_sqrt) {
  using Out = real_out_t<T>;
  run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<Out*>(out.getRawData()),
             SquareSumOp<T, Out>{take_sqrt});
}

}  // namespace korvi::reduce_detail

#define KORVI_DTYPE_UNIT(T)                                                                                   \
  template void korvi::reduce_detail::moment_loop<T>(const korvi::reduce_detail::ReducePlan&,                  \
                                                     const korvi::Tensor&, const korvi::Tensor&, bool, bool);  \
  template void korvi::reduce_detail::square_sum_loop<T>(const korvi::reduce_detail::ReducePlan&,              \
                                                         const korvi::Tensor&, const korvi::Tensor&, bool);
