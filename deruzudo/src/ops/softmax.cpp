// Softmax, log-softmax and running sums along one axis, over the shared axis
// walker.
//
// Built with -fno-math-errno (errno is never read here, and it lets sqrt and
// the rounding functions vectorise) and -fopenmp-simd (for the reduction
// loops marked `omp simd`).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "elementwise_math.h"
#include "axis_walk.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/reduce.h"
#include "vecmath.h"

namespace korvi {

namespace {

using namespace ew;
using vecmath::Fn;

static_assert(kBlock == kLaneBlock, "softmax work items hold kLaneBlock columns");

// The sums of exponentials are taken as the reductions take theirs (docs/
// reductions.md): in blocks, the blocks merged pairwise in double, so a long
// row carries the roundings of a block and of log2 of the block count. A
// float32 running sum along a row of 10,000 exponentials lost about sqrt(n)
// roundings of the sum, and more where many equal small terms meet a large
// one, and log_softmax handed that on to every output as an absolute error.
constexpr int kSumLanes = 16;         // independent accumulators of a run
constexpr int64_t kSumBlock = 1024;   // elements of a run summed before a pairwise merge
constexpr int64_t kExpBlock = 256;    // elements of one fused exp_sum call (8 or 16 per float lane)
constexpr int64_t kCascadeRows = 64;  // rows of a lane block summed before they are added on

// Partial sums merged as a binary counter does: the k-th merging once per
// trailing one bit of k.
class PairwiseMerge {
 public:
  void push(double r) {
    for (uint64_t c = count_++; c & 1; c >>= 1) r = stack_[--depth_] + r;
    stack_[depth_++] = r;
  }
  double total() const {
    double t = 0;
    for (int d = depth_; d-- > 0;) t = stack_[d] + t;
    return t;
  }

