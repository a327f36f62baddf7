// Matrix products against a naive triple loop: every dtype, both flags,
// batched, strided (transposed views, broadcast rows), overlapping results,
// empty extents, and the shape checks.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>

#include "korvi/dispatch.h"
#include "korvi/ops/linalg.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;

static std::mt19937_64 rng(7);

static Tensor random_tensor(const IntVec& shape, DType dt) {
  Tensor t = Tensor::empty(shape, dt);
  std::uniform_int_distribution<int> small(-3, 3);
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = static_cast<T*>(t.getRawData());
    for (int64_t i = 0; i < t.numel(); ++i) {
      if constexpr (is_complex_v<T>) p[i] = T(small(rng), small(rng));
      else p[i] = cast_value<T>(small(rng));
    }
  });
  return t;
}

// Reference in complex<double> through element reads at any strides.
static std::complex<double> read(const Tensor& t, const IntVec& idx) {
  return dispatch_all(t.dtype(), [&](auto tag) -> std::complex<double> {
    using T = typename decltype(tag)::type;
    return cast_value<std::complex<double>>(t.item<T>(idx));
  });
}

static bool matches_reference(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& c, double tol) {
  const size_t nd = c.shape().size();
  const int64_t K = ta ? a.shape()[nd - 2] : a.shape()[nd - 1];
  bool ok = true;
  IntVec idx(nd, 0);
  const int64_t n = c.numel();
  for (int64_t e = 0; e < n; ++e) {
    int64_t r = e;
    for (size_t d = nd; d-- > 0;) {
      idx[d] = r % c.shape()[d];
      r /= c.shape()[d];
    }
    std::complex<double> s = 0;
    for (int64_t k = 0; k < K; ++k) {
      IntVec ia = idx, ib = idx;
      if (ta) { ia[nd - 2] = k; ia[nd - 1] = idx[nd - 2]; } else { ia[nd - 1] = k; }
      if (tb) { ib[nd - 2] = idx[nd - 1]; ib[nd - 1] = k; } else { ib[nd - 2] = k; }
      s += read(a, ia) * read(b, ib);
    }
    // Integer results wrap and bool is "any": reduce the reference the same way.
    std::complex<double> want = dispatch_all(c.dtype(), [&](auto tag) -> std::complex<double> {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_same_v<T, bool>) return s.real() != 0 ? 1.0 : 0.0;
      else if constexpr (std::is_integral_v<T>) return static_cast<double>(static_cast<T>(static_cast<int64_t>(s.real())));
      else return s;
    });
    if (std::abs(read(c, idx) - want) > tol * (1 + std::abs(want))) ok = false;
  }
  return ok;
}

static Tensor transposed_view(const Tensor& t) {  // swaps the last two dims, no copy
  IntVec sh = t.shape(), st = t.strides();
  const size_t nd = sh.size();
  std::swap(sh[nd - 1], sh[nd - 2]);
  std::swap(st[nd - 1], st[nd - 2]);
  return t.as_strided_raii(sh, st, t.StorageOffset());
}

static void test_all_dtypes_and_flags() {
  const DType dts[] = {DType::Bool,    DType::UInt8,   DType::Int8,      DType::Int16,      DType::Int32, DType::Int64,
                       DType::Float32, DType::Float64, DType::Complex64, DType::Complex128, DType::BFloat16};
  for (DType dt : dts) {
    for (int ta = 0; ta < 2; ++ta) {
      for (int tb = 0; tb < 2; ++tb) {
        const int64_t B = 2, M = 5, K = 7, N = 3;
        Tensor a = random_tensor(ta ? IntVec{B, K, M} : IntVec{B, M, K}, dt);
        Tensor b = random_tensor(tb ? IntVec{B, N, K} : IntVec{B, K, N}, dt);
        Tensor c = matmul(a, ta, b, tb);
        EXPECT((c.shape() == IntVec{B, M, N}));
        const double tol = dt == DType::BFloat16 ? 1e-2 : 1e-6;
        EXPECT(matches_reference(a, ta, b, tb, c, tol));
        // The same product through views whose layout BLAS reads transposed.
        Tensor av = transposed_view(a.clone_raii());
        Tensor bv = transposed_view(b.clone_raii());
        Tensor c2 = matmul(av, !ta, bv, !tb);
        EXPECT(matches_reference(av, !ta, bv, !tb, c2, tol));
      }
    }
  }
}

