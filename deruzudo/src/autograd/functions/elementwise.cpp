// Differentiable element-wise mathematics, powers and activations.
//
// The gradient of a holomorphic function with derivative f' is g * conj(f')
// (docs/autograd.md); for real tensors conj is the identity.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "formula.h"
#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/ops/activation.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/shape.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// Returns the real dtype for a gradient mask of x: the floating dtype x's values would compute in,
// with a complex one replaced by its real counterpart, so 0/1 masks stay real even for complex
// inputs.
DType grad_dtype(const Tensor& x) {
  const DType d = floating_result_dtype(x.dtype());
  return is_complex(d) ? real_dtype(d) : d;
}

// Selects what recorded_unary keeps for the formula: the input x, or the forward result y.
enum class Saves { Input, Output };

// The recorded form of a one-input element-wise op: its formula is one call
// of backward(g, x) or backward(g, y), the input or the result saved.
Tensor recorded_unary(const char* name, const Tensor& x, Tensor out, Saves saves,
                      Tensor (*backward)(const Tensor&, const Tensor&)) {
  // With Saves::Input, x is the one saved input; with Saves::Output no inputs are saved and
  // save_out is true. Either way the kept tensor is s[0], because saved outputs follow the saved
  // inputs.
  const bool input = saves == Saves::Input;
  return recorded(name, {x}, std::move(out), input ? variable_list{x} : variable_list{}, !input,
                  [backward](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    // The formula ignores `needs`, since a one-input node only runs when its one
                    // input wants a gradient.
                    return {backward(g[0], s[0])};
                  });
}

}  // namespace

Tensor reciprocal_backward(const Tensor& gy, const Tensor& y) {
  return functions::neg(chain(gy, functions::square(y)));
}

Tensor reciprocal(const Tensor& x) {
  return recorded_unary("ReciprocalBackward0", x, korvi::reciprocal(x), Saves::Output, &reciprocal_backward);
}

// positive_mask is 1 where x > 0, so x = 0 passes no gradient.
Tensor relu_backward(const Tensor& gy, const Tensor& x) {
  return functions::mul(gy, positive_mask(x, grad_dtype(x)));
}

Tensor relu(const Tensor& x) {
  return recorded_unary("ReluBackward0", x, korvi::relu(x), Saves::Input, &relu_backward);
}

// 1/conj(x) is conj of log'(x) = 1/x, so the chain() convention holds without a separate conj of
// the quotient.
Tensor log_backward(const Tensor& gy, const Tensor& x) { return functions::div(gy, cj(x)); }

Tensor log(const Tensor& x) {
  return recorded_unary("LogBackward0", x, korvi::log(x), Saves::Input, &log_backward);
}

// exp' = exp, so the saved output is the derivative itself and x need not be kept.
Tensor exp_backward(const Tensor& gy, const Tensor& y) { return chain(gy, y); }

Tensor exp(const Tensor& x) {
  return recorded_unary("ExpBackward0", x, korvi::exp(x), Saves::Output, &exp_backward);
}

Tensor sin_backward(const Tensor& gy, const Tensor& x) {
  // cos is taken through functions:: so that this gradient is itself recorded and can be
  // differentiated again.
  return chain(gy, functions::cos(x));
}

Tensor sin(const Tensor& x) {
  return recorded_unary("SinBackward0", x, korvi::sin(x), Saves::Input, &sin_backward);
}

Tensor cos_backward(const Tensor& gy, const Tensor& x) {
  return functions::neg(chain(gy, functions::sin(x)));
}

Tensor cos(const Tensor& x) {
  return recorded_unary("CosBackward0", x, korvi::cos(x), Saves::Input, &cos_backward);
}

// tan' = 1 + tan^2
Tensor tan_backward(const Tensor& gy, const Tensor& y) {
  // Reads only the saved result. For x = pi/4, y = 1 and the factor is 2.
  return chain(gy, functions::add(functions::square(y), Scalar(1)));
}

