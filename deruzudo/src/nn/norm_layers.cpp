// Normalisation layers over the normalisation kernels. Each forward keeps
// [mean, invstd] (invstd = 1 / sqrt(var + epsilon), biased variance) as its
// forward cache; the backward overloads take that list back as fwd_cache.
//
//   BatchNormalization x (N, C, ...), w, b (C): statistics over every axis but 1;
//     training mode (mode true) normalises with the batch statistics and
//     updates given running statistics in place:
//     running = momentum * running + (1 - momentum) * batch (unbiased variance);
//     evaluation mode normalises with the running statistics.
//   LayerNormalization x (..., normal_shape), w, b (normal_shape)
//   GroupNormalization x (N, num_channels, ...), w, b (num_channels)
// Without affine, w and b are None; with it both are required.
#include <cmath>

#include "layer_support.h"
#include "korvi/autograd/functions/nn.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/norm.h"

namespace korvi {
namespace {

using namespace nn_detail;
namespace fn = autograd::functions;

// Base of the three norms. It holds the affine flag and epsilon, and it turns w and b, a fwd_cache
// list and a chosen node into what the kernels take and return.
class NormLayer : public Layer {
 public:
  NormLayer(const char* kind, bool affine, float epsilon, std::string name)
      : Layer(std::move(name), kind), affine_(affine), epsilon_(epsilon) {}

 protected:
  // (w, b) as the kernels take them: undefined without affine.
  std::pair<Tensor, Tensor> affine_params(Tensor* w, Tensor* b) const {
    // Without affine, a given w or b is an error, and both come back undefined so the kernels run
    // without them.
    if (!affine_) {
      refuse_given(w, *this, "w", "the layer was made without affine parameters");
      refuse_given(b, *this, "b", "the layer was made without affine parameters");
      return {};
    }
    // With affine, both parameters are required, even for a gradient that does not read them.
    return {required(w, *this, "w"), required(b, *this, "b")};
  }
  // The statistics of a fwd_cache argument: [mean, invstd].
  std::pair<Tensor, Tensor> cache_stats(const std::vector<Tensor*>& cache) const {
    // The list must hold exactly two tensors, in the order the forwards store them: mean first,
    // invstd second.
    if (cache.size() != 2)
      RaiseValueError(kind + " layer '" + name + "': fwd_cache must be [mean, invstd] as _get_fwd_cache gives it, got " +
                      std::to_string(cache.size()) + " tensors");
    return {required(cache[0], *this, "fwd_cache[0] (mean)"), required(cache[1], *this, "fwd_cache[1] (invstd)")};
  }
  // Returns one of the three gradients the backward kernels produce: node 0 the input, 1 the
  // weight, 2 the bias. A weight or bias gradient needs affine and the matching used flag; for
  // example, node 1 with m2 false in BatchNorm's flagged backward raises.
  Tensor* pick(NormResult grads, int node, bool weight_used, bool bias_used) const {
    switch (node) {
      case 0:
        return give(std::get<0>(std::move(grads)));
      case 1:
      case 2:
        if (!affine_ || !(node == 1 ? weight_used : bias_used))
          RaiseValueError(kind + " layer '" + name + "': node " + std::to_string(node) +
                          " asks for an affine parameter's gradient, but the pass used none");
        return give(node == 1 ? std::get<1>(std::move(grads)) : std::get<2>(std::move(grads)));
      default:
        // bad_node never returns, so no value is needed after the switch.
        bad_node(*this, node, kWeightedNodes);
    }
  }

  bool affine_;
  float epsilon_;
};

// Adds momentum and the mode of the last forward. Its backward overloads differ in where the
// statistics come from: the last forward, a given fwd_cache, the running statistics, or x itself.
class BatchNormLayer final : public NormLayer {
 public:
  BatchNormLayer(bool affine, float momentum, float epsilon, std::string name)
      : NormLayer("BatchNormalization", affine, epsilon, std::move(name)), momentum_(momentum) {}

