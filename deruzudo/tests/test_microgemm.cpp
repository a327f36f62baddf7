// The micro-GEMM against a plain triple loop in long double: both dtypes, edge
// tiles in every dimension, an inner dimension longer than one slice, every
// operand layout (row-major, transposed, neither stride unit), alpha and beta,
// and beta == 0 never reading C.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "../src/ops/microgemm.h"
#include "../src/ops/row_dots.h"
#include "test_harness.h"

namespace {

std::mt19937_64 rng(11);

enum class Layout { RowMajor, Transposed, Strided };

// Element (i, j) of an r x c operand at base[i * rs + j * cs] in a buffer of
// `size` elements.
struct Operand {
  std::vector<double> data;
  int64_t rs, cs;
};

Operand make(int64_t r, int64_t c, Layout layout) {
  Operand o;
  switch (layout) {
    case Layout::RowMajor: o.rs = c; o.cs = 1; break;
    case Layout::Transposed: o.rs = 1; o.cs = r; break;
    case Layout::Strided: o.rs = 2 * c + 1; o.cs = 2; break;  // neither stride is 1
  }
  o.data.assign(static_cast<size_t>((r - 1) * o.rs + (c - 1) * o.cs + 1), 0.0);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int64_t i = 0; i < r; ++i)
    for (int64_t j = 0; j < c; ++j) o.data[static_cast<size_t>(i * o.rs + j * o.cs)] = u(rng);
  return o;
}

using korvi::microgemm::detail::Isa;

template <typename T>
void check(Isa isa, int64_t M, int64_t N, int64_t K, Layout la, Layout lb, T alpha, T beta) {
  const Operand a = make(M, K, la), b = make(K, N, lb);
  std::vector<T> A(a.data.begin(), a.data.end()), B(b.data.begin(), b.data.end());
  const int64_t ldc = N + 3;
  std::vector<T> C(static_cast<size_t>(M * ldc));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& x : C) x = beta == T(0) ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(u(rng));
  const std::vector<T> C0 = C;
  korvi::microgemm::detail::gemm_with<T>(isa, M, N, K, alpha, A.data(), a.rs, a.cs, B.data(), b.rs, b.cs, beta,
                                         C.data(), ldc);
  const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-13;
  bool ok = true;
  for (int64_t i = 0; i < M; ++i) {
    for (int64_t j = 0; j < N; ++j) {
      long double acc = 0;
      for (int64_t k = 0; k < K; ++k)
        acc += static_cast<long double>(A[static_cast<size_t>(i * a.rs + k * a.cs)]) *
               static_cast<long double>(B[static_cast<size_t>(k * b.rs + j * b.cs)]);
      long double want = static_cast<long double>(alpha) * acc;
      if (beta != T(0)) want += static_cast<long double>(beta) * C0[static_cast<size_t>(i * ldc + j)];
      const double got = static_cast<double>(C[static_cast<size_t>(i * ldc + j)]);
      if (!(std::fabs(got - static_cast<double>(want)) <= tol * (1.0 + std::sqrt(static_cast<double>(K))))) ok = false;
    }
    // The padding past N is never written.
    for (int64_t j = N; j < ldc; ++j) {
      const T before = C0[static_cast<size_t>(i * ldc + j)], after = C[static_cast<size_t>(i * ldc + j)];
      if (!(before == after || (before != before && after != after))) ok = false;
    }
  }
  if (!ok)
    std::fprintf(stderr, "microgemm<%s> isa %d M=%lld N=%lld K=%lld layouts %d %d alpha %g beta %g\n",
                 std::is_same_v<T, float> ? "float" : "double", static_cast<int>(isa), static_cast<long long>(M), static_cast<long long>(N),
                 static_cast<long long>(K), static_cast<int>(la), static_cast<int>(lb), static_cast<double>(alpha),
                 static_cast<double>(beta));
  EXPECT(ok);
}

