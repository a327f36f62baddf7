/*
 * Builds the two axis walks: AxisLanes folds every non-axis dimension of a strided tensor into as
 * few (size, stride) pairs as it can, memory_split orders dimensions by decreasing stride and
 * multiplies them into outer, len and inner around the axis, and dense_layout gives memory_split
 * the dense operand it expects.
 */
#include "axis_walk.h"

#include <vector>

namespace korvi::op {

AxisLanes::AxisLanes(const Tensor& t, int64_t axis) {
  const IntVec& sh = t.shape();
  const IntVec& st = t.strides();
  for (int64_t d = 0; d < static_cast<int64_t>(sh.size()); ++d) {
    if (d == axis) {
      length_ = sh[d];
      stride_ = st[d];
    } else if (sh[d] != 1) {
      // Neighbours contiguous with each other walk as one dimension.
      if (!sizes_.empty() && strides_.back() == st[d] * sh[d]) {
        sizes_.back() *= sh[d];
        strides_.back() = st[d];
      } else {
        sizes_.push_back(sh[d]);
        strides_.push_back(st[d]);
      }
    }
  }
  count_ = 1;
  for (int64_t s : sizes_) count_ *= s;
  // An empty axis leaves no lanes at all, however many the other dimensions hold.
  if (length_ == 0) count_ = 0;
}

AxisSplit memory_split(const Tensor& t, int64_t axis) {
  const IntVec& sh = t.shape();
  const IntVec& st = t.strides();
  std::vector<int> perm(sh.size());
  for (size_t d = 0; d < perm.size(); ++d) perm[d] = static_cast<int>(d);
  // Stable, so dimensions of equal stride, such as size-1 ones, keep their dimension order.
  std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) { return st[a] > st[b]; });
  AxisSplit s;
  bool seen = false;
  for (int d : perm) {
    if (d == axis) {
      s.len = sh[d];
      seen = true;
    } else if (!seen) {
      s.outer *= sh[d];
    } else {
      s.inner *= sh[d];
    }
  }
  return s;
}

Tensor dense_layout(const Tensor& t) {
  return t.is_contiguous() || t.is_non_overlapping_and_dense() ? t : t.contiguous_raii();
}

}  // namespace korvi::op
