// The arithmetic kernels' shared templates: the four operations (and rsub)
// over tensors and scalars, in place or not. elementwise.cpp uses add and
// sub, elementwise_mul_div.cpp mul and div; the typed loops of all of them
// are compiled one dtype a unit (arith_loops.inl).
#pragma once
#include <string>

#include "elementwise_common.h"
#include "korvi/ops/elementwise.h"

namespace korvi::ew::arith_detail {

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

inline constexpr const char* kNames[] = {"add", "sub", "mul", "div", "rsub"};

inline DType arith_dtype(int k, DType r) {
  if (k == kDiv) return floating_result_dtype(r);
  if ((k == kSub || k == kRSub) && r == DType::Bool)
    RaiseTypeError(std::string(kNames[k]) + ": subtraction of bool values is not supported; use logical operations");
  return r;
}

// The dtypes operation K can meet (division promotes to a floating dtype
// first, subtraction refuses bool): the loops exist for these only.
template <int K, typename T>
constexpr bool reaches() {
  if constexpr (K == kDiv) return !std::is_integral_v<T>;
  else if constexpr (K == kSub || K == kRSub) return !std::is_same_v<T, bool>;
  else return true;
}

// The typed loops, instantiated one dtype a unit (arith_loops.inl,
// arith_scalar_loops.inl): each runs its operation where reaches<K, T>() and
// is empty elsewhere.
template <int K, typename T>
void tensor_loop(const Tensor& out, const Tensor& a, const Tensor& b);
template <int K, typename T>
void scalar_loop(const Tensor& out, const Tensor& a, const Scalar& s);
// -a (not for bool) and the conjugate (complex dtypes only).
template <typename T>
void neg_loop(const Tensor& out, const Tensor& a);
template <typename T>
void conj_loop(const Tensor& out, const Tensor& a);

// loop(tag) for out's dtype when operation K reaches it, else an error.
template <int K, typename F>
void run_reaching(const Tensor& out, F&& loop) {
  dispatch_all(out.dtype(), [&](auto tag) {
    if constexpr (reaches<K, typename decltype(tag)::type>()) loop(tag);
    else RaiseError(std::string(kNames[K]) + ": no loop for dtype " + dtype_name(static_cast<int64_t>(out.dtype())));
  });
}

template <int K>
void run_tensor(const Tensor& out, const Tensor& a, const Tensor& b) {
  run_reaching<K>(out, [&](auto tag) { tensor_loop<K, typename decltype(tag)::type>(out, a, b); });
}

template <int K>
void run_scalar(const Tensor& out, const Tensor& a, const Scalar& s) {
  run_reaching<K>(out, [&](auto tag) { scalar_loop<K, typename decltype(tag)::type>(out, a, s); });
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

}  // namespace korvi::ew::arith_detail
