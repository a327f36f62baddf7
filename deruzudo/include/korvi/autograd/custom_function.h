// Attaching the outputs of a function whose forward ran elsewhere (a function
// defined in Python) to the node made for it.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "korvi/autograd/function.h"

namespace korvi::autograd {

using optional_variable_list = std::vector<std::optional<Tensor>>;
using jvp_function_t = std::function<variable_list(variable_list, variable_list)>;
using view_function_t = std::function<Tensor(const Tensor&)>;

// One entry per raw output: empty for an absent output, else the tensor to hand
// back. With a node (`cdata`), each output adds one input record to it
// (a default record for an absent or non-differentiable output), and each
// differentiable output (floating or complex, not listed in
// `non_differentiable`) becomes output i of the node. An output that is one of
// the inputs, or any tensor that already has autograd state, is attached as a
// new handle over the same memory, so the tensor passed in keeps its own
// history. A non-differentiable output that requires grad comes back detached.
// Marking inputs dirty is not supported: a non-empty `dirty_inputs` is refused.
// The callbacks are accepted for the caller's interface; this library never
// needs them (it makes aliases natively and has no forward-mode gradients).
optional_variable_list _wrap_outputs(const variable_list& input_vars,
                                     const std::unordered_set<tensor_meta::TensorMeta*>& non_differentiable,
                                     const std::unordered_set<tensor_meta::TensorMeta*>& dirty_inputs,
                                     const optional_variable_list& raw_outputs, const std::shared_ptr<Node>& cdata,
                                     const jvp_function_t& jvp_user_function,
                                     const view_function_t& view_as_self_fn);

}  // namespace korvi::autograd
