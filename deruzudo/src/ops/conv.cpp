// Convolutions as im2col plus one GEMM per group and batch block, or, with
// enough (sample, group) pairs, on the micro-GEMM inside the pool's work
// items (the batched paths of conv_kernels.inl; docs/nn.md has the overview).
//
// A block of samples is unfolded into a column matrix (C/groups * kh * kw rows,
// samples * Ho * Wo columns) by the pool, one (sample, channel) plane per work
// item; then one BLAS GEMM per group multiplies it with the weights on the
// calling thread (BLAS runs its own threads and is never called from inside
// a parallel region). The input gradient is the same product with the
// weights transposed, folded back (col2im) plane by plane, so no two work
// items write the same memory.
#include "korvi/ops/conv.h"

#include "conv_kernels.h"
#include "nn_arguments.h"

namespace korvi {

namespace {

using conv_kernels::ceil_div;
using conv_kernels::Plan;
using nn::check_shape;
using nn::list_text;

// Resolves the padding of one spatial dimension; `slot` is the 2-d index.
struct DimArgs {
  // These are the kernel extent, stride and dilation of one spatial dimension, in the caller's
  // order; 1-d convolutions map them to slot 1 of the geometry.
  int64_t k, s, d;
};

// Writes pad_before and pad_after of each dimension into g at slot 2 - dims + i, so a 1-d
// convolution fills slot 1 only. A padding list is rejected unless the mode is "custom". For
// transposed convolutions, out_pad enters the "same" total.
void resolve_padding(const char* op, const ConvArgs& a, int dims, bool transposed, const std::vector<DimArgs>& da,
                     const std::vector<int64_t>& out_pad, ConvGeometry& g) {
  const std::string& mode = a.padding_mode;
  if (mode != "custom" && !a.padding.empty())
    RaiseValueError(std::string(op) + ": a padding list " + list_text(a.padding) + " needs the mode \"custom\", got \"" +
                    mode + "\"");
  for (int i = 0; i < dims; ++i) {
    const int slot = 2 - dims + i;
    // Example: k = 3 and d = 2 give a span of 5 input positions.
    const int64_t span = da[i].d * (da[i].k - 1) + 1;  // extent the kernel covers
    int64_t before = 0, after = 0;
    if (mode == "valid") {
    } else if (mode == "same") {
      // Output extent ceil(in / stride) (in * stride when transposed); the
      // total padding that needs goes half before, the odd one after.
      const int64_t total = transposed ? std::max<int64_t>(span + out_pad[i] - da[i].s, 0)
                                       : std::max<int64_t>((ceil_div(g.in[slot], da[i].s) - 1) * da[i].s + span -
                                                               g.in[slot], 0);
      before = total / 2;
      after = total - before;
    } else if (mode == "custom") {
      // custom_padding reads the before and after pair of dimension i from the list; negative
      // values are rejected only after it returns.
      nn::custom_padding(op, a.padding, dims, i, before, after);
      if (before < 0 || after < 0)
        RaiseValueError(std::string(op) + ": padding must not be negative, got " + list_text(a.padding));
    } else {
      RaiseValueError(std::string(op) + ": unknown padding mode \"" + mode +
                      "\" (expected \"same\", \"valid\" or \"custom\")");
    }
    g.pad_before[slot] = before;
    g.pad_after[slot] = after;
  }
}

// Kernel extents come from the trailing dims entries of the weight shape. A kernel_size that
// per_dim resolves to anything else is an error. Stride and dilation are resolved against vectors
// of ones.
std::vector<DimArgs> dim_args(const char* op, int dims, const Tensor& w, const ConvArgs& a) {
  std::vector<int64_t> wk(w.shape().end() - dims, w.shape().end());
  const auto k = nn::per_dim(a.kernel_size, dims, wk, op, "kernel_size");
  if (k != wk)
    RaiseValueError(std::string(op) + ": kernel_size " + list_text(a.kernel_size) + " does not match the weights of shape " +
                    shape_to_string(w.shape()));
  const auto s = nn::per_dim(a.stride, dims, std::vector<int64_t>(dims, 1), op, "stride");
  const auto d = nn::per_dim(a.dilation, dims, std::vector<int64_t>(dims, 1), op, "dilation");
  std::vector<DimArgs> out(dims);
  for (int i = 0; i < dims; ++i) {
    // All three values must be at least 1. A zero stride would divide by zero in the output
    // extent, and the other two keep the span of a dimension positive.
    if (k[i] < 1) RaiseValueError(std::string(op) + ": kernel extents must be positive, got weights of shape " +
                                  shape_to_string(w.shape()));
    if (s[i] < 1) RaiseValueError(std::string(op) + ": stride must be positive, got " + list_text(a.stride));
    if (d[i] < 1) RaiseValueError(std::string(op) + ": dilation must be positive, got " + list_text(a.dilation));
    out[i] = {k[i], s[i], d[i]};
  }
  return out;
}

// Input and weights must both be dense and have rank dims + 2 (batch, channels, then spatial). A
// positive groups count is required before conv_geometry takes the remainder of a division by it.
void check_ranks(const char* op, int dims, const Tensor& x, const Tensor& w, const ConvArgs& a) {
  op::check_dense(x, op, "the input");
  op::check_dense(w, op, "the weight");
  if (x.ndim() != dims + 2 || w.ndim() != dims + 2)
    RaiseValueError(std::string(op) + ": needs a " + std::to_string(dims + 2) + "-d input and " +
                    std::to_string(dims + 2) + "-d weights, got shapes " + shape_to_string(x.shape()) + " and " +
                    shape_to_string(w.shape()));
  if (a.groups < 1) RaiseValueError(std::string(op) + ": groups must be positive, got " + std::to_string(a.groups));
}

}  // namespace

// Elements of one column block: about 8 MB of float32.
constexpr int64_t kColumnBudget = int64_t(1) << 21;

// Flattens the geometry into the plan the typed kernels read. P is the output positions per
// sample, K the kernel taps, and CgK the rows of one group's column matrix. nb is how many samples
// share one column block. Example: Cg 64, K 9 and P 784 give 451584 elements per sample, so
// 2097152 / 451584 gives 4 samples. The max guards keep the division and the clamp range valid
// when CgK * P or N is zero.
Plan conv_kernels::make_plan(const ConvGeometry& g) {
  Plan p{};
  p.N = g.batch, p.C = g.in_channels, p.F = g.out_channels, p.G = g.groups;
  p.Cg = p.C / p.G, p.Fg = p.F / p.G;
  p.H = g.in[0], p.W = g.in[1], p.Ho = g.out[0], p.Wo = g.out[1];
  p.kh = g.kernel[0], p.kw = g.kernel[1], p.sh = g.stride[0], p.sw = g.stride[1];
  p.dh = g.dilation[0], p.dw = g.dilation[1], p.ph = g.pad_before[0], p.pw = g.pad_before[1];
  p.P = p.Ho * p.Wo, p.K = p.kh * p.kw, p.CgK = p.Cg * p.K;
  p.nb = std::clamp<int64_t>(kColumnBudget / std::max<int64_t>(p.CgK * p.P, 1), 1, std::max<int64_t>(p.N, 1));
  // With one kernel tap, dilation has no effect, so it is not tested here.
  p.pointwise = p.K == 1 && p.sh == 1 && p.sw == 1 && p.ph == 0 && p.pw == 0 && p.Ho == p.H && p.Wo == p.W;
  return p;
}

// For a 1-d geometry only slot 1 of in, out and kernel enters the shapes.
IntVec ConvGeometry::input_shape() const {
  return dims == 1 ? IntVec{batch, in_channels, in[1]} : IntVec{batch, in_channels, in[0], in[1]};
}
IntVec ConvGeometry::output_shape() const {
  return dims == 1 ? IntVec{batch, out_channels, out[1]} : IntVec{batch, out_channels, out[0], out[1]};
}
IntVec ConvGeometry::weight_shape() const {
  // The weights hold the input channels of one group only, in_channels / groups.
  const int64_t cg = in_channels / groups;
  return dims == 1 ? IntVec{out_channels, cg, kernel[1]} : IntVec{out_channels, cg, kernel[0], kernel[1]};
}

// Checks run in this order: ranks and groups, divisibility of both channel counts, input channels
// per group against weight dim 1, filters, per-dimension arguments, padding, and finally the
// output extents.
ConvGeometry conv_geometry(const char* op, int dims, const Tensor& x, const Tensor& w, const ConvArgs& a) {
  check_ranks(op, dims, x, w, a);
  ConvGeometry g;
  g.dims = dims;
  g.batch = x.shape()[0], g.in_channels = x.shape()[1], g.out_channels = w.shape()[0], g.groups = a.groups;
  if (g.in_channels % g.groups || g.out_channels % g.groups)
    RaiseValueError(std::string(op) + ": input channels " + std::to_string(g.in_channels) + " and output channels " +
                    std::to_string(g.out_channels) + " must both be divisible by groups " + std::to_string(g.groups));
  if (w.shape()[1] != g.in_channels / g.groups)
    RaiseValueError(std::string(op) + ": the weights of shape " + shape_to_string(w.shape()) + " take " +
                    std::to_string(w.shape()[1]) + " input channels per group, but the input of shape " +
                    shape_to_string(x.shape()) + " has " + std::to_string(g.in_channels / g.groups) +
                    " input channels per group (groups " + std::to_string(g.groups) + ")");
  if (a.filters != g.out_channels)
    RaiseValueError(std::string(op) + ": filters " + std::to_string(a.filters) + " does not match the weights of shape " +
                    shape_to_string(w.shape()));
  const auto da = dim_args(op, dims, w, a);
  for (int i = 0; i < dims; ++i) {
    const int slot = 2 - dims + i;
    g.in[slot] = x.shape()[2 + i];
    g.kernel[slot] = da[i].k, g.stride[slot] = da[i].s, g.dilation[slot] = da[i].d;
  }
  resolve_padding(op, a, dims, false, da, std::vector<int64_t>(dims, 0), g);
  for (int i = 0; i < dims; ++i) {
    const int slot = 2 - dims + i;
    const int64_t padded = g.in[slot] + g.pad_before[slot] + g.pad_after[slot];
    const int64_t span = da[i].d * (da[i].k - 1) + 1;
    if (padded < span)
      RaiseValueError(std::string(op) + ": the kernel (extent " + std::to_string(span) +
                      " with dilation) is larger than the padded input (extent " + std::to_string(padded) + ")");
    // Example: in 10, padding 1 and 1, span 3 and stride 2 give a padded extent of 12 and an
    // output of (12 - 3) / 2 + 1 = 5.
    g.out[slot] = (padded - span) / da[i].s + 1;
  }
  shape_numel(g.output_shape());
  return g;
}

// Here x plays the role of a forward output, so x's channels are g.out_channels, and the weights
// are laid out [out_channels, in_channels / groups, kernel...]. Example: x with 8 channels,
// weights of shape [8, 3, 3, 3] and groups 2 give in_channels 6, which filters must equal.
ConvGeometry conv_transpose_geometry(const char* op, int dims, const Tensor& x, const Tensor& w, const ConvArgs& a) {
  check_ranks(op, dims, x, w, a);
  ConvGeometry g;
  g.dims = dims;
  g.batch = x.shape()[0], g.out_channels = x.shape()[1], g.groups = a.groups;
  if (w.shape()[0] != g.out_channels)
    RaiseValueError(std::string(op) + ": the weights of shape " + shape_to_string(w.shape()) + " take " +
                    std::to_string(w.shape()[0]) + " input channels, but the input of shape " +
                    shape_to_string(x.shape()) + " has " + std::to_string(g.out_channels));
  if (g.out_channels % g.groups)
    RaiseValueError(std::string(op) + ": input channels " + std::to_string(g.out_channels) +
                    " must be divisible by groups " + std::to_string(g.groups));
  g.in_channels = w.shape()[1] * g.groups;
  if (a.filters != g.in_channels)
    RaiseValueError(std::string(op) + ": filters " + std::to_string(a.filters) + " does not match weights of shape " +
                    shape_to_string(w.shape()) + " with groups " + std::to_string(g.groups));
  const auto da = dim_args(op, dims, w, a);
  const auto op_ = nn::per_dim(a.output_padding, dims, std::vector<int64_t>(dims, 0), op, "output_padding");
  for (int i = 0; i < dims; ++i) {
    const int slot = 2 - dims + i;
    // output_padding of each dimension must lie in [0, max(stride, dilation)); with stride 2 and
    // dilation 1 only 0 and 1 pass.
    if (op_[i] < 0 || op_[i] >= std::max(da[i].s, da[i].d))
      RaiseValueError(std::string(op) + ": output_padding must be at least 0 and smaller than the stride or the dilation, got " +
                      list_text(a.output_padding));
    g.out[slot] = x.shape()[2 + i];
    g.kernel[slot] = da[i].k, g.stride[slot] = da[i].s, g.dilation[slot] = da[i].d;
  }
  resolve_padding(op, a, dims, true, da, op_, g);
  for (int i = 0; i < dims; ++i) {
    const int slot = 2 - dims + i;
    const int64_t span = da[i].d * (da[i].k - 1) + 1;
    // The spatial extent of the transposed output is the forward input extent that would yield x's
    // extent. Example: x extent 4, stride 2, span 3, output_padding 1 and padding 1 and 1 give 3 *
    // 2 + 3 + 1 - 2 = 8.
    const int64_t ext = (g.out[slot] - 1) * da[i].s + span + op_[i] - g.pad_before[slot] - g.pad_after[slot];
    if (g.out[slot] < 1 || ext < 1)
      RaiseValueError(std::string(op) + ": the padding leaves no output for an input of shape " +
                      shape_to_string(x.shape()));
    g.in[slot] = ext;
  }
  shape_numel(g.input_shape());
  return g;
}

// The result dtype rd promotes input, weights and, if defined, bias. The kernel runs in the
// compute dtype cd on dense copies converted to cd. y is allocated without zero-filling, and the
// kernel runs only when y has elements. The output is converted back to rd when the two dtypes
// differ.
Tensor conv_forward(const Tensor& x, const Tensor& w, const Tensor& b, const ConvGeometry& g) {
  const char* op = "conv";
  op::check_dense(x, op, "the input");
  op::check_dense(w, op, "the weight");
  check_shape(x, g.input_shape(), op, "the input");
  check_shape(w, g.weight_shape(), op, "the weight");
  DType rd = promote_types(x.dtype(), w.dtype());
  if (b.defined()) {
    op::check_dense(b, op, "the bias");
    check_shape(b, {g.out_channels}, op, "the bias");
    rd = promote_types(rd, b.dtype());
  }
  const DType cd = nn::compute_dtype(rd, op);
  const Tensor xc = nn::dense_as(x, cd), wc = nn::dense_as(w, cd), bc = b.defined() ? nn::dense_as(b, cd) : Tensor();
  Tensor y = Tensor::empty(g.output_shape(), cd, op::common_device(op, {&x, &w, &b}), false);
  if (y.numel() > 0) {
    const Plan p = conv_kernels::make_plan(g);
    nn::dispatch_compute(cd, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* xp = static_cast<const T*>(xc.getRawData());
      const T* wp = static_cast<const T*>(wc.getRawData());
      // An undefined bias reaches the kernel as a null pointer.
      const T* bp = bc.defined() ? static_cast<const T*>(bc.getRawData()) : nullptr;
      T* yp = static_cast<T*>(y.getRawData());
      conv_kernels::forward<T>(xp, wp, bp, yp, p);
    });
  }
  return rd == cd ? y : y.to_dtype_raii(rd);
}

