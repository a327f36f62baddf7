// Arithmetic kernels: addition and subtraction with tensors and scalars, their
// in-place forms, negation and conjugation (multiplication and division:
// elementwise_mul_div.cpp). Each operation is one functor run over the dtype
// dispatch and the strided iterator.
#include "korvi/ops/elementwise.h"

#include <string>

#include "arith_impl.h"
#include "elementwise_common.h"
#include "korvi/size_check.h"

namespace korvi {

namespace {

using namespace ew;
using namespace ew::arith_detail;

// The loops of neg and conj (arith_loops.inl), for the dtypes they reach.
template <bool Conj>
void run_unary_same(const Tensor& out, const Tensor& a) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // conj gets a loop only for complex dtypes and neg for every dtype but bool, so no loop is
    // instantiated for a type it cannot handle; the callers screen bool or non-complex input
    // first, and any other dtype raises here.
    if constexpr (Conj ? is_complex_v<T> : !std::is_same_v<T, bool>) {
      if constexpr (Conj) conj_loop<T>(out, a);
      else neg_loop<T>(out, a);
    } else {
      RaiseError(std::string("no loop for dtype ") + dtype_name(static_cast<int64_t>(out.dtype())));
    }
  });
}

}  // namespace

// Each entry point only selects the arith template for its operation; promotion, broadcasting and
// the loops come from arith_impl.h.
Tensor add(const Tensor& a, const Tensor& b) { return arith<kAdd>(a, b); }
Tensor sub(const Tensor& a, const Tensor& b) { return arith<kSub>(a, b); }
Tensor add(const Tensor& a, const Scalar& s) { return arith<kAdd>(a, s); }
Tensor sub(const Tensor& a, const Scalar& s) { return arith<kSub>(a, s); }
Tensor rsub(const Tensor& a, const Scalar& s) { return arith<kRSub>(a, s); }

void add_(const Tensor& self, const Tensor& b) { arith_inplace<kAdd>(self, b); }
void sub_(const Tensor& self, const Tensor& b) { arith_inplace<kSub>(self, b); }
void add_(const Tensor& self, const Scalar& s) { arith_inplace<kAdd>(self, s); }
void sub_(const Tensor& self, const Scalar& s) { arith_inplace<kSub>(self, s); }

Tensor neg(const Tensor& a) {
  const OpPlan p("neg", {&a});
  // The bool check runs after OpPlan's checks and before any output is allocated.
  if (a.dtype() == DType::Bool) RaiseTypeError("neg: negation of a bool tensor is not supported; use logical not");
  Tensor out = p.output(a.dtype(), {&a});
  run_unary_same<false>(out, a);
  return out;
}

void neg_(const Tensor& self) {
  prepare_inplace("neg_", self);
  if (self.dtype() == DType::Bool) RaiseTypeError("neg_: negation of a bool tensor is not supported; use logical not");
  run_unary_same<false>(self, self);
}

Tensor add_tensor_list(const Tensor& self, const std::vector<Tensor>& others) {
  check_dense(self, "add_tensor_list");
  // The result shape broadcasts self with every other tensor and the dtype promotes across all of
  // them; self {3} with another of shape {2, 1} gives {2, 3}.
  IntVec shape = self.shape();
  DType r = self.dtype();
  for (const Tensor& t : others) {
    check_operands("add_tensor_list", {&self, &t});
    shape = broadcast_shapes(shape, t.shape());
    r = promote_types(r, t.dtype());
  }
  Tensor out = Tensor::empty(shape, r, result_device(self), false);
  // self is copied in first so the sum starts from it; each other is then cast to r and added into
  // out, which serves as both input and output.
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
  // Conjugation leaves real values unchanged, so non-complex input gets a plain copy.
  if (!is_complex(a.dtype())) {
    out.copy_(a);
    return out;
  }
  run_unary_same<true>(out, a);
  return out;
}

}  // namespace korvi
