/*
 * Copies an 8-row tile, whose eight elements of each column sit next to each other in the source,
 * into row-major output, transposing as it goes. transpose_rows8 picks a path once per call: with
 * AVX2, whole column groups are transposed in registers and the leftover columns go to
 * stage_plain; otherwise stage_plain moves every column as raw 32- or 64-bit words. Streaming
 * stores are used only on request with 32-byte aligned rows, and readers must wait for
 * stream_fence.
 */
#include "tile_stage.h"

#include <cstring>

#include "korvi/cpu_features.h"

#ifdef KORVI_X86_CLONES
#include <immintrin.h>
#endif

namespace korvi::op::detail {

namespace {

// Columns [c0, w) of the tile, one column at a time; row r of the result
// starts at dst + r * ld.
template <typename T>
void stage_plain(const char* src, int64_t col_stride, int64_t c0, int64_t w, T* dst, int64_t ld) {
  // Starts at c0 so the vector routines can hand over only the columns left after their last full
  // group; with c0 == w nothing is copied.
  for (int64_t c = c0; c < w; ++c) {
    T col[8];
    // Reads the whole column, 8 * sizeof(T) bytes, through memcpy because col_stride is in bytes
    // and the column need not be aligned for T.
    std::memcpy(col, src + c * col_stride, sizeof(col));
    for (int r = 0; r < 8; ++r) dst[r * ld + c] = col[r];
  }
}

#ifdef KORVI_X86_CLONES
// Stores of a transposed row: streaming ones bypass the caches (no read of
// the line before it is written) for outputs too large to stay in them; they
// need 32-byte aligned rows.
template <bool Stream>
KORVI_TARGET_AVX2 inline void store8(float* p, __m256 v) {
  if constexpr (Stream) _mm256_stream_ps(p, v);
  else _mm256_storeu_ps(p, v);
}
template <bool Stream>
KORVI_TARGET_AVX2 inline void store4(double* p, __m256d v) {
  if constexpr (Stream) _mm256_stream_pd(p, v);
  else _mm256_storeu_pd(p, v);
}

// Eight columns of eight floats at a time: an 8x8 transpose in registers.
template <bool Stream>
KORVI_TARGET_AVX2 void stage_f32_avx2(const char* src, int64_t col_stride, int64_t w, float* dst, int64_t ld) {
  int64_t c = 0;
  // Each column is one 32-byte vector of eight floats; w = 20 runs this loop for c = 0 and 8 and
  // leaves columns 16..19 to stage_plain.
  for (; c + 8 <= w; c += 8) {
    const char* s = src + c * col_stride;
    __m256 r0 = _mm256_loadu_ps(reinterpret_cast<const float*>(s));
    __m256 r1 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + col_stride));
    __m256 r2 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 2 * col_stride));
    __m256 r3 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 3 * col_stride));
    __m256 r4 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 4 * col_stride));
    __m256 r5 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 5 * col_stride));
    __m256 r6 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 6 * col_stride));
    __m256 r7 = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 7 * col_stride));
    // Unpacks interleave neighbouring columns in pairs, the shuffles gather four per 128-bit lane,
    // and the lane permutes join them: low halves give rows 0..3, high halves rows 4..7.
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    // With ld and c both multiples of 8, every streaming address here stays 32-byte aligned.
    store8<Stream>(dst + 0 * ld + c, _mm256_permute2f128_ps(u0, u4, 0x20));
    store8<Stream>(dst + 1 * ld + c, _mm256_permute2f128_ps(u1, u5, 0x20));
    store8<Stream>(dst + 2 * ld + c, _mm256_permute2f128_ps(u2, u6, 0x20));
    store8<Stream>(dst + 3 * ld + c, _mm256_permute2f128_ps(u3, u7, 0x20));
    store8<Stream>(dst + 4 * ld + c, _mm256_permute2f128_ps(u0, u4, 0x31));
    store8<Stream>(dst + 5 * ld + c, _mm256_permute2f128_ps(u1, u5, 0x31));
    store8<Stream>(dst + 6 * ld + c, _mm256_permute2f128_ps(u2, u6, 0x31));
    store8<Stream>(dst + 7 * ld + c, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
  stage_plain(src, col_stride, c, w, dst, ld);
}

