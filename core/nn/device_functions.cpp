// Device, memory and build queries, the device constants and the gradient
// mode of _core.korvi. The gradient mode is the core library's per-thread one;
// nothing here keeps state.
#include "korvi/runtime_info.h"
#include "nn_functions.h"

namespace py = pybind11;

namespace viravev::nn {

namespace {
// The code of GPU 0, the default device of the GPU queries.
constexpr int kDefaultGpu = 1000;
}  // namespace

void def_bool_query(py::module_& m, const char* name, bool (*query)()) { m.def(name, query, name); }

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

void bind_grad_mode_functions(py::module_& m) {
  def_bool_query(m, "is_grad_enabled", &korvi::is_grad_enabled);
  m.def("set_grad_enabled", &korvi::set_grad_enabled, "set_grad_enabled");
}

}  // namespace viravev::nn
