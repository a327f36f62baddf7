// The fused LSTM cell (docs/nn.md): the element-wise part of one LSTM step,
// after the two gate products. Gates are laid out as four chunks i, f, g, o
// of the last axis.
#pragma once
#include <tuple>

#include "korvi/tensor.h"

namespace korvi {

// igates, hgates (N, 4H), cx (N, H), b_ih, b_hh (4H) or undefined ->
// hy (N, H), cy (N, H), workspace (N, 4H): the activated gates
// sigmoid(i), sigmoid(f), tanh(g), sigmoid(o) of
// gates = igates + hgates (+ b_ih + b_hh); cy = f * cx + i * g, hy = o * tanh(cy)
std::tuple<Tensor, Tensor, Tensor> lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& cx,
                                                     const Tensor& b_ih, const Tensor& b_hh);
// grad_hy, grad_cy (N, H) or undefined, cx, cy (N, H), workspace (N, 4H) ->
// dgates (N, 4H): the gradient of igates and hgates (summed over N: of the
// biases), dcx (N, H)
std::tuple<Tensor, Tensor> lstm_cell_backward(const Tensor& grad_hy, const Tensor& grad_cy, const Tensor& cx,
                                              const Tensor& cy, const Tensor& workspace);

}  // namespace korvi