template <typename T>
void run_all(Isa isa) {
  const Layout layouts[] = {Layout::RowMajor, Layout::Transposed, Layout::Strided};
  // Sizes around the tile edges of every kernel (MR 4, 6, 8; NR 4 to 32) and
  // an inner dimension past one slice (256).
  const int64_t dims[][3] = {{1, 1, 1}, {8, 32, 64}, {7, 33, 5}, {13, 17, 300}, {64, 64, 128}, {6, 16, 1}, {3, 70, 9}};
  for (const auto& d : dims)
    for (Layout la : layouts)
      for (Layout lb : layouts) {
        check<T>(isa, d[0], d[1], d[2], la, lb, T(1), T(0));
        check<T>(isa, d[0], d[1], d[2], la, lb, T(0.5), T(1));
      }
  check<T>(isa, 9, 40, 20, Layout::RowMajor, Layout::RowMajor, T(-2), T(0.25));
  // An empty inner dimension scales C by beta (and writes zeros for beta 0).
  std::vector<T> C{T(1), T(2), std::numeric_limits<T>::quiet_NaN(), T(4)};
  korvi::microgemm::gemm<T>(2, 2, 0, T(1), nullptr, 1, 1, nullptr, 1, 1, T(0), C.data(), 2);
  EXPECT(C[0] == T(0) && C[2] == T(0));
  C = {T(1), T(2), T(3), T(4)};
  korvi::microgemm::gemm<T>(2, 2, 0, T(1), nullptr, 1, 1, nullptr, 1, 1, T(2), C.data(), 2);
  EXPECT(C[0] == T(2) && C[3] == T(8));
}

// C (M rows of ldc) against want(i, j, C0's element) summed in long double
// over K terms; the padding columns past N keep C0's values (NaN included).
template <typename T, typename Want>
bool matches(const std::vector<T>& C, const std::vector<T>& C0, int64_t M, int64_t N, int64_t ldc, int64_t K,
             Want want) {
  const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-13;
  bool ok = true;
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < ldc; ++j) {
      const size_t at = static_cast<size_t>(i * ldc + j);
      if (j >= N) {
        if (!(C[at] == C0[at] || (C[at] != C[at] && C0[at] != C0[at]))) ok = false;
        continue;
      }
      const long double w = want(i, j, C0[at]);
      if (!(std::fabs(static_cast<double>(C[at]) - static_cast<double>(w)) <= tol * (1.0 + std::sqrt(double(K)))))
        ok = false;
    }
  return ok;
}

// A packed once, B filled sliver by sliver: every slice of the inner
// dimension and every column sliver is asked for exactly once.
template <typename T>
void check_prepacked(Isa isa, int64_t M, int64_t N, int64_t K, T beta) {
  const Operand a = make(M, K, Layout::Strided), b = make(K, N, Layout::RowMajor);
  std::vector<T> A(a.data.begin(), a.data.end()), B(b.data.begin(), b.data.end());
  const auto tile = korvi::microgemm::detail::tile_for<T>(isa);
  std::vector<T> Ap(static_cast<size_t>((M + tile.mr - 1) / tile.mr * tile.mr * K));
  korvi::microgemm::detail::pack_panels_with<T>(isa, M, K, A.data(), a.rs, a.cs, Ap.data());
  const int64_t ldc = N + 2;
  std::vector<T> C(static_cast<size_t>(M * ldc));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& x : C) x = beta == T(0) ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(u(rng));
  const std::vector<T> C0 = C;
  int64_t filled = 0;
  bool args_ok = true;
  auto fill = [&](int64_t k0, int64_t kc, int64_t j0, int64_t nc, T* Bp) {
    args_ok = args_ok && k0 >= 0 && kc > 0 && k0 + kc <= K && j0 >= 0 && nc > 0 && nc <= tile.nr && j0 + nc <= N;
    for (int64_t k = 0; k < kc; ++k)
      for (int64_t j = 0; j < tile.nr; ++j)
        Bp[k * tile.nr + j] = j < nc ? B[static_cast<size_t>((k0 + k) * b.rs + j0 + j)] : T(0);
    filled += kc * nc;
  };
  korvi::microgemm::detail::gemm_prepacked_with<T>(isa, M, N, K, Ap.data(), fill, beta, C.data(), ldc);
  EXPECT(args_ok && filled == K * N);
  const bool ok = matches(C, C0, M, N, ldc, K, [&](int64_t i, int64_t j, T c0) {
    long double want = beta != T(0) ? static_cast<long double>(beta) * c0 : 0.0L;
    for (int64_t k = 0; k < K; ++k)
      want += static_cast<long double>(A[static_cast<size_t>(i * a.rs + k * a.cs)]) *
              static_cast<long double>(B[static_cast<size_t>(k * b.rs + j)]);
    return want;
  });
  if (!ok)
    std::fprintf(stderr, "gemm_prepacked isa %d M=%lld N=%lld K=%lld\n", static_cast<int>(isa),
                 static_cast<long long>(M), static_cast<long long>(N), static_cast<long long>(K));
  EXPECT(ok);
}

