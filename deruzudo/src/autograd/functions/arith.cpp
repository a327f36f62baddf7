// Recorded arithmetic (family arith): each op is the plain kernel of
// src/ops/elementwise.cpp, then record() with its backward formula. The tensor
// operators of korvi::Tensor are these functions.
#include "korvi/autograd/functions/arith.h"

#include "formula.h"
#include "korvi/ops/elementwise.h"

namespace korvi::autograd::functions {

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
                  return {g[0], needs[1] ? functions::neg(g[0]) : Tensor()};
                });
}

Tensor mul(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::mul(a, b);
  if (!should_record({&a, &b})) return out;
  return record("MulBackward0", {a, b}, std::move(out), {a, b}, false,
                [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                  return {needs[0] ? functions::mul(g[0], cj(s[1])) : Tensor(), needs[1] ? functions::mul(g[0], cj(s[0])) : Tensor()};
                });
}

Tensor div(const Tensor& a, const Tensor& b) {
  Tensor out = korvi::div(a, b);
  if (!should_record({&a, &b})) return out;
  // d(a/b)/db = -(a/b)/b: the result is saved (as an output) instead of a.
  return record("DivBackward0", {a, b}, std::move(out), {b}, true,
                [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                  Tensor ga = functions::div(g[0], cj(s[0]));
                  return {needs[0] ? ga : Tensor(), needs[1] ? functions::neg(functions::mul(ga, cj(s[1]))) : Tensor()};
                });
}

Tensor add(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::add(a, s);
  if (!should_record({&a})) return out;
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
                [s](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::mul(g[0], cj(s))}; });
}

Tensor div(const Tensor& a, const Scalar& s) {
  Tensor out = korvi::div(a, s);
  if (!should_record({&a})) return out;
  return record("DivBackward1", {a}, std::move(out), {}, false,
                [s](const Saved&, const Grads& g, const Needs&) -> variable_list { return {functions::div(g[0], cj(s))}; });
}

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
  return record("ConjBackward0", {a}, std::move(out), {}, false,
                [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {cj(g[0])}; });
}

}  // namespace korvi::autograd::functions


namespace korvi {

Tensor operator+(const Tensor& a, const Tensor& b) { return autograd::functions::add(a, b); }
Tensor operator-(const Tensor& a, const Tensor& b) { return autograd::functions::sub(a, b); }
Tensor operator*(const Tensor& a, const Tensor& b) { return autograd::functions::mul(a, b); }
Tensor operator/(const Tensor& a, const Tensor& b) { return autograd::functions::div(a, b); }
Tensor operator+(const Tensor& a, const Scalar& s) { return autograd::functions::add(a, s); }
Tensor operator-(const Tensor& a, const Scalar& s) { return autograd::functions::sub(a, s); }
Tensor operator*(const Tensor& a, const Scalar& s) { return autograd::functions::mul(a, s); }
Tensor operator/(const Tensor& a, const Scalar& s) { return autograd::functions::div(a, s); }

}  // namespace korvi
