// Normalisation kernels. Layer and group normalisation share one row kernel:
// the input is rows of M = Cg * S contiguous elements, one row per
// statistics group, whose affine channel is (row % G) * Cg + i / S (layer
// normalisation: G = 1, Cg = M, S = 1). Batch normalisation walks one channel
// per work item. Statistics accumulate in double.
#include "korvi/ops/norm.h"

#include <cmath>

#include "korvi/cpu_features.h"
#include "nn_arguments.h"
#include "op_plan.h"

namespace korvi {

namespace {

// Undefined tensors stand for absent optional inputs and pass unchecked; a defined one must be
// dense and have exactly the given shape.
void check_param(const Tensor& t, const IntVec& shape, const char* op, const char* role) {
  if (!t.defined()) return;
  op::check_dense(t, op, role);
  nn::check_shape(t, shape, op, role);
}

// An undefined tensor yields nullptr, which the kernels read as "no weight" (scale 1) or "no bias"
// (shift 0).
template <typename T>
const T* ptr(const Tensor& t) {
  return t.defined() ? static_cast<const T*>(t.getRawData()) : nullptr;
}

// Keeps an absent parameter absent, so ptr still gives nullptr after the dtype conversion.
Tensor as_compute(const Tensor& t, DType cd) { return t.defined() ? nn::dense_as(t, cd) : Tensor(); }

// Converts only when the dtypes differ; otherwise the same tensor is returned.
Tensor result_as(const Tensor& y, DType rd) { return y.dtype() == rd ? y : y.to_dtype_raii(rd); }

struct Rows {
  // Each row holds M = Cg * S elements. Example: group norm on x (2, 6, 4, 4) with 3 groups gives
  // R = 6, G = 3, Cg = 2, S = 16, M = 32; row 4 is group 4 % 3 = 1, so its channels start at 1 * 2
  // = 2.
  int64_t R, G, Cg, S;
};

// Elements per block of a row sum in the element type (norm_kernels.inc).
constexpr int64_t kSumBlock = 4096;

// The inner loops twice on x86-64 (baseline and AVX2 with FMA), picked once
// per process from the processor's features.
namespace base {
#define KORVI_NORM_TARGET
#include "norm_kernels.inc"
#undef KORVI_NORM_TARGET
}  // namespace base
#if defined(__x86_64__) && defined(__GNUC__)
namespace wide {
// Compiles this second copy of the kernels with AVX2 and FMA instructions enabled; it is reached
// only when wide_cpu reports both features.
#define KORVI_NORM_TARGET __attribute__((target("avx2,fma")))
#include "norm_kernels.inc"
#undef KORVI_NORM_TARGET
}  // namespace wide
bool wide_cpu() {
  // A function-local static is initialised once, thread-safely, so the feature query runs a single
  // time per process.
  static const bool has = cpu::has_avx2() && cpu::has_fma();
  return has;
}
// Both namespaces define the same kernel signatures, so the wrappers below forward unchanged to
// whichever copy the processor supports.
#define KORVI_NORM_CALL(name, ...) (wide_cpu() ? wide::name(__VA_ARGS__) : base::name(__VA_ARGS__))
#else
#define KORVI_NORM_CALL(name, ...) base::name(__VA_ARGS__)
#endif

template <typename T>
double sum_of(const T* x, int64_t n) { return KORVI_NORM_CALL(sum_of, x, n); }
template <typename T>
double squared_deviation(const T* x, int64_t n, double m) { return KORVI_NORM_CALL(squared_deviation, x, n, m); }
template <typename T>
void grad_sums(const T* g, const T* x, int64_t n, double m, double rs, double& sg, double& sgx) {
  KORVI_NORM_CALL(grad_sums, g, x, n, m, rs, sg, sgx);
}
template <typename T>
void input_grad_run(const T* g, const T* x, T* gx, int64_t n, double m, double rs, double wc, double A, double B) {
  KORVI_NORM_CALL(input_grad_run, g, x, gx, n, m, rs, wc, A, B);
}
template <typename T>
void affine_run(const T* x, T* y, int64_t n, T sc, T sh) { KORVI_NORM_CALL(affine_run, x, y, n, sc, sh); }
template <typename T>
void element_affine_row(const T* x, T* y, int64_t n, T m, T rs, const T* w, const T* b) {
  KORVI_NORM_CALL(element_affine_row, x, y, n, m, rs, w, b);
}
template <typename T>
void element_backward_row(const T* x, const T* g, const T* w, int64_t n, double m, double rs, T* pw, T* pb, T* gx) {
  KORVI_NORM_CALL(element_backward_row, x, g, w, n, m, rs, pw, pb, gx);
}

// Chunks of rows for the parameter gradients' partial sums: a count from the
// row count alone, so the sums do not depend on the thread count.
constexpr int64_t kRowChunks = 32;

// Each row gets its mean as sum / M, then its biased variance from squared deviations about that
// mean in a second pass. Both are stored in T, and y = (x - mean) * rstd * w + b.
template <typename T>
void rows_forward(const T* x, const T* w, const T* b, T* y, T* mean, T* rstd, const Rows& k, double eps) {
  const int64_t M = k.Cg * k.S;
  parallel_for(0, k.R, grain_for(M), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * M;
      T* yr = y + r * M;
      // An empty row (M = 0) gets mean 0 and variance 0, so its rstd is 1 / sqrt(eps) and nothing
      // is divided by zero.
      const double m = M ? sum_of(xr, M) / double(M) : 0.0;
      const double v = squared_deviation(xr, M, m);
      const double rs = 1.0 / std::sqrt((M ? v / double(M) : 0.0) + eps);
      mean[r] = T(m);
      rstd[r] = T(rs);
      // First affine channel of this row. Example: G = 3, Cg = 2, r = 4 gives c0 = 2.
      const int64_t c0 = (r % k.G) * k.Cg;
      // With S == 1 every element has its own weight and bias, so the element-wise kernel takes
      // the whole row at once.
      if (k.S == 1) {
        element_affine_row(xr, yr, M, T(m), T(rs), w ? w + c0 : nullptr, b ? b + c0 : nullptr);
        continue;
      }
      // Otherwise each channel's S elements share one scale and shift: y = x * sc + sh with sc =
      // rstd * w and sh = b - mean * sc, which equals (x - mean) * rstd * w + b.
      for (int64_t j = 0; j < k.Cg; ++j) {
        const T sc = T(rs) * (w ? w[c0 + j] : T(1));
        const T sh = (b ? b[c0 + j] : T(0)) - T(m) * sc;
        affine_run(xr + j * k.S, yr + j * k.S, k.S, sc, sh);
      }
    }
  });
}

