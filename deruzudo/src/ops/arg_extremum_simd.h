// Argmax/argmin over one contiguous run, in AVX-512 or AVX2 where the processor
// has them (checked once at run time; the library itself is built for the
// baseline instruction set).
//
// The run is cut into blocks. Each block is reduced to its maximum (minimum)
// with vector instructions while a mask collects NaN; the index is only looked
// for at the end, inside the one block whose extreme is strictly better than
// every earlier block's. That keeps the rules of the scalar scan:
//  - the first NaN wins: a block holding a NaN ends the scan at its first NaN
//    (no earlier block held one);
//  - ties keep the first index: a later block must be strictly better to win,
//    and the search inside the winning block stops at the first equal element
//    (-0.0 and 0.0 compare equal, so the earlier of the two is kept).
#pragma once
#include <cstdint>
#include <limits>
#include <type_traits>

#include "korvi/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVI_ARG_SIMD 1
#endif

namespace korvi::reduce_detail {

// The best element of a run: its index (-1 for an empty run), its value, and
// whether it is NaN.
template <typename C>
struct ArgRun {
  int64_t index = -1;
  C value{};
  bool nan = false;
};

template <typename C, bool IsMax>
inline bool arg_better(C x, C best) {
  return IsMax ? x > best : x < best;
}

// First element of p[from, n) equal to `value`.
template <typename C>
inline int64_t first_equal(const C* p, int64_t from, C value) {
  int64_t j = from;
  while (!(p[j] == value)) ++j;
  return j;
}

// Finishes a run: locates the winning block's element, then scans the tail.
template <typename C, bool IsMax>
inline ArgRun<C> arg_finish(const C* p, int64_t n, int64_t i, int64_t best_block, C best) {
  ArgRun<C> r;
  if (best_block >= 0) {
    r.index = first_equal(p, best_block, best);
    r.value = p[r.index];
  }
  for (; i < n; ++i) {
    const C x = p[i];
    if constexpr (std::is_floating_point_v<C>) {
      if (x != x) return {i, x, true};
    }
    if (r.index < 0 || arg_better<C, IsMax>(x, r.value)) r = {i, x, false};
  }
  return r;
}

template <typename C>
inline ArgRun<C> first_nan_from(const C* p, int64_t from) {
  int64_t j = from;
  while (p[j] == p[j]) ++j;
  return {j, p[j], true};
}

// Portable form, by blocks as well: the compiler vectorises the block extreme
// of integer types; floating types check for NaN per element.
template <typename C, bool IsMax>
ArgRun<C> arg_run_portable(const C* p, int64_t n) {
  constexpr int64_t K = 256;
  int64_t best_block = -1;
  C best{};
  int64_t i = 0;
  for (; i + K <= n; i += K) {
    C m = p[i];
    if constexpr (std::is_floating_point_v<C>) {
      bool nan = false;
      for (int64_t k = 0; k < K; ++k) {
        const C x = p[i + k];
        nan |= x != x;
        m = IsMax ? (x > m ? x : m) : (x < m ? x : m);
      }
      if (nan) return first_nan_from(p, i);
    } else {
      for (int64_t k = 1; k < K; ++k) {
        const C x = p[i + k];
        m = IsMax ? (x > m ? x : m) : (x < m ? x : m);
      }
    }
    if (best_block < 0 || arg_better<C, IsMax>(m, best)) {
      best = m;
      best_block = i;
    }
  }
  return arg_finish<C, IsMax>(p, n, i, best_block, best);
}

#ifdef KORVI_ARG_SIMD

// Shared body of the vector forms: four accumulators of VEC over blocks of
// 4 * W * 4 elements. LOAD, EXT (max or min), NANMASK (nonzero when a lane
// is NaN), OR, ANY and HREDUCE (horizontal extreme) are the instruction set's.
#define KORVI_ARG_RUN_BODY(C, W, LOAD, EXT, NANMASK, OR, ANY, HREDUCE)            \
  constexpr int64_t K = 16 * (W);                                                 \
  int64_t best_block = -1;                                                        \
  C best{};                                                                       \
  int64_t i = 0;                                                                  \
  for (; i + K <= n; i += K) {                                                    \
    auto a0 = LOAD(p + i), a1 = LOAD(p + i + (W)), a2 = LOAD(p + i + 2 * (W)),    \
         a3 = LOAD(p + i + 3 * (W));                                              \
    auto nan = OR(OR(NANMASK(a0), NANMASK(a1)), OR(NANMASK(a2), NANMASK(a3)));    \
    for (int64_t k = 4 * (W); k < K; k += 4 * (W)) {                              \
      const auto x0 = LOAD(p + i + k), x1 = LOAD(p + i + k + (W)),                \
                 x2 = LOAD(p + i + k + 2 * (W)), x3 = LOAD(p + i + k + 3 * (W));  \
      nan = OR(nan, OR(OR(NANMASK(x0), NANMASK(x1)), OR(NANMASK(x2), NANMASK(x3)))); \
      a0 = EXT(a0, x0);                                                           \
      a1 = EXT(a1, x1);                                                           \
      a2 = EXT(a2, x2);                                                           \
      a3 = EXT(a3, x3);                                                           \
    }                                                                             \
    if (ANY(nan)) return first_nan_from(p, i);                                    \
    const C m = HREDUCE(EXT(EXT(a0, a1), EXT(a2, a3)));                           \
    if (best_block < 0 || arg_better<C, IsMax>(m, best)) {                        \
      best = m;                                                                   \
      best_block = i;                                                             \
    }                                                                             \
  }                                                                               \
  return arg_finish<C, IsMax>(p, n, i, best_block, best);

template <bool IsMax>
__attribute__((target("avx512f"))) ArgRun<float> arg_run_avx512_f32(const float* p, int64_t n) {
#define KORVI_LOAD(q) _mm512_loadu_ps(q)
#define KORVI_EXT(a, b) (IsMax ? _mm512_max_ps(a, b) : _mm512_min_ps(a, b))
#define KORVI_NAN(v) _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q)
#define KORVI_OR(a, b) static_cast<__mmask16>((a) | (b))
#define KORVI_ANY(m) ((m) != 0)
#define KORVI_H(v) (IsMax ? _mm512_reduce_max_ps(v) : _mm512_reduce_min_ps(v))
  KORVI_ARG_RUN_BODY(float, 16, KORVI_LOAD, KORVI_EXT, KORVI_NAN, KORVI_OR, KORVI_ANY, KORVI_H)
#undef KORVI_LOAD
#undef KORVI_EXT
#undef KORVI_NAN
#undef KORVI_OR
#undef KORVI_ANY
#undef KORVI_H
}

template <bool IsMax>
__attribute__((target("avx512f"))) ArgRun<double> arg_run_avx512_f64(const double* p, int64_t n) {
#define KORVI_LOAD(q) _mm512_loadu_pd(q)
#define KORVI_EXT(a, b) (IsMax ? _mm512_max_pd(a, b) : _mm512_min_pd(a, b))
#define KORVI_NAN(v) _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q)
#define KORVI_OR(a, b) static_cast<__mmask8>((a) | (b))
#define KORVI_ANY(m) ((m) != 0)
#define KORVI_H(v) (IsMax ? _mm512_reduce_max_pd(v) : _mm512_reduce_min_pd(v))
  KORVI_ARG_RUN_BODY(double, 8, KORVI_LOAD, KORVI_EXT, KORVI_NAN, KORVI_OR, KORVI_ANY, KORVI_H)
#undef KORVI_LOAD
#undef KORVI_EXT
#undef KORVI_NAN
#undef KORVI_OR
#undef KORVI_ANY
#undef KORVI_H
}

template <bool IsMax>
__attribute__((target("avx2"))) inline float arg_hreduce_avx2(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float m = lanes[0];
  for (int l = 1; l < 8; ++l) m = IsMax ? (lanes[l] > m ? lanes[l] : m) : (lanes[l] < m ? lanes[l] : m);
  return m;
}
template <bool IsMax>
__attribute__((target("avx2"))) inline double arg_hreduce_avx2(__m256d v) {
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, v);
  double m = lanes[0];
  for (int l = 1; l < 4; ++l) m = IsMax ? (lanes[l] > m ? lanes[l] : m) : (lanes[l] < m ? lanes[l] : m);
  return m;
}

