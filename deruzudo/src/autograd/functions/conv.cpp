// Differentiable convolutions. The three products of a convolution (forward,
// input gradient, weight gradient) are recorded primitives whose formulas
// are each other, so every order of derivative exists.
#include "korvi/ops/conv.h"

#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// The bias gradient sums over batch and spatial axes and keeps channel axis 1: a 1-D gradient of
// shape (N,C,L) sums over {0,2} to give (C).
std::vector<int> reduce_axes(const ConvGeometry& g) { return g.dims == 1 ? std::vector<int>{0, 2} : std::vector<int>{0, 2, 3}; }

}  // namespace

// Input x and weights w are saved in positions chosen so that the formula reads s[1] as w for x's
// gradient and s[0] as x for w's gradient.
Tensor conv_forward(const Tensor& x, const Tensor& w, const Tensor& b, const ConvGeometry& g) {
  // Input and weights are each read by the other's gradient alone; the
  // bias's gradient reads neither, and the bias is never kept.
  return recorded("ConvolutionBackward0", {x, w, b}, korvi::conv_forward(x, w, b, g), {kept_for(w, x), kept_for(x, w)},
                  false,
                  [g](const Saved& s, const Grads& gr, const Needs& needs) -> variable_list {
                    // The three gradients are computed only for the inputs that need them; the
                    // bias gradient is the output gradient reduced by reduce_axes.
                    return {needs[0] ? functions::conv_input_grad(gr[0], s[1], g) : Tensor(),
                            needs[1] ? functions::conv_weight_grad(s[0], gr[0], g) : Tensor(),
                            needs[2] ? functions::reduce_sum(gr[0], reduce_axes(g), false) : Tensor()};
                  });
}

// The input gradient is itself recorded, so a second pass can differentiate it: gy's gradient is a
// forward convolution with w and no bias, and w's gradient is a weight gradient.
Tensor conv_input_grad(const Tensor& gy, const Tensor& w, const ConvGeometry& g) {
  // <h, conv_input_grad(gy, w)> = <conv(h, w), gy>
  return recorded("ConvolutionBackwardBackward0", {gy, w}, korvi::conv_input_grad(gy, w, g),
                  {kept_for(w, gy), kept_for(gy, w)}, false,
                  [g](const Saved& s, const Grads& gr, const Needs& needs) -> variable_list {
                    return {needs[0] ? functions::conv_forward(gr[0], s[1], Tensor(), g) : Tensor(),
                            needs[1] ? functions::conv_weight_grad(gr[0], s[0], g) : Tensor()};
                  });
}

// Both gradients reuse the recorded primitives: x's gradient is an input gradient taken with gy,
// and gy's gradient is a forward convolution of x with the incoming gradient.
Tensor conv_weight_grad(const Tensor& x, const Tensor& gy, const ConvGeometry& g) {
  // <h, conv_weight_grad(x, gy)> = <conv(x, h), gy>
  return recorded("ConvolutionWeightBackward0", {x, gy}, korvi::conv_weight_grad(x, gy, g),
                  {kept_for(gy, x), kept_for(x, gy)}, false,
                  [g](const Saved& s, const Grads& gr, const Needs& needs) -> variable_list {
                    return {needs[0] ? functions::conv_input_grad(s[1], gr[0], g) : Tensor(),
                            needs[1] ? functions::conv_forward(s[0], gr[0], Tensor(), g) : Tensor()};
                  });
}

Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& b, int filters, const std::vector<int>& kernel_size,
              const std::vector<int>& strides, std::string padding_mode, const std::vector<int>& padding, int groups,
              const std::vector<int>& dilation) {
  // A plain convolution leaves output_padding empty.
  const ConvArgs a{filters, kernel_size, strides, std::move(padding_mode), padding, groups, dilation, {}};
  return functions::conv_forward(x, w, b, conv_geometry("conv1d", 1, x, w, a));
}

Tensor conv2d(const Tensor& x, const Tensor& w, const Tensor& b, int filters, const std::vector<int>& kernel_size,
              const std::vector<int>& strides, std::string padding_mode, const std::vector<int>& padding, int groups,
              const std::vector<int>& dilation) {
  const ConvArgs a{filters, kernel_size, strides, std::move(padding_mode), padding, groups, dilation, {}};
  return functions::conv_forward(x, w, b, conv_geometry("conv2d", 2, x, w, a));
}

Tensor conv_transpose2d(const Tensor& x, const Tensor& w, const Tensor& b, int filters,
                        const std::vector<int>& kernel_size, const std::vector<int>& strides, std::string padding_mode,
                        const std::vector<int>& padding, int groups, const std::vector<int>& dilation,
                        const std::vector<int>& output_padding) {
  const ConvArgs a{filters, kernel_size, strides, std::move(padding_mode), padding, groups, dilation, output_padding};
  // The transposed convolution is built as the input gradient of a convolution with w.
  const ConvGeometry g = conv_transpose_geometry("conv_transpose2d", 2, x, w, a);
  // The bias must have exactly one entry per in_channels of the geometry.
  if (b.defined() && b.checked_meta("conv_transpose2d").shape != IntVec{g.in_channels})
    RaiseValueError("conv_transpose2d: the bias has shape " + shape_to_string(b.shape()) + ", expected (" +
                    std::to_string(g.in_channels) + ")");
  Tensor y = functions::conv_input_grad(x, w, g);
  // The bias is reshaped to (1,C,1,1) so that it broadcasts over batch and both spatial axes.
  if (b.defined()) y = functions::add(y, functions::reshape(b, {1, g.in_channels, 1, 1}));
  return y;
}

}  // namespace korvi::autograd::functions
