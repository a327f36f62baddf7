// Recorded arithmetic (family arith): each op is the plain kernel of
// src/ops/elementwise.cpp, then record() with its backward formula. The tensor
// operators of korvi::Tensor are these functions.
#include "korvi/autograd/functions/arith.h"

#include "formula.h"
#include "korvi/ops/elementwise.h"

namespace korvi::autograd::functions {

using namespace detail;

// The plain kernel runs first; a node is recorded only when an input is tracked.
Tensor add(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::add(a, b);
  if (!should_record({&a, &b})) return out;
  return record("AddBackward0", {a, b}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0], g[0]}; });
}

Tensor sub(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::sub(a, b);
  if (!should_record({&a, &b})) return out;
  return record("SubBackward0", {a, b}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs& needs) -> variable_list {
                  // Only b's gradient is negated, and only when b needs it.
                  return {g[0], needs[1] ? functions::neg(g[0]) : Tensor()};
                });
}

// g times the conjugate of the other factor: real tensors go through unchanged by cj.
Tensor mul_backward(const Tensor& gy, const Tensor& other) { return functions::mul(gy, cj(other)); }
Tensor mul_backward(const Tensor& gy, const Scalar& s) { return functions::mul(gy, cj(s)); }

Tensor mul(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::mul(a, b);
  if (!should_record({&a, &b})) return out;
  // Each factor is read by the other's gradient alone.
  return record("MulBackward0", {a, b}, std::move(out), {kept_for(b, a), kept_for(a, b)}, false,
                [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                  // For a=3, b=4 and g=1, a gets 4 and b gets 3.
                  return {needs[0] ? mul_backward(g[0], s[1]) : Tensor(), needs[1] ? mul_backward(g[0], s[0]) : Tensor()};
                });
}

// d(a/b)/db = -(a/b)/b: the result is used instead of a.
std::pair<Tensor, Tensor> div_backward(const Tensor& gy, const Tensor& b, const Tensor& out, bool need_a, bool need_b) {
  // For a=6, b=2, out=3 and gy=1: ga=0.5 and gb=-(0.5*3)=-1.5, which is -a/b².
  Tensor ga = functions::div(gy, cj(b));
  Tensor gb = need_b ? functions::neg(functions::mul(ga, cj(out))) : Tensor();
  // ga is computed even when only b needs it, because gb is built from it; it is dropped
  // afterwards when a needs no gradient.
  return {need_a ? std::move(ga) : Tensor(), std::move(gb)};
}

Tensor div(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::div(a, b);
  if (!should_record({&a, &b})) return out;
  // Both gradients read b, only b's reads a. b's gradient makes the quotient
  // again from them instead of keeping it (as torch does), so a write into
  // the result after its last read is no concern of this node, whichever
  // input is trained.
  return record("DivBackward0", {a, b}, std::move(out), {kept_for(b, a), b}, false,
                [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                  // The formula reads s[0] as a and s[1] as b; the quotient is rebuilt only when b
                  // needs a gradient, and stays undefined otherwise.
                  const Tensor q = needs[1] ? functions::div(s[0], s[1]) : Tensor();
                  // An undefined q is never read, because div_backward uses out only when need_b
                  // is set.
                  auto [ga, gb] = div_backward(g[0], s[1], q, needs[0], needs[1]);
                  return {ga, gb};
                });
}

Tensor add(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::add(a, s);
  if (!should_record({&a})) return out;
  // Nothing is saved, because a's gradient is the incoming gradient itself.
  return record("AddBackward1", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor sub(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::sub(a, s);
  if (!should_record({&a})) return out;
  return record("SubBackward1", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor mul(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::mul(a, s);
  if (!should_record({&a})) return out;
  return record("MulBackward1", {a}, std::move(out), {}, false,
                [s](const Saved&, const Grads& g, const Needs&) -> variable_list { return {mul_backward(g[0], s)}; });
}

Tensor div(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::div(a, s);
  if (!should_record({&a})) return out;
  // For s=4 and g=1, a's gradient is 0.25.
  return record("DivBackward1", {a}, std::move(out), {}, false,
                [s](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::div(g[0], cj(s))}; });
}

Tensor rsub(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::rsub(a, s);
  if (!should_record({&a})) return out;
  // rsub computes s minus a, so a's slope is -1.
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

}  // namespace korvi::autograd::functions


namespace korvi {

// The operators of korvi::Tensor route through the recorded functions, so operator arithmetic gets
// history.
Tensor operator+(const Tensor& a, const Tensor& b) { return autograd::functions::add(a, b); }
Tensor operator-(const Tensor& a, const Tensor& b) { return autograd::functions::sub(a, b); }
Tensor operator*(const Tensor& a, const Tensor& b) { return autograd::functions::mul(a, b); }
Tensor operator/(const Tensor& a, const Tensor& b) { return autograd::functions::div(a, b); }
Tensor operator+(const Tensor& a, const Scalar& s) { return autograd::functions::add(a, s); }
Tensor operator-(const Tensor& a, const Scalar& s) { return autograd::functions::sub(a, s); }
Tensor operator*(const Tensor& a, const Scalar& s) { return autograd::functions::mul(a, s); }
Tensor operator/(const Tensor& a, const Scalar& s) { return autograd::functions::div(a, s); }

}  // namespace korvi
