#include "tensor_groups.h"

namespace viravev {

void bind_tensor_pickle(TensorClass& cls) { (void)cls; }

}  // namespace viravev
