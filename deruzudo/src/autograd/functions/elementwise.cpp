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

DType grad_dtype(const Tensor& x) {
  const DType d = floating_result_dtype(x.dtype());
  return is_complex(d) ? real_dtype(d) : d;
}

}  // namespace

Tensor reciprocal(const Tensor& x) {
  return recorded("ReciprocalBackward0", {x}, korvi::reciprocal(x), {}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::neg(chain(g[0], functions::square(s[0])))};
                  });
}

Tensor relu(const Tensor& x) {
  return recorded("ReluBackward0", {x}, korvi::relu(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::mul(g[0], positive_mask(s[0], grad_dtype(s[0])))};
                  });
}

Tensor log_backward(const Tensor& gy, const Tensor& x) { return functions::div(gy, cj(x)); }

Tensor log(const Tensor& x) {
  return recorded("LogBackward0", {x}, korvi::log(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {log_backward(g[0], s[0])};
                  });
}

Tensor exp_backward(const Tensor& gy, const Tensor& y) { return chain(gy, y); }

Tensor exp(const Tensor& x) {
  return recorded("ExpBackward0", {x}, korvi::exp(x), {}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list { return {exp_backward(g[0], s[0])}; });
}

Tensor sin(const Tensor& x) {
  return recorded("SinBackward0", {x}, korvi::sin(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {chain(g[0], functions::cos(s[0]))};
                  });
}

Tensor cos(const Tensor& x) {
  return recorded("CosBackward0", {x}, korvi::cos(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::neg(chain(g[0], functions::sin(s[0])))};
                  });
}

Tensor tan(const Tensor& x) {
  // tan' = 1 + tan^2
  return recorded("TanBackward0", {x}, korvi::tan(x), {}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {chain(g[0], functions::add(functions::square(s[0]), Scalar(1)))};
                  });
}

Tensor sinh(const Tensor& x) {
  return recorded("SinhBackward0", {x}, korvi::sinh(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {chain(g[0], functions::cosh(s[0]))};
                  });
}

Tensor cosh(const Tensor& x) {
  return recorded("CoshBackward0", {x}, korvi::cosh(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {chain(g[0], functions::sinh(s[0]))};
                  });
}

// sigmoid' = y (1 - y)
Tensor sigmoid_backward(const Tensor& gy, const Tensor& y) {
  if (!graph_wanted({&gy, &y})) return korvi::sigmoid_grad(gy, y);
  return chain(gy, functions::mul(y, functions::rsub(y, Scalar(1))));
}

Tensor sigmoid(const Tensor& x) {
  return recorded("SigmoidBackward0", {x}, korvi::sigmoid(x), {}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {sigmoid_backward(g[0], s[0])};
                  });
}

// silu' = s (1 + x (1 - s)), s = sigmoid(x)
Tensor silu_backward(const Tensor& gy, const Tensor& x) {
  if (!graph_wanted({&gy, &x})) return korvi::silu_grad(gy, x);
  const Tensor sg = functions::sigmoid(x);
  const Tensor d = functions::mul(sg, functions::add(functions::mul(x, functions::rsub(sg, Scalar(1))), Scalar(1)));
  return chain(gy, d);
}

Tensor silu(const Tensor& x) {
  return recorded("SiluBackward0", {x}, korvi::silu(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {silu_backward(g[0], s[0])};
                  });
}

Tensor square_backward(const Tensor& gy, const Tensor& x) { return chain(gy, functions::mul(x, Scalar(2))); }

Tensor square(const Tensor& x) {
  return recorded("SquareBackward0", {x}, korvi::square(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {square_backward(g[0], s[0])};
                  });
}

Tensor abs(const Tensor& x) {
  // sign(0) = 0, and sign(z) = z / |z| for complex z: the gradient of |z|.
  return recorded("AbsBackward0", {x}, korvi::abs(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    if (!is_complex(s[0].dtype())) return {functions::mul(g[0], korvi::sign(s[0]))};
                    // z / |z| depends on z: written differentiably for double backward.
                    const Tensor m = functions::abs(s[0]);
                    const Tensor zero = constant(Scalar(0), s[0].dtype(), s[0].device());
                    const Tensor at_zero = korvi::equal(m, constant(Scalar(0), m.dtype(), m.device()));
                    return {functions::mul(g[0], functions::where(at_zero, zero, functions::div(s[0], m)))};
                  });
}

