// Element-wise mathematics of Tensor from cos to the powers of a scalar, in
// registration order (tensor_math.cpp has the overview).
#include <string>
#include <vector>

#include "korvi/error.h"
#include "generated_doc.h"
#include "tensor_math_rows.h"

namespace viravev::math_rows {

// Continues the numbering of tensor_math.cpp from row 31 in the same registration sequence.
void bind_tensor_math_cos_to_pow(TensorClass& cls) {
  cls.def("cos", [](Tensor& self) { return korvi::cos(self); });                                  // 31
  cls.def("cosh", [](Tensor& self) { return korvi::cosh(self); });                                // 32
  // The scalar forms of div_ and div again register before their tensor forms, so they are tried
  // first.
  def_scalar_overloads(cls, "div_", [](Tensor& self, const Scalar& s) { korvi::div_(self, s); });  // 33-37
  def_scalar_overloads(cls, "div", [](Tensor& self, const Scalar& s) { return korvi::div(self, s); });  // 38-42
  cls.def("div_", [](Tensor& self, const Tensor& A) { korvi::div_(self, A); }, py::arg("A"));     // 43
  cls.def("div", [](Tensor& self, const Tensor& A) { return korvi::div(self, A); }, py::arg("A"));  // 44
  cls.def("exp", [](Tensor& self) { return korvi::exp(self); });                                  // 45
  cls.def("floor", [](Tensor& self) { return korvi::floor(self); });                              // 46
  // Two forms, a 64-bit and then a 128-bit complex scalar. Each passes self and the scalar to
  // mul_backward with no history recorded.
  cls.def("mult_grad_with_complex",                                                                // 47
          [](Tensor& self, ArgC64 c) { const Plain plain; return F::mul_backward(self, to_scalar(c)); });
  cls.def("mult_grad_with_complex",                                                                // 48
          [](Tensor& self, ArgC128 c) { const Plain plain; return F::mul_backward(self, to_scalar(c)); });
  // The tensor a softmax method is called on is not read: forward works on
  // its tensor argument, backward on the gradient and the forward output.
  cls.def("softmax_forward",                                                                       // 49
          [](Tensor& self, const Tensor& x, int axis) {
            // Only checked_meta receives self, with the method's name; the softmax itself reads x
            // alone.
            self.checked_meta("softmax_forward");
            return korvi::softmax(x, axis);
          });
  cls.def("softmax_backward",                                                                      // 50
          [](Tensor& self, const Tensor& out_grad, const Tensor& output, int axis) {
            self.checked_meta("softmax_backward");
            // As in the other *_grad rows, the guard lasts for the backward call.
            const Plain plain;
            return F::softmax_backward(out_grad, output, axis);
          });
  cls.def("log", [](Tensor& self) { return korvi::log(self); });                                  // 51
  def_scalar_overloads(cls, "mul_", [](Tensor& self, const Scalar& s) { korvi::mul_(self, s); });  // 52-56
  // mult_ registers the same five scalar forms as mul_ and calls the same kernel.
  def_scalar_overloads(cls, "mult_", [](Tensor& self, const Scalar& s) { korvi::mul_(self, s); });  // 57-61
  // The bool form is registered first so a Python bool reaches it before the int form. It calls
  // korvi::ErrorMsg with "exp can not be bool" instead of computing a power.
  cls.def_static("pow_scalar", [](const Tensor&, ArgBool) {                                       // 62
    korvi::ErrorMsg("exp can not be bool", "", true);
  });
  // Integer, float and both complex exponents each build a scalar and call the same korvi::pow.
  cls.def_static("pow_scalar", [](const Tensor& t, ArgI64 e) { return korvi::pow(t, to_scalar(e)); });  // 63
  cls.def_static("pow_scalar", [](const Tensor& t, ArgF32 e) { return korvi::pow(t, to_scalar(e)); });  // 64
  cls.def_static("pow_scalar", [](const Tensor& t, ArgC64 e) { return korvi::pow(t, to_scalar(e)); });  // 65
  cls.def_static("pow_scalar", [](const Tensor& t, ArgC128 e) { return korvi::pow(t, to_scalar(e)); });  // 66
  // g is the incoming gradient, x the forward input and e the exponent. The exponent comes as
  // float or one of the two complex forms, and no history is recorded.
  cls.def_static("pow_scalar_grad", [](const Tensor& g, const Tensor& x, ArgF32 e) {              // 67
    const Plain plain;
    return F::pow_scalar_backward(g, x, to_scalar(e));
  });
  cls.def_static("pow_scalar_grad", [](const Tensor& g, const Tensor& x, ArgC64 e) {              // 68
    const Plain plain;
    return F::pow_scalar_backward(g, x, to_scalar(e));
  });
  cls.def_static("pow_scalar_grad", [](const Tensor& g, const Tensor& x, ArgC128 e) {             // 69
    const Plain plain;
    return F::pow_scalar_backward(g, x, to_scalar(e));
  });
}

}  // namespace viravev::math_rows
