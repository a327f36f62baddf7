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

}  // namespace

// ---- softmax -------------------------------------------------------------------------------------

namespace {

// The dtype softmax computes in: floating; bfloat16 goes through float32.
DType softmax_compute_dtype(DType d, const char* name) {
  if (is_complex(d)) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  const DType r = floating_result_dtype(d);
  return r == DType::BFloat16 ? DType::Float32 : r;
}

// The softmax loops, compiled for the baseline and (on x86-64) for AVX2.
#define KORVI_SOFTMAX_SLAB_BODY                                                     \
  const int64_t w = j1 - j0, L = s.len, in = s.inner;                               \
  const C* xs = x + o * L * in + j0;                                                \
  C* ys = y + o * L * in + j0;                                                      \
  alignas(64) C m[kBlock], sum[kBlock];                                             \
  for (int64_t j = 0; j < w; ++j) m[j] = -std::numeric_limits<C>::infinity();       \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    for (int64_t j = 0; j < w; ++j) m[j] = (row[j] > m[j] || row[j] != row[j]) ? row[j] : m[j]; \
  }                                                                                 \
  for (int64_t j = 0; j < w; ++j) sum[j] = 0;                                       \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    const C* row = xs + k * in;                                                     \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] = row[j] - m[j];                         \
    vecmath::apply(Fn::Exp, out, out, w);                                           \
    for (int64_t j = 0; j < w; ++j) sum[j] += out[j];                               \
  }                                                                                 \
  for (int64_t j = 0; j < w; ++j) sum[j] = C(1) / sum[j];                           \
  for (int64_t k = 0; k < L; ++k) {                                                 \
    C* out = ys + k * in;                                                           \
    for (int64_t j = 0; j < w; ++j) out[j] *= sum[j];                               \
  }

// One contiguous row (softmax over the innermost axis). The maximum is kept
// in kMaxLanes partial maxima, several vectors wide, so that the compares do
// not wait on each other. A NaN needs no test of its own: it is skipped by
// the maximum but turns its exponential, hence the sum and every output,
// into NaN. The partial maxima fold pairwise (vector-wide halves first).
#define KORVI_SOFTMAX_ROW_BODY                                                      \
  constexpr int64_t kMaxLanes = 256 / int64_t(sizeof(C));                           \
  alignas(64) C part[kMaxLanes];                                                    \
  for (int64_t j = 0; j < kMaxLanes; ++j) part[j] = -std::numeric_limits<C>::infinity(); \
  int64_t k = 0;                                                                    \
  for (; k + kMaxLanes <= L; k += kMaxLanes)                                        \
    for (int64_t j = 0; j < kMaxLanes; ++j) part[j] = x[k + j] > part[j] ? x[k + j] : part[j]; \
  for (int64_t j = 0; k < L; ++k, ++j) part[j] = x[k] > part[j] ? x[k] : part[j];  \
  for (int64_t h = kMaxLanes / 2; h > 0; h /= 2)                                    \
    for (int64_t j = 0; j < h; ++j) part[j] = part[j + h] > part[j] ? part[j + h] : part[j]; \
  const C inv = C(1) / vecmath::exp_sum(x, part[0], y, L);                          \
  for (k = 0; k < L; ++k) y[k] *= inv;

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

Tensor softmax_backward(const Tensor& out_grad, const Tensor& output, int64_t axis) {
  check_operands("softmax_backward", {&out_grad, &output});
  if (out_grad.shape() != output.shape())
    RaiseValueError("softmax_backward: the gradient of shape " + shape_to_string(out_grad.shape()) +
                    " does not match the output of shape " + shape_to_string(output.shape()));
  axis = wrap_axis(axis, output.ndim(), "softmax_backward");
  const DType r = softmax_compute_dtype(promote_types(out_grad.dtype(), output.dtype()), "softmax_backward");
  Tensor yc = dense_layout(cast_to(output, r));
  Tensor gc = cast_to(out_grad, r);
  if (gc.strides() != yc.strides() || !(gc.is_contiguous() || gc.is_non_overlapping_and_dense())) {
    yc = yc.contiguous_raii();  // one memory order for both
    gc = gc.contiguous_raii();
  }
  Tensor out = new_output(output.shape(), r, result_device(output), {&yc});
  const AxisSplit s = memory_split(yc, axis);
  if (out.numel() > 0) {
    dispatch_floating(r, "softmax_backward", [&](auto tag) {
      using C = typename decltype(tag)::type;
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
        const C* g = static_cast<const C*>(gc.getRawData());
        const C* y = static_cast<const C*>(yc.getRawData());
        C* d = static_cast<C*>(out.getRawData());
        // Two passes over y and g, one write of the result: memory-bound.
        for_lanes(s, 5 * int64_t(sizeof(C)), Cost::Memory, [&](int64_t o, int64_t j0, int64_t j1) {
          const int64_t w = j1 - j0, L = s.len, in = s.inner, base = o * L * in + j0;
          alignas(64) C dot[kBlock];
          for (int64_t j = 0; j < w; ++j) dot[j] = 0;
          for (int64_t k = 0; k < L; ++k)
            for (int64_t j = 0; j < w; ++j) dot[j] += g[base + k * in + j] * y[base + k * in + j];
          for (int64_t k = 0; k < L; ++k)
            for (int64_t j = 0; j < w; ++j) {
              const int64_t q = base + k * in + j;
              d[q] = y[q] * (g[q] - dot[j]);
            }
        });
      }
    });
  }
  const bool bf = out_grad.dtype() == DType::BFloat16 && output.dtype() == DType::BFloat16;
  return bf ? out.to_dtype_raii(DType::BFloat16) : out;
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
        parallel_for(0, s.outer, grain_for(s.len * s.inner),
                     [&](int64_t b, int64_t e) {
                       for (int64_t q = b; q < e; ++q)
                         for (int64_t j = 0; j < s.inner; ++j) {
                           const T* row = in + q * s.len * s.inner + j;
                           T* orow = o + q * s.len * s.inner + j;
                           T m = -std::numeric_limits<T>::infinity();
                           bool nan = false;
                           for (int64_t i = 0; i < s.len; ++i) {
                             const T v = row[i * s.inner];
                             if (v != v) nan = true;
                             else if (v > m) m = v;
                           }
                           // A row of -inf has no finite maximum: shift by 0.
                           const T shift = std::isfinite(m) ? m : T(0);
                           T sum = 0;
                           for (int64_t i = 0; i < s.len; ++i) sum += std::exp(row[i * s.inner] - shift);
                           // (x - max) - log(sum), never x - (max + log(sum)): that sum
                           // rounds at the logits' magnitude, an error growing with them,
                           // while x - max is exact near the maximum.
                           const T log_sum = nan ? std::numeric_limits<T>::quiet_NaN() : std::log(sum);
                           for (int64_t i = 0; i < s.len; ++i) orow[i * s.inner] = (row[i * s.inner] - shift) - log_sum;
                         }
                     });
      }
    });
  }
  return r == DType::BFloat16 ? out.to_dtype_raii(DType::BFloat16) : out;
}

}  // namespace korvi
