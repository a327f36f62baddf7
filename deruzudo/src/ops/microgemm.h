// A small register-blocked matrix product for kernels that run many modest
// products from inside a parallel region, where BLAS must not be called
// (docs/parallel.md). One call runs on the calling thread only.
//
//   C[M, N] = alpha * A B + beta * C
//
// A's element (i, k) sits at A[i * rsa + k * csa] and B's (k, j) at
// B[k * rsb + j * csb], so any transpose is a choice of strides; C is
// row-major with leading dimension ldc. beta == 0 never reads C (it may hold
// garbage). float and double.
//
// A micro-kernel keeps an MR x NR tile of C in vector registers across the
// inner dimension. A is read in place when its rows or its columns are
// contiguous (else, and at the ragged bottom edge, an MR-row sliver is packed);
// B is packed sliver by sliver (kKC x NR, zero-padded), which costs little next
// to the rows of A that meet it. A caller with a transposed B that it reuses
// does better to transpose it once itself. The kernel comes in AVX-512 and
// AVX2 + FMA forms picked once at run time (the library itself is built for
// the baseline instruction set) and in plain C++ for other processors. For one processor the result depends on
// the operands only: the tile grid and the order of the sums over k are fixed.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "korvi/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVI_MICROGEMM_X86 1
#endif

namespace korvi::microgemm {

namespace detail {

// The inner dimension goes in slices of at most kKC, so a B sliver (kKC x NR)
// stays in L1 while it meets every row of A.
constexpr int64_t kKC = 256;

// Every driver below cuts the inner dimension into the same near-equal slices
// of at most kKC, sums each slice in order from zero and adds the slices to C
// in order: so on one processor an element of C depends on its row of A, its
// column of B and K only, never on which driver, tile or thread computed it.
constexpr int64_t slice_length(int64_t K) {
  const int64_t slices = K <= kKC ? 1 : (K + kKC - 1) / kKC;
  return K <= 0 ? 1 : (K + slices - 1) / slices;
}

// ---- micro-kernels -----------------------------------------------------------------------
// kernel(kc, A, ars, acs, B, ldb, C, ldc, alpha, beta):
//   C[0:MR, 0:NR] = alpha * sum_k A[:, k] x B[k, :] + beta * C
// with A's element (r, k) at A[r * ars + k * acs] and B's (k, c) at B[k * ldb + c].
// RowsUnit kernels take ars == 1 (a transposed operand, or a packed sliver),
// the others acs == 1 (a row-major operand); the unit stride is a constant.

template <typename T, int MR, int NR, bool RowsUnit>
void kernel_portable(int64_t kc, const T* A, int64_t ars, int64_t acs, const T* B, int64_t ldb, T* C, int64_t ldc,
                     T alpha, T beta) {
  if constexpr (RowsUnit) ars = 1;
  else acs = 1;
  T acc[MR][NR] = {};
  for (int64_t k = 0; k < kc; ++k) {
    const T* a = A + k * acs;
    const T* b = B + k * ldb;
    for (int r = 0; r < MR; ++r)
      for (int c = 0; c < NR; ++c) acc[r][c] += a[r * ars] * b[c];
  }
  for (int r = 0; r < MR; ++r)
    for (int c = 0; c < NR; ++c)
      C[r * ldc + c] = beta == T(0) ? alpha * acc[r][c] : alpha * acc[r][c] + beta * C[r * ldc + c];
}

template <typename T, int MR, int NR>
void offset_kernel_portable(int64_t kc, const T* A, const T* B, const int64_t* off, T* C, int64_t ldc, T beta) {
  T acc[MR][NR] = {};
  for (int64_t k = 0; k < kc; ++k) {
    const T* a = A + k * MR;
    const T* b = B + off[k];
    for (int r = 0; r < MR; ++r)
      for (int c = 0; c < NR; ++c) acc[r][c] += a[r] * b[c];
  }
  for (int r = 0; r < MR; ++r)
    for (int c = 0; c < NR; ++c) C[r * ldc + c] = beta == T(0) ? acc[r][c] : acc[r][c] + beta * C[r * ldc + c];
}

#ifdef KORVI_MICROGEMM_X86

// The vector kernels share one body, written over a vector type V of W lanes
// and the instruction set's load / store / broadcast / fma / mul / add.
// BROW(k) is the address of B's row k.
#define KORVI_MICROGEMM_KERNEL_BODY(V, W, LOAD, STORE, SET1, ZERO, FMA, MUL, ADD, BROW, PREFETCH) \
  constexpr int NV = NR / (W);                                                     \
  if constexpr (RowsUnit) ars = 1;                                                 \
  else acs = 1;                                                                    \
  V acc[MR][NV];                                                                   \
  _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r)                            \
      _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) acc[r][v] = ZERO();     \
  /* C's tile is read (beta != 0) or written at the end: start bringing its  \
     lines in now, so that its misses overlap the sums instead of following. */ \
  _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r)                            \
      _Pragma("GCC unroll 8") for (int v = 0; v < NR; v += 64 / int(sizeof(T)))   \
          _mm_prefetch(reinterpret_cast<const char*>(C + r * ldc + v), _MM_HINT_T0); \
  for (int64_t k = 0; k < kc; ++k) {                                               \
    const T* brow = BROW(k);                                                       \
    PREFETCH(k);                                                                   \
    V b[NV];                                                                       \
    _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) b[v] = LOAD(brow + v * (W)); \
    _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r) {                        \
      const V a = SET1(A[r * ars]);                                                \
      _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) acc[r][v] = FMA(a, b[v], acc[r][v]); \
    }                                                                              \
    A += acs;                                                                      \
  }                                                                                \
  const V va = SET1(alpha);                                                        \
  if (beta == T(0)) {                                                              \
    _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r)                          \
        _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v)                       \
            STORE(C + r * ldc + v * (W), MUL(va, acc[r][v]));                      \
  } else {                                                                         \
    const V vb = SET1(beta);                                                       \
    _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r)                          \
        _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v)                       \
            STORE(C + r * ldc + v * (W),                                           \
                  ADD(MUL(va, acc[r][v]), MUL(vb, LOAD(C + r * ldc + v * (W)))));  \
  }

#define KORVI_MICROGEMM_TARGET_AVX512 __attribute__((target("avx512f,avx2,fma")))
#define KORVI_MICROGEMM_TARGET_AVX2 __attribute__((target("avx2,fma")))

// B's rows either lie ldb apart or, with Offsets, at B + off[k] (off is then
// passed as ldb's bits: see row_kernel below).
#define KORVI_MICROGEMM_STRIDED_ROW(k) (B + (k) * ldb)
#define KORVI_MICROGEMM_OFFSET_ROW(k) (B + off[k])
// B's rows a few steps ahead, fetched into L1 while the sums run: a packed
// sliver streams in from L2 (on one core, 1024^3 and 2048^3 ran 5-7% faster).
// A prefetch never faults, so the rows past the slice's end need no check;
// the offset kernels' rows are not known ahead and are not prefetched.
#define KORVI_MICROGEMM_PREFETCH_STRIDED(k)                                            \
  do {                                                                             \
    const char* ahead = reinterpret_cast<const char*>(B + ((k) + 8) * ldb);        \
    _mm_prefetch(ahead, _MM_HINT_T0);                                              \
    if constexpr (NR * sizeof(T) > 64) _mm_prefetch(ahead + 64, _MM_HINT_T0);      \
  } while (0)
#define KORVI_MICROGEMM_PREFETCH_NONE(k) \
  do {                                   \
  } while (0)

template <typename T, int MR, int NR, bool RowsUnit>
KORVI_MICROGEMM_TARGET_AVX512 void kernel_avx512(int64_t kc, const T* A, int64_t ars, int64_t acs, const T* B,
                                                 int64_t ldb, T* C, int64_t ldc, T alpha, T beta) {
  if constexpr (std::is_same_v<T, float>) {
    KORVI_MICROGEMM_KERNEL_BODY(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_set1_ps, _mm512_setzero_ps,
                                _mm512_fmadd_ps, _mm512_mul_ps, _mm512_add_ps, KORVI_MICROGEMM_STRIDED_ROW,
                                KORVI_MICROGEMM_PREFETCH_STRIDED)
  } else {
    KORVI_MICROGEMM_KERNEL_BODY(__m512d, 8, _mm512_loadu_pd, _mm512_storeu_pd, _mm512_set1_pd, _mm512_setzero_pd,
                                _mm512_fmadd_pd, _mm512_mul_pd, _mm512_add_pd, KORVI_MICROGEMM_STRIDED_ROW,
                                KORVI_MICROGEMM_PREFETCH_STRIDED)
  }
}

template <typename T, int MR, int NR, bool RowsUnit>
KORVI_MICROGEMM_TARGET_AVX2 void kernel_avx2(int64_t kc, const T* A, int64_t ars, int64_t acs, const T* B,
                                             int64_t ldb, T* C, int64_t ldc, T alpha, T beta) {
  if constexpr (std::is_same_v<T, float>) {
    KORVI_MICROGEMM_KERNEL_BODY(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_set1_ps, _mm256_setzero_ps,
                                _mm256_fmadd_ps, _mm256_mul_ps, _mm256_add_ps, KORVI_MICROGEMM_STRIDED_ROW,
                                KORVI_MICROGEMM_PREFETCH_STRIDED)
  } else {
    KORVI_MICROGEMM_KERNEL_BODY(__m256d, 4, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_set1_pd, _mm256_setzero_pd,
                                _mm256_fmadd_pd, _mm256_mul_pd, _mm256_add_pd, KORVI_MICROGEMM_STRIDED_ROW,
                                KORVI_MICROGEMM_PREFETCH_STRIDED)
  }
}

// The same kernels over a packed A panel (acs = MR) with B's row k at B + off[k].
template <typename T, int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX512 void offset_kernel_avx512(int64_t kc, const T* A, const T* B, const int64_t* off,
                                                        T* C, int64_t ldc, T beta) {
  constexpr bool RowsUnit = true;
  int64_t ars = 1, acs = MR;
  const T alpha = T(1);
  if constexpr (std::is_same_v<T, float>) {
    KORVI_MICROGEMM_KERNEL_BODY(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_set1_ps, _mm512_setzero_ps,
                                _mm512_fmadd_ps, _mm512_mul_ps, _mm512_add_ps, KORVI_MICROGEMM_OFFSET_ROW,
                                KORVI_MICROGEMM_PREFETCH_NONE)
  } else {
    KORVI_MICROGEMM_KERNEL_BODY(__m512d, 8, _mm512_loadu_pd, _mm512_storeu_pd, _mm512_set1_pd, _mm512_setzero_pd,
                                _mm512_fmadd_pd, _mm512_mul_pd, _mm512_add_pd, KORVI_MICROGEMM_OFFSET_ROW,
                                KORVI_MICROGEMM_PREFETCH_NONE)
  }
}

