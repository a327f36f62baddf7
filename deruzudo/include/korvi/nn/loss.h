// Losses (docs/nn.md). Roles: T the target, Y the prediction, D the upstream
// gradient (null means 1). loss_forward gives the mean loss as a 0-d tensor;
// loss_backward gives dL/dY times D, of Y's shape. Results are new heap
// handles that the caller owns.
#pragma once
#include <string>

#include "korvi/tensor.h"

namespace korvi {

class Loss {
 public:
  explicit Loss(std::string name) : name(std::move(name)) {}
  Loss(const Loss&) = default;
  Loss& operator=(const Loss& other);
  virtual ~Loss();

  // The base class computes nothing: both raise a RuntimeError naming the loss.
  virtual Tensor* loss_backward(Tensor* T, Tensor* Y, Tensor* D);
  virtual Tensor* loss_forward(Tensor* T, Tensor* Y);

  std::string name;
};

// The loss of a type name: "mse", "bce", "sce" (also "cross_entropy") or
// "nll". Each is one object that lives as long as the process; the caller
// never frees it. Any other name is refused with a ValueError.
Loss* getLoss(std::string type);

}  // namespace korvi