// When any parameter gradient is wanted, rows are split into min(max(R, 1), 32) chunks, each with
// its own double partial sums. The partials are added in chunk order afterwards, so gw and gb do
// not depend on how parallel_for spreads the chunks. Without parameter gradients, each row is its
// own work item.
template <typename T>
void rows_backward(const T* gy, const T* x, const T* mean, const T* rstd, const T* w, T* gx, T* gw, T* gb,
                   const Rows& k) {
  const int64_t M = k.Cg * k.S, C = k.G * k.Cg;
  const bool params = gw || gb;
  const int64_t nch = params ? std::clamp<int64_t>(k.R, 1, kRowChunks) : k.R;
  // Layout per chunk ch: weight sums at ch * 2C + c, bias sums at ch * 2C + C + c.
  std::vector<double> part(params ? size_t(nch * 2 * C) : 0, 0.0);
  parallel_for(0, nch, 1, [&](int64_t ch0, int64_t ch1) {
    // Per-element parameter sums of a chunk's rows in T, added to the double
    // partials once per chunk.
    std::vector<T> rowpart(params && k.S == 1 ? size_t(2 * C) : 0);
    T* tp = rowpart.empty() ? nullptr : rowpart.data();
    for (int64_t ch = ch0; ch < ch1; ++ch) {
      // Chunk bounds. Example: R = 100 with 32 chunks makes chunk 0 rows [0, 3) and chunk 1 rows
      // [3, 6); together the chunks cover every row exactly once.
      const int64_t ra = params ? ch * k.R / nch : ch, rb = params ? (ch + 1) * k.R / nch : ch + 1;
      double* pw = params ? part.data() + ch * 2 * C : nullptr;
      // rowpart is reused across chunks handled by the same task, so it must be cleared before
      // each chunk.
      if (tp) std::fill(rowpart.begin(), rowpart.end(), T(0));
      for (int64_t r = ra; r < rb; ++r) {
        const T* xr = x + r * M;
        const T* gr = gy + r * M;
        const double m = double(mean[r]), rs = double(rstd[r]);
        const int64_t c0 = (r % k.G) * k.Cg;
        if (k.S == 1) {
          // One parameter per element (layer normalisation).
          element_backward_row(xr, gr, w ? w + c0 : nullptr, M, m, rs, tp ? tp + c0 : nullptr,
                               tp ? tp + C + c0 : nullptr, gx ? gx + r * M : nullptr);
          continue;
        }
        // A and B collect the weight-scaled sums sg and sgx over the whole row. sg feeds the bias
        // gradient and sgx the weight gradient.
        double A = 0, B = 0;
        for (int64_t j = 0; j < k.Cg; ++j) {
          const double wc = w ? double(w[c0 + j]) : 1.0;
          double sg, sgx;
          grad_sums(gr + j * k.S, xr + j * k.S, k.S, m, rs, sg, sgx);
          A += wc * sg;
          B += wc * sgx;
          if (pw) {
            pw[c0 + j] += sgx;
            pw[C + c0 + j] += sg;
          }
        }
        if (!gx) continue;
        // Turns the row sums into means over the M elements before each element's input gradient
        // uses them.
        A /= double(M);
        B /= double(M);
        T* gxr = gx + r * M;
        for (int64_t j = 0; j < k.Cg; ++j)
          input_grad_run(gr + j * k.S, xr + j * k.S, gxr + j * k.S, k.S, m, rs, w ? double(w[c0 + j]) : 1.0, A, B);
      }
      // Moves the chunk's T sums into the double partials. The weight half sits at [0, C) and the
      // bias half at [C, 2C), matching the tp + c0 and tp + C + c0 offsets above.
      if (tp)
        for (int64_t c = 0; c < 2 * C; ++c) pw[c] += double(tp[c]);
    }
  });
  if (!params) return;
  // Fixed reduction order over chunks 0 .. nch - 1 for each affine channel.
  for (int64_t c = 0; c < C; ++c) {
    double sw = 0, sb = 0;
    for (int64_t ch = 0; ch < nch; ++ch) {
      sw += part[size_t(ch * 2 * C + c)];
      sb += part[size_t(ch * 2 * C + C + c)];
    }
    if (gw) gw[c] = T(sw);
    if (gb) gb[c] = T(sb);
  }
}

