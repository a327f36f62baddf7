// Pooling and one-axis resampling: loops over planes, one plane per work item.
#include "korvi/ops/pool.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "axis_walk.h"
#include "nn_arguments.h"

namespace korvi {

namespace {

using nn::check_shape;
using nn::list_text;

// Rounds the quotient up for positive a and b; for example, 7 and 3 give (7 + 2) / 3 = 3.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Returns y itself when it already has dtype rd, and otherwise a converted copy. This hands the
// caller back its own dtype after the loops ran in the compute dtype.
Tensor result_as(const Tensor& y, DType rd) { return y.dtype() == rd ? y : y.to_dtype_raii(rd); }

// Half-open ranges [h0, h1) of rows and [w0, w1) of columns that one pooling window covers, with
// the padded positions cut away.
struct Win {
  int64_t h0, h1, w0, w1;  // clipped to the input
};

// The window of output (oh, ow) starts at oh * stride - pad_before. For example, with stride 2,
// padding 1 and kernel 3, output 0 starts at -1, which clips to rows [0, 2). Only the end is
// clipped to the input extent.
inline Win window(const PoolGeometry& g, int64_t oh, int64_t ow) {
  const int64_t hs = oh * g.stride[0] - g.pad_before[0], ws = ow * g.stride[1] - g.pad_before[1];
  return {std::max<int64_t>(hs, 0), std::min(hs + g.kernel[0], g.in[0]), std::max<int64_t>(ws, 0),
          std::min(ws + g.kernel[1], g.in[1])};
}

}  // namespace

// Validates the input and the arguments and fills the geometry that the pooling kernels read. All
// leading dimensions fold into planes. Each pooled axis gets a kernel, a stride and two paddings,
// which give its output extent.
PoolGeometry pool_geometry(const char* op, int dims, const Tensor& x, const PoolArgs& a) {
  op::check_dense(x, op, "the input");
  if (x.ndim() < dims + 1)
    RaiseValueError(std::string(op) + ": needs an input of at least " + std::to_string(dims + 1) +
                    " dimensions, got shape " + shape_to_string(x.shape()));
  PoolGeometry g;
  g.dims = dims;
  g.in_shape = x.shape();
  g.planes = 1;
  // Every dimension in front of the pooled ones multiplies into the plane count; for example,
  // shape [2, 3, 8, 8] with dims 2 gives 6 planes.
  for (int64_t d = 0; d < x.ndim() - dims; ++d) g.planes *= x.shape()[d];
  if (a.kernel_size.empty()) RaiseValueError(std::string(op) + ": kernel_size is empty");
  const auto k = nn::per_dim(a.kernel_size, dims, {}, op, "kernel_size");
  const auto s = nn::per_dim(a.stride, dims, k, op, "stride");
  const std::string& mode = a.padding_mode;
  // An explicit padding list is accepted only together with the mode "custom". Any other mode
  // together with a list is refused, rather than having the list ignored.
  if (mode != "custom" && !a.padding.empty())
    RaiseValueError(std::string(op) + ": a padding list " + list_text(a.padding) + " needs the mode \"custom\", got \"" +
                    mode + "\"");
  g.out_shape = IntVec(x.shape().begin(), x.shape().end() - dims);
  for (int i = 0; i < dims; ++i) {
    // The pooled axes are right-aligned into the two slots, so with dims 1 the single axis lands
    // in slot 1, the width slot that window() reads as the column range.
    const int slot = 2 - dims + i;
    const int64_t in = x.shape()[x.ndim() - dims + i];
    if (k[i] < 1) RaiseValueError(std::string(op) + ": kernel_size must be positive, got " + list_text(a.kernel_size));
    if (s[i] < 1) RaiseValueError(std::string(op) + ": stride must be positive, got " + list_text(a.stride));
    int64_t before = 0, after = 0;
    // "valid" pads nothing, so windows never reach past the input.
    if (mode == "valid") {
    } else if (mode == "same") {
      // "same" pads just enough that the output extent is ceil(in / stride). For example, in 7,
      // stride 2 and kernel 3 give total (4 - 1) * 2 + 3 - 7 = 2, split 1 before and 1 after, and
      // the output is (9 - 3) / 2 + 1 = 4. An odd total puts the extra element after.
      const int64_t total = std::max<int64_t>((ceil_div(in, s[i]) - 1) * s[i] + k[i] - in, 0);
      before = total / 2;
      after = total - before;
    } else if (mode == "custom") {
      nn::custom_padding(op, a.padding, dims, i, before, after);
      // With each side at most half the kernel, the first window keeps at least k - before >= 1
      // real elements, and the last window starts inside the input, so no window is made only of
      // padding.
      if (before < 0 || after < 0 || 2 * before > k[i] || 2 * after > k[i])
        RaiseValueError(std::string(op) + ": padding must be between 0 and half the kernel size, got " +
                        list_text(a.padding) + " for kernel_size " + list_text(a.kernel_size));
    } else {
      RaiseValueError(std::string(op) + ": unknown padding mode \"" + mode +
                      "\" (expected \"same\", \"valid\" or \"custom\")");
    }
    const int64_t padded = in + before + after;
    // A kernel wider than the padded input would leave no complete window, and the output formula
    // would give zero or less.
    if (padded < k[i])
      RaiseValueError(std::string(op) + ": the kernel (extent " + std::to_string(k[i]) +
                      ") is larger than the padded input (extent " + std::to_string(padded) + ")");
    g.in[slot] = in, g.kernel[slot] = k[i], g.stride[slot] = s[i];
    g.pad_before[slot] = before, g.pad_after[slot] = after;
    // The output extent counts the complete windows. For example, padded 8, kernel 2 and stride 2
    // give (8 - 2) / 2 + 1 = 4.
    g.out[slot] = (padded - k[i]) / s[i] + 1;
    g.out_shape.push_back(g.out[slot]);
  }
  shape_numel(g.out_shape);
  return g;
}

// Returns the maximum of each window together with its position, as a flat index h * W + c inside
// its own plane. The backward pass scatters through that index.
std::pair<Tensor, Tensor> max_pool(const Tensor& x, const PoolGeometry& g) {
  const char* op = "max_pool";
  op::check_dense(x, op, "the input");
  check_shape(x, g.in_shape, op, "the input");
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor xc = nn::dense_as(x, cd);
  Tensor y = Tensor::empty(g.out_shape, cd, op::result_device(x), false);
  Tensor idx = Tensor::empty(g.out_shape, DType::Int64, y.device(), false);
  // Plane pl of the input starts at pl * HW, and its outputs start at pl * P. Each work item takes
  // whole planes, so no two threads write the same output.
  const int64_t HW = g.in[0] * g.in[1], P = g.out[0] * g.out[1];
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xp = static_cast<const T*>(xc.getRawData());
    T* yp = static_cast<T*>(y.getRawData());
    int64_t* ip = static_cast<int64_t*>(idx.getRawData());
    parallel_for(0, g.planes, grain_for(P * g.kernel[0] * g.kernel[1]), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl) {
        const T* xs = xp + pl * HW;
        for (int64_t oh = 0; oh < g.out[0]; ++oh)
          for (int64_t ow = 0; ow < g.out[1]; ++ow) {
            const Win w = window(g, oh, ow);
            // The index starts at the window's first element, so a window holding only -infinity
            // still reports a position that lies inside its plane.
            T best = -std::numeric_limits<T>::infinity();
            int64_t at = w.h0 * g.in[1] + w.w0;
            for (int64_t h = w.h0; h < w.h1; ++h)
              for (int64_t c = w.w0; c < w.w1; ++c) {
                const T v = xs[h * g.in[1] + c];
                // The first NaN in a window wins and is kept. Once best is NaN, v > best is false
                // for every later v, and the second clause no longer holds.
                if (v > best || (std::isnan(v) && !std::isnan(best))) {
                  best = v;
                  at = h * g.in[1] + c;
                }
              }
            yp[pl * P + oh * g.out[1] + ow] = best;
            ip[pl * P + oh * g.out[1] + ow] = at;
          }
      }
    });
  });
  return {result_as(y, x.dtype()), idx};
}

