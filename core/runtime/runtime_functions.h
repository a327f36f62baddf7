// The groups of registrations that bind_misc_functions makes on _core.korvi
// after bind_nn_functions, in the order it calls them (the gradient mode's
// comes between the device constants and the worker functions). The later
// ones look the module up again through the namespace lookup.
#pragma once
#include <pybind11/pybind11.h>

#include "../module/namespace_registry.h"

namespace viravev::runtime {

void bind_device_functions(pybind11::module_& korvi_module);  // device, memory, build queries
void bind_device_constants(pybind11::module_& korvi_module);  // DEV_* codes

void bind_worker_supervision(const ModuleForNamespace& module_for_namespace);
// Every row after the worker functions, in order.
void bind_runtime_rows(const ModuleForNamespace& module_for_namespace);

}  // namespace viravev::runtime