Tensor conv_input_grad(const Tensor& gy, const Tensor& w, const ConvGeometry& g) {
  const char* op = "conv_input_grad";
  op::check_dense(gy, op, "the output gradient");
  op::check_dense(w, op, "the weight");
  check_shape(gy, g.output_shape(), op, "the output gradient");
  check_shape(w, g.weight_shape(), op, "the weight");
  const DType rd = promote_types(gy.dtype(), w.dtype()), cd = nn::compute_dtype(rd, op);
  const Tensor gc = nn::dense_as(gy, cd), wc = nn::dense_as(w, cd);
  const Plan p = conv_kernels::make_plan(g);
  // With no work, gx keeps the zeros it was allocated with, so an output gradient of zero elements
  // yields an all-zero input gradient.
  const bool work = shape_numel(g.input_shape()) > 0 && gy.numel() > 0;
  // The batched path writes every element itself.
  Tensor gx = Tensor::empty(g.input_shape(), cd, op::common_device(op, {&gy, &w}), !(work && conv_kernels::batched(p)));
  if (work) {
    nn::dispatch_compute(cd, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* gp = static_cast<const T*>(gc.getRawData());
      const T* wp = static_cast<const T*>(wc.getRawData());
      T* gxp = static_cast<T*>(gx.getRawData());
      conv_kernels::input_grad<T>(gp, wp, gxp, p);
    });
  }
  return rd == cd ? gx : gx.to_dtype_raii(rd);
}