// Four columns of eight doubles at a time: two 4x4 transposes.
template <bool Stream>
KORVI_TARGET_AVX2 void stage_f64_avx2(const char* src, int64_t col_stride, int64_t w, double* dst, int64_t ld) {
  int64_t c = 0;
  for (; c + 4 <= w; c += 4) {
    const char* s = src + c * col_stride;
    // A column of eight doubles spans 64 bytes, so the first half yields rows 0..3 and the second
    // rows 4..7.
    for (int half = 0; half < 2; ++half) {
      const int64_t off = half * 4 * static_cast<int64_t>(sizeof(double));
      const __m256d r0 = _mm256_loadu_pd(reinterpret_cast<const double*>(s + off));
      const __m256d r1 = _mm256_loadu_pd(reinterpret_cast<const double*>(s + col_stride + off));
      const __m256d r2 = _mm256_loadu_pd(reinterpret_cast<const double*>(s + 2 * col_stride + off));
      const __m256d r3 = _mm256_loadu_pd(reinterpret_cast<const double*>(s + 3 * col_stride + off));
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      double* d = dst + half * 4 * ld + c;
      store4<Stream>(d + 0 * ld, _mm256_permute2f128_pd(t0, t2, 0x20));
      store4<Stream>(d + 1 * ld, _mm256_permute2f128_pd(t1, t3, 0x20));
      store4<Stream>(d + 2 * ld, _mm256_permute2f128_pd(t0, t2, 0x31));
      store4<Stream>(d + 3 * ld, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  stage_plain(src, col_stride, c, w, dst, ld);
}
#endif

}  // namespace

void transpose_rows8(const char* src, int64_t col_stride, int64_t elem_bytes, int64_t w, char* dst,
                     int64_t dst_row_bytes, bool stream) {
  // Counts elements, not bytes: 4096-byte rows of doubles give ld = 512.
  const int64_t ld = dst_row_bytes / elem_bytes;
#ifdef KORVI_X86_CLONES
  if (cpu::has_avx2()) {
    // Streaming is dropped unless every row start is 32-byte aligned, which for floats means ld a
    // multiple of 8.
    stream = stream && reinterpret_cast<uintptr_t>(dst) % 32 == 0 && dst_row_bytes % 32 == 0;
    if (elem_bytes == 4) {
      float* d = reinterpret_cast<float*>(dst);
      return stream ? stage_f32_avx2<true>(src, col_stride, w, d, ld)
                    : stage_f32_avx2<false>(src, col_stride, w, d, ld);
    }
    double* d = reinterpret_cast<double*>(dst);
    return stream ? stage_f64_avx2<true>(src, col_stride, w, d, ld) : stage_f64_avx2<false>(src, col_stride, w, d, ld);
  }
#endif
  // Copies bits as unsigned integers, so any 4- or 8-byte element moves unchanged; any size other
  // than 4 is treated as 8.
  if (elem_bytes == 4) return stage_plain(src, col_stride, 0, w, reinterpret_cast<uint32_t*>(dst), ld);
  stage_plain(src, col_stride, 0, w, reinterpret_cast<uint64_t*>(dst), ld);
}

void stream_fence() {
#ifdef KORVI_X86_CLONES
  // No streaming store is issued without the x86 routines, so other builds need no fence.
  _mm_sfence();
#endif
}

void stage_rows8(const char* src, int64_t col_stride, int64_t elem_bytes, int64_t w, char* dst) {
  // Rows packed back to back, ld = w, never streamed.
  transpose_rows8(src, col_stride, elem_bytes, w, dst, w * elem_bytes, false);
}

}  // namespace korvi::op::detail
