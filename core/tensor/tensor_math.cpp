// Element-wise mathematics of Tensor: unary functions, arithmetic with
// scalars and tensors (and in place), sums of tensor lists, copies, clamping,
// maximum/minimum, softmax, powers and gradient helpers. Every registration
// forwards to one core kernel; these are plain kernels and record no autograd
// history. The registration order is the overload order Python sees.
#include <string>
#include <vector>

#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/error.h"
#include "korvi/ops/elementwise.h"
#include "generated_doc.h"
#include "tensor_groups.h"
#include "tensor_math_rows.h"

namespace py = pybind11;

namespace viravev {

using namespace math_rows;

namespace {

// Turns the list pybind11 built from Python into tensor values for the core, keeping the list's
// order.
std::vector<Tensor> tensor_values(const std::vector<Tensor*>& items) {
  std::vector<Tensor> out;
  // Reserving the full size up front means the vector never reallocates while the loop copies.
  out.reserve(items.size());
  for (Tensor* t : items) {
    // A None entry in the Python list arrives as a null pointer; it raises a TypeError before the
    // core is called, so the core never sees a partial list.
    if (!t) throw korvi::TypeError("add_tensor_list: None is not a tensor");
    out.push_back(*t);
  }
  return out;
}

}  // namespace

// The trailing numbers count overloads in registration order. pybind11 tries overloads of one name
// in that order, so the scalar forms of add_ and add are tried before their tensor forms.
void bind_tensor_math(TensorClass& cls) {
  cls.def("abs", [](Tensor& self) { return korvi::abs(self); });                                  // 1
  cls.def("acos", [](Tensor& self) { return korvi::acos(self); });                                // 2
  // One call registers five overloads: bool, int, float and two complex forms.
  def_scalar_overloads(cls, "add_", [](Tensor& self, const Scalar& s) { korvi::add_(self, s); });  // 3-7
  def_scalar_overloads(cls, "add", [](Tensor& self, const Scalar& s) { return korvi::add(self, s); });  // 8-12
  cls.def("add_", [](Tensor& self, const Tensor& A) { korvi::add_(self, A); }, py::arg("A"));     // 13
  // Each element of As goes through tensor_values, so a None in the list raises a TypeError
  // instead of reaching the core.
  cls.def(                                                                                         // 14
      "add_tensor_list",
      [](Tensor& self, std::vector<Tensor*>& As) { return korvi::add_tensor_list(self, tensor_values(As)); },
      py::arg("As"));
  cls.def("add", [](Tensor& self, const Tensor& A) { return korvi::add(self, A); }, py::arg("A"));  // 15
  cls.def("asin", [](Tensor& self) { return korvi::asin(self); });                                // 16
  cls.def("atan", [](Tensor& self) { return korvi::atan(self); });                                // 17
  cls.def("ceil", [](Tensor& self) { return korvi::ceil(self); });                                // 18
  // Kept in a variable so that rows 19 and 30 register the same float-bounds lambda.
  auto clamp_inplace_f = [](Tensor& self, ArgF32 lo, ArgF32 hi) { korvi::clamp_(self, to_scalar(lo), to_scalar(hi)); };
  cls.def("clamp_", clamp_inplace_f, py::arg("min"), py::arg("max"));                             // 19
  // The int64 bounds form follows the float form, so it is tried second.
  cls.def(                                                                                         // 20
      "clamp_", [](Tensor& self, ArgI64 lo, ArgI64 hi) { korvi::clamp_(self, to_scalar(lo), to_scalar(hi)); },
      py::arg("min"), py::arg("max"));
  cls.def(                                                                                         // 21
      "clamp", [](Tensor& self, ArgF32 lo, ArgF32 hi) { return korvi::clamp(self, to_scalar(lo), to_scalar(hi)); },
      py::arg("min"), py::arg("max"));
  // self is the forward input and out_grad the incoming gradient. The bounds match the clamp
  // forward call.
  cls.def(                                                                                         // 22
      "clamp_grad",
      [](Tensor& self, const Tensor& out_grad, ArgF32 lo, ArgF32 hi) {
        // Held for the whole return statement, so the backward kernel records no autograd history.
        const Plain plain;
        return F::clamp_backward(out_grad, self, to_scalar(lo), to_scalar(hi));
      },
      py::arg("out_grad"), py::arg("min"), py::arg("max"));
  cls.def(                                                                                         // 23
      "clamp", [](Tensor& self, ArgI64 lo, ArgI64 hi) { return korvi::clamp(self, to_scalar(lo), to_scalar(hi)); },
      py::arg("min"), py::arg("max"));
  // maximum and minimum are static: they take both tensors explicitly, and both can be given by
  // keyword.
  cls.def_static(                                                                                  // 24
      "maximum", [](const Tensor& A, const Tensor& B) { return korvi::maximum(A, B); }, py::arg("A"), py::arg("B"));
  cls.def_static(                                                                                  // 25
      "minimum", [](const Tensor& A, const Tensor& B) { return korvi::minimum(A, B); }, py::arg("A"), py::arg("B"));
  cls.def("sigmoid", [](Tensor& self) { return korvi::sigmoid(self); });                          // 26
  cls.def("silu", [](Tensor& self) { return korvi::silu(self); });                                // 27
  // sigmoid_grad takes the forward output, keyword ouput, while silu_grad below takes the forward
  // input.
  cls.def_static(                                                                                  // 28
      "sigmoid_grad", [](const Tensor& outgrad, const Tensor& ouput) {
        const Plain plain;
        return F::sigmoid_backward(outgrad, ouput);
      },
      py::arg("outgrad"), py::arg("ouput"));
  cls.def_static(                                                                                  // 29
      "silu_grad", [](const Tensor& outgrad, const Tensor& input) {
        const Plain plain;
        return F::silu_backward(outgrad, input);
      },
      py::arg("outgrad"), py::arg("input"));
  cls.def("clamp_", clamp_inplace_f, py::arg("min"), py::arg("max"));                             // 30
  // The remaining rows continue the count from 31 in these two functions. Calling them in this
  // order keeps the overload order fixed across files.
  math_rows::bind_tensor_math_cos_to_pow(cls);
  math_rows::bind_tensor_math_mult_to_tanh(cls);
}

}  // namespace viravev
