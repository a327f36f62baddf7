// Element-wise kernels: arithmetic with tensors and scalars, promotion,
// broadcasting, strided operands, in-place forms and their checks.
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "korvi/autograd/functions/arith.h"
#include "korvi/ops/activation.h"
#include "korvi/ops/elementwise.h"
#include "korvi/tensor.h"
#include "test_harness.h"
#include "test_tensors.h"

using namespace korvi;
using c64 = std::complex<float>;

// Returns false as soon as the dtype differs, so each same<T> check tests the result's promoted
// dtype as well as its values, which values<T> gives in logical row-major order.
template <typename T>
static bool same(const Tensor& t, const std::vector<T>& want) {
  if (t.dtype() != dtype_v<T>) return false;
  return values<T>(t) == want;
}

// The (3) row broadcasts across both rows of the (2, 3) tensor, and the float64 column (2, 1)
// promotes the float32 operand to float64: for example, mul gives row 1 as 4*2, 5*2, 6*2 = 8, 10,
// 12.
static void test_tensor_tensor() {
  Tensor a = from<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor row = from<float>({3}, {10, 20, 30});
  Tensor col = from<double>({2, 1}, {1, 2});
  EXPECT(same<float>(add(a, row), {11, 22, 33, 14, 25, 36}));
  EXPECT(same<float>(sub(row, a), {9, 18, 27, 6, 15, 24}));
  EXPECT(same<double>(mul(a, col), {1, 2, 3, 8, 10, 12}));
  EXPECT(same<double>(div(a, col), {1, 2, 3, 2, 2.5, 3}));
  // (3,1) with (1,4) grows both ways.
  Tensor c = from<int32_t>({3, 1}, {0, 1, 2});
  Tensor r = from<int32_t>({1, 4}, {0, 10, 20, 30});
  // Element [i][j] is c[i] + r[j], so [2][3] = 2 + 30 = 32.
  EXPECT(same<int32_t>(add(c, r), {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32}));
  EXPECT(add(c, r).shape() == (IntVec{3, 4}));
  // Trailing sizes 3 and 2 differ and neither is 1, so the shapes cannot broadcast.
  EXPECT(throws<ValueError>([&] { add(a, from<float>({2}, {1, 2})); }));
  EXPECT(throws<Error>([&] { add(Tensor(true), a); }));
}

static void test_promotion_and_wrap() {
  Tensor i = from<int32_t>({3}, {7, -7, 2147483647});
  // int32 divided by int32 gives float32: 2147483647 / 2 = 1073741823.5, and float32 spacing near
  // 2^30 is 128, so it rounds to 1073741824.
  EXPECT(same<float>(div(i, from<int32_t>({1}, {2})), {3.5f, -3.5f, 1073741824.0f}));
  EXPECT(same<int32_t>(add(i, from<int32_t>({1}, {1})), {8, -6, -2147483647 - 1}));  // wraps
  // 32768 does not fit in int16 and wraps back to -32768.
  EXPECT(same<int16_t>(mul(from<int16_t>({1}, {-32768}), from<int16_t>({1}, {-1})), {-32768}));
  // uint8 with int8 promotes to int16, so 200 + -100 = 100 is computed without wrapping.
  EXPECT(same<int16_t>(add(from<uint8_t>({1}, {200}), from<int8_t>({1}, {-100})), {100}));
  Tensor b = from<bool>({4}, {false, true, false, true});
  Tensor b2 = from<bool>({4}, {false, false, true, true});
  // On bool, add acts as logical or and mul as logical and; division of bools is computed in
  // float32.
  EXPECT(same<bool>(add(b, b2), {false, true, true, true}));
  EXPECT(same<bool>(mul(b, b2), {false, false, false, true}));
  EXPECT(same<float>(div(b, from<bool>({1}, {true})), {0, 1, 0, 1}));
  EXPECT(throws<TypeError>([&] { sub(b, b2); }));
  EXPECT(throws<TypeError>([&] { neg(b); }));
  // Negating uint8 wraps: 1 becomes 255.
  EXPECT(same<uint8_t>(neg(from<uint8_t>({2}, {1, 0})), {255, 0}));
  EXPECT(same<bfloat16>(add(from<bfloat16>({1}, {bfloat16(1.0f)}), from<bfloat16>({1}, {bfloat16(0.5f)})),
                        {bfloat16(1.5f)}));
}