// row_dots: every row of A against every row of B. The rows lie lda / ldb
// apart with NaN between them, so a read past K would show; the last row
// ends the buffer; C's padding columns are never written.
template <typename T>
void check_row_dots(Isa isa, int64_t M, int64_t N, int64_t K, bool accumulate) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const int64_t lda = K + 5, ldb = K + 17, ldc = N + 2;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto rows = [&](int64_t r, int64_t ld) {
    std::vector<T> v(static_cast<size_t>((r - 1) * ld + K), nan);
    for (int64_t i = 0; i < r; ++i)
      for (int64_t k = 0; k < K; ++k) v[static_cast<size_t>(i * ld + k)] = static_cast<T>(u(rng));
    return v;
  };
  const std::vector<T> A = rows(M, lda), B = rows(N, ldb);
  std::vector<T> C(static_cast<size_t>(M * ldc));
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < ldc; ++j)
      C[static_cast<size_t>(i * ldc + j)] = j < N && !accumulate ? nan : static_cast<T>(u(rng));
  const std::vector<T> C0 = C;
  korvi::row_dots::detail::row_dots_with<T>(isa, M, N, K, A.data(), lda, B.data(), ldb, accumulate, C.data(), ldc);
  const bool ok = matches(C, C0, M, N, ldc, K, [&](int64_t i, int64_t j, T c0) {
    long double want = accumulate ? static_cast<long double>(c0) : 0.0L;
    for (int64_t k = 0; k < K; ++k)
      want += static_cast<long double>(A[static_cast<size_t>(i * lda + k)]) *
              static_cast<long double>(B[static_cast<size_t>(j * ldb + k)]);
    return want;
  });
  if (!ok)
    std::fprintf(stderr, "row_dots<%s> isa %d M=%lld N=%lld K=%lld accumulate %d\n",
                 std::is_same_v<T, float> ? "float" : "double", static_cast<int>(isa), static_cast<long long>(M),
                 static_cast<long long>(N), static_cast<long long>(K), static_cast<int>(accumulate));
  EXPECT(ok);
}

// The narrow kernels (up to 8 columns, or up to 16 rows against more
// columns) against gemm on the same processor, bit for bit: the same sums.
// Each runs on a range of the long side only: the rows or columns outside
// it, and C's padding past N (NaN), are never written.
enum class Narrow { Columns, ColumnsOutputs, FewRows };

void check_narrow(Narrow kind, int64_t M, int64_t N, int64_t K, Layout la, Layout lb, float beta, int64_t lo,
                  int64_t hi) {
  const Operand a = make(M, K, la), b = make(K, N, lb);
  const std::vector<float> A(a.data.begin(), a.data.end()), B(b.data.begin(), b.data.end());
  const int64_t ldc = N + 3;
  std::vector<float> C(static_cast<size_t>(M * ldc));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < ldc; ++j)
      C[static_cast<size_t>(i * ldc + j)] =
          j >= N ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(u(rng));
  std::vector<float> want = C, got = C;
  korvi::microgemm::gemm<float>(M, N, K, 1.0f, A.data(), a.rs, a.cs, B.data(), b.rs, b.cs, beta, want.data(), ldc);
  namespace mg = korvi::microgemm;
  switch (kind) {
    case Narrow::Columns:
      mg::narrow_columns(lo, hi, N, K, A.data(), a.rs, a.cs, B.data(), b.rs, b.cs, beta, got.data(), ldc);
      break;
    case Narrow::ColumnsOutputs:
      mg::narrow_columns_outputs(lo, hi, N, K, A.data(), a.cs, B.data(), b.rs, b.cs, beta, got.data(), ldc);
      break;
    case Narrow::FewRows:
      mg::few_rows(M, lo, hi, K, A.data(), a.rs, a.cs, B.data(), b.rs, beta, got.data(), ldc);
      break;
  }
  bool ok = true;
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < ldc; ++j) {
      const size_t at = static_cast<size_t>(i * ldc + j);
      const bool inside = j < N && (kind == Narrow::FewRows ? j >= lo && j < hi : i >= lo && i < hi);
      const float w = inside ? want[at] : C[at];
      if (!(got[at] == w || (got[at] != got[at] && w != w))) ok = false;
    }
  if (!ok)
    std::fprintf(stderr, "narrow kind %d M=%lld N=%lld K=%lld layouts %d %d beta %g range %lld-%lld\n",
                 static_cast<int>(kind), static_cast<long long>(M), static_cast<long long>(N),
                 static_cast<long long>(K), static_cast<int>(la), static_cast<int>(lb), static_cast<double>(beta),
                 static_cast<long long>(lo), static_cast<long long>(hi));
  EXPECT(ok);
}

