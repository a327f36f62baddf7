// Convolution kernels (docs/nn.md): 1-d and 2-d convolutions and the 2-d
// transposed convolution, as im2col plus one GEMM per group and batch block.
//
// Layouts: x (N, C, W) or (N, C, H, W); weights (F, C/groups, kw) or
// (F, C/groups, kh, kw) for a convolution, (C, F/groups, kh, kw) for a
// transposed one (C its input channels, F its output channels).
#pragma once
#include <string>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// The arguments of a convolution as the functions take them. Lists hold one
// value per spatial dimension, or one value for all; an empty stride or
// dilation list means 1, an empty kernel_size list takes the weights'.
struct ConvArgs {
  int64_t filters = 0;              // output channels (checked against the weights)
  std::vector<int> kernel_size;     // checked against the weights
  std::vector<int> stride;
  std::string padding_mode = "valid";  // "valid", "same" or "custom"
  std::vector<int> padding;         // "custom": per dim (both sides) or (before, after) per dim
  int groups = 1;
  std::vector<int> dilation;
  std::vector<int> output_padding;  // transposed convolution only
};

// Every extent of one convolution, resolved and checked. Always 2-d inside:
// a 1-d convolution is a 2-d one over a height of 1. For a transposed
// convolution this is the geometry of the convolution it transposes: `in` is
// the transposed convolution's output extent, `out` its input extent.
struct ConvGeometry {
  int dims = 2;  // spatial dimensions of the tensors (1 or 2)
  int64_t batch = 0, in_channels = 0, out_channels = 0, groups = 1;
  int64_t in[2] = {1, 1}, out[2] = {1, 1}, kernel[2] = {1, 1}, stride[2] = {1, 1}, dilation[2] = {1, 1};
  int64_t pad_before[2] = {0, 0}, pad_after[2] = {0, 0};

  IntVec input_shape() const;   // (N, C, in...)
  IntVec output_shape() const;  // (N, F, out...)
  IntVec weight_shape() const;  // (F, C/groups, k...)
};

// Checks x and w against the arguments (every extent, stride, dilation, group
// count and padding) and resolves the geometry. `op` names the caller in
// messages.
ConvGeometry conv_geometry(const char* op, int dims, const Tensor& x, const Tensor& w, const ConvArgs& a);
ConvGeometry conv_transpose_geometry(const char* op, int dims, const Tensor& x, const Tensor& w, const ConvArgs& a);

// x (N, C, in...), w (F, C/groups, k...), b (F) or undefined -> y (N, F, out...)
Tensor conv_forward(const Tensor& x, const Tensor& w, const Tensor& b, const ConvGeometry& g);
// gy (N, F, out...), w (F, C/groups, k...) -> gx (N, C, in...): the transposed
// convolution (col2im of w^T gy)
Tensor conv_input_grad(const Tensor& gy, const Tensor& w, const ConvGeometry& g);
// x (N, C, in...), gy (N, F, out...) -> gw (F, C/groups, k...)
Tensor conv_weight_grad(const Tensor& x, const Tensor& gy, const ConvGeometry& g);

}  // namespace korvi