// From the input, as the Tensor method `tan_grad` has it: the fused kernel,
// or tan_backward of the recomputed result when a graph is wanted.
Tensor tan_backward_x(const Tensor& gy, const Tensor& x) {
  // No graph is being built, so the fused kernel gives the same value without recording
  // intermediates.
  if (!graph_wanted({&gy, &x})) return korvi::tan_grad(x, gy);
  // Recomputes tan(x) differentiably because only the input is at hand here.
  return tan_backward(gy, functions::tan(x));
}

Tensor tan(const Tensor& x) {
  return recorded_unary("TanBackward0", x, korvi::tan(x), Saves::Output, &tan_backward);
}

Tensor sinh_backward(const Tensor& gy, const Tensor& x) {
  return chain(gy, functions::cosh(x));
}

Tensor sinh(const Tensor& x) {
  return recorded_unary("SinhBackward0", x, korvi::sinh(x), Saves::Input, &sinh_backward);
}

Tensor cosh_backward(const Tensor& gy, const Tensor& x) {
  return chain(gy, functions::sinh(x));
}

Tensor cosh(const Tensor& x) {
  return recorded_unary("CoshBackward0", x, korvi::cosh(x), Saves::Input, &cosh_backward);
}

// sigmoid' = y (1 - y)
Tensor sigmoid_backward(const Tensor& gy, const Tensor& y) {
  // Fused kernel when no graph is wanted; otherwise the composite form below, which can be
  // differentiated again.
  if (!graph_wanted({&gy, &y})) return korvi::sigmoid_grad(gy, y);
  // rsub(y, 1) is 1 - y. For y = 0.5 the factor is 0.25.
  return chain(gy, functions::mul(y, functions::rsub(y, Scalar(1))));
}

Tensor sigmoid(const Tensor& x) {
  return recorded_unary("SigmoidBackward0", x, korvi::sigmoid(x), Saves::Output, &sigmoid_backward);
}

// silu' = s (1 + x (1 - s)), s = sigmoid(x)
Tensor silu_backward(const Tensor& gy, const Tensor& x) {
  if (!graph_wanted({&gy, &x})) return korvi::silu_grad(gy, x);
  // sigmoid is recomputed from x because the node saves only the input, not the silu output.
  const Tensor sg = functions::sigmoid(x);
  // For x = 0: sg = 0.5 and x (1 - sg) = 0, so d = 0.5.
  const Tensor d = functions::mul(sg, functions::add(functions::mul(x, functions::rsub(sg, Scalar(1))), Scalar(1)));
  return chain(gy, d);
}

Tensor silu(const Tensor& x) {
  return recorded_unary("SiluBackward0", x, korvi::silu(x), Saves::Input, &silu_backward);
}

// 2x; for x = 3 the gradient is 6 gy.
Tensor square_backward(const Tensor& gy, const Tensor& x) { return chain(gy, functions::mul(x, Scalar(2))); }

Tensor square(const Tensor& x) {
  return recorded_unary("SquareBackward0", x, korvi::square(x), Saves::Input, &square_backward);
}

// sign(0) = 0, and sign(z) = z / |z| for complex z: the gradient of |z|.
Tensor abs_backward(const Tensor& gy, const Tensor& x) {
  // Real input: the sign is piecewise constant, so a non-recorded kernel is enough even for double
  // backward.
  if (!is_complex(x.dtype())) return functions::mul(gy, korvi::sign(x));
  // z / |z| depends on z: written differentiably for double backward.
  const Tensor m = functions::abs(x);
  // 0-d zero in x's (complex) dtype, broadcast by where to x's shape.
  const Tensor zero = constant(Scalar(0), x.dtype(), x.device());
  // Positions with |z| = 0 are found before dividing, so z/|z| there is replaced by 0 instead of
  // NaN. For z = 3+4i, |z| = 5 and the factor is 0.6+0.8i.
  const Tensor at_zero = korvi::equal(m, constant(Scalar(0), m.dtype(), m.device()));
  return functions::mul(gy, functions::where(at_zero, zero, functions::div(x, m)));
}

Tensor abs(const Tensor& x) {
  return recorded_unary("AbsBackward0", x, korvi::abs(x), Saves::Input, &abs_backward);
}

