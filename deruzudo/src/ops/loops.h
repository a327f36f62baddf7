// The typed loop layer every element-wise kernel runs on: contiguous inner
// loops (compiled for the baseline and for AVX2), loops over the strided
// iterator with contiguous and broadcast fast paths, and whole-tensor loops
// that take one flat loop over memory whenever the operands allow it.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>

#include "korvi/cpu_features.h"
#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "tile_stage.h"

namespace korvi::op {

// ---- contiguous inner loops ------------------------------------------------------
// Each contiguous loop exists twice on x86-64: for the baseline instruction set
// and for AVX2, picked at run time, so the library runs on any x86-64 and uses
// the wider vectors where the processor has them. The two give identical
// results (no contraction into fused multiply-add).
#ifdef KORVI_X86_CLONES
#define KORVI_EW_CLONES 1
#define KORVI_EW_AVX2 KORVI_TARGET_AVX2
#endif

#define KORVI_EW_CONTIG(NAME, PARAMS, ARGS, BODY)                         \
  template <typename Out, typename A, typename B, typename Op>             \
  void NAME##_base PARAMS { BODY }                                         \
  KORVI_EW_IF_CLONES(template <typename Out, typename A, typename B, typename Op> \
                     KORVI_EW_AVX2 void NAME##_avx2 PARAMS { BODY })      \
  template <typename Out, typename A, typename B, typename Op>             \
  inline void NAME PARAMS {                                                \
    KORVI_EW_IF_CLONES(if (cpu::has_avx2()) return NAME##_avx2<Out, A, B, Op> ARGS;) \
    NAME##_base<Out, A, B, Op> ARGS;                                       \
  }
#ifdef KORVI_EW_CLONES
#define KORVI_EW_IF_CLONES(...) __VA_ARGS__
#else
#define KORVI_EW_IF_CLONES(...)
#endif

// out[i] = op(a[i]) (B unused)
KORVI_EW_CONTIG(contig1, (Out* o, const A* a, int64_t n, const Op& op), (o, a, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(op(static_cast<compute_t<A>>(a[i])));)
// out[i] = op(a[i], b[i])
KORVI_EW_CONTIG(contig2, (Out* o, const A* a, const B* b, int64_t n, const Op& op), (o, a, b, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] =
                    static_cast<Out>(op(static_cast<compute_t<A>>(a[i]), static_cast<compute_t<B>>(b[i])));)
// out[i] = op(a[i], b)
KORVI_EW_CONTIG(contig2_bs, (Out* o, const A* a, compute_t<B> b, int64_t n, const Op& op), (o, a, b, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(op(static_cast<compute_t<A>>(a[i]), b));)
// out[i] = op(a, b[i])
KORVI_EW_CONTIG(contig2_as, (Out* o, compute_t<A> a, const B* b, int64_t n, const Op& op), (o, a, b, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(op(a, static_cast<compute_t<B>>(b[i])));)

// ---- transposed operands ------------------------------------------------------------
// A 2-D loop where an operand runs across the inner dimension with a stride of
// a cache line or more while its outer stride is the smaller one (a
// column-major operand against row-major ones) reads one element per cache
// line; a whole inner run touches more lines than L1 holds, so every line is
// fetched again for each of its neighbouring elements. Walking kTileRows x
// kTileCols tiles instead uses each such line up while it is still in L1; the
// other operands still see contiguous runs of kTileCols.
constexpr int64_t kTileRows = 8, kTileCols = 256;

inline bool tiles_pay(const ElementLoop& loop) {
  // Shorter inner runs keep their lines in L1 (32 KB) from one row to the next.
  constexpr int64_t kL1Lines = 32 * 1024 / 64;
  if (loop.ndim() != 2 || loop.shape()[1] <= kL1Lines || loop.shape()[0] < 2) return false;
  for (int k = 0; k < loop.nops(); ++k) {
    const int64_t in = loop.stride(1, k) < 0 ? -loop.stride(1, k) : loop.stride(1, k);
    const int64_t out = loop.stride(0, k) < 0 ? -loop.stride(0, k) : loop.stride(0, k);
    if (in >= 64 && out < in) return true;
  }
  return false;
}

// The input of a 2-D loop that run_tiled can stage, or -1: the output runs
// contiguously along the inner dimension and the input's rows lie one element
// apart while its inner stride is a cache line or more. Staging turns its
// one-element-per-line reads into a register transpose, so it pays for short
// inner runs too.
inline int staged_operand(const ElementLoop& loop, const int64_t* elem_bytes) {
  if (loop.ndim() != 2 || loop.stride(1, 0) != elem_bytes[0]) return -1;
  for (int k = 1; k < loop.nops(); ++k) {
    const int64_t in = loop.stride(1, k) < 0 ? -loop.stride(1, k) : loop.stride(1, k);
    if (loop.stride(0, k) == elem_bytes[k] && in >= 64 && (elem_bytes[k] == 4 || elem_bytes[k] == 8)) return k;
  }
  return -1;
}

// f(ptrs, inner byte strides, n) as in ElementLoop::run, called on the row
// pieces of each tile; blocks of kTileRows rows are split over the pool.
// Operand `staged` (from staged_operand, with the operands' element sizes) is
// staged for each full tile: read a column of kTileRows elements at a time and
// written out as contiguous rows, so f gets contiguous runs for every operand.
template <typename F>
void run_tiled(const ElementLoop& loop, int64_t grain, F&& f, const int64_t* elem_bytes = nullptr,
               int staged = -1) {
  static_assert(kTileRows == 8, "stage_rows8 stages tiles of 8 rows");
  const int64_t rows = loop.shape()[0], cols = loop.shape()[1], nops = loop.nops();
  std::array<int64_t, kMaxIterOps> inner{};
  for (int k = 0; k < nops; ++k) inner[k] = loop.stride(1, k);
  const int64_t blocks = (rows + kTileRows - 1) / kTileRows;
  auto walk = [&](int64_t b0, int64_t b1) {
    std::array<char*, kMaxIterOps> p{};
    alignas(64) char stage[kTileRows * kTileCols * 8];
    std::array<int64_t, kMaxIterOps> staged_inner = inner;
    if (staged >= 0) staged_inner[staged] = elem_bytes[staged];
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t r0 = b * kTileRows, r1 = std::min(rows, r0 + kTileRows);
      const bool stage_tile = staged >= 0 && r1 - r0 == kTileRows;
      for (int64_t c0 = 0; c0 < cols; c0 += kTileCols) {
        const int64_t w = std::min(kTileCols, cols - c0);
        if (stage_tile)
          detail::stage_rows8(loop.base(staged) + r0 * loop.stride(0, staged) + c0 * inner[staged], inner[staged],
                              elem_bytes[staged], w, stage);
        for (int64_t r = r0; r < r1; ++r) {
          for (int k = 0; k < nops; ++k) p[k] = loop.base(k) + r * loop.stride(0, k) + c0 * inner[k];
          if (stage_tile) {
            p[staged] = stage + (r - r0) * w * elem_bytes[staged];
            f(p.data(), staged_inner.data(), w);
          } else {
            f(p.data(), inner.data(), w);
          }
        }
      }
    }
  };
  // Long walks stop on an interrupt between blocks of about kInterruptBlock
  // elements, as ElementLoop::run does.
  const int64_t block_grain = std::max<int64_t>(1, grain / (kTileRows * cols));
  const int64_t blocks_per_check = std::max<int64_t>(1, kInterruptBlock / (kTileRows * cols));
  parallel_for_interruptible(0, blocks, block_grain, blocks_per_check, walk);
}

// ---- typed loops ----------------------------------------------------------------
// op receives compute-type values (bfloat16 arrives as float) and returns the
// compute type of Out.
template <typename Out, typename In, typename Op>
void map1(const ElementLoop& loop, Op op, Cost cost = Cost::Memory) {
  using CI = compute_t<In>;
  loop.run([&](char** p, const int64_t* s, int64_t n) {
    if (s[0] == sizeof(Out) && s[1] == sizeof(In)) {
      contig1<Out, In, In, Op>(reinterpret_cast<Out*>(p[0]), reinterpret_cast<const In*>(p[1]), n, op);
    } else {
      char* o = p[0];
      const char* a = p[1];
      for (int64_t i = 0; i < n; ++i, o += s[0], a += s[1])
        *reinterpret_cast<Out*>(o) = static_cast<Out>(op(static_cast<CI>(*reinterpret_cast<const In*>(a))));
    }
  }, cost);
}

template <typename Out, typename A, typename B, typename Op>
void map2(const ElementLoop& loop, Op op, Cost cost = Cost::Memory) {
  using CA = compute_t<A>;
  using CB = compute_t<B>;
  auto inner = [&](char** p, const int64_t* s, int64_t n) {
    Out* o = reinterpret_cast<Out*>(p[0]);
    if (s[0] == sizeof(Out) && s[1] == sizeof(A) && s[2] == sizeof(B)) {
      contig2<Out, A, B, Op>(o, reinterpret_cast<const A*>(p[1]), reinterpret_cast<const B*>(p[2]), n, op);
    } else if (s[0] == sizeof(Out) && s[1] == sizeof(A) && s[2] == 0) {
      contig2_bs<Out, A, B, Op>(o, reinterpret_cast<const A*>(p[1]),
                                static_cast<CB>(*reinterpret_cast<const B*>(p[2])), n, op);
    } else if (s[0] == sizeof(Out) && s[1] == 0 && s[2] == sizeof(B)) {
      contig2_as<Out, A, B, Op>(o, static_cast<CA>(*reinterpret_cast<const A*>(p[1])),
                                reinterpret_cast<const B*>(p[2]), n, op);
    } else {
      char* oc = p[0];
      const char* a = p[1];
      const char* b = p[2];
      for (int64_t i = 0; i < n; ++i, oc += s[0], a += s[1], b += s[2])
        *reinterpret_cast<Out*>(oc) = static_cast<Out>(op(static_cast<CA>(*reinterpret_cast<const A*>(a)),
                                                          static_cast<CB>(*reinterpret_cast<const B*>(b))));
    }
  };
  static constexpr int64_t kElemBytes[] = {sizeof(Out), sizeof(A), sizeof(B)};
  const int staged = staged_operand(loop, kElemBytes);
  if (tiles_pay(loop) || (staged >= 0 && loop.shape()[0] >= kTileRows && loop.shape()[1] >= 16)) {
    run_tiled(loop, parallel_grain(sizeof(Out) + sizeof(A) + sizeof(B), cost), inner, kElemBytes, staged);
    return;
  }
  loop.run(inner, cost);
}

// ---- whole-tensor loops -------------------------------------------------------------
// These take the work's Cost; it becomes the item count that moves
// kParallelBytes (less for costlier work) through the operands, so a float64
// add threads from far fewer elements than a bool compare would. The default
// is memory-bound, as in ElementLoop::run.

// True when `t` covers the same memory positions as `out` element for element:
// the same shape and layout, and `out` one dense block (so the operation can
// run as one flat loop over memory order).
inline bool flat_like(const Tensor& out, const Tensor& t) {
  if (t.shape() != out.shape()) return false;
  if (t.strides() == out.strides()) return true;
  return t.is_contiguous() && out.is_contiguous();
}
inline bool flat_out(const Tensor& out) { return out.is_contiguous() || out.is_non_overlapping_and_dense(); }

// Splits n flat elements, each moving `bytes_per_item` bytes at `cost`, over
// the pool.
template <typename F>
void flat_run(int64_t n, Cost cost, int64_t bytes_per_item, F&& f) {
  const int64_t grain = parallel_grain(bytes_per_item, cost);
  if (n < 2 * grain || get_num_threads() <= 1 || in_parallel_region()) {
    f(int64_t(0), n);
    return;
  }
  parallel_for(0, n, grain, [&](int64_t b, int64_t e) { f(b, e); });
}

// out = op(a), a broadcast to out's shape.
template <typename Out, typename In, typename Op>
void run1(const Tensor& out, const Tensor& a, Op op, Cost cost = Cost::Memory) {
  if (flat_out(out) && flat_like(out, a)) {
    Out* o = static_cast<Out*>(out.getRawData());
    const In* pa = static_cast<const In*>(a.getRawData());
    flat_run(out.numel(), cost, sizeof(Out) + sizeof(In),
             [&](int64_t b, int64_t e) { contig1<Out, In, In, Op>(o + b, pa + b, e - b, op); });
    return;
  }
  ElementLoop loop(out, {&a});
  map1<Out, In>(loop, op, cost);
}

// out = op(a, b), both broadcast to out's shape.
template <typename Out, typename A, typename B, typename Op>
void run2(const Tensor& out, const Tensor& a, const Tensor& b, Op op, Cost cost = Cost::Memory) {
  if (flat_out(out)) {
    const bool fa = flat_like(out, a), fb = flat_like(out, b);
    Out* o = static_cast<Out*>(out.getRawData());
    if (fa && fb) {
      const A* pa = static_cast<const A*>(a.getRawData());
      const B* pb = static_cast<const B*>(b.getRawData());
      flat_run(out.numel(), cost, sizeof(Out) + sizeof(A) + sizeof(B),
               [&](int64_t s, int64_t e) { contig2<Out, A, B, Op>(o + s, pa + s, pb + s, e - s, op); });
      return;
    }
    if (fa && b.numel() == 1 && b.ndim() <= out.ndim()) {
      const A* pa = static_cast<const A*>(a.getRawData());
      const compute_t<B> vb = static_cast<compute_t<B>>(*static_cast<const B*>(b.getRawData()));
      flat_run(out.numel(), cost, sizeof(Out) + sizeof(A),
               [&](int64_t s, int64_t e) { contig2_bs<Out, A, B, Op>(o + s, pa + s, vb, e - s, op); });
      return;
    }
    if (fb && a.numel() == 1 && a.ndim() <= out.ndim()) {
      const compute_t<A> va = static_cast<compute_t<A>>(*static_cast<const A*>(a.getRawData()));
      const B* pb = static_cast<const B*>(b.getRawData());
      flat_run(out.numel(), cost, sizeof(Out) + sizeof(B),
               [&](int64_t s, int64_t e) { contig2_as<Out, A, B, Op>(o + s, va, pb + s, e - s, op); });
      return;
    }
  }
  ElementLoop loop(out, {&a, &b});
  map2<Out, A, B>(loop, op, cost);
}

template <typename Out, typename A, typename B, typename C, typename Op>
void map3(const ElementLoop& loop, Op op) {
  loop.run([&](char** p, const int64_t* s, int64_t n) {
    char* o = p[0];
    const char* a = p[1];
    const char* b = p[2];
    const char* c = p[3];
    if (s[0] == sizeof(Out) && s[1] == sizeof(A) && s[2] == sizeof(B) && s[3] == sizeof(C)) {
      Out* oo = reinterpret_cast<Out*>(o);
      const A* aa = reinterpret_cast<const A*>(a);
      const B* bb = reinterpret_cast<const B*>(b);
      const C* cc = reinterpret_cast<const C*>(c);
      for (int64_t i = 0; i < n; ++i)
        oo[i] = static_cast<Out>(op(static_cast<compute_t<A>>(aa[i]), static_cast<compute_t<B>>(bb[i]),
                                    static_cast<compute_t<C>>(cc[i])));
      return;
    }
    for (int64_t i = 0; i < n; ++i, o += s[0], a += s[1], b += s[2], c += s[3])
      *reinterpret_cast<Out*>(o) =
          static_cast<Out>(op(static_cast<compute_t<A>>(*reinterpret_cast<const A*>(a)),
                              static_cast<compute_t<B>>(*reinterpret_cast<const B*>(b)),
                              static_cast<compute_t<C>>(*reinterpret_cast<const C*>(c))));
  });
}

}  // namespace korvi::op