template <typename T, int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX2 void offset_kernel_avx2(int64_t kc, const T* A, const T* B, const int64_t* off, T* C,
                                                    int64_t ldc, T beta) {
  constexpr bool RowsUnit = true;
  int64_t ars = 1, acs = MR;
  const T alpha = T(1);
  if constexpr (std::is_same_v<T, float>) {
    KORVI_MICROGEMM_KERNEL_BODY(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_set1_ps, _mm256_setzero_ps,
                                _mm256_fmadd_ps, _mm256_mul_ps, _mm256_add_ps, KORVI_MICROGEMM_OFFSET_ROW,
                                KORVI_MICROGEMM_PREFETCH_NONE)
  } else {
    KORVI_MICROGEMM_KERNEL_BODY(__m256d, 4, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_set1_pd, _mm256_setzero_pd,
                                _mm256_fmadd_pd, _mm256_mul_pd, _mm256_add_pd, KORVI_MICROGEMM_OFFSET_ROW,
                                KORVI_MICROGEMM_PREFETCH_NONE)
  }
}

// B read in place a block of NR columns at a time (few_rows below): while
// a block's sums run, the next block's lines of the same rows are fetched
// into L2 (rows far apart defeat the hardware's prefetch, and 4 x 4096 @
// 4096^2 ran at half numpy's speed without this), and the rows a few steps
// ahead into L1 as in the kernels above.
#define KORVI_MICROGEMM_PREFETCH_NEXT_BLOCK(k)                                      \
  do {                                                                             \
    KORVI_MICROGEMM_PREFETCH_STRIDED(k);                                           \
    const char* next = reinterpret_cast<const char*>(B + (k) * ldb + NR);          \
    _mm_prefetch(next, _MM_HINT_T1);                                               \
    _mm_prefetch(next + 64, _MM_HINT_T1);                                          \
    _mm_prefetch(next + NR * sizeof(float) - 4, _MM_HINT_T1);                      \
  } while (0)

template <int MR, int NR, bool RowsUnit>
KORVI_MICROGEMM_TARGET_AVX2 void few_rows_kernel_avx2(int64_t kc, const float* A, int64_t ars, int64_t acs,
                                                      const float* B, int64_t ldb, float* C, int64_t ldc, float alpha,
                                                      float beta) {
  using T = float;
  KORVI_MICROGEMM_KERNEL_BODY(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_set1_ps, _mm256_setzero_ps,
                              _mm256_fmadd_ps, _mm256_mul_ps, _mm256_add_ps, KORVI_MICROGEMM_STRIDED_ROW,
                              KORVI_MICROGEMM_PREFETCH_NEXT_BLOCK)
}

#undef KORVI_MICROGEMM_PREFETCH_NEXT_BLOCK
#undef KORVI_MICROGEMM_KERNEL_BODY
#undef KORVI_MICROGEMM_STRIDED_ROW
#undef KORVI_MICROGEMM_OFFSET_ROW
#undef KORVI_MICROGEMM_PREFETCH_STRIDED
#undef KORVI_MICROGEMM_PREFETCH_NONE

enum class Isa { Portable, Avx2, Avx512 };

inline Isa isa() {
  static const Isa chosen = [] {
    if (cpu::has_avx512()) return Isa::Avx512;
    if (cpu::has_avx2() && cpu::has_fma()) return Isa::Avx2;
    return Isa::Portable;
  }();
  return chosen;
}

#else

enum class Isa { Portable };
inline Isa isa() { return Isa::Portable; }

#endif

template <typename T>
using Kernel = void (*)(int64_t, const T*, int64_t, int64_t, const T*, int64_t, T*, int64_t, T, T);

// ---- packing (only what the kernels cannot read in place) -------------------------------------

// An A sliver of mr <= MR rows as kc groups of MR (rows past mr are zero):
// read by a RowsUnit kernel with acs = MR.
// The packing loops and the driver are written once and inlined into a copy
// per instruction set (run_avx512 ...), so their copies use the wide vectors too.
#define KORVI_MICROGEMM_INLINE inline __attribute__((always_inline))

template <typename T, int MR>
KORVI_MICROGEMM_INLINE void pack_a(int64_t mr, int64_t kc, const T* A, int64_t rsa, int64_t csa, T* Ap) {
  for (int64_t k = 0; k < kc; ++k) {
    int64_t r = 0;
    for (; r < mr; ++r) Ap[k * MR + r] = A[r * rsa + k * csa];
    for (; r < MR; ++r) Ap[k * MR + r] = T(0);
  }
}

// A B sliver of nc <= NR columns as kc rows of NR (columns past nc are zero).
template <typename T, int NR>
KORVI_MICROGEMM_INLINE void pack_b(int64_t kc, int64_t nc, const T* B, int64_t rsb, int64_t csb, T* Bp) {
  if (nc == NR && csb == 1) {
    for (int64_t k = 0; k < kc; ++k)
      for (int c = 0; c < NR; ++c) Bp[k * NR + c] = B[k * rsb + c];
    return;
  }
  if (nc == NR && rsb == 1) {
    // A transposed operand: each column runs down k contiguously.
    for (int c = 0; c < NR; ++c)
      for (int64_t k = 0; k < kc; ++k) Bp[k * NR + c] = B[k + c * csb];
    return;
  }
  for (int64_t k = 0; k < kc; ++k) {
    int64_t c = 0;
    for (; c < nc; ++c) Bp[k * NR + c] = B[k * rsb + c * csb];
    for (; c < NR; ++c) Bp[k * NR + c] = T(0);
  }
}

// Per-thread packing buffers, grown on demand and kept for the next call.
template <typename T>
T* workspace(size_t n, int which) {
  static thread_local std::vector<T> buf[2];
  if (buf[which].size() < n) buf[which].resize(n);
  return buf[which].data();
}

template <typename T, int MR, int NR>
KORVI_MICROGEMM_INLINE void run(Kernel<T> rows_unit, Kernel<T> cols_unit, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t rsa,
         int64_t csa, const T* B, int64_t rsb, int64_t csb, T beta, T* C, int64_t ldc) {
  const int64_t kc_max = slice_length(K);
  T* Bp = workspace<T>(static_cast<size_t>(kc_max * NR), 0);
  T* Ap = workspace<T>(static_cast<size_t>(kc_max * MR), 1);
  T edge[MR * NR];
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    const T b_eff = pc == 0 ? beta : T(1);
    for (int64_t jr = 0; jr < N; jr += NR) {
      const int64_t nr = std::min<int64_t>(NR, N - jr);
      // The sliver is packed even when it could be read in place: rows of a
      // wide B lie a power of two apart and would fight over a few L1 sets
      // while every row sliver of A passes over them.
      pack_b<T, NR>(kc, nr, B + pc * rsb + jr * csb, rsb, csb, Bp);
      const T* bp = Bp;
      const int64_t ldb = NR;
      for (int64_t ir = 0; ir < M; ir += MR) {
        const int64_t mr = std::min<int64_t>(MR, M - ir);
        const T* ap = A + ir * rsa + pc * csa;
        Kernel<T> kernel;
        int64_t ars = rsa, acs = csa;
        if (mr == MR && rsa == 1) {
          kernel = rows_unit;
        } else if (mr == MR && csa == 1) {
          kernel = cols_unit;
        } else {
          pack_a<T, MR>(mr, kc, ap, rsa, csa, Ap);
          ap = Ap;
          ars = 1;
          acs = MR;
          kernel = rows_unit;
        }
        T* c = C + ir * ldc + jr;
        if (mr == MR && nr == NR) {
          kernel(kc, ap, ars, acs, bp, ldb, c, ldc, alpha, b_eff);
        } else {
          kernel(kc, ap, ars, acs, bp, ldb, edge, NR, T(1), T(0));
          for (int64_t r = 0; r < mr; ++r)
            for (int64_t q = 0; q < nr; ++q)
              c[r * ldc + q] = b_eff == T(0) ? alpha * edge[r * NR + q]
                                             : alpha * edge[r * NR + q] + b_eff * c[r * ldc + q];
        }
      }
    }
  }
}

#define KORVI_MICROGEMM_ARGS                                                                                   \
  int64_t M, int64_t N, int64_t K, T alpha, const T *A, int64_t rsa, int64_t csa, const T *B, int64_t rsb,      \
      int64_t csb, T beta, T *C, int64_t ldc
#define KORVI_MICROGEMM_PASS M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc

#ifdef KORVI_MICROGEMM_X86
template <typename T, int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX512 void run_avx512(KORVI_MICROGEMM_ARGS) {
  run<T, MR, NR>(kernel_avx512<T, MR, NR, true>, kernel_avx512<T, MR, NR, false>, KORVI_MICROGEMM_PASS);
}
template <typename T, int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX2 void run_avx2(KORVI_MICROGEMM_ARGS) {
  run<T, MR, NR>(kernel_avx2<T, MR, NR, true>, kernel_avx2<T, MR, NR, false>, KORVI_MICROGEMM_PASS);
}
#endif
template <typename T, int MR, int NR>
void run_portable(KORVI_MICROGEMM_ARGS) {
  run<T, MR, NR>(kernel_portable<T, MR, NR, true>, kernel_portable<T, MR, NR, false>, KORVI_MICROGEMM_PASS);
}

// gemm with the kernel of a given instruction set (the processor must have it).
template <typename T>
void gemm_with(Isa which, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t rsa, int64_t csa, const T* B,
               int64_t rsb, int64_t csb, T beta, T* C, int64_t ldc) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "microgemm: float or double");
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {  // an empty sum
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == T(0) ? T(0) : beta * C[i * ldc + j];
    return;
  }
#ifdef KORVI_MICROGEMM_X86
  constexpr bool f32 = std::is_same_v<T, float>;
  switch (which) {
    case Isa::Avx512:
      if constexpr (f32) return run_avx512<T, 8, 32>(KORVI_MICROGEMM_PASS);
      else return run_avx512<T, 8, 16>(KORVI_MICROGEMM_PASS);
    case Isa::Avx2:
      if constexpr (f32) return run_avx2<T, 6, 16>(KORVI_MICROGEMM_PASS);
      else return run_avx2<T, 6, 8>(KORVI_MICROGEMM_PASS);
    case Isa::Portable:
      break;
  }
#else
  (void)which;
#endif
  run_portable<T, 4, 4>(KORVI_MICROGEMM_PASS);
}

}  // namespace detail

// C[M, N] = alpha * A B + beta * C (see the top of this file for the layout).
template <typename T>
void gemm(int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t rsa, int64_t csa, const T* B, int64_t rsb,
          int64_t csb, T beta, T* C, int64_t ldc) {
  detail::gemm_with<T>(detail::isa(), M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc);
}

// ---- A packed once, B built sliver by sliver --------------------------------------------------
// For callers whose B exists only implicitly (a convolution's unfolded input):
// A is packed once into panels of `mr` rows (pack_panels) and may be shared by
// many threads, and the caller writes each B sliver straight into the
// kernel's layout, so B is never materialised as a matrix nor copied twice.

