// Functions of _core.korvi.autograd.
#include "../module/binding_pieces.h"

void bind_autograd_functions(const viravev::ModuleForNamespace& module_for_namespace) {
  pybind11::module_& m = module_for_namespace("korvi::autograd");
  (void)m;
}
