/*
 * Saves tensors for a backward formula and checks, on unpacking, that they were not modified in
 * place since they were saved. A saved non-leaf output keeps a handle without history, and unpack
 * gives a new handle the saving node as its grad_fn again. reset_data drops the data, after which
 * unpack raises the backward-twice error. VariableInfo records a tensor's layout, device, dtype
 * and shape so that a zero-filled tensor can be made later.
 */
#include "korvi/autograd/saved_variable.h"

#include "korvi/autograd/function.h"

namespace korvi::autograd {

const char* const kBackwardTwiceMessage =
    "Trying to backward through the graph a second time (or directly access saved tensors after they have already "
    "been freed). Saved intermediate values of the graph are freed when you call .backward(). Specify "
    "retain_graph=True if you need to backward through the graph a second time or if you need to access saved "
    "tensors after calling backward.";

SavedVariable::SavedVariable(const Tensor& variable, bool is_output, bool /*is_inplace_on_view*/) {
  // An undefined tensor saves as nothing and unpacks as undefined.
  if (!variable.defined()) return;
  was_default_constructed_ = false;
  // Only a non-leaf counts as an output; a leaf saves as an input even when is_output is true.
  is_output_ = is_output && !variable.is_leaf();
  is_leaf_ = variable.is_leaf();
  requires_grad_ = variable.requires_grad();
  output_nr_ = variable.output_nr();
  data_ = is_output_ ? variable.variable_data() : variable;
  // Version at save time; any later in-place bump makes unpack raise.
  saved_version_ = tensor_version(variable);
}

Tensor SavedVariable::unpack(std::shared_ptr<Node> saved_for) const {
  // A default-constructed one unpacks undefined even after reset_data.
  if (was_default_constructed_) return Tensor();
  if (released_) RaiseError(kBackwardTwiceMessage);
  const uint64_t version = tensor_version(data_);
  if (version != saved_version_)
    RaiseError(std::string("one of the variables needed for gradient computation has been modified by an "
                           "inplace operation: the ") +
               dtype_name(data_.dtype_code()) + " tensor of shape " + shape_to_string(data_.shape()) + " saved by " +
               (saved_for ? saved_for->name() : std::string("a backward function")) + " is at version " +
               std::to_string(version) + "; expected version " + std::to_string(saved_version_) + " instead");
  if (!is_output_) return data_;
  if (!saved_for) RaiseError("No grad_fn for non-leaf saved tensor");
  // A new handle over the saved elements whose history is the saving node.
  Tensor var = data_.variable_data();
  tensor_meta::TensorMeta& m = *var.meta();
  m.requires_grad_ = requires_grad_;
  m.grad_fn_ = std::move(saved_for);
  m.output_nr_ = output_nr_;
  return var;
}

void SavedVariable::reset_data() {
  if (was_default_constructed_) return;
  released_ = true;
  data_.reset();
}

VariableInfo::VariableInfo(const Tensor& var)
    : layout(var.Layout()),
      device(var.device()),
      dtype(var.dtype()),
      size(var.shape()),
      requires_grad(var.requires_grad()),
      is_empty(false) {}

// Uses the recorded shape and dtype but the device passed in, not the recorded one.
Tensor VariableInfo::zeros(int64_t dev) const { return Tensor::empty(size, dtype, dev, true); }

}  // namespace korvi::autograd
