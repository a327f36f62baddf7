#include "tensor_groups.h"

namespace viravev {

void bind_tensor_dtype_and_ranges(TensorClass& cls) { (void)cls; }

}  // namespace viravev
