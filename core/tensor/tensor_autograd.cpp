// Autograd accessors of Tensor, and the constructor without arguments.
//
// Every accessor that reads or writes the autograd state of an undefined
// tensor (one made by Tensor()) raises RuntimeError; is_defined() answers for
// it (False) and grad() gives None.
//
// The gradient slot is shared with the engine's threads: grad, zero_grad and
// set_grad go through the core's locked slot accessors.
#include "../autograd_bridge/python_hook.h"
#include "korvi/autograd/variable.h"
#include "tensor_groups.h"

namespace py = pybind11;
using korvi::Tensor;

namespace viravev {

void bind_tensor_autograd_accessors(TensorClass& cls) {
  cls.def_property(
      "requires_grad", [](const Tensor& t) { return t.requires_grad(); },
      [](const Tensor& t, bool flag) { t.set_requires_grad(flag); });
  cls.def("shallow_copy_raw_data", [](Tensor& self, const Tensor& other) {
    Tensor data = other.variable_data();
    self.set_data(data);
  });
  cls.def_property_readonly("is_leaf", [](const Tensor& t) { return t.is_leaf(); });
  cls.def_property_readonly("is_defined()", [](const Tensor& t) { return t.defined(); });
  cls.def("detach", [](const Tensor& t) { return t.detach(); });
  cls.def("element_size", [](const Tensor& t) { return t.element_size(); });
  cls.def("data_ptr", [](const Tensor& t) { return reinterpret_cast<int64_t>(t.getRawData()); });
  cls.def("get_post_accumulate_grad_hooks", [](const Tensor& t) {
    return py::reinterpret_steal<py::object>(korvi::autograd::get_post_accumulate_grad_hooks(t));
  });
  cls.def("set_post_accumulate_grad_hooks", [](Tensor& t, py::object hooks) {
    korvi::autograd::set_post_accumulate_grad_hooks(&t, hooks.ptr());
    return 0;
  });
  cls.def("grad", [](const Tensor& t) -> py::object {
    if (!t.defined()) return py::none();
    Tensor g = korvi::autograd::impl::get_grad_or_warn(t);
    if (!g.defined()) return py::none();
    return py::cast(std::move(g));
  });
  cls.def("zero_grad", [](const Tensor& t) {
    t.checked_meta("Tensor::zero_grad");
    korvi::autograd::impl::set_grad(t, Tensor());
  });
  cls.def("set_grad", [](const Tensor& t, const Tensor& g) {
    t.checked_meta("Tensor::set_grad");
    korvi::autograd::impl::set_grad(t, g);
  });
}

void bind_tensor_default_constructor(TensorClass& cls) {
  cls.def(py::init([]() { return std::make_shared<korvi::Tensor>(true); }));
}

}  // namespace viravev
