// Loss, LSTM_CELL and Layer classes, and the functions of _core.korvi that
// belong to layers and optimizers.
//
// Tensor results of the core's operations are new handles the caller owns;
// the default policy hands them to a new Python Tensor.
#include <memory>
#include <tuple>

#include "../module/binding_pieces.h"
#include "../module/generated_docstring.h"
#include "korvi/nn/lstm_cell.h"
#include "nn_aliases.h"
#include "nn_functions.h"

namespace py = pybind11;
using korvi::Tensor;
using TensorList = std::vector<Tensor*>;

namespace {

std::string gen(const char* text) { return viravev::generated_docstring(text); }

void bind_loss(py::module_& m) {
  // A loss that Python builds is owned by its Python object and freed with it;
  // getLoss hands out the core's own losses by reference.
  py::class_<korvi::Loss, korvi::PyCallBack_Loss, std::unique_ptr<korvi::Loss>> cl(m, "Loss", "");
  cl.def(py::init([](const korvi::Loss& o) { return new korvi::PyCallBack_Loss(o); }));
  cl.def(py::init([](const korvi::Loss& o) { return new korvi::Loss(o); }));
  cl.def_readwrite("name", &korvi::Loss::name);
  cl.def("_backward", &korvi::Loss::loss_backward, py::arg("T"), py::arg("Y"), py::arg("D"));
  cl.def("_forward", &korvi::Loss::loss_forward, py::arg("T"), py::arg("Y"));
  cl.def(
      // The result is a new plain Loss with the assigned name, never the
      // object assign was called on.
      "assign",
      [](korvi::Loss& self, const korvi::Loss& other) {
        self = other;
        return korvi::Loss(self);
      },
      gen("Loss::operator=(const class Loss &) --> class Loss &").c_str(), py::arg(""));
  cl.def(py::init<std::string>(), py::arg("name"));
}

py::object owned_tensor(std::unique_ptr<Tensor>& t) {
  if (!t) return py::none();
  py::object o = py::cast(t.get(), py::return_value_policy::take_ownership);
  t.release();
  return o;
}

void bind_lstm_cell(py::module_& m) {
  py::class_<korvi::LSTM_CELL, std::shared_ptr<korvi::LSTM_CELL>> cl(m, "LSTM_CELL", "");
  cl.def(py::init<std::string>());
  cl.def(
      "forward",
      [](korvi::LSTM_CELL& self, Tensor* igates, Tensor* hgates, Tensor* cx, Tensor* b_ih, Tensor* b_hh) {
        auto [hy, cy, ws] = self.forward(igates, hgates, cx, b_ih, b_hh);
        std::unique_ptr<Tensor> parts[3] = {std::unique_ptr<Tensor>(hy), std::unique_ptr<Tensor>(cy),
                                            std::unique_ptr<Tensor>(ws)};
        py::object objects[3];
        for (int i = 0; i < 3; ++i) objects[i] = owned_tensor(parts[i]);
        PyObject* tuple = PyTuple_New(3);
        if (tuple == nullptr) throw std::runtime_error("Could not allocate tuple object!");
        for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(tuple, i, objects[i].release().ptr());
        return py::reinterpret_steal<py::tuple>(tuple);
      },
      "Fused LSTM cell forward pass", py::arg("igates"), py::arg("hgates"), py::arg("cx"), py::arg("b_ih"),
      py::arg("b_hh"));
  cl.def("backward", &korvi::LSTM_CELL::backward, "Fused LSTM cell backward pass", py::arg("grad_hy"),
         py::arg("grad_cy"), py::arg("cx"), py::arg("cy"), py::arg("workspace"), py::arg("has_bias"),
         py::arg("node"), py::arg("irg"), py::arg("hrg"), py::arg("crg"), py::arg("birg"), py::arg("bgrg"));
  cl.def(py::init<std::string>(), py::arg("name"));
}

}  // namespace

void bind_nn_classes(const viravev::ModuleForNamespace& module_for_namespace) {
  bind_loss(module_for_namespace(std::string()));
  bind_lstm_cell(module_for_namespace(std::string()));
  viravev::nn::bind_layer_class(module_for_namespace(std::string()));
}

void bind_nn_functions(pybind11::module_& korvi_module) {
  using namespace viravev::nn;
  bind_layer_factories(korvi_module);
  bind_optimizer_steps(korvi_module);
}
