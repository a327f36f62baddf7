// Differentiable neural-network functions (docs/nn.md): convolution,
// pooling, normalisation, embedding, linear, interpolation, pixel shuffle,
// losses and the fused LSTM cell. Each records its backward formula; where a
// formula uses a fused backward kernel, a pass that creates a graph takes the
// same formula written with differentiable functions instead, so double
// backward works everywhere.
//
// Tensors that may be absent (bias, affine parameters, running statistics)
// are passed as an undefined Tensor().
#pragma once
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "korvi/ops/conv.h"
#include "korvi/ops/pool.h"
#include "korvi/tensor.h"

namespace korvi::autograd::functions {

// ---- convolution ---------------------------------------------------------------
// x (N, C, W), w (F, C/groups, kw), b (F) -> (N, F, Wo). Arguments in the
// order of the layer factories: filters (F), kernel_size, strides, padding
// mode ("same", "valid" or "custom") with its list (used with "custom"),
// groups, dilation.
Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& b, int filters, const std::vector<int>& kernel_size,
              const std::vector<int>& strides, std::string padding_mode, const std::vector<int>& padding, int groups,
              const std::vector<int>& dilation);
// x (N, C, H, W), w (F, C/groups, kh, kw), b (F) -> (N, F, Ho, Wo)
Tensor conv2d(const Tensor& x, const Tensor& w, const Tensor& b, int filters, const std::vector<int>& kernel_size,
              const std::vector<int>& strides, std::string padding_mode, const std::vector<int>& padding, int groups,
              const std::vector<int>& dilation);
// x (N, C, H, W), w (C, F/groups, kh, kw), b (F) -> (N, F, Ho, Wo), with
// Ho = (H - 1) * stride - pad_before - pad_after + dilation * (kh - 1) + 1 + output_padding
Tensor conv_transpose2d(const Tensor& x, const Tensor& w, const Tensor& b, int filters,
                        const std::vector<int>& kernel_size, const std::vector<int>& strides, std::string padding_mode,
                        const std::vector<int>& padding, int groups, const std::vector<int>& dilation,
                        const std::vector<int>& output_padding);
// The three products of a convolution of geometry g, each recorded.
Tensor conv_forward(const Tensor& x, const Tensor& w, const Tensor& b, const ConvGeometry& g);
Tensor conv_input_grad(const Tensor& gy, const Tensor& w, const ConvGeometry& g);
Tensor conv_weight_grad(const Tensor& x, const Tensor& gy, const ConvGeometry& g);

// ---- pooling -------------------------------------------------------------------
// x (..., W) or (..., H, W); kernel_size, strides (empty: the kernel size),
// padding list (used with mode "custom"), mode "valid", "same" or "custom".
// The max pools return (y, indices): indices int64, the flat position of
// each maximum within its plane.
std::pair<Tensor, Tensor> max_pool1d(const Tensor& x, const std::vector<int>& kernel_size,
                                     const std::vector<int>& strides, const std::vector<int>& padding,
                                     const std::string& padding_mode);
std::pair<Tensor, Tensor> max_pool2d(const Tensor& x, const std::vector<int>& kernel_size,
                                     const std::vector<int>& strides, const std::vector<int>& padding,
                                     const std::string& padding_mode);
// Padding counts as zeros in the average (count_include_pad).
Tensor avg_pool1d(const Tensor& x, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                  const std::vector<int>& padding, const std::string& padding_mode);
Tensor avg_pool2d(const Tensor& x, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                  const std::vector<int>& padding, const std::string& padding_mode);
// x (..., H, W), size (Ho, Wo) or (S) -> (..., Ho, Wo)
Tensor adaptive_avg_pool2d(const Tensor& x, const std::vector<long long>& size);
// Their backward functions (the layers and the runtime helpers call them
// too), each recorded with its adjoint so double backward works:
// gy (pooled shape), the max pool's indices, geometry -> gx (input shape)
Tensor max_pool_backward(const Tensor& gy, const Tensor& indices, const PoolGeometry& g);
Tensor avg_pool_backward(const Tensor& gy, const PoolGeometry& g);
// gy (..., Ho, Wo) -> gx of in_shape (..., H, W)
Tensor adaptive_avg_pool2d_backward(const Tensor& gy, const IntVec& in_shape);

// ---- normalisation: (y, mean, rstd) ------------------------------------------
// x (N, C, ...), running_mean, running_var, weight, bias (C) or undefined
std::tuple<Tensor, Tensor, Tensor> batch_norm(const Tensor& x, const Tensor& running_mean, const Tensor& running_var,
                                              const Tensor& weight, const Tensor& bias, bool training,
                                              double momentum, double eps);
