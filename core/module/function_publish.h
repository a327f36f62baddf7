// Readies the custom-function type and adds it to its submodule. The set-up
// reports success once the type is ready even when adding it failed; that
// pending error must still fail the import, never hide behind a returned module.
#pragma once
#include <pybind11/pybind11.h>

namespace viravev {

inline void publish_custom_function_type(PyObject* module, bool (*init_module)(PyObject*)) {
  if (!init_module(module)) throw pybind11::error_already_set();
  if (PyErr_Occurred()) throw pybind11::error_already_set();
}

}  // namespace viravev
