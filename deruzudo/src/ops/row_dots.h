// Every row of A against every row of B, both read along their contiguous rows:
//
//   C[i * ldc + j] = sum_k A[i * lda + k] * B[j * ldb + k]   (+ C[i * ldc + j] when accumulating)
//
// for products narrow on both sides over a long inner dimension, such as a
// convolution's weight gradient with few filters: there a register tile of the
// micro-GEMM (32 columns wide) would be mostly padding, while here the vector
// lanes run along k and only the last RA x RB block of dot products is partly
// wasted. One call runs on the calling thread only. Each dot product sums its
// lanes in a fixed order at the end, so for one processor the result depends
// on the operands only. float and double; AVX-512, AVX2 + FMA or plain C++,
// picked once at run time like the micro-GEMM's kernels.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "microgemm.h"

namespace korvi::row_dots {

namespace detail {

using microgemm::detail::Isa;

// One block: out[r * RB + s] = the dot product of rows a[r] and b[s] over K.
template <typename T, int RA, int RB>
using Block = void (*)(int64_t K, const T* const* a, const T* const* b, T* out);

template <typename T, int RA, int RB>
void block_portable(int64_t K, const T* const* a, const T* const* b, T* out) {
  T acc[RA][RB] = {};
  for (int64_t k = 0; k < K; ++k)
    for (int r = 0; r < RA; ++r)
      for (int s = 0; s < RB; ++s) acc[r][s] += a[r][k] * b[s][k];
  for (int r = 0; r < RA; ++r)
    for (int s = 0; s < RB; ++s) out[r * RB + s] = acc[r][s];
}

#ifdef KORVI_MICROGEMM_X86

// The vector blocks share one body over a vector type V of W lanes; LOADM(p, n)
// loads the first n < W elements at p and zeroes the other lanes without
// touching memory past them.
#define KORVI_ROW_DOTS_BODY(V, W, ZERO, LOAD, LOADM, FMA, REDUCE)                              \
  V acc[RA][RB];                                                                               \
  _Pragma("GCC unroll 8") for (int r = 0; r < RA; ++r)                                         \
      _Pragma("GCC unroll 8") for (int s = 0; s < RB; ++s) acc[r][s] = ZERO();                 \
  int64_t k = 0;                                                                               \
  for (; k + (W) <= K; k += (W)) {                                                             \
    V va[RA];                                                                                  \
    _Pragma("GCC unroll 8") for (int r = 0; r < RA; ++r) va[r] = LOAD(a[r] + k);               \
    _Pragma("GCC unroll 8") for (int s = 0; s < RB; ++s) {                                     \
      const V vb = LOAD(b[s] + k);                                                             \
      _Pragma("GCC unroll 8") for (int r = 0; r < RA; ++r) acc[r][s] = FMA(va[r], vb, acc[r][s]); \
    }                                                                                          \
  }                                                                                            \
  if (k < K) {                                                                                 \
    const int n = static_cast<int>(K - k);                                                     \
    V va[RA];                                                                                  \
    _Pragma("GCC unroll 8") for (int r = 0; r < RA; ++r) va[r] = LOADM(a[r] + k, n);           \
    _Pragma("GCC unroll 8") for (int s = 0; s < RB; ++s) {                                     \
      const V vb = LOADM(b[s] + k, n);                                                         \
      _Pragma("GCC unroll 8") for (int r = 0; r < RA; ++r) acc[r][s] = FMA(va[r], vb, acc[r][s]); \
    }                                                                                          \
  }                                                                                            \
  _Pragma("GCC unroll 8") for (int r = 0; r < RA; ++r)                                         \
      _Pragma("GCC unroll 8") for (int s = 0; s < RB; ++s) out[r * RB + s] = REDUCE(acc[r][s]);

KORVI_MICROGEMM_TARGET_AVX512 inline __m512 loadm512(const float* p, int n) {
  return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
}
KORVI_MICROGEMM_TARGET_AVX512 inline __m512d loadm512(const double* p, int n) {
  return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << n) - 1), p);
}
// GCC's extract intrinsics pass an "undefined" vector for their unused merge
// operand, which -Wuninitialized reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
KORVI_MICROGEMM_TARGET_AVX512 inline float reduce512(__m512 v) {
  const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v),
                                 _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_movehdup_ps(q));
  return _mm_cvtss_f32(q);
}
KORVI_MICROGEMM_TARGET_AVX512 inline double reduce512(__m512d v) {
  const __m256d h = _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1));
  __m128d q = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
  q = _mm_add_sd(q, _mm_unpackhi_pd(q, q));
  return _mm_cvtsd_f64(q);
}
#pragma GCC diagnostic pop

