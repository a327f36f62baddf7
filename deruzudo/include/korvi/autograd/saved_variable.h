// What a node keeps of a tensor for its backward formula, and the description
// of a tensor from which zero gradients can be made later.
#pragma once
#include <cstdint>
#include <memory>

#include "korvi/autograd/edge.h"
#include "korvi/tensor.h"

namespace korvi::autograd {

// Message of every use of a saved tensor after its node released it.
extern const char* const kBackwardTwiceMessage;

// A tensor saved by a node. An input is kept as it is. An output of the very
// node that saves it is kept as a handle without history: holding the tensor
// itself would hold the node, and the node holds the saved tensor, a cycle.
// unpack() gives the output its history back from the node it is given.
//
// The saved tensor's version (its count of in-place writes) is recorded too:
// unpacking it after an in-place write into its memory fails, naming the node,
// instead of handing the formula values other than those the forward used.
class SavedVariable {
 public:
  SavedVariable() = default;
  SavedVariable(const Tensor& variable, bool is_output, bool is_inplace_on_view = false);

  // The saved tensor; `saved_for` is the node that saved it (needed for an
  // output, and named when the tensor was written in place since it was
  // saved). Fails after reset_data() with kBackwardTwiceMessage.
  Tensor unpack(std::shared_ptr<Node> saved_for = nullptr) const;
  // Frees the saved tensor.
  void reset_data();
  bool was_default_constructed() const { return was_default_constructed_; }
  // The tensor held, without the checks of unpack (undefined once released):
  // for the bindings' report of what a graph holds to Python's collector.
  const Tensor& held() const noexcept { return data_; }

 private:
  Tensor data_;
  bool was_default_constructed_ = true;
  bool is_output_ = false;
  bool is_leaf_ = false;
  bool requires_grad_ = false;
  bool released_ = false;
  uint32_t output_nr_ = 0;
  uint64_t saved_version_ = 0;
};

// Layout, device, dtype and shape of a tensor, enough to make zeros like it.
struct VariableInfo {
  VariableInfo() = default;
  explicit VariableInfo(const Tensor& var);

  // Zeros of the recorded dtype and shape on `device`. A default-constructed
  // info gives a 0-dimensional float32 zero.
  Tensor zeros(int64_t device) const;

  int64_t layout = 0;
  int64_t device = DEV_CPU;
  DType dtype = DType::Float32;
  IntVec size;
  bool requires_grad = false;
  bool is_empty = true;
};

}  // namespace korvi::autograd
