// Reductions over axis lists against a naive double-precision reference, over
// contiguous, transposed and reversed inputs, several dtypes and sizes that
// take every loop shape (inner runs, outer rows, split pieces).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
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
  // Values are computed in double and converted once, so every dtype and layout starts from the
  // same f(i) under the same rounding.
  Tensor base = Tensor::empty(shape, DType::Float64);
  double* p = static_cast<double*>(base.getRawData());
  for (int64_t i = 0; i < base.numel(); ++i) p[i] = f(i);
  Tensor src = base.to_dtype_raii(dt);
  // One-dimensional shapes have no pair of trailing dims to swap, so they come back contiguous
  // whatever the layout letter.
  if (layout == 'c' || shape.size() < 2) return src;
  if (layout == 't') {
    // Storage holds the transpose; the view reads it back in logical order.
    IntVec ts = shape;
    // Worked case for shape {2, 3}: ts is {3, 2}, st is {2, 1} and vst is {1, 2}, so logical (i,
    // j) lands at i + 2j, which is element (j, i) of the stored {3, 2} array.
    std::swap(ts[ts.size() - 1], ts[ts.size() - 2]);
    Tensor store = Tensor::empty(ts, dt);
    IntVec st = contiguous_strides(ts);
    IntVec vst = st;
    std::swap(vst[vst.size() - 1], vst[vst.size() - 2]);
    Tensor view = store.as_strided_raii(shape, vst, 0);
    // copy_ writes src's logical values through the view, so reading the view gives src back while
    // the storage order differs.
    view.copy_(src);
    return view;
  }
  // Any letter other than 'c' or 't' on two or more dims takes this reversed path.
  Tensor store = Tensor::empty(shape, dt);
  IntVec st = contiguous_strides(shape);
  // For shape {3, 4}: st is {4, 1}, off is 8 and the row stride becomes -4, so logical row 0
  // starts at element 8 and row 2 at element 0.
  const int64_t off = (shape[0] - 1) * st[0];
  st[0] = -st[0];
  Tensor view = store.as_strided_raii(shape, st, off);
  view.copy_(src);
  return view;
}

// Reads through byte_offset_of, so strides, negative strides and the view's offset are honoured
// rather than assuming contiguous data.
static double value_at(const Tensor& t, const IntVec& idx) {
  return dispatch_all(t.dtype(), [&](auto tag) -> double {
    using T = typename decltype(tag)::type;
    const char* base = static_cast<const char*>(t.getRawData());
    return cast_value<double>(*reinterpret_cast<const T*>(base + t.byte_offset_of(idx)));
  });
}

