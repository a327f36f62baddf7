// Shared pieces of the neural-network kernels (convolution, pooling,
// normalisation, embedding, interpolation, the LSTM cell): the compute dtype,
// a row-major GEMM over BLAS, and list arguments. Their operands go through
// the prologue's check_dense and common_device (op_plan.h).
#pragma once
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "korvi/blas.h"
#include "korvi/dispatch.h"
#include "korvi/ops/linalg.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "op_plan.h"

namespace korvi::nn {

inline std::string list_text(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// The before/after padding of dimension `i` from a "custom" list: one value
// per dimension (both sides) or a (before, after) pair per dimension.
inline void custom_padding(const char* op, const std::vector<int>& padding, int dims, int i, int64_t& before,
                           int64_t& after) {
  if (padding.size() == size_t(dims)) {
    before = after = padding[i];
  } else if (padding.size() == size_t(2 * dims)) {
    before = padding[2 * i];
    after = padding[2 * i + 1];
  } else {
    RaiseValueError(std::string(op) + ": padding needs " + std::to_string(dims) + " values (or " +
                    std::to_string(2 * dims) + " as before/after pairs), got " + list_text(padding));
  }
}

// "<op>: <role> has shape [..], expected [..]" unless t has the shape `want`.
inline void check_shape(const Tensor& t, const IntVec& want, const char* op, const char* role) {
  if (t.shape() != want)
    RaiseValueError(std::string(op) + ": " + role + " has shape " + shape_to_string(t.shape()) + ", expected " +
                    shape_to_string(want));
}

// The floating dtype the kernels compute in: float32 or float64. bfloat16
// computes in float32 (the caller casts the result back); integers, bool and
// complex are refused.
inline DType compute_dtype(DType d, const char* op) {
  if (d == DType::Float32 || d == DType::Float64) return d;
  if (d == DType::BFloat16) return DType::Float32;
  RaiseTypeError(std::string(op) + " needs a floating tensor (float32, float64 or bfloat16), got " +
                 dtype_name(static_cast<int64_t>(d)));
}

// A contiguous copy of t in `dtype` (t itself when it already is one).
inline Tensor dense_as(const Tensor& t, DType dtype) {
  Tensor c = t.dtype() == dtype ? t : t.to_dtype_raii(dtype);
  return c.is_contiguous() ? c : c.contiguous_raii();
}

template <typename F>
void dispatch_compute(DType d, F&& f) {
  if (d == DType::Float64) f(type_tag<double>{});
  else f(type_tag<float>{});
}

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
      const T a = alpha * (ta ? A[k * lda + i] : A[i * lda + k]);
      if (a == T(0)) continue;
      if (tb)
        for (int64_t j = 0; j < N; ++j) c[j] += a * B[j * ldb + k];
      else
        for (int64_t j = 0; j < N; ++j) c[j] += a * B[k * ldb + j];
    }
  }
}

template <typename T>
void gemm(bool ta, bool tb, int64_t M, int64_t N, int64_t K, T alpha, const T* A, int64_t lda, const T* B,
          int64_t ldb, T beta, T* C, int64_t ldc) {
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

// Per-dimension list argument: `n` values from a list of n values, or of one
// value repeated; an empty list takes `fallback`.
inline std::vector<int64_t> per_dim(const std::vector<int>& v, size_t n, const std::vector<int64_t>& fallback,
                                    const char* op, const char* what) {
  if (v.empty()) return fallback;
  if (v.size() != n && v.size() != 1)
    RaiseValueError(std::string(op) + ": " + what + " needs " + std::to_string(n) + " values (or one), got " +
                    list_text(v));
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = v.size() == 1 ? v[0] : v[i];
  return out;
}

}  // namespace korvi::nn
