// Recorded broadcasting, dtype and device moves, the ones the engine applies
// to gradients: reducing to an input's shape, expanding, and casting to its
// dtype and device.
#include "korvi/autograd/functions/broadcast.h"

#include "formula.h"
#include "korvi/iterator.h"
#include "korvi/ops/reduce.h"

namespace korvi::autograd::functions {

using namespace detail;

// The backward expands the gradient back to the captured input shape: a (3,4) tensor summed to
// (3,1) gets a (3,1) gradient expanded to (3,4).
Tensor sum_to_shape(const Tensor& t, const IntVec& shape) {
  Tensor out = korvi::sum_to_shape(t, shape);
  if (!should_record({&t})) return out;
  return record("SumToShapeBackward0", {t}, std::move(out), {}, false,
                [in_shape = t.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                  return {functions::expand(g[0], in_shape)};
                });
}

Tensor expand(const Tensor& t, const IntVec& shape) {
  // Built from t's storage offset, with strides for the target shape from broadcast_strides.
  Tensor out = t.as_strided_raii(shape, broadcast_strides(t, shape), t.StorageOffset());
  if (!should_record({&t})) return out;
  return record("ExpandBackward0", {t}, std::move(out), {}, false,
                [in_shape = t.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                  // Summing back to the input shape is the adjoint of the broadcast.
                  return {functions::sum_to_shape(g[0], in_shape)};
                });
}

Tensor to(const Tensor& t, DType dtype, int64_t device) {
  // When nothing changes, t itself is returned and no node is added.
  if (t.dtype() == dtype && t.device() == device) return t;
  // The dtype cast runs first, then the move to the device.
  Tensor out = t.dtype() == dtype ? t.to_device_raii(device) : t.to_dtype_raii(dtype).to_device_raii(device);
  if (!should_record({&t})) return out;
  return record("ToCopyBackward0", {t}, std::move(out), {}, false,
                [in_dtype = t.dtype(), in_device = t.device()](const Saved&, const Grads& g,
                                                               const Needs&) -> variable_list {
                  // The gradient goes back to the input's original dtype and device.
                  return {functions::to(g[0], in_dtype, in_device)};
                });
}

Tensor copy(const Tensor& t) {
  Tensor out = t.clone_raii();
  if (!should_record({&t})) return out;
  // A clone passes its gradient through unchanged.
  return record("CloneBackward0", {t}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

}  // namespace korvi::autograd::functions
