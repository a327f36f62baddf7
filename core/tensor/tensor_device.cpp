// Device moves (toCPU .. toGPU), then the metadata group, then dtype
// conversion, ranges, identity matrices and diagonals.
#include "tensor_groups.h"

namespace viravev {

void bind_tensor_device_moves(TensorClass& cls) { (void)cls; }

void bind_tensor_device_and_dtype(TensorClass& cls) {
  bind_tensor_device_moves(cls);
  bind_tensor_metadata(cls);
  bind_tensor_dtype_and_ranges(cls);
}

}  // namespace viravev