Tensor conv_weight_grad(const Tensor& x, const Tensor& gy, const ConvGeometry& g) {
  const char* op = "conv_weight_grad";
  op::check_dense(x, op, "the input");
  op::check_dense(gy, op, "the output gradient");
  check_shape(x, g.input_shape(), op, "the input");
  check_shape(gy, g.output_shape(), op, "the output gradient");
  const DType rd = promote_types(x.dtype(), gy.dtype()), cd = nn::compute_dtype(rd, op);
  const Tensor xc = nn::dense_as(x, cd), gc = nn::dense_as(gy, cd);
  const Plan p = conv_kernels::make_plan(g);
  // As with the input gradient, an empty output gradient leaves gw all zeros and never calls the
  // kernel.
  const bool work = shape_numel(g.weight_shape()) > 0 && gy.numel() > 0;
  // Every path of the weight gradient writes every element itself.
  Tensor gw = Tensor::empty(g.weight_shape(), cd, op::common_device(op, {&x, &gy}), !work);
  if (work) {
    nn::dispatch_compute(cd, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* xp = static_cast<const T*>(xc.getRawData());
      const T* gp = static_cast<const T*>(gc.getRawData());
      T* gwp = static_cast<T*>(gw.getRawData());
      conv_kernels::weight_grad<T>(xp, gp, gwp, p);
    });
  }
  return rd == cd ? gw : gw.to_dtype_raii(rd);
}

}  // namespace korvi
