// The sorting loops, one per dtype T, instantiated in units of their own
// (sort_loops.inl): sort.cpp sees their declaration only.
#pragma once
#include <cstdint>

#include "korvi/tensor.h"

namespace korvi::op {

// out = the lines of t along axis `ax` (normalised) sorted, or (want_indices)
// the int64 positions that sort them; a NaN sorts after every number, a
// stable sort keeps ties in their order. Real dtypes; empty for complex.
template <typename T>
void sort_loop(const Tensor& t, const Tensor& out, int64_t ax, bool descending, bool stable, bool want_indices);

}  // namespace korvi::op
