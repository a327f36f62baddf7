// Convolution layers over the convolution kernels: Conv1D, Conv2D and the
// transposed ConvT2D. w and b are given on every call; the layer holds the
// arguments of its factory.
//
//   Conv1D  x (N, C, W),    w (F, C/groups, kw)     -> (N, F, Wo)
//   Conv2D  x (N, C, H, W), w (F, C/groups, kh, kw) -> (N, F, Ho, Wo)
//   ConvT2D x (N, C, H, W), w (C, F/groups, kh, kw) -> (N, F, Ho, Wo)
// b is (F) or null.
#include "layer_support.h"
#include "korvi/ops/conv.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi {
namespace {

using namespace nn_detail;

// One class serves all three factories: dims_ picks 1-D or 2-D geometry, and transposed_ swaps the
// kernels used for forward and input gradient. The geometry describes the ordinary convolution
// whose input is the transposed layer's output.
class ConvLayer final : public WeightedLayer {
 public:
  ConvLayer(const char* kind, int dims, bool transposed, ConvArgs args, bool use_bias, std::string name)
      : WeightedLayer(std::move(name), kind), dims_(dims), transposed_(transposed), args_(std::move(args)),
        use_bias_(use_bias) {}

  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    const Tensor& W = required(w, *this, "w");
    const Tensor& X = required(x, *this, "x");
    // Rebuilt from X, W and the stored arguments on every call, because the layer keeps no shapes
    // between calls.
    const ConvGeometry g = geometry(X, W);
    const Tensor B = bias(b, g);
    // conv_forward takes the bias itself.
    if (!transposed_) return give(conv_forward(X, W, B, g));
    // A transposed convolution is the input gradient of an ordinary one, with x in the place of
    // the output gradient. Its output channels are the geometry's in_channels, and the bias is
    // reshaped to (1, C, 1, 1) to broadcast over batch and space.
    Tensor y = conv_input_grad(X, W, g);
    if (B.defined()) add_(y, reshape(B, {1, g.in_channels, 1, 1}));
    return give(std::move(y));
  }

  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    const Tensor& W = required(w, *this, "w");
    const Tensor& X = required(x, *this, "x");
    const Tensor& G = required(y_grad, *this, "y_grad");
    const ConvGeometry g = geometry(X, W);
    switch (node) {
      case 0:
        // Gradient of x: the ordinary layer uses the input-gradient kernel, and the transposed
        // layer uses the plain forward convolution of G with no bias, because each operation is
        // the other's adjoint.
        return give(transposed_ ? conv_forward(G, W, Tensor(), g) : conv_input_grad(G, W, g));
      case 1:
        // The argument order is swapped for the transposed layer, because there G plays the
        // ordinary convolution's input and X plays its output gradient.
        return give(transposed_ ? conv_weight_grad(G, X, g) : conv_weight_grad(X, G, g));
      case 2: {
        if (!use_bias_)
          RaiseValueError(kind + " layer '" + name + "' was made without a bias: node 2 has no gradient");
        (void)bias(b, g);
        // For the transposed layer the output is the geometry's input side.
        const IntVec expected = transposed_ ? g.input_shape() : g.output_shape();
        if (G.shape() != expected)
          RaiseValueError(kind + " layer '" + name + "': y_grad of shape " + shape_to_string(G.shape()) +
                          " does not match the output shape " + shape_to_string(expected));
        // The bias gradient sums over batch and spatial axes and keeps channels. Example: G of
        // shape (8, 16, 5, 5) sums over {0, 2, 3} to (16).
        return give(sum(G, dims_ == 1 ? IntVec{0, 2} : IntVec{0, 2, 3}, false));
      }
      default:
        bad_node(*this, node, kWeightedNodes);
    }
  }

 private:
  ConvGeometry geometry(const Tensor& X, const Tensor& W) const {
    const std::string op = kind + " layer '" + name + "'";
    return transposed_ ? conv_transpose_geometry(op.c_str(), dims_, X, W, args_)
                       : conv_geometry(op.c_str(), dims_, X, W, args_);
  }
  // The bias, checked against the output channels.
  Tensor bias(Tensor* b, const ConvGeometry& g) const {
    // A layer made without a bias refuses any given b.
    if (!use_bias_) {
      refuse_given(b, *this, "b", "the layer was made without a bias");
      return Tensor();
    }
    Tensor B = optional(b);
    // Output channels are in_channels for the transposed geometry, because that geometry's input
    // is the layer's output.
    const int64_t channels = transposed_ ? g.in_channels : g.out_channels;
    // Example: 32 output channels require b of shape (32); a null b passes and means no bias is
    // added.
    if (B.defined() && B.shape() != IntVec{channels})
      RaiseValueError(kind + " layer '" + name + "': b must have shape (" + std::to_string(channels) + "), got " +
                      shape_to_string(B.shape()));
    return B;
  }

  int dims_;
  bool transposed_;
  ConvArgs args_;
  bool use_bias_;
};