void run_narrow() {
  const Layout layouts[] = {Layout::RowMajor, Layout::Transposed, Layout::Strided};
  for (int64_t narrow : {2, 3, 5, 6, 7, 8})
    for (int64_t K : {1, 7, 300, 600})
      for (float beta : {0.0f, 1.0f}) {
        for (Layout la : layouts)
          for (Layout lb : layouts) {
            check_narrow(Narrow::Columns, 61, narrow, K, la, lb, beta, 0, 61);
            check_narrow(Narrow::Columns, 61, narrow, K, la, lb, beta, 13, 50);
          }
        for (Layout lb : layouts) {
          check_narrow(Narrow::ColumnsOutputs, 61, narrow, K, Layout::Transposed, lb, beta, 0, 61);
          check_narrow(Narrow::ColumnsOutputs, 61, narrow, K, Layout::Transposed, lb, beta, 5, 58);
        }
      }
  for (int64_t rows : {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16})
    for (int64_t K : {1, 7, 300})
      for (float beta : {0.0f, 1.0f})
        for (Layout la : layouts) {
          check_narrow(Narrow::FewRows, rows, 230, K, la, Layout::RowMajor, beta, 0, 230);
          check_narrow(Narrow::FewRows, rows, 230, K, la, Layout::RowMajor, beta, 19, 211);
        }
}

// gemv_rows: each output's sum in the order fixed by K, the same bits from
// every instruction set (the portable kernel's std::fma against the vector
// FMA) and wherever a run of outputs starts. X's rows lie K + 3 apart with
// NaN between them and the last row ends the buffer, as v does, so a read
// past K would show; the outputs lie two apart (one when adding) and the
// gaps stay as they were. `tiny`: every product underflows to -0, whose
// sign the order keeps or drops.
void check_gemv_rows(Isa isa, int64_t M, int64_t K, bool add, bool tiny = false) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int64_t xo = K + 3, co = add ? 1 : 2;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<float> X(static_cast<size_t>((M - 1) * xo + K), nan), v(static_cast<size_t>(K));
  for (int64_t i = 0; i < M; ++i)
    for (int64_t k = 0; k < K; ++k) X[static_cast<size_t>(i * xo + k)] = tiny ? -1e-30f : static_cast<float>(u(rng));
  for (auto& e : v) e = tiny ? 1e-30f : static_cast<float>(u(rng));
  std::vector<float> C0(static_cast<size_t>(M * co));
  for (size_t i = 0; i < C0.size(); ++i) C0[i] = i % 2 || add ? static_cast<float>(u(rng)) : nan;
  auto run = [&](Isa which, std::initializer_list<int64_t> cuts) {
    std::vector<float> C = C0;
    int64_t o0 = 0;
    for (int64_t o1 : cuts) {
      korvi::microgemm::detail::gemv_rows_with(which, o0, std::min(o1, M), K, X.data(), xo, v.data(), add, C.data(),
                                               co);
      o0 = std::min(o1, M);
    }
    return C;
  };
  const std::vector<float> C = run(isa, {M});
  const bool ok = matches(C, C0, M, 1, co, K, [&](int64_t i, int64_t, float c0) {
    long double want = add ? static_cast<long double>(c0) : 0.0L;
    for (int64_t k = 0; k < K; ++k)
      want += static_cast<long double>(X[static_cast<size_t>(i * xo + k)]) * static_cast<long double>(v[k]);
    return want;
  });
  auto bits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  const bool same = bits(C, run(isa, {1, 2, 7, 12, M})) && bits(C, run(Isa::Portable, {3, M}));
  if (!ok || !same)
    std::fprintf(stderr, "gemv_rows isa %d M=%lld K=%lld add %d: %s\n", static_cast<int>(isa),
                 static_cast<long long>(M), static_cast<long long>(K), static_cast<int>(add),
                 ok ? "the bits differ between kernels or cuts" : "wrong sums");
  EXPECT(ok && same);
}

