// The LAPACK entry points the core library calls, declared here rather than
// taken from the vendor's header (see korvi/blas.h for the prefix and the
// 32-bit integer interface of the library we link). LAPACKE forms with
// row-major storage: the library handles the layout.
#pragma once
#include "korvi/blas.h"

extern "C" {

enum KorviLapackLayout { KorviLapackRowMajor = 101, KorviLapackColMajor = 102 };

// Eigenvalues (ascending, into w) and, with jobz 'V', eigenvectors (into the
// columns of a) of a symmetric / Hermitian matrix of which the `uplo` triangle
// is read. Returns 0 on success, i > 0 when the solver did not converge.
// Complex matrices are passed as interleaved (real, imaginary) pairs.
korvi_blasint KORVI_BLAS_NAME(LAPACKE_ssyevd)(int layout, char jobz, char uplo, korvi_blasint n, float* a,
                                               korvi_blasint lda, float* w);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_dsyevd)(int layout, char jobz, char uplo, korvi_blasint n, double* a,
                                               korvi_blasint lda, double* w);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_cheevd)(int layout, char jobz, char uplo, korvi_blasint n, void* a,
                                               korvi_blasint lda, float* w);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_zheevd)(int layout, char jobz, char uplo, korvi_blasint n, void* a,
                                               korvi_blasint lda, double* w);

}  // extern "C"
