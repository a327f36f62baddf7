// Row moves of the packed-sequence functions (docs/functional.md): a tensor
// is read as `rows` rows of `row_len` elements in its logical (row-major)
// element order. Plain kernels: no autograd history. Every row index and
// count is checked before memory is touched.
#pragma once
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// x (rows * row_len elements) -> out (out_shape, picks.size() * row_len
// elements): row i of out is row picks[i] of x.
Tensor take_rows(const Tensor& x, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape);
// src (picks.size() * row_len elements) -> out (out_shape, rows * row_len
// elements, src's dtype): `fill` everywhere, row picks[i] of out is row i of
// src (a repeated pick: the last one stays).
Tensor place_rows(const Tensor& src, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape,
                  const Scalar& fill);

}  // namespace korvi
