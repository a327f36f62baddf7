// Unit tests of the core library's skeleton: dtypes, bfloat16, casts between
// every pair of dtypes, the broadcasting iterator, strided copies and view
// bounds. A tiny table-driven harness; exits non-zero on the first failure.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/tensor.h"
#include "test_harness.h"
#include "test_tensors.h"

using namespace korvi;

static void test_dtype_table() {
  const char* names[] = {"bool", "uint8", "int8", "int16", "int32", "int64",
                         "float32", "float64", "complex64", "complex128", "bfloat16"};
  const int64_t sizes[] = {1, 1, 1, 2, 4, 8, 4, 8, 8, 16, 2};
  for (int c = 0; c < 11; ++c) {
    EXPECT(std::string(dtype_name(c)) == names[c]);
    EXPECT(dtype_size(c) == sizes[c]);
  }
  EXPECT(std::string(dtype_name(11)) == "unknown");
  EXPECT(std::string(dtype_name(-1)) == "unknown");
  EXPECT(throws<ValueError>([] { dtype_size(11); }));
}

static void test_promotion() {
  struct Row { DType a, b, r; };
  const Row rows[] = {
      {DType::Bool, DType::UInt8, DType::UInt8},     {DType::UInt8, DType::Int8, DType::Int16},
      {DType::UInt8, DType::Int32, DType::Int32},    {DType::Int16, DType::Int64, DType::Int64},
      {DType::Int64, DType::Float32, DType::Float32}, {DType::BFloat16, DType::Float32, DType::Float32},
      {DType::BFloat16, DType::Int64, DType::BFloat16}, {DType::Float32, DType::Float64, DType::Float64},
      {DType::Float64, DType::Complex64, DType::Complex128}, {DType::Float32, DType::Complex64, DType::Complex64},
      {DType::Complex64, DType::Complex128, DType::Complex128}, {DType::BFloat16, DType::Complex64, DType::Complex64},
  };
  for (const Row& r : rows) {
    EXPECT(promote_types(r.a, r.b) == r.r);
    EXPECT(promote_types(r.b, r.a) == r.r);
  }
  EXPECT(promote_with_scalar(DType::Int32, Scalar(2.5)) == DType::Float32);
  EXPECT(promote_with_scalar(DType::Float64, Scalar(2.5)) == DType::Float64);
  EXPECT(promote_with_scalar(DType::Float64, Scalar(std::complex<double>(1, 1))) == DType::Complex128);
  EXPECT(promote_with_scalar(DType::Bool, Scalar(int64_t(3))) == DType::Int64);
  EXPECT(promote_with_scalar(DType::UInt8, Scalar(int64_t(300))) == DType::UInt8);
}

