// The rows of _core.korvi after the worker functions, in registration order:
// seeds to roll, constant pad to cumulative sums, gather to masked fill, then
// the gradient helpers with the two complex views in their midst. Each row
// looks the module up again before it registers.
//
// Tensors arrive as pointers (None gives a null pointer, which the core
// refuses where it needs a tensor) and come back owned by their new Python
// objects, or as the very object passed in when the core returns one of its
// arguments (grad_accum). Value positions of constant_pad_nd and masked_fill
// use the shared kind-strict scalar types.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../module/binding_pieces.h"
#include "complex_helper.h"
#include "korvi/ops/random.h"
#include "korvi/runtime.h"
#include "runtime_functions.h"

namespace py = pybind11;

namespace viravev::runtime {

namespace {

using korvi::IntVec;
using korvi::Tensor;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;
constexpr auto kAuto = py::return_value_policy::automatic;

// One registration: the module fetched again, then pybind11's module def
// (which chains an existing attribute of the same name as earlier overloads).
template <typename F, typename... Extra>
void row(const ModuleForNamespace& mfn, const char* name, F&& f, const Extra&... extra) {
  mfn("korvi").def(name, std::forward<F>(f), extra...);
}

void rows_seed_to_roll(const ModuleForNamespace& mfn) {
  row(mfn, "set_random_seed", [](uint32_t seed) { korvi::set_random_seed(seed); }, py::arg("seed"),
      "set_random_seed", kAuto);
  row(mfn, "get_random_seed", []() { return korvi::get_random_seed(); }, "get_random_seed", kAuto);
  row(mfn, "dense_to_csr", [](Tensor* in) { return korvi::dense_to_csr(in); }, py::arg("In"), "dense to csr", kAuto);
  row(mfn, "csr_to_dense", [](Tensor* in) { return korvi::csr_to_dense(in); }, py::arg("In"), "csr to dense", kAuto);
  row(mfn, "all", [](Tensor* a) { return korvi::all(a); }, py::arg("A"), "if all data in tensor is non-zero", kAuto);
  row(mfn, "any", [](Tensor* a) { return korvi::any(a); }, py::arg("A"), "if any data in tensor is non-zero", kAuto);
  row(mfn, "interpolate",
      [](Tensor* x, std::vector<double> scale_factors, std::string mode, bool align_corners) {
        return korvi::interpolate_forward(x, scale_factors, std::move(mode), align_corners);
      },
      py::arg("x"), py::arg("scale_factors"), py::arg("mode") = "nearest", py::arg("align_corners") = false,
      "interpolate", kAuto);
  row(mfn, "interpolate_backward",
      [](Tensor* dy, Tensor* x, std::vector<double> scale_factors, std::string mode, bool align_corners) {
        return korvi::interpolate_backward(dy, x, scale_factors, std::move(mode), align_corners);
      },
      py::arg("dy"), py::arg("x"), py::arg("scale_factors"), py::arg("mode") = "nearest",
      py::arg("align_corners") = false, "interpolate_backward", kAuto);
  // scale and dropout_p are read at double precision so that a value single
  // precision cannot carry is refused as given instead of changing meaning.
  row(
      mfn, "flash_attention",
      [](Tensor* q, Tensor* k, Tensor* v, Tensor* attn_mask, Tensor* activation_mask, double dropout_p,
         double scale) {
        const char* op = "flash_attention";
        return korvi::flash_attention_forward(q, k, v, attn_mask, activation_mask,
                                              korvi::flash_attention_dropout_p(dropout_p, op),
                                              korvi::flash_attention_scale(scale, op));
      },
      py::arg("query"), py::arg("key"), py::arg("value"), py::arg("attn_mask"), py::arg("activation_mask"),
      py::arg("dropout_p"), py::arg("scale"), "flash_attention", kAuto);
  row(
      mfn, "flash_attention_backward",
      [](Tensor* q, Tensor* k, Tensor* v, Tensor* l, Tensor* m, Tensor* y, Tensor* attn_mask, Tensor* activation_mask,
         double dropout_p, double scale, Tensor* dy) {
        const char* op = "flash_attention_backward";
        return korvi::flash_attention_backward(q, k, v, l, m, y, attn_mask, activation_mask,
                                               korvi::flash_attention_dropout_p(dropout_p, op),
                                               korvi::flash_attention_scale(scale, op), dy);
      },
      py::arg("query"), py::arg("key"),
      py::arg("value"), py::arg("l"), py::arg("m"), py::arg("y"), py::arg("attn_mask"), py::arg("activation_mask"),
      py::arg("dropout_p"), py::arg("scale"), py::arg("dy"), "flash_attention_backward", kAuto);
  row(mfn, "concat", [](std::vector<Tensor*> a, int axis) { return korvi::concat(std::move(a), axis); },
      py::arg("A"), py::arg("shape"), " concat a vector of tensor ptr to a new tensor .", kAuto);
  row(mfn, "select_ndim_grad_without_input",
      [](IntVec shape, int64_t device, int64_t dtype, Strings idx, Tensor* out_grad, bool not_basic_index) {
        return korvi::select_ndim_grad_without_input(shape, device, dtype, idx, out_grad, not_basic_index);
      },
      py::arg("shape"), py::arg("device"), py::arg("dtype"), py::arg("idx"), py::arg("out_grad"),
      py::arg("not_basic_index"), "select_ndim_grad_without_input", kAuto);
  row(mfn, "select_ndim_grad_without_input",
      [](IntVec shape, int64_t device, const korvi::VUzedudDtype& dtype, Strings idx, Tensor* out_grad,
         bool not_basic_index) {
        return korvi::select_ndim_grad_without_input(shape, device, dtype.code, idx, out_grad, not_basic_index);
      },
      kAuto);
  row(mfn, "tile", [](Tensor* a, Ints reps) { return korvi::tile(a, std::move(reps)); }, py::arg("A"),
      py::arg("reps"), " repeat a tensor  to a new tensor along repeat times of each dim.", kAuto);
  row(mfn, "TileGrad",
      [](Tensor* t, IntVec dims, Ints reps) { return korvi::TileGrad(t, std::move(dims), std::move(reps)); },
      py::arg("t"), py::arg("dims"), py::arg("reps"), " get grad of tile operation", kAuto);
  row(mfn, "stack", [](std::vector<Tensor*> a, int axis) { return korvi::stack(std::vector<Tensor*>(a), axis); },
      py::arg("A"), py::arg("axis"), " stack a vector of tensor ptr to a new tensor .", kAuto);
  row(mfn, "select_1dim", [](Tensor* src, int64_t dim, int64_t index) { return korvi::select_1dim(src, dim, index); },
      py::arg("src"), py::arg("dim"), py::arg("index"), " ", kAuto);
  row(mfn, "select_1dim_grad",
      [](Tensor* g, IntVec src_size, int64_t dim, int64_t index) {
        return korvi::select_1dim_grad(g, std::move(src_size), dim, index);
      },
      py::arg("outgrad"), py::arg("src_size"), py::arg("dim"), py::arg("index"), " ", kAuto);
  row(mfn, "copyTensor", [](Tensor* src, Tensor* dst) { korvi::copy_tensor(src, dst); }, py::arg("src"),
      py::arg("dst"), " ", kAuto);
  row(mfn, "solver", [](Tensor* a, Tensor* b, std::string type) { return korvi::solver(a, b, std::move(type)); },
      py::arg("a"), py::arg("b"), py::arg("type") = "LU", "", kAuto);
  row(mfn, "roll", [](Tensor* a, Ints shifts, Ints dims) { return korvi::roll(a, std::move(shifts), std::move(dims)); },
      kAuto);
  row(mfn, "roll_grad",
      [](Tensor* a, Ints shifts, Ints dims) { return korvi::roll_grad(a, std::move(shifts), std::move(dims)); }, kAuto);
}

template <typename Arg>
void pad_row(const ModuleForNamespace& mfn) {
  row(mfn, "constant_pad_nd",
      [](Tensor* x, Ints pad, Arg value) { return korvi::constant_pad_nd_value(x, std::move(pad), to_scalar(value)); },
      kAuto);
}

void rows_pad_to_cumsum(const ModuleForNamespace& mfn) {
  pad_row<ArgBool>(mfn);
  pad_row<ArgU8>(mfn);
  pad_row<ArgI8>(mfn);
  pad_row<ArgI16>(mfn);
  pad_row<ArgI32>(mfn);
  pad_row<ArgI64>(mfn);
  pad_row<ArgF32>(mfn);
  pad_row<ArgF64>(mfn);
  pad_row<ArgC64>(mfn);
  pad_row<ArgC128>(mfn);
  row(mfn, "constant_pad_nd_backward",
      [](Tensor* g, Ints pad) { return korvi::constant_pad_nd_backward(g, std::move(pad)); }, kAuto);
  row(mfn, "sortgrad",
      [](Tensor* a, Tensor* grad, int axis, bool if_descent, bool stable) {
        return korvi::sort_grad(a, grad, axis, if_descent, stable);
      },
      py::arg("A"), py::arg("grad"), py::arg("axis") = -1, py::arg("if_descent") = false, py::arg("stable") = true,
      "sort_grad", kAuto);
  row(mfn, "pad_packed_sequence",
      [](Tensor* a, Ints lengths, bool batch_first, float pad_value, int total_length) {
        return korvi::pad_packed_sequence(a, std::move(lengths), batch_first, pad_value, total_length);
      },
      py::arg("A"), py::arg("_lengths"), py::arg("batch_first"), py::arg("pad_value"), py::arg("total_legnth"),
      kAuto);
  row(mfn, "pad_pack_sequence_backward",
      [](Tensor* a, Ints lengths, bool batch_first) {
        return korvi::pad_pack_sequence_grad(a, std::move(lengths), batch_first);
      },
      py::arg("A"), py::arg("_lengths"), py::arg("batch_first") = false, "pad_pack_sequence_backward", kAuto);
  row(mfn, "pack_padded_sequence_backward",
      [](Tensor* a, IntVec input_size, Ints batch_sizes, bool batch_first) {
        return korvi::pack_padded_sequence_grad(a, std::move(input_size), std::move(batch_sizes), batch_first);
      },
      py::arg("A"), py::arg("input_size"), py::arg("_batch_sizes"), py::arg("batch_first") = false,
      "pack_padded_sequence_backward", kAuto);
  row(mfn, "pack_padded_sequence",
      [](Tensor* a, Ints lengths, bool batch_first) {
        return korvi::pack_padded_sequence(a, std::move(lengths), batch_first);
      },
      py::arg("A"), py::arg("_lengths"), py::arg("batch_first") = false, "pack_padded_sequence", kAuto);
  row(mfn, "pad_sequence",
      [](std::vector<Tensor*> a, bool batch_first, float pad_value) {
        return korvi::pad_sequence(std::move(a), batch_first, pad_value);
      },
      py::arg("A"), py::arg("batch_first") = false, py::arg("pad_value") = 0, "pad_sequence", kAuto);
  row(mfn, "pad_sequence_grad",
      [](Tensor* a, bool batch_first, Tensor* input, int index) {
        return korvi::pad_sequence_grad(a, batch_first, input, index);
      },
      py::arg("A"), py::arg("batch_first") = false, py::arg("input"), py::arg("index"), "pad_sequence_grad", kAuto);
  row(mfn, "narrow",
      [](Tensor* self, int64_t dim, int64_t start, int64_t length) { return korvi::narrow(self, dim, start, length); },
      py::arg("self"), py::arg("dim"), py::arg("start"), py::arg("length"), "", kAuto);
  row(mfn, "batch_norm_gather_stats_with_counts", &korvi::batch_norm_gather_stats_with_counts, py::arg("input"),
      py::arg("mean"), py::arg("invstd"), py::arg("running_mean"), py::arg("running_var"), py::arg("momentum"),
      py::arg("eps"), py::arg("counts"), "batch_norm_gather_stats_with_counts", kAuto);
  row(mfn, "cumsum", [](Tensor* a, int axis) { return korvi::cumsum(a, axis); }, py::arg("A"), py::arg("axis") = -1,
      "cumsum", kAuto);
  row(mfn, "cumsumgrad", [](Tensor* g, int axis) { return korvi::cumsumgrad(g, axis); }, py::arg("grad"),
      py::arg("axis") = -1, "cumsumgrad", kAuto);
}

template <typename Arg>
void masked_fill_inplace_row(const ModuleForNamespace& mfn) {
  row(mfn, "masked_fill_",
      [](Tensor* in, Tensor* mask, Arg value) { korvi::masked_fill_inplace_value(in, mask, to_scalar(value)); },
      py::arg("in"), py::arg("mask"), py::arg("value"), kAuto);
}

template <typename Arg>
void masked_fill_row(const ModuleForNamespace& mfn) {
  row(mfn, "masked_fill",
      [](Tensor* in, Tensor* mask, Arg value) { return korvi::masked_fill_value(in, mask, to_scalar(value)); },
      py::arg("in"), py::arg("mask"), py::arg("value"), kAuto);
}

void rows_gather_to_masked_fill(const ModuleForNamespace& mfn) {
  row(mfn, "square_sum", [](Tensor* a, Tensor* b) { return korvi::square_sum(a, b); }, py::arg("a"), py::arg("b"),
      "gather", kAuto);
  row(mfn, "log_softmax", [](Tensor* x, int axis) { return korvi::log_softmax(x, axis); }, py::arg("input"),
      py::arg("axis"), "log_softmax", kAuto);
  row(mfn, "gather", [](Tensor* x, Tensor* index, int axis) { return korvi::gather(x, index, axis); },
      py::arg("input"), py::arg("index"), py::arg("axis"), "gather", kAuto);
  row(mfn, "scatter",
      [](Tensor* self, Tensor* src, Tensor* index, int axis) { return korvi::scatter(self, src, index, axis); },
      py::arg("self"), py::arg("src"), py::arg("index"), py::arg("axis"), "scatter", kAuto);
  row(mfn, "scatter_grad",
      [](Tensor* self, IntVec ingrad_shape, Tensor* indices, int axis, bool if_src_grad) {
        return korvi::scatter_grad(self, std::move(ingrad_shape), indices, axis, if_src_grad);
      },
      py::arg("self"), py::arg("ingrad_shape"), py::arg("indices"), py::arg("axis"), py::arg("if_src_grad"),
      "scatter_grad", kAuto);
  row(mfn, "gather_grad",
      [](Tensor* input_grad, Tensor* out_grad, Tensor* index, int axis) {
        return korvi::gather_grad(input_grad, out_grad, index, axis);
      },
      py::arg("input_grad"), py::arg("out_grad"), py::arg("index"), py::arg("axis"), "gather_grad", kAuto);
  row(mfn, "log_softmax_grad",
      [](Tensor* out_grad, Tensor* out, int axis) { return korvi::log_softmax_grad(out_grad, out, axis); },
      py::arg("out_grad"), py::arg("out"), py::arg("axis"), "log_softmax_grad", kAuto);
  row(mfn, "where", [](Tensor* c, Tensor* a, Tensor* b) { return korvi::where(c, a, b); }, py::arg("condition"),
      py::arg("A"), py::arg("B"), kAuto);
  masked_fill_inplace_row<ArgF32>(mfn);
  masked_fill_inplace_row<ArgBool>(mfn);
  masked_fill_inplace_row<ArgI64>(mfn);
  masked_fill_inplace_row<ArgC64>(mfn);
  masked_fill_inplace_row<ArgC128>(mfn);
  masked_fill_row<ArgF32>(mfn);
  masked_fill_row<ArgBool>(mfn);
  masked_fill_row<ArgI64>(mfn);
  masked_fill_row<ArgC64>(mfn);
  masked_fill_row<ArgC128>(mfn);
}

// The shared registration helpers of the gradient rows, one per tensor count.
using Unary = Tensor* (*)(Tensor*);
using Binary = Tensor* (*)(Tensor*, Tensor*);
using Ternary = Tensor* (*)(Tensor*, Tensor*, Tensor*);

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

Tensor* real_view(Tensor* t) { return korvi::view_as_real(t); }
Tensor* complex_view(Tensor* t) { return korvi::view_as_complex(t); }

void rows_gradient_helpers(const ModuleForNamespace& mfn) {
  row(mfn, "masked_fill_grad", &korvi::masked_fill_grad, py::arg("out_grad"), py::arg("mask"), py::arg("in_grad"),
      kAuto);
  def_two(mfn, "mult_grad", &korvi::mult_grad_impl, kAuto, "out_grad", "other_opr");
  row(mfn, "grad_accum",
      [](bool if_single_node, IntVec shape, IntVec stride, int64_t device, int64_t dtype, Tensor* parent_grad,
         Tensor* ingrad) {
        return korvi::grad_accum(if_single_node, shape, stride, device, dtype, parent_grad, ingrad);
      },
      py::arg("if_single_node"), py::arg("shape"), py::arg("stride"), py::arg("device"), py::arg("dtype"),
      py::arg("parent_grad"), py::arg("ingrad"), kAuto);
  row(mfn, "grad_accum",
      [](bool if_single_node, IntVec shape, IntVec stride, int64_t device, const korvi::VUzedudDtype& dtype,
         Tensor* parent_grad, Tensor* ingrad) {
        return korvi::grad_accum(if_single_node, shape, stride, device, dtype.code, parent_grad, ingrad);
      },
      kAuto);
  def_two(mfn, "div_dxgrad", &korvi::div_dx_grad_impl, kAuto, "out_grad", "y");
  def_three(mfn, "div_dygrad", &korvi::div_dy_grad_impl, kAuto, "out_grad", "out", "y");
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
  def_one(mfn, "real", static_cast<Unary>(&korvi::real), kAuto, "in");
  def_one(mfn, "imag", static_cast<Unary>(&korvi::imag), kAuto, "in");
  def_one(mfn, "eigvalsh", static_cast<Unary>(&korvi::eigvalsh), kAuto, "in");
  row(mfn, "eigh", [](Tensor* in) { return korvi::eigh(in); }, py::arg("in"), kAuto);
  def_two(mfn, "eigvalsh_grad", &korvi::eigvalsh_grad, kAuto, "l_grad", "in");
  def_two(mfn, "atan2", static_cast<Binary>(&korvi::atan2), kAuto, "a", "b");
  row(mfn, "atan2_grad", &korvi::atan2_grad, py::arg("g"), py::arg("a"), py::arg("b"), py::arg("calc_idxb"), kAuto);
}

}  // namespace

void bind_runtime_rows(const ModuleForNamespace& module_for_namespace) {
  rows_seed_to_roll(module_for_namespace);
  rows_pad_to_cumsum(module_for_namespace);
  rows_gather_to_masked_fill(module_for_namespace);
  rows_gradient_helpers(module_for_namespace);
}

}  // namespace viravev::runtime
