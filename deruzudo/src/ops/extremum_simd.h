// Max/min over contiguous float and double runs with NaN propagation, in AVX2
// where the processor has it (checked once at run time; the library itself is
// built for the baseline instruction set). Max and min instructions drop NaN,
// so NaN is tracked in a separate mask and wins at the end.
#pragma once
#include <cstdint>
#include <limits>

#include "korvi/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVI_EXTREMUM_AVX2 1
#endif

namespace korvi::reduce_detail {

#ifdef KORVI_EXTREMUM_AVX2

template <typename C>
struct Avx2;

// The instructions of one element type: float (ps) and double (pd) differ in
// the vector type, the lane count and the intrinsics' suffix only.
#define KORVI_EXTREMUM_AVX2_TRAITS(C, VEC, WIDTH, S)                                                          \
  template <>                                                                                                 \
  struct Avx2<C> {                                                                                            \
    using vec = VEC;                                                                                          \
    static constexpr int kWidth = WIDTH;                                                                      \
    __attribute__((target("avx2"))) static vec load(const C* p) { return _mm256_loadu_##S(p); }              \
    __attribute__((target("avx2"))) static void store(C* p, vec v) { _mm256_storeu_##S(p, v); }              \
    __attribute__((target("avx2"))) static vec set1(C x) { return _mm256_set1_##S(x); }                      \
    __attribute__((target("avx2"))) static vec zero() { return _mm256_setzero_##S(); }                       \
    __attribute__((target("avx2"))) static vec max(vec a, vec b) { return _mm256_max_##S(a, b); }            \
    __attribute__((target("avx2"))) static vec min(vec a, vec b) { return _mm256_min_##S(a, b); }            \
    __attribute__((target("avx2"))) static vec unord(vec a, vec b) { return _mm256_cmp_##S(a, b, _CMP_UNORD_Q); } \
    __attribute__((target("avx2"))) static vec gt(vec a, vec b) { return _mm256_cmp_##S(a, b, _CMP_GT_OQ); } \
    __attribute__((target("avx2"))) static vec lt(vec a, vec b) { return _mm256_cmp_##S(a, b, _CMP_LT_OQ); } \
    __attribute__((target("avx2"))) static vec or_(vec a, vec b) { return _mm256_or_##S(a, b); }             \
    __attribute__((target("avx2"))) static vec blend(vec a, vec b, vec m) { return _mm256_blendv_##S(a, b, m); } \
    __attribute__((target("avx2"))) static int any(vec m) { return _mm256_movemask_##S(m); }                 \
  };
KORVI_EXTREMUM_AVX2_TRAITS(float, __m256, 8, ps)
KORVI_EXTREMUM_AVX2_TRAITS(double, __m256d, 4, pd)
#undef KORVI_EXTREMUM_AVX2_TRAITS

// Max (or min) of p[0, n), NaN when any element is NaN; `init` is the
// identity (-inf or +inf).
template <typename C, bool IsMax>
__attribute__((target("avx2"))) C extremum_run_avx2(const C* p, int64_t n, C init) {
  using V = Avx2<C>;
  constexpr int W = V::kWidth;
  typename V::vec acc[4] = {V::set1(init), V::set1(init), V::set1(init), V::set1(init)};
  typename V::vec nan = V::zero();
  int64_t i = 0;
  for (; i + 4 * W <= n; i += 4 * W) {
    for (int k = 0; k < 4; ++k) {
      const typename V::vec x = V::load(p + i + k * W);
      acc[k] = IsMax ? V::max(x, acc[k]) : V::min(x, acc[k]);
      nan = V::or_(nan, V::unord(x, x));
    }
  }
  for (int k = 1; k < 4; ++k) acc[0] = IsMax ? V::max(acc[k], acc[0]) : V::min(acc[k], acc[0]);
  if (V::any(nan)) return std::numeric_limits<C>::quiet_NaN();
  alignas(32) C lanes[W];
  V::store(lanes, acc[0]);
  C r = init;
  for (int l = 0; l < W; ++l) r = IsMax ? (lanes[l] > r ? lanes[l] : r) : (lanes[l] < r ? lanes[l] : r);
  for (; i < n; ++i) {
    const C x = p[i];
    if (x != x) return x;
    r = IsMax ? (x > r ? x : r) : (x < r ? x : r);
  }
  return r;
}

// acc[j] = max(acc[j], rows[0][j], ..., rows[k-1][j]) (or min) for j < n,
// taken row after row with the accumulators in registers; a NaN in either
// stays.
template <typename C, bool IsMax>
__attribute__((target("avx2"))) void extremum_rows_avx2(C* acc, const C* const* rows, int k, int64_t n) {
  using V = Avx2<C>;
  constexpr int W = V::kWidth;
  int64_t j = 0;
  for (; j + W <= n; j += W) {
    typename V::vec a = V::load(acc + j);
    for (int r = 0; r < k; ++r) {
      const typename V::vec b = V::load(rows[r] + j);
      a = V::blend(a, b, V::or_(IsMax ? V::gt(b, a) : V::lt(b, a), V::unord(b, b)));
    }
    V::store(acc + j, a);
  }
  for (; j < n; ++j) {
    C a = acc[j];
    for (int r = 0; r < k; ++r) {
      const C b = rows[r][j];
      if ((IsMax ? b > a : b < a) || b != b) a = b;
    }
    acc[j] = a;
  }
}

#else

template <typename C, bool IsMax>
C extremum_run_avx2(const C*, int64_t, C init) {
  return init;
}
template <typename C, bool IsMax>
void extremum_rows_avx2(C*, const C* const*, int, int64_t) {}

#endif

}  // namespace korvi::reduce_detail