 private:
  double stack_[64];
  int depth_ = 0;
  uint64_t count_ = 0;
};

// The sum of term(0..n) (doubles) in double: blocks of kSumBlock terms in
// kSumLanes accumulators folded pairwise, the blocks merged pairwise. Always
// inlined, so that a caller compiled for AVX2 runs its lanes in AVX2 too.
template <typename Term>
[[gnu::always_inline]] inline double pairwise_sum_of(Term term, int64_t n) {
  if (n < kSumLanes) {  // a short row: one accumulator
    double t = 0;
    for (int64_t i = 0; i < n; ++i) t += term(i);
    return t;
  }
  PairwiseMerge merge;
  for (int64_t b = 0; b < n; b += kSumBlock) {
    const int64_t nb = std::min(kSumBlock, n - b);
    double lane[kSumLanes] = {};
    int64_t i = 0;
    for (; i + kSumLanes <= nb; i += kSumLanes)
      for (int k = 0; k < kSumLanes; ++k) lane[k] += term(b + i + k);
    for (int k = 0; i < nb; ++i, ++k) lane[k] += term(b + i);
    for (int h = kSumLanes / 2; h > 0; h /= 2)
      for (int k = 0; k < h; ++k) lane[k] += lane[k + h];
    merge.push(lane[0]);
  }
  return merge.total();
}

template <typename C>
double pairwise_sum(const C* e, int64_t n) {
  return pairwise_sum_of([e](int64_t i) { return double(e[i]); }, n);
}

// y[i] = exp(x[i] - shift) for i < n and their sum: vecmath's fused exp_sum
// over blocks of kExpBlock elements (its vector-wide accumulators take a few
// additions each in a block), the blocks' sums merged pairwise in double.
// One pass over the row, as exp_sum alone.
template <typename C>
double blocked_exp_sum(const C* x, C shift, C* y, int64_t n) {
  PairwiseMerge merge;
  for (int64_t b = 0; b < n; b += kExpBlock)
    merge.push(double(vecmath::exp_sum(x + b, shift, y + b, std::min(kExpBlock, n - b))));
  return merge.total();
}

// Sums down the columns of a lane block in double: kCascadeRows rows at a time
// into `part`, each such part added on to `total`, so a column of L values
// carries the roundings of L / kCascadeRows + kCascadeRows additions.
struct ColumnSums {
  double* total;
  double* part;
  int64_t w;
  int64_t rows = 0;
  ColumnSums(double* t, double* p, int64_t width) : total(t), part(p), w(width) {
    for (int64_t j = 0; j < w; ++j) total[j] = part[j] = 0;
  }
  template <typename C>
  void add(const C* row) {
    add_of([row](int64_t j) { return double(row[j]); });
  }
  // Adds the row term(0..w).
  template <typename Term>
  void add_of(Term term) {
    for (int64_t j = 0; j < w; ++j) part[j] += term(j);
    if (++rows % kCascadeRows == 0) flush();
  }
  void flush() {
    for (int64_t j = 0; j < w; ++j) {
      total[j] += part[j];
      part[j] = 0;
    }
  }
};

// The shift of a lane: its maximum, or 0 for a lane of -inf only (its
// log-softmax is then -inf - log(0) = NaN, as softmax's 0 / 0). A +inf
// maximum is kept: x - inf is NaN at the +inf itself and -inf elsewhere,
// exp makes the sum NaN, and so every output of the lane, as softmax and
// the formula (x - max) - log(sum(exp(x - max))) give; a shift of 0 left
// -inf at the finite entries.
template <typename C>
C lane_shift(C m) {
  return m == -std::numeric_limits<C>::infinity() ? C(0) : m;
}

}  // namespace

// ---- softmax -------------------------------------------------------------------------------------

namespace {

// The dtype softmax computes in: floating; bfloat16 goes through float32.
DType softmax_compute_dtype(DType d, const char* name) {
  if (is_complex(d)) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  const DType r = floating_result_dtype(d);
  return r == DType::BFloat16 ? DType::Float32 : r;
}

// Columns j0..j1 of outer index o, along a non-innermost axis: m[j] the
// column's maximum (0 for a column of -inf, by lane_shift, when LANE_SHIFT), the
// exponentials exp(x - m) written to y, and total[j] their sum in double.
#define KORVI_SLAB_EXP_SUMS(LANE_SHIFT)                                             \
  const int64_t w = j1 - j0, L = s.len, in = s.inner;                               \
  /* No columns, nothing to do; the sums below then hold a value for */            \
  /* every column read (also as the compiler sees it). */                           \
  if (w <= 0) return;                                                               \
  const C* xs = x + o * L * in + j0;                                                \
  C* ys = y + o * L * in + j0;                                                      \
  alignas(64) C m[kBlock];                                                          \
  alignas(64) double total[kBlock], part[kBlock];                                   \
  for (int64_t j = 0; j < w; ++j) m[j] = -std::numeric_limits<C>::infinity();       \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    for (int64_t j = 0; j < w; ++j) m[j] = (row[j] > m[j] || row[j] != row[j]) ? row[j] : m[j]; \
  }                                                                                 \
  if constexpr (LANE_SHIFT)                                                         \
    for (int64_t j = 0; j < w; ++j) m[j] = lane_shift(m[j]);                        \
  ColumnSums sums(total, part, w);                                                  \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] = row[j] - m[j];                         \
    vecmath::apply(Fn::Exp, out, out, w);                                           \
    sums.add(out);                                                                  \
  }                                                                                 \
  sums.flush();

