// Activation and softmax layers: y = f(x) element-wise (softmax along one
// axis). Their backward is the function's own backward (autograd/functions),
// from x, or from y where that is cheaper and y is given.
#include <cmath>
#include <functional>
#include <map>

#include "layer_support.h"
#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/activation.h"
#include "korvi/ops/elementwise.h"

namespace korvi {
namespace {

using namespace nn_detail;

// Used below as the fixed output scale of selu.
constexpr double kSeluScale = 1.0507009873554804934193349852946;
// Used below as the elu alpha of selu, so selu(x) is this scale times elu(x, alpha).
constexpr double kSeluAlpha = 1.6732632423543772848170429916717;

namespace F = autograd::functions;

// One table entry: forward and backward closures, how many factory parameters are accepted (0 or
// 1), and the parameter used when none is given.
struct ActivationRule {
  int max_params;
  std::function<Tensor(const Tensor& x, double p)> forward;
  // Gradient from g, x and y (y may be undefined: recompute what is needed).
  std::function<Tensor(const Tensor& g, const Tensor& x, const Tensor& y, double p)> backward;
  // Rules that take no parameter still receive this value, 0.0, and ignore it.
  double default_param = 0.0;
};

using Unary = Tensor (*)(const Tensor&);
using Backward = Tensor (*)(const Tensor&, const Tensor&);

// A rule without a parameter whose gradient is backward(g, x).
ActivationRule from_input(Unary forward, Backward backward) {
  // max_params 0 makes _Activation reject any parameter for this rule.
  return {0, [forward](const Tensor& x, double) { return forward(x); },
          [backward](const Tensor& g, const Tensor& x, const Tensor&, double) { return backward(g, x); }};
}

// One whose gradient is backward(g, y), y recomputed when not given.
ActivationRule from_output(Unary forward, Backward backward) {
  return {0, [forward](const Tensor& x, double) { return forward(x); },
          [forward, backward](const Tensor& g, const Tensor& x, const Tensor& y, double) {
            // The five-argument backward always passes no y, so these rules run forward on x again
            // in that case.
            return backward(g, y.defined() ? y : forward(x));
          }};
}

// Each gradient is its function's backward (autograd/functions), run without
// recording by the layer.
const std::map<std::string, ActivationRule>& rules() {
  // Function-local static built once on first use; ActivationLayer keeps pointers into it, which
  // stay valid because the table is never changed. std::map keeps names sorted, so the error
  // message lists them alphabetically.
  static const std::map<std::string, ActivationRule> table = {
      {"relu", from_input(&korvi::relu, &F::relu_backward)},
      {"leaky_relu",
       {1, [](const Tensor& x, double s) { return leaky_relu(x, s); },
        [](const Tensor& g, const Tensor& x, const Tensor&, double s) { return F::leaky_relu_backward(g, x, s); },
        0.01}},
      {"elu",
       {1, [](const Tensor& x, double a) { return elu(x, a); },
        [](const Tensor& g, const Tensor& x, const Tensor& y, double a) { return F::elu_backward(g, x, y, a); },
        1.0}},
      {"selu",
       {0, [](const Tensor& x, double) { return mul(elu(x, kSeluAlpha), Scalar(kSeluScale)); },
        [](const Tensor& g, const Tensor& x, const Tensor&, double) {
          // The derivative of scale * elu(x) is scale * elu'(x), so g is scaled first and elu's
          // backward is reused; y is left undefined because the layer's output is the scaled elu,
          // not the elu value that elu_backward would take.
          return F::elu_backward(F::mul(g, Scalar(kSeluScale)), x, Tensor(), kSeluAlpha);
        }}},
      {"sigmoid", from_output(&korvi::sigmoid, &F::sigmoid_backward)},
      {"tanh", from_output(&korvi::tanh, &F::tanh_backward)},
      {"softplus", from_input(&korvi::softplus, &F::softplus_backward)},
      {"softsign", from_input(&korvi::softsign, &F::softsign_backward)},
      {"gelu", from_input(&korvi::gelu, &F::gelu_backward)},
      {"silu", from_input(&korvi::silu, &F::silu_backward)},
      {"hard_sigmoid", from_input(&korvi::hard_sigmoid, &F::hard_sigmoid_backward)},
      {"linear",
       {0, [](const Tensor& x, double) { return x.detach(); },
        [](const Tensor& g, const Tensor&, const Tensor&, double) { return g.detach(); }}},
  };
  return table;
}

std::string known_names() {
  std::string out;
  // Example: the entries elu and gelu give "elu, gelu", with no leading separator.
  for (const auto& [n, rule] : rules()) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void check_same_shape(const Layer& layer, const Tensor& a, const Tensor& b, const char* what) {
  // b is the tensor being checked, and its shape is reported against the shape of x (a).
  if (a.shape() != b.shape())
    RaiseValueError(layer.kind + " layer '" + layer.name + "': " + what + " of shape " + shape_to_string(b.shape()) +
                    " does not match x of shape " + shape_to_string(a.shape()));
}

// The overloads an element-wise layer shares: forward(x) and forward(w, b, x)
// with no parameters, backward(y_grad, y, x) with y optional, and
// backward(w, b, x, y_grad, 0).
class ElementwiseLayer : public Layer {
 public:
  using Layer::Layer;

  Tensor* forward(Tensor* x) override {
    // A null pointer and an undefined tensor are both rejected; non-floating x is refused before
    // any computation.
    const Tensor& X = required(x, *this, "x");
    check_floating_input(*this, X, "x");
    return give(apply(X));
  }
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    refuse_given(w, *this, "w", "the layer has no weights");
    refuse_given(b, *this, "b", "the layer has no bias");
    return forward(x);
  }
  Tensor* backward(Tensor* y_grad, Tensor* y, Tensor* x) override {
    const Tensor& X = required(x, *this, "x");
    const Tensor& G = required(y_grad, *this, "y_grad");
    // y is optional, so a null y becomes an undefined Tensor and the rule recomputes the forward
    // value when it needs it.
    const Tensor Y = optional(y);
    check_floating_input(*this, X, "x");
    check_same_shape(*this, X, G, "y_grad");
    if (Y.defined()) check_same_shape(*this, X, Y, "y");
    // The guard stops the gradient computation itself from being recorded by autograd.
    const c10::NoGradGuard plain;
    return give(gradient(G, X, Y));
  }
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    refuse_given(w, *this, "w", "the layer has no weights");
    refuse_given(b, *this, "b", "the layer has no bias");
    // Only node 0, the input, has a gradient, because the layer has no parameters.
    if (node != 0) bad_node(*this, node, "0 (input): the layer has no parameters");
    // No y is available in this overload, so the backward call runs without one.
    return backward(y_grad, nullptr, x);
  }