static void test_large_blocks_and_strides() {
  // Crosses the portable kernel's block edges and BLAS's threaded sizes.
  for (DType dt : {DType::Float32, DType::Int32, DType::BFloat16, DType::Complex128}) {
    Tensor a = random_tensor({17, 300}, dt);
    Tensor b = random_tensor({300, 260}, dt);
    Tensor c = matmul(a, false, b, false);
    EXPECT(matches_reference(a, false, b, false, c, dt == DType::BFloat16 ? 2e-2 : 1e-6));
  }
  // A broadcast operand (row stride 0) and a step-2 view are copied for BLAS.
  Tensor base = random_tensor({1, 6}, DType::Float64);
  Tensor bc = base.as_strided_raii({4, 6}, {0, 1}, 0);
  Tensor big = random_tensor({6, 10}, DType::Float64);
  Tensor stepped = big.as_strided_raii({6, 5}, {10, 2}, 1);
  Tensor c = matmul(bc, false, stepped, false);
  EXPECT(matches_reference(bc, false, stepped, false, c, 1e-12));
}

static void test_overlap_and_empty() {
  Tensor a = random_tensor({3, 3}, DType::Float32);
  Tensor expect = matmul(a, false, a, false);
  Tensor same = a;
  matmul_out(a, false, a, false, same);  // result written over an operand
  bool eq = true;
  for (int64_t i = 0; i < 3; ++i)
    for (int64_t j = 0; j < 3; ++j) eq = eq && same.item<float>({i, j}) == expect.item<float>({i, j});
  EXPECT(eq);

  Tensor z = matmul(Tensor::empty({2, 0}, DType::Float32), false, Tensor::empty({0, 4}, DType::Float32), false);
  EXPECT((z.shape() == IntVec{2, 4}));
  EXPECT(z.item<float>({1, 3}) == 0.0f);
  Tensor e = matmul(Tensor::empty({0, 3}, DType::Int32), false, Tensor::empty({3, 2}, DType::Int32), false);
  EXPECT((e.shape() == IntVec{0, 2}));
}

static void test_checks() {
  Tensor a = random_tensor({2, 3, 4}, DType::Float32);
  Tensor b = random_tensor({2, 5, 6}, DType::Float32);
  EXPECT(throws<ValueError>([&] { matmul(a, false, b, false); }));  // inner 4 vs 5
  EXPECT(throws<ValueError>([&] { matmul(a, false, random_tensor({3, 4, 6}, DType::Float32), false); }));
  EXPECT(throws<ValueError>([&] { matmul(a, false, random_tensor({2, 4, 6}, DType::Float64), false); }));
  EXPECT(throws<ValueError>([&] { matmul(random_tensor({4}, DType::Float32), false, a, false); }));
  Tensor out = Tensor::empty({2, 3, 6}, DType::Float32);
  EXPECT(throws<ValueError>([&] { bmm_out(a, 2, random_tensor({2, 4, 6}, DType::Float32), 0, out); }));
  EXPECT(throws<ValueError>([&] { dot_out(a, 0, a, 1, out); }));  // 3-D operands for a 2-D product
  EXPECT(throws<ValueError>([&] { matmul4d_out(a, 0, a, 1, out); }));
  EXPECT(throws<ValueError>([&] { bmm_out(a, 0, random_tensor({2, 4, 6}, DType::Float32), 0, Tensor::empty({2, 3, 5}, DType::Float32)); }));
  EXPECT(throws<Error>([&] { matmul(Tensor(), false, a, false); }));
}

static void test_inside_parallel_region() {
  // BLAS is never entered from a pool thread: the portable kernel runs there.
  Tensor a = random_tensor({8, 8}, DType::Float32);
  Tensor b = random_tensor({8, 8}, DType::Float32);
  Tensor ref = matmul(a, false, b, false);
  std::vector<Tensor> outs(4);
  parallel_for(0, 4, 1, [&](int64_t s, int64_t e) {
    for (int64_t i = s; i < e; ++i) outs[i] = matmul(a, false, b, true);
  });
  for (auto& o : outs) EXPECT(matches_reference(a, false, b, true, o, 1e-6));
}