// x (N, C, ...), weight, bias (C) or undefined
std::tuple<Tensor, Tensor, Tensor> group_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, int groups,
                                              float eps);
// x (..., normalized_shape), weight, bias (normalized_shape) or undefined
std::tuple<Tensor, Tensor, Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                              const std::vector<long long>& normalized_shape, float eps);
// Their backward functions: gy, x, the statistics the forward returned, w ->
// {gx, gw, gb}, each only where `needs` says so.
std::tuple<Tensor, Tensor, Tensor> batch_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean,
                                                       const Tensor& rstd, const Tensor& w, bool training, double eps,
                                                       const std::array<bool, 3>& needs);
std::tuple<Tensor, Tensor, Tensor> group_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean,
                                                       const Tensor& rstd, const Tensor& w, int groups, double eps,
                                                       const std::array<bool, 3>& needs);
std::tuple<Tensor, Tensor, Tensor> layer_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean,
                                                       const Tensor& rstd, const Tensor& w,
                                                       const std::vector<long long>& normalized_shape, double eps,
                                                       const std::array<bool, 3>& needs);

// ---- embedding, linear, resampling, pixel shuffle ------------------------------
// indices (...) integer, weight (V, D) -> (..., D); num_embeddings and
// embedding_dim are checked against weight's shape
Tensor embedding(const Tensor& indices, const Tensor& weight, int num_embeddings, int embedding_dim);
// gy (..., D) -> the gradient of the (V, D) table: gy added at each index's row
Tensor embedding_backward(const Tensor& gy, const Tensor& indices, int64_t V);
// x (..., in), w (out, in), b (out) or undefined -> x w^T + b (..., out)
Tensor linear(const Tensor& x, const Tensor& w, const Tensor& b);
// x (N, C, d1[, d2[, d3]]), one scale per spatial axis (or one for all):
// each axis becomes floor(d * scale); mode "nearest", "linear", "bilinear",
// "trilinear" or "bicubic"
Tensor interpolate(const Tensor& x, const std::vector<double>& scale_factors, std::string mode, bool align_corners);
// gy of interpolate(x, ...) with x of in_shape -> gx: each axis's adjoint,
// last axis first
Tensor interpolate_backward(const Tensor& gy, const IntVec& in_shape, const std::vector<double>& scale_factors,
                            const std::string& mode, bool align_corners);
// x (..., C r^2, H, W) -> (..., C, H r, W r) and back
Tensor pixel_shuffle(const Tensor& x, int upscale_factor);
Tensor pixel_unshuffle(const Tensor& x, int downscale_factor);

// ---- losses (mean reduction, 0-d results) ---------------------------------------
// mean((input - target)^2), same shapes
Tensor mse_loss(const Tensor& input, const Tensor& target);
// probabilities p, targets t of one shape: mean(-(t log p + (1 - t) log(1 - p))),
// each log clamped at -100
Tensor bce_loss(const Tensor& input, const Tensor& target);
// gl (0-d) of bce_loss(p, t) -> the gradients of p and t, each only when needed
std::pair<Tensor, Tensor> bce_loss_backward(const Tensor& gl, const Tensor& p, const Tensor& t, bool need_p,
                                            bool need_t);
// logits (N, C), target probabilities or one-hot rows (N, C):
// mean over N of -sum(target * log_softmax(logits, 1), 1)
Tensor sce_loss(const Tensor& logits, const Tensor& target);
// log-probabilities (N, C), class indices (N) integer in [0, C):
// -mean(input[n, target[n]])
Tensor nll_loss(const Tensor& input, const Tensor& target);

// ---- fused LSTM cell ---------------------------------------------------------------
// igates, hgates (N, 4H), cx (N, H), b_ih, b_hh (4H) or undefined -> (hy, cy)
std::pair<Tensor, Tensor> fused_lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& cx,
                                                  const Tensor& b_ih, const Tensor& b_hh);
// ghy, gcy (N, H) or undefined, the forward's inputs, cy and workspace ->
// (dgates (N, 4H), dcx (N, H))
std::pair<Tensor, Tensor> lstm_cell_backward(const Tensor& ghy, const Tensor& gcy, const Tensor& igates,
                                             const Tensor& hgates, const Tensor& cx, const Tensor& b_ih,
                                             const Tensor& b_hh, const Tensor& cy, const Tensor& workspace);

}  // namespace korvi::autograd::functions
