// Device, memory and build queries, and the gradient-mode switch, as the
// bindings expose them. This build is CPU-only: it has no GPU, no stream, no
// NCCL and no MPI inside the library, and its answers say so (docs/devices.md).
#pragma once
#include <cstdint>

namespace korvi {

// GPU queries: false or 0 on this build, whatever the device code.
bool cuda_device_synchronize(int device);
bool ConfigDumpGpuMemInfo(int device);
uint64_t GetGPUFreeMemSize(int device);
int GetGPUDeviceCount();
bool maybe_set_cuda_lazy_init();
// Prints the host allocator's current and peak bytes on standard output.
bool ConfigDumpCpuMemInfo();

bool if_cuda_compiled();
bool if_nccl_compiled();
bool if_mpi_compiled();

// The device code of the calling thread (the CPU, 0) and the current stream of
// a device (none: a null pointer).
int getCurrentDevice();
void* getCurrentCudaStream(int device);

// The calling thread's gradient mode (the one the engine and the recording
// operations read).
bool is_grad_enabled();
void set_grad_enabled(bool enabled);

}  // namespace korvi
