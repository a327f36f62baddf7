// Layers (docs/nn.md): thin objects over the network kernels. A layer holds
// its configuration (and, for batch normalisation, nothing more than the
// training flag of its last pass); weights, biases, inputs and gradients are
// handed in on every call, so one layer object can serve many parameter sets.
//
// Calling convention of the virtual operations:
//  - tensor parameters are pointers; null stands for an absent tensor. A null
//    where the layer needs a tensor is refused with a ValueError naming it;
//  - every tensor result is a new heap handle that the caller owns (it may
//    share storage with an input), or null;
//  - an overload that a layer does not support raises a RuntimeError that
//    names the layer and the overloads it does support;
//  - `node` selects the gradient a backward returns: 0 the input, 1 the
//    weight, 2 the bias.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

class Layer {
 public:
  explicit Layer(std::string name = "", std::string kind = "Layer");
  // Copies hold value fields and shared tensor handles only, so a copy and its
  // source can be destroyed in any order.
  Layer(const Layer&) = default;
  Layer& operator=(const Layer&) = default;
  virtual ~Layer();

  // The operations, in declaration order.
  virtual Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, std::vector<Tensor*>& fwd_cache,
                           int node);
  virtual Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, Tensor* rm, Tensor* rv,
                           std::vector<Tensor*>& fwd_cache, int node, bool m1, bool m2, bool m3);
  // Fresh handles of the tensors the last forward kept (empty when none).
  virtual std::vector<Tensor*> get_fwd_cache();
  virtual Tensor* forward(Tensor* w, Tensor* b, Tensor* x);
  virtual Tensor* forward(Tensor* w, Tensor* b, Tensor* x, bool mode, Tensor* global_mean,
                          Tensor* global_variance);
  virtual Tensor* forward(Tensor* w, Tensor* b, Tensor* x, bool mode);
  virtual Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, Tensor* opa, Tensor* var, int node);
  virtual Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node);
  virtual Tensor* forward(Tensor* x);
  virtual Tensor* backward(Tensor* y_grad);
  virtual Tensor* backward(Tensor* y_grad, Tensor* x, std::vector<Tensor*>& mp_cache_indice);
  virtual Tensor* backward(Tensor* y_grad, Tensor* y, Tensor* x);

  std::string name;
  bool trainable = true;
  // The last forward ran in training mode (batch statistics).
  bool training = true;
  // Which layer this is ("Dense", "Conv2D", ...), for messages.
  std::string kind;
  // The tensors the last forward kept for its backward (shared handles).
  std::vector<Tensor> fwd_cache;

 protected:
  // Raises the refusal of an overload this layer does not support.
  [[noreturn]] void unsupported(const char* overload) const;
  // Overloads this layer supports, for the refusal message.
  virtual const char* supported_overloads() const;
};

// A new heap handle of t (shares storage), or null for an undefined tensor.
Tensor* new_handle(const Tensor& t);
// *t, refusing null with a ValueError that names the layer and the argument.
const Tensor& required(const Tensor* t, const Layer& layer, const char* what);
// *t, or an undefined tensor for null.
Tensor optional(const Tensor* t);

// ---- factories: each returns a new layer owned by the caller ----------------
// Activation names: relu, leaky_relu [slope = 0.01], elu [alpha = 1], selu,
// sigmoid, tanh, softplus, softsign, gelu, silu, hard_sigmoid, linear.
Layer* _Activation(std::string activation, std::vector<float> params, std::string name);
Layer* _Softmax(int axis, std::string name);
// Dense layer: W (ndim, in), y = x W^T + b.
Layer* _Dense(int ndim, bool use_bias, std::string name);
Layer* _Conv2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
               std::string padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
               std::string name);
Layer* _Conv2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
               const std::vector<int>& padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
               std::string name);
Layer* _Conv1D(int filters, std::vector<int>& kernel_size, std::vector<int>& strides, std::string padding,
               bool use_bias, int groups, std::vector<int>& dilation_rate, std::string name);
Layer* _Conv1D(int filters, std::vector<int>& kernel_size, std::vector<int>& strides, std::vector<int>& padding,
               bool use_bias, int groups, std::vector<int>& dilation_rate, std::string name);
Layer* _ConvT2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                std::string padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
                const std::vector<int>& out_padding, std::string name);
Layer* _ConvT2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                const std::vector<int>& padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
                const std::vector<int>& out_padding, std::string name);
Layer* _PixelShuffle(int upscale_factors, std::string name);
Layer* _PixelUnshuffle(int upscale_factors, std::string name);
Layer* _Embedding(int vocsize, int output_dim, std::string name);
// momentum: running = momentum * running + (1 - momentum) * batch.
Layer* _BatchNormalization(bool affine, float momentum, float epsilon, std::string name);
Layer* _LayerNormalization(std::vector<long long>& normal_shape, bool affine, float epsilon, std::string name);
Layer* _GroupNormalization(int num_groups, int num_channels, bool affine, float epsilon, std::string name);
Layer* _MaxPool1D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name);
Layer* _MaxPool1D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name);
Layer* _AvgPool1D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name);
Layer* _AvgPool1D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name);
Layer* _MaxPool2D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name);
Layer* _MaxPool2D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name);
Layer* _AvgPool2D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name);
Layer* _AvgPool2D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name);

// Adaptive average pooling of the trailing two axes: x (..., H, W), size
// (Ho, Wo) or (S) -> (..., Ho, Wo). The backward takes the output gradient
// and the input's spatial size (H, W) and returns the input gradient.
Tensor* adaptive_avg_pool2d(Tensor* input, const std::vector<long long>& size);
Tensor* adaptive_avg_pool2d_backward(Tensor* out_grad, const std::vector<long long>& size);

}  // namespace korvi
