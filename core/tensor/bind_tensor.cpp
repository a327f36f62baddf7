// bind_tensor: registers VUzedudDtype, Tensor, complex64 and complex128 in
// _core and adds the Tensor member groups in their fixed order, then hands the
// class to bind_tensor_creation.
#include "../module/binding_pieces.h"
#include "tensor_groups.h"

namespace py = pybind11;
using namespace viravev;

void bind_tensor(const ModuleForNamespace& module_for_namespace) {
  {
    DtypeClass dtype_cls(module_for_namespace(std::string()), "VUzedudDtype");
    bind_vuzedud_dtype_members(dtype_cls);
  }

  TensorClass tensor_cls(module_for_namespace(std::string()), "Tensor", py::buffer_protocol());
  bind_tensor_pickle(tensor_cls);
  bind_tensor_operators(tensor_cls);
  bind_tensor_autograd_accessors(tensor_cls);

  bind_complex_classes(module_for_namespace);
  bind_tensor_default_constructor(tensor_cls);

  bind_tensor_device_and_dtype(tensor_cls);
  bind_tensor_reductions(tensor_cls);
  bind_tensor_math(tensor_cls);
  bind_tensor_shape(tensor_cls);
  bind_tensor_logic(tensor_cls);

  bind_tensor_creation(tensor_cls);
}