// Computes in the compute dtype and allocates on the operands' common device. Only y is converted
// back to x's dtype; mean and rstd stay in the compute dtype.
NormResult rows_norm(const char* op, const Tensor& x, const Tensor& w, const Tensor& b, const Rows& k,
                     const IntVec& stat_shape, double eps) {
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor xc = nn::dense_as(x, cd), wc = as_compute(w, cd), bc = as_compute(b, cd);
  const int64_t dev = op::common_device(op, {&x, &w, &b});
  Tensor y = Tensor::empty(x.shape(), cd, dev, false);
  Tensor mean = Tensor::empty(stat_shape, cd, dev, false), rstd = Tensor::empty(stat_shape, cd, dev, false);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    rows_forward<T>(ptr<T>(xc), ptr<T>(wc), ptr<T>(bc), static_cast<T*>(y.getRawData()),
                    static_cast<T*>(mean.getRawData()), static_cast<T*>(rstd.getRawData()), k, eps);
  });
  return {result_as(y, x.dtype()), mean, rstd};
}

// Both statistics must be present, because check_param alone lets undefined tensors through. gw
// and gb are always allocated, so the kernel always computes the parameter sums. Parameter
// gradients take the weight's dtype, or x's dtype when there is no weight.
NormResult rows_norm_backward(const char* op, const Tensor& gy, const Tensor& x, const Tensor& mean,
                              const Tensor& rstd, const Tensor& w, const Rows& k, const IntVec& stat_shape,
                              const IntVec& param_shape) {
  op::check_dense(gy, op, "the output gradient");
  if (gy.shape() != x.shape())
    RaiseValueError(std::string(op) + ": output gradient of shape " + shape_to_string(gy.shape()) +
                    " for an input of shape " + shape_to_string(x.shape()));
  check_param(mean, stat_shape, op, "the mean");
  check_param(rstd, stat_shape, op, "the inverse deviation");
  if (!mean.defined() || !rstd.defined()) RaiseValueError(std::string(op) + ": needs the forward's statistics");
  check_param(w, param_shape, op, "the weight");
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd), xc = nn::dense_as(x, cd), mc = nn::dense_as(mean, cd),
               rc = nn::dense_as(rstd, cd), wc = as_compute(w, cd);
  const int64_t dev = op::common_device(op, {&gy, &x, &mean, &rstd, &w});
  Tensor gx = Tensor::empty(x.shape(), cd, dev, false);
  Tensor gw = Tensor::empty(param_shape, cd, dev, false), gb = Tensor::empty(param_shape, cd, dev, false);
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    rows_backward<T>(ptr<T>(gc), ptr<T>(xc), ptr<T>(mc), ptr<T>(rc), ptr<T>(wc), static_cast<T*>(gx.getRawData()),
                     static_cast<T*>(gw.getRawData()), static_cast<T*>(gb.getRawData()), k);
  });
  const DType pd = w.defined() ? w.dtype() : x.dtype();
  return {result_as(gx, x.dtype()), result_as(gw, pd), result_as(gb, pd)};
}