static void test_complex() {
  Tensor z = from<c64>({2}, {c64(1, 2), c64(3, -1)});
  Tensor w = from<c64>({2}, {c64(0, 1), c64(2, 2)});
  // (1+2i)*i = -2+i and (3-i)(2+2i) = 6+6i-2i+2 = 8+4i.
  EXPECT(same<c64>(mul(z, w), {c64(-2, 1), c64(8, 4)}));
  EXPECT(same<c64>(div(mul(z, w), w), {c64(1, 2), c64(3, -1)}));
  EXPECT(same<c64>(conj(z), {c64(1, -2), c64(3, 1)}));
  EXPECT(same<c64>(neg(z), {c64(-1, -2), c64(-3, 1)}));
  // float64 with complex64 widens to complex128.
  EXPECT(add(from<double>({1}, {1}), z).dtype() == DType::Complex128);
  EXPECT(same<float>(conj(from<float>({2}, {1, -2})), {1, -2}));
}

static void test_scalars() {
  Tensor d = from<double>({2}, {1, 2});
  // The double value reaches a float64 tensor unrounded.
  EXPECT(same<double>(add(d, Scalar(0.1)), {1 + 0.1, 2 + 0.1}));
  Tensor f = from<float>({2}, {1, 2});
  // Expected values are float products with 0.1f, so for a float32 tensor the scalar is rounded to
  // float32 before multiplying.
  EXPECT(same<float>(mul(f, Scalar(0.1)), {1 * 0.1f, 2 * 0.1f}));
  EXPECT(same<float>(div(from<int32_t>({2}, {1, 3}), Scalar(int64_t(2))), {0.5f, 1.5f}));
  // A floating scalar lifts an integer tensor to float32, not float64.
  EXPECT(same<float>(add(from<int64_t>({1}, {1}), Scalar(2.5)), {3.5f}));
  // An integer scalar does not widen int8: 100 + 1000 = 1100 wraps to 1100 - 1024 = 76.
  EXPECT(same<int8_t>(add(from<int8_t>({1}, {100}), Scalar(int64_t(1000))), {static_cast<int8_t>(100 + 1000)}));
  // A bool tensor with an integer scalar becomes int64: true counts as 1, plus 2 gives 3.
  EXPECT(same<int64_t>(add(from<bool>({1}, {true}), Scalar(int64_t(2))), {3}));
  EXPECT(same<bool>(add(from<bool>({1}, {false}), Scalar(true)), {true}));
  // rsub computes scalar minus tensor (10 - 1 = 9), the reverse of sub.
  EXPECT(same<double>(rsub(d, Scalar(10.0)), {9, 8}));
  EXPECT(same<double>(sub(d, Scalar(10.0)), {-9, -8}));
  Tensor zc = add(d, Scalar(std::complex<double>(0, 1)));
  EXPECT(same<std::complex<double>>(zc, {{1, 1}, {2, 1}}));
  EXPECT(add(f, Scalar(std::complex<double>(0, 1))).dtype() == DType::Complex64);
  EXPECT(throws<TypeError>([&] { rsub(from<bool>({1}, {true}), Scalar(true)); }));
}

static void test_strided() {
  // A transposed operand, and the result keeps its layout.
  Tensor a = from<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  // Strides {1, 3} read a in transposed order: at = [[1, 4], [2, 5], [3, 6]].
  Tensor at = a.as_strided_raii({3, 2}, {1, 3}, 0);
  Tensor r = add(at, Scalar(1.0));
  EXPECT(same<float>(r, {2, 5, 3, 6, 4, 7}));
  // The result reuses the operand's strides instead of a fresh row-major layout, while its logical
  // values are at + 1.
  EXPECT(r.strides() == (IntVec{1, 3}));
  EXPECT(same<float>(mul(at, from<float>({3, 2}, {1, 1, 1, 1, 1, 1})), {1, 4, 2, 5, 3, 6}));
  // Every other element.
  Tensor ev = a.as_strided_raii({3}, {2}, 0);
  EXPECT(same<float>(neg(ev), {-1, -3, -5}));
  Tensor empty = from<float>({0, 3}, {});
  // A zero-row operand still broadcasts with (3) and yields an empty (0, 3) result.
  EXPECT(add(empty, from<float>({3}, {1, 2, 3})).shape() == (IntVec{0, 3}));
}

