// Device, memory and build queries and the device constants of _core.korvi;
// nothing here keeps state.
#include "../module/binding_pieces.h"
#include "korvi/runtime_info.h"
#include "runtime_functions.h"

namespace py = pybind11;

namespace viravev::runtime {

namespace {
// The code of GPU 0, the default device of the GPU queries.
constexpr int kDefaultGpu = 1000;
}  // namespace

void bind_device_functions(py::module_& m) {
  m.def("cuda_device_synchronize", &korvi::cuda_device_synchronize, py::arg("flag") = kDefaultGpu,
        "cuda_device_synchronize");
  m.def("DumpGpuMemInfo", &korvi::ConfigDumpGpuMemInfo, py::arg("flag") = kDefaultGpu, "ConfigDumpGpuMemInfo");
  m.def("DumpCpuMemInfo", &korvi::ConfigDumpCpuMemInfo, "ConfigDumpCpuMemInfo");
  m.def("GetGPUFreeMemSize", &korvi::GetGPUFreeMemSize, py::arg("device_id") = kDefaultGpu, "GetGPUFreeMemSize");
  m.def("GetGPUDeviceCount", &korvi::GetGPUDeviceCount, "GetGPUDeviceCount");
  def_bool_query(m, "if_cuda_compiled", &korvi::if_cuda_compiled);
  m.def("maybe_set_cuda_lazy_init", &korvi::maybe_set_cuda_lazy_init, "maybe_set_cuda_lazy_init");
  def_bool_query(m, "if_nccl_compiled", &korvi::if_nccl_compiled);
  def_bool_query(m, "if_mpi_compiled", &korvi::if_mpi_compiled);
  m.def("getCurrentDevice", []() -> int { return korvi::getCurrentDevice(); });
  m.def("getCurrentCudaStream", [](int device) -> py::object {
    // The stream is an opaque handle; Python sees its address (0 for none).
    PyObject* address = PyLong_FromVoidPtr(korvi::getCurrentCudaStream(device));
    if (!address) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(address);
  });
}

void bind_device_constants(py::module_& m) {
  m.attr("DEV_CPU_PinnedMemory") = py::int_(1);
  m.attr("DEV_CPU") = py::int_(0);
  for (int k = 0; k < 8; ++k) m.attr(("DEV_GPU_" + std::to_string(k)).c_str()) = py::int_(kDefaultGpu + k);
}

}  // namespace viravev::runtime