namespace detail {

template <typename T>
using OffsetKernel = void (*)(int64_t, const T*, const T*, const int64_t*, T*, int64_t, T);

template <typename T>
struct Tile {
  int64_t mr, nr;
  Kernel<T> kernel;  // reads A with unit row stride (a packed panel)
  OffsetKernel<T> offset_kernel;  // a packed panel against B rows at B + off[k]
  Kernel<T> rows_in_place;  // reads A with unit column stride (rows of A in place)
};

template <typename T>
Tile<T> tile_for(Isa which) {
#ifdef KORVI_MICROGEMM_X86
  constexpr bool f32 = std::is_same_v<T, float>;
  switch (which) {
    case Isa::Avx512:
      if constexpr (f32) return {8, 32, kernel_avx512<T, 8, 32, true>, offset_kernel_avx512<T, 8, 32>, kernel_avx512<T, 8, 32, false>};
      else return {8, 16, kernel_avx512<T, 8, 16, true>, offset_kernel_avx512<T, 8, 16>, kernel_avx512<T, 8, 16, false>};
    case Isa::Avx2:
      if constexpr (f32) return {6, 16, kernel_avx2<T, 6, 16, true>, offset_kernel_avx2<T, 6, 16>, kernel_avx2<T, 6, 16, false>};
      else return {6, 8, kernel_avx2<T, 6, 8, true>, offset_kernel_avx2<T, 6, 8>, kernel_avx2<T, 6, 8, false>};
    case Isa::Portable:
      break;
  }
#else
  (void)which;
#endif
  return {4, 4, kernel_portable<T, 4, 4, true>, offset_kernel_portable<T, 4, 4>, kernel_portable<T, 4, 4, false>};
}

}  // namespace detail

// Rows of A per packed panel and columns of B per sliver for the kernel in use.
template <typename T>
int64_t panel_rows() { return detail::tile_for<T>(detail::isa()).mr; }
template <typename T>
int64_t sliver_cols() { return detail::tile_for<T>(detail::isa()).nr; }

// Elements pack_panels writes for an M x K operand.
template <typename T>
int64_t packed_size(int64_t M, int64_t K) {
  const int64_t mr = panel_rows<T>();
  return (M + mr - 1) / mr * mr * K;
}

// A (M x K, element (i, k) at A[i * rsa + k * csa]) as panels of mr rows:
// panel p holds rows [p * mr, p * mr + mr) with (r, k) at Ap[p * mr * K + k * mr + r],
// rows past M zero.
namespace detail {
template <typename T>
void pack_panels_with(Isa which, int64_t M, int64_t K, const T* A, int64_t rsa, int64_t csa, T* Ap) {
  const int64_t mr = tile_for<T>(which).mr;
  for (int64_t i0 = 0; i0 < M; i0 += mr) {
    const int64_t rows = std::min(mr, M - i0);
    T* dst = Ap + i0 * K;
    for (int64_t k = 0; k < K; ++k) {
      int64_t r = 0;
      for (; r < rows; ++r) dst[k * mr + r] = A[(i0 + r) * rsa + k * csa];
      for (; r < mr; ++r) dst[k * mr + r] = T(0);
    }
  }
}
}  // namespace detail

template <typename T>
void pack_panels(int64_t M, int64_t K, const T* A, int64_t rsa, int64_t csa, T* Ap) {
  detail::pack_panels_with<T>(detail::isa(), M, K, A, rsa, csa, Ap);
}

// C[M, N] = A B + beta * C with A packed by pack_panels (M x K) and B built by
//   fill(k0, kc, j0, nc, Bp): B[k0 : k0 + kc, j0 : j0 + nc] into Bp as kc rows
//   of sliver_cols() elements, columns past nc zero.
// The inner dimension goes in near-equal slices of at most kKC; each slice's
// slivers are filled once and meet every panel of A. beta == 0 never reads C.
// The result depends on the operands only (fixed tile grid and order of sums).
namespace detail {
template <typename T, typename Fill>
void gemm_prepacked_with(Isa which, int64_t M, int64_t N, int64_t K, const T* Ap, Fill&& fill, T beta, T* C, int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == T(0) ? T(0) : beta * C[i * ldc + j];
    return;
  }
  const Tile<T> t = tile_for<T>(which);
  const int64_t kc_max = slice_length(K);
  T* Bp = workspace<T>(static_cast<size_t>(kc_max * t.nr), 0);
  T* edge = workspace<T>(static_cast<size_t>(t.mr * t.nr), 1);
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    const T b_eff = pc == 0 ? beta : T(1);
    for (int64_t jr = 0; jr < N; jr += t.nr) {
      const int64_t nr = std::min(t.nr, N - jr);
      fill(pc, kc, jr, nr, Bp);
      for (int64_t ir = 0; ir < M; ir += t.mr) {
        const int64_t mr = std::min(t.mr, M - ir);
        const T* ap = Ap + ir * K + pc * t.mr;
        T* c = C + ir * ldc + jr;
        if (mr == t.mr && nr == t.nr) {
          t.kernel(kc, ap, 1, t.mr, Bp, t.nr, c, ldc, T(1), b_eff);
        } else {
          t.kernel(kc, ap, 1, t.mr, Bp, t.nr, edge, t.nr, T(1), T(0));
          for (int64_t r = 0; r < mr; ++r)
            for (int64_t q = 0; q < nr; ++q)
              c[r * ldc + q] = b_eff == T(0) ? edge[r * t.nr + q] : edge[r * t.nr + q] + b_eff * c[r * ldc + q];
        }
      }
    }
  }
}
}  // namespace detail

template <typename T, typename Fill>
void gemm_prepacked(int64_t M, int64_t N, int64_t K, const T* Ap, Fill&& fill, T beta, T* C, int64_t ldc) {
  detail::gemm_prepacked_with<T>(detail::isa(), M, N, K, Ap, fill, beta, C, ldc);
}

// ---- A packed once, B read in place through row offsets --------------------------------------
// For a B whose every row, within one sliver, is sliver_cols() contiguous
// elements somewhere in memory (a stride-1 convolution's unfolded input, read
// from a padded copy of the input): nothing of B is copied.
//   C = A B + beta * C, A packed by pack_panels (M x K), over `slivers`
//   slivers; where(s, b, c, nc) gives sliver s: B's row k is the
//   sliver_cols() elements from b + off[k] and its result the nc <= sliver_cols()
//   columns at c (leading dimension ldc). Columns past nc are read (the memory
//   must exist) but never reach C.
// Each slice of the inner dimension (near-equal, at most kKC) meets every
// sliver in turn, so its part of A stays in cache. beta == 0 never reads C;
// the result depends on the operands only.
namespace detail {
template <typename T, typename Where>
void gemm_offsets_with(Isa which, int64_t M, int64_t K, const T* Ap, int64_t panel_stride, const int64_t* off,
                       int64_t slivers, Where&& where, T beta, int64_t ldc) {
  if (M <= 0 || slivers <= 0) return;
  const Tile<T> t = tile_for<T>(which);
  const int64_t kc_max = slice_length(K);
  T* edge = workspace<T>(static_cast<size_t>(t.mr * t.nr), 1);
  for (int64_t pc = 0; pc < std::max<int64_t>(K, 1); pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    const T b_eff = pc == 0 ? beta : T(1);
    for (int64_t s = 0; s < slivers; ++s) {
      const T* b;
      T* c0;
      int64_t nc;
      where(s, b, c0, nc);
      for (int64_t ir = 0; ir < M; ir += t.mr) {
        const int64_t mr = std::min(t.mr, M - ir);
        const T* ap = Ap + ir / t.mr * panel_stride + pc * t.mr;
        T* c = c0 + ir * ldc;
        if (mr == t.mr && nc == t.nr) {
          t.offset_kernel(kc, ap, b, off + pc, c, ldc, b_eff);
        } else {
          t.offset_kernel(kc, ap, b, off + pc, edge, t.nr, T(0));
          for (int64_t r = 0; r < mr; ++r)
            for (int64_t q = 0; q < nc; ++q)
              c[r * ldc + q] = b_eff == T(0) ? edge[r * t.nr + q] : edge[r * t.nr + q] + b_eff * c[r * ldc + q];
        }
      }
    }
  }
}
}  // namespace detail

template <typename T, typename Where>
void gemm_offsets(int64_t M, int64_t K, const T* Ap, const int64_t* off, int64_t slivers, Where&& where, T beta,
                  int64_t ldc) {
  detail::gemm_offsets_with<T>(detail::isa(), M, K, Ap, panel_rows<T>() * K, off, slivers, where, beta, ldc);
}

// The same with A's panels `panel_stride` elements apart (each still holds
// (r, k) at k * panel_rows() + r): A can be a window of K columns of wider
// panels.
template <typename T, typename Where>
void gemm_offsets(int64_t M, int64_t K, const T* Ap, int64_t panel_stride, const int64_t* off, int64_t slivers,
                  Where&& where, T beta, int64_t ldc) {
  detail::gemm_offsets_with<T>(detail::isa(), M, K, Ap, panel_stride, off, slivers, where, beta, ldc);
}

// ---- both operands packed once, C cut into tiles -------------------------------------------
// For a product shared by several threads: A is packed once into panels of
// panel_rows() rows and B once into slivers of sliver_cols() columns, both by
// ranges so that the packing itself can be spread, and then any tile of C is
// computed from the two packed operands alone: no thread packs what another
// one packed. Both are stored slice by slice (slices of `kc` along the inner
// dimension, the last one shorter), so the part of A or B that a tile meets
// in one slice is one contiguous block: spread over the whole inner extent,
// the panels of a tile would lie a power of two apart and fight over the same
// cache sets. For an M x K operand A and a K x N operand B (Mp, Np: M and N
// rounded up to whole panels and slivers):
//   A's (i, k), in panel p = i / mr, at Ap[k0 * Mp + p * mr * kl + (k - k0) * mr + i % mr]
//   B's (k, j), in sliver s = j / nr, at Bp[k0 * Np + s * nr * kl + (k - k0) * nr + j % nr]
// with k0 the start of k's slice and kl its length; rows and columns past M
// and N are zero.
// A tile's elements take exactly the sums of the other drivers (the slices of
// slice_length(K_total), in order), so how C is cut into tiles, and by how
// many threads, never shows in the result. A long inner dimension may be
// packed and run in parts: a part starts at a multiple of the slice length,
// and every part after the first adds to C (beta 1).

template <typename T>
int64_t packed_b_size(int64_t K, int64_t N) {
  const int64_t nr = sliver_cols<T>();
  return (N + nr - 1) / nr * nr * K;
}

