// The fused LSTM cell object over the fused LSTM kernels.
#include "korvi/nn/lstm_cell.h"

#include <memory>

#include "korvi/autograd/functions/nn.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/error.h"
#include "korvi/ops/recurrent.h"
#include "korvi/ops/reduce.h"

namespace korvi {
namespace {

// Returns the tensor a required argument points to, and raises a ValueError naming the cell and
// the argument when the pointer is null or the tensor is undefined.
const Tensor& needed(const Tensor* t, const std::string& cell, const char* what) {
  if (t == nullptr || !t->defined()) RaiseValueError("LSTM_CELL '" + cell + "': " + what + " is required, got None");
  return *t;
}

// Turns an optional argument into a value: a null pointer becomes a default-constructed Tensor,
// and a non-null pointer is copied as given, even when that tensor is undefined.
Tensor maybe(const Tensor* t) { return t ? *t : Tensor(); }

}  // namespace

std::tuple<Tensor*, Tensor*, Tensor*> LSTM_CELL::forward(Tensor* igates, Tensor* hgates, Tensor* cx, Tensor* b_ih,
                                                         Tensor* b_hh) {
  auto [hy, cy, ws] = lstm_cell_forward(needed(igates, name, "igates"), needed(hgates, name, "hgates"),
                                        needed(cx, name, "cx"), maybe(b_ih), maybe(b_hh));
  // Each result stays in a unique_ptr until all three exist, so an exception while allocating a
  // later one frees the earlier ones; release then hands all three to the caller.
  auto h = std::make_unique<Tensor>(std::move(hy));
  auto c = std::make_unique<Tensor>(std::move(cy));
  auto w = std::make_unique<Tensor>(std::move(ws));
  return {h.release(), c.release(), w.release()};
}

Tensor* LSTM_CELL::backward(Tensor* grad_hy, Tensor* grad_cy, Tensor* cx, Tensor* cy, Tensor* workspace,
                            bool has_bias, int node, bool irg, bool hrg, bool crg, bool birg, bool bgrg) {
  // node picks the gradient to return: 0 igates, 1 hgates, 2 cx, 3 b_ih, 4 b_hh. The range check
  // also keeps wanted[node] within its five entries, and a bad node raises even when no gradient
  // is wanted.
  if (node < 0 || node > 4)
    RaiseValueError("LSTM_CELL '" + name + "': node " + std::to_string(node) +
                    " is not one of 0 (igates), 1 (hgates), 2 (cx), 3 (b_ih), 4 (b_hh)");
  if (node >= 3 && !has_bias)
    RaiseValueError("LSTM_CELL '" + name + "': node " + std::to_string(node) + " asks for a bias gradient without has_bias");
  const bool wanted[5] = {irg, hrg, crg, birg, bgrg};
  // A gradient the caller does not want yields nullptr before any other argument is checked or any
  // kernel runs.
  if (!wanted[node]) return nullptr;
  // The recorded cell's backward, run plainly: the gates' inputs are not kept
  // here, and without a graph the fused kernel needs only the workspace.
  const c10::NoGradGuard plain;
  const Tensor &c = needed(cx, name, "cx"), &y = needed(cy, name, "cy"), &ws = needed(workspace, name, "workspace");
  auto [dgates, dcx] = autograd::functions::lstm_cell_backward(maybe(grad_hy), maybe(grad_cy), Tensor(), Tensor(), c,
                                                               Tensor(), Tensor(), y, ws);
  if (node == 2) return new Tensor(std::move(dcx));
  // Both bias gradients are dgates summed over axis 0, so nodes 3 and 4 return the same values.
  if (node >= 3) return new Tensor(sum(dgates, {0}, false));
  return new Tensor(std::move(dgates));
}

}  // namespace korvi