// The maximum M of the contiguous row XR of length L, kept in kMaxLanes
// partial maxima, several vectors wide, so that the compares do not wait on
// each other, folded pairwise (vector-wide halves first); what is left of a
// row in 8 partial maxima, then one by one. A NaN is skipped.
#define KORVI_ROW_MAX(M, XR, L)                                                     \
  C M = -std::numeric_limits<C>::infinity();                                        \
  {                                                                                 \
    constexpr int64_t kMaxLanes = 256 / int64_t(sizeof(C));                         \
    int64_t k_ = 0;                                                                 \
    if ((L) >= kMaxLanes) {                                                         \
      alignas(64) C part_[kMaxLanes];                                               \
      for (int64_t j = 0; j < kMaxLanes; ++j) part_[j] = M;                         \
      for (; k_ + kMaxLanes <= (L); k_ += kMaxLanes)                                \
        for (int64_t j = 0; j < kMaxLanes; ++j) part_[j] = (XR)[k_ + j] > part_[j] ? (XR)[k_ + j] : part_[j]; \
      for (int64_t h = kMaxLanes / 2; h > 0; h /= 2)                                \
        for (int64_t j = 0; j < h; ++j) part_[j] = part_[j + h] > part_[j] ? part_[j + h] : part_[j]; \
      M = part_[0];                                                                 \
    }                                                                               \
    if ((L) - k_ >= 8) {                                                            \
      alignas(64) C tail_[8];                                                       \
      for (int64_t j = 0; j < 8; ++j) tail_[j] = M;                                 \
      for (; k_ + 8 <= (L); k_ += 8)                                                \
        for (int64_t j = 0; j < 8; ++j) tail_[j] = (XR)[k_ + j] > tail_[j] ? (XR)[k_ + j] : tail_[j]; \
      for (int64_t h = 4; h > 0; h /= 2)                                            \
        for (int64_t j = 0; j < h; ++j) tail_[j] = tail_[j + h] > tail_[j] ? tail_[j + h] : tail_[j]; \
      M = tail_[0];                                                                 \
    }                                                                               \
    for (; k_ < (L); ++k_) M = (XR)[k_] > M ? (XR)[k_] : M;                         \
  }

// The softmax loops, compiled for the baseline and (on x86-64) for AVX2.
#define KORVI_SOFTMAX_SLAB_BODY                                                     \
  KORVI_SLAB_EXP_SUMS(false)                                                        \
  alignas(64) C inv[kBlock];                                                        \
  for (int64_t j = 0; j < w; ++j) inv[j] = C(1.0 / total[j]);                       \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] *= inv[j];                               \
  }

// One contiguous row (softmax over the innermost axis). A NaN skipped by
// the maximum turns its exponential, hence the sum and every output, into
// NaN.
#define KORVI_SOFTMAX_ROW_BODY                                                      \
  KORVI_ROW_MAX(mx, x, L)                                                           \
  const C inv = C(1.0 / blocked_exp_sum(x, mx, y, L));                              \
  for (int64_t k = 0; k < L; ++k) y[k] *= inv;

template <typename C>
void softmax_slab_base(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
  KORVI_SOFTMAX_SLAB_BODY
}
template <typename C>
void softmax_row_base(const C* x, C* y, int64_t L) {
  KORVI_SOFTMAX_ROW_BODY
}
#ifdef KORVI_EW_CLONES
template <typename C>
KORVI_EW_AVX2 void softmax_slab_avx2(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
  KORVI_SOFTMAX_SLAB_BODY
}
template <typename C>
KORVI_EW_AVX2 void softmax_row_avx2(const C* x, C* y, int64_t L) {
  KORVI_SOFTMAX_ROW_BODY
}
#endif

template <typename C>
void softmax_slab(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx2()) return softmax_slab_avx2(x, y, s, o, j0, j1);
#endif
  softmax_slab_base(x, y, s, o, j0, j1);
}
template <typename C>
void softmax_row(const C* x, C* y, int64_t L) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx2()) return softmax_row_avx2(x, y, L);
#endif
  softmax_row_base(x, y, L);
}

}  // namespace

