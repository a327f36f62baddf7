// Shared pieces of the differentiable neural-network functions.
#pragma once
#include <string>
#include <vector>

#include "common.h"

namespace korvi::autograd::functions::detail {

inline std::vector<long long> as_ll(const IntVec& v) { return std::vector<long long>(v.begin(), v.end()); }

// Records several outputs of one node (see recorded()).
inline std::vector<Tensor> recorded_many(const char* name, const std::vector<Tensor>& inputs,
                                         std::vector<Tensor> outs, const std::vector<Tensor>& saved, bool save_outs,
                                         BackwardFormula formula) {
  if (!c10::GradMode::is_enabled()) return outs;
  bool any = false;
  for (const Tensor& t : inputs) any = any || (t.defined() && t.requires_grad());
  if (!any) return outs;
  check_inputs(name, inputs);
  return record(name, inputs, std::move(outs), saved, save_outs, std::move(formula));
}

// Inside a formula: a pass that creates a graph is running and one of these
// tensors carries history, so the gradient must be built from differentiable
// functions rather than a fused kernel.
inline bool graph_wanted(std::initializer_list<const Tensor*> ts) { return should_record(ts); }

inline Tensor maybe(bool need, const Tensor& t) { return need ? t : Tensor(); }

}  // namespace korvi::autograd::functions::detail
