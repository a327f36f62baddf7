// Device codes: 0 the CPU, 1 pinned host memory (host memory, reported as CPU),
// 1000 + k GPU k. This build has no GPU: any GPU code is refused with a clear
// error, unless the test-only simulated GPU mode is on (host memory tagged with
// a GPU code; never reachable by users or environment variables).
#pragma once
#include <cstdint>

namespace korvi {

constexpr int64_t DEV_CPU = 0;
constexpr int64_t DEV_CPU_PinnedMemory = 1;
constexpr int64_t DEV_GPU_BASE = 1000;
constexpr int64_t kMaxGPUs = 8;

inline bool is_gpu_device(int64_t dev) { return dev >= DEV_GPU_BASE; }
inline bool is_host_device(int64_t dev) { return dev == DEV_CPU || dev == DEV_CPU_PinnedMemory; }

// Throws for a code that names no device of this build.
void check_device(int64_t dev);
// Number of GPUs this build can use (0, or the simulated count in test mode).
int64_t gpu_device_count();

namespace testing {
// Test-only: pretend that `count` GPUs exist (0 switches the mode off).
void set_simulated_gpu_count(int64_t count);
}

// Packed dtype-device code of empty_with_dtype_and_dev: dtype in the low 4 bits,
// GPU number + 1 above them (0 for host codes).
int64_t pack_dtype_device(int64_t dtype, int64_t device);
void unpack_dtype_device(int64_t packed, int64_t& dtype, int64_t& device);

}  // namespace korvi
