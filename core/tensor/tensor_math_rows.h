// What the files of Tensor's element-wise mathematics share
// (tensor_math*.cpp): the scalar overloads of an arithmetic name, and the
// groups of rows after the first.
#pragma once

#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/elementwise.h"
#include "tensor_groups.h"

namespace viravev::math_rows {

namespace py = pybind11;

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
// elsewhere in these rows (clamp bounds, integer exponents) do the same.
template <typename F>
void def_scalar_overloads(TensorClass& cls, const char* name, F f) {
  cls.def(name, [f](Tensor& self, ArgBool v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgI64 v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgF32 v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgC64 v) { return f(self, to_scalar(v)); });
  cls.def(name, [f](Tensor& self, ArgC128 v) { return f(self, to_scalar(v)); });
}

// The rows after clamp_, in order: tensor_math_more.cpp (cos .. pow_scalar_grad)
// and tensor_math_rest.cpp (mult .. tanh).
void bind_tensor_math_cos_to_pow(TensorClass& cls);
void bind_tensor_math_mult_to_tanh(TensorClass& cls);

}  // namespace viravev::math_rows
