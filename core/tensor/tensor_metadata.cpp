#include "tensor_groups.h"

namespace viravev {

void bind_tensor_metadata(TensorClass& cls) { (void)cls; }

}  // namespace viravev
