// Device moves (toCPU .. toGPU), then the metadata group, then dtype
// conversion, ranges, identity matrices and diagonals.
#include "generated_doc.h"
#include "korvi/ops/convert.h"
#include "tensor_groups.h"

namespace py = pybind11;
using korvi::Tensor;

namespace viravev {

// Adds the six device-move methods to the Tensor class; each dev argument passes straight to the
// core. Only toGPU has no default device: toCPU, CPU and cpu_raii default to 0, and GPU and
// gpu_raii default to 1000.
void bind_tensor_device_moves(TensorClass& cls) {
  // The docstrings are static, so they are built on the first call only and any later call reuses
  // the same strings.
  static const std::string to_cpu_doc =
      generated_doc("Move a tensor to the CPU.", "korvi::Tensor::toCPU(long) --> void");
  static const std::string cpu_doc =
      generated_doc("Clone a new tensor to the CPU.", "korvi::Tensor::CPU(long) --> korvi::Tensor *");
  static const std::string gpu_doc =
      generated_doc("Clone a new tensor to the GPU.", "korvi::Tensor::GPU(long) --> korvi::Tensor *");
  static const std::string to_gpu_doc =
      generated_doc("Move a tensor to the GPU.", "korvi::Tensor::toGPU(long) --> void");

  // toCPU and toGPU move the tensor in place and return nothing. CPU and GPU return a freshly
  // allocated clone as a raw pointer, which pybind11 hands to Python as the owner. The *_raii
  // forms return the core's result by value and take a 64-bit device.
  cls.def("toCPU", [](Tensor& t, int32_t dev) { korvi::to_cpu_(t, dev); }, py::arg("dev") = 0, to_cpu_doc.c_str())
      .def("CPU", [](Tensor& t, int32_t dev) { return new Tensor(korvi::cpu_clone(t, dev)); }, py::arg("dev") = 0,
           cpu_doc.c_str())
      .def("cpu_raii", [](Tensor& t, int64_t dev) { return korvi::cpu_raii(t, dev); }, py::arg("dev") = 0, "")
      .def("GPU", [](Tensor& t, int32_t dev) { return new Tensor(korvi::gpu_clone(t, dev)); }, py::arg("dev") = 1000,
           gpu_doc.c_str())
      .def("gpu_raii", [](Tensor& t, int64_t dev) { return korvi::gpu_raii(t, dev); }, py::arg("dev") = 1000, " ")
      .def("toGPU", [](Tensor& t, int32_t dev) { korvi::to_gpu_(t, dev); }, py::arg("dev"), to_gpu_doc.c_str());
}

// The three groups register disjoint method names, so this order only fixes the order in which the
// names are added to the class.
void bind_tensor_device_and_dtype(TensorClass& cls) {
  bind_tensor_device_moves(cls);
  bind_tensor_metadata(cls);
  bind_tensor_dtype_and_ranges(cls);
}

}  // namespace viravev
