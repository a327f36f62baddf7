// bind_tensor_creation: adds to Tensor, in this order, the numpy constructors,
// the shape, indexing, selection and broadcasting members, the creation
// functions, the matrix products and the buffer export.
#include "../tensor/tensor_groups.h"

void bind_tensor_creation(viravev::TensorClass& cls) {
  viravev::bind_array_constructors(cls);
  viravev::bind_tensor_indexing(cls);
  viravev::bind_creation_functions(cls);
  viravev::bind_matrix_products(cls);
  viravev::bind_buffer_export(cls);
}