Tensor sqrt(const Tensor& x) {
  // 1 / (2 sqrt(x)): inf at 0.
  return recorded("SqrtBackward0", {x}, korvi::sqrt(x), {}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::div(g[0], cj(functions::mul(s[0], Scalar(2))))};
                  });
}

Tensor tanh_backward(const Tensor& gy, const Tensor& y) {
  return chain(gy, functions::rsub(functions::square(y), Scalar(1)));
}

Tensor tanh(const Tensor& x) {
  return recorded("TanhBackward0", {x}, korvi::tanh(x), {}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {tanh_backward(g[0], s[0])};
                  });
}

Tensor asin_backward(const Tensor& gy, const Tensor& x) {
  const Tensor d = functions::sqrt(functions::rsub(functions::square(x), Scalar(1)));
  return functions::div(gy, cj(d));
}

Tensor asin(const Tensor& x) {
  return recorded("AsinBackward0", {x}, korvi::asin(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {asin_backward(g[0], s[0])};
                  });
}

Tensor acos_backward(const Tensor& gy, const Tensor& x) { return functions::neg(asin_backward(gy, x)); }

Tensor acos(const Tensor& x) {
  return recorded("AcosBackward0", {x}, korvi::acos(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {acos_backward(g[0], s[0])};
                  });
}

Tensor atan_backward(const Tensor& gy, const Tensor& x) {
  return functions::div(gy, cj(functions::add(functions::square(x), Scalar(1))));
}

Tensor atan(const Tensor& x) {
  return recorded("AtanBackward0", {x}, korvi::atan(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {atan_backward(g[0], s[0])};
                  });
}

// d/dy = x / (x^2 + y^2), d/dx = -y / (x^2 + y^2)
std::pair<Tensor, Tensor> atan2_backward(const Tensor& gz, const Tensor& y, const Tensor& x, bool need_y, bool need_x) {
  const Tensor q = functions::div(gz, functions::add(functions::square(y), functions::square(x)));
  return {need_y ? functions::mul(q, x) : Tensor(), need_x ? functions::neg(functions::mul(q, y)) : Tensor()};
}

Tensor atan2(const Tensor& y, const Tensor& x) {
  return recorded("Atan2Backward0", {y, x}, korvi::atan2(y, x), {y, x}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [gy, gx] = atan2_backward(g[0], s[0], s[1], needs[0], needs[1]);
                    return {gy, gx};
                  });
}

// gy where lo <= x <= hi, else 0.
Tensor clamp_backward(const Tensor& gy, const Tensor& x, const Scalar& lo, const Scalar& hi) {
  if (!graph_wanted({&gy, &x})) return korvi::clamp_grad(x, gy, lo, hi);
  return functions::mul(gy, range_mask(x, lo.to<double>(), hi.to<double>(), grad_dtype(x)));
}

Tensor clamp(const Tensor& x, double lo, double hi) {
  return recorded("ClampBackward1", {x}, korvi::clamp(x, Scalar(lo), Scalar(hi)), {x}, false,
                  [lo, hi](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {clamp_backward(g[0], s[0], Scalar(lo), Scalar(hi))};
                  });
}

Tensor real(const Tensor& x) {
  x.checked_meta("real");
  Tensor out = is_complex(x.dtype()) ? x.to_dtype_raii(real_dtype(x.dtype())) : x.clone_raii();
  // The engine gives a real gradient to a complex input as g + 0i.
  return recorded("RealBackward0", {x}, std::move(out), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor imag(const Tensor& x) {
  x.checked_meta("imag");
  if (!is_complex(x.dtype())) return Tensor::full(x.shape(), Scalar(0), x.dtype(), x.device());
  const Tensor neg_i = korvi::mul(x, Scalar(std::complex<double>(0, -1)));  // -i (a + ib) = b - ia
  Tensor out = neg_i.to_dtype_raii(real_dtype(x.dtype()));
  return recorded("ImagBackward0", {x}, std::move(out), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::mul(g[0], Scalar(std::complex<double>(0, 1)))};
                  });
}

Tensor resolve_conj(const Tensor& x) {
  x.checked_meta("resolve_conj");
  return recorded("ResolveConjBackward0", {x}, x.clone_raii(), {}, false,
                  [](const Saved&, const Grads& g, const Needs&) -> variable_list { return {g[0]}; });
}

Tensor adjoint(const Tensor& x) { return cj(functions::transpose_last(x)); }

