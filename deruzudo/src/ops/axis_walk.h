// The axis walker of every op that works along one axis (softmax,
// log_softmax, cumsum, the norms, pooling windows, sort). The axis is
// normalised with wrap_axis (korvi/ops/reduce.h), the one normaliser of axes.
//
// Two views of the same walk:
//  - AxisLanes: the lanes of any strided tensor along an axis (every line of
//    elements that differ only in their index along it), for kernels that
//    gather a lane, work on it and scatter it (sort);
//  - memory_split + for_lanes: for a dense operand (row-major or permuted),
//    the split of its memory around the axis into (outer, len, inner), walked
//    in work items of (outer index, block of inner columns), so a kernel reads
//    `len` rows of up to kLaneBlock contiguous columns and vectorises across
//    the columns (softmax over a non-innermost axis) or, with inner == 1,
//    reads each lane as one contiguous run.
#pragma once
#include <algorithm>
#include <cstdint>

#include "korvi/ops/reduce.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"

namespace korvi::op {

class AxisLanes {
 public:
  // `axis` already normalised; a 0-d tensor has one lane of one element.
  AxisLanes(const Tensor& t, int64_t axis);
  int64_t count() const { return count_; }    // number of lanes
  int64_t length() const { return length_; }  // elements per lane
  int64_t stride() const { return stride_; }  // element stride along the axis
  // Element offset (from the first element) of lane `lane`'s first element.
  int64_t offset(int64_t lane) const {
    int64_t off = 0;
    for (size_t d = sizes_.size(); d-- > 0;) {
      off += (lane % sizes_[d]) * strides_[d];
      lane /= sizes_[d];
    }
    return off;
  }
  // f(first lane, end lane) over the pool; one lane moves `lane_bytes` bytes
  // at `cost` per byte.
  template <typename F>
  void parallel(int64_t lane_bytes, Cost cost, F&& f) const {
    parallel_for_cost(0, count_, lane_bytes, cost, [&](int64_t b, int64_t e) { f(b, e); });
  }

 private:
  int64_t count_ = 1, length_ = 1, stride_ = 0;
  IntVec sizes_, strides_;  // the other dimensions, outermost first
};

struct AxisSplit {
  int64_t outer = 1, len = 1, inner = 1;
};

// The split of `axis` in the memory order of a dense tensor (dimensions by
// decreasing stride): for a row-major tensor the plain split, for a
// transposed one the split of its memory, so no copy is needed.
AxisSplit memory_split(const Tensor& t, int64_t axis);

// `t` when it is one dense block (row-major or permuted), else a row-major copy.
Tensor dense_layout(const Tensor& t);

// Columns of one work item of for_lanes: small enough to stay in the
// first-level cache with a few rows of accumulators.
constexpr int64_t kLaneBlock = 1024;

// The narrowest column block for_lanes makes: a few cache lines of each row.
constexpr int64_t kMinLaneBlock = 64;

// Work items over the pool: f(outer index, first inner column, end column).
// With inner == 1 each item is one whole lane. Each element of an item moves
// `element_bytes` bytes (every operand read and written) at `cost` per byte.
// Blocks narrow (down to kMinLaneBlock) until there is an item per thread:
// 1000 x 4096 down its columns made four items of 1024 columns, which left
// half of eight threads idle. No further: a narrower block reads fewer bytes
// of each row's memory page, and two items of 256 per thread were slower
// than one of 512. A kernel computes each column on its own, so the split
// never changes a result.
template <typename F>
void for_lanes(const AxisSplit& s, int64_t element_bytes, Cost cost, F f) {
  int64_t cols = 1;
  if (s.inner != 1) {
    cols = kLaneBlock;
    const int64_t wanted = int64_t(get_num_threads());
    while (cols > kMinLaneBlock && s.outer * ((s.inner + cols - 1) / cols) < wanted) cols /= 2;
  }
  const int64_t nblk = (s.inner + cols - 1) / cols;
  const int64_t items = s.outer * nblk;
  const int64_t per_item = std::max<int64_t>(1, s.len * std::min(cols, s.inner));
  parallel_for_cost(0, items, per_item * element_bytes, cost, [&](int64_t b, int64_t e) {
    for (int64_t it = b; it < e; ++it) {
      const int64_t o = it / nblk, j0 = (it % nblk) * cols;
      f(o, j0, std::min(s.inner, j0 + cols));
    }
  });
}

}  // namespace korvi::op
