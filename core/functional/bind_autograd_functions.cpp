// Functions of _core.korvi.autograd.
#include "../autograd_bridge/exceptions.h"
#include "../autograd_bridge/python_engine.h"
#include "../module/binding_pieces.h"

#include <pybind11/stl.h>

void bind_autograd_functions(const viravev::ModuleForNamespace& module_for_namespace) {
  pybind11::module_& m = module_for_namespace("korvi::autograd");
  // Errors carried out of backward become RuntimeError raised from the
  // original Python error.
  viravev::register_python_error_translation();
  m.def("backward", &korvi::python::python_backward);
}
