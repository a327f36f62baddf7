// Linear solves through LAPACK (docs/runtime.md): "LU" (?gesv, square a),
// "QR" (?gels: least squares for tall a, the minimum-norm solution for wide
// a) and "cholesky" (?posv, Hermitian positive definite a, lower triangle
// read). a is [..., m, n], b is [..., m, k] or [..., m] with the same leading
// axes; x is [..., n, k] or [..., n]. Integers compute in float32.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "../ops/op_plan.h"
#include "pointer_args.h"
#include "korvi/dispatch.h"
#include "korvi/lapack.h"
#include "korvi/ops/linalg.h"

extern "C" {
// Prototypes of the LAPACKE entry points. The complex variants take their matrices as void*, and
// the typed wrappers below pass std::complex pointers into them.
korvi_blasint KORVI_BLAS_NAME(LAPACKE_sgesv)(int, korvi_blasint, korvi_blasint, float*, korvi_blasint, korvi_blasint*,
                                             float*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_dgesv)(int, korvi_blasint, korvi_blasint, double*, korvi_blasint, korvi_blasint*,
                                             double*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_cgesv)(int, korvi_blasint, korvi_blasint, void*, korvi_blasint, korvi_blasint*,
                                             void*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_zgesv)(int, korvi_blasint, korvi_blasint, void*, korvi_blasint, korvi_blasint*,
                                             void*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_sgels)(int, char, korvi_blasint, korvi_blasint, korvi_blasint, float*,
                                             korvi_blasint, float*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_dgels)(int, char, korvi_blasint, korvi_blasint, korvi_blasint, double*,
                                             korvi_blasint, double*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_cgels)(int, char, korvi_blasint, korvi_blasint, korvi_blasint, void*,
                                             korvi_blasint, void*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_zgels)(int, char, korvi_blasint, korvi_blasint, korvi_blasint, void*,
                                             korvi_blasint, void*, korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_sposv)(int, char, korvi_blasint, korvi_blasint, float*, korvi_blasint, float*,
                                             korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_dposv)(int, char, korvi_blasint, korvi_blasint, double*, korvi_blasint, double*,
                                             korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_cposv)(int, char, korvi_blasint, korvi_blasint, void*, korvi_blasint, void*,
                                             korvi_blasint);
korvi_blasint KORVI_BLAS_NAME(LAPACKE_zposv)(int, char, korvi_blasint, korvi_blasint, void*, korvi_blasint, void*,
                                             korvi_blasint);
}

