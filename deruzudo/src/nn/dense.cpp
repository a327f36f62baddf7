// Dense layer: x (..., in), W (out, in), b (out) -> y (..., out) = x W^T + b.
// The leading axes of x are folded into one row axis, so every pass is one
// GEMM: forward x2 W^T, input gradient g2 W, weight gradient g2^T x2.
#include "layer_support.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi {
namespace {

using namespace nn_detail;

// ndim_ is the output width, the row count of W. The input width is read from W on each call, so
// it is never stored.
class DenseLayer final : public WeightedLayer {
 public:
  DenseLayer(int ndim, bool use_bias, std::string name)
      : WeightedLayer(std::move(name), "Dense"), ndim_(ndim), use_bias_(use_bias) {}

  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    const Tensor& W = weight(w);
    const Tensor& X = required(x, *this, "x");
    const Tensor B = bias(b, W);
    const int64_t in = check_input(X, W);
    // Example: X of shape (4, 7, 3) with input width 3 gives x2 of shape (28, 3). y is (28, out)
    // and is reshaped back to (4, 7, out).
    Tensor x2 = reshape(X, {-1, in});
    Tensor y = matmul(x2, false, W, true);
    // B of shape (out) broadcasts across rows and is added in place.
    if (B.defined()) add_(y, B);
    return give(reshape(y, out_shape(X.shape(), ndim_)));
  }

  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    const Tensor& W = weight(w);
    const Tensor& X = required(x, *this, "x");
    const Tensor& G = required(y_grad, *this, "y_grad");
    const int64_t in = check_input(X, W);
    if (G.shape() != out_shape(X.shape(), ndim_))
      RaiseValueError("Dense layer '" + name + "': y_grad of shape " + shape_to_string(G.shape()) +
                      " does not match the output shape " + shape_to_string(out_shape(X.shape(), ndim_)));
    // G is folded to (rows, out) in the same row order as x2.
    Tensor g2 = reshape(G, {-1, static_cast<int64_t>(ndim_)});
    switch (node) {
      case 0:
        // (rows, out) times (out, in) gives (rows, in), which is reshaped back to X's shape.
        return give(reshape(matmul(g2, false, W, false), X.shape()));
      case 1:
        // (out, rows) times (rows, in) gives (out, in), matching W.
        return give(matmul(g2, true, reshape(X, {-1, in}), false));
      case 2:
        if (!use_bias_) RaiseValueError("Dense layer '" + name + "' was made without a bias: node 2 has no gradient");
        (void)bias(b, W);
        return give(sum(g2, {0}, false));
      default:
        bad_node(*this, node, kWeightedNodes);
    }
  }

 private:
  const Tensor& weight(Tensor* w) const {
    const Tensor& W = required(w, *this, "w");
    // Only the row count is fixed by the layer; any input width is accepted.
    if (W.ndim() != 2 || W.Shape(0) != ndim_)
      RaiseValueError("Dense layer '" + name + "': w must have shape (" + std::to_string(ndim_) +
                      ", in), got " + shape_to_string(W.shape()));
    check_floating_input(*this, W, "w");
    return W;
  }
  Tensor bias(Tensor* b, const Tensor& W) const {
    if (!use_bias_) {
      refuse_given(b, *this, "b", "the layer was made without a bias");
      return Tensor();
    }
    Tensor B = optional(b);
    if (B.defined() && (B.ndim() != 1 || B.Shape(0) != ndim_))
      RaiseValueError("Dense layer '" + name + "': b must have shape (" + std::to_string(ndim_) + "), got " +
                      shape_to_string(B.shape()));
    // b must share W's dtype before it is added to the product in place.
    if (B.defined() && B.dtype() != W.dtype())
      RaiseTypeError("Dense layer '" + name + "': b and w must have one dtype");
    return B;
  }
  int64_t check_input(const Tensor& X, const Tensor& W) const {
    // The ndim check comes first so that Shape(-1) is never read on a zero-dimensional x.
    if (X.ndim() < 1 || X.Shape(-1) != W.Shape(1))
      RaiseValueError("Dense layer '" + name + "': x of shape " + shape_to_string(X.shape()) +
                      " does not end in the weight's input width " + std::to_string(W.Shape(1)));
    return W.Shape(1);
  }
  // Takes the shape by value and replaces its last axis: (4, 7, 3) with out 5 gives (4, 7, 5).
  static IntVec out_shape(IntVec shape, int64_t out) {
    shape.back() = out;
    return shape;
  }

  int ndim_;
  bool use_bias_;
};

}  // namespace

Layer* _Dense(int ndim, bool use_bias, std::string name) {
  if (ndim <= 0) RaiseValueError("_Linear: ndim (the output width) must be positive, got " + std::to_string(ndim));
  return new DenseLayer(ndim, use_bias, std::move(name));
}

}  // namespace korvi
