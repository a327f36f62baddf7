// dtype conversion, device queries, conjugate, multinomial draws, ranges,
// identity matrices and diagonals. The VUzedudDtype forms take their arguments
// by position and pass the code their dtype holds.
#include <cmath>
#include <limits>

#include "generated_doc.h"
#include "korvi/ops/convert.h"
#include "korvi/ops/creation.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "tensor_groups.h"

namespace py = pybind11;
using korvi::Tensor;
using korvi::VUzedudDtype;

namespace viravev {

namespace {

// The same Python object when the conversion gave the tensor itself back.
Tensor* to_dtype_result(Tensor& t, int64_t dtype, bool if_new) {
  // With if_new false the core may give back the input tensor itself. Comparing meta pointers
  // detects that case.
  Tensor r = korvi::convert_dtype(t, dtype, if_new);
  // Returning the address of the argument lets pybind11 find the already registered instance, so
  // Python gets the same object back rather than a second owner of it.
  if (r.meta() == t.meta()) return &t;
  // A real conversion is moved into a new heap tensor, which pybind11 hands to Python as the
  // owner.
  return new Tensor(std::move(r));
}

// The third argument of the positional logspace is a float step count:
// truncated toward zero, and refused when no int can hold it.
int64_t steps_from_float(float steps) {
  // NaN and infinities are refused, as are magnitudes of 2^31 and above, so the truncated count
  // stays within the 32-bit range.
  if (!std::isfinite(steps) || std::fabs(steps) >= 2147483648.0f)
    korvi::RaiseValueError("logspace: steps must be a finite count, got " + std::to_string(steps));
  // Truncation is toward zero, so 5.9 becomes 5 and -2.7 becomes -2.
  return static_cast<int64_t>(std::trunc(steps));
}

}  // namespace

void bind_tensor_dtype_and_ranges(TensorClass& cls) {
  static const std::string is_cpu_doc =
      generated_doc("Check if the tensor is in CPU.", "korvi::Tensor::isCPU() --> int", " int");
  static const std::string is_gpu_doc =
      generated_doc("Check if the tensor is in GPU.", "korvi::Tensor::isGPU() --> int", " int");
  static const std::string info_doc =
      generated_doc("Print shape, device and size information.", "korvi::Tensor::info() --> void", "    void");

  // The code form comes first and takes keywords, with if_new defaulting to false. The
  // VUzedudDtype form is positional and passes its code to the same helper, so both forms share
  // the same-object rule.
  cls.def("toDtype", &to_dtype_result, py::arg("dtype"), py::arg("if_new") = false)
      .def("toDtype", [](Tensor& t, const VUzedudDtype& d, bool if_new) { return to_dtype_result(t, d.code, if_new); })
      .def("isCPU", [](const Tensor& t) { return korvi::is_cpu(t); }, is_cpu_doc.c_str())
      .def("isGPU", [](const Tensor& t) { return korvi::is_gpu(t); }, is_gpu_doc.c_str())
      .def("info", [](const Tensor& t) { py::print(korvi::info_text(t)); }, info_doc.c_str())
      .def_static("getDeviceID", [](int32_t dev) { return korvi::device_id(dev); }, py::arg("dev"))
      .def("astype", [](const Tensor& t, int64_t dtype) { return new Tensor(korvi::astype(t, dtype)); },
           py::arg("new_dtype"))
      .def("conj", [](const Tensor& t) { return new Tensor(korvi::conj(t)); })
      .def_static(
          "multinomial",
          [](const Tensor& in, int32_t num_samples) { return new Tensor(korvi::multinomial(in, num_samples)); },
          py::arg("in"), py::arg("num_samples"), "");
  // Each DtypePair call registers two overloads of one static name: first with an integer dtype
  // code and keywords, then with a VUzedudDtype taken by position. Here start, end and step are
  // doubles and the device is 64-bit in both forms.
  DtypePair<int64_t, int64_t, double, double, double>::def(cls, "arange", &korvi::arange, py::arg("start"),
                                                           py::arg("end"), py::arg("step"), py::arg("dev"),
                                                           py::arg("dtype"), " ");
  // range has the same layout as arange but reads start, end and step as floats.
  DtypePair<int64_t, int64_t, float, float, float>::def(cls, "range", &korvi::range, py::arg("start"), py::arg("end"),
                                                        py::arg("step"), py::arg("dev"), py::arg("dtype"), "");
  // For linspace the third value is a 32-bit step count, not a float step.
  DtypePair<int64_t, int64_t, float, float, int32_t>::def(cls, "linspace", &korvi::linspace, py::arg("start"),
                                                          py::arg("end"), py::arg("steps"), py::arg("dev"),
                                                          py::arg("dtype"), " ");
  // logspace is written out by hand because its two forms differ in more than the device type: the
  // code form reads steps as an int and base as a float, and the dtype form does the reverse.
  cls.def_static(
         "logspace",
         [](float start, float end, int32_t steps, float base, int64_t dev, int64_t dtype) {
           return new Tensor(korvi::logspace(start, end, steps, base, dev, dtype));
         },
         py::arg("start"), py::arg("end"), py::arg("steps"), py::arg("base"), py::arg("dev"), py::arg("dtype"), "")
      .def_static("logspace",
                  [](float start, float end, float steps, int32_t base, int64_t dev, const VUzedudDtype& dtype) {
                    // The steps value goes through steps_from_float and the int base is widened to
                    // float. For example, (0, 2, 3.0, 10, dev, dtype) calls the core with 3 steps
                    // and base 10.0.
                    return new Tensor(korvi::logspace(start, end, steps_from_float(steps), static_cast<float>(base),
                                                      dev, dtype.code));
                  })
      .def_static(
          "eye",
          [](int32_t rows, int32_t offset, int32_t dev, int64_t dtype) {
            // In the code form the device is already 32-bit and passes unchanged.
            return new Tensor(korvi::eye(rows, offset, dev, dtype));
          },
          py::arg("rows"), py::arg("offset"), py::arg("dev"), py::arg("dtype"))
      .def_static("eye",
                  [](int32_t rows, int32_t offset, int64_t dev, const VUzedudDtype& dtype) {
                    // The device parameter of the core is 32-bit: the low 32 bits pass on.
                    const auto dev32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(dev)));
                    // For example, a dev of 2^32 + 5 reaches the core as 5, and 1000 stays 1000.
                    return new Tensor(korvi::eye(rows, offset, dev32, dtype.code));
                  })
      .def("diag",
           [](const Tensor& t, int32_t k, int32_t dim1, int32_t dim2) {
             // k has no default; the two dimensions default to 0 and 1, and all three pass
             // unchanged to korvi::diagonal.
             return new Tensor(korvi::diagonal(t, k, dim1, dim2));
           },
           py::arg("k"), py::arg("dim1") = 0, py::arg("dim2") = 1);
}

}  // namespace viravev
