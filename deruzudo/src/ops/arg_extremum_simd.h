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

// Body of the vector forms: four accumulators over blocks of 4 * W * 4
// elements. LOAD, EXT (max or min), NANMASK (nonzero when a lane is NaN), OR,
// ANY and HREDUCE (horizontal extreme) are the instruction set's.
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

// The instructions of one instruction set and element type: float (ps) and
// double (pd) differ in the vector type, the lane count and the intrinsics'
// suffix. AVX-512 keeps the NaN lanes in a mask register, AVX2 in a vector.
template <typename C>
struct ArgAvx512;
template <typename C>
struct ArgAvx2;

// The members both instruction sets share: the lane count, the load and
// max/min, `BITS` naming the intrinsics' width (_mm512_..., _mm256_...).
#define KORVI_ARG_COMMON_OPS(TARGET, BITS, C, VEC, W, S)                                            \
  static constexpr int64_t kWidth = W;                                                              \
  TARGET static VEC load(const C* q) { return _mm##BITS##_loadu_##S(q); }                           \
  template <bool IsMax>                                                                             \
  TARGET static VEC ext(VEC a, VEC b) {                                                             \
    return IsMax ? _mm##BITS##_max_##S(a, b) : _mm##BITS##_min_##S(a, b);                           \
  }

#define KORVI_ARG_AVX512_OPS(C, VEC, W, S, MASK)                                                    \
  template <>                                                                                       \
  struct ArgAvx512<C> {                                                                             \
    KORVI_ARG_COMMON_OPS(__attribute__((target("avx512f"))), 512, C, VEC, W, S)                     \
    __attribute__((target("avx512f"))) static MASK nan(VEC v) {                                     \
      return _mm512_cmp_##S##_mask(v, v, _CMP_UNORD_Q);                                             \
    }                                                                                               \
    static MASK or_(MASK a, MASK b) { return static_cast<MASK>(a | b); }                            \
    static bool any(MASK m) { return m != 0; }                                                      \
    template <bool IsMax>                                                                           \
    __attribute__((target("avx512f"))) static C hreduce(VEC v) {                                    \
      return IsMax ? _mm512_reduce_max_##S(v) : _mm512_reduce_min_##S(v);                           \
    }                                                                                               \
  };
KORVI_ARG_AVX512_OPS(float, __m512, 16, ps, __mmask16)
KORVI_ARG_AVX512_OPS(double, __m512d, 8, pd, __mmask8)
#undef KORVI_ARG_AVX512_OPS

#define KORVI_ARG_AVX2_OPS(C, VEC, W, S)                                                           \
  template <>                                                                                       \
  struct ArgAvx2<C> {                                                                               \
    KORVI_ARG_COMMON_OPS(__attribute__((target("avx2"))), 256, C, VEC, W, S)                        \
    __attribute__((target("avx2"))) static VEC nan(VEC v) { return _mm256_cmp_##S(v, v, _CMP_UNORD_Q); } \
    __attribute__((target("avx2"))) static VEC or_(VEC a, VEC b) { return _mm256_or_##S(a, b); }    \
    __attribute__((target("avx2"))) static bool any(VEC m) { return _mm256_movemask_##S(m) != 0; }   \
    template <bool IsMax>                                                                           \
    __attribute__((target("avx2"))) static C hreduce(VEC v) {                                       \
      alignas(32) C lanes[W];                                                                       \
      _mm256_store_##S(lanes, v);                                                                   \
      C m = lanes[0];                                                                               \
      for (int l = 1; l < W; ++l) m = IsMax ? (lanes[l] > m ? lanes[l] : m) : (lanes[l] < m ? lanes[l] : m); \
      return m;                                                                                     \
    }                                                                                               \
  };
KORVI_ARG_AVX2_OPS(float, __m256, 8, ps)
KORVI_ARG_AVX2_OPS(double, __m256d, 4, pd)
#undef KORVI_ARG_AVX2_OPS
#undef KORVI_ARG_COMMON_OPS

// GCC 12 takes the placeholder operand inside its own AVX-512 max/min
// reductions for an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <typename C, bool IsMax>
__attribute__((target("avx512f"))) ArgRun<C> arg_run_avx512(const C* p, int64_t n) {
  using V = ArgAvx512<C>;
  KORVI_ARG_RUN_BODY(C, V::kWidth, V::load, V::template ext<IsMax>, V::nan, V::or_, V::any,
                     V::template hreduce<IsMax>)
}
#pragma GCC diagnostic pop

template <typename C, bool IsMax>
__attribute__((target("avx2"))) ArgRun<C> arg_run_avx2(const C* p, int64_t n) {
  using V = ArgAvx2<C>;
  KORVI_ARG_RUN_BODY(C, V::kWidth, V::load, V::template ext<IsMax>, V::nan, V::or_, V::any,
                     V::template hreduce<IsMax>)
}

#undef KORVI_ARG_RUN_BODY

#endif

// Argmax (IsMax) or argmin of the contiguous run p[0, n).
template <typename C, bool IsMax>
ArgRun<C> arg_run(const C* p, int64_t n) {
#ifdef KORVI_ARG_SIMD
  if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
    if (cpu::has_avx512()) return arg_run_avx512<C, IsMax>(p, n);
    if (cpu::has_avx2()) return arg_run_avx2<C, IsMax>(p, n);
  }
#endif
  return arg_run_portable<C, IsMax>(p, n);
}

}  // namespace korvi::reduce_detail
