// Element-wise arithmetic and mathematics on tensors (docs/elementwise.md).
//
// These are plain kernels: they compute values and record no autograd history.
// Binary operations broadcast their operands; results are new tensors on the
// first operand's device. Result dtypes:
//  - tensor with tensor: promote_types of the two dtypes;
//  - tensor with scalar: promote_with_scalar; the scalar is converted to the
//    type the result dtype computes in (a float64 tensor uses the double value);
//  - true division and the floating functions: integer and bool inputs give
//    float32 (floating_result_dtype).
// In-place forms write into their first operand; the result must not need a
// higher dtype category than that operand has (an int tensor cannot take a
// float result in place: TypeError).
#pragma once
#include <vector>

#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// ---- arithmetic --------------------------------------------------------------
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor add(const Tensor& a, const Scalar& s);
Tensor sub(const Tensor& a, const Scalar& s);
Tensor mul(const Tensor& a, const Scalar& s);
Tensor div(const Tensor& a, const Scalar& s);
Tensor rsub(const Tensor& a, const Scalar& s);  // s - a
Tensor neg(const Tensor& a);
Tensor conj(const Tensor& a);  // a copy for real dtypes

void add_(const Tensor& self, const Tensor& b);
void sub_(const Tensor& self, const Tensor& b);
void mul_(const Tensor& self, const Tensor& b);
void div_(const Tensor& self, const Tensor& b);
void add_(const Tensor& self, const Scalar& s);
void sub_(const Tensor& self, const Scalar& s);
void mul_(const Tensor& self, const Scalar& s);
void div_(const Tensor& self, const Scalar& s);
void neg_(const Tensor& self);

}  // namespace korvi

namespace korvi {

// ---- unary functions ---------------------------------------------------------------
// Floating functions (integer and bool inputs computed in float32, complex
// inputs by the complex function):
Tensor exp(const Tensor& a);
Tensor log(const Tensor& a);
Tensor sin(const Tensor& a);
Tensor cos(const Tensor& a);
Tensor tan(const Tensor& a);
Tensor sinh(const Tensor& a);
Tensor cosh(const Tensor& a);
Tensor tanh(const Tensor& a);
Tensor asin(const Tensor& a);
Tensor acos(const Tensor& a);
Tensor atan(const Tensor& a);
Tensor sqrt(const Tensor& a);
Tensor reciprocal(const Tensor& a);
Tensor sigmoid(const Tensor& a);
Tensor silu(const Tensor& a);  // a * sigmoid(a)
void sqrt_(const Tensor& self);
void reciprocal_(const Tensor& self);
// Functions that keep the dtype: abs (complex gives the real magnitude), sign
// (complex: a / |a|), square; floor, ceil and round (half to even) leave
// integer and bool tensors as they are and refuse complex ones.
Tensor abs(const Tensor& a);
Tensor sign(const Tensor& a);
Tensor square(const Tensor& a);
Tensor floor(const Tensor& a);
Tensor ceil(const Tensor& a);
Tensor round(const Tensor& a);

// ---- sums, copies, bounds, powers ------------------------------------------------------
// self + sum of `others`, all broadcast together and promoted.
Tensor add_tensor_list(const Tensor& self, const std::vector<Tensor>& others);
// Copies src (broadcast to self's shape, cast to self's dtype) into self.
void copy_from(const Tensor& self, const Tensor& src);
// min(max(a, lo), hi): NaN elements stay NaN, a NaN bound gives NaN, lo > hi
// gives hi everywhere. Real dtypes only.
Tensor clamp(const Tensor& a, const Scalar& lo, const Scalar& hi);
void clamp_(const Tensor& self, const Scalar& lo, const Scalar& hi);
// Broadcasting element-wise maximum and minimum; NaN wins. Real dtypes only.
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
// a ** e. Integer tensors with an integer exponent stay integer (negative
// exponents refused); otherwise promote_with_scalar, integers as float32.
Tensor pow(const Tensor& a, const Scalar& exponent);
// a ** b element-wise, broadcast, in the promoted dtype. Integer powers with a
// negative exponent are refused (ValueError).
Tensor element_pow(const Tensor& a, const Tensor& b);
// Softmax along `axis` (negative counts from the end), computed as
// exp(x - max) / sum so large inputs do not overflow.
Tensor softmax(const Tensor& x, int64_t axis);

// ---- gradient helpers ----------------------------------------------------------------
// Each returns out_grad times the derivative of its function, for complex
// values out_grad times the conjugate derivative.
Tensor sigmoid_grad(const Tensor& out_grad, const Tensor& output);  // g * y * (1 - y)
Tensor silu_grad(const Tensor& out_grad, const Tensor& input);      // g * s * (1 + x (1 - s))
Tensor sqrt_grad(const Tensor& input, const Tensor& out_grad);      // g / (2 sqrt(x))
Tensor tan_grad(const Tensor& input, const Tensor& out_grad);       // g * (1 + tan(x)^2)
// g where lo <= x <= hi, else 0.
Tensor clamp_grad(const Tensor& input, const Tensor& out_grad, const Scalar& lo, const Scalar& hi);
// g * e * x ** (e - 1)
Tensor pow_scalar_grad(const Tensor& out_grad, const Tensor& input, const Scalar& exponent);
// y * (g - sum(g * y, axis)), y the softmax output.
Tensor softmax_backward(const Tensor& out_grad, const Tensor& output, int64_t axis);
// g - exp(y) * sum(g, axis), y the log-softmax output (same shapes), the
// sums in double.
Tensor log_softmax_backward(const Tensor& out_grad, const Tensor& output, int64_t axis);

// x: any; out: same shape, running sum along axis (dtype as sum: bool and
// integers give int64).
Tensor cumsum(const Tensor& x, int64_t axis);
// x: [..., n, ...] (n along axis); out: x - logsumexp(x, axis); real floating
// result (integers as float32).
Tensor log_softmax(const Tensor& x, int64_t axis);

}  // namespace korvi
