// The arithmetic operators of Tensor. Each calls the differentiable operation
// of the core library, so results record history.
//
// Chains: `+ - * /` try the tensor overload, then the ten scalar kinds in the
// order int, float, double, uint8, bool, int8, int16, int64, complex (float
// parts), complex (double parts); reflected subtraction tries float, double,
// bool, int, complex, complex. Scalars arrive as the Arg* value types, so a
// Python float reaches the kernel at double precision (a float64 tensor is
// computed with the double value) and an int beyond 64 bits is refused.
#include "korvi/autograd/functions.h"
#include "tensor_groups.h"

namespace py = pybind11;
using korvi::Tensor;
namespace fn = korvi::autograd::functions;

namespace viravev {

namespace {

template <typename... Args>
void def_scalar_chain(TensorClass& cls, const char* name, Tensor (*op)(const Tensor&, const korvi::Scalar&)) {
  (cls.def(name, [op](const Tensor& t, Args v) { return op(t, to_scalar(v)); }), ...);
}

template <typename... Args>
void def_rsub_chain(TensorClass& cls) {
  (cls.def("__rsub__",
           [](const Tensor& t, Args v) {
             Tensor self(t);
             return fn::rsub_Scalar(self, to_scalar(v));
           }),
   ...);
}

Tensor add_s(const Tensor& t, const korvi::Scalar& s) { return fn::add(t, s); }
Tensor div_s(const Tensor& t, const korvi::Scalar& s) { return fn::div(t, s); }
Tensor mul_s(const Tensor& t, const korvi::Scalar& s) { return fn::mul(t, s); }
Tensor sub_s(const Tensor& t, const korvi::Scalar& s) { return fn::sub(t, s); }

template <typename F>
void def_all(TensorClass& cls, const char* name, F op) {
  def_scalar_chain<ArgI32, ArgF32, ArgF64, ArgU8, ArgBool, ArgI8, ArgI16, ArgI64, ArgC64, ArgC128>(cls, name, op);
}

}  // namespace

void bind_tensor_operators(TensorClass& cls) {
  cls.def("__add__", [](const Tensor& a, const Tensor& b) { return a + b; });
  cls.def("__truediv__", [](const Tensor& a, const Tensor& b) { return a / b; });
  cls.def("__mul__", [](const Tensor& a, const Tensor& b) { return a * b; });
  cls.def("__sub__", [](const Tensor& a, const Tensor& b) { return a - b; });
  def_rsub_chain<ArgF32, ArgF64, ArgBool, ArgI32, ArgC64, ArgC128>(cls);
  def_all(cls, "__add__", &add_s);
  def_all(cls, "__truediv__", &div_s);
  def_all(cls, "__mul__", &mul_s);
  def_all(cls, "__sub__", &sub_s);
}

}  // namespace viravev