// normalized_shape must equal the trailing axes of x. Rows span the leading axes, with one
// statistics group and D channels of one element each. Example: x (4, 10, 8) with {10, 8} gives
// stat_shape {4} and Rows {4, 1, 80, 1}.
Rows layer_rows(const char* op, const Tensor& x, const std::vector<long long>& ns, IntVec& stat_shape) {
  op::check_dense(x, op, "the input");
  if (ns.empty() || ns.size() > size_t(x.ndim()))
    RaiseValueError(std::string(op) + ": normalized_shape needs between 1 and " + std::to_string(x.ndim()) +
                    " extents for an input of shape " + shape_to_string(x.shape()));
  const size_t lead = size_t(x.ndim()) - ns.size();
  int64_t D = 1;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (x.shape()[lead + i] != ns[i])
      RaiseValueError(std::string(op) + ": normalized_shape does not match the last axes of the input of shape " +
                      shape_to_string(x.shape()));
    D *= ns[i];
  }
  stat_shape = IntVec(x.shape().begin(), x.shape().begin() + long(lead));
  return {shape_numel(stat_shape), 1, D, 1};
}

// Splits C channels into groups of C / groups per sample and folds all trailing axes into S.
// Statistics are kept per sample and group.
Rows group_rows(const char* op, const Tensor& x, int64_t groups, IntVec& stat_shape) {
  op::check_dense(x, op, "the input");
  if (x.ndim() < 2)
    RaiseValueError(std::string(op) + ": needs an input (N, C, ...), got shape " + shape_to_string(x.shape()));
  const int64_t N = x.shape()[0], C = x.shape()[1];
  if (groups < 1 || C % groups)
    RaiseValueError(std::string(op) + ": groups " + std::to_string(groups) + " must be positive and divide the " +
                    std::to_string(C) + " channels");
  int64_t S = 1;
  for (int64_t d = 2; d < x.ndim(); ++d) S *= x.shape()[d];
  stat_shape = {N, groups};
  return {N * groups, groups, C / groups, S};
}

