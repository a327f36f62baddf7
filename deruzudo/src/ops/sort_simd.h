// A vectorised quicksort of signed integer keys (AVX-512), for the value sorts
// that keep no tie order. Floating values reach it as order-preserving integer
// keys (sort.cpp), so one kernel per key width serves float, double and the
// integers, and NaN placement and -0.0 are settled by the key mapping.
//
// The sort partitions out of place between the data and a scratch buffer of
// the same length: each vector is split by one compare against the pivot, the
// two halves compressed within the register and stored with masks to the low
// and the high end of the other buffer, so no element is ever written over an
// unread one. Ranges of at most 16 vectors are sorted in registers by a
// bitonic network. Pivots are medians of a register of samples; a range whose
// partition leaves nothing below the pivot is split again at "equal to the
// pivot", so runs of equal keys end the recursion; past a depth limit a range
// falls back to std::sort, bounding the worst case at n log n.
#pragma once
#include <cstdint>

namespace korvi::simd_sort {

// True when the processor runs the vector sort.
bool available();

// Sorts keys[0, n) ascending; scratch holds n keys and is overwritten. Call
// only when available().
void sort(int32_t* keys, int32_t* scratch, int64_t n);
void sort(int64_t* keys, int64_t* scratch, int64_t n);

}  // namespace korvi::simd_sort
