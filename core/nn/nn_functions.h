// The groups of registrations that bind_nn_functions makes on _core.korvi, in
// the order it calls them; the order of rows is part of the interface (two
// rows of one name form an overload set tried in registration order).
#pragma once
#include <pybind11/pybind11.h>

namespace viravev::nn {

void bind_layer_factories(pybind11::module_& korvi_module);      // layers, getLoss, adaptive pooling
void bind_optimizer_steps(pybind11::module_& korvi_module);      // the seven step functions
void bind_device_functions(pybind11::module_& korvi_module);     // device, memory, build queries
void bind_device_constants(pybind11::module_& korvi_module);     // DEV_* codes
void bind_grad_mode_functions(pybind11::module_& korvi_module);  // is_grad_enabled, set_grad_enabled

// The shared form of a query that takes nothing, answers a bool and carries
// its own name as docstring.
void def_bool_query(pybind11::module_& korvi_module, const char* name, bool (*query)());

}  // namespace viravev::nn
