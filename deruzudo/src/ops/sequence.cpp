// Row moves of the packed-sequence functions. Rows are contiguous runs of
// elements, so a move is one memcpy of the row's bytes whatever the dtype.
#include "korvi/ops/sequence.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "korvi/parallel.h"
#include "op_plan.h"

namespace korvi {

namespace {

// Rejects negative sizes, products that overflow, and any pick outside [0, rows).
void check_layout(const char* op, int64_t rows, int64_t row_len, const IntVec& picks) {
  if (rows < 0 || row_len < 0)
    RaiseValueError(std::string(op) + ": negative row count or length (" + std::to_string(rows) + ", " +
                    std::to_string(row_len) + ")");
  shape_numel({rows, row_len});  // overflow check
  // The picked block of rows gets the same overflow check, since one side of each copy holds that
  // many elements.
  shape_numel({static_cast<int64_t>(picks.size()), row_len});
  for (int64_t p : picks)
    if (p < 0 || p >= rows)
      RaiseIndexError(std::string(op) + ": row " + std::to_string(p) + " is out of range for " + std::to_string(rows) +
                      " rows");
}

// Raises unless have equals want, naming what and both counts.
void check_count(const char* op, const char* what, int64_t have, int64_t want) {
  if (have != want)
    RaiseValueError(std::string(op) + ": " + what + " holds " + std::to_string(have) + " elements, expected " +
                    std::to_string(want));
}

}  // namespace

// Output row i is input row picks[i]; repeated picks copy the same row again. With picks {2, 0}
// and row_len 4, the output holds elements 8..11, then 0..3.
Tensor take_rows(const Tensor& x, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape) {
  const char* op = "take_rows";
  op::check_dense(x, op);
  check_layout(op, rows, row_len, picks);
  // Only the element count is checked, so any shape of x holding rows * row_len elements is
  // accepted.
  check_count(op, "the tensor", x.numel(), rows * row_len);
  const int64_t count = static_cast<int64_t>(picks.size());
  check_count(op, "out_shape", shape_numel(out_shape), count * row_len);
  Tensor out = Tensor::empty(out_shape, x.dtype(), x.device(), false);
  // No picks or zero-length rows leave nothing to copy.
  if (count * row_len == 0) return out;
  // The contiguous copy puts row r at byte r * bytes.
  const Tensor xc = x.contiguous_raii();
  const size_t bytes = static_cast<size_t>(row_len * x.itemsize());
  const char* s = static_cast<const char*>(xc.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  // The grain depends on row length, so short rows are batched per task.
  const int64_t grain = grain_for(row_len);
  // Each i writes its own output row, so the parallel copies never overlap.
  parallel_for(0, count, grain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) std::memcpy(o + i * bytes, s + picks[i] * bytes, bytes);
  });
  return out;
}

// The inverse of take_rows: source row i lands in output row picks[i], and rows that no pick names
// keep fill.
Tensor place_rows(const Tensor& src, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape,
                  const Scalar& fill) {
  const char* op = "place_rows";
  op::check_dense(src, op);
  check_layout(op, rows, row_len, picks);
  const int64_t count = static_cast<int64_t>(picks.size());
  check_count(op, "the tensor", src.numel(), count * row_len);
  check_count(op, "out_shape", shape_numel(out_shape), rows * row_len);
  Tensor out = Tensor::full(out_shape, fill, src.dtype(), src.device());
  // Nothing to place; the filled tensor is the result.
  if (count * row_len == 0) return out;
  const Tensor sc = src.contiguous_raii();
  const size_t bytes = static_cast<size_t>(row_len * src.itemsize());
  const char* s = static_cast<const char*>(sc.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  // In order, so that the last of repeated picks stays.
  for (int64_t i = 0; i < count; ++i) std::memcpy(o + picks[i] * bytes, s + i * bytes, bytes);
  return out;
}

}  // namespace korvi