static void test_inplace() {
  Tensor a = from<float>({2, 2}, {1, 2, 3, 4});
  // The (2) operand repeats over both rows: 1+10, 2+20, 3+10, 4+20.
  add_(a, from<float>({2}, {10, 20}));
  EXPECT(same<float>(a, {11, 22, 13, 24}));
  mul_(a, Scalar(2.0));
  EXPECT(same<float>(a, {22, 44, 26, 48}));
  div_(a, from<double>({1}, {2}));  // computed in float64, stored as float32
  EXPECT(same<float>(a, {11, 22, 13, 24}));
  sub_(a, Scalar(int64_t(1)));
  EXPECT(same<float>(a, {10, 21, 12, 23}));
  neg_(a);
  EXPECT(same<float>(a, {-10, -21, -12, -23}));
  Tensor i = from<int32_t>({2}, {1, 2});
  // The result of int32 with a floating scalar, or of int32 division (float32), cannot be stored
  // back into an int32 destination.
  EXPECT(throws<TypeError>([&] { add_(i, Scalar(0.5)); }));
  EXPECT(throws<TypeError>([&] { div_(i, Scalar(int64_t(2))); }));
  // The destination's shape (2) cannot hold the broadcast result shape (2, 2).
  EXPECT(throws<ValueError>([&] { add_(from<float>({2}, {1, 2}), from<float>({2, 2}, {1, 2, 3, 4})); }));
  // Operand overlapping the destination in another layout: read before written.
  Tensor m = from<float>({2, 2}, {1, 2, 3, 4});
  // m.T is [[1, 3], [2, 4]], so m + m.T = [[2, 5], [5, 8]].
  add_(m, m.as_strided_raii({2, 2}, {1, 2}, 0));  // m += m.T
  EXPECT(same<float>(m, {2, 5, 5, 8}));
  Tensor m2 = from<float>({2, 2}, {1, 2, 3, 4});
  // Row 0 is overwritten by the operation, yet row 1 still uses the old [1, 2]: 3*1 and 4*2 = 8;
  // reading the new row [1, 4] would give 16.
  mul_(m2, m2.as_strided_raii({2}, {1}, 0));  // every row times the first row
  EXPECT(same<float>(m2, {1, 4, 3, 8}));
  // A broadcast view as destination would write one element from many places.
  Tensor bv = from<float>({2}, {1, 2}).as_strided_raii({3, 2}, {0, 1}, 0);
  EXPECT(throws<Error>([&] { add_(bv, Scalar(1.0)); }));
}

static void test_large_threaded() {
  const int64_t n = 100003;  // above the threading grain, odd length
  std::vector<double> v(n);
  for (int64_t k = 0; k < n; ++k) v[k] = static_cast<double>(k);
  Tensor a = from<double>({n}, v);
  // Integers below 2^53 are exact in double, so 2a - a equals a exactly.
  Tensor r = sub(mul(a, Scalar(2.0)), a);
  EXPECT(values<double>(r) == v);
}

// NaN matches only NaN, infinities must be equal, and finite values pass under relative tolerance
// rtol; the 1e-30 and 1e-37 terms keep a zero reference from demanding an exact zero.
static bool close(double x, double y, double rtol) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  if (std::isinf(x) || std::isinf(y)) return x == y;
  return std::fabs(x - y) <= rtol * (std::fabs(y) + 1e-30) + 1e-37;
}