namespace detail {

template <typename T>
void pack_panel_range_with(Isa which, int64_t p0, int64_t p1, int64_t M, int64_t K, int64_t kc_max, const T* A,
                           int64_t rsa, int64_t csa, T* Ap) {
  const int64_t mr = tile_for<T>(which).mr, Mp = (M + mr - 1) / mr * mr;
  // Panel by panel, so that each panel's rows are read through once.
  for (int64_t p = p0; p < p1; ++p) {
    for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
      const int64_t kl = std::min(kc_max, K - k0);
      const int64_t i0 = p * mr, rows = std::min(mr, M - i0);
      T* dst = Ap + k0 * Mp + p * mr * kl;
      const T* src = A + i0 * rsa + k0 * csa;
      if (rows == mr && csa == 1) {
        // Rows of A contiguous: read each row along k, write every mr-th element.
        for (int64_t r = 0; r < mr; ++r)
          for (int64_t k = 0; k < kl; ++k) dst[k * mr + r] = src[r * rsa + k];
      } else if (rows == mr && rsa == 1) {
        for (int64_t k = 0; k < kl; ++k)
          for (int64_t r = 0; r < mr; ++r) dst[k * mr + r] = src[k * csa + r];
      } else {
        for (int64_t k = 0; k < kl; ++k) {
          int64_t r = 0;
          for (; r < rows; ++r) dst[k * mr + r] = src[r * rsa + k * csa];
          for (; r < mr; ++r) dst[k * mr + r] = T(0);
        }
      }
    }
  }
}

template <typename T>
void pack_sliver_range_with(Isa which, int64_t s0, int64_t s1, int64_t K, int64_t N, int64_t kc_max, const T* B,
                            int64_t rsb, int64_t csb, T* Bp) {
  const int64_t nr = tile_for<T>(which).nr, Np = (N + nr - 1) / nr * nr;
  if (csb == 1 && s1 * nr <= N) {
    // Rows of B contiguous: read each row once across the slivers.
    for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
      const int64_t kl = std::min(kc_max, K - k0);
      for (int64_t k = 0; k < kl; ++k) {
        const T* src = B + (k0 + k) * rsb;
        for (int64_t s = s0; s < s1; ++s)
          std::copy(src + s * nr, src + s * nr + nr, Bp + k0 * Np + s * nr * kl + k * nr);
      }
    }
    return;
  }
  for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
    const int64_t kl = std::min(kc_max, K - k0);
    for (int64_t s = s0; s < s1; ++s) {
      const int64_t j0 = s * nr, cols = std::min(nr, N - j0);
      T* dst = Bp + k0 * Np + s * nr * kl;
      const T* src = B + j0 * csb + k0 * rsb;
      if (cols == nr && csb == 1) {
        for (int64_t k = 0; k < kl; ++k) std::copy(src + k * rsb, src + k * rsb + nr, dst + k * nr);
      } else if (cols == nr && rsb == 1) {
        for (int64_t c = 0; c < nr; ++c)
          for (int64_t k = 0; k < kl; ++k) dst[k * nr + c] = src[c * csb + k];
      } else {
        for (int64_t k = 0; k < kl; ++k) {
          int64_t c = 0;
          for (; c < cols; ++c) dst[k * nr + c] = src[k * rsb + c * csb];
          for (; c < nr; ++c) dst[k * nr + c] = T(0);
        }
      }
    }
  }
}

// Rows [i0, i1) and columns [j0, j1) of C from B packed over an inner
// extent K in slices of kc_max, and A either packed (rsa == 0) or read in
// place (A's (i, k) at A[i * rsa + k * csa], its rows or its columns
// contiguous); i0 a multiple of the panel height, j0 of the sliver width.
// In place, only a last panel shorter than the kernel's rows is copied.
template <typename T>
void gemm_packed_tile_with(Isa which, int64_t M, int64_t N, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                           int64_t K, int64_t kc_max, const T* A, int64_t rsa, int64_t csa, const T* Bp, T beta,
                           T* C, int64_t ldc) {
  const Tile<T> t = tile_for<T>(which);
  const int64_t Mp = (M + t.mr - 1) / t.mr * t.mr, Np = (N + t.nr - 1) / t.nr * t.nr;
  const bool packed = rsa == 0;
  alignas(64) T edge[16 * 32];
  T* short_panel = packed ? nullptr : workspace<T>(static_cast<size_t>(t.mr * kc_max), 1);
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    const T b_eff = pc == 0 ? beta : T(1);
    const T* bs = Bp + pc * Np;
    // A panel's slice stays in L1 while it meets the tile's slivers, which
    // stay in L2 for the next panel.
    for (int64_t ir = i0; ir < i1; ir += t.mr) {
      const int64_t mr = std::min(t.mr, i1 - ir);
      const T* ap;
      int64_t ars = 1, acs = t.mr;
      Kernel<T> kernel = t.kernel;
      if (packed) {
        ap = A + pc * Mp + ir * kc;
      } else if (mr < t.mr) {
        const T* src = A + ir * rsa + pc * csa;
        for (int64_t k = 0; k < kc; ++k) {
          int64_t r = 0;
          for (; r < mr; ++r) short_panel[k * t.mr + r] = src[r * rsa + k * csa];
          for (; r < t.mr; ++r) short_panel[k * t.mr + r] = T(0);
        }
        ap = short_panel;
      } else {
        ap = A + ir * rsa + pc * csa;
        ars = rsa;
        acs = csa;
        if (rsa != 1) kernel = t.rows_in_place;
      }
      for (int64_t jr = j0; jr < j1; jr += t.nr) {
        const int64_t nr = std::min(t.nr, j1 - jr);
        const T* bp = bs + jr * kc;
        T* c = C + ir * ldc + jr;
        if (mr == t.mr && nr == t.nr) {
          kernel(kc, ap, ars, acs, bp, t.nr, c, ldc, T(1), b_eff);
        } else {
          kernel(kc, ap, ars, acs, bp, t.nr, edge, t.nr, T(1), T(0));
          for (int64_t r = 0; r < mr; ++r)
            for (int64_t q = 0; q < nr; ++q)
              c[r * ldc + q] = b_eff == T(0) ? edge[r * t.nr + q] : edge[r * t.nr + q] + b_eff * c[r * ldc + q];
        }
      }
    }
  }
}

}  // namespace detail

// Panels [p0, p1) of an M x K operand A, in slices of kc_max.
template <typename T>
void pack_panel_range(int64_t p0, int64_t p1, int64_t M, int64_t K, int64_t kc_max, const T* A, int64_t rsa,
                      int64_t csa, T* Ap) {
  detail::pack_panel_range_with<T>(detail::isa(), p0, p1, M, K, kc_max, A, rsa, csa, Ap);
}

// Slivers [s0, s1) of a K x N operand B (element (k, j) at B[k * rsb + j * csb]),
// in slices of kc_max.
template <typename T>
void pack_sliver_range(int64_t s0, int64_t s1, int64_t K, int64_t N, int64_t kc_max, const T* B, int64_t rsb,
                       int64_t csb, T* Bp) {
  detail::pack_sliver_range_with<T>(detail::isa(), s0, s1, K, N, kc_max, B, rsb, csb, Bp);
}

// C[i0:i1, j0:j1] of an M x N product (= or +=, by beta 0 or 1) from operands
// packed over an inner extent K in slices of kc_max (slice_length of the
// whole inner extent).
template <typename T>
void gemm_packed_tile(int64_t M, int64_t N, int64_t i0, int64_t i1, int64_t j0, int64_t j1, int64_t K,
                      int64_t kc_max, const T* Ap, const T* Bp, T beta, T* C, int64_t ldc) {
  detail::gemm_packed_tile_with<T>(detail::isa(), M, N, i0, i1, j0, j1, K, kc_max, Ap, 0, 0, Bp, beta, C, ldc);
}

// The same with A read in place: A's (i, k) at A[i * rsa + k * csa], where
// rsa == 1 or csa == 1 and the other stride is nonzero. The sums are those
// of the packed form.
template <typename T>
void gemm_packed_tile_a_in_place(int64_t M, int64_t N, int64_t i0, int64_t i1, int64_t j0, int64_t j1, int64_t K,
                                 int64_t kc_max, const T* A, int64_t rsa, int64_t csa, const T* Bp, T beta, T* C,
                                 int64_t ldc) {
  detail::gemm_packed_tile_with<T>(detail::isa(), M, N, i0, i1, j0, j1, K, kc_max, A, rsa, csa, Bp, beta, C, ldc);
}

// ---- matrix-vector products ---------------------------------------------------------------
// c[o] = sum_k X[o, k] v[k] (+ c[o] when beta is 1) for outputs [o0, o1):
// X's (o, k) at X[o * xo + k * xk], v's k at v[k * vs], c[o] at c[o * co].
// A product with M or N of 1 is one of these (X is A and v B's column, or X
// is B transposed and v A's row). Each output takes exactly the sums of the
// drivers above (the slices of slice_length(K) in order, each from zero, an
// FMA per term where the kernels use one), so a vector product is the same
// bit for bit as the same row or column of a larger product; only the
// kernel's shape differs: a full micro-kernel tile would spend one lane in
// eight (or sixteen) on the one column of a vector. The products run here
// have X's outputs next to each other (xo == 1); those whose terms are next
// to each other (xk == 1) take gemv_rows below, in an order of their own
// (gemv_range sums them one output at a time, as gemv_columns' edges do).

namespace detail {

template <typename T>
void gemv_portable(int64_t o0, int64_t o1, int64_t K, const T* X, int64_t xo, int64_t xk, const T* v, int64_t vs,
                   T beta, T* c, int64_t co) {
  const int64_t kc_max = slice_length(K);
  for (int64_t o = o0; o < o1; ++o) {
    const T* x = X + o * xo;
    T out = T(0);
    for (int64_t pc = 0; pc < K; pc += kc_max) {
      const int64_t kc = std::min(kc_max, K - pc);
      T acc = T(0);
      for (int64_t k = pc; k < pc + kc; ++k) acc += x[k * xk] * v[k * vs];
      out = pc == 0 ? (beta == T(0) ? acc : acc + beta * c[o * co]) : acc + out;
    }
    c[o * co] = out;
  }
}

#ifdef KORVI_MICROGEMM_X86

KORVI_MICROGEMM_TARGET_AVX2 inline float fma_ss(float a, float b, float acc) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(acc)));
}

// One output at a time, with the kernels' FMA: the edges of the two below.
KORVI_MICROGEMM_TARGET_AVX2 inline void gemv_scalar_fma(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo,
                                                        int64_t xk, const float* v, int64_t vs, float beta, float* c,
                                                        int64_t co) {
  const int64_t kc_max = slice_length(K);
  for (int64_t o = o0; o < o1; ++o) {
    const float* x = X + o * xo;
    float out = 0.0f;
    for (int64_t pc = 0; pc < K; pc += kc_max) {
      const int64_t kc = std::min(kc_max, K - pc);
      float acc = 0.0f;
      for (int64_t k = pc; k < pc + kc; ++k) acc = fma_ss(x[k * xk], v[k * vs], acc);
      out = pc == 0 ? (beta == 0.0f ? acc : acc + beta * c[o * co]) : acc + out;
    }
    c[o * co] = out;
  }
}

