// The block kernels of flash attention: flash_attention_kernels.inl, compiled
// by deruzudo/CMakeLists.txt in one unit per dtype; flash_attention.cpp
// checks the operands and runs the kernels on the pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "korvi/tensor.h"

namespace korvi::flash {

constexpr int64_t kBr = 128;  // query rows per block
constexpr int64_t kBc = 128;  // keys per block

struct Geometry {
  int64_t B, H, Lq, Lk, D, Dv;
};

// The kernels below are inlined into one copy per instruction set (the
// *_clone entry points), so their row loops use the processor's widest
// vectors; the library itself is built for the baseline instruction set.
// ThreadSanitizer instruments the clones' resolver, which the dynamic loader
// runs before the sanitizer's runtime is up (every program linking the
// library then crashes at load): its builds keep the baseline copy only.
#define KORVI_FLASH_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define KORVI_FLASH_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORVI_FLASH_CLONES
#endif

template <typename T>
struct Inputs {
  const T *q, *k, *v;
  const T *am, *act;
  IntVec am_st, act_st;
  const uint8_t* keep;
  T scale, keep_scale;
};

// dst[c, r] = src[r, c] for a rows x cols matrix, in tiles that stay in cache
// (full tiles with fixed bounds, which the compiler unrolls).
template <typename T>
KORVI_FLASH_INLINE void transpose(const T* src, int64_t rows, int64_t cols, T* dst) {
  constexpr int64_t kTile = 8;
  for (int64_t r0 = 0; r0 < rows; r0 += kTile)
    for (int64_t c0 = 0; c0 < cols; c0 += kTile) {
      if (r0 + kTile <= rows && c0 + kTile <= cols) {
        T tile[kTile][kTile];
        for (int64_t r = 0; r < kTile; ++r)
          for (int64_t c = 0; c < kTile; ++c) tile[c][r] = src[(r0 + r) * cols + c0 + c];
        for (int64_t c = 0; c < kTile; ++c)
          for (int64_t r = 0; r < kTile; ++r) dst[(c0 + c) * rows + r0 + r] = tile[c][r];
        continue;
      }
      const int64_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
      for (int64_t c = c0; c < c1; ++c)
        for (int64_t r = r0; r < r1; ++r) dst[c * rows + r] = src[r * cols + c];
    }
}

// One copy per instruction set each, for float and double.
void forward_rows_clone(const Inputs<float>& in, const Geometry& g, int64_t bh, int64_t i0, int64_t nr,
                        const float* kt_all, float* y, float* l, float* m);
void forward_rows_clone(const Inputs<double>& in, const Geometry& g, int64_t bh, int64_t i0, int64_t nr,
                        const double* kt_all, double* y, double* l, double* m);
void backward_keys_clone(const Inputs<float>& in, const Geometry& g, int64_t bh, int64_t jbeg, int64_t jend,
                         const float* l, const float* m, const float* y, const float* dy, float* dq_part, float* dk,
                         float* dv, std::vector<float>& rowdot, std::vector<float>& kt, std::vector<float>& vt);
void backward_keys_clone(const Inputs<double>& in, const Geometry& g, int64_t bh, int64_t jbeg, int64_t jend,
                         const double* l, const double* m, const double* y, const double* dy, double* dq_part,
                         double* dk, double* dv, std::vector<double>& rowdot, std::vector<double>& kt,
                         std::vector<double>& vt);

}  // namespace korvi::flash
