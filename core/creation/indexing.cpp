#include "../tensor/tensor_groups.h"

namespace viravev {

void bind_tensor_indexing(TensorClass& cls) {
  bind_get_shape(cls);
}

}  // namespace viravev
