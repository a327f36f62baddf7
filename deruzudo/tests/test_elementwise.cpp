// Element-wise kernels: arithmetic with tensors and scalars, promotion,
// broadcasting, strided operands, in-place forms and their checks.
#include <cmath>
#include <complex>
#include <vector>

#include "korvi/ops/elementwise.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;
using c64 = std::complex<float>;

template <typename T>
static Tensor make(const IntVec& shape, const std::vector<T>& v) {
  Tensor t = Tensor::empty(shape, dtype_v<T>);
  T* p = static_cast<T*>(t.getRawData());
  for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
  return t;
}

// Elements in row-major order of the logical shape, whatever the strides.
template <typename T>
static std::vector<T> values(const Tensor& t) {
  std::vector<T> out;
  const IntVec& sh = t.shape();
  IntVec idx(sh.size(), 0);
  for (int64_t n = 0; n < t.numel(); ++n) {
    out.push_back(t.item<T>(idx));
    for (int d = static_cast<int>(sh.size()) - 1; d >= 0; --d) {
      if (++idx[d] < sh[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

template <typename T>
static bool same(const Tensor& t, const std::vector<T>& want) {
  if (t.dtype() != dtype_v<T>) return false;
  return values<T>(t) == want;
}

static void test_tensor_tensor() {
  Tensor a = make<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor row = make<float>({3}, {10, 20, 30});
  Tensor col = make<double>({2, 1}, {1, 2});
  EXPECT(same<float>(add(a, row), {11, 22, 33, 14, 25, 36}));
  EXPECT(same<float>(sub(row, a), {9, 18, 27, 6, 15, 24}));
  EXPECT(same<double>(mul(a, col), {1, 2, 3, 8, 10, 12}));
  EXPECT(same<double>(div(a, col), {1, 2, 3, 2, 2.5, 3}));
  // (3,1) with (1,4) grows both ways.
  Tensor c = make<int32_t>({3, 1}, {0, 1, 2});
  Tensor r = make<int32_t>({1, 4}, {0, 10, 20, 30});
  EXPECT(same<int32_t>(add(c, r), {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32}));
  EXPECT(add(c, r).shape() == (IntVec{3, 4}));
  EXPECT(throws<ValueError>([&] { add(a, make<float>({2}, {1, 2})); }));
  EXPECT(throws<Error>([&] { add(Tensor(true), a); }));
}

static void test_promotion_and_wrap() {
  Tensor i = make<int32_t>({3}, {7, -7, 2147483647});
  EXPECT(same<float>(div(i, make<int32_t>({1}, {2})), {3.5f, -3.5f, 1073741824.0f}));
  EXPECT(same<int32_t>(add(i, make<int32_t>({1}, {1})), {8, -6, -2147483647 - 1}));  // wraps
  EXPECT(same<int16_t>(mul(make<int16_t>({1}, {-32768}), make<int16_t>({1}, {-1})), {-32768}));
  EXPECT(same<int16_t>(add(make<uint8_t>({1}, {200}), make<int8_t>({1}, {-100})), {100}));
  Tensor b = make<bool>({4}, {false, true, false, true});
  Tensor b2 = make<bool>({4}, {false, false, true, true});
  EXPECT(same<bool>(add(b, b2), {false, true, true, true}));
  EXPECT(same<bool>(mul(b, b2), {false, false, false, true}));
  EXPECT(same<float>(div(b, make<bool>({1}, {true})), {0, 1, 0, 1}));
  EXPECT(throws<TypeError>([&] { sub(b, b2); }));
  EXPECT(throws<TypeError>([&] { neg(b); }));
  EXPECT(same<uint8_t>(neg(make<uint8_t>({2}, {1, 0})), {255, 0}));
  EXPECT(same<bfloat16>(add(make<bfloat16>({1}, {bfloat16(1.0f)}), make<bfloat16>({1}, {bfloat16(0.5f)})),
                        {bfloat16(1.5f)}));
}

static void test_complex() {
  Tensor z = make<c64>({2}, {c64(1, 2), c64(3, -1)});
  Tensor w = make<c64>({2}, {c64(0, 1), c64(2, 2)});
  EXPECT(same<c64>(mul(z, w), {c64(-2, 1), c64(8, 4)}));
  EXPECT(same<c64>(div(mul(z, w), w), {c64(1, 2), c64(3, -1)}));
  EXPECT(same<c64>(conj(z), {c64(1, -2), c64(3, 1)}));
  EXPECT(same<c64>(neg(z), {c64(-1, -2), c64(-3, 1)}));
  // float64 with complex64 widens to complex128.
  EXPECT(add(make<double>({1}, {1}), z).dtype() == DType::Complex128);
  EXPECT(same<float>(conj(make<float>({2}, {1, -2})), {1, -2}));
}

static void test_scalars() {
  Tensor d = make<double>({2}, {1, 2});
  // The double value reaches a float64 tensor unrounded.
  EXPECT(same<double>(add(d, Scalar(0.1)), {1 + 0.1, 2 + 0.1}));
  Tensor f = make<float>({2}, {1, 2});
  EXPECT(same<float>(mul(f, Scalar(0.1)), {1 * 0.1f, 2 * 0.1f}));
  EXPECT(same<float>(div(make<int32_t>({2}, {1, 3}), Scalar(int64_t(2))), {0.5f, 1.5f}));
  EXPECT(same<float>(add(make<int64_t>({1}, {1}), Scalar(2.5)), {3.5f}));
  EXPECT(same<int8_t>(add(make<int8_t>({1}, {100}), Scalar(int64_t(1000))), {static_cast<int8_t>(100 + 1000)}));
  EXPECT(same<int64_t>(add(make<bool>({1}, {true}), Scalar(int64_t(2))), {3}));
  EXPECT(same<bool>(add(make<bool>({1}, {false}), Scalar(true)), {true}));
  EXPECT(same<double>(rsub(d, Scalar(10.0)), {9, 8}));
  EXPECT(same<double>(sub(d, Scalar(10.0)), {-9, -8}));
  Tensor zc = add(d, Scalar(std::complex<double>(0, 1)));
  EXPECT(same<std::complex<double>>(zc, {{1, 1}, {2, 1}}));
  EXPECT(add(f, Scalar(std::complex<double>(0, 1))).dtype() == DType::Complex64);
  EXPECT(throws<TypeError>([&] { rsub(make<bool>({1}, {true}), Scalar(true)); }));
}

static void test_strided() {
  // A transposed operand, and the result keeps its layout.
  Tensor a = make<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor at = a.as_strided_raii({3, 2}, {1, 3}, 0);
  Tensor r = add(at, Scalar(1.0));
  EXPECT(same<float>(r, {2, 5, 3, 6, 4, 7}));
  EXPECT(r.strides() == (IntVec{1, 3}));
  EXPECT(same<float>(mul(at, make<float>({3, 2}, {1, 1, 1, 1, 1, 1})), {1, 4, 2, 5, 3, 6}));
  // Every other element.
  Tensor ev = a.as_strided_raii({3}, {2}, 0);
  EXPECT(same<float>(neg(ev), {-1, -3, -5}));
  Tensor empty = make<float>({0, 3}, {});
  EXPECT(add(empty, make<float>({3}, {1, 2, 3})).shape() == (IntVec{0, 3}));
}

static void test_inplace() {
  Tensor a = make<float>({2, 2}, {1, 2, 3, 4});
  add_(a, make<float>({2}, {10, 20}));
  EXPECT(same<float>(a, {11, 22, 13, 24}));
  mul_(a, Scalar(2.0));
  EXPECT(same<float>(a, {22, 44, 26, 48}));
  div_(a, make<double>({1}, {2}));  // computed in float64, stored as float32
  EXPECT(same<float>(a, {11, 22, 13, 24}));
  sub_(a, Scalar(int64_t(1)));
  EXPECT(same<float>(a, {10, 21, 12, 23}));
  neg_(a);
  EXPECT(same<float>(a, {-10, -21, -12, -23}));
  Tensor i = make<int32_t>({2}, {1, 2});
  EXPECT(throws<TypeError>([&] { add_(i, Scalar(0.5)); }));
  EXPECT(throws<TypeError>([&] { div_(i, Scalar(int64_t(2))); }));
  EXPECT(throws<ValueError>([&] { add_(make<float>({2}, {1, 2}), make<float>({2, 2}, {1, 2, 3, 4})); }));
  // Operand overlapping the destination in another layout: read before written.
  Tensor m = make<float>({2, 2}, {1, 2, 3, 4});
  add_(m, m.as_strided_raii({2, 2}, {1, 2}, 0));  // m += m.T
  EXPECT(same<float>(m, {2, 5, 5, 8}));
  Tensor m2 = make<float>({2, 2}, {1, 2, 3, 4});
  mul_(m2, m2.as_strided_raii({2}, {1}, 0));  // every row times the first row
  EXPECT(same<float>(m2, {1, 4, 3, 8}));
  // A broadcast view as destination would write one element from many places.
  Tensor bv = make<float>({2}, {1, 2}).as_strided_raii({3, 2}, {0, 1}, 0);
  EXPECT(throws<Error>([&] { add_(bv, Scalar(1.0)); }));
}

static void test_large_threaded() {
  const int64_t n = 100003;  // above the threading grain, odd length
  std::vector<double> v(n);
  for (int64_t k = 0; k < n; ++k) v[k] = static_cast<double>(k);
  Tensor a = make<double>({n}, v);
  Tensor r = sub(mul(a, Scalar(2.0)), a);
  EXPECT(values<double>(r) == v);
}

int main() {
  test_tensor_tensor();
  test_promotion_and_wrap();
  test_complex();
  test_scalars();
  test_strided();
  test_inplace();
  test_large_threaded();
  return test_exit_code("test_elementwise");
}
