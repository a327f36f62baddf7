// Autograd accessors of Tensor, and the constructor without arguments.
#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

void bind_tensor_autograd_accessors(TensorClass& cls) { (void)cls; }

void bind_tensor_default_constructor(TensorClass& cls) {
  cls.def(py::init([]() { return std::make_shared<korvi::Tensor>(true); }));
}

}  // namespace viravev