// Odometer in C order, last dim fastest; it returns false only after every dim wraps back to zero,
// so a 0-d index yields a single visit.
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
  // Without this guard the do-while would read index zero of a zero-size dim; returning zeros
  // matches an empty sum.
  if (t.numel() == 0) return out;
  IntVec idx(t.ndim(), 0);
  const IntVec kst = contiguous_strides(keep_shape);
  do {
    int64_t o = 0;
    // A size-one entry in keep_shape covers both reduced dims and original size-one dims, where
    // idx[d] is always 0, so both add nothing to the output offset.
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
        // Inputs stay exact in their dtype: bools are true where i is divisible by 3, bytes run 0
        // to 10, bfloat16 -4 to 4, and the others -50 to 50 plus an exact 0.25 for floating types.
        auto f = [dt](int64_t i) {
          if (dt == DType::Bool) return double((i * 7) % 3 == 0);
          if (dt == DType::UInt8) return double((i * 7) % 11);
          if (dt == DType::BFloat16) return double((i * 5) % 9) - 4.0;  // exact in bfloat16
          return double((i * 37) % 101) - 50.0 + (dt == DType::Int32 ? 0.0 : 0.25);
        };
        Tensor t = make(r.shape, dt, f, layout);
        Tensor s = sum(t, r.axes, r.keepdims);
        IntVec keep;
        // The reference reads t itself after conversion, so it sums the same rounded values the
        // kernel sees.
        const std::vector<double> ref = naive_sum(t, normalize_axes(r.axes, t.ndim(), "test"), keep);
        EXPECT(s.dtype() == sum_result_dtype(dt));
        IntVec expect_shape;
        // Reduced dims are dropped unless keepdims holds, in which case keep already holds 1 for
        // them.
        const IntVec ax = normalize_axes(r.axes, t.ndim(), "test");
        for (size_t d = 0; d < keep.size(); ++d) {
          const bool reduced = std::find(ax.begin(), ax.end(), int64_t(d)) != ax.end();
          if (!reduced || r.keepdims) expect_shape.push_back(keep[d]);
        }
        EXPECT(s.shape() == expect_shape);
        // The result must be contiguous even when the input is a transposed or reversed view.
        EXPECT(s.is_contiguous());
        Tensor s64 = s.to_dtype_raii(DType::Float64);
        const double* got = static_cast<const double*>(s64.getRawData());
        bool ok = s.numel() == static_cast<int64_t>(ref.size());
        for (size_t i = 0; ok && i < ref.size(); ++i) {
          // The tolerance grows with magnitude and gets a further tenfold slack below: a Float32
          // reference of 100 gives 1.01e-3, so a difference up to about 1.01e-2 passes.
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
  // Axis-0 sums of column 1 take elements 1, 3 and 5: real 1 + 3 + 5 = 9, imaginary -2 - 6 - 10 =
  // -18.
  EXPECT((s.item<std::complex<float>>({1}) == std::complex<float>(9.f, -18.f)));
  Tensor all = sum(t);
  EXPECT(all.ndim() == 0);
  // The whole sum over 0 to 5 is 15 real and -30 imaginary.
  EXPECT((all.item<std::complex<float>>({}) == std::complex<float>(15.f, -30.f)));
  // Float32 sums of many equal values stay accurate (pairwise blocks).
  Tensor ones = Tensor::full({1 << 22}, Scalar(0.1), DType::Float32);
  const float big = sum(ones).item<float>({});
  // 4194304 copies of 0.1f should total about 419430.4, and the check allows an error below 1.0.
  EXPECT(std::fabs(big - 0.1f * (1 << 22)) < 1.0f);
  Tensor cols = Tensor::full({1 << 16, 16}, Scalar(0.1), DType::Float32);
  const float col = sum(cols, {0}, false).item<float>({3});
  // Each column holds 65536 copies of 0.1f, about 6553.6, allowed to miss by under 0.5.
  EXPECT(std::fabs(col - 0.1f * (1 << 16)) < 0.5f);
}

static void test_axis_errors() {
  Tensor t = Tensor::empty({2, 3}, DType::Float32);
  // Axes 2 and -3 fall outside a two-dim tensor; {1, -1} names the same axis twice, which is a
  // value error rather than an index error.
  EXPECT(throws<IndexError>([&] { sum(t, {2}, false); }));
  EXPECT(throws<IndexError>([&] { sum(t, {-3}, false); }));
  EXPECT(throws<ValueError>([&] { sum(t, {1, -1}, false); }));
  Tensor z = Tensor::full({}, Scalar(2.5), DType::Float32);
  // A 0-d tensor accepts axes 0 and -1 and stays 0-d, even with keepdims; axis 1 is still
  // rejected.
  EXPECT(sum(z, {0}, false).item<float>({}) == 2.5f);
  EXPECT(sum(z, {-1}, true).ndim() == 0);
  EXPECT(throws<IndexError>([&] { sum(z, {1}, false); }));
}

static void test_sum_to_shape() {
  // Values 0 to 23 are exact in Float32, so the comparisons below are bit for bit.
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
  // Target dims align from the right: the 4 matches, the 3 shrinks to 1, and the leading 2 has no
  // partner, so axes 0 and 1 are summed.
  check({1, 4}, {0, 1});
  check({2, 1, 1}, {1, 2});
  check({1}, {0, 1, 2});
  check({}, {0, 1, 2});
  // The trailing 4 shrinks to 1 and the leading 2 is absent, giving axes 0 and 2.
  check({3, 1}, {0, 2});
  // The identity case is a copy, not a view.
  Tensor same = sum_to_shape(t, {2, 3, 4});
  EXPECT(same.getStorage() != t.getStorage());
  // Integer inputs keep their dtype.
  Tensor i = make({2, 3}, DType::Int16, [](int64_t k) { return double(k); }, 'c');
  Tensor si = sum_to_shape(i, {3});
  // Columns of the {2, 3} input 0 to 5 sum along axis 0; column 2 is 2 + 5 = 7.
  EXPECT(si.dtype() == DType::Int16 && si.item<int16_t>({2}) == 2 + 5);
  // Rejected targets: a trailing 3 against 4, a 2 against 3 after aligning the 4, more dims than
  // the input, and a negative size.
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {3}); }));
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {2, 4}); }));
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {1, 2, 3, 4}); }));
  EXPECT(throws<ValueError>([&] { sum_to_shape(t, {-4}); }));
}

