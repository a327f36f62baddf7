// Vectorised transcendental functions over contiguous float and double arrays.
// On x86-64 they call the C library's vector math entry points (libmvec) at the
// widest width the processor offers (AVX-512, AVX2, else SSE2), so one binary
// runs on baseline x86-64 and uses the wide units where they exist. With
// AVX-512, exp, tanh and sigmoid run kernels of our own instead (the hot
// functions of training; see vecmath.cpp). Results differ from the scalar
// functions by a few units in the last place at most.
#pragma once
#include <cstdint>

namespace korvi::vecmath {

// Sigmoid is 1 / (1 + exp(-x)).
enum class Fn : int { Exp, Log, Sin, Cos, Tan, Sinh, Cosh, Tanh, Asin, Acos, Atan, Erf, Sigmoid, Count };

// out[i] = f(in[i]) for i < n; `in` and `out` may be the same array.
void apply(Fn f, const float* in, float* out, int64_t n);
void apply(Fn f, const double* in, double* out, int64_t n);

// out[i] = exp(in[i] - shift) for i < n, returning the sum of the out[i]
// (softmax's numerator and denominator in one pass). The sum is taken in an
// order fixed by n alone, so equal rows give equal sums wherever they run.
float exp_sum(const float* in, float shift, float* out, int64_t n);
double exp_sum(const double* in, double shift, double* out, int64_t n);

// The scalar function (for complex-free fallbacks and tests).
float scalar(Fn f, float x);
double scalar(Fn f, double x);

// Name of the instruction set in use ("avx512", "avx2", "sse2" or "scalar").
const char* isa_name();

}  // namespace korvi::vecmath
