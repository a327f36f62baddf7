// Transposed copies: the output runs contiguously along the loop's inner
// dimension while the source runs contiguously along another one (a
// transposed or permuted view made contiguous, or copied into a row-major
// tensor). Walked element by element, every source element of an inner run
// sits on a cache line (and often a page) of its own, and the line is fetched
// again for each of its neighbours; copies of large transposed matrices then
// run at a tenth of the memory's speed. Instead the copy walks tiles of a
// cache line of output by 2 KB of source: the tile's source lines stay in
// cache while it is transposed through registers, eight rows at a time
// (tile_stage.h), and both sides are read or written in runs long enough for
// the prefetchers.
#pragma once
#include <algorithm>
#include <cstdint>

#include "korvi/interrupt.h"
#include "korvi/iterator.h"
#include "korvi/parallel.h"
#include "ops/tile_stage.h"

namespace korvi::copy_detail {

// The loop dimension along which the source (operand 1) of a copy runs with
// stride `src_bytes` while the output (operand 0) runs contiguously (stride
// `dst_bytes`) along the inner dimension and the source's inner stride is a
// cache line or more; -1 when the copy is not such a transpose (then the
// plain element loop is as good).
int transposed_dim(const ElementLoop& loop, int64_t dst_bytes, int64_t src_bytes);

// dst[a * dst_row + b * elem] = src[b * src_col + a * elem] for a < rows,
// b < cols (byte offsets; elem of 1, 2, 4, 8 or 16 bytes).
// With `stream`, see transpose_rows8 (tile_stage.h).
void transpose_tile(const char* src, int64_t src_col, char* dst, int64_t dst_row, int64_t elem, int64_t rows,
                    int64_t cols, bool stream = false);
constexpr int64_t kStreamFrom = int64_t(8) << 20;

// The tile in elements of `src_bytes`: `tile_cols` columns of one cache line
// of output each, `tile_rows` rows of about 2 KB of source each, so the
// prefetchers see long runs on both sides; at most kMaxTileBytes of source.
constexpr int64_t kMaxTileBytes = 32 * 1024;
int64_t tile_cols(int64_t src_bytes);
int64_t tile_rows(int64_t src_bytes);

// Calls tile(dst, src, rows, cols) for every tile of the transposed copy over
// `loop` (j from transposed_dim), with dst and src at the tile's first
// element: `rows` elements along j (contiguous in the source) and `cols`
// along the inner dimension (contiguous in the output). Tiles are split over
// the pool.
template <typename F>
void walk_tiles(const ElementLoop& loop, int j, int64_t src_bytes, int64_t dst_bytes, F&& tile) {
  const int nd = loop.ndim(), in = nd - 1;
  const int64_t tr = tile_rows(src_bytes), tc = tile_cols(src_bytes);
  const int64_t rows = loop.shape()[j], cols = loop.shape()[in];
  const int64_t row_tiles = (rows + tr - 1) / tr, col_tiles = (cols + tc - 1) / tc;
  const int64_t per_outer = row_tiles * col_tiles;
  int64_t outer = 1;
  for (int d = 0; d < nd; ++d)
    if (d != j && d != in) outer *= loop.shape()[d];
  const int64_t tile_bytes = tr * tc * (src_bytes + dst_bytes);
  const int64_t grain = std::max<int64_t>(1, 2 * kParallelBytes / tile_bytes);
  const int64_t per_check = std::max<int64_t>(1, kInterruptBlock / (tr * tc));
  auto run = [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      int64_t o = u / per_outer;
      const int64_t t = u % per_outer, r0 = t / col_tiles * tr, c0 = t % col_tiles * tc;
      char* d = loop.base(0);
      const char* s = loop.base(1);
      // The outer dimensions, innermost first.
      for (int k = nd - 1; k >= 0 && o > 0; --k) {
        if (k == j || k == in) continue;
        const int64_t idx = o % loop.shape()[k];
        o /= loop.shape()[k];
        d += idx * loop.stride(k, 0);
        s += idx * loop.stride(k, 1);
      }
      d += r0 * loop.stride(j, 0) + c0 * loop.stride(in, 0);
      s += r0 * loop.stride(j, 1) + c0 * loop.stride(in, 1);
      tile(d, s, std::min(tr, rows - r0), std::min(tc, cols - c0));
    }
    op::detail::stream_fence();  // the streamed stores of this thread's tiles
  };
  parallel_for_interruptible(0, outer * per_outer, grain, per_check, run);
}

// dst = src of the same dtype (elements of `bytes`) when the loop is a
// transposed copy; false (nothing done) otherwise.
bool copy_transposed(const ElementLoop& loop, int64_t bytes);

// dst (D) = cast of src (S) when the loop is a transposed copy: each tile is
// transposed into a buffer in S and converted row by row from there.
template <typename D, typename S>
bool convert_transposed(const ElementLoop& loop) {
  constexpr int64_t ds = sizeof(D), ss = sizeof(S);
  const int j = transposed_dim(loop, ds, ss);
  if (j < 0) return false;
  const int64_t src_col = loop.stride(loop.ndim() - 1, 1), dst_row = loop.stride(j, 0);
  walk_tiles(loop, j, ss, ds, [&](char* d, const char* s, int64_t rows, int64_t cols) {
    alignas(64) char stage[kMaxTileBytes];
    transpose_tile(s, src_col, stage, cols * ss, ss, rows, cols);
    for (int64_t a = 0; a < rows; ++a) {
      D* o = reinterpret_cast<D*>(d + a * dst_row);
      const S* x = reinterpret_cast<const S*>(stage) + a * cols;
      for (int64_t b = 0; b < cols; ++b) o[b] = cast_value<D>(x[b]);
    }
  });
  return true;
}

}  // namespace korvi::copy_detail
