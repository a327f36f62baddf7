// The member groups of the Tensor class, one function (and source file) each,
// called by bind_tensor in this order.
#pragma once
#include <pybind11/pybind11.h>

#include "../module/casters.h"
#include "korvi/dtype.h"
#include "../module/namespace_registry.h"

namespace viravev {

using DtypeClass = pybind11::class_<korvi::VUzedudDtype, std::unique_ptr<korvi::VUzedudDtype>>;

void bind_vuzedud_dtype_members(DtypeClass& cls);        // vuzedud_dtype.cpp
void bind_tensor_pickle(TensorClass& cls);               // tensor_pickle.cpp
void bind_tensor_operators(TensorClass& cls);            // tensor_operators.cpp
void bind_tensor_autograd_accessors(TensorClass& cls);   // tensor_autograd.cpp
void bind_complex_classes(const ModuleForNamespace& module_for_namespace);  // complex_classes.cpp
void bind_tensor_default_constructor(TensorClass& cls);  // tensor_autograd.cpp
void bind_tensor_device_and_dtype(TensorClass& cls);     // tensor_device.cpp: the three below in order
void bind_tensor_device_moves(TensorClass& cls);         // tensor_device.cpp: toCPU .. toGPU
void bind_tensor_metadata(TensorClass& cls);             // tensor_metadata.cpp: is_contiguous .. csr_members
void bind_tensor_dtype_and_ranges(TensorClass& cls);     // tensor_dtype_ranges.cpp: toDtype .. diag
void bind_tensor_reductions(TensorClass& cls);           // tensor_reductions.cpp
void bind_tensor_math(TensorClass& cls);                 // tensor_math.cpp
void bind_tensor_shape(TensorClass& cls);                // tensor_shape.cpp
void bind_tensor_clone(TensorClass& cls);                // tensor_shape.cpp, called by bind_tensor_logic
void bind_tensor_logic(TensorClass& cls);                // tensor_logic.cpp
// tensor_shortcuts.cpp: last, once every chain of the class is complete.
void install_tensor_shortcuts(TensorClass& cls);

}  // namespace viravev

// Subsystem 2 adds its members to the same class object.
void bind_tensor_creation(viravev::TensorClass& cls);

namespace viravev {

// A creation function bound twice, in this order: with the dtype as a code
// (keywords and docstring from `extra`), then with the dtype as a
// VUzedudDtype (positional). Lead are the types the binding reads before the
// device; DevCode and DevDtype the device's type in each form (its width is
// part of what a form accepts). The result is a new tensor the caller owns.
template <typename DevCode, typename DevDtype, typename... Lead>
struct DtypePair {
  template <typename Make, typename... Extra>
  static void def(TensorClass& cls, const char* name, Make make, const Extra&... extra) {
    cls.def_static(
        name,
        [make](Lead... lead, DevCode dev, int64_t dtype) { return new korvi::Tensor(make(lead..., dev, dtype)); },
        extra...);
    cls.def_static(name, [make](Lead... lead, DevDtype dev, const korvi::VUzedudDtype& dtype) {
      return new korvi::Tensor(make(lead..., dev, dtype.code));
    });
  }
};

void bind_array_constructors(TensorClass& cls);   // creation/array_constructors.cpp
void bind_tensor_indexing(TensorClass& cls);      // creation/indexing.cpp
void bind_get_shape(TensorClass& cls);            // creation/shape_query.cpp (first in bind_tensor_indexing)
void bind_creation_functions(TensorClass& cls);   // creation/creation_functions.cpp
void bind_matrix_products(TensorClass& cls);      // creation/matrix_products.cpp
void bind_buffer_export(TensorClass& cls);        // creation/buffer_export.cpp
// Buffers exported over t's memory and not yet released (numpy arrays over it).
int64_t live_exports(const korvi::Tensor& t);     // creation/buffer_export.cpp
}  // namespace viravev
