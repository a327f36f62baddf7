// Masks, truth tests, element tests, bitwise and logical operations,
// comparisons and sorting (docs/logic.md).
//
// Binary operations broadcast their operands. Comparisons compute in the
// promoted dtype of the two operands and give bool tensors; NaN compares
// unequal to everything. Ordering (greater, less, sort, ...) of complex values
// is a TypeError; equal and not_equal compare both parts.
#pragma once
#include "korvi/tensor.h"

namespace korvi {

// Elements of t where `mask` (bool, broadcast to t's shape) is true, as a 1-D
// tensor in C order.
Tensor bool_mask_select(const Tensor& t, const Tensor& mask);
// Writes `values` into the elements of t where `mask` is true, in C order.
// `values` holds exactly one element per true mask entry, or one element for
// all of them; it is cast to t's dtype.
void bool_mask_select_set(const Tensor& t, const Tensor& mask, const Tensor& values);

// Truth of the whole tensor: an element is true when it is non-zero (either
// part for complex; NaN is true). all() of no elements is true, any() false.
bool all(const Tensor& t);
bool any(const Tensor& t);

// Element tests, bool results. Integers are finite. A complex value is finite
// when both parts are, infinite or NaN when either part is; the signed
// infinity tests refuse complex tensors.
Tensor is_finite(const Tensor& t);
Tensor is_infinite(const Tensor& t);
Tensor is_nan(const Tensor& t);
Tensor is_negative_infinite(const Tensor& t);
Tensor is_positive_infinite(const Tensor& t);

// Bool and integer tensors only; the result has the promoted dtype.
Tensor bitwise_and(const Tensor& a, const Tensor& b);
// Truth values of any dtype; bool results.
Tensor logical_and(const Tensor& a, const Tensor& b);
Tensor logical_or(const Tensor& a, const Tensor& b);
Tensor logical_xor(const Tensor& a, const Tensor& b);
Tensor logical_not(const Tensor& a);

Tensor greater(const Tensor& a, const Tensor& b);
Tensor greater_equal(const Tensor& a, const Tensor& b);
Tensor less(const Tensor& a, const Tensor& b);
Tensor less_equal(const Tensor& a, const Tensor& b);
Tensor equal(const Tensor& a, const Tensor& b);
Tensor not_equal(const Tensor& a, const Tensor& b);

// Sorts along `axis`: values (same dtype) or int64 indices. NaN is placed
// after every number ascending and before every number descending. A stable
// sort keeps equal elements (0.0 and -0.0 are equal) in their original order
// in both directions; with stable false, the order of ties is unspecified.
Tensor sort(const Tensor& t, int64_t axis, bool descending, bool stable);
Tensor argsort(const Tensor& t, int64_t axis, bool descending, bool stable);

}  // namespace korvi
