// Differentiable arithmetic and the shape/dtype moves the engine applies to
// gradients. Each op: plain kernel, then record() with its backward formula.
//
// Complex convention (docs/autograd.md): for a holomorphic f the gradient
// passed to an input is grad_output * conj(f'(input)).
//
// `saved` in a formula lists the saved inputs in the order given to record(),
// then the saved outputs; `g` holds one gradient per output.
#include "korvi/autograd/functions.h"

#include "korvi/autograd/recorder.h"
#include "korvi/iterator.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/reduce.h"

namespace korvi::autograd::functions {

namespace {

using Saved = variable_list;
using Grads = variable_list;
using Needs = std::vector<bool>;

// conj(t), without a copy for real tensors.
Tensor cj(const Tensor& t) { return is_complex(t.dtype()) ? functions::conj(t) : t; }
// A real scalar is its own conjugate, so it is returned as is.
Scalar cj(const Scalar& s) { return s.is_complex() ? Scalar(std::conj(s.c)) : s; }

}  // namespace

// With neither input tracked, the plain result is returned with no history.
Tensor add(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::add(a, b);
  if (!should_record({&a, &b})) return out;
  // Nothing is saved, because each input's gradient is the incoming gradient itself.
  return record("AddBackward0", {a, b}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0], g[0]}; });
}

Tensor sub(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::sub(a, b);
  if (!should_record({&a, &b})) return out;
  return record("SubBackward0", {a, b}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs& needs) -> variable_list {
                  // a's gradient is g[0] unchanged; the negation for b is computed only when b
                  // needs it.
                  return {g[0], needs[1] ? functions::neg(g[0]) : Tensor()};
                });
}

Tensor mul(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::mul(a, b);
  if (!should_record({&a, &b})) return out;
  // Both inputs are saved, in the order a then b, so s[0] is a and s[1] is b in the formula.
  return record("MulBackward0", {a, b}, std::move(out), {a, b}, false,
                [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                  // Each gradient is the incoming gradient times the conjugate of the other
                  // factor: for a=3, b=4 and g=1, a gets 4 and b gets 3.
                  return {needs[0] ? functions::mul(g[0], cj(s[1])) : Tensor(), needs[1] ? functions::mul(g[0], cj(s[0])) : Tensor()};
                });
}

Tensor div(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::div(a, b);
  if (!should_record({&a, &b})) return out;
  // d(a/b)/db = -(a/b)/b: the result is saved (as an output) instead of a.
  return record("DivBackward0", {a, b}, std::move(out), {b}, true,
                [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                  // s[0] is b and s[1] is the saved output. ga is computed even when only b needs
                  // a gradient, because b's gradient is built from it.
                  Tensor ga = functions::div(g[0], cj(s[0]));
                  // For a=6, b=2 and g=1: the output is 3, ga=1/2=0.5 and b's gradient is
                  // -(0.5*3)=-1.5, which equals -a/b² = -6/4.
                  return {needs[0] ? ga : Tensor(), needs[1] ? functions::neg(functions::mul(ga, cj(s[1]))) : Tensor()};
                });
}

// Adding a constant leaves the slope at 1, so the gradient passes through.
Tensor add(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::add(a, s);
  if (!should_record({&a})) return out;
  return record("AddBackward1", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor sub(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::sub(a, s);
  if (!should_record({&a})) return out;
  // Subtracting a constant from a leaves a's slope at 1.
  return record("SubBackward1", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor mul(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::mul(a, s);
  if (!should_record({&a})) return out;
  // The scalar is captured by value; a's gradient is g times the conjugate of s.
  return record("MulBackward1", {a}, std::move(out), {}, false,
                [s](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::mul(g[0], cj(s))}; });
}

Tensor div(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::div(a, s);
  if (!should_record({&a})) return out;
  // For s=4 and g=1, a's gradient is 0.25.
  return record("DivBackward1", {a}, std::move(out), {}, false,
                [s](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::div(g[0], cj(s))}; });
}

// rsub computes s minus a, so a's gradient is the negated incoming gradient.
Tensor rsub(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::rsub(a, s);
  if (!should_record({&a})) return out;
  return record("RsubBackward1", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::neg(g[0])}; });
}

