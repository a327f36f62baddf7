// Functions of _core.korvi.autograd: one registration table in row order.
// Each group function below registers a consecutive run of rows; the groups
// are called in order, and a later group of rows gets its own function in its
// place in that sequence, so the order holds by construction.
//
// No docstrings and no argument names (positional only), except triu/tril.
// Scalars in value positions use the shared kind-strict argument types of the
// casters (floats and complex numbers carried at double precision whatever
// the width of the row; the core rounds to the tensor's dtype).
#include "../autograd_bridge/exceptions.h"
#include "../autograd_bridge/python_engine.h"
#include "../module/binding_pieces.h"
#include "result_tuples.h"

#include <pybind11/stl.h>

#include <unordered_map>

#include "korvi/autograd/functional.h"
#include "korvi/autograd/variable.h"

namespace {

namespace py = pybind11;
namespace fn = korvi::autograd::functions;
using korvi::Tensor;
using viravev::to_scalar;

// For each leaf, the core tensor of a live Python Tensor over the same record
// (its autograd identity), or null. One pass over the objects pybind11 knows.
std::vector<Tensor*> live_wrappers(const std::vector<Tensor*>& leaves) {
  std::unordered_map<const void*, Tensor*> found;
  for (const Tensor* leaf : leaves) found.emplace(leaf->meta().get(), nullptr);
  const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(Tensor));
  if (!tinfo) return std::vector<Tensor*>(leaves.size(), nullptr);
  for (const auto& entry : py::detail::get_internals().registered_instances) {
    py::detail::instance* inst = entry.second;
    if (!PyObject_TypeCheck(reinterpret_cast<PyObject*>(inst), tinfo->type)) continue;
    py::detail::value_and_holder v_h = inst->get_value_and_holder(tinfo, false);
    if (!v_h || !v_h.holder_constructed()) continue;
    auto* t = v_h.value_ptr<Tensor>();
    if (!t || !t->defined()) continue;
    auto it = found.find(t->meta().get());
    if (it != found.end() && it->second == nullptr) it->second = t;
  }
  std::vector<Tensor*> out;
  out.reserve(leaves.size());
  for (const Tensor* leaf : leaves) out.push_back(found[leaf->meta().get()]);
  return out;
}

void rows_leaves_and_select(py::module_& m) {
  // A leaf that Python already holds comes back as that very object; any
  // other as a new Tensor that owns a handle on it, so a listed leaf stays
  // valid after the graph that held it is gone.
  m.def(
      "find_leaf_tensors",
      [](const Tensor& t, bool only_requiring_grad) {
        const std::vector<Tensor*> leaves = korvi::autograd::find_leaf_tensors(t, only_requiring_grad);
        std::vector<Tensor*> result = live_wrappers(leaves);
        // A pointer Python already holds casts to its existing object; each
        // other leaf gets a new handle that its new object takes over.
        for (size_t i = 0; i < leaves.size(); ++i)
          if (!result[i]) result[i] = new Tensor(*leaves[i]);
        return result;
      },
      py::return_value_policy::take_ownership);
  m.def("select_1dim", &fn::select_1dim);
}

void row_adaptive_avg_pool2d(py::module_& m) { m.def("adaptive_avg_pool2d", &fn::adaptive_avg_pool2d); }

void row_backward(py::module_& m) { m.def("backward", &korvi::python::python_backward); }