// Every vectorised function against the scalar C library, over lengths that
// exercise full vectors and tails, contiguous and strided, float and double.
static void test_floating_functions() {
  // The kernel under test, its double-precision reference, and the input interval sampled for it.
  struct Row {
    Tensor (*f)(const Tensor&);
    double (*ref)(double);
    double lo, hi;
  };
  const Row rows[] = {
      {exp, [](double x) { return std::exp(x); }, -80, 80},
      {log, [](double x) { return std::log(x); }, 1e-6, 1e6},
      {sin, [](double x) { return std::sin(x); }, -10, 10},
      {cos, [](double x) { return std::cos(x); }, -10, 10},
      {tan, [](double x) { return std::tan(x); }, -1.5, 1.5},
      {sinh, [](double x) { return std::sinh(x); }, -20, 20},
      {cosh, [](double x) { return std::cosh(x); }, -20, 20},
      {tanh, [](double x) { return std::tanh(x); }, -20, 20},
      {asin, [](double x) { return std::asin(x); }, -1, 1},
      {acos, [](double x) { return std::acos(x); }, -1, 1},
      {atan, [](double x) { return std::atan(x); }, -50, 50},
      {sqrt, [](double x) { return std::sqrt(x); }, 0, 100},
      {reciprocal, [](double x) { return 1 / x; }, 0.5, 100},
      {sigmoid, [](double x) { return 1 / (1 + std::exp(-x)); }, -100, 100},
      {silu, [](double x) { return x / (1 + std::exp(-x)); }, -100, 100},
  };
  for (const Row& r : rows) {
    // Lengths chosen to cover a single element, short tails and the threaded size.
    for (int64_t n : {1, 7, 17, 1000, 70001}) {
      std::vector<double> v(n);
      // Evenly spaced points including both ends; length 1 takes the midpoint, which also avoids
      // dividing by n - 1 = 0.
      for (int64_t i = 0; i < n; ++i) v[i] = r.lo + (r.hi - r.lo) * (n == 1 ? 0.5 : double(i) / double(n - 1));
      Tensor d = from<double>({n}, v);
      Tensor f = d.to_dtype_raii(DType::Float32);
      Tensor rd = r.f(d), rf = r.f(f);
      EXPECT(rd.dtype() == DType::Float64 && rf.dtype() == DType::Float32);
      bool ok = true;
      for (int64_t i = 0; i < n; ++i) {
        const double want = r.ref(v[i]);
        ok &= close(static_cast<const double*>(rd.getRawData())[i], want, 1e-13);
        // The float reference starts from the float-rounded input, so the 2e-6 tolerance measures
        // the kernel rather than the rounding of its input.
        const double wf = r.ref(static_cast<double>(static_cast<const float*>(f.getRawData())[i]));
        ok &= close(static_cast<const float*>(rf.getRawData())[i], wf, 2e-6);
      }
      EXPECT(ok);
      // Every other element of the same values: the strided path agrees exactly.
      if (n > 2) {
        // (n + 1) / 2 elements of stride 2 cover indices 0, 2, …; for n = 7 that is 4 elements,
        // the last at index 6.
        Tensor ev = d.as_strided_raii({(n + 1) / 2}, {2}, 0);
        const std::vector<double> re = values<double>(r.f(ev));
        bool same_vals = true;
        for (int64_t i = 0; i < (n + 1) / 2; ++i)
          same_vals &= re[i] == static_cast<const double*>(rd.getRawData())[2 * i] || std::isnan(re[i]);
        EXPECT(same_vals);
      }
    }
  }
  // Special values keep their IEEE meaning.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  Tensor sp = from<float>({5}, {-inf, inf, nan, 0.0f, -0.0f});
  // exp gives 0 for -inf, inf for inf, NaN for NaN and 1 for zero.
  EXPECT(values<float>(exp(sp))[0] == 0 && std::isinf(values<float>(exp(sp))[1]) &&
         std::isnan(values<float>(exp(sp))[2]) && values<float>(exp(sp))[3] == 1);
  EXPECT(values<float>(sigmoid(sp))[0] == 0 && values<float>(sigmoid(sp))[1] == 1);
  EXPECT(std::isnan(values<float>(log(from<float>({1}, {-1.0f})))[0]));
  // log(0) is -inf, which isinf accepts.
  EXPECT(std::isinf(values<float>(log(from<float>({1}, {0.0f})))[0]));
  // Integer input computes in float32; bfloat16 computes in float32 and rounds once.
  EXPECT(same<float>(sqrt(from<int32_t>({2}, {4, 9})), {2, 3}));
  EXPECT(same<bfloat16>(exp(from<bfloat16>({1}, {bfloat16(0.0f)})), {bfloat16(1.0f)}));
  Tensor z = from<c64>({1}, {c64(0, static_cast<float>(M_PI))});
  EXPECT(close(values<c64>(exp(z))[0].real(), -1, 1e-6));
  // In place.
  Tensor q = from<float>({3}, {1, 4, 16});
  sqrt_(q);
  EXPECT(same<float>(q, {1, 2, 4}));
  reciprocal_(q);
  EXPECT(same<float>(q, {1, 0.5f, 0.25f}));
  // An in-place sqrt cannot store its float32 result in int32.
  EXPECT(throws<TypeError>([] { sqrt_(from<int32_t>({1}, {4})); }));
}

