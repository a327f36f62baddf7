// Loss, LSTM_CELL and Layer classes, and the functions of _core.korvi that
// belong to layers, optimizers, devices and the gradient mode.
#include "../module/binding_pieces.h"
#include "nn_functions.h"

void bind_nn_classes(const viravev::ModuleForNamespace& module_for_namespace) {
  (void)module_for_namespace(std::string());  // Loss
  (void)module_for_namespace(std::string());  // LSTM_CELL
  (void)module_for_namespace(std::string());  // Layer
}

void bind_nn_functions(pybind11::module_& korvi_module) {
  using namespace viravev::nn;
  bind_layer_factories(korvi_module);
  bind_optimizer_steps(korvi_module);
  bind_device_functions(korvi_module);
  bind_device_constants(korvi_module);
  bind_grad_mode_functions(korvi_module);
}