// Sends each output gradient to the input element whose index max_pool recorded. When overlapping
// windows chose the same element, their gradients add up there.
Tensor max_pool_backward(const Tensor& gy, const Tensor& indices, const PoolGeometry& g) {
  const char* op = "max_pool_backward";
  op::check_dense(gy, op, "the output gradient");
  op::check_dense(indices, op, "the indices");
  check_shape(gy, g.out_shape, op, "the output gradient");
  check_shape(indices, g.out_shape, op, "the indices");
  if (indices.dtype() != DType::Int64) RaiseTypeError(std::string(op) + ": the indices must be int64");
  const DType cd = nn::compute_dtype(gy.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd), ic = nn::dense_as(indices, DType::Int64);
  // The loop only adds into gx, so it relies on gx starting at zero. Input elements that no window
  // chose keep a gradient of zero.
  Tensor gx = Tensor::empty(g.in_shape, cd, op::common_device(op, {&gy, &indices}), true);
  const int64_t HW = g.in[0] * g.in[1], P = g.out[0] * g.out[1];
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* gp = static_cast<const T*>(gc.getRawData());
    const int64_t* ip = static_cast<const int64_t*>(ic.getRawData());
    T* xp = static_cast<T*>(gx.getRawData());
    // Any thread may set the flag. It is read only after parallel_for has returned, so the error
    // is raised once, and only after every in-range index was already added.
    std::atomic<bool> bad{false};
    parallel_for(0, g.planes, grain_for(P), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl)
        for (int64_t q = 0; q < P; ++q) {
          const int64_t at = ip[pl * P + q];
          if (at < 0 || at >= HW) {
            bad = true;
            continue;
          }
          // All writes of plane pl stay inside that plane, and one thread owns it, so the += needs
          // no atomics.
          xp[pl * HW + at] += gp[pl * P + q];
        }
    });
    if (bad) RaiseIndexError(std::string(op) + ": an index lies outside its plane of " + std::to_string(HW));
  });
  return result_as(gx, gy.dtype());
}