IntVec as_intvec(const std::vector<long long>& v) { return IntVec(v.begin(), v.end()); }

// ---- batch normalisation ----------------------------------------------------------

struct Channels {
  // Element (n, c, s) lives at (n * C + c) * S + s, so one channel's values form N separate runs
  // of S.
  int64_t N, C, S;
};

Channels channels_of(const char* op, const Tensor& x) {
  op::check_dense(x, op, "the input");
  if (x.ndim() < 2)
    RaiseValueError(std::string(op) + ": needs an input (N, C, ...), got shape " + shape_to_string(x.shape()));
  int64_t S = 1;
  for (int64_t d = 2; d < x.ndim(); ++d) S *= x.shape()[d];
  return {x.shape()[0], x.shape()[1], S};
}

// Running statistics are blended with fractional weights in place, so a non-floating tensor is
// rejected.
void check_running(const Tensor& t, int64_t C, const char* op, const char* role) {
  check_param(t, {C}, op, role);
  if (t.defined() && !is_floating(t.dtype()))
    RaiseTypeError(std::string(op) + ": " + role + " must be a floating tensor");
}

// running = momentum * running + (1 - momentum) * batch, written in place.
void update_running(const Tensor& running, const std::vector<double>& batch, double momentum) {
  // A contiguous float64 copy lets the old values be read linearly. Example: old 1.0, batch 2.0,
  // momentum 0.9 gives 0.9 + 0.1 * 2.0 = 1.1.
  const Tensor old = running.to_dtype_raii(DType::Float64).contiguous_raii();
  const double* o = static_cast<const double*>(old.getRawData());
  Tensor next = Tensor::empty(running.shape(), DType::Float64, running.device(), false);
  double* n = static_cast<double*>(next.getRawData());
  for (size_t c = 0; c < batch.size(); ++c) n[c] = momentum * o[c] + (1.0 - momentum) * batch[c];
  Tensor target = running;  // a handle on the same memory
  target.copy_(next);
}

}  // namespace

// Rows and the input are validated first; the weight and bias must have exactly the
// normalized_shape.
NormResult layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, const std::vector<long long>& normalized_shape,
                      double eps) {
  const char* op = "layer_norm";
  IntVec stat;
  const Rows k = layer_rows(op, x, normalized_shape, stat);
  check_param(w, as_intvec(normalized_shape), op, "the weight");
  check_param(b, as_intvec(normalized_shape), op, "the bias");
  return rows_norm(op, x, w, b, k, stat, eps);
}

// The weight's shape is checked in rows_norm_backward against normalized_shape.
NormResult layer_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean, const Tensor& rstd,
                               const Tensor& w, const std::vector<long long>& normalized_shape) {
  const char* op = "layer_norm_backward";
  IntVec stat;
  const Rows k = layer_rows(op, x, normalized_shape, stat);
  return rows_norm_backward(op, gy, x, mean, rstd, w, k, stat, as_intvec(normalized_shape));
}

// Weight and bias are per channel (C values), not per group.
NormResult group_norm(const Tensor& x, const Tensor& w, const Tensor& b, int64_t groups, double eps) {
  const char* op = "group_norm";
  IntVec stat;
  const Rows k = group_rows(op, x, groups, stat);
  check_param(w, {x.shape()[1]}, op, "the weight");
  check_param(b, {x.shape()[1]}, op, "the bias");
  return rows_norm(op, x, w, b, k, stat, eps);
}

NormResult group_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean, const Tensor& rstd,
                               const Tensor& w, int64_t groups) {
  const char* op = "group_norm_backward";
  IntVec stat;
  const Rows k = group_rows(op, x, groups, stat);
  return rows_norm_backward(op, gy, x, mean, rstd, w, k, stat, {x.shape()[1]});
}

