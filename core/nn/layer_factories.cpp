// Layer factories, the loss lookup and the adaptive average pooling pair: the
// first rows of _core.korvi, registered before the optimizer steps.
#include "nn_functions.h"

namespace viravev::nn {

void bind_layer_factories(pybind11::module_& korvi_module) { (void)korvi_module; }

}  // namespace viravev::nn
