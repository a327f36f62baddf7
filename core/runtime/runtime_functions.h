// The groups of registrations that bind_misc_functions makes on _core.korvi
// after bind_nn_functions, in the order it calls them. Each registration looks
// the module up again through the namespace lookup.
#pragma once
#include "../module/namespace_registry.h"

namespace viravev::runtime {

void bind_worker_supervision(const ModuleForNamespace& module_for_namespace);
// Every row after the worker functions, in order.
void bind_runtime_rows(const ModuleForNamespace& module_for_namespace);

}  // namespace viravev::runtime