void rows_copies_and_maths(py::module_& m) {
  m.def("clone", [](const Tensor& t, int format) { return fn::clone(t, korvi::mem_format_from_code(format)); });
  m.def("triu", &fn::triu, py::arg("self"), py::arg("diag"));
  m.def("tril", &fn::tril, py::arg("self"), py::arg("diag"));
  m.def("reciprocal", &fn::reciprocal);
  m.def("astype", [](const Tensor& t, int dtype) { return fn::astype(t, korvi::to_dtype(dtype)); });
  m.def("trace", [](const Tensor& t, int offset) { return fn::trace(t, offset); });
  m.def("relu", [](const Tensor& t) { return fn::relu(t); });
  m.def("log", [](const Tensor& t) { return fn::log(t); });
  m.def("l2_norm", [](const Tensor& t) { return fn::l2_norm(t); });
  m.def("l2_norm", [](const Tensor& t, int axis, bool keepdims) { return fn::l2_norm(t, axis, keepdims); });
  m.def("diagonal", &fn::diagonal);
  m.def("einsum", &fn::einsum);
  m.def("square_sum", &fn::square_sum);
  m.def("kron", &fn::kron);
  using PadList = const std::vector<int>&;
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgBool v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgU8 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgI8 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgI16 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgI32 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgF32 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgF64 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgC128 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("constant_pad_nd", [](const Tensor& t, PadList p, viravev::ArgC64 v) { return fn::constant_pad_nd(t, p, to_scalar(v)); });
  m.def("neg", &fn::neg);
  m.def("exp", &fn::exp);
  m.def("sin", &fn::sin);
  m.def("cos", &fn::cos);
  m.def("tan", &fn::tan);
  m.def("sinh", &fn::sinh);
  m.def("cosh", &fn::cosh);
  m.def("silu", &fn::silu);
  m.def("sigmoid", &fn::sigmoid);
  m.def("square", &fn::square);
  m.def("clamp", [](const Tensor& t, viravev::ArgF32 lo, viravev::ArgF32 hi) { return fn::clamp(t, lo.value, hi.value); });
  m.def("abs", &fn::abs);
  m.def("sqrt", &fn::sqrt);
  m.def("tanh", &fn::tanh);
  m.def("asin", &fn::asin);
  m.def("acos", &fn::acos);
  m.def("atan", &fn::atan);
  m.def("atan2", &fn::atan2);
  m.def("real", &fn::real);
  m.def("imag", &fn::imag);
}

void rows_powers_to_where(py::module_& m) {
  m.def("pow_tensor", &fn::pow_Tensor);
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgI32 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgF32 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgF64 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgC64 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgC128 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgI32 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgF32 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgF64 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgC64 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgC128 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("log_softmax", &fn::log_softmax);
  m.def("cumsum", &fn::cumsum);
  m.def("softmax", &fn::softmax);
  m.def("cat", &fn::cat);
  m.def("flatten", &fn::flatten);
  m.def("stack", &fn::stack);
  m.def("reshape", &fn::reshape);
  m.def("gather", &fn::gather);
  m.def("scatter", &fn::scatter);
  m.def("view", &fn::view);
  m.def("flip", &fn::flip);
  m.def("roll", &fn::roll);
  m.def("permute", &fn::permute);
  m.def("tile", &fn::tile);
  m.def("resolve_conj", &fn::resolve_conj);
  m.def("adjoint", &fn::adjoint);
  m.def("gelu", &fn::gelu);
  m.def("softplus", &fn::softplus);
  m.def("softsign", &fn::softsign);
  m.def("hard_sigmoid", &fn::hard_sigmoid);
  m.def("leakyrelu", [](const Tensor& t, viravev::ArgF32 slope) { return fn::leaky_relu(t, slope.value); });
  m.def("elu", [](const Tensor& t, viravev::ArgF32 alpha) { return fn::elu(t, alpha.value); });
  // The coefficient is an input only: nothing written to it reaches Python.
  m.def("expval_pauli", [](const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires,
                           viravev::ArgF32 coeff) { return fn::expval_pauli(psi, letters, wires, coeff.value); });
  m.def("matmul", &fn::matmul);
  m.def("bmm", &fn::bmm);
  m.def("mm", &fn::mm);
  m.def("maximum", &fn::maximum);
  m.def("minimum", &fn::minimum);
  m.def("where", &fn::where);
}

