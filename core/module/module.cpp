// Entry point of viravev._core: version gate, module creation, the namespace
// submodules, the binding pieces in their fixed order, and _Function last.
#include <pybind11/pybind11.h>

#include "binding_pieces.h"
#include "function_publish.h"
#include "namespace_registry.h"
#include "error_translation.h"

// Compilation stops unless the pybind11 headers use internals version 4.
static_assert(PYBIND11_INTERNALS_VERSION == 4,
              "viravev._core must be built with pybind11 2.13.6 (internals version 4)");

namespace py = pybind11;

static void pybind11_init__core(py::module_& m) {
  m.doc() = "_core module";
  viravev::install_error_translation();

  // Parents come first in the list, so each add_submodule finds its parent's key already stored.
  viravev::NamespaceRegistry registry(m);
  for (const auto& [parent, child] : viravev::NamespaceRegistry::submodule_list())
    registry.add_submodule(parent, child);
  // The lookup holds the registry's this pointer and is valid only while registry, local to this
  // function, lives.
  const viravev::ModuleForNamespace module_for_namespace = registry.lookup_function();

  bind_tensor(module_for_namespace);
  bind_nn_classes(module_for_namespace);
  bind_misc_functions(module_for_namespace);
  bind_autograd_functions(module_for_namespace);

  // Last step: a failed type setup or a pending Python error throws, so the import fails instead
  // of returning the module.
  py::module_& autograd = module_for_namespace("korvi::autograd");
  viravev::publish_custom_function_type(autograd.ptr(), &THPFunction_initModule);
}

static PyModuleDef pybind11_module_def__core;

extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
  const char* runtime_version = Py_GetVersion();
  // Example: "3.11.4 ..." passes, while "3.12.1" or "3.110" makes the import raise ImportError
  // before pybind11 is set up.
  if (!viravev::version_text_accepted(runtime_version)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 "3.11", runtime_version);
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("_core", nullptr, &pybind11_module_def__core);
  try {
    pybind11_init__core(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