static void test_keep_dtype_functions() {
  Tensor f = from<float>({6}, {-2.5f, -0.5f, 0.5f, 1.5f, 2.5f, -0.0f});
  // Rounding sends halves to the even neighbour: -2.5 to -2, 0.5 to 0, 1.5 and 2.5 to 2.
  EXPECT(same<float>(round(f), {-2, -0.0f, 0, 2, 2, -0.0f}));
  EXPECT(same<float>(floor(f), {-3, -1, 0, 1, 2, -0.0f}));
  EXPECT(same<float>(ceil(f), {-2, -0.0f, 1, 2, 3, -0.0f}));
  EXPECT(same<float>(sign(f), {-1, -1, 1, 1, 1, -0.0f}));
  EXPECT(same<float>(abs(f), {2.5f, 0.5f, 0.5f, 1.5f, 2.5f, 0}));
  // abs(-128) does not fit in int8 and wraps back to -128.
  EXPECT(same<int8_t>(abs(from<int8_t>({2}, {-128, -3})), {-128, 3}));
  EXPECT(same<int32_t>(sign(from<int32_t>({3}, {-7, 0, 9})), {-1, 0, 1}));
  EXPECT(same<int32_t>(floor(from<int32_t>({2}, {-7, 9})), {-7, 9}));
  EXPECT(same<float>(abs(from<c64>({1}, {c64(3, 4)})), {5}));
  // Complex sign is z / |z|: (3+4i)/5 = 0.6+0.8i; zero stays zero.
  EXPECT(same<c64>(sign(from<c64>({2}, {c64(3, 4), c64(0, 0)})), {c64(0.6f, 0.8f), c64(0, 0)}));
  // 300² = 90000 wraps in int16 to 90000 - 65536 = 24464.
  EXPECT(same<int16_t>(square(from<int16_t>({2}, {-3, 300})), {9, static_cast<int16_t>(90000)}));
  EXPECT(throws<TypeError>([] { floor(from<c64>({1}, {c64(1, 1)})); }));
}

