#include "copy_tiles.h"

#include <algorithm>
#include <cstring>

#include "ops/tile_stage.h"

namespace korvi::copy_detail {

namespace {

constexpr int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The tile element by element, for any element size; columns outermost, so
// the source is read in runs along its contiguous dimension.
template <int64_t E>
void transpose_scalar(const char* src, int64_t src_col, char* dst, int64_t dst_row, int64_t r0, int64_t rows,
                      int64_t cols) {
  for (int64_t b = 0; b < cols; ++b) {
    const char* s = src + b * src_col;
    char* d = dst + b * E;
    for (int64_t a = r0; a < rows; ++a) std::memcpy(d + a * dst_row, s + a * E, E);
  }
}

}  // namespace

int64_t tile_cols(int64_t src_bytes) { return std::clamp<int64_t>(64 / src_bytes, 8, 64); }

int64_t tile_rows(int64_t src_bytes) {
  return std::clamp<int64_t>(2048 / src_bytes, 8, kMaxTileBytes / (src_bytes * tile_cols(src_bytes)));
}

int transposed_dim(const ElementLoop& loop, int64_t dst_bytes, int64_t src_bytes) {
  const int nd = loop.ndim();
  if (loop.nops() != 2 || nd < 2) return -1;
  if (src_bytes != 1 && src_bytes != 2 && src_bytes != 4 && src_bytes != 8 && src_bytes != 16) return -1;
  if (loop.stride(nd - 1, 0) != dst_bytes || abs64(loop.stride(nd - 1, 1)) < 64) return -1;
  // Too short an inner run, or too few rows to stage, and the tiles save
  // nothing over the plain loop.
  if (loop.shape()[nd - 1] < 8) return -1;
  for (int d = nd - 2; d >= 0; --d)
    if (loop.stride(d, 1) == src_bytes) return loop.shape()[d] >= 8 ? d : -1;
  return -1;
}

void transpose_tile(const char* src, int64_t src_col, char* dst, int64_t dst_row, int64_t elem, int64_t rows,
                    int64_t cols, bool stream) {
  int64_t r0 = 0;
  if (elem == 4 || elem == 8)
    for (; r0 + 8 <= rows; r0 += 8)
      op::detail::transpose_rows8(src + r0 * elem, src_col, elem, cols, dst + r0 * dst_row, dst_row, stream);
  if (r0 == rows) return;
  switch (elem) {
    case 1: return transpose_scalar<1>(src, src_col, dst, dst_row, r0, rows, cols);
    case 2: return transpose_scalar<2>(src, src_col, dst, dst_row, r0, rows, cols);
    case 4: return transpose_scalar<4>(src, src_col, dst, dst_row, r0, rows, cols);
    case 8: return transpose_scalar<8>(src, src_col, dst, dst_row, r0, rows, cols);
    default: return transpose_scalar<16>(src, src_col, dst, dst_row, r0, rows, cols);
  }
}

bool copy_transposed(const ElementLoop& loop, int64_t bytes) {
  const int j = transposed_dim(loop, bytes, bytes);
  if (j < 0) return false;
  const int64_t src_col = loop.stride(loop.ndim() - 1, 1), dst_row = loop.stride(j, 0);
  // Outputs of several megabytes leave the caches before anyone reads them;
  // streaming them saves the read of each line before it is written.
  const bool stream = loop.numel() * bytes >= kStreamFrom;
  walk_tiles(loop, j, bytes, bytes, [&](char* d, const char* s, int64_t rows, int64_t cols) {
    transpose_tile(s, src_col, d, dst_row, bytes, rows, cols, stream);
  });
  if (stream) op::detail::stream_fence();
  return true;
}

}  // namespace korvi::copy_detail