// Lane masks for AVX2's masked loads: the first n lanes of 8 (or of 4 pairs).
KORVI_MICROGEMM_TARGET_AVX2 inline __m256i lanes256(int n, int width) {
  const __m256i idx = width == 8 ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx);
}
KORVI_MICROGEMM_TARGET_AVX2 inline __m256 loadm256(const float* p, int n) { return _mm256_maskload_ps(p, lanes256(n, 8)); }
KORVI_MICROGEMM_TARGET_AVX2 inline __m256d loadm256(const double* p, int n) {
  return _mm256_maskload_pd(p, lanes256(n, 4));
}
KORVI_MICROGEMM_TARGET_AVX2 inline float reduce256(__m256 v) {
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_movehdup_ps(q));
  return _mm_cvtss_f32(q);
}
KORVI_MICROGEMM_TARGET_AVX2 inline double reduce256(__m256d v) {
  __m128d q = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  q = _mm_add_sd(q, _mm_unpackhi_pd(q, q));
  return _mm_cvtsd_f64(q);
}

// One block function per instruction set: P is the intrinsics' prefix, VF / VD
// the float / double vectors of WF / WD lanes.
#define KORVI_ROW_DOTS_BLOCK(NAME, TARGET, P, VF, WF, VD, WD, LOADM, REDUCE)                                  \
  template <typename T, int RA, int RB>                                                                      \
  TARGET void NAME(int64_t K, const T* const* a, const T* const* b, T* out) {                                \
    if constexpr (std::is_same_v<T, float>) {                                                                \
      KORVI_ROW_DOTS_BODY(VF, WF, P##_setzero_ps, P##_loadu_ps, LOADM, P##_fmadd_ps, REDUCE)                 \
    } else {                                                                                                 \
      KORVI_ROW_DOTS_BODY(VD, WD, P##_setzero_pd, P##_loadu_pd, LOADM, P##_fmadd_pd, REDUCE)                 \
    }                                                                                                        \
  }

KORVI_ROW_DOTS_BLOCK(block_avx512, KORVI_MICROGEMM_TARGET_AVX512, _mm512, __m512, 16, __m512d, 8, loadm512, reduce512)
KORVI_ROW_DOTS_BLOCK(block_avx2, KORVI_MICROGEMM_TARGET_AVX2, _mm256, __m256, 8, __m256d, 4, loadm256, reduce256)

#undef KORVI_ROW_DOTS_BLOCK
#undef KORVI_ROW_DOTS_BODY

#endif

// Blocks of RA rows of A by RB rows of B; a partial block at an edge repeats
// its last row and drops those results.
template <typename T, int RA, int RB>
void run(Block<T, RA, RB> block, int64_t M, int64_t N, int64_t K, const T* A, int64_t lda, const T* B, int64_t ldb,
         bool accumulate, T* C, int64_t ldc) {
  const T* a[RA];
  const T* b[RB];
  T out[RA * RB];
  for (int64_t i0 = 0; i0 < M; i0 += RA) {
    const int64_t ma = std::min<int64_t>(RA, M - i0);
    for (int r = 0; r < RA; ++r) a[r] = A + (i0 + std::min<int64_t>(r, ma - 1)) * lda;
    for (int64_t j0 = 0; j0 < N; j0 += RB) {
      const int64_t nb = std::min<int64_t>(RB, N - j0);
      for (int s = 0; s < RB; ++s) b[s] = B + (j0 + std::min<int64_t>(s, nb - 1)) * ldb;
      block(K, a, b, out);
      for (int64_t r = 0; r < ma; ++r)
        for (int64_t s = 0; s < nb; ++s) {
          T& c = C[(i0 + r) * ldc + j0 + s];
          c = accumulate ? c + out[r * RB + s] : out[r * RB + s];
        }
    }
  }
}

// row_dots with the blocks of a given instruction set (the processor must have it).
template <typename T>
void row_dots_with(Isa which, int64_t M, int64_t N, int64_t K, const T* A, int64_t lda, const T* B, int64_t ldb,
                   bool accumulate, T* C, int64_t ldc) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "row_dots: float or double");
  if (M <= 0 || N <= 0) return;
#ifdef KORVI_MICROGEMM_X86
  // 24 accumulators and 5 operands in AVX-512's 32 registers; 12 and 4 in AVX2's 16.
  switch (which) {
    case Isa::Avx512: return run<T, 4, 6>(block_avx512<T, 4, 6>, M, N, K, A, lda, B, ldb, accumulate, C, ldc);
    case Isa::Avx2: return run<T, 3, 4>(block_avx2<T, 3, 4>, M, N, K, A, lda, B, ldb, accumulate, C, ldc);
    case Isa::Portable: break;
  }
#else
  (void)which;
#endif
  run<T, 2, 2>(block_portable<T, 2, 2>, M, N, K, A, lda, B, ldb, accumulate, C, ldc);
}

}  // namespace detail

template <typename T>
void row_dots(int64_t M, int64_t N, int64_t K, const T* A, int64_t lda, const T* B, int64_t ldb, bool accumulate, T* C,
              int64_t ldc) {
  detail::row_dots_with<T>(microgemm::detail::isa(), M, N, K, A, lda, B, ldb, accumulate, C, ldc);
}

}  // namespace korvi::row_dots
