// Tensor fill, shape and view methods: fill_ .. nonzero, and clone (which
// bind_tensor_logic registers in its place among the logic methods). Each row
// forwards to korvi/ops/shape.h (docs/shape.md).
#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/shape.h"

#include "generated_doc.h"
#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

namespace {

using korvi::Tensor;
using Axes = std::vector<int32_t>;
using Extents = std::vector<int64_t>;

// Same helper as in the reductions file; each copy sits in its own anonymous namespace, so the two
// do not collide at link time.
korvi::IntVec widen(const Axes& axes) { return korvi::IntVec(axes.begin(), axes.end()); }

// One fill_ overload per Arg type; pybind11 tries them in registration order, so the order of the
// calls below sets which type a Python value meets first.
template <typename Arg>
void def_fill(TensorClass& cls) {
  // fill_ changes self in place; the lambda returns void, so Python receives None.
  cls.def(
      "fill_", [](Tensor& self, const Arg& v) { self.fill_(to_scalar(v)); }, py::arg("v"));
}

// Shared prefix of both transpose docstrings.
const char* kTransposeDoc = " transpose of tensor dimensions";

}  // namespace

void bind_tensor_shape(TensorClass& cls) {
  // The value chain: bool, then the integer widths from narrow to wide, then
  // float, then complex (docs/shape.md).
  def_fill<ArgBool>(cls);
  def_fill<ArgU8>(cls);
  def_fill<ArgI8>(cls);
  def_fill<ArgI16>(cls);
  def_fill<ArgI32>(cls);
  def_fill<ArgI64>(cls);
  def_fill<ArgF32>(cls);
  // The floating and complex values each have a single row here: ArgF32 and ArgC64.
  def_fill<ArgC64>(cls);

  cls.def(
      "swapaxis", [](const Tensor& self, int32_t axis1, int32_t axis2) { return korvi::swapaxis(self, axis1, axis2); },
      py::arg("axis1"), py::arg("axis2"));
  // With no arguments, 0 and -1 are passed to korvi::flatten as given.
  cls.def(
      "flatten", [](const Tensor& self, int32_t axis1, int32_t axis2) { return korvi::flatten(self, axis1, axis2); },
      py::arg("axis1") = 0, py::arg("axis2") = -1);
  // The overload with dims comes first, and `t.transpose()` falls through to the next one. The
  // temporary string built for the docstring lives until cls.def returns.
  cls.def(
      "transpose", [](const Tensor& self, const Axes& dims) { return korvi::transpose(self, widen(dims)); },
      py::arg("dims"), (std::string(kTransposeDoc) + " Tensor transpose(const Tensor& t, const IntVec& dims);").c_str());
  cls.def(
      "transpose", [](const Tensor& self) { return korvi::transpose(self); },
      (std::string(kTransposeDoc) + " Tensor transpose(const Tensor& t);").c_str());
  cls.def(
      "permute", [](const Tensor& self, const Axes& dims) { return korvi::permute(self, widen(dims)); },
      py::arg("dims"), "calculate permutation for tensor ,and output to new tensor");
  // reshape, view and as_strided return a new Tensor; the docstrings come from generated_doc with
  // the core signature text.
  cls.def(
      "reshape", [](const Tensor& self, const Extents& new_shape) { return korvi::reshape(self, new_shape); },
      py::arg("new_shape"),
      generated_doc("", "korvi::reshape(const korvi::Tensor&, const korvi::IntVec&) --> korvi::Tensor").c_str());
  cls.def(
      "view", [](const Tensor& self, const Extents& new_shape) { return korvi::view(self, new_shape); },
      py::arg("new_shape"),
      generated_doc("", "korvi::view(const korvi::Tensor&, const korvi::IntVec&) --> korvi::Tensor").c_str());
  cls.def(
      "as_strided",
      [](const Tensor& self, const Extents& new_shape, const Extents& new_strides, int64_t offset) {
        return korvi::as_strided(self, new_shape, new_strides, offset);
      },
      py::arg("new_shape"), py::arg("new_strides"), py::arg("offset") = 0,
      generated_doc("",
                    "korvi::as_strided(const korvi::Tensor&, const korvi::IntVec&, const korvi::IntVec&, int64_t) "
                    "--> korvi::Tensor")
          .c_str());
  // The core reshape_ returns void, so this method returns None; it takes self as const, and any
  // effect it has goes through korvi::reshape_.
  cls.def(
      "reshape_", [](const Tensor& self, const Extents& new_shape) { korvi::reshape_(self, new_shape); },
      py::arg("new_shape"),
      generated_doc("", "korvi::reshape_(const korvi::Tensor&, const korvi::IntVec&) --> void").c_str());
  // `t.squeeze(1)` matches this single-axis form; the axis is passed to the core as int64_t. A
  // list goes to the next overload, and no argument to the last one.
  cls.def(
      "squeeze", [](const Tensor& self, int32_t axis) { return korvi::squeeze(self, int64_t(axis)); },
      py::arg("axis"));
  cls.def(
      "squeeze", [](const Tensor& self, const Axes& axis) { return korvi::squeeze(self, widen(axis)); },
      py::arg("axis"));
  cls.def("squeeze", [](const Tensor& self) { return korvi::squeeze(self); });
  // unsqueeze, triu and tril default their int argument to 0; trace requires k.
  cls.def(
      "unsqueeze", [](const Tensor& self, int32_t axis) { return korvi::unsqueeze(self, axis); },
      py::arg("axis") = 0);
  cls.def(
      "triu", [](const Tensor& self, int32_t axis) { return korvi::triu(self, axis); }, py::arg("axis") = 0, "");
  cls.def(
      "tril", [](const Tensor& self, int32_t axis) { return korvi::tril(self, axis); }, py::arg("axis") = 0, "");
  cls.def(
      "trace", [](const Tensor& self, int32_t k) { return korvi::trace(self, k); }, py::arg("k"));
  // Static, so it is called on the class with an output gradient. The NoGradGuard switches off
  // history recording while trace_backward runs and restores it on scope exit, so the returned
  // gradient records no history.
  cls.def_static(
      "trace_grad",
      [](const Tensor& ograd, const Extents& shape, int32_t k) {
        const c10::NoGradGuard plain;
        return korvi::autograd::functions::trace_backward(ograd, shape, k);
      },
      py::arg("ograd"), py::arg("shape"), py::arg("k"));
  cls.def("nonzero", [](const Tensor& self) { return korvi::nonzero(self); });
}

// clone has its own entry point, so the caller decides where in the overload order it is
// registered.
void bind_tensor_clone(TensorClass& cls) {
  cls.def("clone", [](const Tensor& self) { return korvi::clone(self); });
}

}  // namespace viravev
