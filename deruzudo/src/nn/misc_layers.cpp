// Embedding and pixel (un)shuffle layers.
//
//   Embedding     x (...) integer indices in [0, vocsize), w (vocsize, output_dim) -> (..., output_dim)
//   PixelShuffle  x (..., C r^2, H, W) -> (..., C, H r, W r); PixelUnshuffle the inverse
#include "layer_support.h"
#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/embedding.h"

namespace korvi {
namespace {

using namespace nn_detail;

// Looks up rows of the weight table by index. w is passed on every call, and its shape is checked
// against the vocsize and output_dim fixed at construction.
class EmbeddingLayer final : public Layer {
 public:
  EmbeddingLayer(int vocsize, int output_dim, std::string name)
      : Layer(std::move(name), "Embedding"), vocsize_(vocsize), output_dim_(output_dim) {}

  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    refuse_given(b, *this, "b", "an embedding has no bias");
    return give(embedding(required(x, *this, "x"), table(w)));
  }
  // Only the weight has a gradient, built from y_grad, the indices x and vocsize_ rows. w is read
  // only for its shape check, so a mismatched w still raises here.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    refuse_given(b, *this, "b", "an embedding has no bias");
    // Node 0 (the indices) and node 2 (the absent bias) are refused, so any node other than 1
    // raises.
    if (node != 1) bad_node(*this, node, "1 (weight): the indices and the absent bias have no gradient");
    (void)table(w);
    const c10::NoGradGuard plain;
    return give(autograd::functions::embedding_backward(required(y_grad, *this, "y_grad"), required(x, *this, "x"),
                                                        vocsize_));
  }

 protected:
  const char* supported_overloads() const override {
    return "forward(w, b, x) and backward(w, b, x, y_grad, node) with node 1, b None";
  }

 private:
  const Tensor& table(Tensor* w) const {
    const Tensor& W = required(w, *this, "w");
    if (W.shape() != IntVec{vocsize_, output_dim_})
      RaiseValueError("Embedding layer '" + name + "': w must have shape (" + std::to_string(vocsize_) + ", " +
                      std::to_string(output_dim_) + "), got " + shape_to_string(W.shape()));
    return W;
  }

  int64_t vocsize_, output_dim_;
};

// One class serves both directions: unshuffle_ picks the kernel for forward, and backward applies
// the opposite one.
class PixelShuffleLayer final : public Layer {
 public:
  PixelShuffleLayer(bool unshuffle, int factor, std::string name)
      : Layer(std::move(name), unshuffle ? "PixelUnshuffle" : "PixelShuffle"), unshuffle_(unshuffle),
        factor_(factor) {}

  Tensor* forward(Tensor* x) override { return give(shuffle(required(x, *this, "x"), unshuffle_)); }
  // The weighted-call form accepts only absent w and b and then behaves exactly as forward(x).
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    refuse_given(w, *this, "w", "the layer has no weights");
    refuse_given(b, *this, "b", "the layer has no bias");
    return forward(x);
  }
  // The shuffle only moves elements: its gradient is the inverse shuffle.
  Tensor* backward(Tensor* y_grad) override { return give(shuffle(required(y_grad, *this, "y_grad"), !unshuffle_)); }
  // Only node 0 exists, since the layer has no parameters; w and b must be absent.
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    refuse_given(w, *this, "w", "the layer has no weights");
    refuse_given(b, *this, "b", "the layer has no bias");
    if (node != 0) bad_node(*this, node, "0 (input): the layer has no parameters");
    const Tensor& X = required(x, *this, "x");
    // The inverse shuffle sets the gradient's shape, which must equal x's. With factor 2 on a
    // shuffle layer, a y_grad of (1, 2, 6, 6) unshuffles to (1, 8, 3, 3), and an x of any other
    // shape raises.
    Tensor gx = shuffle(required(y_grad, *this, "y_grad"), !unshuffle_);
    if (gx.shape() != X.shape())
      RaiseValueError(kind + " layer '" + name + "': y_grad does not match the output for x of shape " +
                      shape_to_string(X.shape()));
    return give(std::move(gx));
  }

 protected:
  const char* supported_overloads() const override {
    return "forward(x), forward(w, b, x) with w and b None, backward(y_grad) and backward(w, b, x, y_grad, node) "
           "with node 0";
  }

 private:
  // Runs under NoGradGuard, so the shuffle kernel records nothing whatever the caller's grad mode.
  Tensor shuffle(const Tensor& t, bool unshuffle) const {
    Plain plain;
    return unshuffle ? autograd::functions::pixel_unshuffle(t, factor_)
                     : autograd::functions::pixel_shuffle(t, factor_);
  }

  bool unshuffle_;
  int factor_;
};

}  // namespace

// Non-positive sizes are rejected here, so the shape check in table only ever compares against
// positive extents.
Layer* _Embedding(int vocsize, int output_dim, std::string name) {
  if (vocsize <= 0 || output_dim <= 0)
    RaiseValueError("_Embedding: vocsize and output_dim must be positive, got " + std::to_string(vocsize) + " and " +
                    std::to_string(output_dim));
  return new EmbeddingLayer(vocsize, output_dim, std::move(name));
}

// The factor must be positive. Both shuffle factories build PixelShuffleLayer and differ only in
// the unshuffle flag, which also sets the kind used in messages.
Layer* _PixelShuffle(int upscale_factors, std::string name) {
  if (upscale_factors <= 0)
    RaiseValueError("_PixelShuffle: upscale_factors must be positive, got " + std::to_string(upscale_factors));
  return new PixelShuffleLayer(false, upscale_factors, std::move(name));
}

Layer* _PixelUnshuffle(int upscale_factors, std::string name) {
  if (upscale_factors <= 0)
    RaiseValueError("_PixelUnshuffle: upscale_factors must be positive, got " + std::to_string(upscale_factors));
  return new PixelShuffleLayer(true, upscale_factors, std::move(name));
}

}  // namespace korvi
