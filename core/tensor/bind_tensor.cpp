// bind_tensor: registers VUzedudDtype, Tensor, complex64 and complex128 in
// _core and adds the Tensor member groups in their fixed order, then hands the
// class to bind_tensor_creation.
#include "../autograd_bridge/python_hook.h"
#include "../module/binding_pieces.h"
#include "tensor_groups.h"

namespace py = pybind11;
using namespace viravev;

namespace {

// The Tensor held by a Python Tensor when that object is its only holder, else
// null (made by __new__ alone, or shared with other objects or native code,
// whose references the collector cannot see).
const korvi::Tensor* solely_held_tensor(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder(nullptr, false);
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  const auto& holder = v_h.holder<std::shared_ptr<korvi::Tensor>>();
  return holder && holder.use_count() == 1 ? holder.get() : nullptr;
}

// A tensor stores Python objects (its hooks dictionary), and so does the graph
// behind it (hooks of the leaves it reaches, the ctx of Python-defined nodes);
// any of them may refer back to the tensor: the class takes part in garbage
// collection and reports what it alone holds through the graph
// (traverse_graph), so such cycles are found.
void make_tensor_type_collectable(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    Py_VISIT(Py_TYPE(self));
    if (const korvi::Tensor* t = solely_held_tensor(self)) return korvi::autograd::traverse_graph({t}, visit, arg);
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    if (const korvi::Tensor* t = solely_held_tensor(self)) korvi::autograd::clear_post_accumulate_grad_hooks(*t);
    return 0;
  };
}

}  // namespace

void bind_tensor(const ModuleForNamespace& module_for_namespace) {
  {
    DtypeClass dtype_cls(module_for_namespace(std::string()), "VUzedudDtype");
    bind_vuzedud_dtype_members(dtype_cls);
  }

  TensorClass tensor_cls(module_for_namespace(std::string()), "Tensor", py::buffer_protocol(),
                         py::custom_type_setup(make_tensor_type_collectable));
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
  install_tensor_shortcuts(tensor_cls);
}
