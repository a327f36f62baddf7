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
#include "autograd_rows.h"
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

void rows_copies_and_pads(py::module_& m) {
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
  rows_copies_and_pads(m);
  viravev::autograd_rows::rows_elementwise_maths(m);
  viravev::autograd_rows::rows_powers_to_where(m);
  viravev::autograd_rows::rows_masked_fill_to_bool_mask(m);
  viravev::autograd_rows::rows_convolution_to_lstm(m);
}