// Values of each output's reduction, in C order of the reduced dimensions.
static std::vector<std::vector<double>> groups(const Tensor& t, const IntVec& axes) {
  IntVec keep = t.shape();
  for (int64_t a : axes) keep[a] = 1;
  std::vector<std::vector<double>> out(static_cast<size_t>(shape_numel(keep)));
  if (t.numel() == 0) return out;
  const IntVec kst = contiguous_strides(keep);
  IntVec idx(t.ndim(), 0);
  do {
    int64_t o = 0;
    for (size_t d = 0; d < idx.size(); ++d) o += (keep[d] == 1 ? 0 : idx[d]) * kst[d];
    out[o].push_back(value_at(t, idx));
  } while (next_index(idx, t.shape()));
  return out;
}

// v is taken by value because the median case sorts it in place.
static double naive(const std::string& op, std::vector<double> v) {
  const double n = static_cast<double>(v.size());
  double s = 0;
  for (double x : v) s += x;
  const double m = s / n;
  double c = 0;
  for (double x : v) c += (x - m) * (x - m);
  if (op == "mean") return m;
  if (op == "var") return c / (n - 1);
  if (op == "var0") return c / n;
  if (op == "std") return std::sqrt(c / (n - 1));
  // Once best is NaN it stays there, and a later NaN replaces a non-NaN best, so the first NaN
  // wins; otherwise the strict comparison keeps the earliest of tied extremes.
  if (op == "max" || op == "argmax") {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
      if (!std::isnan(v[best]) && (std::isnan(v[i]) || v[i] > v[best])) best = i;
    return op == "max" ? v[best] : double(best);
  }
  if (op == "min" || op == "argmin") {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
      if (!std::isnan(v[best]) && (std::isnan(v[i]) || v[i] < v[best])) best = i;
    return op == "min" ? v[best] : double(best);
  }
  if (op == "median") {
    for (double x : v)
      if (std::isnan(x)) return x;
    std::sort(v.begin(), v.end());
    // Lower middle for an even count: four values give index 1, the second smallest.
    return v[(v.size() - 1) / 2];
  }
  if (op == "l2") {
    double q = 0;
    for (double x : v) q += x * x;
    return std::sqrt(q);
  }
  return NAN;
}

static Tensor run_op(const std::string& op, const Tensor& t, const IntVec& axes, bool keepdims) {
  if (op == "mean") return mean(t, axes, keepdims);
  if (op == "var") return var(t, axes, keepdims, true);
  if (op == "var0") return var(t, axes, keepdims, false);
  if (op == "std") return stddev(t, axes, keepdims, true);
  if (op == "max") return max(t, axes, keepdims);
  if (op == "min") return min(t, axes, keepdims);
  if (op == "argmax") return argmax(t, axes, keepdims);
  if (op == "argmin") return argmin(t, axes, keepdims);
  if (op == "median") return median(t, axes, keepdims);
  // A single axis takes the first tensor the per-axis norm returns; any other axis list reaches
  // here only when empty, since multi-axis l2 is skipped by the caller.
  if (axes.size() == 1) return l2_norm(t, axes[0], keepdims)[0];
  return l2_norm(t);
}