Tensor softmax(const Tensor& x, int64_t axis) {
  check_dense(x, "softmax");
  axis = wrap_axis(axis, x.ndim(), "softmax");
  const DType r = softmax_compute_dtype(x.dtype(), "softmax");
  const Tensor xc = dense_layout(cast_to(x, r));
  Tensor out = new_output(x.shape(), r, result_device(x), {&xc});  // xc's memory order
  const AxisSplit s = memory_split(xc, axis);
  if (out.numel() > 0) {
    dispatch_floating(r, "softmax", [&](auto tag) {
      using C = typename decltype(tag)::type;
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
        const C* xp = static_cast<const C*>(xc.getRawData());
        C* yp = static_cast<C*>(out.getRawData());
        // Per element: the input read twice (maximum, exponential), the
        // output written and read back for the scaling; one exponential.
        constexpr int64_t kSoftmaxBytes = 4 * int64_t(sizeof(C));
        if (s.inner == 1) {
          parallel_for_cost(0, s.outer, s.len * kSoftmaxBytes, Cost::Transcendental, [&](int64_t b, int64_t e) {
            for (int64_t o = b; o < e; ++o) softmax_row(xp + o * s.len, yp + o * s.len, s.len);
          });
        } else {
          for_lanes(s, kSoftmaxBytes, Cost::Transcendental,
                    [&](int64_t o, int64_t j0, int64_t j1) { softmax_slab(xp, yp, s, o, j0, j1); });
        }
      }
    });
  }
  return x.dtype() == DType::BFloat16 ? out.to_dtype_raii(DType::BFloat16) : out;
}

namespace {

// The operands of a backward of the softmax family, checked: the output and
// the gradient in the compute type and in one memory order, the result to
// fill and the split of that memory along the axis.
struct BackwardOperands {
  DType dtype;
  Tensor y, g, out;
  AxisSplit split;
};

BackwardOperands backward_operands(const char* name, const Tensor& out_grad, const Tensor& output,
                                   int64_t axis) {
  check_operands(name, {&out_grad, &output});
  if (out_grad.shape() != output.shape())
    RaiseValueError(std::string(name) + ": the gradient of shape " + shape_to_string(out_grad.shape()) +
                    " does not match the output of shape " + shape_to_string(output.shape()));
  axis = wrap_axis(axis, output.ndim(), name);
  BackwardOperands b;
  b.dtype = softmax_compute_dtype(promote_types(out_grad.dtype(), output.dtype()), name);
  b.y = dense_layout(cast_to(output, b.dtype));
  b.g = cast_to(out_grad, b.dtype);
  if (b.g.strides() != b.y.strides() || !(b.g.is_contiguous() || b.g.is_non_overlapping_and_dense())) {
    b.y = b.y.contiguous_raii();  // one memory order for both
    b.g = b.g.contiguous_raii();
  }
  b.out = new_output(output.shape(), b.dtype, result_device(output), {&b.y});
  b.split = memory_split(b.y, axis);
  return b;
}

// bfloat16 operands give a bfloat16 gradient, computed in float.
Tensor backward_result(const Tensor& out, const Tensor& out_grad, const Tensor& output) {
  const bool bf = out_grad.dtype() == DType::BFloat16 && output.dtype() == DType::BFloat16;
  return bf ? out.to_dtype_raii(DType::BFloat16) : out;
}

// One contiguous row of the softmax backward: sum(g * y) in double, then
// y * (g - sum). Compiled for AVX2 and AVX-512 as well, where the double
// lanes of the sum take four or eight products an instruction instead of
// two; each lane adds its terms in the same order on every instruction set.
// A float32 product is exact in double, so the fused multiply-adds of those
// builds give float32 the same sum bit for bit; a float64 one rounds once
// instead of twice there, which may move the last bit.
#define KORVI_SOFTMAX_BACKWARD_ROW_BODY                                             \
  const C dot = C(pairwise_sum_of([g, y](int64_t k) { return double(g[k]) * double(y[k]); }, L)); \
  for (int64_t k = 0; k < L; ++k) d[k] = y[k] * (g[k] - dot);

template <typename C>
void softmax_backward_row_base(const C* g, const C* y, C* d, int64_t L) {
  KORVI_SOFTMAX_BACKWARD_ROW_BODY
}
#ifdef KORVI_EW_CLONES
template <typename C>
KORVI_EW_AVX2 void softmax_backward_row_avx2(const C* g, const C* y, C* d, int64_t L) {
  KORVI_SOFTMAX_BACKWARD_ROW_BODY
}
template <typename C>
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2"))) void softmax_backward_row_avx512(
    const C* g, const C* y, C* d, int64_t L) {
  KORVI_SOFTMAX_BACKWARD_ROW_BODY
}
#endif

