// The typed loops of the reductions, one set per dtype T of the input,
// instantiated in units of their own (reduce_sum_loops.inl for sum and mean,
// reduce_truth_loops.inl for all and any; reduce_moment_loops.inl for var, std and the squared norms;
// reduce_extremum_loops.inl for max and min): the operations' files see these
// declarations only.
#pragma once
#include "korvi/tensor.h"

namespace korvi::reduce_detail {

struct ReducePlan;

// out (int64 for integers and bool, else T) = the sums of t over the plan.
template <typename T>
void sum_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out);
// out (float32 for integers and bool, else T) = the means of t.
template <typename T>
void mean_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out);
// Whether every element (IsAll) or some element of t is nonzero.
template <typename T, bool IsAll>
bool truth_loop(const ReducePlan& pl, const Tensor& t);
// out (real floating) = the centred sums of squares of t over the plan divided
// by n - (unbiased ? 1 : 0), or their square roots (take_sqrt).
template <typename T>
void moment_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out, bool unbiased, bool take_sqrt);
// out (real floating) = the sums of |t|^2 over the plan, or their square roots.
template <typename T>
void square_sum_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out, bool take_sqrt);

// out (T) = the maxima (IsMax) or minima of t over the plan, NaN propagating
// (real dtypes).
template <typename T, bool IsMax>
void extremum_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out);

}  // namespace korvi::reduce_detail
