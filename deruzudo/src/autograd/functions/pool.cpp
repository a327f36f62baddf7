// Differentiable pooling and resampling. Every backward here is linear in the
// output gradient, so each backward kernel is recorded with its adjoint (the
// forward again) as its formula.
#include "korvi/ops/pool.h"

#include <cmath>
#include <memory>

#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// These are declared ahead because each of avg_pool_rec and resample_backward_rec is reached from
// a formula defined before it, through pairs that record each other.
Tensor avg_pool_rec(const Tensor& x, const PoolGeometry& g);
Tensor resample_backward_rec(const Tensor& gy, int64_t axis, const std::shared_ptr<const ResampleTaps>& t);

// The values of x at the pooled positions: the adjoint of max_pool_backward.
Tensor take_at(const Tensor& h, const Tensor& idx, const PoolGeometry& g) {
  const long long planes = g.planes, HW = g.in[0] * g.in[1], P = g.out[0] * g.out[1];
  const Tensor flat = functions::reshape(h, {planes, HW});
  const Tensor picked = functions::gather(flat, functions::reshape(idx, {planes, P}), 1);
  return functions::reshape(picked, as_ll(g.out_shape));
}

// Only the argmax indices are saved, not x: the gradient routes gy to those positions. The indices
// are returned beside y but are not part of the record.
std::pair<Tensor, Tensor> max_pool_rec(const char* name, const Tensor& x, const PoolGeometry& g) {
  auto [y, idx] = korvi::max_pool(x, g);
  y = recorded(name, {x}, std::move(y), {idx}, false,
               [g](const Saved& s, const Grads& gr, const Needs&) -> variable_list {
                 // The backward goes through the recorded max_pool_backward, not the raw kernel,
                 // so a second derivative exists.
                 return {functions::max_pool_backward(gr[0], s[0], g)};
               });
  return {y, idx};
}

Tensor avg_pool_rec(const Tensor& x, const PoolGeometry& g) {
  // Nothing is saved. Average pooling's gradient depends only on the geometry, which the formula
  // captures by value.
  return recorded("AvgPoolBackward0", {x}, korvi::avg_pool(x, g), {}, false,
                  [g](const Saved&, const Grads& gr, const Needs&) -> variable_list {
                    return {functions::avg_pool_backward(gr[0], g)};
                  });
}

Tensor adaptive_rec(const Tensor& x, const std::vector<long long>& size) {
  // The input shape is captured now because the backward kernel needs the extents to spread each
  // averaged cell back over.
  const IntVec in_shape = x.checked_meta("adaptive_avg_pool2d").shape;
  return recorded("AdaptiveAvgPool2DBackward0", {x}, korvi::adaptive_avg_pool2d(x, size), {}, false,
                  [in_shape](const Saved&, const Grads& gr, const Needs&) -> variable_list {
                    return {functions::adaptive_avg_pool2d_backward(gr[0], in_shape)};
                  });
}

// The taps are shared through shared_ptr, so each nesting level of this pair of mutually recorded
// formulas holds the same table instead of a copy.
Tensor resample_rec(const Tensor& x, int64_t axis, const std::shared_ptr<const ResampleTaps>& t) {
  return recorded("UpsampleBackward0", {x}, korvi::resample_axis(x, axis, *t), {}, false,
                  [axis, t](const Saved&, const Grads& gr, const Needs&) -> variable_list {
                    return {resample_backward_rec(gr[0], axis, t)};
                  });
}

Tensor resample_backward_rec(const Tensor& gy, int64_t axis, const std::shared_ptr<const ResampleTaps>& t) {
  return recorded("UpsampleBackwardBackward0", {gy}, korvi::resample_axis_backward(gy, axis, *t), {}, false,
                  [axis, t](const Saved&, const Grads& gr, const Needs&) -> variable_list {
                    return {resample_rec(gr[0], axis, t)};
                  });
}

PoolArgs pool_args(const std::vector<int>& k, const std::vector<int>& s, const std::vector<int>& p,
                   const std::string& mode) {
  return PoolArgs{k, s, p, mode};
}

