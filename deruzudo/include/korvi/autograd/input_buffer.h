// The gradients gathered for one node's inputs before it runs. Gradients that
// arrive at the same input are summed (with a differentiable sum, so a pass
// that creates a graph records it).
#pragma once
#include <cstddef>

#include "korvi/autograd/edge.h"

namespace korvi::autograd {

class InputBuffer {
 public:
  explicit InputBuffer(size_t size) : buffer(size) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  InputBuffer(InputBuffer&&) = default;
  InputBuffer& operator=(InputBuffer&&) = default;

  // Adds `var` to slot `pos` (checked); an undefined `var` changes nothing.
  void add(size_t pos, Tensor&& var);
  size_t size() const { return buffer.size(); }
  Tensor& operator[](size_t pos);  // checked

  static variable_list variables(InputBuffer&& g) { return std::move(g.buffer); }

  // Whether slot `pos` holds a sum that may be added to in place, for a
  // gradient of this shape, dtype and device: nothing but this buffer can see
  // its memory and no graph is being built.
  bool summable_in_place(size_t pos, const IntVec& shape, DType dtype, int64_t device);

  variable_list buffer;
};

}  // namespace korvi::autograd
