// Reductions over axis lists against a naive double-precision reference, over
// contiguous, transposed and reversed inputs, several dtypes and sizes that
// take every loop shape (inner runs, outer rows, split pieces).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;

// A tensor of `shape` filled with f(linear index), then viewed per `layout`:
// "c" contiguous, "t" the same logical values stored transposed (last two
// dims), "r" stored reversed along axis 0.
static Tensor make(const IntVec& shape, DType dt, const std::function<double(int64_t)>& f, char layout) {
  Tensor base = Tensor::empty(shape, DType::Float64);
  double* p = static_cast<double*>(base.getRawData());
  for (int64_t i = 0; i < base.numel(); ++i) p[i] = f(i);
  Tensor src = base.to_dtype_raii(dt);
  if (layout == 'c' || shape.size() < 2) return src;
  if (layout == 't') {
    // Storage holds the transpose; the view reads it back in logical order.
    IntVec ts = shape;
    std::swap(ts[ts.size() - 1], ts[ts.size() - 2]);
    Tensor store = Tensor::empty(ts, dt);
    IntVec st = contiguous_strides(ts);
    IntVec vst = st;
    std::swap(vst[vst.size() - 1], vst[vst.size() - 2]);
    Tensor view = store.as_strided_raii(shape, vst, 0);
    view.copy_(src);
    return view;
  }
  Tensor store = Tensor::empty(shape, dt);
  IntVec st = contiguous_strides(shape);
  const int64_t off = (shape[0] - 1) * st[0];
  st[0] = -st[0];
  Tensor view = store.as_strided_raii(shape, st, off);
  view.copy_(src);
  return view;
}

static double value_at(const Tensor& t, const IntVec& idx) {
  return dispatch_all(t.dtype(), [&](auto tag) -> double {
    using T = typename decltype(tag)::type;
    const char* base = static_cast<const char*>(t.getRawData());
    return cast_value<double>(*reinterpret_cast<const T*>(base + t.byte_offset_of(idx)));
  });
}

static bool next_index(IntVec& idx, const IntVec& shape) {
  for (size_t d = shape.size(); d-- > 0;) {
    if (++idx[d] < shape[d]) return true;
    idx[d] = 0;
  }
  return false;
}

// Naive sum in double over the normalised axes, with keepdims.
static std::vector<double> naive_sum(const Tensor& t, const IntVec& axes, IntVec& keep_shape) {
  keep_shape = t.shape();
  for (int64_t a : axes) keep_shape[a] = 1;
  std::vector<double> out(static_cast<size_t>(shape_numel(keep_shape)), 0.0);
  if (t.numel() == 0) return out;
  IntVec idx(t.ndim(), 0);
  const IntVec kst = contiguous_strides(keep_shape);
  do {
    int64_t o = 0;
    for (size_t d = 0; d < idx.size(); ++d) o += (keep_shape[d] == 1 ? 0 : idx[d]) * kst[d];
    out[o] += value_at(t, idx);
  } while (next_index(idx, t.shape()));
  return out;
}

static void test_sum_table() {
  struct Row {
    IntVec shape;
    IntVec axes;
    bool keepdims;
  };
  const Row rows[] = {
      {{5}, {0}, false},          {{5}, {}, true},           {{3, 4}, {1}, false},
      {{3, 4}, {0}, true},        {{3, 4}, {-1, 0}, false},  {{2, 3, 4}, {0, 2}, false},
      {{2, 3, 4}, {1}, true},     {{4, 1, 3}, {1}, false},   {{40, 70}, {0}, false},
      {{70, 40}, {1}, false},     {{3, 0, 2}, {1}, false},   {{3, 0, 2}, {0}, true},
      {{100003}, {0}, false},     {{9, 20000}, {1}, false},  {{70000, 9}, {0}, false},
      {{20, 30, 17}, {0, 1}, true}, {{2, 3}, {}, false},
  };
  const DType dtypes[] = {DType::Float64, DType::Float32, DType::Int32, DType::UInt8, DType::Bool, DType::BFloat16};
  for (const Row& r : rows) {
    for (DType dt : dtypes) {
      for (char layout : {'c', 't', 'r'}) {
        if (r.shape.size() < 2 && layout != 'c') continue;
        auto f = [dt](int64_t i) {
          if (dt == DType::Bool) return double((i * 7) % 3 == 0);
          if (dt == DType::UInt8) return double((i * 7) % 11);
          if (dt == DType::BFloat16) return double((i * 5) % 9) - 4.0;  // exact in bfloat16
          return double((i * 37) % 101) - 50.0 + (dt == DType::Int32 ? 0.0 : 0.25);
        };
        Tensor t = make(r.shape, dt, f, layout);
        Tensor s = sum(t, r.axes, r.keepdims);
        IntVec keep;
        const std::vector<double> ref = naive_sum(t, normalize_axes(r.axes, t.ndim(), "test"), keep);
        EXPECT(s.dtype() == sum_result_dtype(dt));
        IntVec expect_shape;
        const IntVec ax = normalize_axes(r.axes, t.ndim(), "test");
        for (size_t d = 0; d < keep.size(); ++d) {
          const bool reduced = std::find(ax.begin(), ax.end(), int64_t(d)) != ax.end();
          if (!reduced || r.keepdims) expect_shape.push_back(keep[d]);
        }
        EXPECT(s.shape() == expect_shape);
        EXPECT(s.is_contiguous());
        Tensor s64 = s.to_dtype_raii(DType::Float64);
        const double* got = static_cast<const double*>(s64.getRawData());
        bool ok = s.numel() == static_cast<int64_t>(ref.size());
        for (size_t i = 0; ok && i < ref.size(); ++i) {
          const double tol = (dt == DType::Float32 ? 1e-5 : dt == DType::BFloat16 ? 1e-2 : 1e-12) *
                             std::max(1.0, std::fabs(ref[i]) + 1.0);
          if (std::fabs(got[i] - ref[i]) > tol * 10) ok = false;
        }
        if (!ok)
          std::fprintf(stderr, "sum mismatch: shape %s axes %s dtype %s layout %c\n", shape_to_string(r.shape).c_str(),
                       shape_to_string(r.axes).c_str(), dtype_name(static_cast<int64_t>(dt)), layout);
        EXPECT(ok);
      }
    }
  }
}