// 1 / (2 sqrt(x)): inf at 0.
Tensor sqrt_backward(const Tensor& gy, const Tensor& y) {
  // sqrt' = 1/(2 sqrt(x)) = 1/(2y). For x = 4, y = 2 and the factor is 0.25; at x = 0 it divides
  // by zero.
  return functions::div(gy, cj(functions::mul(y, Scalar(2))));
}

// From the input (the Tensor method `sqrt_grad`): as tan_backward_x.
Tensor sqrt_backward_x(const Tensor& gy, const Tensor& x) {
  // Same choice as tan_backward_x: fused kernel, or the recomputed sqrt fed to sqrt_backward.
  if (!graph_wanted({&gy, &x})) return korvi::sqrt_grad(x, gy);
  return sqrt_backward(gy, functions::sqrt(x));
}

Tensor sqrt(const Tensor& x) {
  return recorded_unary("SqrtBackward0", x, korvi::sqrt(x), Saves::Output, &sqrt_backward);
}

Tensor tanh_backward(const Tensor& gy, const Tensor& y) {
  // rsub(y^2, 1) is 1 - y^2; tanh's derivative comes from the saved output alone.
  return chain(gy, functions::rsub(functions::square(y), Scalar(1)));
}

Tensor tanh(const Tensor& x) {
  return recorded_unary("TanhBackward0", x, korvi::tanh(x), Saves::Output, &tanh_backward);
}

Tensor asin_backward(const Tensor& gy, const Tensor& x) {
  // sqrt(1 - x^2). For x = 0.6 this is 0.8, giving a factor of 1.25.
  const Tensor d = functions::sqrt(functions::rsub(functions::square(x), Scalar(1)));
  return functions::div(gy, cj(d));
}

Tensor asin(const Tensor& x) {
  return recorded_unary("AsinBackward0", x, korvi::asin(x), Saves::Input, &asin_backward);
}

// acos' = -asin', so this reuses asin_backward and negates it.
Tensor acos_backward(const Tensor& gy, const Tensor& x) { return functions::neg(asin_backward(gy, x)); }

Tensor acos(const Tensor& x) {
  return recorded_unary("AcosBackward0", x, korvi::acos(x), Saves::Input, &acos_backward);
}

Tensor atan_backward(const Tensor& gy, const Tensor& x) {
  // 1/(1 + x^2). For x = 1 the factor is 0.5.
  return functions::div(gy, cj(functions::add(functions::square(x), Scalar(1))));
}

Tensor atan(const Tensor& x) {
  return recorded_unary("AtanBackward0", x, korvi::atan(x), Saves::Input, &atan_backward);
}

// d/dy = x / (x^2 + y^2), d/dx = -y / (x^2 + y^2)
std::pair<Tensor, Tensor> atan2_backward(const Tensor& gz, const Tensor& y, const Tensor& x, bool need_y, bool need_x) {
  // The shared quotient gz / (y^2 + x^2) is computed once for both gradients. For y = x = 1 it is
  // gz/2, giving gy = gz/2 and gx = -gz/2.
  const Tensor q = functions::div(gz, functions::add(functions::square(y), functions::square(x)));
  // An undefined Tensor stands for a gradient that is not needed, so its product is skipped.
  return {need_y ? functions::mul(q, x) : Tensor(), need_x ? functions::neg(functions::mul(q, y)) : Tensor()};
}

Tensor atan2(const Tensor& y, const Tensor& x) {
  return recorded("Atan2Backward0", {y, x}, korvi::atan2(y, x), {y, x}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    // s[0] is y and s[1] is x, in the order they were saved; needs follows the
                    // same input order.
                    auto [gy, gx] = atan2_backward(g[0], s[0], s[1], needs[0], needs[1]);
                    return {gy, gx};
                  });
}