  // Without mode or running statistics, the forward runs in training mode and has no running
  // statistics to update.
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override { return forward(w, b, x, true, nullptr, nullptr); }
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x, bool mode) override {
    return forward(w, b, x, mode, nullptr, nullptr);
  }
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x, bool mode, Tensor* global_mean, Tensor* global_variance) override {
    const Tensor& X = required(x, *this, "x");
    auto [W, B] = affine_params(w, b);
    const Tensor rm = optional(global_mean), rv = optional(global_variance);
    // The running mean and variance must come as a pair. Evaluation mode cannot work without them,
    // while training mode updates them only when they are given.
    if (rm.defined() != rv.defined())
      RaiseValueError(kind + " layer '" + name + "': give both running statistics or neither");
    if (!mode && !rm.defined())
      RaiseValueError(kind + " layer '" + name + "': evaluation mode (mode False) needs global_mean and global_variance");
    auto [y, mean, invstd] = batch_norm(X, rm, rv, W, B, mode, momentum_, epsilon_);
    // The batch statistics and the mode stay on the layer, so backward(w, b, x, y_grad, node) can
    // reuse them without a fwd_cache.
    fwd_cache = {mean, invstd};
    training = mode;
    return give(std::move(y));
  }

  // Gradients with the statistics of the layer's last forward.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    // An empty list makes the next overload fall back to own_stats.
    std::vector<Tensor*> none;
    return backward(w, b, x, y_grad, none, node);
  }
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, std::vector<Tensor*>& cache, int node) override {
    auto [W, B] = affine_params(w, b);
    const auto [mean, invstd] = cache.empty() ? own_stats() : cache_stats(cache);
    // training, set by the last forward, picks the kernel's training or evaluation gradient, even
    // when the statistics come from a passed cache.
    return gradient(W, x, y_grad, mean, invstd, training, node, true, true);
  }
  // Evaluation-mode gradient: opa and var are the running mean and variance.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, Tensor* opa, Tensor* var, int node) override {
    auto [W, B] = affine_params(w, b);
    const Tensor& X = required(x, *this, "x");
    // The statistics come from the running estimates rather than from x, and the gradient is taken
    // in evaluation mode.
    const auto [mean, invstd] = running_stats(X, required(opa, *this, "opa"), required(var, *this, "var"));
    return gradient(W, x, y_grad, mean, invstd, false, node, true, true);
  }
  // m1: the forward ran in training mode; m2, m3: it applied w, b. An empty
  // fwd_cache takes the statistics from x (training) or from rm, rv.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, Tensor* rm, Tensor* rv,
                   std::vector<Tensor*>& cache, int node, bool m1, bool m2, bool m3) override {
    // A parameter whose flag is false is passed as null, so it is neither required nor refused.
    auto [W, B] = affine_params(m2 ? w : nullptr, m3 ? b : nullptr, m2, m3);
    const Tensor& X = required(x, *this, "x");
    Tensor mean, invstd;
    // A given cache takes precedence. Otherwise training mode recomputes the batch statistics from
    // x with no running statistics or affine parameters, and evaluation mode reads the running
    // ones.
    if (!cache.empty()) {
      std::tie(mean, invstd) = cache_stats(cache);
    } else if (m1) {
      auto r = batch_norm(X, Tensor(), Tensor(), Tensor(), Tensor(), true, momentum_, epsilon_);
      mean = std::get<1>(r);
      invstd = std::get<2>(r);
    } else {
      std::tie(mean, invstd) = running_stats(X, required(rm, *this, "rm"), required(rv, *this, "rv"));
    }
    return gradient(W, x, y_grad, mean, invstd, m1, node, m2, m3);
  }

 protected:
  const char* supported_overloads() const override {
    return "forward(w, b, x), forward(w, b, x, mode), forward(w, b, x, mode, global_mean, global_variance), "
           "backward(w, b, x, y_grad, node), backward(w, b, x, y_grad, fwd_cache, node), "
           "backward(w, b, x, y_grad, opa, var, node) and backward(w, b, x, y_grad, rm, rv, fwd_cache, node, m1, m2, m3)";
  }

 private:
  using NormLayer::affine_params;
  // With the m2/m3 flags: a parameter the pass did not apply is not required.
  std::pair<Tensor, Tensor> affine_params(Tensor* w, Tensor* b, bool use_w, bool use_b) const {
    // Without affine the flags play no part here; the base version refuses any w or b that still
    // reaches it.
    if (!affine_) return NormLayer::affine_params(w, b);
    return {use_w ? required(w, *this, "w") : Tensor(), use_b ? required(b, *this, "b") : Tensor()};
  }
  std::pair<Tensor, Tensor> own_stats() const {
    // fwd_cache holds two tensors only after a forward of this layer has stored them.
    if (fwd_cache.size() != 2)
      RaiseError(kind + " layer '" + name + "': no forward has run yet; pass fwd_cache");
    return {fwd_cache[0], fwd_cache[1]};
  }
  std::pair<Tensor, Tensor> running_stats(const Tensor& X, const Tensor& rm, const Tensor& rv) const {
    // The kernel's evaluation pass answers the running statistics as (mean,
    // invstd) after checking them against x.
    auto r = batch_norm(X, rm, rv, Tensor(), Tensor(), false, momentum_, epsilon_);
    return {std::get<1>(r), std::get<2>(r)};
  }
  // Asks the kernel for all three gradients and lets pick return the one that node names. W is
  // undefined when affine is off or m2 is false.
  Tensor* gradient(const Tensor& W, Tensor* x, Tensor* y_grad, const Tensor& mean, const Tensor& invstd,
                   bool train, int node, bool weight_used, bool bias_used) const {
    const Tensor& X = required(x, *this, "x");
    const Tensor& G = required(y_grad, *this, "y_grad");
    const Plain plain;  // the recorded norm's backward, run plainly: the fused kernel
    return pick(fn::batch_norm_backward(G, X, mean, invstd, W, train, epsilon_, {true, true, true}), node, weight_used,
                bias_used);
  }

  // Used by every batch_norm call; the factory checks that it lies in [0, 1].
  float momentum_;
};

