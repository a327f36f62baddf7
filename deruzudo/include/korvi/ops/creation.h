// Creation of new tensors: filled, ranges, identity matrices and random draws.
//
// Every function takes a device code and a dtype code as the bindings pass
// them and checks both (docs/creation.md). A dtype code of -1 asks for the
// source's dtype: only `full` has a source (its value), every other function
// refuses -1. Shapes are checked (no negative extent, no overflow).
//
// Random draws use the one process-wide generator of korvi/ops/random.h, so
// a seed reproduces them.
#pragma once
#include "korvi/tensor.h"

namespace korvi {

// The dtype a creation function makes for a requested code; -1 gives
// `source` when there is one (DType code -1 otherwise refused).
DType creation_dtype(int64_t code, const char* op, int source = -1);

// Every element set to value. dtype -1: the dtype of the value's own type.
Tensor full(const IntVec& shape, const Scalar& value, int64_t dev, int64_t dtype, DType value_dtype);
Tensor ones(const IntVec& shape, int64_t dev, int64_t dtype);
Tensor zeros(const IntVec& shape, int64_t dev, int64_t dtype);
// Zero-filled as well: never hands out stale memory.
Tensor empty(const IntVec& shape, int64_t dev, int64_t dtype);

// start, start + step, ... while below end (above end for a negative step).
Tensor arange(double start, double end, double step, int64_t dev, int64_t dtype);
// As arange, but end is included when it is reached.
Tensor range(double start, double end, double step, int64_t dev, int64_t dtype);
// steps evenly spaced values from start to end, both included.
Tensor linspace(double start, double end, int64_t steps, int64_t dev, int64_t dtype);
// base ** linspace(start, end, steps).
Tensor logspace(double start, double end, int64_t steps, double base, int64_t dev, int64_t dtype);
// rows x rows, ones on the diagonal `offset` (above the main one when positive).
Tensor eye(int64_t rows, int64_t offset, int64_t dev, int64_t dtype);

// Uniform in [low, high) and normal (mean, std), through the generator's fills:
// values drawn in double and cast to the dtype; complex dtypes draw both parts
// independently from the same distribution.
Tensor randu(const IntVec& shape, double low, double high, int64_t dev, int64_t dtype);
Tensor randn(const IntVec& shape, double mean, double std, int64_t dev, int64_t dtype);
// Counts of successes in total_counts trials with probability probs, shapes
// broadcast; the result has probs' (floating) dtype.
Tensor binomial(const Tensor& total_counts, const Tensor& probs);
// num_samples indices (int64) drawn with replacement from the weights of each
// row of a 1-D or 2-D tensor.
Tensor multinomial(const Tensor& weights, int64_t num_samples);

}  // namespace korvi