// Divides each window's sum by the full kernel area, padded positions included. For example, a 3
// by 3 window at a corner with padding 1 covers 4 real elements, and their sum is divided by 9.
Tensor avg_pool(const Tensor& x, const PoolGeometry& g) {
  const char* op = "avg_pool";
  op::check_dense(x, op, "the input");
  check_shape(x, g.in_shape, op, "the input");
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor xc = nn::dense_as(x, cd);
  Tensor y = Tensor::empty(g.out_shape, cd, op::result_device(x), false);
  const int64_t HW = g.in[0] * g.in[1], P = g.out[0] * g.out[1];
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xp = static_cast<const T*>(xc.getRawData());
    T* yp = static_cast<T*>(y.getRawData());
    const T inv = T(1) / T(g.kernel[0] * g.kernel[1]);
    parallel_for(0, g.planes, grain_for(P * g.kernel[0] * g.kernel[1]), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl) {
        const T* xs = xp + pl * HW;
        for (int64_t oh = 0; oh < g.out[0]; ++oh)
          for (int64_t ow = 0; ow < g.out[1]; ++ow) {
            const Win w = window(g, oh, ow);
            T acc = 0;
            for (int64_t h = w.h0; h < w.h1; ++h)
              for (int64_t c = w.w0; c < w.w1; ++c) acc += xs[h * g.in[1] + c];
            yp[pl * P + oh * g.out[1] + ow] = acc * inv;
          }
      }
    });
  });
  return result_as(y, x.dtype());
}

// Spreads each output gradient in equal parts, gy / (kernel area), over the real elements of its
// window. This matches the forward division by the full area.
Tensor avg_pool_backward(const Tensor& gy, const PoolGeometry& g) {
  const char* op = "avg_pool_backward";
  op::check_dense(gy, op, "the output gradient");
  check_shape(gy, g.out_shape, op, "the output gradient");
  const DType cd = nn::compute_dtype(gy.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd);
  Tensor gx = Tensor::empty(g.in_shape, cd, op::result_device(gy), true);
  const int64_t HW = g.in[0] * g.in[1], P = g.out[0] * g.out[1];
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* gp = static_cast<const T*>(gc.getRawData());
    T* xp = static_cast<T*>(gx.getRawData());
    const T inv = T(1) / T(g.kernel[0] * g.kernel[1]);
    parallel_for(0, g.planes, grain_for(P * g.kernel[0] * g.kernel[1]), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl) {
        T* xs = xp + pl * HW;
        for (int64_t oh = 0; oh < g.out[0]; ++oh)
          for (int64_t ow = 0; ow < g.out[1]; ++ow) {
            const Win w = window(g, oh, ow);
            const T v = gp[pl * P + oh * g.out[1] + ow] * inv;
            for (int64_t h = w.h0; h < w.h1; ++h)
              for (int64_t c = w.w0; c < w.w1; ++c) xs[h * g.in[1] + c] += v;
          }
      }
    });
  });
  return result_as(gx, gy.dtype());
}

// ---- adaptive average pooling ----------------------------------------------------

