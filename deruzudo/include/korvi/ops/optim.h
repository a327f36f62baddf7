// Optimizer step kernels: one parameter update each, in place (docs/optim.md).
//
// Every step updates `param` and its state tensors where they are; nothing is
// allocated for contiguous tensors. All tensors of one call are dense host
// tensors of the parameter's shape and dtype, float32 or float64. A step
// checks everything before it writes anything: a refused call (ValueError)
// leaves every tensor as it was.
//
// Hyper-parameters arrive in single precision (the binding's width) and are
// widened to the element type; bias corrections are computed in double.
#pragma once
#include "korvi/tensor.h"

namespace korvi {

// Adam. t is the 1-based step count; maxvcap (the running maximum of vT) is
// needed only with amsgrad and may be null otherwise.
void adam_step(Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps, int t,
               Tensor* mT, Tensor* vT, Tensor* maxvcap, bool amsgrad);
// AdamW: param *= 1 - lr * weight_decay, then the Adam rule.
void adamw_step(Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps,
                float weight_decay, int t, Tensor* mT, Tensor* vT, Tensor* maxvcap, bool amsgrad);
// SGD with momentum (mT is the momentum buffer; may be null when momentum is
// 0, and is then not touched) and optional Nesterov momentum.
void sgd_step(Tensor* param, Tensor* grad, float lr, Tensor* mT, float momentum, bool nesterov);
// Adadelta: mT the running average of squared gradients, aT that of squared
// updates; beta is rho.
void adam_delta_step(Tensor* param, Tensor* grad, float lr, float beta, float eps, Tensor* mT, Tensor* aT);
// Adagrad: mT the running sum of squared gradients.
void adam_grad_step(Tensor* param, Tensor* grad, float lr, float eps, Tensor* mT);
// Adamax: mT the first moment, vT the exponentially weighted infinity norm.
void adam_max_step(Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps, int t,
                   Tensor* mT, Tensor* vT);
// RMSprop: mT the running average of squared gradients; beta is alpha.
void rmsprop_step(Tensor* param, Tensor* grad, float lr, float beta, float eps, Tensor* mT);

}  // namespace korvi
