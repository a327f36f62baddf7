// Row-major GEMM over BLAS for the convolution kernels, with a plain loop
// where BLAS must not run.
#pragma once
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

// A matrix over memory the caller owns and keeps alive for the call: rows x
// cols, stored transposed when `trans`.
template <typename T>
Tensor borrowed_matrix(const T* data, int64_t rows, int64_t cols, int64_t ld, bool trans) {
  const int64_t rs = trans ? 1 : ld, cs = trans ? ld : 1;
  const int64_t span = (rows - 1) * rs + (cols - 1) * cs + 1;
  auto storage = Storage::wrap(const_cast<T*>(data), span * int64_t(sizeof(T)), DEV_CPU, [](void*) {});
  return Tensor::from_storage(std::move(storage), {rows, cols}, {rs, cs}, 0,
                              std::is_same_v<T, float> ? DType::Float32 : DType::Float64);
}

template <typename T>
void gemm(bool ta, bool tb, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t lda, const T* B,
          int64_t ldb, T beta, T* C, int64_t ldc) {
  if constexpr (std::is_same_v<T, float>) {
    // float32 takes the library's own products, whose sums do not depend on
    // how the pool cuts the product: OpenBLAS's sgemm gives other last bits
    // at the edges of its thread partition on some processors (AVX2), so a
    // convolution's output would follow the thread count.
    if (M > 0 && N > 0 && K > 0 && alpha == T(1) && beta == T(0) && !in_parallel_region()) {
      matmul_out(borrowed_matrix(A, M, K, lda, ta), false, borrowed_matrix(B, K, N, ldb, tb), false,
                 borrowed_matrix<T>(C, M, N, ldc, false));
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

// BLAS on one thread for a region whose work items each run their own
// products (OpenBLAS takes concurrent callers); the pool's count comes back
// at the end of the scope.
struct SingleThreadBlas {
  SingleThreadBlas() { sync_blas_threads(1); }
  ~SingleThreadBlas() { sync_blas_threads(); }
  SingleThreadBlas(const SingleThreadBlas&) = delete;
  SingleThreadBlas& operator=(const SingleThreadBlas&) = delete;
};

}  // namespace korvi::nn