Tensor maximum(const Tensor& a, const Tensor& b) {
  return recorded("MaximumBackward0", {a, b}, korvi::maximum(a, b), {a, b}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    const Tensor w = greater_weight(s[0], s[1], grad_dtype(g[0]));
                    return {needs[0] ? functions::mul(g[0], w) : Tensor(),
                            needs[1] ? functions::mul(g[0], korvi::rsub(w, Scalar(1))) : Tensor()};
                  });
}

Tensor minimum(const Tensor& a, const Tensor& b) {
  return recorded("MinimumBackward0", {a, b}, korvi::minimum(a, b), {a, b}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    const Tensor w = greater_weight(s[1], s[0], grad_dtype(g[0]));  // a < b
                    return {needs[0] ? functions::mul(g[0], w) : Tensor(),
                            needs[1] ? functions::mul(g[0], korvi::rsub(w, Scalar(1))) : Tensor()};
                  });
}

std::pair<Tensor, Tensor> where_backward(const Tensor& gy, const Tensor& cond, bool need_a, bool need_b) {
  const Tensor zero = constant(Scalar(0), gy.dtype(), gy.device());
  return {need_a ? functions::where(cond, gy, zero) : Tensor(), need_b ? functions::where(cond, zero, gy) : Tensor()};
}

Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
  return recorded("WhereBackward0", {a, b}, korvi::where(cond, a, b), {cond}, false,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [ga, gb] = where_backward(g[0], s[0], needs[0], needs[1]);
                    return {ga, gb};
                  });
}

namespace {

std::string scalar_text(const Scalar& v) {
  if (v.is_integral()) return v.is_bool() ? (v.i ? "True" : "False") : std::to_string(v.i);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v.d);
  return buf;
}

// A value an integer or bool destination cannot hold is refused rather than
// wrapped or truncated to another number (300 into int8 would give 44, NaN
// into int64 0). Floating and complex destinations round as usual; a float
// with a fraction goes into an integer dtype truncated, as torch does.
void check_value_fits(const Scalar& value, DType dt, const char* op) {
  if (is_floating(dt) || is_complex(dt) || value.is_complex()) return;
  long double lo = 0, hi = 1;
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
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
  if (mask.dtype() != DType::Bool)
    RaiseTypeError(std::string("masked_fill_Scalar: the mask must be bool, got ") + dtype_name(mask.dtype_code()));
  if (broadcast_shapes(mask.shape(), x.shape()) != x.shape())
    RaiseValueError("masked_fill_Scalar: a mask of shape " + shape_to_string(mask.shape()) +
                    " does not broadcast to the tensor's shape " + shape_to_string(x.shape()));
  if (value.is_complex() && !is_complex(x.dtype()))
    RaiseTypeError(std::string("masked_fill_Scalar: a complex value can not fill a tensor of ") +
                   dtype_name(x.dtype_code()));
  check_value_fits(value, x.dtype(), "masked_fill_Scalar");
  return functions::where(mask, constant(value, x.dtype(), x.device()), x);
}

// ---- powers ------------------------------------------------------------------

// out = a ** b: d/da = b a^(b-1), d/db = out log(a), with the limit 0 taken
// where a is 0 (out is 0 there for a positive exponent), so 0 * log(0) never
// gives NaN. Each only when needed; out is read only for b's gradient.
std::pair<Tensor, Tensor> pow_backward(const Tensor& gy, const Tensor& a, const Tensor& b, const Tensor& out,
                                       bool need_a, bool need_b) {
  Tensor ga, gb;
  if (need_a) ga = chain(gy, functions::mul(b, functions::pow_Tensor(a, functions::sub(b, Scalar(1)))));
  if (need_b) {
    const Tensor at_zero = korvi::equal(a, constant(Scalar(0), a.dtype(), a.device()));
    const Tensor d = functions::where(at_zero, constant(Scalar(0), out.dtype(), out.device()),
                                      functions::mul(out, functions::log(a)));
    gb = chain(gy, d);
  }
  return {ga, gb};
}

Tensor pow_Tensor(const Tensor& a, const Tensor& b) {
  return recorded("PowBackward1", {a, b}, korvi::element_pow(a, b), {a, b}, true,
                  [](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [ga, gb] = pow_backward(g[0], s[0], s[1], s[2], needs[0], needs[1]);
                    return {ga, gb};
                  });
}

