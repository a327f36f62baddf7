#include "../tensor/tensor_groups.h"

namespace viravev {

void bind_creation_functions(TensorClass& cls) { (void)cls; }

}  // namespace viravev
