// Filled tensors, ranges and identity matrices. Values are computed in double
// and converted once to the element type (docs/dtypes.md, "Casts").
#include "korvi/ops/creation.h"

#include <cmath>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/parallel.h"

namespace korvi {

namespace {

// Largest element count a range may ask for before allocation is tried; keeps
// double-to-integer conversions of absurd counts defined.
constexpr double kMaxRangeCount = 9.0e15;

// Writes f(i) (a double) into element i of the contiguous tensor t.
template <typename F>
void fill_linear(Tensor& t, F f) {
  // Splits the contiguous element range across the pool. Each element gets f(i), computed in
  // double and cast once to T, so fill functions never see the element type.
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = static_cast<T*>(t.getRawData());
    parallel_for(0, t.numel(), kParallelGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) p[i] = cast_value<T>(f(i));
    });
  });
}

void check_finite(double v, const char* op, const char* what) {
  if (!std::isfinite(v))
    RaiseValueError(std::string(op) + ": " + what + " must be finite, got " + std::to_string(v));
}

// The bounds and step of arange and range: finite, and a step that moves.
void check_stepped_range(double start, double end, double step, const char* op) {
  check_finite(start, op, "start");
  check_finite(end, op, "end");
  check_finite(step, op, "step");
  if (step == 0) RaiseValueError(std::string(op) + ": step must not be zero");
}

// The negated test also rejects a NaN count. Counts at or below zero give an empty range, and
// positive counts truncate toward zero.
int64_t checked_count(double count, const char* op) {
  if (!(count <= kMaxRangeCount))
    RaiseValueError(std::string(op) + ": the range has too many elements (" + std::to_string(count) + ")");
  return count > 0 ? static_cast<int64_t>(count) : 0;
}

Tensor alloc_tensor(const IntVec& shape, int64_t dev, DType dt, bool zero) {
  return Tensor::empty(shape, dt, dev, zero);
}

}  // namespace

// Code -1 takes the source dtype when one is given (source >= 0) and raises otherwise. Any other
// code must pass dtype_valid.
DType creation_dtype(int64_t code, const char* op, int source) {
  if (code == -1) {
    if (source >= 0) return static_cast<DType>(source);
    RaiseValueError(std::string(op) +
                    ": dtype -1 asks for a source's dtype, and there is none here; give a dtype code from 0 to 10");
  }
  if (!dtype_valid(code))
    RaiseValueError(std::string(op) + ": invalid dtype code " + std::to_string(code) + " (valid: 0 to 10)");
  return static_cast<DType>(code);
}

Tensor full(const IntVec& shape, const Scalar& value, int64_t dev, int64_t dtype, DType value_dtype) {
  // With dtype -1, full takes the dtype of the fill value.
  const DType dt = creation_dtype(dtype, "full", static_cast<int>(value_dtype));
  return Tensor::full(shape, value, dt, dev);
}

Tensor ones(const IntVec& shape, int64_t dev, int64_t dtype) {
  return Tensor::full(shape, Scalar(int64_t{1}), creation_dtype(dtype, "ones"), dev);
}

Tensor zeros(const IntVec& shape, int64_t dev, int64_t dtype) {
  return alloc_tensor(shape, dev, creation_dtype(dtype, "zeros"), true);
}

Tensor empty(const IntVec& shape, int64_t dev, int64_t dtype) {
  // empty requests a zero-filled allocation, as zeros does.
  return alloc_tensor(shape, dev, creation_dtype(dtype, "empty"), true);
}

Tensor arange(double start, double end, double step, int64_t dev, int64_t dtype) {
  const DType dt = creation_dtype(dtype, "arange");
  check_stepped_range(start, end, step, "arange");
  // The end is excluded: start 0, end 1 and step 0.3 give ceil(3.33) = 4 elements, namely 0, 0.3,
  // 0.6 and 0.9. A step pointing away from end gives a negative count and so an empty tensor.
  const int64_t n = checked_count(std::ceil((end - start) / step), "arange");
  Tensor t = alloc_tensor({n}, dev, dt, false);
  fill_linear(t, [&](int64_t i) { return start + static_cast<double>(i) * step; });
  return t;
}

Tensor range(double start, double end, double step, int64_t dev, int64_t dtype) {
  const DType dt = creation_dtype(dtype, "range");
  check_stepped_range(start, end, step, "range");
  const double q = (end - start) / step;
  // The end is included when it falls on a step: start 0, end 1 and step 0.5 give q = 2 and 3
  // elements, namely 0, 0.5 and 1. A negative q, a step pointing away from end, gives an empty
  // tensor.
  const int64_t n = q < 0 ? 0 : checked_count(std::floor(q) + 1, "range");
  Tensor t = alloc_tensor({n}, dev, dt, false);
  fill_linear(t, [&](int64_t i) { return start + static_cast<double>(i) * step; });
  return t;
}

Tensor linspace(double start, double end, int64_t steps, int64_t dev, int64_t dtype) {
  const DType dt = creation_dtype(dtype, "linspace");
  check_finite(start, "linspace", "start");
  check_finite(end, "linspace", "end");
  if (steps < 0) RaiseValueError("linspace: steps must not be negative, got " + std::to_string(steps));
  Tensor t = alloc_tensor({steps}, dev, dt, false);
  const double delta = steps > 1 ? (end - start) / static_cast<double>(steps - 1) : 0.0;
  // The last element is set to end exactly instead of start + (steps - 1) * delta, which rounding
  // can miss. A single step yields start alone, since delta is then 0.
  fill_linear(t, [&](int64_t i) { return i == steps - 1 && steps > 1 ? end : start + static_cast<double>(i) * delta; });
  return t;
}

Tensor logspace(double start, double end, int64_t steps, double base, int64_t dev, int64_t dtype) {
  const DType dt = creation_dtype(dtype, "logspace");
  check_finite(start, "logspace", "start");
  check_finite(end, "logspace", "end");
  // Only a NaN base is refused; the exponents follow the same spacing as linspace, with the last
  // one pinned to end.
  if (std::isnan(base)) RaiseValueError("logspace: base must not be NaN");
  if (steps < 0) RaiseValueError("logspace: steps must not be negative, got " + std::to_string(steps));
  Tensor t = alloc_tensor({steps}, dev, dt, false);
  const double delta = steps > 1 ? (end - start) / static_cast<double>(steps - 1) : 0.0;
  fill_linear(t, [&](int64_t i) {
    const double e = i == steps - 1 && steps > 1 ? end : start + static_cast<double>(i) * delta;
    return std::pow(base, e);
  });
  return t;
}

Tensor eye(int64_t rows, int64_t offset, int64_t dev, int64_t dtype) {
  const DType dt = creation_dtype(dtype, "eye");
  if (rows < 0) RaiseValueError("eye: rows must not be negative, got " + std::to_string(rows));
  Tensor t = alloc_tensor({rows, rows}, dev, dt, true);
  // Example: rows 3 and offset 1 set (0, 1) and (1, 2). An offset at or beyond ±rows leaves the
  // all-zero matrix.
  if (offset >= rows || offset <= -rows) return t;  // the diagonal lies outside
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = static_cast<T*>(t.getRawData());
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t j = i + offset;
      // The bounds test skips the rows whose diagonal entry falls outside the matrix for a nonzero
      // offset.
      if (j >= 0 && j < rows) p[i * rows + j] = cast_value<T>(int64_t{1});
    }
  });
  return t;
}

}  // namespace korvi
