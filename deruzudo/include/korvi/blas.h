// The few CBLAS entry points the core library calls, declared here rather than
// taken from the vendor's header: the library we link (scipy-openblas32) carries
// a symbol prefix, 32-bit integers and row-major CBLAS enums. KORVI_BLAS_PREFIX
// names the prefix; change it together with the linked library.
#pragma once
#include <cstdint>

#define KORVI_BLAS_CONCAT2(a, b) a##b
#define KORVI_BLAS_CONCAT(a, b) KORVI_BLAS_CONCAT2(a, b)
#ifndef KORVI_BLAS_PREFIX
#define KORVI_BLAS_PREFIX scipy_
#endif
#define KORVI_BLAS_NAME(name) KORVI_BLAS_CONCAT(KORVI_BLAS_PREFIX, name)

extern "C" {

using korvi_blasint = int;  // 32-bit integer interface

enum KorviCblasOrder { KorviCblasRowMajor = 101, KorviCblasColMajor = 102 };
enum KorviCblasTranspose { KorviCblasNoTrans = 111, KorviCblasTrans = 112, KorviCblasConjTrans = 113 };

void KORVI_BLAS_NAME(cblas_sgemm)(KorviCblasOrder order, KorviCblasTranspose ta, KorviCblasTranspose tb,
                                  korvi_blasint m, korvi_blasint n, korvi_blasint k, float alpha, const float* a,
                                  korvi_blasint lda, const float* b, korvi_blasint ldb, float beta, float* c,
                                  korvi_blasint ldc);
void KORVI_BLAS_NAME(cblas_dgemm)(KorviCblasOrder order, KorviCblasTranspose ta, KorviCblasTranspose tb,
                                  korvi_blasint m, korvi_blasint n, korvi_blasint k, double alpha, const double* a,
                                  korvi_blasint lda, const double* b, korvi_blasint ldb, double beta, double* c,
                                  korvi_blasint ldc);
// Complex forms take alpha and beta by address.
void KORVI_BLAS_NAME(cblas_cgemm)(KorviCblasOrder order, KorviCblasTranspose ta, KorviCblasTranspose tb,
                                  korvi_blasint m, korvi_blasint n, korvi_blasint k, const void* alpha, const void* a,
                                  korvi_blasint lda, const void* b, korvi_blasint ldb, const void* beta, void* c,
                                  korvi_blasint ldc);
void KORVI_BLAS_NAME(cblas_zgemm)(KorviCblasOrder order, KorviCblasTranspose ta, KorviCblasTranspose tb,
                                  korvi_blasint m, korvi_blasint n, korvi_blasint k, const void* alpha, const void* a,
                                  korvi_blasint lda, const void* b, korvi_blasint ldb, const void* beta, void* c,
                                  korvi_blasint ldc);

// y = alpha * op(A) x + beta * y, A rows x cols as stored; the complex forms
// take alpha and beta by address.
void KORVI_BLAS_NAME(cblas_sgemv)(KorviCblasOrder order, KorviCblasTranspose ta, korvi_blasint rows,
                                  korvi_blasint cols, float alpha, const float* a, korvi_blasint lda, const float* x,
                                  korvi_blasint incx, float beta, float* y, korvi_blasint incy);
void KORVI_BLAS_NAME(cblas_dgemv)(KorviCblasOrder order, KorviCblasTranspose ta, korvi_blasint rows,
                                  korvi_blasint cols, double alpha, const double* a, korvi_blasint lda,
                                  const double* x, korvi_blasint incx, double beta, double* y, korvi_blasint incy);
void KORVI_BLAS_NAME(cblas_cgemv)(KorviCblasOrder order, KorviCblasTranspose ta, korvi_blasint rows,
                                  korvi_blasint cols, const void* alpha, const void* a, korvi_blasint lda,
                                  const void* x, korvi_blasint incx, const void* beta, void* y, korvi_blasint incy);
void KORVI_BLAS_NAME(cblas_zgemv)(KorviCblasOrder order, KorviCblasTranspose ta, korvi_blasint rows,
                                  korvi_blasint cols, const void* alpha, const void* a, korvi_blasint lda,
                                  const void* x, korvi_blasint incx, const void* beta, void* y, korvi_blasint incy);

void KORVI_BLAS_NAME(openblas_set_num_threads)(int num_threads);
int KORVI_BLAS_NAME(openblas_get_num_threads)(void);

}  // extern "C"
