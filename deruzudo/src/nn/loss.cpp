// The loss base and the four losses behind getLoss. Forward passes are the
// loss functions of the functional kernels (mean reduction), run without
// recording; backward passes are the closed-form gradients dL/dY (bce's is
// the recorded loss's own backward), scaled by the upstream gradient D.
#include "korvi/nn/loss.h"

#include "layer_support.h"
#include "korvi/autograd/functional.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi {

Loss& Loss::operator=(const Loss& other) {
  name = other.name;
  return *this;
}

Loss::~Loss() = default;

Tensor* Loss::loss_backward(Tensor*, Tensor*, Tensor*) {
  RaiseError("Loss '" + name + "': the base Loss computes nothing; take a loss from getLoss");
}

Tensor* Loss::loss_forward(Tensor*, Tensor*) {
  RaiseError("Loss '" + name + "': the base Loss computes nothing; take a loss from getLoss");
}

namespace {

namespace fn = autograd::functions;
using nn_detail::give;
using nn_detail::Plain;

// A loss as two functions of (target t, prediction y): its value and dL/dY.
class FunctionalLoss final : public Loss {
 public:
  using Formula = Tensor (*)(const Tensor& t, const Tensor& y);
  FunctionalLoss(std::string name, Formula value, Formula gradient)
      : Loss(std::move(name)), value_(value), gradient_(gradient) {}

  Tensor* loss_forward(Tensor* T, Tensor* Y) override {
    Plain plain;
    return give(value_(target(T), prediction(Y)));
  }
  Tensor* loss_backward(Tensor* T, Tensor* Y, Tensor* D) override {
    Plain plain;
    const Tensor& t = target(T);
    const Tensor& y = prediction(Y);
    (void)value_(t, y);  // the forward's checks of shapes, dtypes and indices
    Tensor g = gradient_(t, y);
    if (D != nullptr && D->defined()) {
      if (D->numel() != 1 && D->shape() != y.shape())
        RaiseValueError("Loss '" + name + "': D must be a single value or have Y's shape " +
                        shape_to_string(y.shape()) + ", got " + shape_to_string(D->shape()));
      mul_(g, D->numel() == 1 ? reshape(*D, {}) : *D);
    }
    return give(std::move(g));
  }

 private:
  const Tensor& target(Tensor* T) const {
    if (T == nullptr || !T->defined()) RaiseValueError("Loss '" + name + "': the target T is required, got None");
    return *T;
  }
  const Tensor& prediction(Tensor* Y) const {
    if (Y == nullptr || !Y->defined()) RaiseValueError("Loss '" + name + "': the prediction Y is required, got None");
    if (!is_floating(Y->dtype()))
      RaiseTypeError("Loss '" + name + "': the prediction Y must be a floating tensor, got " +
                     dtype_name(Y->dtype_code()));
    return *Y;
  }

  Formula value_;
  Formula gradient_;
};

// mean((Y - T)^2); dL/dY = 2 (Y - T) / n
Tensor mse_value(const Tensor& t, const Tensor& y) { return fn::mse_loss(y, t); }
Tensor mse_gradient(const Tensor& t, const Tensor& y) { return mul(sub(y, t), Scalar(2.0 / double(y.numel()))); }

// Y probabilities: mean(-(T log Y + (1 - T) log(1 - Y))), logs clamped at -100;
// dL/dY = (Y - T) / max(Y (1 - Y), 1e-12) / n
Tensor bce_value(const Tensor& t, const Tensor& y) { return fn::bce_loss(y, t); }
Tensor bce_gradient(const Tensor& t, const Tensor& y) {
  return fn::bce_loss_backward(Tensor::full({}, Scalar(1.0), y.dtype(), y.device()), y, t, true, false).first;
}

// Y logits (N, C), T class probabilities (N, C):
// mean over N of -sum(T log_softmax(Y)); dL/dY = (softmax(Y) sum(T) - T) / N
Tensor sce_value(const Tensor& t, const Tensor& y) { return fn::sce_loss(y, t); }
Tensor sce_gradient(const Tensor& t, const Tensor& y) {
  const Tensor p = softmax(y, 1);
  return mul(sub(mul(p, sum(t, {1}, true)), t), Scalar(1.0 / double(y.shape()[0])));
}

// Y log-probabilities (N, C), T class indices (N): -mean(Y[n, T[n]]);
// dL/dY = -1/N at (n, T[n]), 0 elsewhere
Tensor nll_value(const Tensor& t, const Tensor& y) { return fn::nll_loss(y, t); }
Tensor nll_gradient(const Tensor& t, const Tensor& y) {
  const int64_t N = y.shape()[0];
  const Tensor idx = reshape(t.to_dtype_raii(DType::Int64), {N, 1});
  const Tensor src = Tensor::full({N, 1}, Scalar(-1.0 / double(N)), y.dtype(), y.device());
  return fn::gather_backward(src, idx, 1, y.shape());
}

}  // namespace

Loss* getLoss(std::string type) {
  // Built once and never destroyed: callers hold them without owning them,
  // possibly until the process ends.
  static Loss* const mse = new FunctionalLoss("mse", mse_value, mse_gradient);
  static Loss* const bce = new FunctionalLoss("bce", bce_value, bce_gradient);
  static Loss* const sce = new FunctionalLoss("sce", sce_value, sce_gradient);
  static Loss* const nll = new FunctionalLoss("nll", nll_value, nll_gradient);
  if (type == "mse") return mse;
  if (type == "bce") return bce;
  if (type == "sce" || type == "cross_entropy") return sce;
  if (type == "nll") return nll;
  RaiseValueError("getLoss: unknown loss type '" + type + "'; known: mse, bce, sce, cross_entropy, nll");
}

}  // namespace korvi
