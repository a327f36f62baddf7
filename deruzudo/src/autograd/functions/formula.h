// Spellings shared by the recorded functions of every family
// (docs/functional.md).
//
// Each recorded function: the plain kernel, then, when should_record says
// so, record() with its differentiable inputs, what its formula needs saved
// and the formula. `saved` in a formula lists the saved inputs in the order
// given to record(), then the saved outputs; `g` holds one gradient per
// output; `needs[i]` says whether input i wants its gradient. Formulas use the
// differentiable functions only, so double backward works.
//
// Complex convention (docs/autograd.md): for a holomorphic f the gradient
// passed to an input is grad_output * conj(f'(input)).
#pragma once
#include <vector>

#include "korvi/autograd/functions.h"
#include "korvi/autograd/recorder.h"

namespace korvi::autograd::functions {

using Saved = variable_list;
using Grads = variable_list;
using Needs = std::vector<bool>;

// conj(t), without a copy for real tensors.
inline Tensor cj(const Tensor& t) { return is_complex(t.dtype()) ? functions::conj(t) : t; }
inline Scalar cj(const Scalar& s) { return s.is_complex() ? Scalar(std::conj(s.c)) : s; }

}  // namespace korvi::autograd::functions