static void test_other_reductions() {
  struct Row {
    IntVec shape;
    IntVec axes;
  };
  const Row rows[] = {{{7}, {0}},       {{3, 4}, {1}},       {{4, 3}, {0}},      {{2, 3, 4}, {0, 2}},
                      {{2, 3, 4}, {}},  {{50, 40}, {0}},     {{6, 9000}, {1}},   {{3, 70000}, {}},
                      {{5, 4}, {-2}},   {{2, 2, 3}, {2, 0}}, {{1, 5}, {0}}};
  const char* ops[] = {"mean", "var", "var0", "std", "max", "min", "argmax", "argmin", "median", "l2"};
  const DType dtypes[] = {DType::Float64, DType::Float32, DType::Int16};
  for (const Row& r : rows) {
    for (DType dt : dtypes) {
      for (char layout : {'c', 't', 'r'}) {
        if (r.shape.size() < 2 && layout != 'c') continue;
        // Few distinct values, so ties are common.
        Tensor t = make(r.shape, dt, [](int64_t i) { return double((i * 37) % 23) - 11.0; }, layout);
        const IntVec ax = normalize_axes(r.axes, t.ndim(), "test");
        const auto g = groups(t, ax);
        for (const char* op : ops) {
          const std::string o(op);
          if (o == "l2" && r.axes.size() > 1) continue;
          for (bool keepdims : {false, true}) {
            Tensor res = run_op(o, t, r.axes, keepdims);
            if (o == "l2" && r.axes.empty()) EXPECT(res.ndim() == 0);
            else EXPECT(res.ndim() == (keepdims ? t.ndim() : t.ndim() - int64_t(ax.size())));
            // Index results are Int64, max, min and median keep the input dtype, and the rest
            // follow floating_result_dtype.
            const DType want = o.rfind("arg", 0) == 0              ? DType::Int64
                               : (o == "max" || o == "min" || o == "median") ? dt
                               : floating_result_dtype(dt);
            EXPECT(res.dtype() == want);
            Tensor r64 = res.to_dtype_raii(DType::Float64);
            const double* got = static_cast<const double*>(r64.getRawData());
            bool ok = r64.numel() == static_cast<int64_t>(g.size());
            for (size_t i = 0; ok && i < g.size(); ++i) {
              const double want_v = naive(o, g[i]);
              const double tol = (dt == DType::Float64 ? 1e-12 : 1e-5) * (1.0 + std::fabs(want_v));
              // Two NaNs count as agreement, so groups whose reference is NaN still pass.
              if (!(std::fabs(got[i] - want_v) <= tol) && !(std::isnan(got[i]) && std::isnan(want_v))) ok = false;
            }
            if (!ok)
              std::fprintf(stderr, "%s mismatch: shape %s axes %s dtype %s layout %c\n", op,
                           shape_to_string(r.shape).c_str(), shape_to_string(r.axes).c_str(),
                           dtype_name(static_cast<int64_t>(dt)), layout);
            EXPECT(ok);
          }
        }
      }
    }
  }
}

static void test_nan_and_edges() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Tensor t = Tensor::empty({2, 4}, DType::Float32);
  // Row 0 holds two NaNs, row 1 holds three tied 5s and a -1, covering NaN propagation and
  // first-index tie breaking.
  const float v[] = {1, float(nan), 3, float(nan), 5, 5, -1, 5};
  std::memcpy(t.getRawData(), v, sizeof v);
  EXPECT(std::isnan(max(t).item<float>({})));
  EXPECT(std::isnan(min(t, {1}, false).item<float>({0})));
  EXPECT(min(t, {1}, false).item<float>({1}) == -1.0f);
  // Flat index 1 is row 0's first NaN.
  EXPECT(argmax(t) == 1);  // the first NaN
  EXPECT(argmin(t, {1}, false).item<int64_t>({0}) == 1);
  EXPECT(argmax(t, {1}, false).item<int64_t>({1}) == 0);  // ties: first index
  EXPECT(std::isnan(median(t, {1}, false).item<float>({0})));
  // Row 1 sorted is -1, 5, 5, 5; the lower middle is 5.
  EXPECT(median(t, {1}, false).item<float>({1}) == 5.0f);
  // Even count: the lower middle value.
  Tensor e = Tensor::empty({4}, DType::Int32);
  const int32_t ev[] = {4, 1, 3, 2};
  std::memcpy(e.getRawData(), ev, sizeof ev);
  // Sorted 1, 2, 3, 4 gives index 1, the value 2.
  EXPECT(median(e).item<int32_t>({}) == 2);
  // Empty reductions.
  Tensor z = Tensor::empty({0, 3}, DType::Float32);
  // Reducing the empty axis leaves outputs with no elements, which ordering reductions refuse,
  // while reducing axis 1 only produces zero outputs and succeeds.
  EXPECT(throws<ValueError>([&] { max(z); }));
  EXPECT(throws<ValueError>([&] { argmin(z, {0}, false); }));
  EXPECT(throws<ValueError>([&] { median(z, {0}, false); }));
  EXPECT(max(z, {1}, false).numel() == 0);
  EXPECT(std::isnan(mean(z).item<float>({})));
  // One element with the n - 1 divisor divides by zero and gives NaN.
  EXPECT(std::isnan(var(Tensor::full({1}, Scalar(2.0), DType::Float64), true).item<double>({})));
  // Axis 0 of length zero sums each of the three columns to 0.
  EXPECT(sum(z, {0}, false).item<float>({2}) == 0.0f);
  // Complex: sums and norms are defined, orderings are not.
  Tensor c = Tensor::full({3}, Scalar(std::complex<double>(3, 4)), DType::Complex128);
  EXPECT(throws<TypeError>([&] { max(c); }));
  EXPECT(throws<TypeError>([&] { argmin(c); }));
  EXPECT(throws<TypeError>([&] { median(c); }));
  EXPECT(l2_norm(c).dtype() == DType::Float64);
  // Each element has magnitude 5, so the norm of three is sqrt(75) = 5 sqrt(3), returned as a real
  // Float64.
  EXPECT(std::fabs(l2_norm(c).item<double>({}) - 5.0 * std::sqrt(3.0)) < 1e-12);
  EXPECT(var(c, false).item<double>({}) == 0.0);
  EXPECT((mean(c).item<std::complex<double>>({}) == std::complex<double>(3, 4)));
  // Bool max is "any".
  Tensor b = Tensor::full({5}, Scalar(false), DType::Bool);
  EXPECT(max(b).item<bool>({}) == false);
  static_cast<bool*>(b.getRawData())[3] = true;
  // With a single true at index 3, max is true and argmax points at that first true.
  EXPECT(max(b).item<bool>({}) == true && argmax(b) == 3);
}

