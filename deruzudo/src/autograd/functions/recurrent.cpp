// The differentiable fused LSTM cell: the fused kernels for the value and the
// first-order gradient; a pass that creates a graph takes the gradient
// written with differentiable functions.
#include "korvi/ops/recurrent.h"

#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

std::pair<Tensor, Tensor> fused_lstm_cell_forward(const Tensor& igates, const Tensor& hgates, const Tensor& cx,
                                                  const Tensor& b_ih, const Tensor& b_hh) {
  auto [hy, cy, ws] = korvi::lstm_cell_forward(igates, hgates, cx, b_ih, b_hh);
  auto outs = recorded_many(
      "FusedLstmCellBackward0", {igates, hgates, cx, b_ih, b_hh}, {hy, cy}, {igates, hgates, cx, b_ih, b_hh, ws},
      true, [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
        // s: igates, hgates, cx, b_ih, b_hh, workspace, hy, cy
        const Tensor &ig = s[0], &hg = s[1], &cx = s[2], &bi = s[3], &bh = s[4];
        Tensor dgates, dcx;
        if (graph_wanted({&g[0], &g[1], &ig, &hg, &cx, &bi, &bh})) {
          const int64_t H = cx.shape()[1];
          Tensor gates = functions::add(ig, hg);
          if (bi.defined()) gates = functions::add(gates, bi);
          if (bh.defined()) gates = functions::add(gates, bh);
          const Tensor i = functions::sigmoid(functions::narrow(gates, 1, 0, H));
          const Tensor f = functions::sigmoid(functions::narrow(gates, 1, H, H));
          const Tensor gg = functions::tanh(functions::narrow(gates, 1, 2 * H, H));
          const Tensor o = functions::sigmoid(functions::narrow(gates, 1, 3 * H, H));
          const Tensor c = functions::add(functions::mul(f, cx), functions::mul(i, gg));
          const Tensor tc = functions::tanh(c);
          const Tensor zero = functions::mul(cx, Scalar(0));
          const Tensor ghy = g[0].defined() ? g[0] : zero, gcy = g[1].defined() ? g[1] : zero;
          const Tensor dc = functions::add(
              gcy, functions::mul(functions::mul(ghy, o), functions::rsub(functions::square(tc), Scalar(1))));
          auto dsig = [](const Tensor& d, const Tensor& a) {
            return functions::mul(d, functions::mul(a, functions::rsub(a, Scalar(1))));
          };
          dgates = functions::cat({dsig(functions::mul(dc, gg), i), dsig(functions::mul(dc, cx), f),
                                   functions::mul(functions::mul(dc, i), functions::rsub(functions::square(gg), Scalar(1))),
                                   dsig(functions::mul(ghy, tc), o)},
                                  1);
          dcx = functions::mul(dc, f);
        } else {
          std::tie(dgates, dcx) = korvi::lstm_cell_backward(g[0], g[1], cx, s[7], s[5]);
        }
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
