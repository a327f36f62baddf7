// Functions of _core.korvi: layers and optimizer steps (bind_nn_functions),
// devices, the gradient mode, seeds, sparse conversions, attention, padding,
// gradient helpers, complex views and data-loader worker supervision.
#include "../module/binding_pieces.h"
#include "runtime_functions.h"

void bind_misc_functions(const viravev::ModuleForNamespace& module_for_namespace) {
  pybind11::module_& korvi_module = module_for_namespace("korvi");
  bind_nn_functions(korvi_module);
  viravev::runtime::bind_device_functions(korvi_module);
  viravev::runtime::bind_device_constants(korvi_module);
  bind_grad_mode_functions(korvi_module);
  viravev::runtime::bind_worker_supervision(module_for_namespace);
  viravev::runtime::bind_runtime_rows(module_for_namespace);
}
