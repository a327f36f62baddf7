// The differentiable functions of _core.korvi.autograd (docs/functional.md):
// each computes its value with the plain kernels and, when gradient mode is on
// and an input requires grad, records its backward formula, itself written
// with these functions so that double backward works. Integer and bool
// tensors carry no gradients: one that requires grad is refused (TypeError).
//
// Axes may be negative (counted from the end); every axis, index, pad and
// repetition count is checked before memory is touched.
#pragma once
#include <string>
#include <vector>

#include "korvi/autograd/functions.h"
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// Memory formats of `clone`: row-major, the source's own order when it is one
// dense block (row-major otherwise), and channels-last for 4-d tensors.
enum class MEM_FORMAT : int { Contiguous = 0, Preserve = 1, ChannelsLast = 2 };
// Checks a format code from outside (ValueError when unknown).
MEM_FORMAT mem_format_from_code(int64_t code);

}  // namespace korvi

namespace korvi::autograd::functions {

// ---- element-wise mathematics --------------------------------------------------
Tensor reciprocal(const Tensor& x);
Tensor relu(const Tensor& x);
Tensor log(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor tan(const Tensor& x);
Tensor sinh(const Tensor& x);
Tensor cosh(const Tensor& x);
Tensor silu(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor square(const Tensor& x);
Tensor abs(const Tensor& x);  // gradient g * sign(x): 0 at 0, x/|x| for complex
Tensor sqrt(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor asin(const Tensor& x);
Tensor acos(const Tensor& x);
Tensor atan(const Tensor& x);
Tensor atan2(const Tensor& y, const Tensor& x);
// Gradient: g where lo <= x <= hi, else 0.
Tensor clamp(const Tensor& x, double lo, double hi);
// Real and imaginary parts: the real part of a real tensor is a copy of it,
// its imaginary part zeros.
Tensor real(const Tensor& x);
Tensor imag(const Tensor& x);
Tensor resolve_conj(const Tensor& x);  // a copy: conjugation is never lazy here
Tensor adjoint(const Tensor& x);       // conj of x with its last two axes swapped
// Ties split the gradient evenly between the operands.
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
// cond selects a where true, b elsewhere; no gradient flows to cond.
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b);

// ---- powers ------------------------------------------------------------------------
Tensor pow_Tensor(const Tensor& a, const Tensor& b);       // a ** b
Tensor pow_scalar(const Tensor& x, const Scalar& e);       // x ** e
Tensor rpow_scalar(const Tensor& x, const Scalar& base);   // base ** x

// ---- activations -----------------------------------------------------------------
Tensor gelu(const Tensor& x);  // exact form x * Phi(x)
Tensor softplus(const Tensor& x);
Tensor softsign(const Tensor& x);
Tensor hard_sigmoid(const Tensor& x);  // clamp(x / 6 + 1/2, 0, 1)
Tensor leaky_relu(const Tensor& x, double slope);
Tensor elu(const Tensor& x, double alpha);
// The derivative of gelu, recorded (the formula of gelu's backward).
Tensor gelu_derivative(const Tensor& x);

// ---- reductions, softmax, norms -------------------------------------------------
Tensor sum(const Tensor& x);
Tensor reduce_sum(const Tensor& x, std::vector<int> axes, bool keepdims);
Tensor softmax(const Tensor& x, int axis);
Tensor log_softmax(const Tensor& x, long long axis);
Tensor cumsum(const Tensor& x, long long axis);
Tensor l2_norm(const Tensor& x);
Tensor l2_norm(const Tensor& x, int axis, bool keepdims);
// sum(|a - b|^2) over all elements (a and b broadcast together).
Tensor square_sum(const Tensor& a, const Tensor& b);
Tensor trace(const Tensor& x, int offset);

// ---- shapes and copies ---------------------------------------------------------------
Tensor clone(const Tensor& x, MEM_FORMAT format);
Tensor astype(const Tensor& x, DType dtype);
Tensor triu(const Tensor& x, int diag);
Tensor tril(const Tensor& x, int diag);
Tensor diagonal(const Tensor& x, int offset, int dim1, int dim2);
// The adjoint of diagonal: zeros of `shape` with d on the diagonal.
Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2);
Tensor select_1dim(const Tensor& x, long long dim, long long index);
// Elements [start, start + length) along dim, a view.
Tensor narrow(const Tensor& x, int64_t dim, int64_t start, int64_t length);
Tensor reshape(const Tensor& x, const std::vector<long long>& shape);
Tensor view(const Tensor& x, const std::vector<long long>& shape);
Tensor flatten(const Tensor& x, int start, int end);
Tensor permute(const Tensor& x, const std::vector<int>& dims);
Tensor transpose_last(const Tensor& x);  // last two axes swapped (a view)
Tensor unsqueeze(const Tensor& x, int64_t axis);
Tensor flip(const Tensor& x, const std::vector<int>& dims);
Tensor roll(const Tensor& x, const std::vector<int>& shifts, const std::vector<int>& dims);
Tensor tile(const Tensor& x, const std::vector<int>& reps);
Tensor cat(const std::vector<Tensor>& tensors, int axis);
Tensor stack(const std::vector<Tensor>& tensors, int axis);
Tensor constant_pad_nd(const Tensor& x, const std::vector<int>& pad, const Scalar& value);
Tensor gather(const Tensor& x, const Tensor& index, long long axis);
// The adjoint of gather: zeros of `shape` with src added at the gathered places.
Tensor gather_backward(const Tensor& src, const Tensor& index, int64_t axis, const IntVec& shape);
Tensor scatter(const Tensor& x, const Tensor& index, const Tensor& src, int axis);

// ---- products ------------------------------------------------------------------------
// numpy matmul: 1-d operands are promoted and the added axis removed again;
// batch axes broadcast.
Tensor matmul(const Tensor& a, const Tensor& b);
Tensor mm(const Tensor& a, const Tensor& b);   // 2-d @ 2-d
Tensor bmm(const Tensor& a, const Tensor& b);   // [B,M,K] @ [B,K,N]
// op(a) @ op(b) for operands of equal rank and batch, op the transpose of the
// last two axes where the flag is set.
Tensor matmul_t(const Tensor& a, bool ta, const Tensor& b, bool tb);
Tensor kron(const Tensor& a, const Tensor& b);
// Einstein summation; `path` is the pairwise contraction order (docs/functional.md).
Tensor einsum(std::string equation, const std::vector<Tensor>& operands, const std::vector<long long>& path);
// coeff * Re<psi|P|psi> over the last axis of psi [..., 2^n].
Tensor expval_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires,
                    double coeff);
// P psi (a linear map; its own adjoint).
Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires);

}  // namespace korvi::autograd::functions

#include "korvi/autograd/functions/nn.h"