// A slice's sums `acc` of eight outputs (at c[l * co]) into their running
// sums `out`: the first slice takes beta times C's old values, the later
// ones add to the slices before, as every driver adds them.
KORVI_MICROGEMM_TARGET_AVX2 inline __attribute__((always_inline)) void fold_slice(__m256& out, __m256 acc, int64_t pc,
                                                                                 float beta, const float* c,
                                                                                 int64_t co) {
  if (pc != 0) {
    out = _mm256_add_ps(acc, out);
  } else if (beta == 0.0f) {
    out = acc;
  } else {
    alignas(32) float old[8];
    for (int l = 0; l < 8; ++l) old[l] = c[l * co];
    out = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(beta), _mm256_load_ps(old)));
  }
}

// Eight rows' values at one column (x[r * xo]) as one vector.
KORVI_MICROGEMM_TARGET_AVX2 inline __m256 column8(const float* x, int64_t xo) {
  return _mm256_setr_ps(x[0], x[xo], x[2 * xo], x[3 * xo], x[4 * xo], x[5 * xo], x[6 * xo], x[7 * xo]);
}

// Outputs next to each other in X (xo == 1): eight per vector, G vectors
// at a time, each term one FMA of a row of X against v[k] broadcast.
template <int G>
KORVI_MICROGEMM_TARGET_AVX2 void gemv_outputs_contiguous(int64_t o, int64_t K, const float* X, int64_t xk,
                                                         const float* v, int64_t vs, float beta, float* c,
                                                         int64_t co) {
  const int64_t kc_max = slice_length(K);
  __m256 out[G];
  for (int g = 0; g < G; ++g) out[g] = _mm256_setzero_ps();
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    const float* x = X + o + pc * xk;
    for (int64_t k = 0; k < kc; ++k, x += xk) {
      const __m256 b = _mm256_broadcast_ss(v + (pc + k) * vs);
      for (int g = 0; g < G; ++g) acc[g] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * g), b, acc[g]);
    }
    for (int g = 0; g < G; ++g) fold_slice(out[g], acc[g], pc, beta, c + (o + 8 * g) * co, co);
  }
  if (co == 1) {
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(c + o + 8 * g, out[g]);
  } else {
    alignas(32) float res[8 * G];
    for (int g = 0; g < G; ++g) _mm256_store_ps(res + 8 * g, out[g]);
    for (int l = 0; l < 8 * G; ++l) c[(o + l) * co] = res[l];
  }
}

// The same sums for a wide run of outputs, read along X's rows: eight rows
// of X at a time across the whole run (up to kSweepOutputs), each output's
// running sum of the slice kept in `acc` between them, so X streams along
// its rows instead of going down a column of 32 outputs K rows deep (a new
// page every row for long rows: on one core 1 x 1024 @ 1024^2 took 1.7
// times numpy's time, 4096 2.8 times; swept, 0.9-1.0). Each sum is the
// same chain of FMAs in k order. (Runs of 1024 outputs left 4096 at 1.4
// times sgemv's time, four rows a pass 1.1.)
constexpr int64_t kSweepOutputs = 4096, kSweepRows = 8;

KORVI_MICROGEMM_TARGET_AVX2 inline void gemv_outputs_swept(int64_t o0, int64_t o1, int64_t K, const float* X,
                                                           int64_t xk, const float* v, int64_t vs, float beta,
                                                           float* c, int64_t co) {
  const int64_t kc_max = slice_length(K);
  alignas(32) float acc[kSweepOutputs], out[kSweepOutputs];
  for (int64_t w0 = o0; w0 < o1; w0 += kSweepOutputs) {
    const int64_t w = std::min(kSweepOutputs, o1 - w0) / 8 * 8;
    if (w == 0) break;
    for (int64_t j = 0; j < w; j += 8) _mm256_store_ps(out + j, _mm256_setzero_ps());
    for (int64_t pc = 0; pc < K; pc += kc_max) {
      const int64_t kc = std::min(kc_max, K - pc);
      for (int64_t j = 0; j < w; j += 8) _mm256_store_ps(acc + j, _mm256_setzero_ps());
      for (int64_t k = 0; k < kc; k += kSweepRows) {
        const int64_t rows = std::min<int64_t>(kSweepRows, kc - k);
        const float* x = X + (pc + k) * xk + w0;
        const float* vk = v + (pc + k) * vs;
        if (rows == kSweepRows) {
          __m256 b[kSweepRows];
          for (int r = 0; r < kSweepRows; ++r) b[r] = _mm256_broadcast_ss(vk + r * vs);
          for (int64_t j = 0; j < w; j += 8) {
            __m256 a = _mm256_load_ps(acc + j);
            _Pragma("GCC unroll 8") for (int r = 0; r < kSweepRows; ++r)
                a = _mm256_fmadd_ps(_mm256_loadu_ps(x + r * xk + j), b[r], a);
            _mm256_store_ps(acc + j, a);
          }
        } else {
          for (int64_t j = 0; j < w; j += 8) {
            __m256 a = _mm256_load_ps(acc + j);
            for (int64_t r = 0; r < rows; ++r)
              a = _mm256_fmadd_ps(_mm256_loadu_ps(x + r * xk + j), _mm256_broadcast_ss(vk + r * vs), a);
            _mm256_store_ps(acc + j, a);
          }
        }
      }
      for (int64_t j = 0; j < w; j += 8) {
        __m256 o = _mm256_load_ps(out + j);
        fold_slice(o, _mm256_load_ps(acc + j), pc, beta, c + (w0 + j) * co, co);
        _mm256_store_ps(out + j, o);
      }
    }
    if (co == 1) {
      for (int64_t j = 0; j < w; j += 8) _mm256_storeu_ps(c + w0 + j, _mm256_load_ps(out + j));
    } else {
      for (int64_t j = 0; j < w; ++j) c[(w0 + j) * co] = out[j];
    }
  }
}

// Four floats from `lo` in the lower half and four from `hi` in the upper.
KORVI_MICROGEMM_TARGET_AVX2 inline __m256 halves(const float* lo, const float* hi) {
  return _mm256_blend_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm256_broadcast_ps(reinterpret_cast<const __m128*>(hi)),
                         0xF0);
}

// Four terms of eight rows into their sum, in order: rows r and r + 4 in
// the two halves of four vectors (a load and a broadcast load blended,
// which keeps the shuffle units for the transpose), transposed within the
// halves into one vector per term.
KORVI_MICROGEMM_TARGET_AVX2 inline __attribute__((always_inline)) void four_terms(const float* x, int64_t xo,
                                                                                 __m256 term[4]) {
  const __m256 y0 = halves(x, x + 4 * xo), y1 = halves(x + xo, x + 5 * xo);
  const __m256 y2 = halves(x + 2 * xo, x + 6 * xo), y3 = halves(x + 3 * xo, x + 7 * xo);
  const __m256 t0 = _mm256_unpacklo_ps(y0, y1), t1 = _mm256_unpackhi_ps(y0, y1);
  const __m256 t2 = _mm256_unpacklo_ps(y2, y3), t3 = _mm256_unpackhi_ps(y2, y3);
  term[0] = _mm256_shuffle_ps(t0, t2, 0x44);
  term[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
  term[2] = _mm256_shuffle_ps(t1, t3, 0x44);
  term[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// Each output's terms next to each other in X (xk == 1), for NC columns at
// once (a product with 2 to 8 columns, A's rows contiguous): eight rows'
// terms four at a time, transposed, meet each column's value,
// so the transposes serve NC sums and the NC chains of FMAs hide each
// other's latency. Column j's k-th value at v[k * vs + j * vc], its outputs
// at c[o * co + j * cc].
template <int NC>
KORVI_MICROGEMM_TARGET_AVX2 void gemv_terms_columns(int64_t o, int64_t K, const float* X, int64_t xo, const float* v,
                                                    int64_t vs, int64_t vc, float beta, float* c, int64_t co,
                                                    int64_t cc) {
  const int64_t kc_max = slice_length(K);
  __m256 out[NC];
  for (int j = 0; j < NC; ++j) out[j] = _mm256_setzero_ps();
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    __m256 acc[NC];
    for (int j = 0; j < NC; ++j) acc[j] = _mm256_setzero_ps();
    const float* x = X + o * xo + pc;
    const int64_t steps = kc / 4;
    for (int64_t step = 0; step < steps; ++step, x += 4) {
      const float* vk = v + (pc + 4 * step) * vs;
      __m256 term[4];
      four_terms(x, xo, term);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < NC; ++j)
          acc[j] = _mm256_fmadd_ps(term[i], _mm256_broadcast_ss(vk + i * vs + j * vc), acc[j]);
    }
    for (int64_t k = 4 * steps; k < kc; ++k, ++x) {
      const __m256 col = column8(x, xo);
      for (int j = 0; j < NC; ++j)
        acc[j] = _mm256_fmadd_ps(col, _mm256_broadcast_ss(v + (pc + k) * vs + j * vc), acc[j]);
    }
    for (int j = 0; j < NC; ++j) fold_slice(out[j], acc[j], pc, beta, c + o * co + j * cc, co);
  }
  alignas(32) float res[8 * NC];
  for (int j = 0; j < NC; ++j) _mm256_store_ps(res + 8 * j, out[j]);
  for (int l = 0; l < 8; ++l)
    for (int j = 0; j < NC; ++j) c[(o + l) * co + j * cc] = res[8 * j + l];
}

// Outputs [o0, o1) of NC <= 8 columns: groups of eight rows, the rest one
// column at a time.
template <int NC>
KORVI_MICROGEMM_TARGET_AVX2 void gemv_columns_avx2(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo,
                                                   const float* v, int64_t vs, int64_t vc, float beta, float* c,
                                                   int64_t co, int64_t cc) {
  int64_t o = o0;
  for (; o + 8 <= o1; o += 8) gemv_terms_columns<NC>(o, K, X, xo, v, vs, vc, beta, c, co, cc);
  for (int j = 0; j < NC; ++j) gemv_scalar_fma(o, o1, K, X, xo, 1, v + j * vc, vs, beta, c + j * cc, co);
}

KORVI_MICROGEMM_TARGET_AVX2 inline void gemv_avx2(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo,
                                                  int64_t xk, const float* v, int64_t vs, float beta, float* c,
                                                  int64_t co) {
  int64_t o = o0;
  if (xo == 1 && o1 - o0 >= 128 && K >= 64) {
    gemv_outputs_swept(o0, o1, K, X, xk, v, vs, beta, c, co);
    o = o0 + (o1 - o0) / 8 * 8;
  } else if (xo == 1) {
    for (; o + 32 <= o1; o += 32) gemv_outputs_contiguous<4>(o, K, X, xk, v, vs, beta, c, co);
    for (; o + 8 <= o1; o += 8) gemv_outputs_contiguous<1>(o, K, X, xk, v, vs, beta, c, co);
  }
  gemv_scalar_fma(o, o1, K, X, xo, xk, v, vs, beta, c, co);
}

#endif

}  // namespace detail