template <typename C>
void softmax_backward_row(const C* g, const C* y, C* d, int64_t L) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx512()) return softmax_backward_row_avx512(g, y, d, L);
  if (cpu::has_avx2()) return softmax_backward_row_avx2(g, y, d, L);
#endif
  softmax_backward_row_base(g, y, d, L);
}

}  // namespace

Tensor softmax_backward(const Tensor& out_grad, const Tensor& output, int64_t axis) {
  const BackwardOperands b = backward_operands("softmax_backward", out_grad, output, axis);
  const Tensor &yc = b.y, &gc = b.g, &out = b.out;
  const AxisSplit s = b.split;
  const DType r = b.dtype;
  if (out.numel() > 0) {
    dispatch_floating(r, "softmax_backward", [&](auto tag) {
      using C = typename decltype(tag)::type;
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
        const C* g = static_cast<const C*>(gc.getRawData());
        const C* y = static_cast<const C*>(yc.getRawData());
        C* d = static_cast<C*>(out.getRawData());
        // Two passes over y and g, one write of the result: memory-bound.
        // The dot products sum(g * y) along the axis are taken as the
        // exponentials' sums are, in double.
        for_lanes(s, 5 * int64_t(sizeof(C)), Cost::Memory, [&](int64_t o, int64_t j0, int64_t j1) {
          const int64_t w = j1 - j0, L = s.len, in = s.inner, base = o * L * in + j0;
          if (in == 1) {  // one row: a flat loop along it
            softmax_backward_row(g + base, y + base, d + base, L);
            return;
          }
          alignas(64) double total[kBlock], part[kBlock];
          ColumnSums sums(total, part, w);
          for (int64_t k = 0; k < L; ++k) {
            const C* gk = g + base + k * in;
            const C* yk = y + base + k * in;
            sums.add_of([gk, yk](int64_t j) { return double(gk[j]) * double(yk[j]); });
          }
          sums.flush();
          alignas(64) C dot[kBlock];
          for (int64_t j = 0; j < w; ++j) dot[j] = C(total[j]);
          for (int64_t k = 0; k < L; ++k)
            for (int64_t j = 0; j < w; ++j) {
              const int64_t q = base + k * in + j;
              d[q] = y[q] * (g[q] - dot[j]);
            }
        });
      }
    });
  }
  return backward_result(out, out_grad, output);
}

// g - exp(y) * sum(g) along the axis, y the log-softmax output. The sums are
// taken as softmax_backward's dot products are, in double: a float32 sum
// of a row whose gradients cancel kept its roundings relative to the sum of
// their magnitudes, and exp(y) handed them on to every output of the row
// (up to 100 units of float32 rounding of the largest output, where torch
// had 2 to 200).
Tensor log_softmax_backward(const Tensor& out_grad, const Tensor& output, int64_t axis) {
  const BackwardOperands b = backward_operands("log_softmax_backward", out_grad, output, axis);
  const Tensor &yc = b.y, &gc = b.g, &out = b.out;
  const AxisSplit s = b.split;
  const DType r = b.dtype;
  if (out.numel() > 0) {
    dispatch_floating(r, "log_softmax_backward", [&](auto tag) {
      using C = typename decltype(tag)::type;
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
        const C* g = static_cast<const C*>(gc.getRawData());
        const C* y = static_cast<const C*>(yc.getRawData());
        C* d = static_cast<C*>(out.getRawData());
        // g read twice, y once, the result written: one exponential.
        for_lanes(s, 4 * int64_t(sizeof(C)), Cost::Transcendental, [&](int64_t o, int64_t j0, int64_t j1) {
          const int64_t w = j1 - j0, L = s.len, in = s.inner, base = o * L * in + j0;
          if (in == 1) {  // one row: a flat loop along it
            const C* gb = g + base;
            C* db = d + base;
            const C total = C(pairwise_sum(gb, L));
            vecmath::apply(Fn::Exp, y + base, db, L);
            for (int64_t k = 0; k < L; ++k) db[k] = gb[k] - db[k] * total;
            return;
          }
          alignas(64) double total[kBlock], part[kBlock];
          ColumnSums sums(total, part, w);
          for (int64_t k = 0; k < L; ++k) sums.add(g + base + k * in);
          sums.flush();
          alignas(64) C sum[kBlock];
          for (int64_t j = 0; j < w; ++j) sum[j] = C(total[j]);
          for (int64_t k = 0; k < L; ++k) {
            const C* gk = g + base + k * in;
            C* dk = d + base + k * in;
            vecmath::apply(Fn::Exp, y + base + k * in, dk, w);
            for (int64_t j = 0; j < w; ++j) dk[j] = gk[j] - dk[j] * sum[j];
          }
        });
      }
    });
  }
  return backward_result(out, out_grad, output);
}


