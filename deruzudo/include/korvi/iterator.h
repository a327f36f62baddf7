// The strided N-d element iterator. One output and up to three inputs; inputs
// broadcast to the output's shape. Dimensions are ordered so that the innermost
// one has the smallest output stride, size-1 dimensions are dropped and
// neighbouring dimensions that are contiguous for every operand are merged, so
// a contiguous operation becomes one flat loop. Loops that carry enough memory
// traffic (parallel_grain in parallel.h) are split over the thread pool.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "korvi/interrupt.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"

namespace korvi {

constexpr int kMaxIterOps = 4;

IntVec broadcast_shapes(const IntVec& a, const IntVec& b);
// Strides (in elements) of `t` seen through a broadcast to `shape`: 0 in the
// broadcast dimensions. Throws when t's shape does not broadcast to `shape`.
IntVec broadcast_strides(const Tensor& t, const IntVec& shape);

class ElementLoop {
 public:
  // `out` and the inputs; inputs broadcast to out's shape.
  ElementLoop(const Tensor& out, std::initializer_list<const Tensor*> inputs);
  // General form over raw operands: base pointers and byte strides laid out per
  // operand for `shape` (used for foreign memory).
  ElementLoop(const IntVec& shape, std::vector<char*> bases, std::vector<IntVec> byte_strides);

  int64_t numel() const { return numel_; }
  int nops() const { return nops_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  // True when every operand is walked with stride equal to `sizes[i]` in one
  // flat loop.
  bool is_flat_contiguous(const int64_t* sizes) const;

  // f(char** ptrs, const int64_t* inner_byte_strides, int64_t n) over linear
  // elements [begin, end) of the coalesced iteration space.
  template <typename F>
  void for_range(int64_t begin, int64_t end, F& f) const {
    if (begin >= end) return;
    const int nd = ndim();
    std::array<char*, kMaxIterOps> ptrs{};
    std::array<int64_t, kMaxIterOps> inner{};
    if (nd == 0) {
      for (int k = 0; k < nops_; ++k) ptrs[k] = base_[k];
      f(ptrs.data(), inner.data(), 1);
      return;
    }
    std::array<int64_t, 16> idx_small{};
    std::vector<int64_t> idx_big;
    int64_t* idx = idx_small.data();
    if (nd > 16) {
      idx_big.assign(nd, 0);
      idx = idx_big.data();
    }
    int64_t rem = begin;
    for (int d = nd - 1; d >= 0; --d) {
      idx[d] = rem % shape_[d];
      rem /= shape_[d];
    }
    for (int k = 0; k < nops_; ++k) inner[k] = strides_[nd - 1][k];
    int64_t pos = begin;
    while (pos < end) {
      for (int k = 0; k < nops_; ++k) {
        char* p = base_[k];
        for (int d = 0; d < nd; ++d) p += idx[d] * strides_[d][k];
        ptrs[k] = p;
      }
      int64_t n = shape_[nd - 1] - idx[nd - 1];
      if (n > end - pos) n = end - pos;
      f(ptrs.data(), inner.data(), n);
      pos += n;
      idx[nd - 1] += n;
      for (int d = nd - 1; d > 0 && idx[d] >= shape_[d]; --d) {
        idx[d] = 0;
        ++idx[d - 1];
      }
    }
  }

  // Runs f over all elements, threaded above the element count that moves
  // kParallelBytes through all operands at `cost` (parallel_grain in
  // parallel.h; memory-bound by default). Loops longer than kInterruptBlock
  // run block by block with an interrupt point between blocks (a broadcast
  // input can make a loop far longer than any memory).
  template <typename F>
  void run(F&& f, Cost cost = Cost::Memory) const {
    if (numel_ == 0) return;
    const int64_t grain = parallel_grain(item_bytes_, cost);
    const bool serial = numel_ < grain || get_num_threads() <= 1 || in_parallel_region();
    const int64_t block = in_parallel_region() ? numel_ : kInterruptBlock;
    for (int64_t b = 0; b < numel_;) {
      const int64_t e = numel_ - b > block ? b + block : numel_;
      if (serial) {
        for_range(b, e, f);
      } else {
        parallel_for(b, e, grain, [&](int64_t lo, int64_t hi) { for_range(lo, hi, f); });
      }
      b = e;
      if (b < numel_) interrupt_point();
    }
  }

  const IntVec& shape() const { return shape_; }
  // Byte strides of operand k along coalesced dimension d, and its first element.
  int64_t stride(int d, int k) const { return strides_[d][k]; }
  char* base(int k) const { return base_[k]; }

 private:
  void build(const IntVec& shape, std::vector<IntVec> byte_strides);

  int nops_ = 0;
  int64_t numel_ = 0;
  int64_t item_bytes_ = 1;  // bytes one element moves through all operands
  IntVec shape_;  // coalesced, innermost last
  std::vector<std::array<int64_t, kMaxIterOps>> strides_;  // per dim, per operand, bytes
  std::array<char*, kMaxIterOps> base_{};
};

// The typed loops over an ElementLoop (and the flat whole-tensor loops) live
// in the kernels' loop layer, src/ops/loops.h.

}  // namespace korvi