// Whether the vector kernels take these strides: X's outputs or its terms
// next to each other (gemv_range, gemv_rows; anything else goes through gemm).
inline bool gemv_takes(int64_t xo, int64_t xk) { return xo == 1 || xk == 1; }

// Outputs [o0, o1) of the matrix-vector product above; float only.
inline void gemv_range(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo, int64_t xk, const float* v,
                       int64_t vs, float beta, float* c, int64_t co) {
  if (o0 >= o1) return;
  if (K <= 0) {
    for (int64_t o = o0; o < o1; ++o) c[o * co] = beta == 0.0f ? 0.0f : beta * c[o * co];
    return;
  }
#ifdef KORVI_MICROGEMM_X86
  if (detail::isa() != detail::Isa::Portable) {
    if (xk == 1 && xo != 1) return detail::gemv_avx2(o0, o1, K, X, xo, xk, v, vs, beta, c, co);
    if (xo == 1) return detail::gemv_avx2(o0, o1, K, X, xo, xk, v, vs, beta, c, co);
    return detail::gemv_scalar_fma(o0, o1, K, X, xo, xk, v, vs, beta, c, co);
  }
#endif
  detail::gemv_portable<float>(o0, o1, K, X, xo, xk, v, vs, beta, c, co);
}

// Columns of B the kernel below takes at once.
constexpr int64_t kGemvColumns = 8;

// Outputs [o0, o1) of each of `cols` <= kGemvColumns columns: column j's
// output o is sum_k X[o, k] v[k * vs + j * vc], at c[o * co + j * cc], X's
// terms contiguous (xk == 1). The sums of gemv_range, column by column.
inline void gemv_columns(int64_t cols, int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo, const float* v,
                         int64_t vs, int64_t vc, float beta, float* c, int64_t co, int64_t cc) {
  if (o0 >= o1 || cols <= 0) return;
#ifdef KORVI_MICROGEMM_X86
  if (K > 0 && detail::isa() != detail::Isa::Portable) {
    switch (cols) {
      case 1: return detail::gemv_columns_avx2<1>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      case 2: return detail::gemv_columns_avx2<2>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      case 3: return detail::gemv_columns_avx2<3>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      case 4: return detail::gemv_columns_avx2<4>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      case 5: return detail::gemv_columns_avx2<5>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      case 6: return detail::gemv_columns_avx2<6>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      case 7: return detail::gemv_columns_avx2<7>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
      default: return detail::gemv_columns_avx2<8>(o0, o1, K, X, xo, v, vs, vc, beta, c, co, cc);
    }
  }
#endif
  for (int64_t j = 0; j < cols; ++j) gemv_range(o0, o1, K, X, xo, 1, v + j * vc, vs, beta, c + j * cc, co);
}

// ---- products with a narrow side -------------------------------------------------------
// C = A B + beta C (beta 0 or 1) with at most kNarrow columns, or at most
// kNarrow rows, strides as in gemm. The elements take exactly gemm's sums
// (the slices of slice_length(K) in order, each from zero, one FMA per
// term, added to C in order), so a narrow product is bit for bit the same
// as the same rows or columns of a wider one; only the tile differs: the
// wide kernels' tile is 16 (or 32) columns by 6 (or 8) rows, and a narrow
// side leaves most of its lanes or rows empty (256^2 @ 256 x 8 took 1.26
// times numpy's time, 4 x 1024 @ 1024^2, with B packed first, 1.65 times).

constexpr int64_t kNarrow = 8;
// Rows few_rows takes (against more columns than that).
constexpr int64_t kFewRows = 16;

namespace detail {

#ifdef KORVI_MICROGEMM_X86

// The 12 x 8 tile over A's rows in place (acs == 1), rows 6-11 running
// kLag terms behind rows 0-5: rows a power of two apart share an L1 set
// (eight ways), and twelve of them at one column evicted one another at
// every step (1024^2 @ 1024 x 8 took 1.8 times numpy's time). Each row's
// sum still takes its terms in order, as in kernel_avx2.
KORVI_MICROGEMM_TARGET_AVX2 inline void narrow_rows_kernel_avx2(int64_t kc, const float* A, int64_t ars, int64_t,
                                                                const float* B, int64_t ldb, float* C, int64_t ldc,
                                                                float alpha, float beta) {
  constexpr int64_t kLag = 16;
  const int64_t lag = std::min(kLag, kc);
  __m256 lo[6], hi[6];
  for (int r = 0; r < 6; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  const float* a_hi = A + 6 * ars;
  for (int r = 0; r < 12; ++r) _mm_prefetch(reinterpret_cast<const char*>(C + r * ldc), _MM_HINT_T0);
  int64_t k = 0;
  for (; k < lag; ++k) {
    const __m256 b = _mm256_loadu_ps(B + k * ldb);
    for (int r = 0; r < 6; ++r) lo[r] = _mm256_fmadd_ps(_mm256_set1_ps(A[r * ars + k]), b, lo[r]);
  }
  for (; k < kc; ++k) {
    const __m256 b = _mm256_loadu_ps(B + k * ldb), b2 = _mm256_loadu_ps(B + (k - lag) * ldb);
    for (int r = 0; r < 6; ++r) lo[r] = _mm256_fmadd_ps(_mm256_set1_ps(A[r * ars + k]), b, lo[r]);
    for (int r = 0; r < 6; ++r) hi[r] = _mm256_fmadd_ps(_mm256_set1_ps(a_hi[r * ars + k - lag]), b2, hi[r]);
  }
  for (k -= lag; k < kc; ++k) {
    const __m256 b2 = _mm256_loadu_ps(B + k * ldb);
    for (int r = 0; r < 6; ++r) hi[r] = _mm256_fmadd_ps(_mm256_set1_ps(a_hi[r * ars + k]), b2, hi[r]);
  }
  const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta);
  for (int r = 0; r < 12; ++r) {
    const __m256 acc = r < 6 ? lo[r] : hi[r - 6];
    float* c = C + r * ldc;
    _mm256_storeu_ps(c, beta == 0.0f ? _mm256_mul_ps(va, acc)
                                     : _mm256_add_ps(_mm256_mul_ps(va, acc), _mm256_mul_ps(vb, _mm256_loadu_ps(c))));
  }
}

// Up to eight columns: a tile of 12 rows by 8 columns, each row's value
// broadcast against B's row of eight (packed, columns past N zero): twelve
// chains of FMAs, where a tile of 6 x 16 had six and half its lanes empty.
KORVI_MICROGEMM_TARGET_AVX2 inline void narrow_columns_avx2(int64_t M, int64_t N, int64_t K, const float* A,
                                                            int64_t rsa, int64_t csa, const float* B, int64_t rsb,
                                                            int64_t csb, float beta, float* C, int64_t ldc) {
  run<float, 12, 8>(kernel_avx2<float, 12, 8, true>, narrow_rows_kernel_avx2, M, N, K, 1.0f, A, rsa, csa,
                    B, rsb, csb, beta, C, ldc);
}

// Outputs [o, o + 8G) of NC <= 6 columns with X's outputs contiguous
// (xo == 1: A stored transposed): G vectors of eight rows meet each
// column's value broadcast, every lane on a row and a column that exist
// (the 12 x 8 tile would leave 8 - NC of its lanes empty). Column j's k-th
// value at v[k * vs + j * vc], its outputs at c[o * co + j * cc]; each
// slice's sums go to C as the tiles' do (the first with beta times C, the
// later ones added).
template <int G, int NC>
KORVI_MICROGEMM_TARGET_AVX2 void columns_outputs_contiguous(int64_t o, int64_t K, const float* X, int64_t xk,
                                                            const float* v, int64_t vs, int64_t vc, float beta,
                                                            float* c, int64_t co, int64_t cc) {
  const int64_t kc_max = slice_length(K);
  alignas(32) float res[8 * G * NC];
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    __m256 acc[G][NC];
    for (int g = 0; g < G; ++g)
      for (int j = 0; j < NC; ++j) acc[g][j] = _mm256_setzero_ps();
    const float* x = X + o + pc * xk;
    const float* vk = v + pc * vs;
    for (int64_t k = 0; k < kc; ++k, x += xk, vk += vs) {
      __m256 xv[G];
      for (int g = 0; g < G; ++g) xv[g] = _mm256_loadu_ps(x + 8 * g);
      for (int j = 0; j < NC; ++j) {
        const __m256 b = _mm256_broadcast_ss(vk + j * vc);
        for (int g = 0; g < G; ++g) acc[g][j] = _mm256_fmadd_ps(xv[g], b, acc[g][j]);
      }
    }
    for (int g = 0; g < G; ++g)
      for (int j = 0; j < NC; ++j) _mm256_store_ps(res + (g * NC + j) * 8, acc[g][j]);
    const float b_eff = pc == 0 ? beta : 1.0f;
    for (int g = 0; g < G; ++g)
      for (int l = 0; l < 8; ++l)
        for (int j = 0; j < NC; ++j) {
          float* out = c + (o + 8 * g + l) * co + j * cc;
          const float sum = res[(g * NC + j) * 8 + l];
          *out = b_eff == 0.0f ? sum : sum + b_eff * *out;
        }
  }
}

template <int NC, int G>
KORVI_MICROGEMM_TARGET_AVX2 void columns_outputs_avx2(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xk,
                                                      const float* v, int64_t vs, int64_t vc, float beta, float* c,
                                                      int64_t co, int64_t cc) {
  int64_t o = o0;
  for (; o + 8 * G <= o1; o += 8 * G) columns_outputs_contiguous<G, NC>(o, K, X, xk, v, vs, vc, beta, c, co, cc);
  for (; o + 8 <= o1; o += 8) columns_outputs_contiguous<1, NC>(o, K, X, xk, v, vs, vc, beta, c, co, cc);
  for (int j = 0; j < NC; ++j) gemv_scalar_fma(o, o1, K, X, 1, xk, v + j * vc, vs, beta, c + j * cc, co);
}

// Columns [n0, n1) of the MR rows of C at C, over one slice of kc terms:
// A's (r, k) at A[r * ars + k * acs] with ars == 1 (RowsUnit: packed, or a
// transposed operand) or acs == 1, B's rows read in place (B is B's row pc
// at column 0, its rows ldb apart, contiguous): each element of B is loaded
// once per group of rows, and nothing of B is copied except the last
// columns short of a tile.
template <int MR, int NR, bool RowsUnit>
KORVI_MICROGEMM_TARGET_AVX2 void few_rows_slice(int64_t n0, int64_t n1, int64_t kc, const float* A, int64_t ars,
                                                int64_t acs, const float* B, int64_t ldb, float beta, float* C,
                                                int64_t ldc, float* pad) {
  int64_t jr = n0;
  for (; jr + NR <= n1; jr += NR)
    few_rows_kernel_avx2<MR, NR, RowsUnit>(kc, A, ars, acs, B + jr, ldb, C + jr, ldc, 1.0f, beta);
  const int64_t nr = n1 - jr;
  if (nr <= 0) return;
  float edge[MR * NR];
  pack_b<float, NR>(kc, nr, B + jr, ldb, 1, pad);
  kernel_avx2<float, MR, NR, RowsUnit>(kc, A, ars, acs, pad, NR, edge, NR, 1.0f, 0.0f);
  for (int r = 0; r < MR; ++r)
    for (int64_t q = 0; q < nr; ++q)
      C[r * ldc + jr + q] = beta == 0.0f ? edge[r * NR + q] : edge[r * NR + q] + beta * C[r * ldc + jr + q];
}