// Layer and group norm: the statistics of fwd_cache, or, without one, of a
// forward of x without affine parameters; then the recorded norm's backward.
class CachedNormLayer : public NormLayer {
 public:
  using NormLayer::NormLayer;
  using NormLayer::backward;
  // x is checked first (the channel count, for group norm), then w and b; the statistics are then
  // taken from the cache or recomputed.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, std::vector<Tensor*>& cache, int node) override {
    const Tensor& X = checked_input(required(x, *this, "x"));
    const Tensor& G = required(y_grad, *this, "y_grad");
    auto [W, B] = affine_params(w, b);
    Tensor mean, invstd;
    if (cache.empty()) {
      // Recomputed from x with no affine parameters; only the mean and invstd are kept, and the
      // normalised output is dropped.
      auto r = statistics(X);
      mean = std::get<1>(r);
      invstd = std::get<2>(r);
    } else {
      std::tie(mean, invstd) = cache_stats(cache);
    }
    const Plain plain;  // the recorded norm's backward, run plainly: the fused kernel
    // Both used flags are true, since these norms have no m2/m3 form, so pick needs only affine
    // for nodes 1 and 2.
    return pick(gradients(G, X, mean, invstd, W), node, true, true);
  }
  // Without a cache, the statistics are always recomputed from x; this overload never reads the
  // layer's own fwd_cache.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    std::vector<Tensor*> none;
    return backward(w, b, x, y_grad, none, node);
  }

 protected:
  const char* supported_overloads() const override {
    return "forward(w, b, x), backward(w, b, x, y_grad, fwd_cache, node) and backward(w, b, x, y_grad, node)";
  }
  // Hook for checks on x before the statistics are taken; the default accepts any x and returns it
  // unchanged.
  virtual const Tensor& checked_input(const Tensor& X) const { return X; }
  virtual NormResult statistics(const Tensor& X) const = 0;
  virtual NormResult gradients(const Tensor& G, const Tensor& X, const Tensor& mean, const Tensor& invstd,
                               const Tensor& W) const = 0;
};

// Normalises over the trailing axes given by shape_; the same shape_ goes to the forward kernel
// and to its backward.
class LayerNormLayer final : public CachedNormLayer {
 public:
  LayerNormLayer(std::vector<long long> shape, bool affine, float epsilon, std::string name)
      : CachedNormLayer("LayerNormalization", affine, epsilon, std::move(name)), shape_(std::move(shape)) {}

  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    const Tensor& X = required(x, *this, "x");
    auto [W, B] = affine_params(w, b);
    auto [y, mean, invstd] = layer_norm(X, W, B, shape_, epsilon_);
    // Stored so a caller can read the statistics back later and pass them in as fwd_cache.
    fwd_cache = {mean, invstd};
    return give(std::move(y));
  }

 protected:
  NormResult statistics(const Tensor& X) const override { return layer_norm(X, Tensor(), Tensor(), shape_, epsilon_); }
  NormResult gradients(const Tensor& G, const Tensor& X, const Tensor& mean, const Tensor& invstd,
                       const Tensor& W) const override {
    return fn::layer_norm_backward(G, X, mean, invstd, W, shape_, epsilon_, {true, true, true});
  }

 private:
  std::vector<long long> shape_;
};

