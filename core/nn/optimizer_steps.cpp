// The optimizer step functions of _core.korvi. Keyword names are the ones the
// package's optimizers pass, spelling included ("espilon").
#include "../module/generated_docstring.h"
#include "../module/casters.h"
#include "korvi/ops/optim.h"
#include "nn_functions.h"

namespace py = pybind11;

namespace viravev::nn {

// Registers the seven step functions, each bound straight to its core function, so the list of
// keyword names must match that function's parameters in count and order; pybind11 refuses at
// compile time a count that does not fit.
void bind_optimizer_steps(py::module_& m) {
  // AdamWstep and Adamstep spell the keyword "epsilon" and carry a one-space docstring, while the
  // later steps that take it spell it "espilon", which the optimizers pass.
  m.def("AdamWstep", &korvi::adamw_step, py::arg("params"), py::arg("grad"), py::arg("lr"), py::arg("beta1"),
        py::arg("beta2"), py::arg("epsilon"), py::arg("weight_decay"), py::arg("t"), py::arg("mT"), py::arg("vT"),
        py::arg("maxvcap"), py::arg("if_amsgrad"), " ");
  // Adamstep takes AdamWstep's list without weight_decay.
  m.def("Adamstep", &korvi::adam_step, py::arg("params"), py::arg("grad"), py::arg("lr"), py::arg("beta1"),
        py::arg("beta2"), py::arg("epsilon"), py::arg("t"), py::arg("mT"), py::arg("vT"), py::arg("maxvcap"),
        py::arg("if_amsgrad"), " ");
  // SGDstep takes no epsilon and no step count t; its tensor keyword is the singular "param", as
  // in every row after it.
  m.def("SGDstep", &korvi::sgd_step, py::arg("param"), py::arg("grad"), py::arg("lr"), py::arg("mT"),
        py::arg("momentum"), py::arg("nesterov"),
        generated_docstring("korvi::SGDstep(class Tensor*), List<float>,...").c_str());
  // AdamDeltaStep keeps two state tensors, mT and aT, under a single beta.
  m.def("AdamDeltaStep", &korvi::adam_delta_step, py::arg("param"), py::arg("grad"), py::arg("lr"),
        py::arg("beta"), py::arg("espilon"), py::arg("mT"), py::arg("aT"),
        generated_docstring("korvi::AdamDeltaStep(class Tensor*), List<float>,...").c_str());
  // AdamGradStep keeps one state tensor, mT, and takes no beta.
  m.def("AdamGradStep", &korvi::adam_grad_step, py::arg("param"), py::arg("grad"), py::arg("lr"),
        py::arg("espilon"), py::arg("mT"),
        generated_docstring("korvi::AdamGradStep(class Tensor*), List<float>,...").c_str());
  m.def("AdamMaxStep", &korvi::adam_max_step, py::arg("param"), py::arg("grad"), py::arg("lr"), py::arg("beta1"),
        py::arg("beta2"), py::arg("espilon"), py::arg("t"), py::arg("mT"), py::arg("vT"),
        generated_docstring("korvi::AdamMaxStep(class Tensor*), List<float>,...").c_str());
  m.def("RmsPropStep", &korvi::rmsprop_step, py::arg("param"), py::arg("grad"), py::arg("lr"), py::arg("beta"),
        py::arg("espilon"), py::arg("mT"),
        generated_docstring("korvi::RmsPropStep(class Tensor*), List<float>,...").c_str());
}

}  // namespace viravev::nn