// Rows [g, g + MR) of C as one group: A read in place when its rows or its
// columns are contiguous (a short run of columns then costs no packing),
// else its rows packed.
template <int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX2 void few_rows_group(int64_t g, int64_t n0, int64_t n1, int64_t pc, int64_t kc,
                                                const float* A, int64_t rsa, int64_t csa, const float* B,
                                                int64_t rsb, float beta, float* C, int64_t ldc, float* Ap,
                                                float* pad) {
  const float* a = A + g * rsa + pc * csa;
  B += pc * rsb;
  C += g * ldc;
  if (csa == 1) return few_rows_slice<MR, NR, false>(n0, n1, kc, a, rsa, 1, B, rsb, beta, C, ldc, pad);
  if (rsa == 1) return few_rows_slice<MR, NR, true>(n0, n1, kc, a, 1, csa, B, rsb, beta, C, ldc, pad);
  pack_a<float, MR>(MR, kc, a, rsa, csa, Ap);
  few_rows_slice<MR, NR, true>(n0, n1, kc, Ap, 1, MR, B, rsb, beta, C, ldc, pad);
}

// Columns [n0, n1) of a product with 2 to 16 rows and B's rows contiguous.
// A group of rows keeps MR x NR sums in registers (MR NR / 8 + NR / 8 + 1
// of the 16): two rows by 32 columns, three to six by 16 (24 columns split
// B's cache lines between two tiles, and 3 or 4 x 4096 @ 4096^2 took 1.45
// times as long); more rows in groups of four to six (against 16 rows on
// the tiles of B packed whole, 12 x 1024 @ 1024^2 took 0.78 of the time).
KORVI_MICROGEMM_TARGET_AVX2 inline void few_rows_avx2(int64_t M, int64_t n0, int64_t n1, int64_t K, const float* A,
                                                      int64_t rsa, int64_t csa, const float* B, int64_t rsb,
                                                      float beta, float* C, int64_t ldc) {
  const int64_t kc_max = slice_length(K);
  float* Ap = workspace<float>(static_cast<size_t>(kc_max * kFewRows), 1);
  float* pad = workspace<float>(static_cast<size_t>(kc_max * 32 + 8), 0);
  // 32-byte aligned for the copied tiles
  pad += (8 - reinterpret_cast<uintptr_t>(pad) / sizeof(float) % 8) % 8;
  constexpr int64_t kBlock = 192;  // columns: a whole number of every group's tile and copied block
  for (int64_t pc = 0; pc < K; pc += kc_max) {
    const int64_t kc = std::min(kc_max, K - pc);
    const float b_eff = pc == 0 ? beta : 1.0f;
    for (int64_t j0 = n0; j0 < n1; j0 += kBlock) {
      const int64_t j1 = std::min(n1, j0 + kBlock);
      auto group = [&](auto rows, auto cols, int64_t g) KORVI_MICROGEMM_TARGET_AVX2 {
        few_rows_group<decltype(rows)::value, decltype(cols)::value>(g, j0, j1, pc, kc, A, rsa, csa, B, rsb, b_eff,
                                                                     C, ldc, Ap, pad);
      };
      // From seven rows: groups of at most six, against each block of 32
      // columns of B's slice copied once (contiguous, 32 KB): read in
      // place, rows a power of two apart evicted the block before the
      // second group read it (8 x 1024 @ 1024^2 took 1.2 times numpy's
      // time, copied 1.0).
      auto copied = [&](auto... sizes) KORVI_MICROGEMM_TARGET_AVX2 {
        constexpr int NR = 16, W = 2 * NR;
        {
          int64_t g = 0;
          ((pack_a<float, decltype(sizes)::value>(decltype(sizes)::value, kc, A + g * rsa + pc * csa, rsa, csa,
                                                  Ap + g * kc),
            g += decltype(sizes)::value),
           ...);
        }
        const float* b = B + pc * rsb;
        int64_t jr = j0;
        for (; jr + W <= j1; jr += W) {
          for (int64_t k = 0; k < kc; ++k) {
            const float* src = b + k * rsb + jr;
            _mm_prefetch(reinterpret_cast<const char*>(src + W), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(src + W + 16), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(src + 2 * W - 1), _MM_HINT_T1);
            for (int v = 0; v < W; v += 8) _mm256_store_ps(pad + k * W + v, _mm256_loadu_ps(src + v));
          }
          for (int t = 0; t < W; t += NR) {
            int64_t g = 0;
            ((kernel_avx2<float, decltype(sizes)::value, NR, true>(kc, Ap + g * kc, 1, decltype(sizes)::value,
                                                                   pad + t, W, C + g * ldc + jr + t, ldc, 1.0f,
                                                                   b_eff),
              g += decltype(sizes)::value),
             ...);
          }
        }
        if (jr < j1) {
          int64_t g = 0;
          ((few_rows_slice<decltype(sizes)::value, NR, true>(jr, j1, kc, Ap + g * kc, 1, decltype(sizes)::value, b,
                                                             rsb, b_eff, C + g * ldc, ldc, pad),
            g += decltype(sizes)::value),
           ...);
        }
      };
      using I2 = std::integral_constant<int, 2>;
      using I3 = std::integral_constant<int, 3>;
      using I4 = std::integral_constant<int, 4>;
      using I5 = std::integral_constant<int, 5>;
      using I6 = std::integral_constant<int, 6>;
      using I16 = std::integral_constant<int, 16>;
      using I32 = std::integral_constant<int, 32>;
      switch (M) {
        case 2: group(I2{}, I32{}, 0); break;
        case 3: group(I3{}, I16{}, 0); break;
        case 4: group(I4{}, I16{}, 0); break;
        case 5: group(I5{}, I16{}, 0); break;
        case 6: group(I6{}, I16{}, 0); break;
        case 7: copied(I4{}, I3{}); break;
        case 8: copied(I4{}, I4{}); break;
        case 9: copied(I5{}, I4{}); break;
        case 10: copied(I5{}, I5{}); break;
        case 11: copied(I6{}, I5{}); break;
        case 12: copied(I6{}, I6{}); break;
        case 13: copied(I5{}, I4{}, I4{}); break;
        case 14: copied(I5{}, I5{}, I4{}); break;
        case 15: copied(I5{}, I5{}, I5{}); break;
        default: copied(I6{}, I6{}, I4{}); break;
      }
    }
  }
}

#endif

}  // namespace detail

// Rows [m0, m1) of C = A B + beta C with N <= kNarrow columns (A's rows at
// A + i * rsa, C's at C + i * ldc from i = m0).
inline void narrow_columns(int64_t m0, int64_t m1, int64_t N, int64_t K, const float* A, int64_t rsa, int64_t csa,
                           const float* B, int64_t rsb, int64_t csb, float beta, float* C, int64_t ldc) {
  if (m0 >= m1 || N <= 0) return;
  A += m0 * rsa;
  C += m0 * ldc;
#ifdef KORVI_MICROGEMM_X86
  if (K > 0 && detail::isa() != detail::Isa::Portable)
    return detail::narrow_columns_avx2(m1 - m0, N, K, A, rsa, csa, B, rsb, csb, beta, C, ldc);
#endif
  gemm<float>(m1 - m0, N, K, 1.0f, A, rsa, csa, B, rsb, csb, beta, C, ldc);
}

// Columns with A's outputs contiguous (A stored transposed) and at most
// kNarrowOutputs of them: rows [m0, m1) of C = A B + beta C, A's (i, k) at
// A[i + k * csa]. More columns run on narrow_columns' tile.
constexpr int64_t kNarrowOutputs = 6;

inline void narrow_columns_outputs(int64_t m0, int64_t m1, int64_t N, int64_t K, const float* A, int64_t csa,
                                   const float* B, int64_t rsb, int64_t csb, float beta, float* C, int64_t ldc) {
  if (m0 >= m1 || N <= 0) return;
#ifdef KORVI_MICROGEMM_X86
  if (K > 0 && detail::isa() != detail::Isa::Portable) {
    switch (N) {
      case 1: return detail::columns_outputs_avx2<1, 4>(m0, m1, K, A, csa, B, rsb, csb, beta, C, ldc, 1);
      case 2: return detail::columns_outputs_avx2<2, 4>(m0, m1, K, A, csa, B, rsb, csb, beta, C, ldc, 1);
      case 3: return detail::columns_outputs_avx2<3, 3>(m0, m1, K, A, csa, B, rsb, csb, beta, C, ldc, 1);
      case 4: return detail::columns_outputs_avx2<4, 3>(m0, m1, K, A, csa, B, rsb, csb, beta, C, ldc, 1);
      case 5: return detail::columns_outputs_avx2<5, 2>(m0, m1, K, A, csa, B, rsb, csb, beta, C, ldc, 1);
      case 6: return detail::columns_outputs_avx2<6, 2>(m0, m1, K, A, csa, B, rsb, csb, beta, C, ldc, 1);
      default: break;
    }
  }
#endif
  narrow_columns(m0, m1, N, K, A, 1, csa, B, rsb, csb, beta, C, ldc);
}

// Columns [n0, n1) of C = A B + beta C with 2 <= M <= kFewRows rows and B's
// rows contiguous (B's (k, j) at B[k * rsb + j]).
inline void few_rows(int64_t M, int64_t n0, int64_t n1, int64_t K, const float* A, int64_t rsa, int64_t csa,
                     const float* B, int64_t rsb, float beta, float* C, int64_t ldc) {
  if (n0 >= n1 || M <= 0) return;
#ifdef KORVI_MICROGEMM_X86
  if (K > 0 && M >= 2 && M <= kFewRows && detail::isa() != detail::Isa::Portable)
    return detail::few_rows_avx2(M, n0, n1, K, A, rsa, csa, B, rsb, beta, C, ldc);
#endif
  gemm<float>(M, n1 - n0, K, 1.0f, A, rsa, csa, B + n0, rsb, 1, beta, C + n0, ldc);
}

