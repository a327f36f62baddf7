// Variance and standard deviation, over the reduction framework
// (reduce_impl.h); the plan, sum and mean are in reduce.cpp, the L2 norms in
// reduce_norm.cpp.
// Their loops compile one dtype a unit (reduce_moment_loops.inl).
#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi {

namespace {

using korvi::op::check_dense;
using korvi::op::result_device;
using reduce_detail::ReducePlan;

Tensor moment_impl(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased, bool take_sqrt,
                   const char* op) {
  check_dense(t, op);
  const IntVec ax = normalize_axes(axes, t.ndim(), op);
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, real_dtype(floating_result_dtype(t.dtype())), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    reduce_detail::moment_loop<typename decltype(tag)::type>(pl, t, out, unbiased, take_sqrt);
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
