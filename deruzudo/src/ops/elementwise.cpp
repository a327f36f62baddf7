// Arithmetic kernels: the four operations with tensors and scalars, their
// in-place forms, negation and conjugation. Each operation is one functor run
// over the dtype dispatch and the strided iterator.
#include "korvi/ops/elementwise.h"

#include <string>

#include "elementwise_common.h"
#include "korvi/size_check.h"

namespace korvi {

namespace {

using namespace ew;

enum Kind : int { kAdd, kSub, kMul, kDiv, kRSub };

template <int K>
struct ArithOp {
  template <typename T>
  T operator()(T x, T y) const {
    if constexpr (K == kAdd) return op_add(x, y);
    else if constexpr (K == kSub) return op_sub(x, y);
    else if constexpr (K == kMul) return op_mul(x, y);
    else if constexpr (K == kDiv) return op_div(x, y);
    else return op_sub(y, x);
  }
};

constexpr const char* kNames[] = {"add", "sub", "mul", "div", "rsub"};

DType arith_dtype(int k, DType r) {
  if (k == kDiv) return floating_result_dtype(r);
  if ((k == kSub || k == kRSub) && r == DType::Bool)
    RaiseTypeError(std::string(kNames[k]) + ": subtraction of bool values is not supported; use logical operations");
  return r;
}

template <int K>
void run_tensor(const Tensor& out, const Tensor& a, const Tensor& b) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    run2<T, T, T>(out, a, b, [](C x, C y) { return ArithOp<K>{}(x, y); }, kCheapGrain);
  });
}

template <int K>
void run_scalar(const Tensor& out, const Tensor& a, const Scalar& s) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const C c = s.template to<C>();
    run1<T, T>(out, a, [c](C x) { return ArithOp<K>{}(x, c); }, kCheapGrain);
  });
}

template <int K>
Tensor arith(const Tensor& a, const Tensor& b) {
  const OpPlan p(kNames[K], {&a, &b});
  const DType r = arith_dtype(K, p.promoted());
  const Tensor ac = cast_to(a, r), bc = cast_to(b, r);
  Tensor out = p.output(r, {&ac, &bc});
  run_tensor<K>(out, ac, bc);
  return out;
}

template <int K>
Tensor arith(const Tensor& a, const Scalar& s) {
  const OpPlan p(kNames[K], {&a});
  const DType r = arith_dtype(K, promote_with_scalar(p.promoted(), s));
  const Tensor ac = cast_to(a, r);
  Tensor out = p.output(r, {&ac});
  run_scalar<K>(out, ac, s);
  return out;
}

template <int K>
void arith_inplace(const Tensor& self, const Tensor& b) {
  const std::string name = std::string(kNames[K]) + "_";
  prepare_inplace(name.c_str(), self, {&b});
  const DType r = arith_dtype(K, promote_types(self.dtype(), b.dtype()));
  check_inplace_dtype(self, r, name.c_str());
  if (r != self.dtype()) {  // computed in the wider type, stored in self's
    Tensor(self).copy_(arith<K>(self, b));
    return;
  }
  run_tensor<K>(self, self, detach_overlap(self, cast_to(b, r)));
}

template <int K>
void arith_inplace(const Tensor& self, const Scalar& s) {
  const std::string name = std::string(kNames[K]) + "_";
  prepare_inplace(name.c_str(), self);
  const DType r = arith_dtype(K, promote_with_scalar(self.dtype(), s));
  check_inplace_dtype(self, r, name.c_str());
  if (r != self.dtype()) {
    Tensor(self).copy_(arith<K>(self, s));
    return;
  }
  run_scalar<K>(self, self, s);
}

template <typename F>
void run_unary_same(const Tensor& out, const Tensor& a, F f) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    run1<T, T>(out, a, [&f](C x) { return f(x); }, kCheapGrain);
  });
}

struct NegOp {
  template <typename T>
  T operator()(T x) const { return op_neg(x); }
};

}  // namespace

Tensor add(const Tensor& a, const Tensor& b) { return arith<kAdd>(a, b); }
Tensor sub(const Tensor& a, const Tensor& b) { return arith<kSub>(a, b); }
Tensor mul(const Tensor& a, const Tensor& b) { return arith<kMul>(a, b); }
Tensor div(const Tensor& a, const Tensor& b) { return arith<kDiv>(a, b); }
Tensor add(const Tensor& a, const Scalar& s) { return arith<kAdd>(a, s); }
Tensor sub(const Tensor& a, const Scalar& s) { return arith<kSub>(a, s); }
Tensor mul(const Tensor& a, const Scalar& s) { return arith<kMul>(a, s); }
Tensor div(const Tensor& a, const Scalar& s) { return arith<kDiv>(a, s); }
Tensor rsub(const Tensor& a, const Scalar& s) { return arith<kRSub>(a, s); }

void add_(const Tensor& self, const Tensor& b) { arith_inplace<kAdd>(self, b); }
void sub_(const Tensor& self, const Tensor& b) { arith_inplace<kSub>(self, b); }
void mul_(const Tensor& self, const Tensor& b) { arith_inplace<kMul>(self, b); }
void div_(const Tensor& self, const Tensor& b) { arith_inplace<kDiv>(self, b); }
void add_(const Tensor& self, const Scalar& s) { arith_inplace<kAdd>(self, s); }
void sub_(const Tensor& self, const Scalar& s) { arith_inplace<kSub>(self, s); }
void mul_(const Tensor& self, const Scalar& s) { arith_inplace<kMul>(self, s); }
void div_(const Tensor& self, const Scalar& s) { arith_inplace<kDiv>(self, s); }

Tensor neg(const Tensor& a) {
  const OpPlan p("neg", {&a});
  if (a.dtype() == DType::Bool) RaiseTypeError("neg: negation of a bool tensor is not supported; use logical not");
  Tensor out = p.output(a.dtype(), {&a});
  run_unary_same(out, a, NegOp{});
  return out;
}

void neg_(const Tensor& self) {
  prepare_inplace("neg_", self);
  if (self.dtype() == DType::Bool) RaiseTypeError("neg_: negation of a bool tensor is not supported; use logical not");
  run_unary_same(self, self, NegOp{});
}

Tensor add_tensor_list(const Tensor& self, const std::vector<Tensor>& others) {
  check_dense(self, "add_tensor_list");
  IntVec shape = self.shape();
  DType r = self.dtype();
  for (const Tensor& t : others) {
    check_operands("add_tensor_list", {&self, &t});
    shape = broadcast_shapes(shape, t.shape());
    r = promote_types(r, t.dtype());
  }
  Tensor out = Tensor::empty(shape, r, result_device(self), false);
  out.copy_(self);
  for (const Tensor& t : others) run_tensor<kAdd>(out, out, cast_to(t, r));
  return out;
}

void copy_from(const Tensor& self, const Tensor& src) {
  prepare_inplace("copy_", self, {&src});
  Tensor(self).copy_(src);
}

Tensor conj(const Tensor& a) {
  const OpPlan p("conj", {&a});
  Tensor out = p.output(a.dtype(), {&a});
  if (!is_complex(a.dtype())) {
    out.copy_(a);
    return out;
  }
  run_unary_same(out, a, [](auto x) {
    if constexpr (is_complex_v<decltype(x)>) return std::conj(x);
    else return x;
  });
  return out;
}

}  // namespace korvi
