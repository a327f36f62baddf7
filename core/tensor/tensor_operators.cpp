#include "tensor_groups.h"

namespace viravev {

void bind_tensor_operators(TensorClass& cls) { (void)cls; }

}  // namespace viravev
