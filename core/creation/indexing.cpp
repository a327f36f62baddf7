#include "../tensor/tensor_groups.h"

namespace viravev {

void bind_tensor_indexing(TensorClass& cls) { (void)cls; }

}  // namespace viravev