namespace {

// Spatial extents of the input (H, W) and the output (Ho, Wo), and the number of planes formed by
// all leading dimensions.
struct Bins {
  int64_t H, W, Ho, Wo, planes;
};

// A single output size value is used for both axes. An empty output or an empty input extent is
// refused, so every bin below holds at least one element.
Bins adaptive_bins(const char* op, const IntVec& in_shape, const std::vector<long long>& size) {
  if (in_shape.size() < 2)
    RaiseValueError(std::string(op) + ": needs an input of at least 2 dimensions, got shape " + shape_to_string(in_shape));
  if (size.size() != 1 && size.size() != 2)
    RaiseValueError(std::string(op) + ": the output size needs 2 values (or one), got " + std::to_string(size.size()));
  Bins b{};
  b.H = in_shape[in_shape.size() - 2], b.W = in_shape.back();
  b.Ho = size[0], b.Wo = size.size() == 2 ? size[1] : size[0];
  if (b.Ho < 1 || b.Wo < 1)
    RaiseValueError(std::string(op) + ": the output size must be positive, got " + std::to_string(b.Ho) + " x " +
                    std::to_string(b.Wo));
  if (b.H < 1 || b.W < 1)
    RaiseValueError(std::string(op) + ": the input has an empty spatial extent, shape " + shape_to_string(in_shape));
  shape_numel({b.Ho, b.Wo});
  b.planes = 1;
  for (size_t d = 0; d + 2 < in_shape.size(); ++d) b.planes *= in_shape[d];
  return b;
}

// A bin runs from floor(i * in / out) to ceil((i + 1) * in / out). For example, in 5 and out 3
// give [0, 2), [1, 4) and [3, 5), so neighbouring bins may share elements and together they cover
// every one.
inline int64_t bin_start(int64_t i, int64_t in, int64_t out) { return (i * in) / out; }
inline int64_t bin_end(int64_t i, int64_t in, int64_t out) { return ((i + 1) * in + out - 1) / out; }

}  // namespace

Tensor adaptive_avg_pool2d(const Tensor& x, const std::vector<long long>& size) {
  const char* op = "adaptive_avg_pool2d";
  op::check_dense(x, op, "the input");
  const Bins b = adaptive_bins(op, x.shape(), size);
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor xc = nn::dense_as(x, cd);
  IntVec os(x.shape().begin(), x.shape().end() - 2);
  os.push_back(b.Ho);
  os.push_back(b.Wo);
  Tensor y = Tensor::empty(os, cd, op::result_device(x), false);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xp = static_cast<const T*>(xc.getRawData());
    T* yp = static_cast<T*>(y.getRawData());
    parallel_for(0, b.planes, grain_for(b.H * b.W), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl)
        for (int64_t i = 0; i < b.Ho; ++i) {
          const int64_t h0 = bin_start(i, b.H, b.Ho), h1 = bin_end(i, b.H, b.Ho);
          for (int64_t j = 0; j < b.Wo; ++j) {
            const int64_t w0 = bin_start(j, b.W, b.Wo), w1 = bin_end(j, b.W, b.Wo);
            T acc = 0;
            for (int64_t h = h0; h < h1; ++h)
              for (int64_t w = w0; w < w1; ++w) acc += xp[(pl * b.H + h) * b.W + w];
            // Each bin divides by its own element count, so bins of different sizes each produce a
            // true mean.
            yp[(pl * b.Ho + i) * b.Wo + j] = acc / T((h1 - h0) * (w1 - w0));
          }
        }
    });
  });
  return result_as(y, x.dtype());
}

