// VUzedudDtype: one signed 64-bit dtype code that prints as its name, compares
// with dtypes, ints and None, shifts by ints, hashes as the unsigned code and
// pickles as a 1-tuple.
#include <stdexcept>

#include "tensor_groups.h"

namespace py = pybind11;
using korvi::VUzedudDtype;

namespace viravev {

// Adds every Python-facing member of the dtype class to cls. pybind11 tries same-named overloads
// in the order they are registered, so a comparison first matches another dtype, then an int that
// fits int32_t, then None. __int__ keeps only the low 32 bits of code and reads them as signed:
// code 4294967297 (2^32+1) gives 1. __hash__ reinterprets the signed code as unsigned, so -1
// hashes as 2^64-1. "device" is the only member that changes the object: it overwrites code in
// place.
void bind_vuzedud_dtype_members(DtypeClass& cls) {
  using D = VUzedudDtype;
  // The constructor takes any int64 code unchecked and hands pybind11 a unique_ptr that owns the
  // new object.
  cls.def(py::init([](int64_t code) { return std::make_unique<D>(code); }))
      .def("dtype", [](const D& d) { return d.code; })
      .def("device", [](D& d, int64_t code) { d.code = code; })
      .def("__str__", [](const D& d) { return d.to_string(); })
      .def("__repr__", [](const D& d) { return d.to_string(); })
      .def("to_string", [](const D& d) { return d.to_string(); })
      .def("__int__", [](const D& d) { return static_cast<int32_t>(static_cast<uint32_t>(d.code)); })
      .def(py::pickle([](const D& d) { return py::make_tuple(d.code); },
                      [](const py::tuple& state) {
                        // The state must be the exact 1-tuple the getter above produces. Any other
                        // length raises RuntimeError, so a truncated or extended pickle is refused
                        // rather than partly read.
                        if (state.size() != 1) throw std::runtime_error("Invalid state!");
                        // If element 0 is not convertible to int64, the cast throws and unpickling
                        // fails.
                        return std::make_unique<D>(state[0].cast<int64_t>());
                      }))
      .def("__eq__", [](const D& a, const D& b) { return a.code == b.code; })
      .def("__ne__", [](const D& a, const D& b) { return a.code != b.code; })
      .def("__lt__", [](const D& a, const D& b) { return a.code < b.code; })
      .def("__le__", [](const D& a, const D& b) { return a.code <= b.code; })
      .def("__gt__", [](const D& a, const D& b) { return a.code > b.code; })
      .def("__ge__", [](const D& a, const D& b) { return a.code >= b.code; })
      .def("__eq__", [](const D& a, int32_t b) { return a.code == b; })
      .def("__ne__", [](const D& a, int32_t b) { return a.code != b; })
      .def("__lt__", [](const D& a, int32_t b) { return a.code < b; })
      .def("__le__", [](const D& a, int32_t b) { return a.code <= b; })
      .def("__gt__", [](const D& a, int32_t b) { return a.code > b; })
      .def("__ge__", [](const D& a, int32_t b) { return a.code >= b; })
      .def("__eq__", [](const D&, py::none) { return false; })
      .def("__ne__", [](const D&, py::none) { return true; })
      .def("__add__", [](const D& a, const D& b) { return D(a.code + b.code); })
      .def("__add__", [](const D& a, int64_t b) { return D(a.code + b); })
      .def("__radd__", [](const D& a, int64_t b) { return D(a.code + b); })
      .def("__sub__", [](const D& a, const D& b) { return D(a.code - b.code); })
      .def("__sub__", [](const D& a, int64_t b) { return D(a.code - b); })
      .def("__rsub__", [](const D& a, int64_t b) { return D(b - a.code); })
      .def("__hash__", [](const D& d) { return static_cast<uint64_t>(d.code); });
}

}  // namespace viravev
