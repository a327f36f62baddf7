// Pooling and resampling kernels (docs/nn.md): max and average pooling over
// 1 or 2 trailing spatial dimensions, adaptive average pooling, and the
// one-axis resampling that interpolation is made of.
//
// Layout: x (..., W) or (..., H, W); every leading dimension (batch,
// channels) is pooled independently.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// Lists hold one value per spatial dimension, or one for all; an empty stride
// list takes the kernel size.
struct PoolArgs {
  std::vector<int> kernel_size;
  std::vector<int> stride;
  std::vector<int> padding;            // "custom": per dim (both sides) or (before, after) per dim
  std::string padding_mode = "valid";  // "valid", "same" or "custom"
};

struct PoolGeometry {
  int dims = 2;
  IntVec in_shape, out_shape;  // whole tensors
  int64_t planes = 0;          // product of the leading dimensions
  int64_t in[2] = {1, 1}, out[2] = {1, 1}, kernel[2] = {1, 1}, stride[2] = {1, 1};
  int64_t pad_before[2] = {0, 0}, pad_after[2] = {0, 0};
};

// Checks x against the arguments and resolves the geometry. Padding of more
// than half the kernel is refused, so every window holds an input element.
PoolGeometry pool_geometry(const char* op, int dims, const Tensor& x, const PoolArgs& a);

// x (in_shape) -> y (out_shape), indices (out_shape, int64: the flat position
// h * W + w of each maximum within its plane; the first of equal values, NaN wins)
std::pair<Tensor, Tensor> max_pool(const Tensor& x, const PoolGeometry& g);
// gy (out_shape), indices (out_shape) -> gx (in_shape): gy added at the indices
Tensor max_pool_backward(const Tensor& gy, const Tensor& indices, const PoolGeometry& g);
// x (in_shape) -> y (out_shape): window sums over the kernel area, padding
// counted as zeros (count_include_pad)
Tensor avg_pool(const Tensor& x, const PoolGeometry& g);
// gy (out_shape) -> gx (in_shape), the adjoint of avg_pool
Tensor avg_pool_backward(const Tensor& gy, const PoolGeometry& g);

// x (..., H, W), size (Ho, Wo) -> y (..., Ho, Wo); bin i spans
// [floor(i * H / Ho), ceil((i + 1) * H / Ho))
Tensor adaptive_avg_pool2d(const Tensor& x, const std::vector<long long>& size);
// gy (..., Ho, Wo) -> gx (..., H, W) for an input of in_shape
Tensor adaptive_avg_pool2d_backward(const Tensor& gy, const IntVec& in_shape);

// One resampling of an axis: output position j reads `width` input positions
// index[j * width + k] with weights weight[j * width + k].
struct ResampleTaps {
  int64_t in = 0, out = 0, width = 1;
  std::vector<int64_t> index;
  std::vector<double> weight;
};
// The taps of one spatial axis for an interpolation mode ("nearest",
// "linear"/"bilinear"/"trilinear", "bicubic") from `in` to `out` positions;
// `scale` is the caller's factor (out = floor(in * scale)), whose reciprocal
// maps output to source coordinates unless align_corners.
ResampleTaps interpolation_taps(const std::string& mode, int64_t in, int64_t out, double scale, bool align_corners);
// x (..., in, ...) with `axis` of extent taps.in -> y with that axis of extent taps.out
Tensor resample_axis(const Tensor& x, int64_t axis, const ResampleTaps& taps);
// gy (..., out, ...) -> gx (..., in, ...), the adjoint of resample_axis
Tensor resample_axis_backward(const Tensor& gy, int64_t axis, const ResampleTaps& taps);

}  // namespace korvi
