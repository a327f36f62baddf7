// Rows of _core.korvi.autograd from neg to imag, in row order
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

// Each name here has a single overload, so registration order picks nothing. Rows bound by pointer
// take their arguments through pybind11's standard conversions.
void rows_elementwise_maths(py::module_& m) {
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
  // Both bounds use the float kind: 0.5 binds directly, while an int such as 1 binds only in the
  // conversion pass, as 1.0. Each is passed to the core as a double.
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

}  // namespace viravev::autograd_rows
