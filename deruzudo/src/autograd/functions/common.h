// Shared pieces of the differentiable functions: the recording step with the
// dtype rule, and small differentiable helpers the formulas use.
//
// A formula receives `s` (saved inputs in the order given, then saved
// outputs), `g` (one gradient per output) and `needs` (per input). Formulas
// use only differentiable functions, so a pass that creates a graph records
// their history too (double backward).
#pragma once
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

// Records `out` as the result of `inputs` when gradient mode is on and one of
// them requires grad; an integer or bool result has no gradient and stays
// without history.
inline Tensor recorded(const char* name, const std::vector<Tensor>& inputs, Tensor out,
                       const std::vector<Tensor>& saved, bool save_out, BackwardFormula formula) {
  if (!c10::GradMode::is_enabled()) return out;
  bool any = false;
  for (const Tensor& t : inputs) any = any || (t.defined() && t.requires_grad());
  if (!any) return out;
  check_inputs(name, inputs);
  if (!differentiable_dtype(out.dtype())) return out;
  return record(name, inputs, std::move(out), saved, save_out, std::move(formula));
}

// conj(t), without a copy for real tensors.
inline Tensor cj(const Tensor& t) { return is_complex(t.dtype()) ? functions::conj(t) : t; }

// A 0-d constant of `dtype` (no history).
inline Tensor constant(const Scalar& v, DType dtype, int64_t device) { return Tensor::full({}, v, dtype, device); }

// g * conj(d): the gradient of a holomorphic element-wise function with
// derivative d.
inline Tensor chain(const Tensor& g, const Tensor& d) { return functions::mul(g, cj(d)); }

}  // namespace korvi::autograd::functions::detail
