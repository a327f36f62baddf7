// Arithmetic kernels: multiplication and division with tensors and scalars,
// and their in-place forms (the shared templates: arith_impl.h).
#include "korvi/ops/elementwise.h"

#include "arith_impl.h"

namespace korvi {

using ew::arith_detail::arith;
using ew::arith_detail::arith_inplace;
using ew::arith_detail::kDiv;
using ew::arith_detail::kMul;

Tensor mul(const Tensor& a, const Tensor& b) { return arith<kMul>(a, b); }
Tensor div(const Tensor& a, const Tensor& b) { return arith<kDiv>(a, b); }
Tensor mul(const Tensor& a, const Scalar& s) { return arith<kMul>(a, s); }
Tensor div(const Tensor& a, const Scalar& s) { return arith<kDiv>(a, s); }

void mul_(const Tensor& self, const Tensor& b) { arith_inplace<kMul>(self, b); }
void div_(const Tensor& self, const Tensor& b) { arith_inplace<kDiv>(self, b); }
void mul_(const Tensor& self, const Scalar& s) { arith_inplace<kMul>(self, s); }
void div_(const Tensor& self, const Scalar& s) { arith_inplace<kDiv>(self, s); }

}  // namespace korvi