using Taps = std::vector<std::shared_ptr<const ResampleTaps>>;

// The taps of every spatial axis of an interpolation of an input of `shape`,
// every axis checked before the first one is resampled.
Taps interpolation_plan(const char* op, const IntVec& shape, const std::vector<double>& scale_factors,
                        const std::string& mode, bool align_corners) {
  // Every axis after (N, C) is spatial, and only 1 to 3 of them are accepted.
  const int64_t dims = static_cast<int64_t>(shape.size()) - 2;
  if (dims < 1 || dims > 3)
    RaiseValueError(std::string(op) + ": needs an input (N, C, d1[, d2[, d3]]), got shape " + shape_to_string(shape));
  // A single factor is applied to every spatial axis.
  if (scale_factors.size() != size_t(dims) && scale_factors.size() != 1)
    RaiseValueError(std::string(op) + ": needs " + std::to_string(dims) + " scale factors (or one), got " +
                    std::to_string(scale_factors.size()));
  Taps taps;
  for (int64_t d = 0; d < dims; ++d) {
    const double s = scale_factors.size() == 1 ? scale_factors[0] : scale_factors[size_t(d)];
    const int64_t in = shape[size_t(2 + d)];
    // The negated comparison also rejects NaN, which fails s > 0.
    if (!(s > 0) || !std::isfinite(s))
      RaiseValueError(std::string(op) + ": scale factors must be positive and finite, got " + std::to_string(s));
    // The output extent is floor(in * s); for example, in 5 with s 1.5 gives 7. The upper bound
    // keeps the extent below 2^53, where a double still holds every integer, so the conversion to
    // int64 is exact.
    const double out_d = std::floor(double(in) * s);
    if (out_d < 1 || out_d > 9.0e15)
      RaiseValueError(std::string(op) + ": scale " + std::to_string(s) + " gives an output extent of " +
                      std::to_string(out_d) + " for an input extent of " + std::to_string(in));
    if (in < 1) RaiseValueError(std::string(op) + ": the input has an empty spatial axis, shape " + shape_to_string(shape));
    taps.push_back(std::make_shared<const ResampleTaps>(interpolation_taps(mode, in, int64_t(out_d), s, align_corners)));
  }
  // Every axis's taps are built and checked before any tensor data is resampled.
  IntVec out_shape = shape;
  for (int64_t d = 0; d < dims; ++d) out_shape[size_t(2 + d)] = taps[size_t(d)]->out;
  shape_numel(out_shape);
  return taps;
}

// The adjoint of resampling each spatial axis in turn: each axis's adjoint,
// last axis first.
Tensor interpolate_adjoint(const Tensor& gy, const Taps& taps) {
  Tensor r = gy;
  // The d-- > 0 form counts down through index 0 without wrapping the unsigned index.
  for (size_t d = taps.size(); d-- > 0;) r = resample_backward_rec(r, static_cast<int64_t>(2 + d), taps[d]);
  return r;
}

}  // namespace

// Scattering gy to the argmax positions is linear in gy. Its gradient is a gather at the same
// saved indices, which is take_at.
Tensor max_pool_backward(const Tensor& gy, const Tensor& idx, const PoolGeometry& g) {
  return recorded("MaxPoolBackwardBackward0", {gy}, korvi::max_pool_backward(gy, idx, g), {idx}, false,
                  [g](const Saved& s, const Grads& gr, const Needs&) -> variable_list {
                    return {take_at(gr[0], s[0], g)};
                  });
}

// The adjoint of average pooling's backward is the average pooling forward with the same geometry,
// recorded again so the derivatives can keep nesting.
Tensor avg_pool_backward(const Tensor& gy, const PoolGeometry& g) {
  return recorded("AvgPoolBackwardBackward0", {gy}, korvi::avg_pool_backward(gy, g), {}, false,
                  [g](const Saved&, const Grads& gr, const Needs&) -> variable_list {
                    return {avg_pool_rec(gr[0], g)};
                  });
}

