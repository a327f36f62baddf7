// The loops of the dtype-keeping functions (elementwise_round.cpp), one set
// per dtype T, instantiated in units of their own (round_loops.inl).
#pragma once
#include "korvi/tensor.h"

namespace korvi::ew {

// Floor, Ceil and Round run over the real floating dtypes, Abs over the real
// ones, Sign and Square over every dtype; each loop is empty elsewhere.
enum class KeepFn { Floor, Ceil, Round, Abs, Sign, Square };

// out = f(a), both of dtype T.
template <typename T>
void keep_dtype_loop(KeepFn f, const Tensor& out, const Tensor& a);
// out (the real dtype of T) = |a| for a complex dtype T.
template <typename T>
void complex_abs_loop(const Tensor& out, const Tensor& a);

}  // namespace korvi::ew
