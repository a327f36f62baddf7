// Rows of _core.korvi.autograd from the powers to where, in row order
// (bind_autograd_functions.cpp has the overview).
#include "../autograd_bridge/exceptions.h"
#include "../module/binding_pieces.h"
#include "autograd_rows.h"
#include "result_tuples.h"

#include <pybind11/stl.h>

#include "korvi/autograd/functional.h"
#include "korvi/autograd/variable.h"

namespace viravev::autograd_rows {

namespace py = pybind11;
namespace fn = korvi::autograd::functions;
using korvi::Tensor;
using viravev::to_scalar;

void rows_powers_to_where(py::module_& m) {
  m.def("pow_tensor", &fn::pow_Tensor);
  // Tried in this order, first without conversion: 2 lands on the int row, 2.5 on the first float
  // row and 1j on the first complex row. 2**40 exceeds 32 bits, so the int row refuses it in both
  // passes, and the conversion pass hands it to the first float row as 1099511627776.0.
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgI32 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgF32 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgF64 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgC64 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  m.def("rpow_scalar", [](const Tensor& t, viravev::ArgC128 v) { return fn::rpow_scalar(t, to_scalar(v)); });
  // Same kind chain as rpow_scalar, in the same order, so a given argument reaches the same kind
  // here.
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgI32 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgF32 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgF64 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgC64 v) { return fn::pow_scalar(t, to_scalar(v)); });
  m.def("pow_scalar", [](const Tensor& t, viravev::ArgC128 v) { return fn::pow_scalar(t, to_scalar(v)); });
  // Like the other pointer rows, these take their arguments positionally, with no argument names.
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
  // The Python name leakyrelu maps to leaky_relu; the slope uses the float kind and goes to the
  // core as a double.
  m.def("leakyrelu", [](const Tensor& t, viravev::ArgF32 slope) { return fn::leaky_relu(t, slope.value); });
  // alpha follows the same float-kind rule as the slope above.
  m.def("elu", [](const Tensor& t, viravev::ArgF32 alpha) { return fn::elu(t, alpha.value); });
  // The coefficient is an input only: nothing written to it reaches Python.
  m.def("expval_pauli", [](const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires,
                           viravev::ArgF32 coeff) { return fn::expval_pauli(psi, letters, wires, coeff.value); });
  // The remaining rows are bound by pointer and use pybind11's standard conversions of the core
  // parameter types.
  m.def("matmul", &fn::matmul);
  m.def("bmm", &fn::bmm);
  m.def("mm", &fn::mm);
  m.def("maximum", &fn::maximum);
  m.def("minimum", &fn::minimum);
  m.def("where", &fn::where);
}

}  // namespace viravev::autograd_rows
