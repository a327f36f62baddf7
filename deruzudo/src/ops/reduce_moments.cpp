// Variance and standard deviation, over the reduction framework
// (reduce_impl.h); the plan, sum and mean are in reduce.cpp, the L2 norms in
// reduce_norm.cpp.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "accumulate.h"
#include "reduce_impl.h"

namespace korvi {

using reduce_detail::NoAux;
using reduce_detail::ReducePlan;
using korvi::op::check_dense;
using korvi::op::result_device;
using korvi::op::sum_acc_t;

// ---- variance -----------------------------------------------------

namespace {

using korvi::op::moment_real_t;
using korvi::op::moment_t;
using korvi::op::real_of;
using reduce_detail::real_out_t;
using reduce_detail::MeanOp;
using reduce_detail::squared_magnitude;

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

Tensor moment_impl(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased, bool take_sqrt,
                   const char* op) {
  check_dense(t, op);
  const IntVec ax = normalize_axes(axes, t.ndim(), op);
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, real_dtype(floating_result_dtype(t.dtype())), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using M = moment_t<T>;
    using Out = real_out_t<T>;
    const T* in = static_cast<const T*>(t.getRawData());
    // Two passes: the means first, then the centred squares around them.
    std::vector<M> centre(static_cast<size_t>(pl.n_out));
    reduce_detail::run_reduce(pl, in, centre.data(), MeanOp<T, M>{pl.n_red});
    const CentredOp<T, Out> cop{pl.n_red - (unbiased ? 1 : 0), take_sqrt};
    reduce_detail::run_reduce(pl, in, static_cast<Out*>(out.getRawData()), cop, centre.data());
  });
  return out;
}

}  // namespace

Tensor var(const Tensor& t, bool unbiased) { return moment_impl(t, {}, false, unbiased, false, "var"); }
Tensor var(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased) {
  return moment_impl(t, axes, keepdims, unbiased, false, "var");
}
Tensor stddev(const Tensor& t, bool unbiased) { return moment_impl(t, {}, false, unbiased, true, "std"); }
Tensor stddev(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased) {
  return moment_impl(t, axes, keepdims, unbiased, true, "std");
}

}  // namespace korvi
