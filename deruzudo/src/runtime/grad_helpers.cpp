// Gradient helpers of _core.korvi and the forward functions they pair with
// (docs/runtime.md): gradient accumulation, element-wise derivatives (out_grad
// times the conjugate derivative), the attention reshapes, Kronecker products,
// Pauli expectation values, eigenvalues and atan2. A gradient with a recorded
// counterpart is that function's backward (functions::foo_backward) run
// without recording, after the arguments are checked here.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "../ops/op_plan.h"
#include "pointer_args.h"
#include "korvi/iterator.h"
#include "korvi/ops/activation.h"
#include "korvi/ops/convert.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi {

using namespace runtime_detail;
namespace F = autograd::functions;

namespace {

// A gradient that reached `target` over a broadcast is summed back to it.
Tensor reduce_to(const Tensor& g, const Tensor& target) {
  return g.shape() == target.shape() ? g : korvi::sum_to_shape(g, target.shape());
}

// The gradient of a real input is the real part of a complex one.
Tensor real_for(const Tensor& g, const Tensor& input) {
  if (is_complex(g.dtype()) && !is_complex(input.dtype())) return F::real(g);
  return g;
}

// Strides that can hold a gradient: non-negative and covering each element
// exactly once (a permutation of contiguous strides).
bool dense_layout(const IntVec& shape, const IntVec& strides) {
  if (shape.size() != strides.size()) return false;
  std::vector<size_t> order(shape.size());
  std::iota(order.begin(), order.end(), 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    if (strides[i] < 0) return false;
    if (shape[i] == 0) return true;  // no elements: any strides hold them
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return strides[a] < strides[b]; });
  int64_t expected = 1;
  for (size_t i : order) {
    if (shape[i] == 1) continue;
    if (strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

}  // namespace

// ---- gradient accumulation -----------------------------------------------------------

Tensor* grad_accum(bool if_single_node, const IntVec& shape, const IntVec& stride, int64_t device, int64_t dtype,
                   Tensor* parent_grad, Tensor* ingrad) {
  // Everything from outside is checked before any tensor is touched.
  const DType dt = to_dtype(dtype);
  check_device(device);
  for (int64_t e : shape)
    if (e < 0) RaiseValueError("grad_accum: negative extent in shape " + shape_to_string(shape));
  shape_numel(shape);
  if (!stride.empty() && stride.size() != shape.size())
    RaiseValueError("grad_accum: " + std::to_string(stride.size()) + " strides for the shape " + shape_to_string(shape));
  const bool have_parent = parent_grad && parent_grad->defined();
  if (!ingrad || !ingrad->defined()) return have_parent ? parent_grad : nullptr;  // nothing new arrived
  const Tensor& in = *ingrad;
  op::check_dense(in, "grad_accum", "the incoming gradient");
  if (is_complex(in.dtype()) && !is_complex(dt) && !is_floating(dt))
    RaiseTypeError(std::string("grad_accum: a complex gradient can not accumulate into ") + dtype_name(dtype));
  // A gradient of a broadcast use is summed back to the tensor's shape.
  Tensor g = in.shape() == shape ? in : korvi::sum_to_shape(in, shape);
  // The layout of a new gradient: the given strides when they hold each element
  // once, else row-major.
  const IntVec layout = !stride.empty() && dense_layout(shape, stride) ? stride : contiguous_strides(shape);

  if (!have_parent) {
    if (if_single_node && g.meta() == in.meta() && in.dtype() == dt && in.device() == device &&
        in.strides() == layout && in.is_non_overlapping_and_dense())
      return ingrad;  // the caller holds the only reference: reuse it as it is
    Tensor out = Tensor::empty_strided_raii(shape, layout, 0, dtype, device);
    out.copy_(real_for(g, out));
    return owned(std::move(out));
  }

  const Tensor& old = *parent_grad;
  op::check_dense(old, "grad_accum", "the accumulated gradient");
  if (old.shape() != shape)
    RaiseValueError("grad_accum: the accumulated gradient has shape " + shape_to_string(old.shape()) +
                    ", expected " + shape_to_string(shape));
  const Tensor add = real_for(g, old);
  if (if_single_node && old.dtype() == dt && old.device() == device && old.is_non_overlapping_and_dense() &&
      add.device() == device) {
    korvi::add_(old, add);
    return parent_grad;
  }
  Tensor out = Tensor::empty_strided_raii(shape, layout, 0, dtype, device);
  out.copy_(real_for(korvi::add(old, add), out));
  return owned(std::move(out));
}

// ---- element-wise derivatives --------------------------------------------------------------

Tensor* mult_grad_impl(Tensor* out_grad, Tensor* other) {
  Plain plain;
  const Tensor& g = need(out_grad, "mult_grad", "out_grad");
  return owned(F::mul_backward(g, need(other, "mult_grad", "other_opr")));
}

Tensor* div_dx_grad_impl(Tensor* out_grad, Tensor* y) {
  Plain plain;
  const Tensor& g = need(out_grad, "div_dxgrad", "out_grad");
  return owned(F::div_backward(g, need(y, "div_dxgrad", "y"), Tensor(), true, false).first);
}

Tensor* div_dy_grad_impl(Tensor* out_grad, Tensor* out, Tensor* y) {
  Plain plain;
  const Tensor& g = need(out_grad, "div_dygrad", "out_grad");
  const Tensor& o = need(out, "div_dygrad", "out");
  const Tensor& yy = need(y, "div_dygrad", "y");
  return owned(reduce_to(F::div_backward(g, yy, o, false, true).second, yy));
}

namespace {

// A helper of a one-operand element-wise gradient: `backward(g, operand)` run
// plainly, the operand's None checked first unless `grad_first`, summed back
// to the operand's shape when `reduce`.
struct OneOperand {
  Tensor (*backward)(const Tensor&, const Tensor&);
  const char* op;
  const char* operand;
  bool grad_first, reduce;
};
const OneOperand kExp{&F::exp_backward, "exp_grad", "result", true, false};
const OneOperand kLog{&F::log_backward, "log_grad", "input", false, true};
const OneOperand kSquare{&F::square_backward, "square_grad", "input", false, true};
const OneOperand kAsin{&F::asin_backward, "asin_grad", "input", false, false};
const OneOperand kAcos{&F::acos_backward, "acos_grad", "input", false, false};
const OneOperand kTanh{&F::tanh_backward, "tanh_grad", "output", false, false};
const OneOperand kAtan{&F::atan_backward, "atan_grad", "self", false, false};

Tensor* plain_backward(const OneOperand& h, Tensor* out_grad, Tensor* operand) {
  Plain plain;
  const Tensor* g = h.grad_first ? &need(out_grad, h.op, "out_grad") : nullptr;
  const Tensor& x = need(operand, h.op, h.operand);
  if (!g) g = &need(out_grad, h.op, "out_grad");
  Tensor r = h.backward(*g, x);
  return owned(h.reduce ? reduce_to(r, x) : std::move(r));
}

}  // namespace

Tensor* exp_grad(Tensor* out_grad, Tensor* result) { return plain_backward(kExp, out_grad, result); }
Tensor* log_grad_impl(Tensor* out_grad, Tensor* input) { return plain_backward(kLog, out_grad, input); }
Tensor* square_grad_impl(Tensor* out_grad, Tensor* input) { return plain_backward(kSquare, out_grad, input); }
Tensor* asin_grad_impl(Tensor* out_grad, Tensor* input) { return plain_backward(kAsin, out_grad, input); }
Tensor* acos_grad(Tensor* out_grad, Tensor* input) { return plain_backward(kAcos, out_grad, input); }
Tensor* tanh_grad(Tensor* out_grad, Tensor* output) { return plain_backward(kTanh, out_grad, output); }
Tensor* atan_grad(Tensor* out_grad, Tensor* self) { return plain_backward(kAtan, out_grad, self); }

Tensor* power_grad_of_base_impl(Tensor* out_grad, Tensor* input, Tensor* exp) {
  Plain plain;
  const Tensor& g = need(out_grad, "power_grad_of_base", "out_grad");
  const Tensor& x = need(input, "power_grad_of_base", "input");
  const Tensor& e = need(exp, "power_grad_of_base", "exp");
  return owned(reduce_to(F::pow_backward(g, x, e, Tensor(), true, false).first, x));
}

Tensor* power_grad_of_exp_impl(Tensor* out_grad, Tensor* input, Tensor* exp, Tensor* out) {
  Plain plain;
  const Tensor& g = need(out_grad, "power_grad_of_exp", "out_grad");
  const Tensor& x = need(input, "power_grad_of_exp", "input");
  const Tensor& e = need(exp, "power_grad_of_exp", "exp");
  const Tensor& o = need(out, "power_grad_of_exp", "out");
  return owned(reduce_to(F::pow_backward(g, x, e, o, false, true).second, e));
}

Tensor* mean_all_grad(Tensor* out_grad, IntVec& shape) {
  const Tensor& g = need(out_grad, "mean_all_grad", "out_grad");
  for (int64_t e : shape)
    if (e < 0) RaiseValueError("mean_all_grad: negative extent in shape " + shape_to_string(shape));
  shape_numel(shape);
  if (g.numel() != 1)
    RaiseValueError("mean_all_grad: the gradient of a mean over all elements has one element, got shape " +
                    shape_to_string(g.shape()));
  Plain plain;
  const Tensor each = F::mean_backward(korvi::reshape(g.to_dtype_raii(floating_result_dtype(g.dtype())), {}), shape);
  Tensor out = Tensor::empty(shape, each.dtype(), g.device(), false);
  out.copy_(each);
  return owned(std::move(out));
}

// ---- attention reshapes ---------------------------------------------------------------------

namespace {
void check_heads(int64_t b, int64_t n, int64_t heads, int64_t hd, const char* op) {
  if (b < 0 || n < 0 || heads < 0 || hd < 0)
    RaiseValueError(std::string(op) + ": b, n, num_heads and heads_dim must not be negative");
  shape_numel({3, b, n, heads, hd});
}
}  // namespace

std::vector<Tensor*> reshape_permute_select(Tensor* in, int64_t b, int64_t n, int64_t num_heads, int64_t heads_dim) {
  // in [b, n, 3 * heads * hd] -> [b, n, 3, heads, hd] -> [3, b, heads, n, hd]:
  // q, k and v, each [b, heads, n, hd] and contiguous.
  const Tensor& x = need(in, "reshape_permute_select", "in");
  check_heads(b, n, num_heads, heads_dim, "reshape_permute_select");
  const Tensor r = korvi::view(x.contiguous_raii(), {b, n, 3, num_heads, heads_dim});
  const Tensor p = korvi::transpose(r, {2, 0, 3, 1, 4});
  std::vector<Tensor*> out;
  for (int64_t i = 0; i < 3; ++i) {
    IntVec st(p.strides().begin() + 1, p.strides().end());
    const Tensor part = p.as_strided_raii({b, num_heads, n, heads_dim}, st, p.StorageOffset() + i * p.strides()[0]);
    out.push_back(owned(part.clone_raii()));
  }
  return out;
}

Tensor* reshape_permute_select_grad(Tensor* in, Tensor* qkv_g, std::vector<std::string>& idx, int64_t b, int64_t n,
                                    int64_t num_heads, int64_t heads_dim) {
  // The gradient of x[idx] of the permuted [3, b, heads, n, hd] tensor, carried
  // back through the permute and the reshape to in's [b, n, 3 * heads * hd].
  const Tensor& g = need(qkv_g, "reshape_permute_select_grad", "qkv_g");
  check_heads(b, n, num_heads, heads_dim, "reshape_permute_select_grad");
  const IntVec in_shape{b, n, 3 * num_heads * heads_dim};
  if (in && in->defined() && in->shape() != in_shape)
    RaiseValueError("reshape_permute_select_grad: `in` has shape " + shape_to_string(in->shape()) + ", expected " +
                    shape_to_string(in_shape));
  const Tensor full = korvi::select_ndim_grad_without_input({3, b, num_heads, n, heads_dim}, g.device(), -1, idx, g,
                                                            false);
  return owned(korvi::reshape(korvi::permute(full, {1, 3, 0, 2, 4}), in_shape));
}

Tensor* permute_12_reshape_b_n_embed_dims(Tensor* in, int64_t b, int64_t n, int64_t embed_dims) {
  // [b, heads, n, hd] -> [b, n, heads, hd] -> [b, n, embed_dims]
  const Tensor& x = need(in, "permute_12_reshape_b_n_embed_dims", "in");
  if (x.ndim() != 4)
    RaiseValueError("permute_12_reshape_b_n_embed_dims: expected [b, heads, n, hd], got " + shape_to_string(x.shape()));
  return owned(korvi::reshape(korvi::permute(x, {0, 2, 1, 3}), {b, n, embed_dims}));
}

Tensor* permute_12_reshape_b_n_embed_dims_grad(Tensor* in, IntVec& in_shape, int64_t b, int64_t n,
                                               int64_t embed_dims) {
  // The gradient [b, n, embed_dims] back to the forward's input [b, heads, n, hd].
  const Tensor& g = need(in, "permute_12_reshape_b_n_embed_dims_grad", "in");
  if (in_shape.size() != 4 || in_shape[0] != b || in_shape[2] != n)
    RaiseValueError("permute_12_reshape_b_n_embed_dims_grad: in_shape " + shape_to_string(in_shape) +
                    " is not [b, heads, n, hd] for b = " + std::to_string(b) + ", n = " + std::to_string(n));
  if (g.shape() != IntVec{b, n, embed_dims})
    RaiseValueError("permute_12_reshape_b_n_embed_dims_grad: the gradient has shape " + shape_to_string(g.shape()) +
                    ", expected " + shape_to_string({b, n, embed_dims}));
  const Tensor r = korvi::reshape(g, {b, n, in_shape[1], in_shape[3]});
  return owned(korvi::permute(r, {0, 2, 1, 3}));
}

// ---- Kronecker products -------------------------------------------------------------------

Tensor* kron(Tensor* t1, Tensor* t2) {
  Plain plain;
  return owned(F::kron(need(t1, "kron", "t1"), need(t2, "kron", "t2")));
}

namespace {
// The kron backward of one factor, the arguments checked under the helper's name.
Tensor* kron_factor_grad(Tensor* out_grad, Tensor* t1, Tensor* t2, bool first, const char* op) {
  const Tensor& g = need(out_grad, op, "out_grad");
  const Tensor& a = need(t1, op, "t1");
  const Tensor& b = need(t2, op, "t2");
  Plain plain;
  auto [ga, gb] = F::kron_backward(g, a, b, first, !first);
  return owned(first ? ga : gb);
}
}  // namespace

Tensor* kron_grad_t1(Tensor* out_grad, Tensor* t1, Tensor* t2) {
  return kron_factor_grad(out_grad, t1, t2, true, "kron_t1grad");
}

Tensor* kron_grad_t2(Tensor* out_grad, Tensor* t1, Tensor* t2) {
  return kron_factor_grad(out_grad, t1, t2, false, "kron_t2grad");
}

// ---- Pauli expectation values --------------------------------------------------------------

namespace utils::quantum {

Tensor* expval_pauli(Tensor* psi, const std::vector<std::string>& letters, const std::vector<int>& wires, float& coeff) {
  Plain plain;
  return owned(F::expval_pauli(need(psi, "expval_pauli", "psi"), letters, wires, static_cast<double>(coeff)));
}

Tensor* expval_pauli_grad(Tensor* out_grad, Tensor* psi, const std::vector<std::string>& letters,
                          const std::vector<int>& wires, float& coeff) {
  const Tensor& g = need(out_grad, "expval_pauli_grad", "out_grad");
  const Tensor& p = need(psi, "expval_pauli_grad", "psi");
  if (p.ndim() == 0) RaiseValueError("expval_pauli_grad: psi needs a last axis of 2^n amplitudes");
  IntVec batch(p.shape().begin(), p.shape().end() - 1);
  if (g.shape() != batch)
    RaiseValueError("expval_pauli_grad: the gradient has shape " + shape_to_string(g.shape()) + ", expected " +
                    shape_to_string(batch));
  Plain plain;
  return owned(F::expval_pauli_backward(g, p, letters, wires, static_cast<double>(coeff)));
}

}  // namespace utils::quantum

// ---- complex parts, eigenvalues, atan2 ------------------------------------------------------

Tensor* real(Tensor* in) {
  Plain plain;
  return owned(F::real(need(in, "real", "in")));
}

Tensor* imag(Tensor* in) {
  Plain plain;
  return owned(F::imag(need(in, "imag", "in")));
}

Tensor* eigvalsh(Tensor* in) { return owned(korvi::eigh(need(in, "eigvalsh", "in"), false)[0]); }

std::vector<Tensor*> eigh(Tensor* in) {
  std::vector<Tensor> wv = korvi::eigh(need(in, "eigh", "in"), true);
  return {owned(wv[0]), owned(wv[1])};
}

Tensor* eigvalsh_grad(Tensor* l_grad, Tensor* in) {
  // V diag(gw) V^H: the Hermitian gradient (docs/functional.md, eigh).
  Plain plain;
  const Tensor& gw = need(l_grad, "eigvalsh_grad", "l_grad");
  const Tensor& x = need(in, "eigvalsh_grad", "in");
  std::vector<Tensor> wv = korvi::eigh(x, true);
  const Tensor& V = wv[1];
  if (gw.shape() != wv[0].shape())
    RaiseValueError("eigvalsh_grad: the gradient has shape " + shape_to_string(gw.shape()) + ", expected " +
                    shape_to_string(wv[0].shape()));
  return owned(F::eigh_backward(wv[0], V, gw.to_dtype_raii(wv[0].dtype()), Tensor()));
}

Tensor* atan2(Tensor* a, Tensor* b) { return owned(korvi::atan2(need(a, "atan2", "a"), need(b, "atan2", "b"))); }

Tensor* atan2_grad(Tensor* g, Tensor* a, Tensor* b, bool calc_idxb) {
  // Real inputs; the gradient of a (calc_idxb false) or of b.
  Plain plain;
  const Tensor& gg = need(g, "atan2_grad", "g");
  const Tensor& y = need(a, "atan2_grad", "a");
  const Tensor& x = need(b, "atan2_grad", "b");
  auto [gy, gx] = F::atan2_backward(gg, y, x, !calc_idxb, calc_idxb);
  return owned(reduce_to(calc_idxb ? gx : gy, calc_idxb ? x : y));
}

}  // namespace korvi