static void test_inner_dimension_one_sum() {
  // A complex product with an inner dimension of 1 added into existing
  // values: an infinite factor stays infinite (a scaled BLAS call made it
  // NaN), a finite one is exact, on the calling thread and inside a region.
  using C = std::complex<double>;
  const double inf = INFINITY;
  const C as[3] = {C(inf, 0), C(2, 3), C(0, 0)};
  const C bs[2] = {C(1, 1), C(4, -1)};
  for (bool in_region : {false, true}) {
    Tensor a = Tensor::empty({3, 1}, DType::Complex128), b = Tensor::empty({1, 2}, DType::Complex128);
    Tensor c = Tensor::empty({3, 2}, DType::Complex128);
    std::copy(as, as + 3, static_cast<C*>(a.getRawData()));
    std::copy(bs, bs + 2, static_cast<C*>(b.getRawData()));
    std::fill_n(static_cast<C*>(c.getRawData()), 6, C(1, -1));
    if (in_region) {
      parallel_for(0, 2, 1, [&](int64_t s, int64_t) {
        if (s == 0) matmul_add_out(a, false, b, false, c);
      });
    } else {
      matmul_add_out(a, false, b, false, c);
    }
    const C* r = static_cast<const C*>(c.getRawData());
    EXPECT(r[0] == C(inf, inf));  // inf * (1 + i)
    EXPECT(r[1] == C(inf, -inf));  // inf * (4 - i)
    EXPECT(r[2] == C(0, 4) && r[3] == C(12, 9));  // (2 + 3i)(1 + i), (2 + 3i)(4 - i), plus 1 - i
    EXPECT(r[4] == C(1, -1) && r[5] == C(1, -1));  // 0 times finite
  }
}

// float32 values in [-1, 1): sums in different orders round differently,
// which random_tensor's small integers never do.
static Tensor filled(const IntVec& shape) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Tensor t = Tensor::empty(shape, DType::Float32);
  float* p = static_cast<float*>(t.getRawData());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = u(rng);
  return t;
}

static void test_float32_row_vector_sum_added_once() {
  // float32, a matrix read along its rows times a vector, into memory that
  // holds values: each output becomes its old value plus the product's
  // finished sum (one rounding), for A @ x and its mirror x^T @ A^T.
  for (int64_t K : {5, 37, 300}) {
    const Tensor a = filled({13, K});
    for (bool mirror : {false, true}) {
      const Tensor x = mirror ? filled({1, K}) : filled({K, 1});
      const Tensor c = filled(mirror ? IntVec{1, 13} : IntVec{13, 1});
      const std::vector<float> old(static_cast<const float*>(c.getRawData()),
                                   static_cast<const float*>(c.getRawData()) + 13);
      const Tensor product = mirror ? matmul(x, false, a, true) : matmul(a, false, x, false);
      mirror ? matmul_add_out(x, false, a, true, c) : matmul_add_out(a, false, x, false, c);
      const float* got = static_cast<const float*>(c.getRawData());
      const float* p = static_cast<const float*>(product.getRawData());
      bool same = true;
      for (int64_t i = 0; i < 13; ++i) same = same && got[i] == old[static_cast<size_t>(i)] + p[i];
      EXPECT(same);
    }
  }
}

static void test_float32_vector_row_added_as_row_of_wider() {
  // x^T @ B into values, B row-major (the outputs next to each other): each
  // output adds its slices of K to its old value in order, as the tiles do,
  // so the result is row 0 of a wider product added into the same values,
  // on one thread and on four (where the threads take slices of K).
  const int saved = get_num_threads();
  for (int threads : {1, 4}) {
    set_num_threads(threads);
    const int64_t K = 600, L = 1000;
    const Tensor x9 = filled({9, K}), b = filled({K, L}), c9 = filled({9, L});
    const Tensor x1 = Tensor::empty({1, K}, DType::Float32), c1 = Tensor::empty({1, L}, DType::Float32);
    std::copy_n(static_cast<const float*>(x9.getRawData()), K, static_cast<float*>(x1.getRawData()));
    std::copy_n(static_cast<const float*>(c9.getRawData()), L, static_cast<float*>(c1.getRawData()));
    matmul_add_out(x9, false, b, false, c9);
    matmul_add_out(x1, false, b, false, c1);
    EXPECT(std::equal(static_cast<const float*>(c1.getRawData()), static_cast<const float*>(c1.getRawData()) + L,
                      static_cast<const float*>(c9.getRawData())));
  }
  set_num_threads(saved);
}

int main() {
  test_all_dtypes_and_flags();
  test_large_blocks_and_strides();
  test_overlap_and_empty();
  test_checks();
  test_inside_parallel_region();
  test_inner_dimension_one_sum();
  test_float32_row_vector_sum_added_once();
  test_float32_vector_row_added_as_row_of_wider();
  return test_exit_code("test_linalg");
}