// gy where lo <= x <= hi, else 0.
Tensor clamp_backward(const Tensor& gy, const Tensor& x, const Scalar& lo, const Scalar& hi) {
  // Fused kernel unless a graph is wanted. lo and hi go to it as Scalars and to range_mask as
  // doubles.
  if (!graph_wanted({&gy, &x})) return korvi::clamp_grad(x, gy, lo, hi);
  return functions::mul(gy, range_mask(x, lo.to<double>(), hi.to<double>(), grad_dtype(x)));
}

Tensor clamp(const Tensor& x, double lo, double hi) {
  return recorded("ClampBackward1", {x}, korvi::clamp(x, Scalar(lo), Scalar(hi)), {x}, false,
                  [lo, hi](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    // lo and hi are captured by value, so the formula does not depend on the
                    // caller's variables.
                    return {clamp_backward(g[0], s[0], Scalar(lo), Scalar(hi))};
                  });
}

Tensor real(const Tensor& x) {
  x.checked_meta("real");
  // A real input is cloned so the result is a new tensor rather than x itself, matching the
  // complex branch.
  Tensor out = is_complex(x.dtype()) ? x.to_dtype_raii(real_dtype(x.dtype())) : x.clone_raii();
  // The engine gives a real gradient to a complex input as g + 0i.
  return recorded("RealBackward0", {x}, std::move(out), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor imag(const Tensor& x) {
  x.checked_meta("imag");
  // A real tensor's imaginary part is all zeros, returned without recording, so it has no history.
  if (!is_complex(x.dtype())) return Tensor::full(x.shape(), Scalar(0), x.dtype(), x.device());
  // Multiplying by -i moves the imaginary part into the real slot; the real-dtype conversion then
  // keeps it. For 3+4i this gives 4-3i, then 4.
  const Tensor neg_i = korvi::mul(x, Scalar(std::complex<double>(0, -1)));  // -i (a + ib) = b - ia
  Tensor out = neg_i.to_dtype_raii(real_dtype(x.dtype()));
  return recorded("ImagBackward0", {x}, std::move(out), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    // The gradient flows back into the imaginary slot: g times i.
                    return {functions::mul(g[0], Scalar(std::complex<double>(0, 1)))};
                  });
}

Tensor resolve_conj(const Tensor& x) {
  x.checked_meta("resolve_conj");
  // The clone has an identity Jacobian, so the gradient passes through unchanged and nothing is
  // saved.
  return recorded("ResolveConjBackward0", {x}, x.clone_raii(), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

// For real tensors cj returns its argument, so a real adjoint is just transpose_last.
Tensor adjoint(const Tensor& x) { return cj(functions::transpose_last(x)); }

Tensor maximum(const Tensor& a, const Tensor& b) {
  return recorded("MaximumBackward0", {a, b}, korvi::maximum(a, b), {a, b}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    // w is a's share of the gradient and 1 - w is b's, so the two shares always
                    // add up to g. w is built from the saved inputs without history, since it is
                    // piecewise constant.
                    const Tensor w = greater_weight(s[0], s[1], grad_dtype(g[0]));
                    return {needs[0] ? functions::mul(g[0], w) : Tensor(),
                            needs[1] ? functions::mul(g[0], korvi::rsub(w, Scalar(1))) : Tensor()};
                  });
}

Tensor minimum(const Tensor& a, const Tensor& b) {
  return recorded("MinimumBackward0", {a, b}, korvi::minimum(a, b), {a, b}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    // The arguments are swapped relative to maximum, so w weights a where b is the
                    // larger value.
                    const Tensor w = greater_weight(s[1], s[0], grad_dtype(g[0]));  // a < b
                    return {needs[0] ? functions::mul(g[0], w) : Tensor(),
                            needs[1] ? functions::mul(g[0], korvi::rsub(w, Scalar(1))) : Tensor()};
                  });
}

std::pair<Tensor, Tensor> where_backward(const Tensor& gy, const Tensor& cond, bool need_a, bool need_b) {
  // A 0-d zero that broadcasts against gy inside where.
  const Tensor zero = constant(Scalar(0), gy.dtype(), gy.device());
  // gy goes to a where cond holds and to b elsewhere; no element's gradient reaches both.
  return {need_a ? functions::where(cond, gy, zero) : Tensor(), need_b ? functions::where(cond, zero, gy) : Tensor()};
}

Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
  // Only a and b are differentiable inputs; cond is saved for routing and never receives a
  // gradient.
  return recorded("WhereBackward0", {a, b}, korvi::where(cond, a, b), {cond}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [ga, gb] = where_backward(g[0], s[0], needs[0], needs[1]);
                    return {ga, gb};
                  });
}

