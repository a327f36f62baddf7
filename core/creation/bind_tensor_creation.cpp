// bind_tensor_creation: numpy constructors, shape and indexing members,
// creation functions, matrix products and the buffer export of Tensor.
#include "../tensor/tensor_groups.h"

void bind_tensor_creation(viravev::TensorClass& cls) { (void)cls; }