// gemv_range (the processor's kernel) with the outputs next to each other
// (x^T @ B, B's rows read along them): the same bits as the tile kernels'
// row of a product (gemm with M = 1), for runs narrow and wide (past 4096
// outputs, ragged ends), K of one slice and of several, into C with a
// stride or added to it.
void check_gemv_range_outputs(Isa isa, int64_t L, int64_t K, float beta) {
  const int64_t xk = L + 5, vs = 2, co = beta == 0.0f ? 3 : 1;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<float> X(static_cast<size_t>((K - 1) * xk + L)), v(static_cast<size_t>((K - 1) * vs + 1));
  for (auto& e : X) e = static_cast<float>(u(rng));
  for (auto& e : v) e = static_cast<float>(u(rng));
  std::vector<float> C0(static_cast<size_t>(L * co));
  for (auto& e : C0) e = static_cast<float>(u(rng));
  std::vector<float> want(static_cast<size_t>(L));
  for (int64_t o = 0; o < L; ++o) want[static_cast<size_t>(o)] = C0[static_cast<size_t>(o * co)];
  korvi::microgemm::detail::gemm_with<float>(isa, 1, L, K, 1.0f, v.data(), 0, vs, X.data(), xk, 1, beta, want.data(),
                                             L);
  std::vector<float> got = C0;
  korvi::microgemm::gemv_range(0, L, K, X.data(), 1, xk, v.data(), vs, beta, got.data(), co);
  bool same = true;
  for (int64_t o = 0; o < L; ++o)
    same = same && std::memcmp(&got[static_cast<size_t>(o * co)], &want[static_cast<size_t>(o)], sizeof(float)) == 0;
  if (!same)
    std::fprintf(stderr, "gemv_range outputs isa %d L=%lld K=%lld beta %g\n", static_cast<int>(isa),
                 static_cast<long long>(L), static_cast<long long>(K), static_cast<double>(beta));
  EXPECT(same);
}

}  // namespace

int main() {
  // Every kernel this processor can run, whichever gemm itself picks.
  std::printf("microgemm kernel: %s\n", korvi::microgemm::isa_name());
  std::vector<Isa> isas{Isa::Portable};
#ifdef KORVI_MICROGEMM_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) isas.push_back(Isa::Avx2);
  if (__builtin_cpu_supports("avx512f")) isas.push_back(Isa::Avx512);
#endif
  run_narrow();
  for (Isa isa : isas) {
    run_all<float>(isa);
    run_all<double>(isa);
    const int64_t dims[][3] = {{1, 1, 1}, {8, 32, 64}, {7, 33, 5}, {13, 17, 300}, {64, 70, 577}, {3, 65, 9}};
    for (const auto& d : dims) {
      check_prepacked<float>(isa, d[0], d[1], d[2], 0.0f);
      check_prepacked<double>(isa, d[0], d[1], d[2], 0.0);
      check_prepacked<float>(isa, d[0], d[1], d[2], 1.0f);
    }
    // Blocks of 2 x 2, 3 x 4 and 4 x 6 rows with their edges; K around the
    // vector widths (4 to 16 lanes) and long.
    const int64_t shapes[][2] = {{1, 1}, {4, 6}, {25, 6}, {7, 16}, {5, 13}, {150, 3}};
    for (const auto& mn : shapes)
      for (int64_t K : {1, 3, 8, 15, 16, 17, 33, 1000})
        for (bool accumulate : {false, true}) {
          check_row_dots<float>(isa, mn[0], mn[1], K, accumulate);
          check_row_dots<double>(isa, mn[0], mn[1], K, accumulate);
        }
    // Rows in groups of four and alone; K in and between the chunks of
    // eight terms and the blocks of 32, and long.
    for (int64_t M : {1, 3, 4, 13, 8, 21})
      for (int64_t K : {1, 2, 3, 4, 5, 7, 8, 9, 16, 24, 31, 32, 33, 63, 100, 1000})
        for (bool add : {false, true}) check_gemv_rows(isa, M, K, add);
    for (int64_t K : {1, 5, 8, 20, 40}) check_gemv_rows(isa, 9, K, false, true);
    if (isa == korvi::microgemm::detail::isa())
      for (int64_t L : {37, 300, 4100})
        for (int64_t K : {70, 600})
          for (float beta : {0.0f, 1.0f}) check_gemv_range_outputs(isa, L, K, beta);
  }
  return test_exit_code("test_microgemm");
}
