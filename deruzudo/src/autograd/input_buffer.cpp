#include "korvi/autograd/input_buffer.h"

#include "korvi/autograd/functions.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/elementwise.h"

namespace korvi::autograd {

namespace {

// A slot the sum may overwrite: nothing but this buffer can see its memory
// (one handle, one user of a block the library allocated itself, so no
// caller's array and no view of another gradient), it has no history, and it
// already has the sum's shape and dtype. A pass that creates a graph always
// sums out of place: the sum is recorded and the addends stay saved.
bool writable_sum(const Tensor& slot, const IntVec& shape, DType dtype, int64_t device) {
  if (c10::GradMode::is_enabled()) return false;
  if (slot.get_use_counts() != 1 || slot.grad_fn() || slot.requires_grad()) return false;
  const std::shared_ptr<Storage>& storage = slot.getStorage();
  if (!storage || storage.use_count() != 1 || storage->counted_bytes <= 0) return false;
  return slot.dtype() == dtype && slot.shape() == shape && slot.device() == device && is_host_device(device) &&
         slot.is_non_overlapping_and_dense();
}

bool writable_sum(const Tensor& slot, const Tensor& var) {
  return writable_sum(slot, var.shape(), var.dtype(), var.device());
}

}  // namespace

Tensor& InputBuffer::operator[](size_t pos) {
  if (pos >= buffer.size())
    RaiseIndexError("gradient for input " + std::to_string(pos) + " of a node with " + std::to_string(buffer.size()) +
                    " inputs");
  return buffer[pos];
}

bool InputBuffer::summable_in_place(size_t pos, const IntVec& shape, DType dtype, int64_t device) {
  const Tensor& slot = (*this)[pos];
  return slot.defined() && writable_sum(slot, shape, dtype, device);
}

void InputBuffer::add(size_t pos, Tensor&& var) {
  Tensor& slot = (*this)[pos];
  if (!var.defined()) return;
  if (!slot.defined()) {
    slot = std::move(var);
  } else if (writable_sum(slot, var)) {
    // The per-step weight gradients of an unrolled network arrive here one
    // by one: summed into the first one's memory, not into a fresh block each.
    korvi::add_(slot, var);
  } else if (writable_sum(var, slot)) {
    korvi::add_(var, slot);
    slot = std::move(var);
  } else {
    slot = functions::add(slot, var);
  }
}

}  // namespace korvi::autograd
