// The gradient rows of _core.korvi, with the two complex views in their
// midst (runtime_rows.cpp has the overview).
#include <optional>

#include "complex_helper.h"
#include "korvi/ops/random.h"
#include "korvi/runtime.h"
#include "runtime_rows.h"

namespace viravev::runtime::rows {

namespace {

// The shared registration helpers of the gradient rows, one per tensor count.
using Unary = Tensor* (*)(Tensor*);
using Binary = Tensor* (*)(Tensor*, Tensor*);
using Ternary = Tensor* (*)(Tensor*, Tensor*, Tensor*);

// Registers f under name with its single parameter named a, so Python may pass it by keyword;
// def_two and def_three do the same for two and three tensors, each handing the policy and the
// names to row in one call.
void def_one(const ModuleForNamespace& mfn, const char* name, Unary f, py::return_value_policy policy,
             const char* a) {
  row(mfn, name, f, policy, py::arg(a));
}
void def_two(const ModuleForNamespace& mfn, const char* name, Binary f, py::return_value_policy policy,
             const char* a, const char* b) {
  row(mfn, name, f, policy, py::arg(a), py::arg(b));
}
void def_three(const ModuleForNamespace& mfn, const char* name, Ternary f, py::return_value_policy policy,
               const char* a, const char* b, const char* c) {
  row(mfn, name, f, policy, py::arg(a), py::arg(b), py::arg(c));
}

// Plain Tensor*(Tensor*) functions whose addresses are registered below as view_as_real and
// view_as_complex, which fixes the signature Python sees at one tensor in and one tensor out.
Tensor* real_view(Tensor* t) { return korvi::view_as_real(t); }
Tensor* complex_view(Tensor* t) { return korvi::view_as_complex(t); }

}  // namespace

// Registers the backward helpers through row, together with a few forward ops that sit among them
// (kron, the reshape and permute helpers, the complex views, the eigen routines, atan2 and the
// Pauli expectations); every row here uses the kAuto return policy.
void rows_gradient_helpers(const ModuleForNamespace& mfn) {
  row(mfn, "masked_fill_grad", &korvi::masked_fill_grad, py::arg("out_grad"), py::arg("mask"), py::arg("in_grad"),
      kAuto);
  def_two(mfn, "mult_grad", &korvi::mult_grad_impl, kAuto, "out_grad", "other_opr");
  // parent_grad as an optional: pybind11 takes None for a bare pointer only
  // in its second, converting pass over the overloads, after failing every
  // overload once (with an AttributeError raised and cleared on the way);
  // that tripled the cost of each first accumulation of the reverse pass.
  row(mfn, "grad_accum",
      [](bool if_single_node, IntVec shape, IntVec stride, int64_t device, int64_t dtype,
         std::optional<Tensor*> parent_grad, Tensor* ingrad) {
        // value_or(nullptr) turns a Python None into a null parent_grad pointer before the core
        // call.
        return korvi::grad_accum(if_single_node, shape, stride, device, dtype, parent_grad.value_or(nullptr),
                                 ingrad);
      },
      py::arg("if_single_node"), py::arg("shape"), py::arg("stride"), py::arg("device"), py::arg("dtype"),
      py::arg("parent_grad"), py::arg("ingrad"), kAuto);
  // A second grad_accum overload that takes the dtype as a VUzedudDtype object and passes its code
  // on. pybind11 tries overloads in registration order, so an integer dtype is matched by the
  // first overload. This one registers no argument names, so it takes its arguments by position
  // only.
  row(mfn, "grad_accum",
      [](bool if_single_node, IntVec shape, IntVec stride, int64_t device, const korvi::VUzedudDtype& dtype,
         std::optional<Tensor*> parent_grad, Tensor* ingrad) {
        return korvi::grad_accum(if_single_node, shape, stride, device, dtype.code, parent_grad.value_or(nullptr),
                                 ingrad);
      },
      kAuto);
  // div_dxgrad needs only out_grad and y, while div_dygrad also takes the forward output out.
  def_two(mfn, "div_dxgrad", &korvi::div_dx_grad_impl, kAuto, "out_grad", "y");
  def_three(mfn, "div_dygrad", &korvi::div_dy_grad_impl, kAuto, "out_grad", "out", "y");
  // exp_grad takes the forward result rather than the input, and tanh_grad likewise takes the
  // output.
  def_two(mfn, "exp_grad", &korvi::exp_grad, kAuto, "out_grad", "result");
  def_two(mfn, "log_grad", &korvi::log_grad_impl, kAuto, "out_grad", "input");
  def_two(mfn, "square_grad", &korvi::square_grad_impl, kAuto, "out_grad", "input");
  row(mfn, "reshape_permute_select", &korvi::reshape_permute_select, py::arg("in"), py::arg("b"), py::arg("n"),
      py::arg("num_heads"), py::arg("heads_dim"), kAuto);
  row(mfn, "reshape_permute_select_grad",
      [](Tensor* in, Tensor* qkv_g, Strings idx, int64_t b, int64_t n, int64_t num_heads, int64_t heads_dim) {
        return korvi::reshape_permute_select_grad(in, qkv_g, idx, b, n, num_heads, heads_dim);
      },
      py::arg("in"), py::arg("qkv_g"), py::arg("idx"), py::arg("b"), py::arg("n"), py::arg("num_heads"),
      py::arg("heads_dim"), kAuto);
  row(mfn, "permute_12_reshape_b_n_embed_dims", &korvi::permute_12_reshape_b_n_embed_dims, py::arg("in"),
      py::arg("b"), py::arg("n"), py::arg("embed_dims"), kAuto);
  row(mfn, "permute_12_reshape_b_n_embed_dims_grad",
      [](Tensor* in, IntVec in_shape, int64_t b, int64_t n, int64_t embed_dims) {
        return korvi::permute_12_reshape_b_n_embed_dims_grad(in, in_shape, b, n, embed_dims);
      },
      py::arg("in"), py::arg("in_shape"), py::arg("b"), py::arg("n"), py::arg("embed_dims"), kAuto);
  def_three(mfn, "power_grad_of_base", &korvi::power_grad_of_base_impl, kAuto, "out_grad", "input", "exp");
  row(mfn, "power_grad_of_exp", &korvi::power_grad_of_exp_impl, py::arg("out_grad"), py::arg("input"),
      py::arg("exp"), py::arg("out"), kAuto);
  def_two(mfn, "asin_grad", &korvi::asin_grad_impl, kAuto, "out_grad", "input");
  def_two(mfn, "acos_grad", &korvi::acos_grad, kAuto, "out_grad", "input");
  def_two(mfn, "tanh_grad", &korvi::tanh_grad, kAuto, "out_grad", "output");
  def_two(mfn, "atan_grad", &korvi::atan_grad, kAuto, "out_grad", "self");
  def_two(mfn, "kron", &korvi::kron, kAuto, "t1", "t2");
  def_three(mfn, "kron_t1grad", &korvi::kron_grad_t1, kAuto, "out_grad", "t1", "t2");
  def_three(mfn, "kron_t2grad", &korvi::kron_grad_t2, kAuto, "out_grad", "t1", "t2");
  row(mfn, "mean_all_grad", [](Tensor* g, IntVec shape) { return korvi::mean_all_grad(g, shape); },
      py::arg("out_grad"), py::arg("shape"), kAuto);
  row(mfn, "view_as_real", &real_view, py::arg("in"), kAuto);
  row(mfn, "view_as_complex", &complex_view, py::arg("in"), kAuto);
  // Registered without py::arg names, as is expval_pauli_grad, so both take their arguments by
  // position only; coeff arrives as a float.
  row(mfn, "expval_pauli",
      [](Tensor* psi, Strings letters, Ints wires, float coeff) {
        return korvi::utils::quantum::expval_pauli(psi, letters, wires, coeff);
      },
      kAuto);
  row(mfn, "expval_pauli_grad",
      [](Tensor* g, Tensor* psi, Strings letters, Ints wires, float coeff) {
        return korvi::utils::quantum::expval_pauli_grad(g, psi, letters, wires, coeff);
      },
      kAuto);
  // The cast to Unary picks the Tensor*(Tensor*) form of korvi::real if that name is overloaded,
  // and compilation fails if no such form exists; imag and eigvalsh are selected the same way, and
  // atan2 through Binary.
  def_one(mfn, "real", static_cast<Unary>(&korvi::real), kAuto, "in");
  def_one(mfn, "imag", static_cast<Unary>(&korvi::imag), kAuto, "in");
  def_one(mfn, "eigvalsh", static_cast<Unary>(&korvi::eigvalsh), kAuto, "in");
  row(mfn, "eigh", [](Tensor* in) { return korvi::eigh(in); }, py::arg("in"), kAuto);
  def_two(mfn, "eigvalsh_grad", &korvi::eigvalsh_grad, kAuto, "l_grad", "in");
  def_two(mfn, "atan2", static_cast<Binary>(&korvi::atan2), kAuto, "a", "b");
  row(mfn, "atan2_grad", &korvi::atan2_grad, py::arg("g"), py::arg("a"), py::arg("b"), py::arg("calc_idxb"), kAuto);
}

}  // namespace viravev::runtime::rows