// Masked fill, reductions, shape and complex views, eigh, packed sequences,
// broadcast, sort and the indexing functions with their setters.
void rows_masked_fill_to_bool_mask(py::module_& m) {
  using Axes = const std::vector<int>&;
  using Texts = const std::vector<std::string>&;
  using Longs = const std::vector<long long>&;
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgF32 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgBool v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgI64 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgC64 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, viravev::ArgC128 v) { return fn::masked_fill_Scalar(t, mask, to_scalar(v)); });
  m.def("max", &fn::max);
  m.def("min", &fn::min);
  m.def("mean", &fn::reduce_mean);
  m.def("mean", &fn::mean);
  m.def("var", &fn::var);
  m.def("std", &fn::stddev);
  m.def("expand", py::overload_cast<const Tensor&, Longs>(&fn::expand));
  m.def("squeeze", &fn::squeeze);
  m.def("unsqueeze", [](const Tensor& t, int axis) { return fn::unsqueeze(t, axis); });
  m.def("view_as_real", &fn::view_as_real);
  m.def("view_as_complex", &fn::view_as_complex);
  m.def("eigh", [](const Tensor& t) {
    auto [w, v] = fn::eigh(t);
    return viravev::TensorPair{std::move(w), std::move(v)};
  });
  m.def("eigvalsh", &fn::eigvalsh);
  m.def("pack_padded_sequence", [](const Tensor& t, Axes lengths, bool batch_first) {
    auto [data, sizes] = fn::pack_padded_sequence_py(t, lengths, batch_first);
    return viravev::TensorAndLengths{std::move(data), std::move(sizes)};
  });
  m.def("pad_sequence", [](const std::vector<Tensor>& seqs, bool batch_first, viravev::ArgF32 pad) {
    return fn::pad_sequence(seqs, batch_first, pad.value);
  });
  m.def("pad_packed_sequence", [](const Tensor& t, Axes batch_sizes, bool batch_first, viravev::ArgF32 pad, int total) {
    auto [out, lengths] = fn::pad_packed_sequence_py(t, batch_sizes, batch_first, pad.value, total);
    return viravev::TensorAndLengths{std::move(out), std::move(lengths)};
  });
  m.def("broadcast", [](const Tensor& a, const Tensor& b) {
    auto [x, y] = fn::broadcast(a, b);
    return viravev::TensorPair{std::move(x), std::move(y)};
  });
  m.def("set_select_ndim", &fn::set_select_ndim);
  m.def("set_adv_indexing_helper", &fn::set_adv_indexing_helper);
  m.def("select_ndim", &fn::select_ndim);
  m.def("adv_indexing_helper", &fn::adv_indexing_helper);
  m.def("sum", &fn::sum);
  m.def("sum", [](const Tensor& t, std::vector<int> axes, bool keepdims) { return fn::reduce_sum(t, std::move(axes), keepdims); });
  m.def("swapaxis", &fn::swapaxis);
  m.def("sort", &fn::sort);
  m.def("set_bool_mask_select", &fn::set_bool_mask_select);
  m.def("bool_mask_select", &fn::bool_mask_select);
}

// The convolution, pooling, normalisation and loss rows come next.
// Convolutions pass a padding mode with an empty list, or "custom" with the
// caller's list; the string form is registered first.
using IntList = const std::vector<int>&;
const std::vector<int> kNoPadding;

Tensor conv1d_mode(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, std::string mode,
                   int groups, IntList d) {
  return fn::conv1d(x, w, b, filters, k, s, std::move(mode), kNoPadding, groups, d);
}
Tensor conv1d_list(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, IntList pad,
                   int groups, IntList d) {
  return fn::conv1d(x, w, b, filters, k, s, "custom", pad, groups, d);
}
Tensor conv2d_mode(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, std::string mode,
                   int groups, IntList d) {
  return fn::conv2d(x, w, b, filters, k, s, std::move(mode), kNoPadding, groups, d);
}
Tensor conv2d_list(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s, IntList pad,
                   int groups, IntList d) {
  return fn::conv2d(x, w, b, filters, k, s, "custom", pad, groups, d);
}
Tensor conv_transpose2d_mode(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s,
                             std::string mode, int groups, IntList d, IntList out_pad) {
  return fn::conv_transpose2d(x, w, b, filters, k, s, std::move(mode), kNoPadding, groups, d, out_pad);
}
Tensor conv_transpose2d_list(const Tensor& x, const Tensor& w, const Tensor& b, int filters, IntList k, IntList s,
                             IntList pad, int groups, IntList d, IntList out_pad) {
  return fn::conv_transpose2d(x, w, b, filters, k, s, "custom", pad, groups, d, out_pad);
}