namespace korvi {

using namespace runtime_detail;

namespace {

// Chosen in solver from its exact, case-sensitive type string.
enum class Method { LU, QR, Cholesky };

// Row-major n×n a with leading dimension n, and b with n rows of k. On success a holds the LU
// factors, piv the row swaps, and b is overwritten by x.
template <typename T>
korvi_blasint gesv(korvi_blasint n, korvi_blasint k, T* a, korvi_blasint* piv, T* b) {
  constexpr int L = KorviLapackRowMajor;
  if constexpr (std::is_same_v<T, float>) return KORVI_BLAS_NAME(LAPACKE_sgesv)(L, n, k, a, n, piv, b, k);
  else if constexpr (std::is_same_v<T, double>) return KORVI_BLAS_NAME(LAPACKE_dgesv)(L, n, k, a, n, piv, b, k);
  else if constexpr (std::is_same_v<T, std::complex<float>>) return KORVI_BLAS_NAME(LAPACKE_cgesv)(L, n, k, a, n, piv, b, k);
  else return KORVI_BLAS_NAME(LAPACKE_zgesv)(L, n, k, a, n, piv, b, k);
}

// 'N' solves with a itself, not its transpose. b must have max(m, n) rows of k, because for a wide
// a the solution (n rows) is longer than the right-hand side (m rows). On success the first n rows
// of b hold x.
template <typename T>
korvi_blasint gels(korvi_blasint m, korvi_blasint n, korvi_blasint k, T* a, T* b) {
  constexpr int L = KorviLapackRowMajor;
  if constexpr (std::is_same_v<T, float>) return KORVI_BLAS_NAME(LAPACKE_sgels)(L, 'N', m, n, k, a, n, b, k);
  else if constexpr (std::is_same_v<T, double>) return KORVI_BLAS_NAME(LAPACKE_dgels)(L, 'N', m, n, k, a, n, b, k);
  else if constexpr (std::is_same_v<T, std::complex<float>>) return KORVI_BLAS_NAME(LAPACKE_cgels)(L, 'N', m, n, k, a, n, b, k);
  else return KORVI_BLAS_NAME(LAPACKE_zgels)(L, 'N', m, n, k, a, n, b, k);
}

// 'L' makes LAPACK read only the lower triangle of a; the upper one is ignored.
template <typename T>
korvi_blasint posv(korvi_blasint n, korvi_blasint k, T* a, T* b) {
  constexpr int L = KorviLapackRowMajor;
  if constexpr (std::is_same_v<T, float>) return KORVI_BLAS_NAME(LAPACKE_sposv)(L, 'L', n, k, a, n, b, k);
  else if constexpr (std::is_same_v<T, double>) return KORVI_BLAS_NAME(LAPACKE_dposv)(L, 'L', n, k, a, n, b, k);
  else if constexpr (std::is_same_v<T, std::complex<float>>) return KORVI_BLAS_NAME(LAPACKE_cposv)(L, 'L', n, k, a, n, b, k);
  else return KORVI_BLAS_NAME(LAPACKE_zposv)(L, 'L', n, k, a, n, b, k);
}

// Negative values are rejected as well as ones past the LAPACK integer range.
bool fits_blasint(int64_t v) { return v >= 0 && v <= std::numeric_limits<korvi_blasint>::max(); }

template <typename T>
bool is_nan(const T& v) {
  // A complex value counts as NaN when either part is NaN.
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
  else return std::isnan(v.real()) || std::isnan(v.imag());
}

// The index of the first NaN among n values, or -1.
template <typename T>
int64_t first_nan(const T* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (is_nan(p[i])) return i;
  return -1;
}

// After ?gels the leading min(m, n) diagonal of the m x n matrix `a` holds
// that of R (QR, tall) or L (LQ, wide). Rank is decided as numpy's least
// squares decides it: a diagonal entry at or below max(m, n) * eps times the
// largest one counts as zero. Rounding never leaves an exact zero on the
// diagonal of a rank-deficient matrix, and the solve would divide by noise.
template <typename T>
bool full_rank(const T* a, int64_t m, int64_t n) {
  using R = decltype(std::abs(T{}));
  const int64_t k = std::min(m, n);
  R largest = 0;
  for (int64_t j = 0; j < k; ++j) largest = std::max(largest, static_cast<R>(std::abs(a[j * n + j])));
  // Example: m = 4, n = 3 in float with a diagonal of [10, 1e-3, 1e-7]. tol = 4 · 1.19e-7 · 10 ≈
  // 4.8e-6, so 1e-7 counts as zero and the matrix is rank-deficient.
  const R tol = static_cast<R>(std::max(m, n)) * std::numeric_limits<R>::epsilon() * largest;
  for (int64_t j = 0; j < k; ++j)
    if (!(static_cast<R>(std::abs(a[j * n + j])) > tol)) return false;
  return true;
}

}  // namespace

Tensor* solver(Tensor* a_ptr, Tensor* b_ptr, std::string type) {
  const char* op = "solver";
  const Tensor& a = need(a_ptr, op, "a");
  const Tensor& b = need(b_ptr, op, "b");
  Method method;
  if (type == "LU") method = Method::LU;
  else if (type == "QR") method = Method::QR;
  else if (type == "cholesky") method = Method::Cholesky;
  else RaiseValueError("solver: unknown method \"" + type + "\" (expected \"LU\", \"QR\" or \"cholesky\")");
  op::check_dense(a, op, "a");
  op::check_dense(b, op, "b");
  const int64_t device = op::common_device(op, {&a, &b});
  if (a.ndim() < 2) RaiseValueError("solver: a must have at least 2 dimensions, got shape " + shape_to_string(a.shape()));
  const int64_t nd = a.ndim();
  const int64_t m = a.shape()[nd - 2], n = a.shape()[nd - 1];
  const IntVec batch(a.shape().begin(), a.shape().end() - 2);
  // Only QR takes non-square systems.
  if (method != Method::QR && m != n)
    RaiseValueError("solver: \"" + type + "\" needs square matrices, got shape " + shape_to_string(a.shape()));
  // b is a stack of vectors [..., m] or of matrices [..., m, k].
  const bool vector = b.ndim() == nd - 1;
  // Example: for a [2, 3, 3], b [2, 3] is a stack of vectors and b [2, 3, 4] a stack of 4-column
  // matrices; any other rank of b is refused.
  if (!vector && b.ndim() != nd)
    RaiseValueError("solver: b of shape " + shape_to_string(b.shape()) + " does not fit a of shape " +
                    shape_to_string(a.shape()));
  const IntVec bbatch(b.shape().begin(), b.shape().begin() + static_cast<long>(batch.size()));
  // The leading axes must equal a's exactly, with no broadcasting, and b's row count must equal
  // a's m.
  if (bbatch != batch || b.shape()[batch.size()] != m)
    RaiseValueError("solver: b of shape " + shape_to_string(b.shape()) + " does not fit a of shape " +
                    shape_to_string(a.shape()));
  const int64_t k = vector ? 1 : b.shape()[nd - 1];
  // The per-matrix work buffer has max(m, n) rows of k, as ?gels needs. Its element count is
  // checked against the LAPACK integer range too.
  const int64_t rows = std::max(m, n);
  if (!fits_blasint(m) || !fits_blasint(n) || !fits_blasint(k) || !fits_blasint(rows * std::max<int64_t>(k, 1)))
    RaiseValueError("solver: matrices too large for LAPACK's 32-bit sizes");
  DType dt = promote_types(a.dtype(), b.dtype());
  // bfloat16 and integer inputs are solved in float32.
  if (dt == DType::BFloat16 || is_integral(dt)) dt = DType::Float32;
  const int64_t count = shape_numel(batch);
  IntVec out_shape = batch;
  out_shape.push_back(n);
  if (!vector) out_shape.push_back(k);
  Tensor out = Tensor::empty(out_shape, dt, device, true);
  // With no batch, no unknowns or no right-hand sides, the output has no elements and nothing is
  // solved.
  if (count == 0 || n == 0 || k == 0) return owned(std::move(out));
  if (m == 0) return owned(std::move(out));  // no equations: the minimum-norm solution is 0
  // Working copies: LAPACK overwrites both operands.
  const Tensor A = a.to_dtype_raii(dt).clone_raii();
  const Tensor B = b.to_dtype_raii(dt).contiguous_raii();
  dispatch_floating(dt, op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bfloat16>) {
      RaiseTypeError("solver: bfloat16 is not supported");
    } else {
      T* ad = static_cast<T*>(A.getRawData());
      const T* bd = static_cast<const T*>(B.getRawData());
      T* od = static_cast<T*>(out.getRawData());
      // Example of wide QR with m = 2, n = 3, k = 1: work has 3 slots, b fills the first 2, and
      // the third stays 0 as ?gels expects.
      std::vector<T> work(static_cast<size_t>(rows * k));
      std::vector<korvi_blasint> piv(static_cast<size_t>(n));
      sync_blas_threads();  // a product may have left BLAS on one thread
      for (int64_t i = 0; i < count; ++i) {
        // Refilled every iteration so that the previous matrix's solution does not leak into the
        // rows past m.
        std::fill(work.begin(), work.end(), T(0));
        std::copy(bd + i * m * k, bd + (i + 1) * m * k, work.begin());
        T* am = ad + i * m * n;
        // LAPACK's own check would report a NaN as a refused argument.
        if (first_nan(am, m * n) >= 0)
          RaiseValueError("solver: a holds NaN (matrix " + std::to_string(i) + ")");
        // Only the m·k entries copied from b are checked; the rest is zero padding.
        if (first_nan(work.data(), m * k) >= 0)
          RaiseValueError("solver: b holds NaN (right-hand side " + std::to_string(i) + ")");
        korvi_blasint info = 0;
        const auto M = static_cast<korvi_blasint>(m), N = static_cast<korvi_blasint>(n),
                   K = static_cast<korvi_blasint>(k);
        if (method == Method::LU) info = gesv<T>(N, K, am, piv.data(), work.data());
        else if (method == Method::QR) info = gels<T>(M, N, K, am, work.data());
        else info = posv<T>(N, K, am, work.data());
        // A negative info is the position of the argument LAPACK rejected.
        if (info < 0) RaiseError("solver: LAPACK refused argument " + std::to_string(-info));
        // A positive info means an exactly zero pivot or diagonal for LU and QR, or a leading
        // minor that is not positive for Cholesky.
        if (info > 0) {
          if (method == Method::Cholesky)
            RaiseValueError("solver: matrix " + std::to_string(i) + " is not positive definite");
          RaiseValueError("solver: matrix " + std::to_string(i) + " is singular" +
                          (method == Method::QR ? " (not of full rank)" : ""));
        }
        // Runs on am, which ?gels has overwritten with its triangular factor. It catches the
        // near-zero diagonals that a positive info misses.
        if (method == Method::QR && !full_rank(am, m, n))
          RaiseValueError("solver: matrix " + std::to_string(i) + " is singular (not of full rank)");
        // Only the first n rows are the solution; for a tall a the rows after n are left out.
        std::copy(work.begin(), work.begin() + n * k, od + i * n * k);
      }
    }
  });
  return owned(std::move(out));
}

}  // namespace korvi
