// Device moves and dtype conversion. This build keeps every device's memory
// on the host (a GPU code only tags it), so a move is a copy into memory
// allocated for the target code.
#include "korvi/ops/convert.h"

#include <string>

#include "korvi/ops/sparse.h"

namespace korvi {

namespace {

// Accepts only host device codes; otherwise it raises a ValueError that names the two host codes.
void require_host(int64_t dev, const char* op) {
  if (!is_host_device(dev))
    RaiseValueError(std::string(op) + ": " + std::to_string(dev) +
                    " is not a host device code (0 the CPU, 1 pinned host memory)");
}

// After the GPU range test, check_device validates the code itself.
void require_gpu(int64_t dev, const char* op) {
  if (!is_gpu_device(dev))
    RaiseValueError(std::string(op) + ": " + std::to_string(dev) + " is not a GPU device code (1000 + k)");
  check_device(dev);
}

// Moves t in place by rewriting its metadata, so every holder of this tensor sees the new device.
// A CSR tensor moves each member tensor, then takes placeholder storage tagged with the new
// device. A dense tensor copies into a fresh allocation and adopts its storage and strides with
// offset 0, keeping t's shape.
void move_(const Tensor& t, int64_t dev) {
  tensor_meta::TensorMeta& m = t.checked_meta("device move");
  check_device(dev);
  if (m.device == dev) return;
  if (t.is_csr()) {
    for (const auto& member : m.csr_members) move_(*member, dev);
    m.storage = csr_placeholder_storage(t.dtype(), dev);
    m.device = dev;
    return;
  }
  Tensor moved = Tensor::empty(m.shape, t.dtype(), dev, false);
  moved.copy_(t);
  // The same values elsewhere: the count of writes goes with them, so a
  // graph that recorded this tensor neither misses an earlier write nor sees
  // the move as one.
  moved.getStorage()->version.store(tensor_version(t), std::memory_order_relaxed);
  const tensor_meta::TensorMeta& mm = *moved.meta();
  m.storage = mm.storage;
  m.strides = mm.strides;
  m.offset = 0;
  m.device = dev;
}

// Always returns a new tensor, even when t already lives on dev, and leaves t unchanged; CSR
// tensors go through csr_to_device.
Tensor clone_to(const Tensor& t, int64_t dev) {
  t.checked_meta("device copy");
  check_device(dev);
  if (t.is_csr()) return csr_to_device(t, dev);
  Tensor out = Tensor::empty(t.shape(), t.dtype(), dev, false);
  out.copy_(t);
  return out;
}

}  // namespace

void to_cpu_(const Tensor& t, int64_t dev) {
  require_host(dev, "toCPU");
  move_(t, dev);
}

void to_gpu_(const Tensor& t, int64_t dev) {
  require_gpu(dev, "toGPU");
  move_(t, dev);
}

Tensor cpu_clone(const Tensor& t, int64_t dev) {
  require_host(dev, "CPU");
  return clone_to(t, dev);
}

Tensor gpu_clone(const Tensor& t, int64_t dev) {
  require_gpu(dev, "GPU");
  return clone_to(t, dev);
}

// Returns t itself when it is already on dev and a copy otherwise, unlike cpu_clone, which always
// copies.
Tensor cpu_raii(const Tensor& t, int64_t dev) {
  require_host(dev, "cpu_raii");
  return t.checked_meta("cpu_raii").device == dev ? t : clone_to(t, dev);
}

Tensor gpu_raii(const Tensor& t, int64_t dev) {
  require_gpu(dev, "gpu_raii");
  return t.checked_meta("gpu_raii").device == dev ? t : clone_to(t, dev);
}

int32_t is_cpu(const Tensor& t) { return is_host_device(t.checked_meta("isCPU").device) ? 1 : 0; }
int32_t is_gpu(const Tensor& t) { return is_gpu_device(t.checked_meta("isGPU").device) ? 1 : 0; }

std::string info_text(const Tensor& t) {
  if (!t.defined()) return "undefined tensor (no data)";
  const int64_t dev = t.device();
  std::string where = dev == DEV_CPU ? "CPU"
                      : dev == DEV_CPU_PinnedMemory ? "pinned host memory"
                                                    : "GPU " + std::to_string(dev - DEV_GPU_BASE);
  return "shape " + shape_to_string(t.shape()) + ", device " + std::to_string(dev) + " (" + where + "), size " +
         std::to_string(t.numel());
}

// Host codes map to -1, and GPU code DEV_GPU_BASE + k maps to k when k is below kMaxGPUs. Any
// other code raises.
int32_t device_id(int64_t dev) {
  if (is_host_device(dev)) return -1;
  if (is_gpu_device(dev) && dev - DEV_GPU_BASE < kMaxGPUs) return static_cast<int32_t>(dev - DEV_GPU_BASE);
  RaiseValueError("invalid device code " + std::to_string(dev) + " (0 is the CPU, 1 pinned host memory, 1000 + k GPU k)");
}

// Dtype code -1 keeps t's dtype. With the same dtype and if_new false, t itself is returned.
// astype passes if_new true, so a same-dtype request still goes through to_dtype_raii, or
// csr_to_dtype for CSR tensors.
Tensor convert_dtype(const Tensor& t, int64_t dtype, bool if_new) {
  t.checked_meta("toDtype");
  const DType dt = dtype == -1 ? t.dtype() : to_dtype(dtype);
  if (dt == t.dtype() && !if_new) return t;
  if (t.is_csr()) return csr_to_dtype(t, dt);
  return t.to_dtype_raii(dt);
}

Tensor astype(const Tensor& t, int64_t dtype) { return convert_dtype(t, dtype, true); }

}  // namespace korvi