static void test_clamp_extrema_pow() {
  const float nan = std::nanf("");
  Tensor f = from<float>({4}, {-2, 0.5f, 3, nan});
  // Out-of-range values move to the bound, and NaN input stays NaN.
  Tensor c = clamp(f, Scalar(0.0), Scalar(1.0));
  EXPECT(values<float>(c)[0] == 0 && values<float>(c)[1] == 0.5f && values<float>(c)[2] == 1 &&
         std::isnan(values<float>(c)[3]));
  // With lo > hi every element ends at hi.
  EXPECT(same<float>(clamp(from<float>({2}, {0, 5}), Scalar(3.0), Scalar(1.0)), {1, 1}));  // lo > hi: hi
  EXPECT(std::isnan(values<float>(clamp(from<float>({1}, {1}), Scalar(double(nan)), Scalar(2.0)))[0]));
  EXPECT(same<int32_t>(clamp(from<int32_t>({3}, {-5, 5, 50}), Scalar(int64_t(0)), Scalar(int64_t(10))), {0, 5, 10}));
  // Floating bounds lift int32 input to float32, which is why the in-place form below raises
  // TypeError.
  EXPECT(same<float>(clamp(from<int32_t>({2}, {-5, 5}), Scalar(0.5), Scalar(2.5)), {0.5f, 2.5f}));
  Tensor ci = from<int32_t>({2}, {-5, 5});
  EXPECT(throws<TypeError>([&] { clamp_(ci, Scalar(0.5), Scalar(2.5)); }));
  clamp_(ci, Scalar(int64_t(0)), Scalar(int64_t(1)));
  EXPECT(same<int32_t>(ci, {0, 1}));
  EXPECT(throws<TypeError>([] { clamp(from<c64>({1}, {c64(1, 1)}), Scalar(0.0), Scalar(1.0)); }));

  Tensor a = from<float>({3}, {1, nan, 3});
  Tensor b = from<double>({1}, {2});
  // float32 with float64 gives float64, and a NaN in either operand makes both maximum and minimum
  // NaN.
  Tensor mx = maximum(a, b), mn = minimum(a, b);
  EXPECT(mx.dtype() == DType::Float64);
  EXPECT(values<double>(mx)[0] == 2 && std::isnan(values<double>(mx)[1]) && values<double>(mx)[2] == 3);
  EXPECT(values<double>(mn)[0] == 1 && std::isnan(values<double>(mn)[1]) && values<double>(mn)[2] == 2);
  // (2) against (2, 1) broadcasts to (2, 2): row 0 is max([1, 5], 3), row 1 is max([1, 5], 0).
  EXPECT(same<int32_t>(maximum(from<int32_t>({2}, {1, 5}), from<int32_t>({2, 1}, {3, 0})), {3, 5, 1, 5}));

  EXPECT(same<int32_t>(pow(from<int32_t>({3}, {2, -3, 5}), Scalar(int64_t(3))), {8, -27, 125}));
  // An int32 base with a negative integer exponent raises ValueError instead of producing a
  // fraction.
  EXPECT(throws<ValueError>([] { pow(from<int32_t>({1}, {2}), Scalar(int64_t(-1))); }));
  EXPECT(same<float>(pow(from<int32_t>({2}, {4, 9}), Scalar(0.5)), {2, 3}));
  EXPECT(same<double>(pow(from<double>({2}, {3, -1.5}), Scalar(2.0)), {9, 2.25}));
  // A complex exponent makes the result complex128, so (-1)^0.5 is i rather than NaN.
  Tensor pz = pow(from<double>({1}, {-1}), Scalar(std::complex<double>(0.5, 0)));
  EXPECT(pz.dtype() == DType::Complex128 && close(values<std::complex<double>>(pz)[0].imag(), 1, 1e-12));
}

static void test_softmax() {
  // Rows of a (2, 3) tensor and its columns; a huge value does not overflow.
  Tensor x = from<double>({2, 3}, {1, 2, 3, 1000, 1000, 1000});
  // Row 0 matches e^{-2}, e^{-1}, 1 over their sum; row 1 is three equal 1000s, which give 1/3
  // each even though exp(1000) overflows a double.
  Tensor s1 = softmax(x, -1);
  const double e1 = std::exp(-2.0), e2 = std::exp(-1.0), tot = e1 + e2 + 1;
  std::vector<double> v = values<double>(s1);
  EXPECT(close(v[0], e1 / tot, 1e-14) && close(v[2], 1 / tot, 1e-14) && close(v[4], 1.0 / 3, 1e-14));
  // Along axis 0 each column pairs 1 with 1000; e^{-999} underflows to 0, so the pair becomes
  // exactly 0 and 1.
  Tensor s0 = softmax(x, 0);
  v = values<double>(s0);
  EXPECT(v[0] == 0 && v[3] == 1 && close(v[0] + v[3], 1, 0));
  // A 2-D tensor accepts axes -2 through 1 only.
  EXPECT(throws<IndexError>([&] { softmax(x, 2); }));
  EXPECT(throws<IndexError>([&] { softmax(x, -3); }));
  // A strided input (the transpose) gives the transposed result.
  Tensor xt = x.as_strided_raii({3, 2}, {1, 3}, 0);
  EXPECT(values<double>(softmax(xt, 0)) == values<double>(softmax(x, 1).as_strided_raii({3, 2}, {1, 3}, 0)));
  // Middle axis of a (2, 3, 1500) tensor: columns wider than one block.
  const int64_t W = 1500;
  std::vector<float> big(2 * 3 * W);
  // Inputs are small integers in -6..6 spread over the columns.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>((i * 7919) % 13) - 6.0f;
  Tensor t = from<float>({2, 3, W}, big);
  Tensor sm = softmax(t, 1);
  bool ok = true;
  for (int64_t o = 0; o < 2; ++o)
    for (int64_t j = 0; j < W; j += 97) {
      double tot3 = 0, e[3];
      for (int k = 0; k < 3; ++k) tot3 += e[k] = std::exp(static_cast<double>(big[(o * 3 + k) * W + j]));
      for (int k = 0; k < 3; ++k) ok &= close(sm.item<float>({o, k, j}), e[k] / tot3, 1e-6);
    }
  EXPECT(ok);
  // int32 input gives float32 probabilities; two equal entries give 0.5 each.
  Tensor sb = softmax(from<int32_t>({2}, {0, 0}), 0);
  EXPECT(same<float>(sb, {0.5f, 0.5f}));
  // Backward: y * (g - sum(g * y)).
  Tensor y = softmax(from<double>({3}, {0.1, 0.2, 0.7}), 0);
  Tensor g = from<double>({3}, {1, -2, 0.5});
  std::vector<double> yv = values<double>(y), gv = values<double>(g);
  const double dot = yv[0] * gv[0] + yv[1] * gv[1] + yv[2] * gv[2];
  std::vector<double> d = values<double>(softmax_backward(g, y, 0));
  for (int k = 0; k < 3; ++k) EXPECT(close(d[k], yv[k] * (gv[k] - dot), 1e-14));
  // The gradient's shape (2) does not match y's shape (3).
  EXPECT(throws<ValueError>([&] { softmax_backward(from<double>({2}, {1, 2}), y, 0); }));
}