ConvArgs make_args(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                   std::string mode, const std::vector<int>& padding, int groups, const std::vector<int>& dilation,
                   const std::vector<int>& out_padding) {
  // Only filters, groups and the padding mode are checked here; the integer lists are stored as
  // given.
  if (filters <= 0) RaiseValueError("convolution layer: filters must be positive, got " + std::to_string(filters));
  if (groups <= 0) RaiseValueError("convolution layer: groups must be positive, got " + std::to_string(groups));
  // "custom" is the mode the list-padding overloads pass together with their explicit padding.
  if (mode != "same" && mode != "valid" && mode != "custom")
    RaiseValueError("convolution layer: padding must be \"same\", \"valid\" or a list, got \"" + mode + "\"");
  return ConvArgs{filters, kernel_size, strides, std::move(mode), padding, groups, dilation, out_padding};
}

}  // namespace

// The string-padding overload stores an empty padding list and no output padding.
Layer* _Conv2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
               std::string padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
               std::string name) {
  return new ConvLayer("Conv2D", 2, false,
                       make_args(filters, kernel_size, strides, std::move(padding), {}, groups, dilation_rate, {}),
                       use_bias, std::move(name));
}
// The list-padding overload sets mode "custom" so the explicit padding list is used.
Layer* _Conv2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
               const std::vector<int>& padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
               std::string name) {
  return new ConvLayer("Conv2D", 2, false,
                       make_args(filters, kernel_size, strides, "custom", padding, groups, dilation_rate, {}),
                       use_bias, std::move(name));
}
// Same as Conv2D with one spatial dimension.
Layer* _Conv1D(int filters, std::vector<int>& kernel_size, std::vector<int>& strides, std::string padding,
               bool use_bias, int groups, std::vector<int>& dilation_rate, std::string name) {
  return new ConvLayer("Conv1D", 1, false,
                       make_args(filters, kernel_size, strides, std::move(padding), {}, groups, dilation_rate, {}),
                       use_bias, std::move(name));
}
Layer* _Conv1D(int filters, std::vector<int>& kernel_size, std::vector<int>& strides, std::vector<int>& padding,
               bool use_bias, int groups, std::vector<int>& dilation_rate, std::string name) {
  return new ConvLayer("Conv1D", 1, false,
                       make_args(filters, kernel_size, strides, "custom", padding, groups, dilation_rate, {}),
                       use_bias, std::move(name));
}
// The transposed factories also keep out_padding, which only they use.
Layer* _ConvT2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                std::string padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
                const std::vector<int>& out_padding, std::string name) {
  return new ConvLayer(
      "ConvT2D", 2, true,
      make_args(filters, kernel_size, strides, std::move(padding), {}, groups, dilation_rate, out_padding), use_bias,
      std::move(name));
}
Layer* _ConvT2D(int filters, const std::vector<int>& kernel_size, const std::vector<int>& strides,
                const std::vector<int>& padding, bool use_bias, int groups, const std::vector<int>& dilation_rate,
                const std::vector<int>& out_padding, std::string name) {
  return new ConvLayer("ConvT2D", 2, true,
                       make_args(filters, kernel_size, strides, "custom", padding, groups, dilation_rate, out_padding),
                       use_bias, std::move(name));
}

}  // namespace korvi