namespace {

std::string scalar_text(const Scalar& v) {
  // Bools print as True/False and other integers in decimal.
  if (v.is_integral()) return v.is_bool() ? (v.i ? "True" : "False") : std::to_string(v.i);
  char buf[32];
  // %.17g prints enough digits to round-trip a double; 0.1 prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v.d);
  return buf;
}

// A value an integer or bool destination cannot hold is refused rather than
// wrapped or truncated to another number (300 into int8 would give 44, NaN
// into int64 0). Floating and complex destinations round as usual; a float
// with a fraction goes into an integer dtype truncated, as torch does.
void check_value_fits(const Scalar& value, DType dt, const char* op) {
  // Complex values are returned here, before any range check; masked_fill_Scalar refuses them
  // beforehand for non-complex tensors.
  if (is_floating(dt) || is_complex(dt) || value.is_complex()) return;
  // The defaults 0 and 1 are the limits for a bool destination; only non-bool integral types
  // overwrite them.
  long double lo = 0, hi = 1;
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // For int8, lo = -128 and hi = 127.
      lo = static_cast<long double>(std::numeric_limits<T>::lowest());
      hi = static_cast<long double>(std::numeric_limits<T>::max());
    }
  });
  const long double v = value.is_floating() ? static_cast<long double>(value.d) : static_cast<long double>(value.i);
  // NaN fails both comparisons; a float must lie within [lo, hi + 1).
  const bool fits = value.is_floating() ? (v > lo - 1 && v < hi + 1) : (v >= lo && v <= hi);
  if (!fits)
    RaiseError(std::string(op) + ": value " + scalar_text(value) + " cannot be converted to type " +
               dtype_name(static_cast<int64_t>(dt)) + " without overflow");
}

}  // namespace

Tensor masked_fill_Scalar(const Tensor& x, const Tensor& mask, const Scalar& value) {
  x.checked_meta("masked_fill_Scalar");
  mask.checked_meta("masked_fill_Scalar");
  // The checks run in order — mask dtype, shape, complex value, range — so the first failing one
  // is the one reported.
  if (mask.dtype() != DType::Bool)
    RaiseTypeError(std::string("masked_fill_Scalar: the mask must be bool, got ") + dtype_name(mask.dtype_code()));
  // The mask may broadcast up to x but must not enlarge it. A [3] mask fits x of [2, 3]; a [2, 3]
  // mask on x of [3] broadcasts to [2, 3] and is refused.
  if (broadcast_shapes(mask.shape(), x.shape()) != x.shape())
    RaiseValueError("masked_fill_Scalar: a mask of shape " + shape_to_string(mask.shape()) +
                    " does not broadcast to the tensor's shape " + shape_to_string(x.shape()));
  if (value.is_complex() && !is_complex(x.dtype()))
    RaiseTypeError(std::string("masked_fill_Scalar: a complex value can not fill a tensor of ") +
                   dtype_name(x.dtype_code()));
  check_value_fits(value, x.dtype(), "masked_fill_Scalar");
  // The filled constant has no history, so through where only the unmasked places of x receive a
  // gradient.
  return functions::where(mask, constant(value, x.dtype(), x.device()), x);
}

// ---- powers ------------------------------------------------------------------

