// Row-major GEMM over BLAS for the convolution kernels, with a plain loop
// where BLAS must not run.
#pragma once
#include <algorithm>
#include <climits>
#include <type_traits>

#include "korvi/blas.h"
#include "korvi/ops/linalg.h"
#include "korvi/parallel.h"

namespace korvi::nn {

// C (M x N) = alpha * op(A) @ op(B) + beta * C, row-major, op a transpose
// where the flag is set. BLAS outside parallel regions; a plain loop inside
// one (never BLAS there) or for extents beyond 32 bits.
template <typename T>
void gemm_with(bool blas, bool ta, bool tb, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t lda,
               const T* B, int64_t ldb, T beta, T* C, int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  const bool fits = M <= INT_MAX && N <= INT_MAX && K <= INT_MAX && lda <= INT_MAX && ldb <= INT_MAX && ldc <= INT_MAX;
  if (K > 0 && fits && blas) {
    const auto tra = ta ? KorviCblasTrans : KorviCblasNoTrans, trb = tb ? KorviCblasTrans : KorviCblasNoTrans;
    if constexpr (std::is_same_v<T, float>)
      KORVI_BLAS_NAME(cblas_sgemm)(KorviCblasRowMajor, tra, trb, int(M), int(N), int(K), alpha, A, int(lda), B,
                                   int(ldb), beta, C, int(ldc));
    else
      KORVI_BLAS_NAME(cblas_dgemm)(KorviCblasRowMajor, tra, trb, int(M), int(N), int(K), alpha, A, int(lda), B,
                                   int(ldb), beta, C, int(ldc));
    return;
  }
  for (int64_t i = 0; i < M; ++i) {
    T* c = C + i * ldc;
    for (int64_t j = 0; j < N; ++j) c[j] = beta == T(0) ? T(0) : beta * c[j];
    for (int64_t k = 0; k < K; ++k) {
      // No skip of zero entries: 0 * inf and 0 * NaN are NaN, as in BLAS.
      const T a = alpha * (ta ? A[k * lda + i] : A[i * lda + k]);
      if (tb)
        for (int64_t j = 0; j < N; ++j) c[j] += a * B[j * ldb + k];
      else
        for (int64_t j = 0; j < N; ++j) c[j] += a * B[k * ldb + j];
    }
  }
}

// BLAS on one thread for a region whose work items each run their own
// products (OpenBLAS takes concurrent callers); the pool's count comes back
// at the end of the scope.
struct SingleThreadBlas {
  SingleThreadBlas() { sync_blas_threads(1); }
  ~SingleThreadBlas() { sync_blas_threads(); }
  SingleThreadBlas(const SingleThreadBlas&) = delete;
  SingleThreadBlas& operator=(const SingleThreadBlas&) = delete;
};

// The float32 blocks of C (see gemm), from the shape alone: a small
// product (below 2^21 multiply-adds, where threads gain little and each
// block's call costs a few microseconds) is one block; a larger one is cut
// into near-equal runs of at most 256 columns (multiples of 16), and, with
// fewer than eight of them and 128 rows or more, into 64-row blocks too.
inline void float_gemm_blocks(int64_t M, int64_t N, int64_t K, int64_t& rows, int64_t& cols) {
  rows = M, cols = N;
  if (double(M) * double(N) * double(K) < double(1 << 21)) return;
  const int64_t runs = (N + 255) / 256;
  cols = ((N + runs - 1) / runs + 15) / 16 * 16;
  if (runs < 8 && M >= 128) rows = 64;
}

template <typename T>
void gemm(bool ta, bool tb, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t lda, const T* B,
          int64_t ldb, T beta, T* C, int64_t ldc) {
  if constexpr (std::is_same_v<T, float>) {
    // OpenBLAS's threaded sgemm rounds a column by where its own partition
    // puts it (on AVX2, its edge kernels sum in another order), so a
    // convolution's output would follow the thread count. Here C is cut
    // into blocks of columns fixed by N alone, each one single-threaded
    // sgemm, the blocks spread over the pool: every column gets the same
    // sum on any thread count, at sgemm's own speed.
    if (M > 0 && N > 0 && K > 0 && !in_parallel_region()) {
      int64_t rows, cols;
      float_gemm_blocks(M, N, K, rows, cols);
      const int64_t across = (N + cols - 1) / cols, blocks = (M + rows - 1) / rows * across;
      SingleThreadBlas one;
      parallel_for(0, blocks, 1, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
          const int64_t i0 = b / across * rows, j0 = b % across * cols;
          const int64_t mr = std::min(rows, M - i0), nc = std::min(cols, N - j0);
          gemm_with<T>(true, ta, tb, mr, nc, K, alpha, A + (ta ? i0 : i0 * lda), lda, B + (tb ? j0 * ldb : j0),
                       ldb, beta, C + i0 * ldc + j0, ldc);
        }
      });
      return;
    }
  }
  const bool blas = !in_parallel_region();
  if (blas) sync_blas_threads();
  gemm_with<T>(blas, ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

// The same product from inside a parallel region, on the calling thread:
// only while a SingleThreadBlas lives, so BLAS starts no threads of its own.
template <typename T>
void gemm_local(bool ta, bool tb, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t lda, const T* B,
                int64_t ldb, T beta, T* C, int64_t ldc) {
  gemm_with<T>(true, ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace korvi::nn
