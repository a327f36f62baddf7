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

// The centre of a group, shifted: `first` is one of the group's own values
// and `mean` the mean of the group's values minus it. A group of equal values
// then has mean exactly 0 and every centred value exactly 0, so its variance
// is exactly 0, where a rounded mean of the values themselves (0.1 repeated
// n times) would leave about 1e-16.
template <typename M>
struct ShiftedCentre {
  M first;
  M mean;
};

// The mean of value - first over a group (first: the group's own value).
template <typename T>
struct ShiftedMeanOp {
  using M = moment_t<T>;
  using acc_t = op::sum_acc_t<T>;
  using aux_t = M;
  int64_t n;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, const M& first) const { return static_cast<acc_t>(static_cast<M>(v) - first); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  M project(acc_t a, const M&) const { return static_cast<M>(a) / static_cast<moment_real_t<T>>(n); }
};

// Sum of |(x - first) - mean|^2 with a per-output shifted centre, divided by
// `divisor` (sqrt taken for std).
template <typename T, typename Out>
struct CentredOp {
  using M = moment_t<T>;
  using acc_t = moment_real_t<T>;
  using aux_t = ShiftedCentre<M>;
  int64_t divisor;
  bool take_sqrt;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, const aux_t& c) const { return squared_magnitude((static_cast<M>(v) - c.first) - c.mean); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, const aux_t&) const {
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
  // Two passes over values shifted by each group's first value: the means
  // first, then the centred squares around them.
  const auto n_out = static_cast<size_t>(pl.n_out);
  std::vector<M> first(n_out), mean(n_out);
  if (pl.n_red > 0)
    for (size_t o = 0; o < n_out; ++o) first[o] = static_cast<M>(static_cast<compute_t<T>>(in[pl.kept_offset(static_cast<int64_t>(o))]));
  run_reduce(pl, in, mean.data(), ShiftedMeanOp<T>{pl.n_red}, first.data());
  std::vector<ShiftedCentre<M>> centre(n_out);
  for (size_t o = 0; o < n_out; ++o) centre[o] = {first[o], mean[o]};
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
