// Differentiable Hermitian eigendecomposition.
//
// With A = V diag(w) V^H, the gradient of A from the gradients gw and gV is
//   V (diag(gw) + P / E) V^H,  P = (V^H gV - (V^H gV)^H) / 2,  E_ij = w_j - w_i,
// the diagonal of P / E replaced by gw (the standard formula). It is
// Hermitian: it is the gradient for Hermitian perturbations of A. Repeated
// eigenvalues make E vanish off the diagonal: the eigenvector part is then
// infinite or NaN (docs/functional.md); the eigenvalue part stays defined.
#include "formula.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/shape.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// The n x n identity in `dtype` (a constant, no history).
Tensor identity(int64_t n, DType dtype, int64_t dev) {
  return korvi::diagonal_embed(Tensor::full({n}, Scalar(1), dtype, dev), {n, n}, 0, 0, 1);
}

}  // namespace

// w (..., n), V (..., n, n) of eigh(A), gw and gV their gradients (either may
// be undefined) -> the Hermitian gradient of A.
Tensor eigh_backward(const Tensor& w, const Tensor& V, const Tensor& gw, const Tensor& gV) {
  const Tensor Vh = functions::adjoint(V);
  // Eigenvalues alone: V diag(gw) V^H, the columns of V scaled.
  if (!gV.defined()) return functions::matmul(functions::mul(V, functions::unsqueeze(gw, -2)), Vh);
  const int64_t nd = V.ndim();
  const int64_t n = V.shape()[nd - 1];
  const Tensor VhgV = functions::matmul(Vh, gV);
  const Tensor P = functions::mul(functions::sub(VhgV, functions::adjoint(VhgV)), Scalar(0.5));
  const Tensor eye = identity(n, w.dtype(), w.device());
  // E_ij = w_j - w_i, with 1 on the diagonal, which is replaced below.
  const Tensor E = functions::add(functions::sub(functions::unsqueeze(w, -2), functions::unsqueeze(w, -1)), eye);
  Tensor inner = functions::div(P, E);
  if (gw.defined()) {
    const Tensor off = korvi::rsub(eye, Scalar(1));
    inner = functions::add(functions::mul(inner, off), functions::diagonal_embed(gw, V.shape(), 0, nd - 2, nd - 1));
  }
  return functions::matmul(V, functions::matmul(inner, Vh));
}

std::pair<Tensor, Tensor> eigh(const Tensor& x) {
  x.checked_meta("eigh");
  std::vector<Tensor> wv = korvi::eigh(x, true);
  if (!should_record({&x})) return {wv[0], wv[1]};
  check_inputs("eigh", {x});
  std::vector<Tensor> out = record("LinalgEighBackward0", {x}, std::move(wv), {}, /*save outputs*/ true,
                                   [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                                     return {eigh_backward(s[0], s[1], g[0], g[1])};
                                   });
  return {out[0], out[1]};
}

Tensor eigvalsh(const Tensor& x) {
  x.checked_meta("eigvalsh");
  // The gradient needs the eigenvectors; without one the solver skips them.
  if (!should_record({&x})) return korvi::eigh(x, false)[0];
  return functions::eigh(x).first;
}

}  // namespace korvi::autograd::functions
