// The groups of registrations that bind_nn_functions makes on _core.korvi, in
// the order it calls them; the order of rows is part of the interface (two
// rows of one name form an overload set tried in registration order).
#pragma once
#include <pybind11/pybind11.h>

namespace viravev::nn {

void bind_layer_factories(pybind11::module_& korvi_module);      // layers, getLoss, adaptive pooling
void bind_optimizer_steps(pybind11::module_& korvi_module);      // the seven step functions

// bind_nn_layer.cpp: the Layer class, registered by bind_nn_classes after
// Loss and LSTM_CELL.
void bind_layer_class(pybind11::module_& m);

}  // namespace viravev::nn
