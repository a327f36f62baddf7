// The binding pieces the module entry runs, in order, and the custom-function
// type set-up that it runs last.
#pragma once
#include <Python.h>

#include "namespace_registry.h"
#include "casters.h"  // every piece casts Tensor through the same caster

void bind_tensor(const viravev::ModuleForNamespace& module_for_namespace);
void bind_nn_classes(const viravev::ModuleForNamespace& module_for_namespace);
void bind_misc_functions(const viravev::ModuleForNamespace& module_for_namespace);
void bind_nn_functions(pybind11::module_& korvi_module);
void bind_grad_mode_functions(pybind11::module_& korvi_module);  // is_grad_enabled, set_grad_enabled
void bind_autograd_functions(const viravev::ModuleForNamespace& module_for_namespace);

bool THPFunction_initModule(PyObject* module);

namespace viravev {

// The shared form of a query that takes nothing, answers a bool and carries
// its own name as docstring.
inline void def_bool_query(pybind11::module_& korvi_module, const char* name, bool (*query)()) {
  korvi_module.def(name, query, name);
}

}  // namespace viravev