// Pools pass a padding list with "custom", or an empty list with a mode; the
// list form is registered first. The max pools return their values only.
template <auto Pool>
Tensor pool_list(const Tensor& x, IntList k, IntList s, IntList pad) {
  if constexpr (std::is_same_v<decltype(Pool(x, k, s, pad, "")), Tensor>) return Pool(x, k, s, pad, "custom");
  else return Pool(x, k, s, pad, "custom").first;
}
template <auto Pool>
Tensor pool_mode(const Tensor& x, IntList k, IntList s, const std::string& mode) {
  if constexpr (std::is_same_v<decltype(Pool(x, k, s, kNoPadding, mode)), Tensor>) return Pool(x, k, s, kNoPadding, mode);
  else return Pool(x, k, s, kNoPadding, mode).first;
}

void rows_convolution_to_lstm(py::module_& m) {
  m.def("conv1d", &conv1d_mode);
  m.def("conv1d", &conv1d_list);
  m.def("conv2d", &conv2d_mode);
  m.def("conv2d", &conv2d_list);
  m.def("conv_transpose2d", &conv_transpose2d_mode);
  m.def("conv_transpose2d", &conv_transpose2d_list);
  // The normalisations give their normalised values only.
  m.def("batch_norm", [](const Tensor& x, const Tensor& mean, const Tensor& var, const Tensor& w, const Tensor& b,
                         bool training, double momentum, double eps) {
    return std::get<0>(fn::batch_norm(x, mean, var, w, b, training, momentum, eps));
  });
  m.def("max_pool1d", &pool_list<fn::max_pool1d>);
  m.def("max_pool1d", &pool_mode<fn::max_pool1d>);
  m.def("max_pool2d", &pool_list<fn::max_pool2d>);
  m.def("max_pool2d", &pool_mode<fn::max_pool2d>);
  m.def("avg_pool2d", &pool_list<fn::avg_pool2d>);
  m.def("avg_pool2d", &pool_mode<fn::avg_pool2d>);
  m.def("avg_pool1d", &pool_list<fn::avg_pool1d>);
  m.def("avg_pool1d", &pool_mode<fn::avg_pool1d>);
  m.def("embedding", &fn::embedding);
  m.def("linear", &fn::linear);
  m.def("group_norm", [](const Tensor& x, const Tensor& w, const Tensor& b, int groups, float eps) {
    return std::get<0>(fn::group_norm(x, w, b, groups, eps));
  });
  m.def("layer_norm", [](const Tensor& x, const Tensor& w, const Tensor& b, const std::vector<long long>& shape,
                         float eps) { return std::get<0>(fn::layer_norm(x, w, b, shape, eps)); });
  m.def("interpolate", &fn::interpolate);
  m.def("pixel_unshuffle", &fn::pixel_unshuffle);
  m.def("pixel_shuffle", &fn::pixel_shuffle);
  m.def("mse_loss", &fn::mse_loss);
  m.def("bce_loss", &fn::bce_loss);
  m.def("sce_loss", &fn::sce_loss);
  m.def("nll_loss", &fn::nll_loss);
  m.def("fused_lstm_cell_forward", &fn::fused_lstm_cell_forward);
}

}  // namespace

void bind_autograd_functions(const viravev::ModuleForNamespace& module_for_namespace) {
  pybind11::module_& m = module_for_namespace("korvi::autograd");
  // Errors carried out of backward become RuntimeError raised from the
  // original Python error.
  viravev::register_python_error_translation();
  rows_leaves_and_select(m);
  row_adaptive_avg_pool2d(m);
  row_backward(m);
  rows_copies_and_maths(m);
  rows_powers_to_where(m);
  rows_masked_fill_to_bool_mask(m);
  rows_convolution_to_lstm(m);
}
