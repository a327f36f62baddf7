// The loops of the comparisons (compare.cpp), the element tests and
// bitwise_and (logic.cpp), one set per dtype, instantiated in units of their
// own (compare_loops.inl): the operations' files see their declarations only.
#pragma once
#include "korvi/tensor.h"

namespace korvi::op {

enum class Cmp { Gt, Ge, Lt, Le, Eq, Ne };

// out (bool) = a `cmp` b, both operands of dtype T and broadcast to out's
// shape. Complex operands take Eq and Ne only.
template <typename T>
void compare_loop(Cmp cmp, const Tensor& out, const Tensor& a, const Tensor& b);

enum class ValueTest { Finite, Inf, NaN, NegInf, PosInf };

// out (bool) = the test of each element of t (dtype T); integers and bool
// are finite; complex values take Finite, Inf and NaN only.
template <typename T>
void value_test_loop(ValueTest which, const Tensor& out, const Tensor& t);

// out = a & b, all of dtype T (bool and the integers; empty for the others).
template <typename T>
void bitwise_and_loop(const Tensor& out, const Tensor& a, const Tensor& b);

}  // namespace korvi::op
