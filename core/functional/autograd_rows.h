// The groups of rows of _core.korvi.autograd that live in files of their own
// (bind_autograd_functions.cpp calls them in row order), each compiled alone
// to keep the units small.
#pragma once

#include <pybind11/pybind11.h>

namespace viravev::autograd_rows {

// bind_autograd_maths.cpp
void rows_elementwise_maths(pybind11::module_& m);
// bind_autograd_powers.cpp
void rows_powers_to_where(pybind11::module_& m);
// bind_autograd_layers.cpp
void rows_masked_fill_to_bool_mask(pybind11::module_& m);
// bind_autograd_conv.cpp
void rows_convolution_to_lstm(pybind11::module_& m);

}  // namespace viravev::autograd_rows