// The gradient helpers against central differences of their functions.
static void test_gradient_helpers() {
  const std::vector<double> xs = {-1.3, -0.2, 0.4, 1.1, 2.0};
  const int64_t n = static_cast<int64_t>(xs.size());
  Tensor x = from<double>({n}, xs);
  Tensor g = from<double>({n}, {1.0, -2.0, 0.5, 3.0, -1.0});
  const double h = 1e-6;
  // Central difference of element i alone, valid because each output element depends only on the
  // matching input.
  auto fd = [&](Tensor (*f)(const Tensor&), int64_t i) {
    std::vector<double> p = xs, m = xs;
    p[i] += h;
    m[i] -= h;
    return (values<double>(f(from<double>({n}, p)))[i] - values<double>(f(from<double>({n}, m)))[i]) / (2 * h);
  };
  std::vector<double> gs = values<double>(g);
  std::vector<double> sg = values<double>(sigmoid_grad(g, sigmoid(x)));
  std::vector<double> lg = values<double>(silu_grad(g, x));
  // Argument orders differ: sigmoid_grad takes the sigmoid output, silu_grad and tan_grad the
  // input, with tan_grad taking it first.
  std::vector<double> tg = values<double>(tan_grad(x, g));
  // abs keeps sqrt and the 2.5 power on nonnegative inputs, since xs holds negatives.
  Tensor xp = abs(x);
  std::vector<double> qg = values<double>(sqrt_grad(xp, g));
  std::vector<double> pg = values<double>(pow_scalar_grad(g, xp, Scalar(2.5)));
  std::vector<double> xpv = values<double>(xp);
  for (int64_t i = 0; i < n; ++i) {
    EXPECT(close(sg[i], gs[i] * fd(sigmoid, i), 1e-7));
    EXPECT(close(lg[i], gs[i] * fd(silu, i), 1e-7));
    EXPECT(close(tg[i], gs[i] * fd(tan, i), 1e-7));
    EXPECT(close(qg[i], gs[i] * 0.5 / std::sqrt(xpv[i]), 1e-14));
    EXPECT(close(pg[i], gs[i] * 2.5 * std::pow(xpv[i], 1.5), 1e-14));
  }
  // Both bounds are inclusive: -0.2 and 1.1 pass their gradients, while -1.3 and 2.0 get 0.
  EXPECT(same<double>(clamp_grad(x, g, Scalar(-0.2), Scalar(1.1)), {0, -2.0, 0.5, 3.0, 0}));
  // The gradient is g times the conjugated scalar, 2*(1-3i) = 2-6i, and float32 with a complex
  // scalar gives complex64.
  Tensor mg = autograd::functions::mul_backward(from<float>({1}, {2}), Scalar(std::complex<double>(1, 3)));
  EXPECT(same<c64>(mg, {c64(2, -6)}));
  Tensor cg = sqrt_grad(from<c64>({1}, {c64(0, 2)}), from<c64>({1}, {c64(1, 0)}));
  // d sqrt(z)/dz = 1 / (2 sqrt(z)) = 1 / (2 (1 + i)) = (1 - i) / 4; conjugated: (1 + i) / 4.
  EXPECT(close(values<c64>(cg)[0].real(), 0.25, 1e-6) && close(values<c64>(cg)[0].imag(), 0.25, 1e-6));
}

