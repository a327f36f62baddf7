#include "tensor_groups.h"

namespace viravev {

void bind_tensor_logic(TensorClass& cls) { (void)cls; }

}  // namespace viravev
