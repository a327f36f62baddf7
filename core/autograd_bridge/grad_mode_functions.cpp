// The gradient mode of _core.korvi: the core library's per-thread one;
// nothing here keeps state.
#include "../module/binding_pieces.h"
#include "korvi/runtime_info.h"

void bind_grad_mode_functions(pybind11::module_& korvi_module) {
  viravev::def_bool_query(korvi_module, "is_grad_enabled", &korvi::is_grad_enabled);
  korvi_module.def("set_grad_enabled", &korvi::set_grad_enabled, "set_grad_enabled");
}