static void test_bfloat16() {
  EXPECT(bfloat16(1.0f).bits == 0x3f80);
  // 1 + 2^-8 lies exactly between two bfloat16 values: ties to even (down).
  EXPECT(bfloat16(1.00390625f).bits == 0x3f80);
  // 1 + 3 * 2^-8 is a tie too; the even neighbour is above.
  EXPECT(bfloat16(1.01171875f).bits == 0x3f82);
  EXPECT(bfloat16(1.0f + 0.0040f).bits == 0x3f81);  // above the tie: up
  EXPECT(std::isnan(static_cast<float>(bfloat16(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT(std::isnan(static_cast<float>(bfloat16(-std::numeric_limits<float>::quiet_NaN()))));
  // A signalling NaN whose payload lies only in the low bits must stay NaN.
  uint32_t snan_bits = 0x7f800001u;
  float snan;
  std::memcpy(&snan, &snan_bits, 4);
  EXPECT(std::isnan(static_cast<float>(bfloat16(snan))));
  EXPECT(std::isinf(static_cast<float>(bfloat16(std::numeric_limits<float>::infinity()))));
  EXPECT(std::isinf(static_cast<float>(bfloat16(3.4e38f))));  // rounds past the largest finite value
}

// Values that every dtype can hold exactly: 0, 1, 2, 3, 5 (bool: nonzero -> 1).
static void test_cast_all_pairs() {
  const double vals[] = {0, 1, 2, 3, 5};
  for (int a = 0; a < 11; ++a) {
    for (int b = 0; b < 11; ++b) {
      Tensor src = Tensor::empty({5}, static_cast<DType>(a));
      dispatch_all(src.dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* p = static_cast<T*>(src.getRawData());
        for (int i = 0; i < 5; ++i) p[i] = cast_value<T>(vals[i]);
      });
      Tensor dst = src.to_dtype_raii(static_cast<DType>(b));
      Tensor back = dst.to_dtype_raii(DType::Float64);
      const double* r = static_cast<const double*>(back.getRawData());
      const bool via_bool = a == 0 || b == 0;
      for (int i = 0; i < 5; ++i) {
        const double expect = via_bool ? (vals[i] != 0 ? 1.0 : 0.0) : vals[i];
        if (r[i] != expect) {
          std::fprintf(stderr, "cast %s -> %s: element %d is %g, expected %g\n", dtype_name(a), dtype_name(b), i,
                       r[i], expect);
          ++g_failures;
        }
      }
    }
  }
  // Complex to real keeps the real part; real to complex has zero imaginary part.
  Tensor c = Tensor::empty({1}, DType::Complex128);
  *static_cast<std::complex<double>*>(c.getRawData()) = {2.5, -1.0};
  EXPECT(c.to_dtype_raii(DType::Float32).item<float>({0}) == 2.5f);
  EXPECT(c.to_dtype_raii(DType::Complex64).item<std::complex<float>>({0}) == std::complex<float>(2.5f, -1.0f));
  EXPECT(c.to_dtype_raii(DType::BFloat16).item<bfloat16>({0}).bits == bfloat16(2.5f).bits);
  // Float to integer: truncation toward zero, NaN to 0, saturation.
  Tensor f = Tensor::empty({4}, DType::Float64);
  double* fp = static_cast<double*>(f.getRawData());
  fp[0] = -2.7; fp[1] = std::nan(""); fp[2] = 1e300; fp[3] = -1e300;
  Tensor i8 = f.to_dtype_raii(DType::Int8);
  EXPECT(i8.item<int8_t>({0}) == -2);
  EXPECT(i8.item<int8_t>({1}) == 0);
  EXPECT(i8.item<int8_t>({2}) == 127);
  EXPECT(i8.item<int8_t>({3}) == -128);
  Tensor i64 = f.to_dtype_raii(DType::Int64);
  EXPECT(i64.item<int64_t>({2}) == std::numeric_limits<int64_t>::max());
  // float64 -> bfloat16 rounds through float32.
  fp[0] = 1.01171875;
  EXPECT(f.to_dtype_raii(DType::BFloat16).item<bfloat16>({0}).bits == 0x3f82);
}

static void test_broadcast_iteration() {
  EXPECT((broadcast_shapes({3, 1}, {4}) == IntVec{3, 4}));
  EXPECT((broadcast_shapes({}, {2, 3}) == IntVec{2, 3}));
  EXPECT(throws<ValueError>([] { broadcast_shapes({3}, {4}); }));
  // out[i][j] = a[i][0] + b[j] through the iterator.
  Tensor a = iota({3, 1});
  Tensor b = iota({4});
  Tensor out = Tensor::empty({3, 4}, DType::Float64);
  ElementLoop loop(out, {&a, &b});
  loop.run([](char** p, const int64_t* s, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      *reinterpret_cast<double*>(p[0] + i * s[0]) =
          10 * *reinterpret_cast<const double*>(p[1] + i * s[1]) + *reinterpret_cast<const double*>(p[2] + i * s[2]);
  });
  for (int64_t i = 0; i < 3; ++i)
    for (int64_t j = 0; j < 4; ++j) EXPECT(out.item<double>({i, j}) == 10.0 * i + j);
  // A contiguous operation coalesces into one flat dimension.
  Tensor c = iota({2, 3, 4});
  Tensor d = Tensor::empty({2, 3, 4}, DType::Float64);
  ElementLoop flat(d, {&c});
  EXPECT(flat.ndim() == 1);
  // Large enough to take the threaded path; every element written once.
  Tensor big = iota({300, 1000});
  Tensor big_t = big.as_strided_raii({1000, 300}, {1, 1000}, 0);
  Tensor dst = Tensor::empty({1000, 300}, DType::Float64);
  dst.copy_(big_t);
  bool ok = true;
  for (int64_t i = 0; i < 1000 && ok; i += 7)
    for (int64_t j = 0; j < 300; j += 11) ok = ok && dst.item<double>({i, j}) == j * 1000.0 + i;
  EXPECT(ok);
}

static void test_strided_copies() {
  Tensor base = iota({4, 6});
  // Transposed view.
  Tensor t = base.as_strided_raii({6, 4}, {1, 6}, 0);
  EXPECT(!t.is_contiguous());
  Tensor tc = t.contiguous_raii();
  EXPECT(tc.is_contiguous());
  EXPECT(tc.getStorage() != base.getStorage());
  for (int64_t i = 0; i < 6; ++i)
    for (int64_t j = 0; j < 4; ++j) EXPECT(tc.item<double>({i, j}) == j * 6.0 + i);
  // Every other column, starting at an offset.
  Tensor s = base.as_strided_raii({4, 3}, {6, 2}, 1);
  Tensor sc = s.contiguous_raii();
  for (int64_t i = 0; i < 4; ++i)
    for (int64_t j = 0; j < 3; ++j) EXPECT(sc.item<double>({i, j}) == i * 6.0 + 2 * j + 1);
  // Reversed (negative stride).
  Tensor r = base.as_strided_raii({6}, {-1}, 5);
  Tensor rc = r.contiguous_raii();
  for (int64_t j = 0; j < 6; ++j) EXPECT(rc.item<double>({j}) == 5.0 - j);
  // A contiguous tensor is its own contiguous form (same storage).
  EXPECT(base.contiguous_raii().getStorage() == base.getStorage());
  // Copies share the metadata record; views do not.
  Tensor alias = base;
  EXPECT(alias.meta() == base.meta());
  EXPECT(base.get_use_counts() == 2);
  // Overlapping copy within one storage: shift right by one.
  Tensor v = iota({8});
  Tensor dst = v.as_strided_raii({7}, {1}, 1);
  Tensor src = v.as_strided_raii({7}, {1}, 0);
  dst.copy_(src);
  for (int64_t j = 1; j < 8; ++j) EXPECT(v.item<double>({j}) == j - 1.0);
}

static void test_view_bounds() {
  Tensor base = iota({4, 6});
  EXPECT(throws<IndexError>([&] { base.as_strided_raii({5, 6}, {6, 1}, 0); }));
  EXPECT(throws<IndexError>([&] { base.as_strided_raii({6}, {1}, 19); }));
  EXPECT(throws<IndexError>([&] { base.as_strided_raii({6}, {-1}, 4); }));
  EXPECT(throws<ValueError>([&] { base.as_strided_raii({6}, {1}, -1); }));
  EXPECT(throws<ValueError>([&] { base.as_strided_raii({-1}, {1}, 0); }));
  EXPECT(throws<ValueError>([&] { base.as_strided_raii({2, 2}, {1}, 0); }));
  EXPECT(!throws<std::exception>([&] { base.as_strided_raii({0, 100}, {100, 1}, 0); }));
  EXPECT(base.as_strided_raii({0, 3}, {3, 5}, 0).is_contiguous());  // no elements: contiguous
  EXPECT(throws<IndexError>([&] { base.item<double>({4, 0}); }));
  EXPECT(throws<Error>([] { Tensor u(true); u.numel(); u.getRawData(); }));
}

static void test_devices_and_fill() {
  EXPECT(throws<Error>([] { Tensor::empty({2}, DType::Float32, 1000); }));
  EXPECT(throws<ValueError>([] { Tensor::empty({2}, DType::Float32, 7); }));
  Tensor pinned = Tensor::empty({3}, DType::Int32, DEV_CPU_PinnedMemory);
  EXPECT(pinned.device() == 1 && pinned.is_cpu());
  EXPECT(pack_dtype_device(6, 0) == 6 && pack_dtype_device(7, 1002) == (7 | (3 << 4)));
  Tensor z = Tensor::empty({5}, DType::Int64);
  for (int64_t i = 0; i < 5; ++i) EXPECT(z.item<int64_t>({i}) == 0);
  Tensor f = Tensor::full({2, 2}, Scalar(0.1), DType::Float64);
  EXPECT(f.item<double>({1, 1}) == 0.1);  // the double value, never a float-rounded one
  Tensor h = Tensor::full({2}, Scalar(0.1), DType::Float32);
  EXPECT(h.item<float>({0}) == 0.1f);
}

int main() {
  test_dtype_table();
  test_promotion();
  test_bfloat16();
  test_cast_all_pairs();
  test_broadcast_iteration();
  test_strided_copies();
  test_view_bounds();
  test_devices_and_fill();
  return test_exit_code("test_core");
}
