// Pieces the layer classes share.
#pragma once
#include <memory>
#include <string>

#include "korvi/autograd/grad_mode.h"
#include "korvi/error.h"
#include "korvi/nn/layer.h"

namespace korvi::nn_detail {

// Hands a computed tensor to the caller as a new heap handle.
inline Tensor* give(Tensor t) { return new Tensor(std::move(t)); }

// Layer operations are plain kernels: whatever the functions they call would
// record, nothing is recorded here.
using Plain = c10::NoGradGuard;

[[noreturn]] inline void bad_node(const Layer& layer, int node, const char* allowed) {
  RaiseValueError(layer.kind + " layer '" + layer.name + "': node " + std::to_string(node) + " is not one of " +
                  allowed);
}

inline void check_floating_input(const Layer& layer, const Tensor& t, const char* what) {
  if (!is_floating(t.dtype()))
    RaiseTypeError(layer.kind + " layer '" + layer.name + "': " + what + " must be a floating tensor, got " +
                   dtype_name(t.dtype_code()));
}

// The nodes of a layer with a weight and a bias.
constexpr const char* kWeightedNodes = "0 (input), 1 (weight), 2 (bias)";

// A layer with a weight and an optional bias, given on every call:
// forward(w, b, x) and backward(w, b, x, y_grad, node), node one of
// kWeightedNodes.
class WeightedLayer : public Layer {
 public:
  using Layer::Layer;

 protected:
  const char* supported_overloads() const override {
    return "forward(w, b, x) and backward(w, b, x, y_grad, node)";
  }
};

// Refuses a tensor the layer has no use for (a bias to a layer without one).
inline void refuse_given(const Tensor* t, const Layer& layer, const char* what, const char* why) {
  if (t != nullptr && t->defined())
    RaiseValueError(layer.kind + " layer '" + layer.name + "': " + what + " must be None (" + why + ")");
}

}  // namespace korvi::nn_detail
