#include "../tensor/tensor_groups.h"

namespace viravev {

void bind_buffer_export(TensorClass& cls) { (void)cls; }

}  // namespace viravev