Tensor adaptive_avg_pool2d_backward(const Tensor& gy, const IntVec& in_shape) {
  const char* op = "adaptive_avg_pool2d_backward";
  op::check_dense(gy, op, "the output gradient");
  // The rank must match the input shape before the last two extents of gy are taken as the output
  // size.
  if (gy.ndim() != int64_t(in_shape.size()) || gy.ndim() < 2)
    RaiseValueError(std::string(op) + ": output gradient of shape " + shape_to_string(gy.shape()) +
                    " for an input of shape " + shape_to_string(in_shape));
  const Bins b = adaptive_bins(op, in_shape, {gy.shape()[gy.ndim() - 2], gy.shape().back()});
  IntVec os(in_shape.begin(), in_shape.end() - 2);
  os.push_back(b.Ho);
  os.push_back(b.Wo);
  // The leading dimensions of gy must equal those of in_shape, since only the last two were used
  // to build the bins.
  check_shape(gy, os, op, "the output gradient");
  const DType cd = nn::compute_dtype(gy.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd);
  // Bins may overlap and the loop accumulates, so gx has to start at zero. An input element in two
  // bins receives a share from each of them.
  Tensor gx = Tensor::empty(in_shape, cd, op::result_device(gy), true);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* gp = static_cast<const T*>(gc.getRawData());
    T* xp = static_cast<T*>(gx.getRawData());
    parallel_for(0, b.planes, grain_for(b.H * b.W), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl)
        for (int64_t i = 0; i < b.Ho; ++i) {
          const int64_t h0 = bin_start(i, b.H, b.Ho), h1 = bin_end(i, b.H, b.Ho);
          for (int64_t j = 0; j < b.Wo; ++j) {
            const int64_t w0 = bin_start(j, b.W, b.Wo), w1 = bin_end(j, b.W, b.Wo);
            const T v = gp[(pl * b.Ho + i) * b.Wo + j] / T((h1 - h0) * (w1 - w0));
            for (int64_t h = h0; h < h1; ++h)
              for (int64_t w = w0; w < w1; ++w) xp[(pl * b.H + h) * b.W + w] += v;
          }
        }
    });
  });
  return result_as(gx, gy.dtype());
}

// ---- one-axis resampling ------------------------------------------------------------

ResampleTaps interpolation_taps(const std::string& mode, int64_t in, int64_t out, double scale, bool align_corners) {
  // Builds, for each output position j, `width` input indices and weights at j * width: 1 for
  // nearest, 2 for linear and 4 for bicubic. resample_axis then applies them along one axis.
  ResampleTaps t;
  t.in = in, t.out = out;
  const bool nearest = mode == "nearest";
  const bool cubic = mode == "bicubic";
  const bool linear = mode == "linear" || mode == "bilinear" || mode == "trilinear";
  if (!nearest && !cubic && !linear)
    RaiseValueError("interpolate: unknown mode \"" + mode +
                    "\" (expected \"nearest\", \"linear\", \"bilinear\", \"trilinear\" or \"bicubic\")");
  t.width = nearest ? 1 : linear ? 2 : 4;
  t.index.resize(size_t(out * t.width));
  t.weight.resize(size_t(out * t.width));
  auto clampi = [in](int64_t i) { return std::clamp<int64_t>(i, 0, in - 1); };
  for (int64_t j = 0; j < out; ++j) {
    int64_t* ix = t.index.data() + j * t.width;
    double* wt = t.weight.data() + j * t.width;
    if (nearest) {
      // Nearest takes floor(j / scale), capped at the last input. For example, with scale 2,
      // output 3 reads input 1.
      ix[0] = std::min<int64_t>(static_cast<int64_t>(std::floor(double(j) * (1.0 / scale))), in - 1);
      wt[0] = 1.0;
      continue;
    }
    double src;
    if (align_corners)
      src = out > 1 ? double(j) * double(in - 1) / double(out - 1) : 0.0;
    else
      src = (double(j) + 0.5) * (1.0 / scale) - 0.5;
    if (linear) {
      // A negative source is moved to 0, so the first outputs copy input 0 instead of blending
      // with an index below it.
      if (!align_corners && src < 0) src = 0;
      const int64_t i0 = std::min<int64_t>(static_cast<int64_t>(std::floor(src)), in - 1);
      const double l = std::clamp(src - double(i0), 0.0, 1.0);
      // At the last input both taps read in - 1, so the weights still add up to the value of that
      // edge element.
      ix[0] = i0, ix[1] = std::min(i0 + 1, in - 1);
      wt[0] = 1.0 - l, wt[1] = l;
    } else {
      // Cubic convolution with A = -0.75; taps beyond the edge read the edge.
      const double fl = std::floor(src), x = src - fl;
      const int64_t i = static_cast<int64_t>(fl);
      const double A = -0.75;
      // near covers distances up to 1 and far covers distances from 1 to 2. At x = 0 the four
      // weights are 0, 1, 0, 0, so a source on an input sample reproduces it.
      auto near = [A](double d) { return ((A + 2) * d - (A + 3)) * d * d + 1; };
      auto far = [A](double d) { return ((A * d - 5 * A) * d + 8 * A) * d - 4 * A; };
      wt[0] = far(x + 1), wt[1] = near(x), wt[2] = near(1 - x), wt[3] = far(2 - x);
      // The taps run from i - 1 to i + 2. Clamping makes taps past either edge reread the edge
      // element while keeping their weights.
      for (int k = 0; k < 4; ++k) ix[k] = clampi(i - 1 + k);
    }
  }
  return t;
}

