/*
 * Keeps process-wide counts of the bytes currently allocated and of their peak in relaxed atomics,
 * and prints both on request. The device queries report no GPU, no current stream and no compiled
 * GPU or communication backends. The gradient switch reads and sets c10::GradMode.
 */
#include "korvi/runtime_info.h"

#include <atomic>
#include <cstdio>

#include "korvi/autograd/grad_mode.h"
#include "korvi/memory_stats.h"

namespace korvi {

namespace memory_stats {

namespace {
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};
}  // namespace

int64_t current_bytes() { return g_current.load(std::memory_order_relaxed); }
int64_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }

void record_allocation(int64_t nbytes) {
  const int64_t now = g_current.fetch_add(nbytes, std::memory_order_relaxed) + nbytes;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // fetch_add returns the old total, hence the added nbytes. A failed compare_exchange_weak
  // reloads peak, so the loop ends once the stored peak is at least now, even when other threads
  // raise it meanwhile.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void record_release(int64_t nbytes) { g_current.fetch_sub(nbytes, std::memory_order_relaxed); }

}  // namespace memory_stats

bool cuda_device_synchronize(int /*device*/) { return false; }
bool ConfigDumpGpuMemInfo(int /*device*/) { return false; }
uint64_t GetGPUFreeMemSize(int /*device*/) { return 0; }
int GetGPUDeviceCount() { return 0; }
bool maybe_set_cuda_lazy_init() { return false; }

bool ConfigDumpCpuMemInfo() {
  std::printf("CPU memory: %lld bytes in use, peak %lld bytes\n",
              static_cast<long long>(memory_stats::current_bytes()),
              static_cast<long long>(memory_stats::peak_bytes()));
  std::fflush(stdout);
  return true;
}

bool if_cuda_compiled() { return false; }
bool if_nccl_compiled() { return false; }
bool if_mpi_compiled() { return false; }

int getCurrentDevice() { return 0; }
void* getCurrentCudaStream(int /*device*/) { return nullptr; }

bool is_grad_enabled() { return c10::GradMode::is_enabled(); }
void set_grad_enabled(bool enabled) { c10::GradMode::set_enabled(enabled); }

}  // namespace korvi
