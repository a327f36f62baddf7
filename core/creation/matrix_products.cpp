#include "../tensor/tensor_groups.h"

namespace viravev {

void bind_matrix_products(TensorClass& cls) { (void)cls; }

}  // namespace viravev
