// The differentiable fused LSTM cell: the fused kernels for the value and the
// first-order gradient; a pass that creates a graph takes the gradient
// written with differentiable functions.
#include "korvi/ops/recurrent.h"

#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

// ghy, gcy (either undefined), the cell's inputs, cy and the forward's
// workspace -> {dgates, dcx}: the fused kernel, or, when a graph of the
// gradient is wanted, the same gradient written with differentiable functions
// (the gates recomputed from the inputs).
std::pair<Tensor, Tensor> lstm_cell_backward(const Tensor& ghy, const Tensor& gcy, const Tensor& igates,
                                             const Tensor& hgates, const Tensor& cx, const Tensor& b_ih,
                                             const Tensor& b_hh, const Tensor& cy, const Tensor& workspace) {
  if (!graph_wanted({&ghy, &gcy, &igates, &hgates, &cx, &b_ih, &b_hh}))
  {
    auto [dgates, dcx] = korvi::lstm_cell_backward(ghy, gcy, cx, cy, workspace);
    return {std::move(dgates), std::move(dcx)};
  }
  const int64_t H = cx.shape()[1];
  Tensor gates = functions::add(igates, hgates);
  if (b_ih.defined()) gates = functions::add(gates, b_ih);
  if (b_hh.defined()) gates = functions::add(gates, b_hh);
  const Tensor i = functions::sigmoid(functions::narrow(gates, 1, 0, H));
  const Tensor f = functions::sigmoid(functions::narrow(gates, 1, H, H));
  const Tensor gg = functions::tanh(functions::narrow(gates, 1, 2 * H, H));
  const Tensor o = functions::sigmoid(functions::narrow(gates, 1, 3 * H, H));
  const Tensor c = functions::add(functions::mul(f, cx), functions::mul(i, gg));
  const Tensor tc = functions::tanh(c);
  const Tensor zero = functions::mul(cx, Scalar(0));
  const Tensor gh = ghy.defined() ? ghy : zero, gc = gcy.defined() ? gcy : zero;
  const Tensor dc =
      functions::add(gc, functions::mul(functions::mul(gh, o), functions::rsub(functions::square(tc), Scalar(1))));
  auto dsig = [](const Tensor& d, const Tensor& a) {
    return functions::mul(d, functions::mul(a, functions::rsub(a, Scalar(1))));
  };
  Tensor dgates = functions::cat({dsig(functions::mul(dc, gg), i), dsig(functions::mul(dc, cx), f),
                                  functions::mul(functions::mul(dc, i), functions::rsub(functions::square(gg), Scalar(1))),
                                  dsig(functions::mul(gh, tc), o)},
                                 1);
  return {std::move(dgates), functions::mul(dc, f)};
}

std::pair<Tensor, Tensor> fused_lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& cx,
                                                  const Tensor& b_ih, const Tensor& b_hh) {
  auto [hy, cy, ws] = korvi::lstm_cell_forward(igates, hgates, cx, b_ih, b_hh);
  auto outs = recorded_many(
      "FusedLstmCellBackward0", {igates, hgates, cx, b_ih, b_hh}, {hy, cy}, {igates, hgates, cx, b_ih, b_hh, ws},
      true, [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
        // s: igates, hgates, cx, b_ih, b_hh, workspace, hy, cy
        const Tensor &bi = s[3], &bh = s[4];
        auto [dgates, dcx] = lstm_cell_backward(g[0], g[1], s[0], s[1], s[2], bi, bh, s[7], s[5]);
        // Both biases take the same gradient, the gates' summed over the rows:
        // summed once here rather than once per bias by the engine.
        Tensor dbias;
        if ((needs[3] && bi.defined()) || (needs[4] && bh.defined()))
          dbias = functions::sum_to_shape(dgates, {dgates.shape()[1]});
        return {maybe(needs[0], dgates), maybe(needs[1], dgates), maybe(needs[2], dcx), maybe(needs[3], dbias),
                maybe(needs[4], dbias)};
      });
  return {outs[0], outs[1]};
}

}  // namespace korvi::autograd::functions
