/*
 * Turns a custom function's raw outputs into autograd outputs: each defined floating or complex
 * output not marked non-differentiable gets cdata as its history, and the rest are detached when
 * they require grad or are inputs. Outputs keep their positions, and with a node each missing or
 * non-differentiable output adds a default input slot, so the node's slots line up with the
 * outputs.
 */
#include "korvi/autograd/custom_function.h"

#include "korvi/autograd/variable.h"

namespace korvi::autograd {

optional_variable_list _wrap_outputs(const variable_list& input_vars,
                                     const std::unordered_set<tensor_meta::TensorMeta*>& non_differentiable,
                                     const std::unordered_set<tensor_meta::TensorMeta*>& dirty_inputs,
                                     const optional_variable_list& raw_outputs, const std::shared_ptr<Node>& cdata,
                                     const jvp_function_t& /*jvp_user_function*/,
                                     const view_function_t& /*view_as_self_fn*/) {
  // Refused before any output is touched.
  if (!dirty_inputs.empty()) RaiseError("_wrap_outputs: marking inputs dirty is not supported");
  std::unordered_set<tensor_meta::TensorMeta*> inputs;
  // Identity is the shared metadata record, so any copy of an input handle counts as that input.
  for (const Tensor& t : input_vars)
    if (t.defined()) inputs.insert(t.meta().get());

  optional_variable_list outputs;
  outputs.reserve(raw_outputs.size());
  for (size_t i = 0; i < raw_outputs.size(); ++i) {
    if (!raw_outputs[i].has_value() || !raw_outputs[i]->defined()) {
      if (cdata) cdata->add_default_input_metadata();
      outputs.emplace_back(raw_outputs[i]);
      continue;
    }
    Tensor var = *raw_outputs[i];
    tensor_meta::TensorMeta* id = var.meta().get();
    const DType dt = var.dtype();
    const bool is_input = inputs.count(id) > 0;
    // Without a node (cdata null), no output is differentiable.
    const bool is_differentiable =
        cdata && non_differentiable.count(id) == 0 && (is_floating(dt) || is_complex(dt));
    if (!is_differentiable) {
      if (cdata) cdata->add_default_input_metadata();
      // A new handle, so the original record keeps its autograd state.
      if (var.requires_grad() || is_input) var = var.detach();
    } else {
      // A tensor with autograd state of its own keeps it: the node's output is a
      // new handle over the same memory.
      if (is_input || var.grad_fn() || var.requires_grad()) var = var.variable_data();
      impl::set_history(var, cdata, impl::output_needs_watch(var, input_vars));
    }
    outputs.emplace_back(std::move(var));
  }
  return outputs;
}

}  // namespace korvi::autograd
