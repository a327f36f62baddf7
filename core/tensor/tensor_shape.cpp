#include "tensor_groups.h"

namespace viravev {

void bind_tensor_shape(TensorClass& cls) { (void)cls; }

}  // namespace viravev
