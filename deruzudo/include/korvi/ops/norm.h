// Normalisation kernels (docs/nn.md). Each forward returns (y, mean, rstd):
// the statistics its backward needs, kept by the caller rather than in hidden
// state; rstd is 1 / sqrt(var + eps) with the biased variance. Affine weight
// and bias are optional (an undefined Tensor() leaves y unscaled/unshifted).
#pragma once
#include <tuple>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

using NormResult = std::tuple<Tensor, Tensor, Tensor>;  // (y, mean, rstd) forward; (gx, gw, gb) backward

// x (..., D1..Dk), normalized_shape (D1..Dk), w, b (D1..Dk) -> y (x's shape),
// mean (...), rstd (...): statistics over the last k axes
NormResult layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, const std::vector<long long>& normalized_shape,
                      double eps);
// gy, x (x's shape), mean, rstd (...), w (D1..Dk) or undefined -> gx, gw, gb (D1..Dk)
NormResult layer_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean, const Tensor& rstd,
                               const Tensor& w, const std::vector<long long>& normalized_shape);

// x (N, C, ...), w, b (C), groups G dividing C -> y (x's shape), mean (N, G), rstd (N, G)
NormResult group_norm(const Tensor& x, const Tensor& w, const Tensor& b, int64_t groups, double eps);
// gy, x (N, C, ...), mean, rstd (N, G), w (C) or undefined -> gx, gw (C), gb (C)
NormResult group_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean, const Tensor& rstd,
                               const Tensor& w, int64_t groups);

// x (N, C, ...), running_mean, running_var (C) or undefined, w, b (C) -> y, mean (C), rstd (C).
// Training: batch statistics over every axis but 1; defined running statistics
// are updated in place: running = momentum * running + (1 - momentum) * batch,
// the variance with the unbiased (n - 1) estimate. Evaluation: the running
// statistics (required) normalise, and come back as mean and rstd.
NormResult batch_norm(const Tensor& x, const Tensor& running_mean, const Tensor& running_var, const Tensor& w,
                      const Tensor& b, bool training, double momentum, double eps);
// gy, x (N, C, ...), mean, rstd (C), w (C) or undefined -> gx, gw, gb. With
// training false the statistics are constants (gx = gy * w * rstd).
NormResult batch_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean, const Tensor& rstd,
                               const Tensor& w, bool training);

}  // namespace korvi
