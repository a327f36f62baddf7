// A vectorised quicksort of signed integer keys (AVX-512, or AVX2 on
// processors without it), for the value sorts that keep no tie order.
// Floating values reach it as order-preserving integer keys (sort.cpp), so one
// kernel per key width serves float, double and the integers, and NaN
// placement and -0.0 are settled by the key mapping.
//
// Ranges are partitioned in place: each vector is split by one compare against
// the pivot, its two halves gathered within the register (a compression, or
// one permutation from a table) and stored after the low end and before the
// high end of the range. Ranges of at most 16 vectors (8 with AVX2) are sorted
// in registers by a bitonic network laid out so that most of its stages pair
// whole registers. Pivots are medians of evenly spaced samples; a range whose
// partition leaves nothing below the pivot is split again at "equal to the
// pivot", so runs of equal keys end the recursion; past a depth limit a range
// falls back to std::sort, bounding the worst case at n log n.
#pragma once
#include <cstdint>

namespace korvi::simd_sort {

// True when the processor runs the vector sort.
bool available();
// True when float_keys and float_values run (AVX-512).
bool maps_floats();

// Sorts keys[0, n) ascending in place. Without the vector sort (see
// available()) this is std::sort.
void sort(int32_t* keys, int64_t n);
void sort(int64_t* keys, int64_t n);

// After split(keys, n): keys[0, lo) and keys[hi, n) still need sorting, and
// keys[lo, hi) are equal and in their final place; every key of a part is at
// or below every key of the next. Lets callers sort the parts on different
// threads. A range too short to split (or with no vector sort) comes back as
// {n, n}.
// Float values to order keys and back, as sort.cpp maps them one at a time
// (the bits with the magnitude bits flipped below zero, every NaN the
// largest key and back a quiet NaN, descending by complementing). `values`
// may write over its own keys. Only with maps_floats().
void float_keys(const float* src, int32_t* keys, int64_t n, bool descending);
void float_keys(const double* src, int64_t* keys, int64_t n, bool descending);
void float_values(const int32_t* keys, float* dst, int64_t n, bool descending);
void float_values(const int64_t* keys, double* dst, int64_t n, bool descending);

struct Split {
  int64_t lo, hi;
};
Split split(int32_t* keys, int64_t n);
Split split(int64_t* keys, int64_t n);

// The pieces of split() for callers that partition one range in pieces: the
// pivot split() takes for keys[0, n) (n > 64), and a partition of keys[0, n)
// that puts the keys below `pivot` first and returns their count.
int32_t pivot(const int32_t* keys, int64_t n);
int64_t pivot(const int64_t* keys, int64_t n);
int64_t partition(int32_t* keys, int64_t n, int32_t pivot);
int64_t partition(int64_t* keys, int64_t n, int64_t pivot);

namespace detail {
// The instruction sets of the kernels; tests run each one the processor has.
enum class Isa { Scalar, Avx2, Avx512 };
Isa best_isa();
void sort_with(Isa isa, int32_t* keys, int64_t n);
void sort_with(Isa isa, int64_t* keys, int64_t n);
}  // namespace detail

}  // namespace korvi::simd_sort