// Normalises each of groups_ channel groups; channels_ serves only to check x's axis 1.
class GroupNormLayer final : public CachedNormLayer {
 public:
  GroupNormLayer(int groups, int channels, bool affine, float epsilon, std::string name)
      : CachedNormLayer("GroupNormalization", affine, epsilon, std::move(name)), groups_(groups), channels_(channels) {}

  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    const Tensor& X = check_channels(required(x, *this, "x"));
    auto [W, B] = affine_params(w, b);
    auto [y, mean, invstd] = group_norm(X, W, B, groups_, epsilon_);
    fwd_cache = {mean, invstd};
    return give(std::move(y));
  }

 protected:
  const Tensor& checked_input(const Tensor& X) const override { return check_channels(X); }
  NormResult statistics(const Tensor& X) const override { return group_norm(X, Tensor(), Tensor(), groups_, epsilon_); }
  NormResult gradients(const Tensor& G, const Tensor& X, const Tensor& mean, const Tensor& invstd,
                       const Tensor& W) const override {
    return fn::group_norm_backward(G, X, mean, invstd, W, groups_, epsilon_, {true, true, true});
  }

 private:
  // x needs at least two axes, with channels_ on axis 1: with 6 channels, (4, 6, 10) passes and
  // (4, 3, 10) raises.
  const Tensor& check_channels(const Tensor& X) const {
    if (X.ndim() < 2 || X.Shape(1) != channels_)
      RaiseValueError(kind + " layer '" + name + "': x must be (N, " + std::to_string(channels_) + ", ...), got " +
                      shape_to_string(X.shape()));
    return X;
  }

  int groups_;
  int channels_;
};

// The test is written as !(epsilon > 0) so that NaN fails too; isfinite then rejects infinity.
void check_epsilon(const char* factory, float epsilon) {
  if (!(epsilon > 0.0f) || !std::isfinite(epsilon))
    RaiseValueError(std::string(factory) + ": epsilon must be positive and finite");
}

}  // namespace

Layer* _BatchNormalization(bool affine, float momentum, float epsilon, std::string name) {
  check_epsilon("_BatchNormalization", epsilon);
  // The negated form rejects NaN as well; both 0 and 1 are accepted.
  if (!(momentum >= 0.0f && momentum <= 1.0f))
    RaiseValueError("_BatchNormalization: momentum must lie in [0, 1], got " + std::to_string(momentum));
  return new BatchNormLayer(affine, momentum, epsilon, std::move(name));
}

Layer* _LayerNormalization(std::vector<long long>& normal_shape, bool affine, float epsilon, std::string name) {
  check_epsilon("_LayerNormalization", epsilon);
  if (normal_shape.empty()) RaiseValueError("_LayerNormalization: normal_shape must not be empty");
  // Any zero or negative extent raises; for example, {4, 0} is refused.
  for (long long d : normal_shape)
    if (d <= 0) RaiseValueError("_LayerNormalization: every extent of normal_shape must be positive");
  return new LayerNormLayer(normal_shape, affine, epsilon, std::move(name));
}

Layer* _GroupNormalization(int num_groups, int num_channels, bool affine, float epsilon, std::string name) {
  check_epsilon("_GroupNormalization", epsilon);
  // num_groups must divide num_channels: 3 groups of 6 channels pass, while 4 groups of 6 raise.
  // Non-positive values are tested first, so the modulo never divides by zero.
  if (num_groups <= 0 || num_channels <= 0 || num_channels % num_groups != 0)
    RaiseValueError("_GroupNormalization: num_groups must be positive and divide num_channels, got " +
                    std::to_string(num_groups) + " and " + std::to_string(num_channels));
  return new GroupNormLayer(num_groups, num_channels, affine, epsilon, std::move(name));
}

}  // namespace korvi