template <bool IsMax>
__attribute__((target("avx2"))) ArgRun<float> arg_run_avx2_f32(const float* p, int64_t n) {
#define KORVI_LOAD(q) _mm256_loadu_ps(q)
#define KORVI_EXT(a, b) (IsMax ? _mm256_max_ps(a, b) : _mm256_min_ps(a, b))
#define KORVI_NAN(v) _mm256_cmp_ps(v, v, _CMP_UNORD_Q)
#define KORVI_OR(a, b) _mm256_or_ps(a, b)
#define KORVI_ANY(m) (_mm256_movemask_ps(m) != 0)
#define KORVI_H(v) arg_hreduce_avx2<IsMax>(v)
  KORVI_ARG_RUN_BODY(float, 8, KORVI_LOAD, KORVI_EXT, KORVI_NAN, KORVI_OR, KORVI_ANY, KORVI_H)
#undef KORVI_LOAD
#undef KORVI_EXT
#undef KORVI_NAN
#undef KORVI_OR
#undef KORVI_ANY
#undef KORVI_H
}

template <bool IsMax>
__attribute__((target("avx2"))) ArgRun<double> arg_run_avx2_f64(const double* p, int64_t n) {
#define KORVI_LOAD(q) _mm256_loadu_pd(q)
#define KORVI_EXT(a, b) (IsMax ? _mm256_max_pd(a, b) : _mm256_min_pd(a, b))
#define KORVI_NAN(v) _mm256_cmp_pd(v, v, _CMP_UNORD_Q)
#define KORVI_OR(a, b) _mm256_or_pd(a, b)
#define KORVI_ANY(m) (_mm256_movemask_pd(m) != 0)
#define KORVI_H(v) arg_hreduce_avx2<IsMax>(v)
  KORVI_ARG_RUN_BODY(double, 4, KORVI_LOAD, KORVI_EXT, KORVI_NAN, KORVI_OR, KORVI_ANY, KORVI_H)
#undef KORVI_LOAD
#undef KORVI_EXT
#undef KORVI_NAN
#undef KORVI_OR
#undef KORVI_ANY
#undef KORVI_H
}

#undef KORVI_ARG_RUN_BODY

#endif

// Argmax (IsMax) or argmin of the contiguous run p[0, n).
template <typename C, bool IsMax>
ArgRun<C> arg_run(const C* p, int64_t n) {
#ifdef KORVI_ARG_SIMD
  if constexpr (std::is_same_v<C, float>) {
    if (cpu::has_avx512()) return arg_run_avx512_f32<IsMax>(p, n);
    if (cpu::has_avx2()) return arg_run_avx2_f32<IsMax>(p, n);
  } else if constexpr (std::is_same_v<C, double>) {
    if (cpu::has_avx512()) return arg_run_avx512_f64<IsMax>(p, n);
    if (cpu::has_avx2()) return arg_run_avx2_f64<IsMax>(p, n);
  }
#endif
  return arg_run_portable<C, IsMax>(p, n);
}

}  // namespace korvi::reduce_detail
