#include "../tensor/tensor_groups.h"

namespace viravev {

void bind_array_constructors(TensorClass& cls) { (void)cls; }

}  // namespace viravev
