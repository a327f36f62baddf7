// The rows of _core.korvi from square_sum to masked_fill (runtime_rows.cpp
// has the overview).
#include "complex_helper.h"
#include "korvi/ops/random.h"
#include "korvi/runtime.h"
#include "runtime_rows.h"

namespace viravev::runtime::rows {

namespace {

// Each instantiation adds one more overload of masked_fill_ for a single value type; to_scalar
// turns that value into the core's scalar.
template <typename Arg>
void masked_fill_inplace_row(const ModuleForNamespace& mfn) {
  // The in-place fill changes the tensor passed in and returns nothing, so Python receives None.
  row(mfn, "masked_fill_",
      [](Tensor* in, Tensor* mask, Arg value) { korvi::masked_fill_inplace_value(in, mask, to_scalar(value)); },
      py::arg("in"), py::arg("mask"), py::arg("value"), kAuto);
}

// This is the copying counterpart of masked_fill_: the core returns a new tensor, which comes back
// owned by its new Python object.
template <typename Arg>
void masked_fill_row(const ModuleForNamespace& mfn) {
  row(mfn, "masked_fill",
      [](Tensor* in, Tensor* mask, Arg value) { return korvi::masked_fill_value(in, mask, to_scalar(value)); },
      py::arg("in"), py::arg("mask"), py::arg("value"), kAuto);
}

}  // namespace

// Every row fetches the module again through row() before it registers.
void rows_gather_to_masked_fill(const ModuleForNamespace& mfn) {
  row(mfn, "square_sum", [](Tensor* a, Tensor* b) { return korvi::square_sum(a, b); }, py::arg("a"), py::arg("b"),
      "gather", kAuto);
  row(mfn, "log_softmax", [](Tensor* x, int axis) { return korvi::log_softmax(x, axis); }, py::arg("input"),
      py::arg("axis"), "log_softmax", kAuto);
  row(mfn, "gather", [](Tensor* x, Tensor* index, int axis) { return korvi::gather(x, index, axis); },
      py::arg("input"), py::arg("index"), py::arg("axis"), "gather", kAuto);
  row(mfn, "scatter",
      [](Tensor* self, Tensor* src, Tensor* index, int axis) { return korvi::scatter(self, src, index, axis); },
      py::arg("self"), py::arg("src"), py::arg("index"), py::arg("axis"), "scatter", kAuto);
  // The shape is taken by value and moved into the core call, so no second copy is made.
  row(mfn, "scatter_grad",
      [](Tensor* self, IntVec ingrad_shape, Tensor* indices, int axis, bool if_src_grad) {
        return korvi::scatter_grad(self, std::move(ingrad_shape), indices, axis, if_src_grad);
      },
      py::arg("self"), py::arg("ingrad_shape"), py::arg("indices"), py::arg("axis"), py::arg("if_src_grad"),
      "scatter_grad", kAuto);
  row(mfn, "gather_grad",
      [](Tensor* input_grad, Tensor* out_grad, Tensor* index, int axis) {
        return korvi::gather_grad(input_grad, out_grad, index, axis);
      },
      py::arg("input_grad"), py::arg("out_grad"), py::arg("index"), py::arg("axis"), "gather_grad", kAuto);
  row(mfn, "log_softmax_grad",
      [](Tensor* out_grad, Tensor* out, int axis) { return korvi::log_softmax_grad(out_grad, out, axis); },
      py::arg("out_grad"), py::arg("out"), py::arg("axis"), "log_softmax_grad", kAuto);
  row(mfn, "where", [](Tensor* c, Tensor* a, Tensor* b) { return korvi::where(c, a, b); }, py::arg("condition"),
      py::arg("A"), py::arg("B"), kAuto);
  // The five value types of each name form one overload set, tried in this order, float32, bool,
  // int64, complex64 and then complex128. A value goes to the first type whose caster accepts it,
  // so reordering these calls can change which scalar kind a Python value becomes.
  masked_fill_inplace_row<ArgF32>(mfn);
  masked_fill_inplace_row<ArgBool>(mfn);
  masked_fill_inplace_row<ArgI64>(mfn);
  masked_fill_inplace_row<ArgC64>(mfn);
  masked_fill_inplace_row<ArgC128>(mfn);
  // The copying rows are registered after all the in-place ones, with the value types in the same
  // order.
  masked_fill_row<ArgF32>(mfn);
  masked_fill_row<ArgBool>(mfn);
  masked_fill_row<ArgI64>(mfn);
  masked_fill_row<ArgC64>(mfn);
  masked_fill_row<ArgC128>(mfn);
}

}  // namespace viravev::runtime::rows
