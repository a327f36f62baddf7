// The node that ends every path to a leaf: it adds the arriving gradient into
// the leaf's .grad and then runs the leaf's post-accumulate hook.
#pragma once
#include "korvi/autograd/function.h"

namespace korvi::autograd {

class AccumulateGrad : public Node {
 public:
  // The accumulator holds its leaf; the leaf refers back only weakly.
  explicit AccumulateGrad(Tensor variable);
  std::string name() const override { return "AccumulateGrad"; }
  std::shared_ptr<PostAccumulateGradHook> tensor_post_acc_grad_hooks() const noexcept override;
  variable_list apply(variable_list&& grads) override;

  Tensor variable;
};

}  // namespace korvi::autograd