// Per channel, statistics span all N * S values. In training they come from the batch and update
// the running tensors after the kernel; in evaluation the running mean and variance are used
// instead.
NormResult batch_norm(const Tensor& x, const Tensor& running_mean, const Tensor& running_var, const Tensor& w,
                      const Tensor& b, bool training, double momentum, double eps) {
  const char* op = "batch_norm";
  const Channels ch = channels_of(op, x);
  check_param(w, {ch.C}, op, "the weight");
  check_param(b, {ch.C}, op, "the bias");
  check_running(running_mean, ch.C, op, "the running mean");
  check_running(running_var, ch.C, op, "the running variance");
  const int64_t M = ch.N * ch.S;
  // Training always needs at least one value per channel. It needs at least two when the running
  // variance is updated, because that update divides by M - 1. Example: M = 1 with no running
  // variance passes, giving variance 0.
  if (training && M < 2 && (running_var.defined() || M < 1))
    RaiseValueError(std::string(op) + ": training needs more than one value per channel, got input of shape " +
                    shape_to_string(x.shape()));
  if (!training && (!running_mean.defined() || !running_var.defined()))
    RaiseValueError(std::string(op) + ": evaluation needs the running mean and variance");
  // Training writes both: one memory for the two would keep only the variance.
  if (training && running_mean.defined() && running_var.defined() && korvi::op::elements_overlap(running_mean, running_var))
    RaiseValueError(std::string(op) + ": the running mean and the running variance overlap in memory; each "
                    "needs its own tensor");
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor xc = nn::dense_as(x, cd), wc = as_compute(w, cd), bc = as_compute(b, cd);
  const int64_t dev = op::common_device(op, {&x, &running_mean, &running_var, &w, &b});
  Tensor y = Tensor::empty(x.shape(), cd, dev, false);
  Tensor mean = Tensor::empty({ch.C}, cd, dev, false), rstd = Tensor::empty({ch.C}, cd, dev, false);
  // bm and bv hold each channel's mean and biased variance in double. Each channel is written by
  // the one work item that owns it, so the parallel loop needs no locking.
  std::vector<double> bm(size_t(ch.C)), bv(size_t(ch.C));
  if (!training) {
    const Tensor rm = running_mean.to_dtype_raii(DType::Float64).contiguous_raii();
    const Tensor rv = running_var.to_dtype_raii(DType::Float64).contiguous_raii();
    std::copy_n(static_cast<const double*>(rm.getRawData()), ch.C, bm.begin());
    std::copy_n(static_cast<const double*>(rv.getRawData()), ch.C, bv.begin());
  }
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xp = ptr<T>(xc);
    const T* wp = ptr<T>(wc);
    const T* bp = ptr<T>(bc);
    T* yp = static_cast<T*>(y.getRawData());
    T* mp = static_cast<T*>(mean.getRawData());
    T* rp = static_cast<T*>(rstd.getRawData());
    // One channel per iteration. Its values are gathered from N runs of S that are C * S elements
    // apart.
    parallel_for(0, ch.C, grain_for(M), [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        if (training) {
          double s = 0;
          // Two passes, as in the row kernel: the mean over all N runs first, then the squared
          // deviations about it.
          for (int64_t n = 0; n < ch.N; ++n) s += sum_of(xp + (n * ch.C + c) * ch.S, ch.S);
          const double m = s / double(M);
          double v = 0;
          for (int64_t n = 0; n < ch.N; ++n) v += squared_deviation(xp + (n * ch.C + c) * ch.S, ch.S, m);
          bm[size_t(c)] = m;
          bv[size_t(c)] = v / double(M);
        }
        const double rs = 1.0 / std::sqrt(bv[size_t(c)] + eps);
        mp[c] = T(bm[size_t(c)]);
        rp[c] = T(rs);
        // The shift is built from the scale after rounding to T, so x = mean maps to the bias as
        // closely as T allows.
        const T sc = T(rs * (wp ? double(wp[c]) : 1.0));
        const T sh = T((bp ? double(bp[c]) : 0.0) - bm[size_t(c)] * double(sc));
        for (int64_t n = 0; n < ch.N; ++n) {
          const T* xr = xp + (n * ch.C + c) * ch.S;
          T* yr = yp + (n * ch.C + c) * ch.S;
          affine_run(xr, yr, ch.S, sc, sh);
        }
      }
    });
  });
  // The running variance receives the unbiased variance bv * M / (M - 1). Example: M = 4, bv =
  // 0.75 gives 1.0. The check above guarantees M >= 2 here.
  if (training) {
    if (running_mean.defined()) update_running(running_mean, bm, momentum);
    if (running_var.defined()) {
      std::vector<double> unbiased(bv);
      for (double& v : unbiased) v *= double(M) / double(M - 1);
      update_running(running_var, unbiased, momentum);
    }
  }
  // In evaluation, mean and rstd are the running statistics as used, converted to the compute
  // dtype.
  return {result_as(y, x.dtype()), mean, rstd};
}

