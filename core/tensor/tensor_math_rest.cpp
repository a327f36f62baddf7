// Element-wise mathematics of Tensor from mult to tanh, in registration order
// (tensor_math.cpp has the overview).
#include <string>
#include <vector>

#include "korvi/error.h"
#include "generated_doc.h"
#include "tensor_math_rows.h"

namespace viravev::math_rows {

// Continues the numbering at row 70, after tensor_math_more.cpp.
void bind_tensor_math_mult_to_tanh(TensorClass& cls) {
  // The scalar forms of mult register before any tensor form of mult.
  def_scalar_overloads(cls, "mult", [](Tensor& self, const Scalar& s) { return korvi::mul(self, s); });  // 70-74
  // mult_ and mul_ call the same in-place kernel with a tensor argument.
  cls.def("mult_", [](Tensor& self, const Tensor& A) { korvi::mul_(self, A); }, py::arg("A"));    // 75
  cls.def("mul_", [](Tensor& self, const Tensor& A) { korvi::mul_(self, A); }, py::arg("A"));     // 76
  // One lambda is shared by rows 77, 83 and 89, so mult and mul with a tensor compute the same
  // product.
  auto mult_tensor = [](Tensor& self, const Tensor& A) { return korvi::mul(self, A); };
  cls.def("mult", mult_tensor, py::arg("A"), "");                                                 // 77
  def_scalar_overloads(cls, "mul", [](Tensor& self, const Scalar& s) { return korvi::mul(self, s); });  // 78-82
  cls.def("mul", mult_tensor, py::arg("A"), "");                                                  // 83
  // The in-place rows that carry generated docstrings are neg_, reciprocal_ and sqrt_.
  cls.def("neg_", [](Tensor& self) { korvi::neg_(self); },                                         // 84
          generated_doc("In-place element-wise change of sign operation.", "korvi::Tensor::neg_inplace() --> void")
              .c_str());
  cls.def("neg", [](Tensor& self) { return korvi::neg(self); });                                  // 85
  // pow takes only a float exponent under the keyword exp; the other exponent types go through the
  // static pow_scalar.
  cls.def("pow", [](Tensor& self, ArgF32 e) { return korvi::pow(self, to_scalar(e)); }, py::arg("exp"));  // 86
  // copy_from_ and copy_ both call korvi::copy_from with self as the destination and src as the
  // source.
  cls.def("copy_from_", [](Tensor& self, const Tensor& src) { korvi::copy_from(self, src); }, py::arg("src"));  // 87
  cls.def("copy_", [](Tensor& self, const Tensor& src) { korvi::copy_from(self, src); }, py::arg("src"));  // 88
  cls.def("mult", mult_tensor, py::arg("A"), "");                                                 // 89
  cls.def("reciprocal_", [](Tensor& self) { korvi::reciprocal_(self); },                           // 90
          generated_doc("In-place element-wise reciprocal operation.", "korvi::Tensor::reciprocal_inplace() --> void")
              .c_str());
  cls.def("reciprocal", [](Tensor& self) { return korvi::reciprocal(self); });                    // 91
  cls.def("round", [](Tensor& self) { return korvi::round(self); });                              // 92
  cls.def("sign", [](Tensor& self) { return korvi::sign(self); });                                // 93
  cls.def("sin", [](Tensor& self) { return korvi::sin(self); });                                  // 94
  cls.def("sinh", [](Tensor& self) { return korvi::sinh(self); });                                // 95
  cls.def("square", [](Tensor& self) { return korvi::square(self); });                            // 96
  cls.def("sqrt_", [](Tensor& self) { korvi::sqrt_(self); },                                       // 97
          generated_doc("In-place element-wise square root operation.", "korvi::Tensor::sqrt_inplace() --> void")
              .c_str());
  cls.def("sqrt", [](Tensor& self) { return korvi::sqrt(self); });                                // 98
  // self is the forward input x and out_grad the incoming gradient. No history is recorded.
  cls.def("sqrt_grad",                                                                             // 99
          [](Tensor& self, const Tensor& out_grad) { const Plain plain; return F::sqrt_backward_x(out_grad, self); },
          py::arg("out_grad"));
  // sub_ and sub follow the add and div pattern: five scalar forms, then the tensor form.
  def_scalar_overloads(cls, "sub_", [](Tensor& self, const Scalar& s) { korvi::sub_(self, s); });  // 100-104
  def_scalar_overloads(cls, "sub", [](Tensor& self, const Scalar& s) { return korvi::sub(self, s); });  // 105-109
  cls.def("sub_", [](Tensor& self, const Tensor& A) { korvi::sub_(self, A); }, py::arg("A"));     // 110
  cls.def("sub", [](Tensor& self, const Tensor& A) { return korvi::sub(self, A); }, py::arg("A"));  // 111
  cls.def("tan", [](Tensor& self) { return korvi::tan(self); });                                  // 112
  // tan_grad reads self as the forward input, like sqrt_grad.
  cls.def("tan_grad",                                                                              // 113
          [](Tensor& self, const Tensor& out_grad) { const Plain plain; return F::tan_backward_x(out_grad, self); },
          py::arg("out_grad"));
  // tanh is the last element-wise row of the class, row 114.
  cls.def("tanh", [](Tensor& self) { return korvi::tanh(self); });                                // 114
}

}  // namespace viravev::math_rows
