// getShape: the whole shape as a list, or one extent (negative dims count
// from the end; IndexError outside the tensor's rank).
#include "../tensor/tensor_groups.h"

namespace py = pybind11;

namespace viravev {

void bind_get_shape(TensorClass& cls) {
  cls.def(
         "getShape", [](const korvi::Tensor& t) { return korvi::IntVec(t.Shape()); },
         "Returns the full shape of the tensor as a list.")
      .def(
          "getShape", [](const korvi::Tensor& t, int dim) { return t.Shape(dim); },
          "Returns the shape of a specific dimension.");
}

}  // namespace viravev