// ---- running sums and log-softmax along one axis ---------------------------------

Tensor cumsum(const Tensor& x, int64_t axis) {
  x.checked_meta("cumsum");
  axis = wrap_axis(axis, x.ndim(), "cumsum");
  const DType r = sum_result_dtype(x.dtype());
  Tensor xc = cast_to(x, r).contiguous_raii();
  Tensor out = Tensor::empty(x.shape(), r, result_device(x), false);
  if (x.numel() == 0) return out;
  const AxisSplit s = memory_split(xc, axis);
  dispatch_all(r, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const T* in = static_cast<const T*>(xc.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    parallel_for(0, s.outer, grain_for(s.len * s.inner),
                 [&](int64_t b, int64_t e) {
                   for (int64_t q = b; q < e; ++q) {
                     const int64_t base = q * s.len * s.inner;
                     for (int64_t j = 0; j < s.inner; ++j) {
                       C acc = C(0);
                       for (int64_t i = 0; i < s.len; ++i) {
                         const int64_t p = base + i * s.inner + j;
                         acc = op_add(acc, static_cast<C>(in[p]));
                         o[p] = static_cast<T>(acc);
                       }
                     }
                   }
                 });
  });
  return out;
}

namespace {


// Rows q0..q1 of length L (log-softmax over the innermost axis):
// y = (x - shift) - log(sum(exp(x - shift))). Written as (x - max) - log(sum),
// never x - (max + log(sum)): that sum rounds at the logits' magnitude, an
// error growing with them, while x - max is exact near the maximum. The
// exponentials go through y on their way into the sum: a long row in one
// fused pass, short rows in one call for as many of them as make a block. The maximum is kept as the
// softmax row keeps it; a NaN skipped there turns its exponential, the sum
// and every output of its row into NaN.
#define KORVI_LOG_SOFTMAX_ROWS_BODY                                                 \
  alignas(64) C shift[kBlock];                                                      \
  alignas(64) double log_sum[kBlock];                                               \
  for (int64_t q = q0; q < q1;) {                                                   \
    const int64_t rows = std::min<int64_t>(q1 - q, std::max<int64_t>(1, kBlock / L)); \
    for (int64_t r = 0; r < rows; ++r) {                                            \
      KORVI_ROW_MAX(m, x + (q + r) * L, L)                                          \
      shift[r] = lane_shift(m);                                                     \
    }                                                                               \
    if (L >= kExpBlock) {                                                           \
      for (int64_t r = 0; r < rows; ++r)                                            \
        log_sum[r] = blocked_exp_sum(x + (q + r) * L, shift[r], y + (q + r) * L, L); \
    } else {                                                                        \
      for (int64_t r = 0; r < rows; ++r)                                            \
        for (int64_t i = 0; i < L; ++i) y[(q + r) * L + i] = x[(q + r) * L + i] - shift[r]; \
      vecmath::apply(Fn::Exp, y + q * L, y + q * L, rows * L);                      \
      for (int64_t r = 0; r < rows; ++r) log_sum[r] = pairwise_sum(y + (q + r) * L, L); \
    }                                                                               \
    vecmath::apply(Fn::Log, log_sum, log_sum, rows);                                \
    for (int64_t r = 0; r < rows; ++r) {                                            \
      const C* xr = x + (q + r) * L;                                                \
      C* yr = y + (q + r) * L;                                                      \
      const C ls = C(log_sum[r]);                                                   \
      for (int64_t i = 0; i < L; ++i) yr[i] = (xr[i] - shift[r]) - ls;              \
    }                                                                               \
    q += rows;                                                                      \
  }

// Columns j0..j1 of outer index o, along a non-innermost axis.
#define KORVI_LOG_SOFTMAX_SLAB_BODY                                                 \
  KORVI_SLAB_EXP_SUMS(true)                                                         \
  alignas(64) C log_sum[kBlock];                                                    \
  vecmath::apply(Fn::Log, total, total, w);                                         \
  for (int64_t j = 0; j < w; ++j) log_sum[j] = C(total[j]);                         \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] = (row[j] - m[j]) - log_sum[j];          \
  }

