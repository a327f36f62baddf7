#include "korvi/autograd/input_buffer.h"

#include "korvi/autograd/functions.h"

namespace korvi::autograd {

Tensor& InputBuffer::operator[](size_t pos) {
  if (pos >= buffer.size())
    RaiseIndexError("gradient for input " + std::to_string(pos) + " of a node with " + std::to_string(buffer.size()) +
                    " inputs");
  return buffer[pos];
}

void InputBuffer::add(size_t pos, Tensor&& var) {
  Tensor& slot = (*this)[pos];
  if (!var.defined()) return;
  if (!slot.defined()) {
    slot = std::move(var);
  } else {
    slot = functions::add(slot, var);
  }
}

}  // namespace korvi::autograd
