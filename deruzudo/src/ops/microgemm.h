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
// The operands are packed (BLIS style) into panels of MR rows of A and NR
// columns of B, zero-padded at the edges; a micro-kernel keeps an MR x NR tile
// of C in vector registers across the whole inner dimension. The kernel comes
// in AVX-512 and AVX2 + FMA forms picked once at run time (the library itself
// is built for the baseline instruction set) and in plain C++ for other
// processors. For one processor the result does not depend on anything but
// the operands: the tile grid and the order of the sums over k are fixed.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVI_MICROGEMM_X86 1
#endif

namespace korvi::microgemm {

namespace detail {

// Cache blocking: a KC x NC panel of B and an MC x KC panel of A are packed
// at a time (the A panel stays in L2, one MR x KC sliver of it in L1).
constexpr int64_t kKC = 256;
constexpr int64_t kMC = 96;
constexpr int64_t kNC = 1024;

// ---- micro-kernels -----------------------------------------------------------------------
// kernel(kc, Ap, Bp, C, ldc, alpha, beta): C[0:MR, 0:NR] = alpha * sum_k Ap[k] x Bp[k]
// + beta * C, Ap packed as kc groups of MR, Bp as kc groups of NR.

template <typename T, int MR, int NR>
void kernel_portable(int64_t kc, const T* Ap, const T* Bp, T* C, int64_t ldc, T alpha, T beta) {
  T acc[MR][NR] = {};
  for (int64_t k = 0; k < kc; ++k) {
    const T* a = Ap + k * MR;
    const T* b = Bp + k * NR;
    for (int r = 0; r < MR; ++r)
      for (int c = 0; c < NR; ++c) acc[r][c] += a[r] * b[c];
  }
  for (int r = 0; r < MR; ++r)
    for (int c = 0; c < NR; ++c)
      C[r * ldc + c] = beta == T(0) ? alpha * acc[r][c] : alpha * acc[r][c] + beta * C[r * ldc + c];
}

#ifdef KORVI_MICROGEMM_X86

// The vector kernels share one body, written over a vector type V of W lanes
// and the instruction set's load / store / broadcast / fma / mul / add.
#define KORVI_MICROGEMM_KERNEL_BODY(V, W, LOAD, STORE, SET1, ZERO, FMA, MUL, ADD)   \
  constexpr int NV = NR / (W);                                                     \
  V acc[MR][NV];                                                                   \
  _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r)                            \
      _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) acc[r][v] = ZERO();     \
  for (int64_t k = 0; k < kc; ++k) {                                               \
    V b[NV];                                                                       \
    _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) b[v] = LOAD(Bp + v * (W)); \
    _Pragma("GCC unroll 16") for (int r = 0; r < MR; ++r) {                        \
      const V a = SET1(Ap[r]);                                                     \
      _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) acc[r][v] = FMA(a, b[v], acc[r][v]); \
    }                                                                              \
    Ap += MR;                                                                      \
    Bp += NR;                                                                      \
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

template <typename T, int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX512 void kernel_avx512(int64_t kc, const T* Ap, const T* Bp, T* C, int64_t ldc, T alpha,
                                                 T beta) {
  if constexpr (std::is_same_v<T, float>) {
    KORVI_MICROGEMM_KERNEL_BODY(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_set1_ps, _mm512_setzero_ps,
                                _mm512_fmadd_ps, _mm512_mul_ps, _mm512_add_ps)
  } else {
    KORVI_MICROGEMM_KERNEL_BODY(__m512d, 8, _mm512_loadu_pd, _mm512_storeu_pd, _mm512_set1_pd, _mm512_setzero_pd,
                                _mm512_fmadd_pd, _mm512_mul_pd, _mm512_add_pd)
  }
}

template <typename T, int MR, int NR>
KORVI_MICROGEMM_TARGET_AVX2 void kernel_avx2(int64_t kc, const T* Ap, const T* Bp, T* C, int64_t ldc, T alpha,
                                             T beta) {
  if constexpr (std::is_same_v<T, float>) {
    KORVI_MICROGEMM_KERNEL_BODY(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_set1_ps, _mm256_setzero_ps,
                                _mm256_fmadd_ps, _mm256_mul_ps, _mm256_add_ps)
  } else {
    KORVI_MICROGEMM_KERNEL_BODY(__m256d, 4, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_set1_pd, _mm256_setzero_pd,
                                _mm256_fmadd_pd, _mm256_mul_pd, _mm256_add_pd)
  }
}

#undef KORVI_MICROGEMM_KERNEL_BODY

enum class Isa { Portable, Avx2, Avx512 };

inline Isa isa() {
  static const Isa chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::Avx2;
    return Isa::Portable;
  }();
  return chosen;
}

#else

enum class Isa { Portable };
inline Isa isa() { return Isa::Portable; }

#endif

// ---- packing -----------------------------------------------------------------------------

// Ap: ceil(mc / MR) panels, each kc groups of MR (rows past mc are zero).
template <typename T, int MR>
void pack_a(int64_t mc, int64_t kc, const T* A, int64_t rsa, int64_t csa, T* Ap) {
  for (int64_t i0 = 0; i0 < mc; i0 += MR) {
    const int64_t mr = std::min<int64_t>(MR, mc - i0);
    const T* a = A + i0 * rsa;
    if (rsa == 1 && mr == MR) {
      for (int64_t k = 0; k < kc; ++k)
        for (int r = 0; r < MR; ++r) Ap[k * MR + r] = a[k * csa + r];
    } else {
      for (int64_t k = 0; k < kc; ++k) {
        int64_t r = 0;
        for (; r < mr; ++r) Ap[k * MR + r] = a[r * rsa + k * csa];
        for (; r < MR; ++r) Ap[k * MR + r] = T(0);
      }
    }
    Ap += kc * MR;
  }
}