// out = a ** b: d/da = b a^(b-1), d/db = out log(a), with the limit 0 taken
// where a is 0 (out is 0 there for a positive exponent), so 0 * log(0) never
// gives NaN. Each only when needed; out is read only for b's gradient.
std::pair<Tensor, Tensor> pow_backward(const Tensor& gy, const Tensor& a, const Tensor& b, const Tensor& out,
                                       bool need_a, bool need_b) {
  Tensor ga, gb;
  // b a^(b-1) built from recorded functions. For a = 2, b = 3 the factor is 12.
  if (need_a) ga = chain(gy, functions::mul(b, functions::pow_Tensor(a, functions::sub(b, Scalar(1)))));
  if (need_b) {
    // The zero test uses a plain kernel: it is only a selector and needs no gradient.
    const Tensor at_zero = korvi::equal(a, constant(Scalar(0), a.dtype(), a.device()));
    const Tensor d = functions::where(at_zero, constant(Scalar(0), out.dtype(), out.device()),
                                      functions::mul(out, functions::log(a)));
    gb = chain(gy, d);
  }
  return {ga, gb};
}

Tensor pow_Tensor(const Tensor& a, const Tensor& b) {
  // save_out is true, so s[2] is the power's result after the saved a and b.
  return recorded("PowBackward1", {a, b}, korvi::element_pow(a, b), {a, b}, true,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [ga, gb] = pow_backward(g[0], s[0], s[1], s[2], needs[0], needs[1]);
                    return {ga, gb};
                  });
}

// gy * conj(e x^(e - 1))
Tensor pow_scalar_backward(const Tensor& gy, const Tensor& x, const Scalar& e) {
  if (!graph_wanted({&gy, &x})) return korvi::pow_scalar_grad(gy, x, e);
  // e - 1 is formed in e's own kind; an integer e becomes a double, so e = 0 gives -1.0.
  Scalar em1 = e;
  if (e.is_complex()) em1 = Scalar(e.c - 1.0);
  else if (e.is_floating()) em1 = Scalar(e.d - 1.0);
  else em1 = Scalar(static_cast<double>(e.i) - 1.0);  // a negative power of an integer base stays defined
  // For e = 3, x = 2 the factor is 3 * 4 = 12.
  return chain(gy, functions::mul(functions::pow_scalar(x, em1), e));
}

Tensor pow_scalar(const Tensor& x, const Scalar& e) {
  // A bool exponent is refused before any kernel runs or anything is recorded.
  if (e.is_bool()) RaiseTypeError("pow_scalar: the exponent can not be bool");
  return recorded("PowBackward0", {x}, korvi::pow(x, e), {x}, false,
                  [e](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {pow_scalar_backward(g[0], s[0], e)};
                  });
}

Tensor rpow_scalar(const Tensor& x, const Scalar& base) {
  x.checked_meta("rpow_scalar");
  if (base.is_bool()) RaiseTypeError("rpow_scalar: the base can not be bool");
  // The 0-d base constant uses the dtype of x promoted with the base, and broadcasts against x in
  // element_pow.
  const DType d = promote_with_scalar(x.dtype(), base);
  const Tensor b = constant(base, d, x.device());
  // d/dx base^x = base^x log(base)
  return recorded("RpowBackward0", {x}, korvi::element_pow(b, x), {b}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    // s[0] is the saved base constant and s[1] the output. For base 2 and x = 3
                    // the factor is 8 ln 2.
                    return {chain(g[0], functions::mul(s[1], korvi::log(s[0])))};
                  });
}

// ---- activations ---------------------------------------------------------------

// (Phi + x phi)' = phi (2 - x^2), phi(x) = exp(-x^2/2) / sqrt(2 pi)
Tensor gelu_derivative_backward(const Tensor& gy, const Tensor& x) {
  const Tensor x2 = functions::square(x);
  // The constant is 1/sqrt(2 pi) from the phi formula above. At x = 0, phi = 0.3989 and the factor
  // is twice that.
  const Tensor phi = functions::mul(functions::exp(functions::mul(x2, Scalar(-0.5))),
                                    Scalar(0.39894228040143267794));
  return functions::mul(gy, functions::mul(phi, functions::rsub(x2, Scalar(2))));
}

Tensor gelu_derivative(const Tensor& x) {
  // Recording gelu_derivative itself lets gelu's gradient be differentiated again through
  // gelu_derivative_backward.
  return recorded_unary("GeluDerivativeBackward0", x, korvi::gelu_derivative(x), Saves::Input,
                        &gelu_derivative_backward);
}

