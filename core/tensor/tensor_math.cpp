#include "tensor_groups.h"

namespace viravev {

void bind_tensor_math(TensorClass& cls) { (void)cls; }

}  // namespace viravev