// Bp: ceil(nc / NR) panels, each kc groups of NR (columns past nc are zero).
template <typename T, int NR>
void pack_b(int64_t kc, int64_t nc, const T* B, int64_t rsb, int64_t csb, T* Bp) {
  for (int64_t j0 = 0; j0 < nc; j0 += NR) {
    const int64_t nr = std::min<int64_t>(NR, nc - j0);
    const T* b = B + j0 * csb;
    if (nr == NR && csb == 1) {
      for (int64_t k = 0; k < kc; ++k)
        for (int c = 0; c < NR; ++c) Bp[k * NR + c] = b[k * rsb + c];
    } else if (nr == NR) {
      // Columns far apart (a transposed operand): walk each column down k.
      for (int c = 0; c < NR; ++c)
        for (int64_t k = 0; k < kc; ++k) Bp[k * NR + c] = b[k * rsb + c * csb];
    } else {
      for (int64_t k = 0; k < kc; ++k) {
        int64_t c = 0;
        for (; c < nr; ++c) Bp[k * NR + c] = b[k * rsb + c * csb];
        for (; c < NR; ++c) Bp[k * NR + c] = T(0);
      }
    }
    Bp += kc * NR;
  }
}

// Per-thread packing buffers, grown on demand and kept for the next call.
template <typename T>
T* workspace(size_t n, int which) {
  static thread_local std::vector<T> buf[2];
  if (buf[which].size() < n) buf[which].resize(n);
  return buf[which].data();
}

template <typename T, int MR, int NR, typename Kernel>
void run(Kernel kernel, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t rsa, int64_t csa, const T* B,
         int64_t rsb, int64_t csb, T beta, T* C, int64_t ldc) {
  constexpr int64_t MC = (kMC + MR - 1) / MR * MR;
  constexpr int64_t NC = (kNC + NR - 1) / NR * NR;
  const int64_t kc_max = std::min(K, kKC);
  T* Bp = workspace<T>(static_cast<size_t>(kc_max * std::min((N + NR - 1) / NR * NR, NC)), 0);
  T* Ap = workspace<T>(static_cast<size_t>(kc_max * std::min((M + MR - 1) / MR * MR, MC)), 1);
  T edge[MR * NR];
  for (int64_t jc = 0; jc < N; jc += NC) {
    const int64_t nc = std::min(NC, N - jc);
    for (int64_t pc = 0; pc < K; pc += kKC) {
      const int64_t kc = std::min(kKC, K - pc);
      const T b_eff = pc == 0 ? beta : T(1);
      pack_b<T, NR>(kc, nc, B + pc * rsb + jc * csb, rsb, csb, Bp);
      for (int64_t ic = 0; ic < M; ic += MC) {
        const int64_t mc = std::min(MC, M - ic);
        pack_a<T, MR>(mc, kc, A + ic * rsa + pc * csa, rsa, csa, Ap);
        for (int64_t jr = 0; jr < nc; jr += NR) {
          const int64_t nr = std::min<int64_t>(NR, nc - jr);
          const T* bp = Bp + jr * kc;
          for (int64_t ir = 0; ir < mc; ir += MR) {
            const int64_t mr = std::min<int64_t>(MR, mc - ir);
            const T* ap = Ap + ir * kc;
            T* c = C + (ic + ir) * ldc + jc + jr;
            if (mr == MR && nr == NR) {
              kernel(kc, ap, bp, c, ldc, alpha, b_eff);
            } else {
              kernel(kc, ap, bp, edge, NR, T(1), T(0));
              for (int64_t r = 0; r < mr; ++r)
                for (int64_t q = 0; q < nr; ++q)
                  c[r * ldc + q] = b_eff == T(0) ? alpha * edge[r * NR + q]
                                                 : alpha * edge[r * NR + q] + b_eff * c[r * ldc + q];
            }
          }
        }
      }
    }
  }
}

}  // namespace detail

// C[M, N] = alpha * A B + beta * C (see the top of this file for the layout).
template <typename T>
void gemm(int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t rsa, int64_t csa, const T* B, int64_t rsb,
          int64_t csb, T beta, T* C, int64_t ldc) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "microgemm: float or double");
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {  // an empty sum
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == T(0) ? T(0) : beta * C[i * ldc + j];
    return;
  }
  using namespace detail;
#ifdef KORVI_MICROGEMM_X86
  constexpr bool f32 = std::is_same_v<T, float>;
  switch (isa()) {
    case Isa::Avx512:
      if constexpr (f32)
        return run<T, 8, 32>(kernel_avx512<T, 8, 32>, M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc);
      else
        return run<T, 8, 16>(kernel_avx512<T, 8, 16>, M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc);
    case Isa::Avx2:
      if constexpr (f32)
        return run<T, 6, 16>(kernel_avx2<T, 6, 16>, M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc);
      else
        return run<T, 6, 8>(kernel_avx2<T, 6, 8>, M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc);
    case Isa::Portable:
      break;
  }
#endif
  run<T, 4, 4>(kernel_portable<T, 4, 4>, M, N, K, alpha, A, rsa, csa, B, rsb, csb, beta, C, ldc);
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
