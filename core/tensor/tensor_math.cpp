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

namespace py = pybind11;

namespace viravev {

namespace {

using korvi::Scalar;
using korvi::Tensor;
namespace F = korvi::autograd::functions;
// The *_grad methods are the backward functions of the core run as plain
// kernels: they record nothing, whatever the caller's gradient mode.
using Plain = c10::NoGradGuard;

// The five scalar overloads of an arithmetic name, in their fixed order:
// bool, int, float, complex (the first complex one takes every Python complex).
// The int position takes every int that fits 64 bits, so `t.add(2**40)`
// computes with the exact integer, as `t + 2**40` does; integer positions
// elsewhere in this file (clamp bounds, integer exponents) do the same.
template <typename F>
void def_scalar_overloads(TensorClass& cls, const char* name, F f) {
  cls.def(name, [f](Tensor& self, ArgBool v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgI64 v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgF32 v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgC64 v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgC128 v) { return f(self, to_scalar(v)); });
}

std::vector<Tensor> tensor_values(const std::vector<Tensor*>& items) {
  std::vector<Tensor> out;
  out.reserve(items.size());
  for (Tensor* t : items) {
    if (!t) throw korvi::TypeError("add_tensor_list: None is not a tensor");
    out.push_back(*t);
  }
  return out;
}

}  // namespace

void bind_tensor_math(TensorClass& cls) {
  cls.def("abs", [](Tensor& self) { return korvi::abs(self); });                                  // 1
  cls.def("acos", [](Tensor& self) { return korvi::acos(self); });                                // 2
  def_scalar_overloads(cls, "add_", [](Tensor& self, const Scalar& s) { korvi::add_(self, s); });  // 3-7
  def_scalar_overloads(cls, "add", [](Tensor& self, const Scalar& s) { return korvi::add(self, s); });  // 8-12
  cls.def("add_", [](Tensor& self, const Tensor& A) { korvi::add_(self, A); }, py::arg("A"));     // 13
  cls.def(                                                                                         // 14
      "add_tensor_list",
      [](Tensor& self, std::vector<Tensor*>& As) { return korvi::add_tensor_list(self, tensor_values(As)); },
      py::arg("As"));
  cls.def("add", [](Tensor& self, const Tensor& A) { return korvi::add(self, A); }, py::arg("A"));  // 15
  cls.def("asin", [](Tensor& self) { return korvi::asin(self); });                                // 16
  cls.def("atan", [](Tensor& self) { return korvi::atan(self); });                                // 17
  cls.def("ceil", [](Tensor& self) { return korvi::ceil(self); });                                // 18
  auto clamp_inplace_f = [](Tensor& self, ArgF32 lo, ArgF32 hi) { korvi::clamp_(self, to_scalar(lo), to_scalar(hi)); };
  cls.def("clamp_", clamp_inplace_f, py::arg("min"), py::arg("max"));                             // 19
  cls.def(                                                                                         // 20
      "clamp_", [](Tensor& self, ArgI64 lo, ArgI64 hi) { korvi::clamp_(self, to_scalar(lo), to_scalar(hi)); },
      py::arg("min"), py::arg("max"));
  cls.def(                                                                                         // 21
      "clamp", [](Tensor& self, ArgF32 lo, ArgF32 hi) { return korvi::clamp(self, to_scalar(lo), to_scalar(hi)); },
      py::arg("min"), py::arg("max"));
  cls.def(                                                                                         // 22
      "clamp_grad",
      [](Tensor& self, const Tensor& out_grad, ArgF32 lo, ArgF32 hi) {
        const Plain plain;
        return F::clamp_backward(out_grad, self, to_scalar(lo), to_scalar(hi));
      },
      py::arg("out_grad"), py::arg("min"), py::arg("max"));
  cls.def(                                                                                         // 23
      "clamp", [](Tensor& self, ArgI64 lo, ArgI64 hi) { return korvi::clamp(self, to_scalar(lo), to_scalar(hi)); },
      py::arg("min"), py::arg("max"));
  cls.def_static(                                                                                  // 24
      "maximum", [](const Tensor& A, const Tensor& B) { return korvi::maximum(A, B); }, py::arg("A"), py::arg("B"));
  cls.def_static(                                                                                  // 25
      "minimum", [](const Tensor& A, const Tensor& B) { return korvi::minimum(A, B); }, py::arg("A"), py::arg("B"));
  cls.def("sigmoid", [](Tensor& self) { return korvi::sigmoid(self); });                          // 26
  cls.def("silu", [](Tensor& self) { return korvi::silu(self); });                                // 27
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
  cls.def("cos", [](Tensor& self) { return korvi::cos(self); });                                  // 31
  cls.def("cosh", [](Tensor& self) { return korvi::cosh(self); });                                // 32
  def_scalar_overloads(cls, "div_", [](Tensor& self, const Scalar& s) { korvi::div_(self, s); });  // 33-37
  def_scalar_overloads(cls, "div", [](Tensor& self, const Scalar& s) { return korvi::div(self, s); });  // 38-42
  cls.def("div_", [](Tensor& self, const Tensor& A) { korvi::div_(self, A); }, py::arg("A"));     // 43
  cls.def("div", [](Tensor& self, const Tensor& A) { return korvi::div(self, A); }, py::arg("A"));  // 44
  cls.def("exp", [](Tensor& self) { return korvi::exp(self); });                                  // 45
  cls.def("floor", [](Tensor& self) { return korvi::floor(self); });                              // 46
  cls.def("mult_grad_with_complex",                                                                // 47
          [](Tensor& self, ArgC64 c) { const Plain plain; return F::mul_backward(self, to_scalar(c)); });
  cls.def("mult_grad_with_complex",                                                                // 48
          [](Tensor& self, ArgC128 c) { const Plain plain; return F::mul_backward(self, to_scalar(c)); });
  // The tensor a softmax method is called on is not read: forward works on
  // its tensor argument, backward on the gradient and the forward output.
  cls.def("softmax_forward",                                                                       // 49
          [](Tensor& self, const Tensor& x, int axis) {
            self.checked_meta("softmax_forward");
            return korvi::softmax(x, axis);
          });
  cls.def("softmax_backward",                                                                      // 50
          [](Tensor& self, const Tensor& out_grad, const Tensor& output, int axis) {
            self.checked_meta("softmax_backward");
            const Plain plain;
            return F::softmax_backward(out_grad, output, axis);
          });
  cls.def("log", [](Tensor& self) { return korvi::log(self); });                                  // 51
  def_scalar_overloads(cls, "mul_", [](Tensor& self, const Scalar& s) { korvi::mul_(self, s); });  // 52-56
  def_scalar_overloads(cls, "mult_", [](Tensor& self, const Scalar& s) { korvi::mul_(self, s); });  // 57-61
  cls.def_static("pow_scalar", [](const Tensor&, ArgBool) {                                       // 62
    korvi::ErrorMsg("exp can not be bool", "", true);
  });
  cls.def_static("pow_scalar", [](const Tensor& t, ArgI64 e) { return korvi::pow(t, to_scalar(e)); });  // 63
  cls.def_static("pow_scalar", [](const Tensor& t, ArgF32 e) { return korvi::pow(t, to_scalar(e)); });  // 64
  cls.def_static("pow_scalar", [](const Tensor& t, ArgC64 e) { return korvi::pow(t, to_scalar(e)); });  // 65
  cls.def_static("pow_scalar", [](const Tensor& t, ArgC128 e) { return korvi::pow(t, to_scalar(e)); });  // 66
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
  def_scalar_overloads(cls, "mult", [](Tensor& self, const Scalar& s) { return korvi::mul(self, s); });  // 70-74
  cls.def("mult_", [](Tensor& self, const Tensor& A) { korvi::mul_(self, A); }, py::arg("A"));    // 75
  cls.def("mul_", [](Tensor& self, const Tensor& A) { korvi::mul_(self, A); }, py::arg("A"));     // 76
  auto mult_tensor = [](Tensor& self, const Tensor& A) { return korvi::mul(self, A); };
  cls.def("mult", mult_tensor, py::arg("A"), "");                                                 // 77
  def_scalar_overloads(cls, "mul", [](Tensor& self, const Scalar& s) { return korvi::mul(self, s); });  // 78-82
  cls.def("mul", mult_tensor, py::arg("A"), "");                                                  // 83
  cls.def("neg_", [](Tensor& self) { korvi::neg_(self); },                                         // 84
          generated_doc("In-place element-wise change of sign operation.", "korvi::Tensor::neg_inplace() --> void")
              .c_str());
  cls.def("neg", [](Tensor& self) { return korvi::neg(self); });                                  // 85
  cls.def("pow", [](Tensor& self, ArgF32 e) { return korvi::pow(self, to_scalar(e)); }, py::arg("exp"));  // 86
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
  cls.def("sqrt_grad",                                                                             // 99
          [](Tensor& self, const Tensor& out_grad) { const Plain plain; return F::sqrt_backward_x(out_grad, self); },
          py::arg("out_grad"));
  def_scalar_overloads(cls, "sub_", [](Tensor& self, const Scalar& s) { korvi::sub_(self, s); });  // 100-104
  def_scalar_overloads(cls, "sub", [](Tensor& self, const Scalar& s) { return korvi::sub(self, s); });  // 105-109
  cls.def("sub_", [](Tensor& self, const Tensor& A) { korvi::sub_(self, A); }, py::arg("A"));     // 110
  cls.def("sub", [](Tensor& self, const Tensor& A) { return korvi::sub(self, A); }, py::arg("A"));  // 111
  cls.def("tan", [](Tensor& self) { return korvi::tan(self); });                                  // 112
  cls.def("tan_grad",                                                                              // 113
          [](Tensor& self, const Tensor& out_grad) { const Plain plain; return F::tan_backward_x(out_grad, self); },
          py::arg("out_grad"));
  cls.def("tanh", [](Tensor& self) { return korvi::tanh(self); });                                // 114
}

}  // namespace viravev