static void test_l2_norm_grad_and_flip() {
  // Rows hold i % 5 - 1, so row 0 is -1, 0, 1, 2 and no row is all zero.
  Tensor x = make({3, 4}, DType::Float64, [](int64_t i) { return double(i % 5) - 1.0; }, 'c');
  auto nr = l2_norm(x, 1, false);
  EXPECT(nr.size() == 2 && nr[0].shape() == IntVec{3} && nr[1].shape() == IntVec{3});
  Tensor g = Tensor::full({3}, Scalar(2.0), DType::Float64);
  Tensor dx = l2_norm_grad(x, g, nr[1], 1);
  Tensor dxk = l2_norm_grad(x, Tensor::full({3, 1}, Scalar(2.0), DType::Float64), l2_norm(x, -1, true)[1], -1);
  for (int64_t i = 0; i < 3; ++i)
    for (int64_t j = 0; j < 4; ++j) {
      // Gradient of the row norm: g times x over that row's norm, with g = 2.
      const double want = 2.0 * x.item<double>({i, j}) / nr[0].item<double>({i});
      EXPECT(std::fabs(dx.item<double>({i, j}) - want) < 1e-12);
      // The keepdims form along axis -1 must give identical bits to the axis-1 form.
      EXPECT(dxk.item<double>({i, j}) == dx.item<double>({i, j}));
    }
  Tensor zero = Tensor::full({2, 2}, Scalar(0.0), DType::Float32);
  Tensor dz = l2_norm_grad(zero, Tensor::full({2}, Scalar(1.0), DType::Float32), l2_norm(zero, 0, false)[1], 0);
  // An all-zero input gives a zero gradient instead of the NaN of 0 / 0.
  EXPECT(dz.item<float>({1, 1}) == 0.0f);
  // A gradient of four elements does not match the three row norms.
  EXPECT(throws<ValueError>([&] { l2_norm_grad(x, Tensor::full({4}, Scalar(1.0), DType::Float64), nr[1], 1); }));
  EXPECT(throws<IndexError>([&] { l2_norm(x, 2, false); }));

  Tensor f = flip(x, {0, -1});
  // Flipping both axes sends (0, 0) to (2, 3).
  EXPECT(f.item<double>({0, 0}) == x.item<double>({2, 3}));
  EXPECT(f.getStorage() != x.getStorage() && f.is_contiguous());
  EXPECT(flip(x, {}).item<double>({1, 2}) == x.item<double>({1, 2}));
  // A repeated axis is a value error, an out-of-range axis an index error.
  EXPECT(throws<ValueError>([&] { flip(x, {1, 1}); }));
  EXPECT(throws<IndexError>([&] { flip(x, {2}); }));
}

int main() {
  test_other_reductions();
  test_nan_and_edges();
  test_l2_norm_grad_and_flip();
  test_sum_table();
  test_sum_complex_and_whole();
  test_axis_errors();
  test_sum_to_shape();
  return test_exit_code("test_reduce");
}