namespace {

// The axis lies in `t` and has the taps' extent; the split around it comes
// from the axis walker (memory_split) once the operand is dense.
void check_axis(const char* op, const Tensor& t, int64_t axis, int64_t len) {
  // Checks that the axis exists and that its extent equals the side of the taps it will be read
  // through: taps.in forward and taps.out backward.
  if (axis < 0 || axis >= t.ndim())
    RaiseIndexError(std::string(op) + ": axis " + std::to_string(axis) + " out of range for shape " +
                    shape_to_string(t.shape()));
  if (t.shape()[axis] != len)
    RaiseValueError(std::string(op) + ": axis " + std::to_string(axis) + " has extent " +
                    std::to_string(t.shape()[axis]) + ", expected " + std::to_string(len));
}

// Checks that the tap arrays match in, out and width, and that every index lies inside the axis.
// The loops below index without bounds checks.
void check_taps(const char* op, const ResampleTaps& t) {
  if (t.in < 1 || t.out < 0 || t.width < 1 || t.index.size() != size_t(t.out * t.width) ||
      t.weight.size() != t.index.size())
    RaiseValueError(std::string(op) + ": inconsistent resampling taps");
  for (int64_t i : t.index)
    if (i < 0 || i >= t.in) RaiseIndexError(std::string(op) + ": a resampling tap lies outside the axis");
}

}  // namespace

// Applies the taps along one axis. Memory is addressed as outer blocks, each holding `extent` rows
// of `inner` contiguous elements, and output row (o, j) is the weighted sum of the input rows
// named by its taps.
Tensor resample_axis(const Tensor& x, int64_t axis, const ResampleTaps& taps) {
  const char* op = "interpolate";
  op::check_dense(x, op, "the input");
  check_taps(op, taps);
  check_axis(op, x, axis, taps.in);
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor xc = nn::dense_as(x, cd);
  const op::AxisSplit v = op::memory_split(xc, axis);
  IntVec os = x.shape();
  os[axis] = taps.out;
  // Each output row is built by += over its taps, so y must start at zero.
  Tensor y = Tensor::empty(os, cd, op::result_device(x), true);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xp = static_cast<const T*>(xc.getRawData());
    T* yp = static_cast<T*>(y.getRawData());
    // Work items are output rows r = o * out + j. Every row is written only by the thread that
    // owns r.
    parallel_for(0, v.outer * taps.out, grain_for(v.inner * taps.width), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t o = r / taps.out, j = r % taps.out;
        T* dst = yp + r * v.inner;
        for (int64_t k = 0; k < taps.width; ++k) {
          const T w = T(taps.weight[j * taps.width + k]);
          const T* src = xp + (o * taps.in + taps.index[j * taps.width + k]) * v.inner;
          for (int64_t q = 0; q < v.inner; ++q) dst[q] += w * src[q];
        }
      }
    });
  });
  return result_as(y, x.dtype());
}

Tensor resample_axis_backward(const Tensor& gy, int64_t axis, const ResampleTaps& taps) {
  const char* op = "interpolate_backward";
  op::check_dense(gy, op, "the output gradient");
  check_taps(op, taps);
  check_axis(op, gy, axis, taps.out);
  const DType cd = nn::compute_dtype(gy.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd);
  const op::AxisSplit v = op::memory_split(gc, axis);
  IntVec is = gy.shape();
  is[axis] = taps.in;
  Tensor gx = Tensor::empty(is, cd, op::result_device(gy), true);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* gp = static_cast<const T*>(gc.getRawData());
    T* xp = static_cast<T*>(gx.getRawData());
    // One outer slice per work item: the taps of different outputs may hit
    // the same input row.
    parallel_for(0, v.outer, grain_for(taps.out * v.inner * taps.width), [&](int64_t o0, int64_t o1) {
      for (int64_t o = o0; o < o1; ++o)
        for (int64_t j = 0; j < taps.out; ++j) {
          const T* src = gp + (o * taps.out + j) * v.inner;
          for (int64_t k = 0; k < taps.width; ++k) {
            const T w = T(taps.weight[j * taps.width + k]);
            // Different j may name the same input row, so the accumulation into dst depends on one
            // thread owning all of slice o.
            T* dst = xp + (o * taps.in + taps.index[j * taps.width + k]) * v.inner;
            for (int64_t q = 0; q < v.inner; ++q) dst[q] += w * src[q];
          }
        }
    });
  });
  return result_as(gx, gy.dtype());
}

}  // namespace korvi
