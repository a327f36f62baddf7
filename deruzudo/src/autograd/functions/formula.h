// The one way a recorded function is written (docs/functional.md), shared by
// every src/autograd/functions/<family>.cpp.
//
// A recorded function is the plain kernel, then recorded() (or
// recorded_many() for several outputs) with its differentiable inputs, what
// its formula needs saved and the formula. The formula only calls the
// family's `foo_backward`, which is also what the runtime gradient helpers
// and the Tensor `*_grad` methods call. In a formula `s` lists the saved
// inputs in the order given, then the saved outputs; `g` holds one gradient
// per output; `needs[i]` says whether input i wants its gradient. Formulas
// and backward functions use the differentiable functions only (or a fused
// kernel when graph_wanted says no graph is being built), so double backward
// works.
//
// Complex convention (docs/autograd.md): for a holomorphic f the gradient
// passed to an input is grad_output * conj(f'(input)).
#pragma once
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "korvi/autograd/functional.h"
#include "korvi/autograd/functions.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/autograd/recorder.h"

namespace korvi::autograd::functions::detail {

using Saved = variable_list;
using Grads = variable_list;
using Needs = std::vector<bool>;

inline bool differentiable_dtype(DType d) { return is_floating(d) || is_complex(d); }

// Integer and bool tensors carry no gradients: such an input that requires
// grad is refused before anything is recorded.
inline void check_inputs(const char* name, const std::vector<Tensor>& inputs) {
  for (const Tensor& t : inputs)
    if (t.defined() && t.requires_grad() && !differentiable_dtype(t.dtype()))
      RaiseTypeError(std::string(name) + ": only floating and complex tensors can require gradients, got an input of " +
                     dtype_name(t.dtype_code()));
}

inline bool any_requires_grad(const std::vector<Tensor>& inputs) {
  if (!c10::GradMode::is_enabled()) return false;
  for (const Tensor& t : inputs)
    if (t.defined() && t.requires_grad()) return true;
  return false;
}

// Records `out` as the result of `inputs` when gradient mode is on and one of
// them requires grad; an integer or bool result has no gradient and stays
// without history.
inline Tensor recorded(const char* name, const std::vector<Tensor>& inputs, Tensor out,
                       const std::vector<Tensor>& saved, bool save_out, BackwardFormula formula) {
  if (!any_requires_grad(inputs)) return out;
  check_inputs(name, inputs);
  if (!differentiable_dtype(out.dtype())) return out;
  return record(name, inputs, std::move(out), saved, save_out, std::move(formula));
}

// Records several outputs of one node (see recorded()).
inline std::vector<Tensor> recorded_many(const char* name, const std::vector<Tensor>& inputs,
                                         std::vector<Tensor> outs, const std::vector<Tensor>& saved, bool save_outs,
                                         BackwardFormula formula) {
  if (!any_requires_grad(inputs)) return outs;
  check_inputs(name, inputs);
  return record(name, inputs, std::move(outs), saved, save_outs, std::move(formula));
}

// The one choice between a fused backward kernel and the composite form:
// a pass that creates a graph is running and one of these tensors carries
// history, so the gradient must be built from differentiable functions.
inline bool graph_wanted(std::initializer_list<const Tensor*> ts) { return should_record(ts); }

// conj(t), without a copy for real tensors.
inline Tensor cj(const Tensor& t) { return is_complex(t.dtype()) ? functions::conj(t) : t; }
inline Scalar cj(const Scalar& s) { return s.is_complex() ? Scalar(std::conj(s.c)) : s; }

// A 0-d constant of `dtype` (no history).
inline Tensor constant(const Scalar& v, DType dtype, int64_t device) { return Tensor::full({}, v, dtype, device); }

// g * conj(d): the gradient of a holomorphic element-wise function with
// derivative d.
inline Tensor chain(const Tensor& g, const Tensor& d) { return functions::mul(g, cj(d)); }

inline Tensor maybe(bool need, const Tensor& t) { return need ? t : Tensor(); }

// What a node keeps of `t` for a gradient that reads it: `t` when that
// gradient will be computed (the input it belongs to, `reader`, requires
// grad), else nothing. Only a kept tensor is version-checked, so a write into
// a tensor no computed gradient reads (the weights under a constant input of
// a product, stepped between the forward and the backward) is no concern of
// the node. Whether an input requires grad when the node is made is whether
// its edge exists, hence whether its gradient can ever be asked for.
inline Tensor kept_for(const Tensor& reader, const Tensor& t) {
  return reader.defined() && reader.requires_grad() ? t : Tensor();
}

inline std::vector<long long> as_ll(const IntVec& v) { return std::vector<long long>(v.begin(), v.end()); }

// v with leading 1s up to m entries (numpy's rank alignment).
template <typename V>
IntVec lead_ones(const V& v, size_t m) {
  IntVec out(m, 1);
  std::copy(v.begin(), v.end(), out.begin() + static_cast<long>(m - v.size()));
  return out;
}

}  // namespace korvi::autograd::functions::detail