static void test_sum_complex_and_whole() {
  Tensor t = Tensor::empty({3, 2}, DType::Complex64);
  auto* p = static_cast<std::complex<float>*>(t.getRawData());
  for (int i = 0; i < 6; ++i) p[i] = std::complex<float>(float(i), float(-2 * i));
  Tensor s = sum(t, {0}, false);
  EXPECT(s.dtype() == DType::Complex64);
  EXPECT((s.item<std::complex<float>>({1}) == std::complex<float>(9.f, -18.f)));
  Tensor all = sum(t);
  EXPECT(all.ndim() == 0);
  EXPECT((all.item<std::complex<float>>({}) == std::complex<float>(15.f, -30.f)));
  // Float32 sums of many equal values stay accurate (pairwise blocks).
  Tensor ones = Tensor::full({1 << 22}, Scalar(0.1), DType::Float32);
  const float big = sum(ones).item<float>({});
  EXPECT(std::fabs(big - 0.1f * (1 << 22)) < 1.0f);
  Tensor cols = Tensor::full({1 << 16, 16}, Scalar(0.1), DType::Float32);
  const float col = sum(cols, {0}, false).item<float>({3});
  EXPECT(std::fabs(col - 0.1f * (1 << 16)) < 0.5f);
}

static void test_axis_errors() {
  Tensor t = Tensor::empty({2, 3}, DType::Float32);
  EXPECT(throws<IndexError>([&] { sum(t, {2}, false); }));
  EXPECT(throws<IndexError>([&] { sum(t, {-3}, false); }));
  EXPECT(throws<ValueError>([&] { sum(t, {1, -1}, false); }));
  Tensor z = Tensor::full({}, Scalar(2.5), DType::Float32);
  EXPECT(sum(z, {0}, false).item<float>({}) == 2.5f);
  EXPECT(sum(z, {-1}, true).ndim() == 0);
  EXPECT(throws<IndexError>([&] { sum(z, {1}, false); }));
}

static void test_sum_to_shape() {
  Tensor t = make({2, 3, 4}, DType::Float32, [](int64_t i) { return double(i); }, 'c');
  // Compare against sum with the equivalent axes instead of hand-written values.
  auto check = [&](const IntVec& shape, const IntVec& axes) {
    Tensor r = sum_to_shape(t, shape);
    EXPECT(r.shape() == shape);
    EXPECT(r.dtype() == DType::Float32);
    Tensor ref = axes.empty() ? t : sum(t, axes, true);
    Tensor ref64 = ref.to_dtype_raii(DType::Float64), r64 = r.to_dtype_raii(DType::Float64);
    const double* a = static_cast<const double*>(r64.getRawData());
    const double* b = static_cast<const double*>(ref64.getRawData());
    bool same = r.numel() == ref.numel();
    for (int64_t i = 0; same && i < r.numel(); ++i) same = a[i] == b[i];
    EXPECT(same);
  };
  check({2, 3, 4}, {});
  check({3, 4}, {0});
  check({4}, {0, 1});
  check({1, 4}, {0, 1});
  check({2, 1, 1}, {1, 2});
  check({1}, {0, 1, 2});
  check({}, {0, 1, 2});
  check({3, 1}, {0, 2});
  // The identity case is a copy, not a view.
  Tensor same = sum_to_shape(t, {2, 3, 4});
  EXPECT(same.getStorage() != t.getStorage());
  // Integer inputs keep their dtype.
  Tensor i = make({2, 3}, DType::Int16, [](int64_t k) { return double(k); }, 'c');
  Tensor si = sum_to_shape(i, {3});
  EXPECT(si.dtype() == DType::Int16 && si.item<int16_t>({2}) == 2 + 5);
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {3}); }));
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {2, 4}); }));
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {1, 2, 3, 4}); }));
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {-4}); }));
}

int main() {
  test_sum_table();
  test_sum_complex_and_whole();
  test_axis_errors();
  test_sum_to_shape();
  return test_exit_code("test_reduce");
}