 protected:
  const char* supported_overloads() const override {
    return "forward(x), forward(w, b, x) with w and b None, backward(y_grad, y, x) with y optional, and "
           "backward(w, b, x, y_grad, node) with node 0";
  }
  virtual Tensor apply(const Tensor& x) const = 0;
  virtual Tensor gradient(const Tensor& g, const Tensor& x, const Tensor& y) const = 0;
};

class ActivationLayer final : public ElementwiseLayer {
 public:
  // rule must outlive the layer; _Activation only passes entries of the static table.
  ActivationLayer(const ActivationRule& rule, double param, std::string name)
      : ElementwiseLayer(std::move(name), "Activation"), rule_(&rule), param_(param) {}

 protected:
  Tensor apply(const Tensor& x) const override { return rule_->forward(x, param_); }
  Tensor gradient(const Tensor& g, const Tensor& x, const Tensor& y) const override {
    return rule_->backward(g, x, y, param_);
  }

 private:
  const ActivationRule* rule_;  // an entry of the static table
  double param_;
};

class SoftmaxLayer final : public ElementwiseLayer {
 public:
  SoftmaxLayer(int axis, std::string name) : ElementwiseLayer(std::move(name), "Softmax"), axis_(axis) {}

 protected:
  Tensor apply(const Tensor& x) const override { return softmax(x, axis_); }
  Tensor gradient(const Tensor& g, const Tensor& x, const Tensor& y) const override {
    // Softmax's backward needs the output; when y is absent it is recomputed along the same axis.
    return F::softmax_backward(g, y.defined() ? y : softmax(x, axis_), axis_);
  }

 private:
  int axis_;
};

}  // namespace

Layer* _Activation(std::string activation, std::vector<float> params, std::string name) {
  const auto it = rules().find(activation);
  // Names must match a table key exactly; the error lists every known name.
  if (it == rules().end())
    RaiseValueError("_Activation: unknown activation '" + activation + "'; known: " + known_names());
  const ActivationRule& rule = it->second;
  // Example: relu with one parameter is rejected, while leaky_relu with [0.2] uses slope 0.2. Only
  // the first parameter is ever read.
  if (static_cast<int>(params.size()) > rule.max_params)
    RaiseValueError("_Activation: '" + activation + "' takes at most " + std::to_string(rule.max_params) +
                    " parameter(s), got " + std::to_string(params.size()));
  // With no parameter the rule's default applies, such as 0.01 for leaky_relu and 1.0 for elu.
  const double param = params.empty() ? rule.default_param : static_cast<double>(params[0]);
  // NaN or infinite parameters are refused, including a float that became infinite.
  if (!std::isfinite(param)) RaiseValueError("_Activation: the parameter of '" + activation + "' must be finite");
  return new ActivationLayer(rule, param, std::move(name));
}

// The axis is stored as given; nothing here checks it against any input.
Layer* _Softmax(int axis, std::string name) { return new SoftmaxLayer(axis, std::move(name)); }

}  // namespace korvi
