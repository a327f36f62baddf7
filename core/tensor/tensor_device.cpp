// Device moves, metadata properties and queries, dtype conversion, ranges.
#include "tensor_groups.h"

namespace viravev {

void bind_tensor_device_and_dtype(TensorClass& cls) { (void)cls; }

}  // namespace viravev
