// The fused LSTM cell (docs/nn.md) as an object: the element-wise part of one
// LSTM step after the two gate products, with gates laid out as the chunks
// i, f, g, o of the last axis.
#pragma once
#include <string>
#include <tuple>

#include "korvi/tensor.h"

namespace korvi {

class LSTM_CELL {
 public:
  explicit LSTM_CELL(std::string name) : name(std::move(name)) {}

  // igates, hgates (N, 4H), cx (N, H), b_ih, b_hh (4H) or null ->
  // (hy (N, H), cy (N, H), workspace (N, 4H): the activated gates).
  std::tuple<Tensor*, Tensor*, Tensor*> forward(Tensor* igates, Tensor* hgates, Tensor* cx, Tensor* b_ih,
                                                Tensor* b_hh);
  // grad_hy, grad_cy (N, H), either may be null (no gradient), cx, cy, workspace
  // from the forward -> the gradient of input `node`: 0 igates, 1 hgates (both
  // (N, 4H)), 2 cx (N, H), 3 b_ih, 4 b_hh (4H; only with has_bias). The flags
  // say which inputs need a gradient (igates, hgates, cx, b_ih, b_hh); asking
  // for one whose flag is false gives null.
  Tensor* backward(Tensor* grad_hy, Tensor* grad_cy, Tensor* cx, Tensor* cy, Tensor* workspace, bool has_bias,
                   int node, bool irg, bool hrg, bool crg, bool birg, bool bgrg);

  std::string name;
};

}  // namespace korvi
