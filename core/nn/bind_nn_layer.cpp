// The Layer class of _core.korvi (bind_nn.cpp registers it after Loss and
// LSTM_CELL).
#include <memory>

#include "../module/binding_pieces.h"
#include "../module/generated_docstring.h"
#include "nn_aliases.h"
#include "nn_functions.h"

namespace py = pybind11;
using korvi::Tensor;
using TensorList = std::vector<Tensor*>;

namespace viravev::nn {

namespace {

// Same prefixing as the helper in bind_nn.cpp, kept local to this file.
std::string gen(const char* text) { return viravev::generated_docstring(text); }

}  // namespace

void bind_layer_class(py::module_& m) {
  using korvi::Layer;
  // Registered with PyCallBack_Layer as its alias type, which pybind11 instantiates for Python
  // subclasses so they can override the layer's virtual methods, and held by shared_ptr.
  py::class_<Layer, korvi::PyCallBack_Layer, std::shared_ptr<Layer>> cl(m, "Layer", "");
  // The argument is read as a korvi::Layer whatever lies inside: only its base
  // part is copied into the new alias object.
  cl.def(py::init([](const Layer& o) { return new korvi::PyCallBack_Layer(o); }));
  cl.def(py::init([](const Layer& o) { return new Layer(o); }));
  // Both fields are read and written directly on the C++ object.
  cl.def_readwrite("name", &Layer::name);
  cl.def_readwrite("trainable", &Layer::trainable);

  const std::string fwd_wbx = gen("Layer::forward(w b x) --> y");
  // pybind11 tries the _forward overloads in registration order and takes the first whose
  // arguments convert: three tensors resolve here, three tensors and a bool to the next, five
  // tensors and a bool to the third, one tensor to the x-only form. None passed for a Tensor
  // argument arrives as a null pointer.
  cl.def(
      "_forward", [](Layer& l, Tensor* w, Tensor* b, Tensor* x) { return l.forward(w, b, x); }, fwd_wbx.c_str(),
      py::arg("w"), py::arg("b"), py::arg("x"));
  cl.def(
      "_forward", [](Layer& l, Tensor* w, Tensor* b, Tensor* x, bool mode) { return l.forward(w, b, x, mode); },
      fwd_wbx.c_str(), py::arg("w"), py::arg("b"), py::arg("x"), py::arg("mode"));
  cl.def(
      "_forward",
      [](Layer& l, Tensor* w, Tensor* b, Tensor* x, bool mode, Tensor* gm, Tensor* gv) {
        return l.forward(w, b, x, mode, gm, gv);
      },
      fwd_wbx.c_str(), py::arg("w"), py::arg("b"), py::arg("x"), py::arg("mode"), py::arg("global_mean"),
      py::arg("global_variance"));
  cl.def(
      "_forward", [](Layer& l, Tensor* x) { return l.forward(x); }, gen("Layer::forward(x) --> y").c_str(),
      py::arg("x"));
  cl.def(
      "_backward", [](Layer& l, Tensor* g) { return l.backward(g); },
      gen("Layer::backward(y_grad) --> tensor").c_str(), py::arg("y_grad"));
  // This form and the next both take three arguments; a third argument that converts to a list of
  // tensors resolves here, anything else goes on to the y,x form.
  cl.def(
      "_backward", [](Layer& l, Tensor* g, Tensor* x, TensorList cache) { return l.backward(g, x, cache); },
      gen("Layer::backward(y_grad,x, mp_cache_indice) --> tensor").c_str(), py::arg("y_grad"), py::arg("x"),
      py::arg("mp_cache_indice"));
  cl.def(
      "_backward", [](Layer& l, Tensor* g, Tensor* y, Tensor* x) { return l.backward(g, y, x); },
      gen("Layer::backward(y_grad,y,x) --> tensor").c_str(), py::arg("y_grad"), py::arg("y"), py::arg("x"));
  // The w,b,x forms are told apart by count: five arguments here, six with fwd_cache, seven with
  // opa and var, eleven with running stats and the three flags.
  cl.def(
      "_backward",
      [](Layer& l, Tensor* w, Tensor* b, Tensor* x, Tensor* g, int node) { return l.backward(w, b, x, g, node); },
      gen("Layer::backward(w b x grad node) --> tensor").c_str(), py::arg("w"), py::arg("b"), py::arg("x"),
      py::arg("y_grad"), py::arg("node"));
  const std::string bwd_opa = gen("Layer::backward(w b x grad opa var node) --> tensor");
  cl.def(
      "_backward",
      [](Layer& l, Tensor* w, Tensor* b, Tensor* x, Tensor* g, Tensor* opa, Tensor* var, int node) {
        return l.backward(w, b, x, g, opa, var, node);
      },
      bwd_opa.c_str(), py::arg("w"), py::arg("b"), py::arg("x"), py::arg("y_grad"), py::arg("opa"), py::arg("var"),
      py::arg("node"));
  // node and the flags m1 to m3 reach the core unchanged.
  cl.def(
      "_backward",
      [](Layer& l, Tensor* w, Tensor* b, Tensor* x, Tensor* g, Tensor* rm, Tensor* rv, TensorList cache, int node,
         bool m1, bool m2, bool m3) { return l.backward(w, b, x, g, rm, rv, cache, node, m1, m2, m3); },
      " ", py::arg("w"), py::arg("b"), py::arg("x"), py::arg("y_grad"), py::arg("rm"), py::arg("rv"),
      py::arg("fwd_cache"), py::arg("node"), py::arg("m1"), py::arg("m2"), py::arg("m3"));
  cl.def(
      "_backward",
      [](Layer& l, Tensor* w, Tensor* b, Tensor* x, Tensor* g, TensorList cache, int node) {
        return l.backward(w, b, x, g, cache, node);
      },
      bwd_opa.c_str(), py::arg("w"), py::arg("b"), py::arg("x"), py::arg("y_grad"), py::arg("fwd_cache"),
      py::arg("node"));
  // Returns whatever get_fwd_cache gives, converted by pybind11's default policy for its type.
  cl.def(
      "_get_fwd_cache", [](Layer& l) { return l.get_fwd_cache(); }, gen("Layer::get_fwd_cache( ) --> y").c_str());
}

}  // namespace viravev::nn