Tensor neg(const Tensor& a) {
  Tensor out = korvi::neg(a);
  if (!should_record({&a})) return out;
  return record("NegBackward0", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::neg(g[0])}; });
}

Tensor conj(const Tensor& a) {
  Tensor out = korvi::conj(a);
  if (!should_record({&a})) return out;
  // The gradient of a conjugation is the conjugate of the incoming gradient.
  return record("ConjBackward0", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {cj(g[0])}; });
}

// The input shape is captured, so the backward expands the gradient back out: a (3,4) tensor
// summed to (3,1) gets its (3,1) gradient expanded to (3,4).
Tensor sum_to_shape(const Tensor& t, const IntVec& shape) {
  Tensor out = korvi::sum_to_shape(t, shape);
  if (!should_record({&t})) return out;
  return record("SumToShapeBackward0", {t}, std::move(out), {}, false,
                [in_shape = t.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                  return {functions::expand(g[0], in_shape)};
                });
}

Tensor expand(const Tensor& t, const IntVec& shape) {
  // The result reuses t's storage offset, with strides from broadcast_strides for the target
  // shape.
  Tensor out = t.as_strided_raii(shape, broadcast_strides(t, shape), t.StorageOffset());
  if (!should_record({&t})) return out;
  return record("ExpandBackward0", {t}, std::move(out), {}, false,
                [in_shape = t.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                  // The adjoint of expand: a (3,1) input expanded to (3,4) gets its (3,4) gradient
                  // summed back to (3,1).
                  return {functions::sum_to_shape(g[0], in_shape)};
                });
}

Tensor to(const Tensor& t, DType dtype, int64_t device) {
  // A call that changes neither dtype nor device returns t itself, and no node is recorded.
  if (t.dtype() == dtype && t.device() == device) return t;
  // When the dtype changes, the cast happens first and the move to the device second.
  Tensor out = t.dtype() == dtype ? t.to_device_raii(device) : t.to_dtype_raii(dtype).to_device_raii(device);
  if (!should_record({&t})) return out;
  return record("ToCopyBackward0", {t}, std::move(out), {}, false,
                [in_dtype = t.dtype(), in_device = t.device()](const Saved&, const Grads& g,
                                                               const Needs&) -> variable_list {
                  // The gradient is cast back to the input's original dtype and device.
                  return {functions::to(g[0], in_dtype, in_device)};
                });
}

Tensor copy(const Tensor& t) {
  Tensor out = t.clone_raii();
  if (!should_record({&t})) return out;
  // A clone passes its gradient through unchanged.
  return record("CloneBackward0", {t}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

}  // namespace korvi::autograd::functions

namespace korvi {

// The tensor operators forward to the recorded functions, so arithmetic written with operators is
// tracked as well.
Tensor operator+(const Tensor& a, const Tensor& b) { return autograd::functions::add(a, b); }
Tensor operator-(const Tensor& a, const Tensor& b) { return autograd::functions::sub(a, b); }
Tensor operator*(const Tensor& a, const Tensor& b) { return autograd::functions::mul(a, b); }
Tensor operator/(const Tensor& a, const Tensor& b) { return autograd::functions::div(a, b); }
Tensor operator+(const Tensor& a, const Scalar& s) { return autograd::functions::add(a, s); }
Tensor operator-(const Tensor& a, const Scalar& s) { return autograd::functions::sub(a, s); }
Tensor operator*(const Tensor& a, const Scalar& s) { return autograd::functions::mul(a, s); }
Tensor operator/(const Tensor& a, const Scalar& s) { return autograd::functions::div(a, s); }

}  // namespace korvi
