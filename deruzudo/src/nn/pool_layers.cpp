// Pooling layers over the pooling kernels: MaxPool1D/2D and AvgPool1D/2D on
// x (..., W) or (..., H, W). A max pool keeps the int64 positions of its
// maxima (flat within each plane) as its forward cache; its backward takes
// them back as mp_cache_indice, or recomputes them from x when that list is
// empty.
#include "layer_support.h"
#include "korvi/autograd/functions/nn.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/pool.h"

namespace korvi {
namespace {

using namespace nn_detail;

// One class serves all four pools: dims_ picks 1D or 2D, max_ picks max or average, and args_
// keeps the pool size, strides, padding list and padding mode. The geometry comes from each call's
// x.
class PoolLayer final : public Layer {
 public:
  PoolLayer(const char* kind, int dims, bool max, PoolArgs args, std::string name)
      : Layer(std::move(name), kind), dims_(dims), max_(max), args_(std::move(args)) {}

  Tensor* forward(Tensor* x) override {
    const Tensor& X = required(x, *this, "x");
    // The geometry depends on x's shape, so it is rebuilt on every call rather than stored.
    const PoolGeometry g = geometry(X);
    if (!max_) {
      // An average pool leaves fwd_cache empty, matching the empty list its backward demands.
      fwd_cache.clear();
      return give(avg_pool(X, g));
    }
    auto [y, indices] = max_pool(X, g);
    // Only the positions of the maxima are kept, because the backward needs them and not the
    // output.
    fwd_cache = {indices};
    return give(std::move(y));
  }
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    refuse_given(w, *this, "w", "the layer has no weights");
    refuse_given(b, *this, "b", "the layer has no bias");
    return forward(x);
  }

  Tensor* backward(Tensor* y_grad, Tensor* x, std::vector<Tensor*>& mp_cache_indice) override {
    const Tensor& G = required(y_grad, *this, "y_grad");
    const Tensor& X = required(x, *this, "x");
    const PoolGeometry g = geometry(X);
    // Nothing is recorded for the rest of the call, including the max_pool rerun when the indices
    // must be recomputed.
    const c10::NoGradGuard plain;
    if (!max_) {
      // A non-empty list for an average pool raises rather than being ignored.
      if (!mp_cache_indice.empty())
        RaiseValueError(kind + " layer '" + name + "': an average pool keeps no indices; pass an empty list");
      return give(autograd::functions::avg_pool_backward(G, g));
    }
    // The list holds zero or one tensor: none means recompute from x, and one is the forward's
    // indices.
    if (mp_cache_indice.size() > 1)
      RaiseValueError(kind + " layer '" + name + "': mp_cache_indice holds the one indices tensor of the forward, got " +
                      std::to_string(mp_cache_indice.size()) + " tensors");
    const Tensor indices =
        mp_cache_indice.empty() ? max_pool(X, g).second : required(mp_cache_indice[0], *this, "mp_cache_indice[0]");
    return give(autograd::functions::max_pool_backward(G, indices, g));
  }
  // Only node 0 exists; w and b must be absent, and the call then defers to the three-argument
  // backward.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, std::vector<Tensor*>& fwd_cache_arg,
                   int node) override {
    refuse_given(w, *this, "w", "the layer has no weights");
    refuse_given(b, *this, "b", "the layer has no bias");
    if (node != 0) bad_node(*this, node, "0 (input): the layer has no parameters");
    return backward(y_grad, x, fwd_cache_arg);
  }
  // An empty list here means the max-pool indices are always recomputed from x, never taken from
  // the layer's fwd_cache.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    std::vector<Tensor*> none;
    return backward(w, b, x, y_grad, none, node);
  }

 protected:
  const char* supported_overloads() const override {
    return "forward(x), forward(w, b, x) with w and b None, backward(y_grad, x, mp_cache_indice), "
           "backward(w, b, x, y_grad, fwd_cache, node) and backward(w, b, x, y_grad, node) with node 0";
  }

 private:
  PoolGeometry geometry(const Tensor& X) const {
    // op lives until pool_geometry returns, so the c_str pointer stays valid for the whole call.
    const std::string op = kind + " layer '" + name + "'";
    return pool_geometry(op.c_str(), dims_, X, args_);
  }

  int dims_;
  bool max_;
  PoolArgs args_;
};

