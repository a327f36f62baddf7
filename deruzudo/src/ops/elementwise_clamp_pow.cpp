// Clamping, maximum and minimum, and powers. The loops of each dtype compile
// in units of their own (clamp_pow_loops.inl).
#include <string>

#include "clamp_pow_loops.h"
#include "elementwise_math.h"
#include "korvi/ops/elementwise.h"

namespace korvi {

namespace {

using namespace ew;

void run_clamp(const Tensor& out, const Tensor& in, const Scalar& lo, const Scalar& hi) {
  dispatch_real(out.dtype(), "clamp", [&](auto tag) { clamp_loop<typename decltype(tag)::type>(out, in, lo, hi); });
}

}  // namespace

// ---- clamp, maximum, minimum -----------------------------------------------------------------

Tensor clamp(const Tensor& a, const Scalar& lo, const Scalar& hi) {
  // The result dtype promotes a's dtype with both bounds, and clamp_dtype rejects complex before
  // anything is allocated.
  const DType r = clamp_dtype(a, lo, hi, "clamp");
  // Casting first lets the loop read and write a single dtype.
  const Tensor ac = cast_to(a, r);
  Tensor out = new_output(a.shape(), r, result_device(a), {&ac});
  run_clamp(out, ac, lo, hi);
  return out;
}

void clamp_(const Tensor& self, const Scalar& lo, const Scalar& hi) {
  prepare_inplace("clamp_", self);
  const DType r = clamp_dtype(self, lo, hi, "clamp_");
  check_inplace_dtype(self, r, "clamp_");
  // When the bounds promote past self's dtype and check_inplace_dtype lets it through, the clamp
  // runs out of place in the wider dtype and the result is copied back into self.
  if (r != self.dtype()) {
    Tensor(self).copy_(clamp(self, lo, hi));
    return;
  }
  // Same dtype: self is both the input and the output.
  run_clamp(self, self, lo, hi);
}

namespace {

template <bool IsMax>
Tensor extremum(const char* name, const Tensor& a, const Tensor& b) {
  const OpPlan p(name, {&a, &b});
  const DType r = p.promoted();
  // The check is on the promoted dtype, so one complex operand is enough to reject the call.
  if (is_complex(r)) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  const Tensor ac = cast_to(a, r), bc = cast_to(b, r);
  Tensor out = p.output(r, {&ac, &bc});
  dispatch_real(r, name, [&](auto tag) { extremum_loop<IsMax, typename decltype(tag)::type>(out, ac, bc); });
  return out;
}

}  // namespace

Tensor maximum(const Tensor& a, const Tensor& b) { return extremum<true>("maximum", a, b); }
Tensor minimum(const Tensor& a, const Tensor& b) { return extremum<false>("minimum", a, b); }

// ---- powers ------------------------------------------------------------------------------------

Tensor pow(const Tensor& a, const Scalar& e) {
  check_dense(a, "pow");
  DType r = promote_with_scalar(a.dtype(), e);
  // Only an integral result with a negative integral exponent is rejected; a bool exponent is
  // exempt even though it counts as integral.
  if (is_integral(r) && e.is_integral() && !e.is_bool() && e.i < 0)
    RaiseValueError("pow: integers cannot be raised to negative integer powers");
  const Tensor ac = cast_to(a, r);
  Tensor out = new_output(a.shape(), r, result_device(a), {&ac});
  // dispatch_all covers every dtype, complex included, unlike clamp and the extremum ops.
  dispatch_all(r, [&](auto tag) { pow_loop<typename decltype(tag)::type>(out, ac, e); });
  return out;
}

Tensor element_pow(const Tensor& a, const Tensor& b) {
  const OpPlan p("element_pow", {&a, &b});
  const DType dt = p.promoted();
  // Base and exponent are both cast to the promoted dtype, so the loop sees one type.
  const Tensor ac = cast_to(a, dt), bc = cast_to(b, dt);
  Tensor out = p.output(dt, {&ac, &bc});
  dispatch_all(dt, [&](auto tag) { element_pow_loop<typename decltype(tag)::type>(out, ac, bc); });
  return out;
}

}  // namespace korvi
