// Tensor masks, truth tests, element tests, logic, comparisons, sorting,
// clone, and the random fills. Each row forwards to korvi/ops/logic.h or
// korvi/ops/random.h (docs/logic.md, docs/random.md).
#include "korvi/ops/logic.h"
#include "korvi/ops/random.h"

#include "generated_doc.h"
#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

namespace {

using korvi::Tensor;

// The element tests take no argument; the binary logic and comparison rows
// take one tensor named A.
using Unary = Tensor (*)(const Tensor&);
using Binary = Tensor (*)(const Tensor&, const Tensor&);

// Registers a method that takes only the tensor it is called on and returns the core function's
// result.
void def_unary(TensorClass& cls, const char* name, Unary f) {
  cls.def(name, [f](const Tensor& self) { return f(self); });
}

// Registers a method whose one other tensor argument can also be given by the keyword A.
void def_binary(TensorClass& cls, const char* name, Binary f) {
  cls.def(name, [f](const Tensor& self, const Tensor& A) { return f(self, A); }, py::arg("A"));
}

}  // namespace

void bind_tensor_logic(TensorClass& cls) {
  // The mask is positional here, as are the mask and values of the setter below.
  cls.def("bool_mask_select", [](const Tensor& self, const Tensor& mask) { return korvi::bool_mask_select(self, mask); });
  // The setter writes values into self through the core call and returns None to Python.
  cls.def("bool_mask_select_set", [](const Tensor& self, const Tensor& mask, const Tensor& values) {
    korvi::bool_mask_select_set(self, mask, values);
  });
  // all and any carry generated docstrings, and both return a bool.
  cls.def(
      "all", [](const Tensor& self) { return korvi::all(self); },
      generated_doc("Test whether all elements evaluate to True.", "korvi::all(const korvi::Tensor&) --> bool", "    bool")
          .c_str());
  cls.def(
      "any", [](const Tensor& self) { return korvi::any(self); },
      generated_doc("Test whether any element evaluates to True.", "korvi::any(const korvi::Tensor&) --> bool", "    bool")
          .c_str());
  // is_nonzero forwards to korvi::any, so it gives the same result as any.
  cls.def("is_nonzero", [](const Tensor& self) { return korvi::any(self); });

  // The element tests register in this order; each returns the tensor from its korvi function and
  // takes no argument.
  def_unary(cls, "isfinite", korvi::is_finite);
  def_unary(cls, "isinf", korvi::is_infinite);
  def_unary(cls, "isnan", korvi::is_nan);
  def_unary(cls, "isneginf", korvi::is_negative_infinite);
  def_unary(cls, "isposinf", korvi::is_positive_infinite);
  // From here the binary rows take the other tensor as A; logical_not is the one unary row among
  // them.
  def_binary(cls, "bitwise_and", korvi::bitwise_and);
  def_binary(cls, "logical_and", korvi::logical_and);
  def_binary(cls, "logical_or", korvi::logical_or);
  def_unary(cls, "logical_not", korvi::logical_not);
  def_binary(cls, "logical_xor", korvi::logical_xor);
  def_binary(cls, "greater", korvi::greater);
  def_binary(cls, "greater_equal", korvi::greater_equal);
  def_binary(cls, "less", korvi::less);
  def_binary(cls, "less_equal", korvi::less_equal);
  def_binary(cls, "equal", korvi::equal);
  def_binary(cls, "not_equal", korvi::not_equal);

  // axis must be given; descending defaults to false and stable to true.
  cls.def(
      "sort",
      [](const Tensor& self, int32_t axis, bool descending, bool stable) {
        return korvi::sort(self, axis, descending, stable);
      },
      py::arg("axis"), py::arg("descending") = false, py::arg("stable") = true);
  // argsort uses the same defaults as sort and returns the core's index result.
  cls.def(
      "argsort",
      [](const Tensor& self, int32_t axis, bool descending, bool stable) {
        return korvi::argsort(self, axis, descending, stable);
      },
      py::arg("axis"), py::arg("descending") = false, py::arg("stable") = true);

  // clone is registered at this point, between the sorts and the random fills, although its
  // function lives in tensor_shape.cpp.
  bind_tensor_clone(cls);

  // Each random fill writes into self in place and returns nothing; the float arguments pass on as
  // their value fields.
  cls.def(
      "fill_rand_uniform_withbound_",
      [](const Tensor& self, const ArgF32& min, const ArgF32& max) {
        korvi::fill_rand_uniform_withbound_(self, min.value, max.value);
      },
      py::arg("min"), py::arg("max"));
  cls.def(
      "fill_rand_uniform_", [](const Tensor& self, const ArgF32& v) { korvi::fill_rand_uniform_(self, v.value); },
      py::arg("v"));
  cls.def(
      "fill_rand_signed_uniform_",
      [](const Tensor& self, const ArgF32& v) { korvi::fill_rand_signed_uniform_(self, v.value); }, py::arg("v"));
  // fast_math has no default, so callers must give all three arguments.
  cls.def(
      "fill_rand_normal_",
      [](const Tensor& self, const ArgF32& m, const ArgF32& s, bool fast_math) {
        korvi::fill_rand_normal_(self, m.value, s.value, fast_math);
      },
      py::arg("m"), py::arg("s"), py::arg("fast_math"));
  // The last row of the class's logic group.
  cls.def(
      "fill_rand_binary_", [](const Tensor& self, const ArgF32& v) { korvi::fill_rand_binary_(self, v.value); },
      py::arg("v"));
}

}  // namespace viravev