static void test_list_and_copy() {
  Tensor a = from<float>({2}, {1, 2});
  // float32, int32 (2, 1) and float64 (1) combine to float64 (2, 2): for example 1 + 10 + 0.5 =
  // 11.5.
  Tensor s = add_tensor_list(a, {from<int32_t>({2, 1}, {10, 20}), from<double>({1}, {0.5})});
  EXPECT(s.dtype() == DType::Float64 && s.shape() == (IntVec{2, 2}));
  EXPECT(same<double>(s, {11.5, 12.5, 21.5, 22.5}));
  EXPECT(same<float>(add_tensor_list(a, {}), {1, 2}));
  Tensor d = from<int32_t>({2, 2}, {0, 0, 0, 0});
  // Conversion to int32 truncates toward zero, 1.7 to 1 and -2.2 to -2, and the source row repeats
  // over both destination rows.
  copy_from(d, from<double>({2}, {1.7, -2.2}));
  EXPECT(same<int32_t>(d, {1, -2, 1, -2}));
  EXPECT(throws<ValueError>([&] { copy_from(d, from<double>({3}, {1, 2, 3})); }));
}

// The gradient masks build their loops for floating inputs and outputs only:
// integer inputs and other mask dtypes go through exact conversions and must
// give what a direct loop gives.
static void test_gradient_masks() {
  const int64_t big = (int64_t(1) << 53) + 1;  // not a double: int64 order must stay exact
  Tensor xi = from<int32_t>({4}, {-2, 0, 3, 7});
  // Only values strictly above 0 count, so 0 gives 0.
  EXPECT(same<float>(positive_mask(xi, DType::Float32), {0, 0, 1, 1}));
  EXPECT(same<int64_t>(positive_mask(from<float>({3}, {-1.5f, 0.f, 2.f}), DType::Int64), {0, 0, 1}));
  EXPECT(same<c64>(positive_mask(from<bool>({2}, {true, false}), DType::Complex64), {c64(1, 0), c64(0, 0)}));
  // NaN is not positive, so it gives false.
  EXPECT(same<bool>(positive_mask(from<double>({2}, {std::nan(""), 1.0}), DType::Bool), {false, true}));
  // Both ends of the range are inclusive: 0 and 3 are inside, -2 and 7 are not.
  EXPECT(same<double>(range_mask(xi, 0.0, 3.0, DType::Float64), {0, 1, 1, 0}));
  EXPECT(same<int8_t>(range_mask(from<float>({3}, {-3.f, 0.5f, 3.f}), -3.0, 2.0, DType::Int8), {1, 1, 0}));
  Tensor a = from<int64_t>({3}, {big, big - 1, -5});
  Tensor b = from<int64_t>({3}, {big - 1, big - 1, -4});
  // The result is 1 for greater, 0.5 for equal and 0 for less; as doubles, big and big - 1 would
  // both become 2^53 and wrongly compare equal.
  EXPECT(same<float>(greater_weight(a, b, DType::Float32), {1, 0.5f, 0}));
  // Mixed unsigned and signed operands compare by value: 200 > -1 gives 1, and 1 against 1 gives
  // 0.5.
  EXPECT(same<double>(greater_weight(from<uint8_t>({2}, {200, 1}), from<int8_t>({2}, {-1, 1}), DType::Float64),
                      {1, 0.5}));
  EXPECT(same<float>(greater_weight(from<bool>({2}, {true, false}), from<bool>({2}, {false, false}), DType::Float32),
                     {1, 0.5f}));
}

int main() {
  test_floating_functions();
  test_keep_dtype_functions();
  test_clamp_extrema_pow();
  test_softmax();
  test_gradient_helpers();
  test_list_and_copy();
  test_tensor_tensor();
  test_promotion_and_wrap();
  test_complex();
  test_scalars();
  test_strided();
  test_inplace();
  test_large_threaded();
  test_gradient_masks();
  return test_exit_code("test_elementwise");
}