template <typename C>
void log_softmax_rows_base(const C* x, C* y, int64_t L, int64_t q0, int64_t q1) {
  KORVI_LOG_SOFTMAX_ROWS_BODY
}
template <typename C>
void log_softmax_slab_base(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
  KORVI_LOG_SOFTMAX_SLAB_BODY
}
#ifdef KORVI_EW_CLONES
template <typename C>
KORVI_EW_AVX2 void log_softmax_rows_avx2(const C* x, C* y, int64_t L, int64_t q0, int64_t q1) {
  KORVI_LOG_SOFTMAX_ROWS_BODY
}
template <typename C>
KORVI_EW_AVX2 void log_softmax_slab_avx2(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
  KORVI_LOG_SOFTMAX_SLAB_BODY
}
#endif

template <typename C>
void log_softmax_rows(const C* x, C* y, int64_t L, int64_t q0, int64_t q1) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx2()) return log_softmax_rows_avx2(x, y, L, q0, q1);
#endif
  log_softmax_rows_base(x, y, L, q0, q1);
}
template <typename C>
void log_softmax_slab(const C* x, C* y, const AxisSplit& s, int64_t o, int64_t j0, int64_t j1) {
#ifdef KORVI_EW_CLONES
  if (cpu::has_avx2()) return log_softmax_slab_avx2(x, y, s, o, j0, j1);
#endif
  log_softmax_slab_base(x, y, s, o, j0, j1);
}

}  // namespace

Tensor log_softmax(const Tensor& x, int64_t axis) {
  x.checked_meta("log_softmax");
  if (is_complex(x.dtype())) RaiseTypeError("log_softmax is not defined for complex tensors");
  axis = wrap_axis(axis, x.ndim(), "log_softmax");
  const DType r = floating_result_dtype(x.dtype());
  const DType c = r == DType::BFloat16 ? DType::Float32 : r;
  Tensor xc = cast_to(x, c).contiguous_raii();
  Tensor out = Tensor::empty(x.shape(), c, result_device(x), false);
  if (x.numel() > 0) {
    const AxisSplit s = memory_split(xc, axis);
    dispatch_floating(c, "log_softmax", [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        const T* in = static_cast<const T*>(xc.getRawData());
        T* o = static_cast<T*>(out.getRawData());
        // Per element: the input read three times, the output written twice
        // and read once; one exponential.
        constexpr int64_t kBytes = 6 * int64_t(sizeof(T));
        if (s.inner == 1) {
          parallel_for_cost(0, s.outer, s.len * kBytes, Cost::Transcendental, [&](int64_t b, int64_t e) {
            log_softmax_rows(in, o, s.len, b, e);
          });
        } else {
          for_lanes(s, kBytes, Cost::Transcendental,
                    [&](int64_t q, int64_t j0, int64_t j1) { log_softmax_slab(in, o, s, q, j0, j1); });
        }
      }
    });
  }
  return r == DType::BFloat16 ? out.to_dtype_raii(DType::BFloat16) : out;
}

}  // namespace korvi