Layer* make_pool(const char* kind, int dims, bool max, std::vector<int> pool_size, std::vector<int> strides,
                 std::string mode, std::vector<int> padding, std::string name) {
  // Checks only the mode string. The list overloads always pass "custom" with their padding list,
  // and the string overloads pass an empty list.
  if (mode != "same" && mode != "valid" && mode != "custom")
    RaiseValueError(std::string("_") + kind + ": padding must be \"same\", \"valid\" or a list, got \"" + mode + "\"");
  return new PoolLayer(kind, dims, max, PoolArgs{std::move(pool_size), std::move(strides), std::move(padding), std::move(mode)},
                       std::move(name));
}

}  // namespace

// Each public factory fixes the kind, the dimension count and the pool type. The string form names
// a padding mode, and the list form gives explicit padding.
Layer* _MaxPool1D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name) {
  return make_pool("MaxPool1D", 1, true, std::move(pool_size), std::move(strides), std::move(padding), {}, std::move(name));
}
Layer* _MaxPool1D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name) {
  return make_pool("MaxPool1D", 1, true, std::move(pool_size), std::move(strides), "custom", std::move(padding),
                   std::move(name));
}
Layer* _AvgPool1D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name) {
  return make_pool("AvgPool1D", 1, false, std::move(pool_size), std::move(strides), std::move(padding), {}, std::move(name));
}
Layer* _AvgPool1D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name) {
  return make_pool("AvgPool1D", 1, false, std::move(pool_size), std::move(strides), "custom", std::move(padding),
                   std::move(name));
}
Layer* _MaxPool2D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name) {
  return make_pool("MaxPool2D", 2, true, std::move(pool_size), std::move(strides), std::move(padding), {}, std::move(name));
}
Layer* _MaxPool2D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name) {
  return make_pool("MaxPool2D", 2, true, std::move(pool_size), std::move(strides), "custom", std::move(padding),
                   std::move(name));
}
Layer* _AvgPool2D(std::vector<int> pool_size, std::vector<int> strides, std::string padding, std::string name) {
  return make_pool("AvgPool2D", 2, false, std::move(pool_size), std::move(strides), std::move(padding), {}, std::move(name));
}
Layer* _AvgPool2D(std::vector<int> pool_size, std::vector<int> strides, std::vector<int> padding, std::string name) {
  return make_pool("AvgPool2D", 2, false, std::move(pool_size), std::move(strides), "custom", std::move(padding),
                   std::move(name));
}

Tensor* adaptive_avg_pool2d(Tensor* input, const std::vector<long long>& size) {
  if (input == nullptr || !input->defined()) RaiseValueError("adaptive_avg_pool2d: input is required, got None");
  // *input is a Tensor, so this calls the tensor overload of adaptive_avg_pool2d rather than
  // itself.
  return nn_detail::give(adaptive_avg_pool2d(*input, size));
}

Tensor* adaptive_avg_pool2d_backward(Tensor* out_grad, const std::vector<long long>& size) {
  if (out_grad == nullptr || !out_grad->defined())
    RaiseValueError("adaptive_avg_pool2d_backward: out_grad is required, got None");
  const IntVec& gs = out_grad->shape();
  if (gs.size() < 2 || size.size() != 2)
    RaiseValueError("adaptive_avg_pool2d_backward: needs out_grad (..., Ho, Wo) and the input size (H, W)");
  if (size[0] <= 0 || size[1] <= 0)
    RaiseValueError("adaptive_avg_pool2d_backward: the input size must be positive");
  // The input shape is out_grad's leading axes followed by size: an out_grad of (8, 3, 2, 2) with
  // size {7, 7} gives (8, 3, 7, 7).
  IntVec in_shape(gs.begin(), gs.end() - 2);
  in_shape.push_back(size[0]);
  in_shape.push_back(size[1]);
  const c10::NoGradGuard plain;
  return nn_detail::give(autograd::functions::adaptive_avg_pool2d_backward(*out_grad, in_shape));
}

}  // namespace korvi