Tensor adaptive_avg_pool2d_backward(const Tensor& gy, const IntVec& in_shape) {
  // gy's last two extents are the forward's output size, which is exactly what adaptive pooling
  // needs to recompute the forward as this node's adjoint.
  const std::vector<long long> size{gy.shape()[gy.ndim() - 2], gy.shape().back()};
  return recorded("AdaptiveAvgPool2DBackwardBackward0", {gy}, korvi::adaptive_avg_pool2d_backward(gy, in_shape), {},
                  false, [size](const Saved&, const Grads& gr, const Needs&) -> variable_list {
                    return {adaptive_rec(gr[0], size)};
                  });
}

Tensor interpolate_backward(const Tensor& gy, const IntVec& in_shape, const std::vector<double>& scale_factors,
                            const std::string& mode, bool align_corners) {
  const char* op = "interpolate_backward";
  gy.checked_meta(op);
  // The taps are rebuilt from the input shape with the same checks the forward runs, so this call
  // can be made without a recorded forward.
  const Taps taps = interpolation_plan(op, in_shape, scale_factors, mode, align_corners);
  IntVec out_shape = in_shape;
  for (size_t d = 0; d < taps.size(); ++d) out_shape[2 + d] = taps[d]->out;
  // gy must match the shape the forward would produce. For example, input (1, 1, 4) with scale 2
  // requires gy of shape (1, 1, 8).
  if (gy.shape() != out_shape)
    RaiseValueError(std::string(op) + ": dy has shape " + shape_to_string(gy.shape()) + ", the interpolation gives " +
                    shape_to_string(out_shape));
  return interpolate_adjoint(gy, taps);
}

std::pair<Tensor, Tensor> max_pool1d(const Tensor& x, const std::vector<int>& kernel_size,
                                     const std::vector<int>& strides, const std::vector<int>& padding,
                                     const std::string& padding_mode) {
  // pool_geometry validates the kernel, strides, padding and mode against x before any pooling
  // runs.
  return max_pool_rec("MaxPool1DWithIndicesBackward0", x,
                      pool_geometry("max_pool1d", 1, x, pool_args(kernel_size, strides, padding, padding_mode)));
}

std::pair<Tensor, Tensor> max_pool2d(const Tensor& x, const std::vector<int>& kernel_size,
                                     const std::vector<int>& strides, const std::vector<int>& padding,
                                     const std::string& padding_mode) {
  return max_pool_rec("MaxPool2DWithIndicesBackward0", x,
                      pool_geometry("max_pool2d", 2, x, pool_args(kernel_size, strides, padding, padding_mode)));
}

Tensor avg_pool1d(const Tensor& x, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                  const std::vector<int>& padding, const std::string& padding_mode) {
  return avg_pool_rec(x, pool_geometry("avg_pool1d", 1, x, pool_args(kernel_size, strides, padding, padding_mode)));
}

Tensor avg_pool2d(const Tensor& x, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                  const std::vector<int>& padding, const std::string& padding_mode) {
  return avg_pool_rec(x, pool_geometry("avg_pool2d", 2, x, pool_args(kernel_size, strides, padding, padding_mode)));
}

Tensor adaptive_avg_pool2d(const Tensor& x, const std::vector<long long>& size) { return adaptive_rec(x, size); }

// The per-axis kernels run directly, untracked, and the whole chain is recorded as a single node.
// Its formula is interpolate_adjoint, whose steps are each recorded, so higher derivatives remain
// available.
Tensor interpolate(const Tensor& x, const std::vector<double>& scale_factors, std::string mode, bool align_corners) {
  const Taps taps = interpolation_plan("interpolate", x.checked_meta("interpolate").shape, scale_factors, mode,
                                       align_corners);
  Tensor y = x;
  for (size_t d = 0; d < taps.size(); ++d) y = korvi::resample_axis(y, static_cast<int64_t>(2 + d), *taps[d]);
  return recorded("UpsampleBackward0", {x}, std::move(y), {}, false,
                  [taps](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    // The captured taps are the same shared tables the forward used, so the
                    // adjoint reads identical weights.
                    return {interpolate_adjoint(g[0], taps)};
                  });
}

}  // namespace korvi::autograd::functions
