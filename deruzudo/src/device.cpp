/*
 * Validates device codes against an atomic count of simulated GPUs set by testing code, and packs
 * a dtype with a device into one integer. check_device accepts host codes and GPUs below the
 * current count and raises for the rest.
 */
#include "korvi/device.h"

#include <atomic>
#include <string>

#include "korvi/error.h"

namespace korvi {

namespace {
std::atomic<int64_t> g_simulated_gpus{0};
}

int64_t gpu_device_count() { return g_simulated_gpus.load(); }

void testing::set_simulated_gpu_count(int64_t count) {
  if (count < 0 || count > kMaxGPUs) RaiseValueError("simulated GPU count must lie in [0, 8]");
  g_simulated_gpus.store(count);
}

void check_device(int64_t dev) {
  if (is_host_device(dev)) return;
  if (is_gpu_device(dev) && dev - DEV_GPU_BASE < kMaxGPUs) {
    if (dev - DEV_GPU_BASE < gpu_device_count()) return;
    RaiseError("device " + std::to_string(dev) + " (GPU " + std::to_string(dev - DEV_GPU_BASE) +
               ") is not available: this build of viravev has no GPU support");
  }
  RaiseValueError("invalid device code " + std::to_string(dev) +
                  " (0 is the CPU, 1 pinned host memory, 1000 + k GPU k)");
}

int64_t pack_dtype_device(int64_t dtype, int64_t device) {
  // Bits above the low four hold the GPU index plus one, and zero for any non-GPU device; dtype 3
  // on GPU 2 packs to 3 | 3<<4 = 51.
  const int64_t gpu = is_gpu_device(device) ? device - DEV_GPU_BASE + 1 : 0;
  return (dtype & 0xF) | (gpu << 4);
}

void unpack_dtype_device(int64_t packed, int64_t& dtype, int64_t& device) {
  dtype = packed & 0xF;
  const int64_t gpu = packed >> 4;
  device = gpu == 0 ? DEV_CPU : DEV_GPU_BASE + gpu - 1;
}

}  // namespace korvi
