#include "tensor_groups.h"

namespace viravev {

void bind_tensor_reductions(TensorClass& cls) { (void)cls; }

}  // namespace viravev
