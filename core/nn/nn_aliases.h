// Alias classes that make Layer and Loss subclassable from Python.
//
// PyCallBack_Layer overrides every operation of korvi::Layer. Five of them
// consult a Python method ("forward" for forward(w, b, x) and forward(x),
// "backward" for backward(w, b, x, y_grad, node), backward(y_grad) and
// backward(y_grad, y, x)); the core engine may call them on its own threads,
// so each takes the interpreter lock for as long as it touches Python. A found
// method is called with the operation's arguments (None for a null tensor)
// and its Tensor result is handed back as a new core handle; None gives null.
// Without a method, and for every other operation, the answer is null (an
// empty list for get_fwd_cache).
//
// PyCallBack_Loss overrides nothing: a Python subclass of Loss computes what
// the base computes.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "korvi/nn/layer.h"
#include "korvi/nn/loss.h"
#include "../module/casters.h"

namespace korvi {

namespace alias_detail {

namespace py = pybind11;

// The Python object of a tensor argument: its existing wrapper when Python
// already holds it, else a new Tensor that owns a copy of the handle (sharing
// storage), so Python may keep it beyond the call.
inline py::object tensor_arg(Tensor* t) {
  if (t == nullptr) return py::none();
  return py::cast(t, py::return_value_policy::copy);
}

// The core tensor of an override's result, as a new handle the caller owns.
inline Tensor* tensor_result(const py::object& result, const char* method) {
  if (result.is_none()) return nullptr;
  py::detail::make_caster<Tensor> caster;
  if (!caster.load(result, false))
    throw py::type_error(std::string("Layer.") + method + "() must return a Tensor or None, not " +
                         py::str(py::type::handle_of(result).attr("__name__")).cast<std::string>());
  Tensor* t = py::detail::cast_op<Tensor*>(caster);
  if (t == nullptr) return nullptr;  // a Tensor made by __new__ alone holds no tensor
  return new Tensor(*t);
}

template <typename... Args>
Tensor* call_override(const Layer* self, const char* method, Args... args) {
  py::gil_scoped_acquire gil;
  py::function override = py::get_override(self, method);
  if (!override) return nullptr;
  py::object result = override(tensor_arg(args)...);
  return tensor_result(result, method);
}

}  // namespace alias_detail

class PyCallBack_Layer : public Layer {
 public:
  explicit PyCallBack_Layer(const Layer& other) : Layer(other) {}
  PyCallBack_Layer(const PyCallBack_Layer&) = default;
  ~PyCallBack_Layer() override = default;

  Tensor* backward(Tensor*, Tensor*, Tensor*, Tensor*, std::vector<Tensor*>&, int) override { return nullptr; }
  Tensor* backward(Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, std::vector<Tensor*>&, int, bool, bool,
                   bool) override {
    return nullptr;
  }
  std::vector<Tensor*> get_fwd_cache() override { return {}; }
  Tensor* forward(Tensor* w, Tensor* b, Tensor* x) override {
    return alias_detail::call_override(this, "forward", w, b, x);
  }
  Tensor* forward(Tensor*, Tensor*, Tensor*, bool, Tensor*, Tensor*) override { return nullptr; }
  Tensor* forward(Tensor*, Tensor*, Tensor*, bool) override { return nullptr; }
  Tensor* backward(Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, int) override { return nullptr; }
  Tensor* backward(Tensor* w, Tensor* b, Tensor* x, Tensor* y_grad, int node) override {
    namespace py = pybind11;
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const Layer*>(this), "backward");
    if (!override) return nullptr;
    using alias_detail::tensor_arg;
    py::object result = override(tensor_arg(w), tensor_arg(b), tensor_arg(x), tensor_arg(y_grad), node);
    return alias_detail::tensor_result(result, "backward");
  }
  Tensor* forward(Tensor* x) override { return alias_detail::call_override(this, "forward", x); }
  Tensor* backward(Tensor* y_grad) override { return alias_detail::call_override(this, "backward", y_grad); }
  Tensor* backward(Tensor*, Tensor*, std::vector<Tensor*>&) override { return nullptr; }
  Tensor* backward(Tensor* y_grad, Tensor* y, Tensor* x) override {
    return alias_detail::call_override(this, "backward", y_grad, y, x);
  }
};

class PyCallBack_Loss : public Loss {
 public:
  using Loss::Loss;
  explicit PyCallBack_Loss(const Loss& other) : Loss(other) {}
};

}  // namespace korvi
