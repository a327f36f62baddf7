// Element-wise functions that keep the dtype: rounding, abs, sign, square.
// The loops of each dtype compile in units of their own (round_loops.inl).
#include <string>

#include "elementwise_math.h"
#include "korvi/ops/elementwise.h"
#include "round_loops.h"

namespace korvi {

// ---- dtype-keeping unary functions ---------------------------------------------------------

namespace {

using namespace ew;

Tensor same_dtype_unary(const char* name, const Tensor& a, KeepFn f) {
  const OpPlan p(name, {&a});
  Tensor out = p.output(a.dtype(), {&a});
  dispatch_all(a.dtype(), [&](auto tag) { keep_dtype_loop<typename decltype(tag)::type>(f, out, a); });
  return out;
}

// floor, ceil, round: integers are already whole; complex has no order.
Tensor rounding(const char* name, const Tensor& a, KeepFn f) {
  check_dense(a, name);
  if (is_complex(a.dtype())) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  if (is_integral(a.dtype())) return a.clone_raii();
  return same_dtype_unary(name, a, f);
}

}  // namespace

Tensor floor(const Tensor& a) { return rounding("floor", a, KeepFn::Floor); }
Tensor ceil(const Tensor& a) { return rounding("ceil", a, KeepFn::Ceil); }
Tensor round(const Tensor& a) { return rounding("round", a, KeepFn::Round); }

Tensor abs(const Tensor& a) {
  check_dense(a, "abs");
  if (is_complex(a.dtype())) {
    const DType r = real_dtype(a.dtype());
    Tensor out = new_output(a.shape(), r, result_device(a), {&a});
    dispatch_floating(a.dtype(), "abs", [&](auto tag) { complex_abs_loop<typename decltype(tag)::type>(out, a); });
    return out;
  }
  return same_dtype_unary("abs", a, KeepFn::Abs);
}

Tensor sign(const Tensor& a) { return same_dtype_unary("sign", a, KeepFn::Sign); }

Tensor square(const Tensor& a) { return same_dtype_unary("square", a, KeepFn::Square); }

}  // namespace korvi