// ---- matrix-vector products along X's rows --------------------------------------------------
// c[o] = sum_k X[o * xo + k] v[k] for outputs [o0, o1) (added to c[o * co]
// with `add`), X's terms and v contiguous. This is `A @ x` with A row-major
// (or x^T @ B^T with B column-major), numpy's sgemv case, and here each
// output's sum has an order of its own, fixed by K alone: terms 8c to 8c + 7
// (chunk c) go lane by lane into partial sum c % 4, an FMA per term, the
// chunks of a partial sum in order from zero; the last chunk, when K is not
// a multiple of 8, has zeros in its missing lanes (x + 0 * 0). The partial
// sums that some chunk reached then meet lane by lane, as (p0 + p1) +
// (p2 + p3), (p0 + p1) + p2, p0 + p1 or p0 alone, and the eight lanes as
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)); `add` adds that
// finished sum to c once. Four independent chains of eight lanes per row keep
// the FMA units busy where the drivers' order (one chain per output, in k
// order) left them waiting: the price is that such a product is no longer
// bit for bit the column of a wider one. The order does not depend on the
// row's address, on which rows are computed together nor on where a run of
// outputs starts, so threads that split the outputs give the same bits.

namespace detail {

// Lanes per chunk and partial sums per output (the order above).
constexpr int64_t kRowLanes = 8, kRowSums = 4;

// Partial sums reached by K terms (the order above).
constexpr int64_t reached_sums(int64_t K) {
  return std::min(kRowSums, (K + kRowLanes - 1) / kRowLanes);
}

inline float finish_row(const float p[kRowSums][kRowLanes], int64_t reached) {
  float l[kRowLanes];
  for (int64_t i = 0; i < kRowLanes; ++i) {
    if (reached == 4) l[i] = (p[0][i] + p[1][i]) + (p[2][i] + p[3][i]);
    else if (reached == 3) l[i] = (p[0][i] + p[1][i]) + p[2][i];
    else if (reached == 2) l[i] = p[0][i] + p[1][i];
    else l[i] = p[0][i];
  }
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// The order above in plain C++: std::fma is the vector kernel's FMA, so the
// two give the same bits.
inline void gemv_rows_portable(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo, const float* v, bool add,
                               float* c, int64_t co) {
  const int64_t chunks = K / kRowLanes, rest = K % kRowLanes;
  for (int64_t o = o0; o < o1; ++o) {
    const float* x = X + o * xo;
    float p[kRowSums][kRowLanes] = {};
    for (int64_t ch = 0; ch < chunks; ++ch) {
      float* s = p[ch % kRowSums];
      for (int64_t l = 0; l < kRowLanes; ++l) s[l] = std::fma(x[ch * kRowLanes + l], v[ch * kRowLanes + l], s[l]);
    }
    if (rest) {
      float* s = p[chunks % kRowSums];
      for (int64_t l = 0; l < kRowLanes; ++l)
        s[l] = l < rest ? std::fma(x[chunks * kRowLanes + l], v[chunks * kRowLanes + l], s[l]) : s[l] + 0.0f;
    }
    const float sum = finish_row(p, reached_sums(K));
    c[o * co] = add ? c[o * co] + sum : sum;
  }
}

#ifdef KORVI_MICROGEMM_X86

// R rows' sums, each row's partial sums in registers: every chunk of v is
// loaded once for the R rows. s[r] gets row r's partial sums added lane by
// lane.
template <int R>
KORVI_MICROGEMM_TARGET_AVX2 inline __attribute__((always_inline)) void rows_avx2(const float* x, int64_t xo,
                                                                                int64_t K, const float* v,
                                                                                __m256 s[R]) {
  __m256 p[R][kRowSums];
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r)
      _Pragma("GCC unroll 4") for (int a = 0; a < kRowSums; ++a) p[r][a] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + kRowSums * kRowLanes <= K; k += kRowSums * kRowLanes) {
    _Pragma("GCC unroll 4") for (int a = 0; a < kRowSums; ++a) {
      const __m256 b = _mm256_loadu_ps(v + k + a * kRowLanes);
      _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r)
          p[r][a] = _mm256_fmadd_ps(_mm256_loadu_ps(x + r * xo + k + a * kRowLanes), b, p[r][a]);
    }
  }
  // At most three whole chunks and a partial one, into the partial sums
  // that follow in turn.
  _Pragma("GCC unroll 4") for (int a = 0; a < kRowSums; ++a) {
    if (k + kRowLanes <= K) {
      const __m256 b = _mm256_loadu_ps(v + k);
      _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r)
          p[r][a] = _mm256_fmadd_ps(_mm256_loadu_ps(x + r * xo + k), b, p[r][a]);
      k += kRowLanes;
    } else {
      if (k < K) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(K - k)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 b = _mm256_maskload_ps(v + k, mask);
        _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r)
            p[r][a] = _mm256_fmadd_ps(_mm256_maskload_ps(x + r * xo + k, mask), b, p[r][a]);
      }
      break;
    }
  }
  const int64_t reached = reached_sums(K);
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
    if (reached == 4) s[r] = _mm256_add_ps(_mm256_add_ps(p[r][0], p[r][1]), _mm256_add_ps(p[r][2], p[r][3]));
    else if (reached == 3) s[r] = _mm256_add_ps(_mm256_add_ps(p[r][0], p[r][1]), p[r][2]);
    else if (reached == 2) s[r] = _mm256_add_ps(p[r][0], p[r][1]);
    else s[r] = p[r][0];
  }
}

// Four rows' lanes summed by the tree above: (l0 + l1) + (l2 + l3) of each
// half by two horizontal adds, then the halves.
KORVI_MICROGEMM_TARGET_AVX2 inline __m128 finish_rows4(__m256 s0, __m256 s1, __m256 s2, __m256 s3) {
  const __m256 u = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
  return _mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1));
}

template <int R>
KORVI_MICROGEMM_TARGET_AVX2 inline __attribute__((always_inline)) void rows_out_avx2(int64_t o, int64_t K,
                                                                                    const float* X, int64_t xo,
                                                                                    const float* v, bool add,
                                                                                    float* c, int64_t co) {
  static_assert(R <= 4);
  __m256 s[4];
  rows_avx2<R>(X + o * xo, xo, K, v, s);
  for (int r = R; r < 4; ++r) s[r] = _mm256_setzero_ps();
  alignas(16) float sum[4];
  _mm_store_ps(sum, finish_rows4(s[0], s[1], s[2], s[3]));
  for (int r = 0; r < R; ++r) c[(o + r) * co] = add ? c[(o + r) * co] + sum[r] : sum[r];
}

// Fewer than eight terms, eight rows at once: one partial sum, its lane l
// term l (+0 past K), so with the rows' terms gathered into one vector per
// term (lane r row r: four at a time transposed where a row has four, one
// by one after) the tree over the lanes becomes adds of whole vectors and
// gives the eight outputs in one (a row's own horizontal adds cost more
// than its few terms).
KORVI_MICROGEMM_TARGET_AVX2 __attribute__((noinline)) inline void rows8_short_avx2(int64_t o, int64_t K,
                                                                                  const float* X, int64_t xo,
                                                                                  const float* v, bool add, float* c,
                                                                                  int64_t co) {
  const float* x = X + o * xo;
  const __m256 zero = _mm256_setzero_ps();
  __m256 l[kRowLanes];
  int64_t k = 0;
  if (K >= 4) {
    four_terms(x, xo, l);
    k = 4;
  }
  for (; k < K; ++k) l[k] = column8(x + k, xo);
  for (k = 0; k < kRowLanes; ++k) l[k] = k < K ? _mm256_fmadd_ps(l[k], _mm256_set1_ps(v[k]), zero) : zero;
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(l[0], l[1]), _mm256_add_ps(l[2], l[3])),
                             _mm256_add_ps(_mm256_add_ps(l[4], l[5]), _mm256_add_ps(l[6], l[7])));
  if (co == 1) {
    if (add) sum = _mm256_add_ps(_mm256_loadu_ps(c + o), sum);
    _mm256_storeu_ps(c + o, sum);
    return;
  }
  alignas(32) float out[8];
  _mm256_store_ps(out, sum);
  for (int r = 0; r < 8; ++r) c[(o + r) * co] = add ? c[(o + r) * co] + out[r] : out[r];
}

// The last one to three rows of a run, together (out of line: the four-row
// loop's function stays small).
KORVI_MICROGEMM_TARGET_AVX2 __attribute__((noinline)) inline void rows_rest_avx2(int64_t o, int64_t o1, int64_t K,
                                                                                const float* X, int64_t xo,
                                                                                const float* v, bool add, float* c,
                                                                                int64_t co) {
  switch (o1 - o) {
    case 3: return rows_out_avx2<3>(o, K, X, xo, v, add, c, co);
    case 2: return rows_out_avx2<2>(o, K, X, xo, v, add, c, co);
    default: return rows_out_avx2<1>(o, K, X, xo, v, add, c, co);
  }
}

KORVI_MICROGEMM_TARGET_AVX2 inline void gemv_rows_avx2(int64_t o0, int64_t o1, int64_t K, const float* X,
                                                       int64_t xo, const float* v, bool add, float* c, int64_t co) {
  int64_t o = o0;
  if (K < kRowLanes)
    for (; o + 8 <= o1; o += 8) rows8_short_avx2(o, K, X, xo, v, add, c, co);
  // Four rows at a time: their 16 partial sums take all of AVX2's 16
  // registers (two of them spill), yet on one core 4096^2 @ 4096 ran
  // 5-15% faster than with three rows, at about sgemv's time. The last one
  // to three rows go together.
  for (; o + 4 <= o1; o += 4) rows_out_avx2<4>(o, K, X, xo, v, add, c, co);
  if (o < o1) rows_rest_avx2(o, o1, K, X, xo, v, add, c, co);
}

#endif

// gemv_rows with the kernel of a given instruction set (the processor must
// have it). AVX-512 runs the AVX2 kernel: the order is that of 8 lanes.
inline void gemv_rows_with(Isa which, int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo, const float* v,
                           bool add, float* c, int64_t co) {
  if (o0 >= o1) return;
  if (K <= 0) {
    if (!add)
      for (int64_t o = o0; o < o1; ++o) c[o * co] = 0.0f;
    return;
  }
#ifdef KORVI_MICROGEMM_X86
  if (which != Isa::Portable) return gemv_rows_avx2(o0, o1, K, X, xo, v, add, c, co);
#else
  (void)which;
#endif
  gemv_rows_portable(o0, o1, K, X, xo, v, add, c, co);
}

}  // namespace detail

// Outputs [o0, o1) of the product above.
inline void gemv_rows(int64_t o0, int64_t o1, int64_t K, const float* X, int64_t xo, const float* v, bool add,
                      float* c, int64_t co) {
  detail::gemv_rows_with(detail::isa(), o0, o1, K, X, xo, v, add, c, co);
}

// Name of the kernel in use ("avx512", "avx2" or "portable"), for benchmarks.
inline const char* isa_name() {
  switch (detail::isa()) {
#ifdef KORVI_MICROGEMM_X86
    case detail::Isa::Avx512: return "avx512";
    case detail::Isa::Avx2: return "avx2";
#endif
    default: return "portable";
  }
}

}  // namespace korvi::microgemm
