// Losses (mean reduction, 0-d results). mse, sce and nll are composites;
// bce is a primitive so that its gradient stays finite where a log is clamped.
#include <limits>

#include "korvi/ops/reduce.h"
#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

void same_shape(const Tensor& a, const Tensor& b, const char* op) {
  if (a.checked_meta(op).shape != b.checked_meta(op).shape)
    RaiseValueError(std::string(op) + ": input of shape " + shape_to_string(a.shape()) + " and target of shape " +
                    shape_to_string(b.shape()) + " differ");
}

void check_floating(const Tensor& t, const char* op, const char* role) {
  if (!is_floating(t.dtype()))
    RaiseTypeError(std::string(op) + ": " + role + " must be a floating tensor, got " + dtype_name(t.dtype_code()));
}

Tensor mean_all(const Tensor& t) { return functions::mul(functions::sum(t), Scalar(1.0 / double(t.numel()))); }

// max(log(t), -100), differentiable (gradient 0 where clamped).
Tensor clamped_log(const Tensor& t) {
  return functions::clamp(functions::log(t), -100.0, std::numeric_limits<double>::infinity());
}

}  // namespace

Tensor mse_loss(const Tensor& input, const Tensor& target) {
  same_shape(input, target, "mse_loss");
  return mean_all(functions::square(functions::sub(input, target)));
}

// gl (0-d), p the probabilities, t the targets -> the gradients of p and t,
// each only when needed.
std::pair<Tensor, Tensor> bce_loss_backward(const Tensor& gl, const Tensor& p, const Tensor& t, bool need_p,
                                            bool need_t) {
  const Tensor scale = functions::mul(gl, Scalar(1.0 / double(p.numel())));
  Tensor gp, gt;
  if (need_p) {
    // (p - t) / max(p (1 - p), 1e-12): finite at p = 0 and p = 1.
    const Tensor den = functions::maximum(functions::mul(p, functions::rsub(p, Scalar(1))),
                                          constant(Scalar(1e-12), p.dtype(), p.device()));
    gp = functions::mul(scale, functions::div(functions::sub(p, t), den));
  }
  if (need_t) gt = functions::mul(scale, functions::sub(clamped_log(functions::rsub(p, Scalar(1))), clamped_log(p)));
  return {gp, gt};
}

Tensor bce_loss(const Tensor& input, const Tensor& target) {
  const char* op = "bce_loss";
  same_shape(input, target, op);
  check_floating(input, op, "the input");
  check_floating(target, op, "the target");
  {
    // Probabilities only: a value outside [0, 1] (or NaN) has no loss. An
    // empty input has no extremes and nothing to check; its mean is NaN, as
    // torch gives.
    if (input.numel() > 0) {
      const Tensor lo = korvi::min(input), hi = korvi::max(input);
      const double a = lo.to_dtype_raii(DType::Float64).item<double>({}), b = hi.to_dtype_raii(DType::Float64).item<double>({});
      if (!(a >= 0.0 && b <= 1.0)) RaiseValueError(std::string(op) + ": every input must lie between 0 and 1");
    }
  }
  Tensor out;
  {
    c10::NoGradGuard no_grad;
    const Tensor l1 = clamped_log(input), l0 = clamped_log(functions::rsub(input, Scalar(1)));
    out = functions::neg(mean_all(functions::add(functions::mul(target, l1),
                                                 functions::mul(functions::rsub(target, Scalar(1)), l0))));
  }
  return recorded("BinaryCrossEntropyBackward0", {input, target}, std::move(out), {input, target}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [gp, gt] = bce_loss_backward(g[0], s[0], s[1], needs[0], needs[1]);
                    return {gp, gt};
                  });
}

Tensor sce_loss(const Tensor& logits, const Tensor& target) {
  const char* op = "sce_loss";
  same_shape(logits, target, op);
  if (logits.ndim() != 2)
    RaiseValueError(std::string(op) + ": needs logits (N, C), got shape " + shape_to_string(logits.shape()));
  if (logits.dtype() == DType::BFloat16 && target.dtype() == DType::BFloat16) {
    // Each product, row sum and the mean would round to bfloat16 on the
    // way: the loss is worked out in float32 and rounded once.
    const int64_t dev = logits.device();
    return functions::to(sce_loss(functions::to(logits, DType::Float32, dev), functions::to(target, DType::Float32, dev)),
                         DType::BFloat16, dev);
  }
  const Tensor per_row = functions::reduce_sum(functions::mul(target, functions::log_softmax(logits, 1)), {1}, false);
  if (logits.numel() == 0) {
    // No classes (or no rows): no mean exists, NaN as torch gives; the rows'
    // sums over no classes would give -0.
    return functions::mul(functions::sum(per_row), Scalar(std::numeric_limits<double>::quiet_NaN()));
  }
  return functions::neg(mean_all(per_row));
}

Tensor nll_loss(const Tensor& input, const Tensor& target) {
  const char* op = "nll_loss";
  input.checked_meta(op);
  target.checked_meta(op);
  if (input.ndim() != 2 || target.ndim() != 1 || target.shape()[0] != input.shape()[0])
    RaiseValueError(std::string(op) + ": needs log-probabilities (N, C) and class indices (N), got shapes " +
                    shape_to_string(input.shape()) + " and " + shape_to_string(target.shape()));
  if (!is_integral(target.dtype(), false))
    RaiseTypeError(std::string(op) + ": the class indices must be an integer tensor, got " +
                   dtype_name(target.dtype_code()));
  const int64_t C = input.shape()[1];
  const Tensor idx = target.to_dtype_raii(DType::Int64).contiguous_raii();
  const int64_t* ip = static_cast<const int64_t*>(idx.getRawData());
  for (int64_t i = 0; i < idx.numel(); ++i)
    if (ip[i] < 0 || ip[i] >= C)
      RaiseIndexError(std::string(op) + ": class index " + std::to_string(ip[i]) + " is out of range for " +
                      std::to_string(C) + " classes");
  const Tensor picked = functions::gather(input, functions::reshape(idx, {input.shape()[0], 1}), 1);
  return functions::neg(mean_all(picked));
}

}  // namespace korvi::autograd::functions
