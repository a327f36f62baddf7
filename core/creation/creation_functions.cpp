// The static creation functions of Tensor: full (18 overloads, one per value
// type, each with its VUzedudDtype form), ones, binomial, empty, zeros, randu
// and randn. A dtype code of -1 given to full asks for the value type's dtype.
#include "../tensor/tensor_groups.h"
#include "korvi/ops/creation.h"

namespace py = pybind11;
using korvi::IntVec;
using korvi::Tensor;
using korvi::VUzedudDtype;

namespace viravev {

namespace {

// The pair of full forms for the value type Arg, whose own dtype is
// `value_dtype`.
template <typename Arg>
void bind_full_pair(TensorClass& cls, korvi::DType value_dtype) {
  DtypePair<int32_t, int32_t, const IntVec&, Arg>::def(
      cls, "full",
      [value_dtype](const IntVec& shape, Arg value, int64_t dev, int64_t dtype) {
        return korvi::full(shape, to_scalar(value), dev, dtype, value_dtype);
      },
      py::arg("shape"), py::arg("value"), py::arg("dev"), py::arg("dtype"));
}

}  // namespace

void bind_creation_functions(TensorClass& cls) {
  using korvi::DType;
  bind_full_pair<ArgBool>(cls, DType::Bool);
  bind_full_pair<ArgU8>(cls, DType::UInt8);
  bind_full_pair<ArgI8>(cls, DType::Int8);
  bind_full_pair<ArgI16>(cls, DType::Int16);
  bind_full_pair<ArgI32>(cls, DType::Int32);
  bind_full_pair<ArgF32>(cls, DType::Float32);
  bind_full_pair<ArgF64>(cls, DType::Float64);
  bind_full_pair<ArgC64>(cls, DType::Complex64);
  bind_full_pair<ArgC128>(cls, DType::Complex128);

  DtypePair<int64_t, int32_t, const IntVec&>::def(cls, "ones", &korvi::ones, py::arg("shape"), py::arg("dev"),
                                                  py::arg("dtype"));
  cls.def_static(
      "binomial",
      [](const Tensor& total_counts, const Tensor& probs) { return new Tensor(korvi::binomial(total_counts, probs)); },
      py::arg("total_counts"), py::arg("probs"));
  DtypePair<int64_t, int32_t, const IntVec&>::def(cls, "empty", &korvi::empty, py::arg("shape"), py::arg("dev"),
                                                  py::arg("dtype"));
  // Both forms of zeros take keywords.
  cls.def_static(
         "zeros",
         [](const IntVec& shape, int64_t dev, int64_t dtype) { return new Tensor(korvi::zeros(shape, dev, dtype)); },
         py::arg("shape"), py::arg("dev"), py::arg("dtype"))
      .def_static(
          "zeros",
          [](const IntVec& shape, int64_t dev, const VUzedudDtype& dtype) {
            return new Tensor(korvi::zeros(shape, dev, dtype.code));
          },
          py::arg("shape"), py::arg("dev"), py::arg("dtype"));
  DtypePair<int32_t, int32_t, const IntVec&, float, float>::def(cls, "randu", &korvi::randu, py::arg("shape"),
                                                                py::arg("low"), py::arg("high"), py::arg("dev"),
                                                                py::arg("dtype"));
  DtypePair<int32_t, int32_t, const IntVec&, float, float>::def(cls, "randn", &korvi::randn, py::arg("shape"),
                                                                py::arg("mean"), py::arg("std"), py::arg("dev"),
                                                                py::arg("dtype"));
}

}  // namespace viravev
