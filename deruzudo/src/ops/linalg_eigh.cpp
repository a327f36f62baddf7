// Symmetric / Hermitian eigendecomposition through LAPACK (korvi/lapack.h).
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/lapack.h"
#include "korvi/ops/linalg.h"
#include "op_plan.h"

namespace korvi {

namespace {

// Picks the dtype the solver works in: float32, float64 and complex dtypes stay as they are,
// bfloat16 widens to float32, and every other dtype, such as an integer or bool, widens to
// float64.
DType eigh_dtype(DType d) {
  if (d == DType::Float32 || d == DType::Float64 || is_complex(d)) return d;
  if (d == DType::BFloat16) return DType::Float32;
  return DType::Float64;  // integers and bool
}

// Stops at the first NaN or infinity and returns false. A complex element fails if either its real
// or its imaginary part is not finite. A count of zero returns true.
template <typename T>
bool all_finite(const T* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (is_complex_v<T>) {
      if (!std::isfinite(p[i].real()) || !std::isfinite(p[i].imag())) return false;
    } else if (!std::isfinite(p[i])) {
      return false;
    }
  }
  return true;
}

// Chooses the LAPACK divide-and-conquer routine for the element type at compile time. It reads
// only the lower triangle ('L') of a row-major n x n matrix with leading dimension n and writes
// the eigenvalues to w. With jobz 'V' it also overwrites a with the eigenvectors. It returns
// LAPACK's info code, which is zero on success.
template <typename T, typename R>
korvi_blasint solve(char jobz, korvi_blasint n, T* a, R* w) {
  sync_blas_threads();  // a product may have left BLAS on one thread
  if constexpr (std::is_same_v<T, float>)
    return KORVI_BLAS_NAME(LAPACKE_ssyevd)(KorviLapackRowMajor, jobz, 'L', n, a, n, w);
  else if constexpr (std::is_same_v<T, double>)
    return KORVI_BLAS_NAME(LAPACKE_dsyevd)(KorviLapackRowMajor, jobz, 'L', n, a, n, w);
  else if constexpr (std::is_same_v<T, std::complex<float>>)
    return KORVI_BLAS_NAME(LAPACKE_cheevd)(KorviLapackRowMajor, jobz, 'L', n, a, n, w);
  else
    return KORVI_BLAS_NAME(LAPACKE_zheevd)(KorviLapackRowMajor, jobz, 'L', n, a, n, w);
}

}  // namespace

std::vector<Tensor> eigh(const Tensor& a, bool vectors) {
  op::check_dense(a, "eigh");
  if (a.ndim() < 2)
    RaiseValueError("eigh: needs a tensor of at least 2 dimensions, got shape " + shape_to_string(a.shape()));
  const IntVec& shape = a.shape();
  const int64_t n = shape[shape.size() - 1];
  if (shape[shape.size() - 2] != n)
    RaiseValueError("eigh: the last two dimensions must be square, got shape " + shape_to_string(shape));
  // The check keeps the cast of n to korvi_blasint in the solver call from truncating the order.
  if (n > std::numeric_limits<int32_t>::max())
    RaiseValueError("eigh: a matrix of order " + std::to_string(n) + " is beyond the solver's 32-bit sizes");
  const DType dt = eigh_dtype(a.dtype());
  const DType rt = real_dtype(dt);
  // The eigenvalue shape drops the last dimension, so a (3, 4, 4) input gives eigenvalues of shape
  // (3, 4).
  IntVec wshape(shape.begin(), shape.end() - 1);
  // The solver overwrites its matrix: always a fresh contiguous copy.
  Tensor work = Tensor::empty(shape, dt, a.device(), false);
  work.copy_(a);
  Tensor w = Tensor::empty(wshape, rt, a.device(), false);
  // Counts the matrices in the batch: for (3, 4, 4), 12 / 4 = 3. When n is zero the division is
  // skipped, the loop never runs, and the results come back empty.
  const int64_t batch = n == 0 ? 0 : shape_numel(wshape) / n;
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::complex<float>> ||
                  std::is_same_v<T, std::complex<double>>) {
      using R = decltype(std::real(T{}));
      T* m = static_cast<T*>(work.getRawData());
      R* ev = static_cast<R*>(w.getRawData());
      // NaN or infinity can keep the iteration from converging: refused first.
      if (!all_finite(m, batch * n * n)) RaiseValueError("eigh: the matrix holds NaN or infinity");
      for (int64_t b = 0; b < batch; ++b) {
        const korvi_blasint info =
            solve<T, R>(vectors ? 'V' : 'N', static_cast<korvi_blasint>(n), m + b * n * n, ev + b * n);
        if (info > 0) RaiseError("eigh: the eigenvalue solver did not converge");
        // A negative info is the position of the argument that LAPACKE rejected.
        if (info < 0) RaiseError("eigh: the eigenvalue solver refused argument " + std::to_string(-info));
      }
    } else {
      RaiseTypeError("eigh: unsupported dtype");
    }
  });
  // Without vectors the second result is an empty Tensor; work then holds only what the solver
  // left behind.
  return {w, vectors ? work : Tensor()};
}

}  // namespace korvi