Tensor gelu_backward(const Tensor& gy, const Tensor& x) {
  // gelu' is taken from the recorded gelu_derivative rather than a kernel, so double backward
  // reaches gelu_derivative_backward.
  return functions::mul(gy, functions::gelu_derivative(x));
}

Tensor gelu(const Tensor& x) {
  return recorded_unary("GeluBackward0", x, korvi::gelu(x), Saves::Input, &gelu_backward);
}

Tensor softplus_backward(const Tensor& gy, const Tensor& x) {
  // softplus' = sigmoid(x); at x = 0 the factor is 0.5.
  return functions::mul(gy, functions::sigmoid(x));
}

Tensor softplus(const Tensor& x) {
  return recorded_unary("SoftplusBackward0", x, korvi::softplus(x), Saves::Input, &softplus_backward);
}

// 1 / (1 + |x|)^2
Tensor softsign_backward(const Tensor& gy, const Tensor& x) {
  // For x = 1 the factor is 1/4. abs is the recorded function, so this remains differentiable.
  return functions::div(gy, functions::square(functions::add(functions::abs(x), Scalar(1))));
}

Tensor softsign(const Tensor& x) {
  return recorded_unary("SoftsignBackward0", x, korvi::softsign(x), Saves::Input, &softsign_backward);
}

Tensor hard_sigmoid_backward(const Tensor& gy, const Tensor& x) {
  // 1/6 strictly inside (-3, 3), where the clamp is inactive.
  const Tensor inside = range_mask(x, std::nextafter(-3.0, 0.0), std::nextafter(3.0, 0.0),
                                   grad_dtype(x));
  // The mask and 1/6 are constants with no history, so a plain kernel multiplies them.
  return functions::mul(gy, korvi::mul(inside, Scalar(1.0 / 6.0)));
}

Tensor hard_sigmoid(const Tensor& x) {
  return recorded_unary("HardsigmoidBackward0", x, korvi::hard_sigmoid(x), Saves::Input, &hard_sigmoid_backward);
}

// 1 where x > 0, slope elsewhere: slope + (1 - slope) * mask
Tensor leaky_relu_backward(const Tensor& gy, const Tensor& x, double slope) {
  const Tensor m = positive_mask(x, grad_dtype(x));
  // With slope 0.01, a mask of 1 gives 0.99 + 0.01 = 1 and a mask of 0 gives 0.01.
  return functions::mul(gy, korvi::add(korvi::mul(m, Scalar(1.0 - slope)), Scalar(slope)));
}

Tensor leaky_relu(const Tensor& x, double slope) {
  return recorded("LeakyReluBackward0", {x}, korvi::leaky_relu(x, slope), {x}, false,
                  [slope](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {leaky_relu_backward(g[0], s[0], slope)};
                  });
}

// 1 where x > 0, alpha exp(x) = y + alpha elsewhere (y recomputed from x when
// undefined).
Tensor elu_backward(const Tensor& gy, const Tensor& x, const Tensor& y, double alpha) {
  // An undefined y means no output was passed in, so elu is recomputed from x.
  const Tensor out = y.defined() ? y : functions::elu(x, alpha);
  // The x > 0 test uses a plain kernel because the selector needs no gradient.
  const Tensor pos = korvi::greater(x, constant(Scalar(0), x.dtype(), x.device()));
  const Tensor one = constant(Scalar(1), out.dtype(), out.device());
  // For alpha = 1 and x = -1, y is about -0.632 and y + alpha is about 0.368, which equals
  // exp(-1).
  return functions::mul(gy, functions::where(pos, one, functions::add(out, Scalar(alpha))));
}

Tensor elu(const Tensor& x, double alpha) {
  // save_out is true, so s[1] is the elu output, which elu_backward reuses instead of recomputing
  // it.
  return recorded("EluBackward0", {x}, korvi::elu(x, alpha), {x}, true,
                  [alpha](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {elu_backward(g[0], s[0], s[1], alpha)};
                  });
}

}  // namespace korvi::autograd::functions
