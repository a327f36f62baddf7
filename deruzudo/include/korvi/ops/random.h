// The process-wide random generator and the random fills (docs/random.md).
//
// One counter-based generator serves the whole process: every fill reserves a
// block of draws and element i (in C order) takes draw i of that block, so a
// fill's values depend only on the seed and on the fills before it, never on
// the tensor's layout or the number of threads.
#pragma once
#include <cstdint>

#include "korvi/tensor.h"

namespace korvi {

// Sets the seed and restarts the sequence of draws.
void set_random_seed(uint32_t seed);
uint32_t get_random_seed();

// Values are drawn in double precision and then cast to the tensor's dtype
// (integers truncate toward zero, bool is "non-zero"); complex tensors draw
// their real and imaginary parts independently from the same distribution.

// Uniform on [min, max); ValueError when min > max or a bound is not finite.
void fill_rand_uniform_withbound_(const Tensor& t, double min, double max);
// Uniform on [0, v) (on (v, 0] for negative v).
void fill_rand_uniform_(const Tensor& t, double v);
// Uniform on [-|v|, |v|).
void fill_rand_signed_uniform_(const Tensor& t, double v);
// Normal with mean m and standard deviation s >= 0. fast_math computes the
// Box-Muller transform in single precision: quicker, with tails and low bits
// of single-precision quality.
void fill_rand_normal_(const Tensor& t, double m, double s, bool fast_math);
// 1 with probability v in [0, 1], else 0.
void fill_rand_binary_(const Tensor& t, double v);

}  // namespace korvi
