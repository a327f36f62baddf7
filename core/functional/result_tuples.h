// Result conversions shared by functions that return two things: a pair of
// tensors (a 2-tuple of Tensor) and a tensor with a list of lengths (a 2-tuple
// of a Tensor and a list of int). The allocators are parameters so that the
// tests can exercise the allocation failures.
#pragma once
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "../module/casters.h"  // the Tensor caster comes first
#include "korvi/tensor.h"

namespace viravev {

struct TensorPair {
  korvi::Tensor first, second;
};
struct TensorAndLengths {
  korvi::Tensor tensor;
  std::vector<int> lengths;
};

using NewSequence = PyObject* (*)(Py_ssize_t);

namespace detail {

// A failed allocation leaves Python's own MemoryError set; the raised error
// replaces it.
[[noreturn]] inline void allocation_failed(const char* what) {
  PyErr_Clear();
  throw std::runtime_error(what);
}

inline pybind11::object tuple_of(pybind11::object a, pybind11::object b, NewSequence new_tuple) {
  PyObject* t = new_tuple(2);
  if (!t) allocation_failed("Could not allocate tuple object!");
  PyTuple_SET_ITEM(t, 0, a.release().ptr());
  PyTuple_SET_ITEM(t, 1, b.release().ptr());
  return pybind11::reinterpret_steal<pybind11::object>(t);
}

}  // namespace detail

// Each tensor is moved into a new Python Tensor, the first one first.
inline pybind11::object pair_to_tuple(TensorPair&& p, NewSequence new_tuple = PyTuple_New) {
  pybind11::object a = pybind11::cast(std::move(p.first));
  pybind11::object b = pybind11::cast(std::move(p.second));
  return detail::tuple_of(std::move(a), std::move(b), new_tuple);
}

inline pybind11::object lengths_to_tuple(TensorAndLengths&& p, NewSequence new_tuple = PyTuple_New,
                                         NewSequence new_list = PyList_New) {
  pybind11::object a = pybind11::cast(std::move(p.tensor));
  PyObject* l = new_list(static_cast<Py_ssize_t>(p.lengths.size()));
  if (!l) detail::allocation_failed("Could not allocate list object!");
  pybind11::object list = pybind11::reinterpret_steal<pybind11::object>(l);
  for (size_t i = 0; i < p.lengths.size(); ++i) {
    PyObject* v = PyLong_FromLong(p.lengths[i]);
    if (!v) throw pybind11::error_already_set();
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), v);
  }
  return detail::tuple_of(std::move(a), std::move(list), new_tuple);
}

}  // namespace viravev

namespace pybind11::detail {

template <>
struct type_caster<viravev::TensorPair> {
  PYBIND11_TYPE_CASTER(viravev::TensorPair,
                       const_name("tuple[") + make_caster<korvi::Tensor>::name + const_name(", ") +
                           make_caster<korvi::Tensor>::name + const_name("]"));
  bool load(handle, bool) { return false; }  // results only
  static handle cast(viravev::TensorPair&& p, return_value_policy, handle) {
    return viravev::pair_to_tuple(std::move(p)).release();
  }
  static handle cast(const viravev::TensorPair& p, return_value_policy, handle) {
    return viravev::pair_to_tuple(viravev::TensorPair(p)).release();
  }
};

template <>
struct type_caster<viravev::TensorAndLengths> {
  PYBIND11_TYPE_CASTER(viravev::TensorAndLengths,
                       const_name("tuple[") + make_caster<korvi::Tensor>::name + const_name(", list[int]]"));
  bool load(handle, bool) { return false; }  // results only
  static handle cast(viravev::TensorAndLengths&& p, return_value_policy, handle) {
    return viravev::lengths_to_tuple(std::move(p)).release();
  }
  static handle cast(const viravev::TensorAndLengths& p, return_value_policy, handle) {
    return viravev::lengths_to_tuple(viravev::TensorAndLengths(p)).release();
  }
};

}  // namespace pybind11::detail