// In training the batch statistics depend on x, so A and B carry the weight-scaled means of sg and
// sgx into the input gradient. In evaluation they are 0, because the statistics are constants.
NormResult batch_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean, const Tensor& rstd,
                               const Tensor& w, bool training) {
  const char* op = "batch_norm_backward";
  const Channels ch = channels_of(op, x);
  op::check_dense(gy, op, "the output gradient");
  if (gy.shape() != x.shape())
    RaiseValueError(std::string(op) + ": output gradient of shape " + shape_to_string(gy.shape()) +
                    " for an input of shape " + shape_to_string(x.shape()));
  if (!mean.defined() || !rstd.defined()) RaiseValueError(std::string(op) + ": needs the forward's statistics");
  check_param(mean, {ch.C}, op, "the mean");
  check_param(rstd, {ch.C}, op, "the inverse deviation");
  check_param(w, {ch.C}, op, "the weight");
  const DType cd = nn::compute_dtype(x.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd), xc = nn::dense_as(x, cd), mc = nn::dense_as(mean, cd),
               rc = nn::dense_as(rstd, cd), wc = as_compute(w, cd);
  const int64_t dev = op::common_device(op, {&gy, &x, &mean, &rstd, &w});
  Tensor gx = Tensor::empty(x.shape(), cd, dev, false);
  Tensor gw = Tensor::empty({ch.C}, cd, dev, false), gb = Tensor::empty({ch.C}, cd, dev, false);
  const int64_t M = ch.N * ch.S;
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T *gp = ptr<T>(gc), *xp = ptr<T>(xc), *mp = ptr<T>(mc), *rp = ptr<T>(rc), *wp = ptr<T>(wc);
    T* gxp = static_cast<T*>(gx.getRawData());
    T* gwp = static_cast<T*>(gw.getRawData());
    T* gbp = static_cast<T*>(gb.getRawData());
    parallel_for(0, ch.C, grain_for(M), [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        const double m = double(mp[c]), rs = double(rp[c]), wcv = wp ? double(wp[c]) : 1.0;
        double sg = 0, sgx = 0;
        for (int64_t n = 0; n < ch.N; ++n) {
          double a, b;
          grad_sums(gp + (n * ch.C + c) * ch.S, xp + (n * ch.C + c) * ch.S, ch.S, m, rs, a, b);
          sg += a;
          sgx += b;
        }
        if (gwp) gwp[c] = T(sgx);
        if (gbp) gbp[c] = T(sg);
        // The M check keeps an empty channel from dividing by zero.
        const double A = training && M ? wcv * sg / double(M) : 0.0, B = training && M ? wcv * sgx / double(M) : 0.0;
        for (int64_t n = 0; n < ch.N; ++n) {
          const int64_t o = (n * ch.C + c) * ch.S;
          input_grad_run(gp + o, xp + o, gxp + o, ch.S, m, rs, wcv, A, B);
        }
      }
    });
  });
  const DType pd = w.defined() ? w.dtype() : x.dtype();
  return {result_as(gx, x.dtype()), result_as(gw, pd), result_as(gb, pd)};
}

}  // namespace korvi
