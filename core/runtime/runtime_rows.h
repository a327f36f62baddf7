// What the files of _core.korvi's rows after the worker functions share
// (runtime_rows*.cpp): the registration helper and the row groups that live
// in files of their own, each compiled alone to keep the units small.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../module/binding_pieces.h"
#include "korvi/tensor.h"

namespace viravev::runtime::rows {

namespace py = pybind11;

using korvi::IntVec;
using korvi::Tensor;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;
constexpr auto kAuto = py::return_value_policy::automatic;

// One registration: the module fetched again, then pybind11's module def
// (which chains an existing attribute of the same name as earlier overloads).
template <typename F, typename... Extra>
void row(const ModuleForNamespace& mfn, const char* name, F&& f, const Extra&... extra) {
  mfn("korvi").def(name, std::forward<F>(f), extra...);
}

// runtime_rows_pad.cpp: constant pad to cumulative sums.
void rows_pad_to_cumsum(const ModuleForNamespace& mfn);
// runtime_rows_gather.cpp: gather to masked fill.
void rows_gather_to_masked_fill(const ModuleForNamespace& mfn);
// runtime_rows_grad.cpp: the gradient helpers.
void rows_gradient_helpers(const ModuleForNamespace& mfn);
// runtime_rows_statevec.cpp: the state-vector kernels (private names).
void rows_statevec(const ModuleForNamespace& mfn);
// runtime_rows_binomial.cpp: the package's seeded binomial counts.
void rows_binomial(const ModuleForNamespace& mfn);

}  // namespace viravev::runtime::rows