// gy * conj(e x^(e - 1))
Tensor pow_scalar_backward(const Tensor& gy, const Tensor& x, const Scalar& e) {
  if (!graph_wanted({&gy, &x})) return korvi::pow_scalar_grad(gy, x, e);
  Scalar em1 = e;
  if (e.is_complex()) em1 = Scalar(e.c - 1.0);
  else if (e.is_floating()) em1 = Scalar(e.d - 1.0);
  else em1 = Scalar(static_cast<double>(e.i) - 1.0);  // a negative power of an integer base stays defined
  return chain(gy, functions::mul(functions::pow_scalar(x, em1), e));
}

Tensor pow_scalar(const Tensor& x, const Scalar& e) {
  if (e.is_bool()) RaiseTypeError("pow_scalar: the exponent can not be bool");
  return recorded("PowBackward0", {x}, korvi::pow(x, e), {x}, false,
                  [e](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {pow_scalar_backward(g[0], s[0], e)};
                  });
}

Tensor rpow_scalar(const Tensor& x, const Scalar& base) {
  x.checked_meta("rpow_scalar");
  if (base.is_bool()) RaiseTypeError("rpow_scalar: the base can not be bool");
  const DType d = promote_with_scalar(x.dtype(), base);
  const Tensor b = constant(base, d, x.device());
  // d/dx base^x = base^x log(base)
  return recorded("RpowBackward0", {x}, korvi::element_pow(b, x), {b}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {chain(g[0], functions::mul(s[1], korvi::log(s[0])))};
                  });
}

// ---- activations ---------------------------------------------------------------

Tensor gelu_derivative(const Tensor& x) {
  // (Phi + x phi)' = phi (2 - x^2), phi(x) = exp(-x^2/2) / sqrt(2 pi)
  return recorded("GeluDerivativeBackward0", {x}, korvi::gelu_derivative(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    const Tensor x2 = functions::square(s[0]);
                    const Tensor phi = functions::mul(functions::exp(functions::mul(x2, Scalar(-0.5))),
                                                      Scalar(0.39894228040143267794));
                    return {functions::mul(g[0], functions::mul(phi, functions::rsub(x2, Scalar(2))))};
                  });
}

Tensor gelu(const Tensor& x) {
  return recorded("GeluBackward0", {x}, korvi::gelu(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::mul(g[0], functions::gelu_derivative(s[0]))};
                  });
}

Tensor softplus(const Tensor& x) {
  return recorded("SoftplusBackward0", {x}, korvi::softplus(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::mul(g[0], functions::sigmoid(s[0]))};
                  });
}

Tensor softsign(const Tensor& x) {
  // 1 / (1 + |x|)^2
  return recorded("SoftsignBackward0", {x}, korvi::softsign(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::div(g[0], functions::square(functions::add(functions::abs(s[0]), Scalar(1))))};
                  });
}

Tensor hard_sigmoid(const Tensor& x) {
  return recorded("HardsigmoidBackward0", {x}, korvi::hard_sigmoid(x), {x}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    // 1/6 strictly inside (-3, 3), where the clamp is inactive.
                    const Tensor inside = range_mask(s[0], std::nextafter(-3.0, 0.0), std::nextafter(3.0, 0.0),
                                                     grad_dtype(s[0]));
                    return {functions::mul(g[0], korvi::mul(inside, Scalar(1.0 / 6.0)))};
                  });
}

Tensor leaky_relu(const Tensor& x, double slope) {
  return recorded("LeakyReluBackward0", {x}, korvi::leaky_relu(x, slope), {x}, false,
                  [slope](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    // 1 where x > 0, slope elsewhere: slope + (1 - slope) * mask
                    const Tensor m = positive_mask(s[0], grad_dtype(s[0]));
                    return {functions::mul(g[0], korvi::add(korvi::mul(m, Scalar(1.0 - slope)), Scalar(slope)))};
                  });
}

Tensor elu(const Tensor& x, double alpha) {
  // 1 where x > 0, alpha exp(x) = y + alpha elsewhere
  return recorded("EluBackward0", {x}, korvi::elu(x, alpha), {x}, true,
                  [alpha](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    const Tensor pos = korvi::greater(s[0], constant(Scalar(0), s[0].dtype(), s[0].device()));
                    const Tensor one = constant(Scalar(1), s[1].dtype(), s[1].device());
                    return {functions::mul(g[0], functions::where(pos, one, functions::add(s[1], Scalar(alpha))))};
                  });
}

}  // namespace korvi::autograd::functions
