// Staging of a transposed operand's tile: its kTileRows rows at each column
// lie next to each other in memory (a column-major operand walked along rows),
// so the tile is read column by column, whole cache lines at a time, and
// written out as contiguous rows the vector loops can take.
#pragma once
#include <cstdint>

namespace korvi::op::detail {

// dst[r * w + c] = the element at src + c * col_stride + r * elem_bytes, for
// r < 8 and c < w; dst holds 8 * w elements of elem_bytes (4 or 8).
void stage_rows8(const char* src, int64_t col_stride, int64_t elem_bytes, int64_t w, char* dst);
// The same with row r of the result at dst + r * dst_row_bytes (a multiple of
// elem_bytes): a transposed copy writes the tile straight into its output.
// With `stream`, rows aligned to 32 bytes are written past the caches (for
// outputs far larger than them); the writer calls stream_fence() before
// anyone else may read them.
void transpose_rows8(const char* src, int64_t col_stride, int64_t elem_bytes, int64_t w, char* dst,
                     int64_t dst_row_bytes, bool stream = false);
void stream_fence();

}  // namespace korvi::op::detail
