// Element-wise functions that keep the dtype: rounding, abs, sign, square.
//
// Built with -fno-math-errno (errno is never read here, and it lets sqrt and
// the rounding functions vectorise) and -fopenmp-simd (for the reduction
// loops marked `omp simd`).
#include <cmath>
#include <string>

#include "elementwise_math.h"
#include "korvi/ops/elementwise.h"

namespace korvi {

// ---- dtype-keeping unary functions ---------------------------------------------------------

namespace {

using namespace ew;

// The dtypes a function reaches the loop with (its caller has dealt with the
// others): every dtype, the real ones, or the real floating ones. Each dtype
// is an instantiation of the loop.
enum class Over { All, Real, Floating };

template <Over K = Over::All, typename F>
Tensor same_dtype_unary(const char* name, const Tensor& a, F f) {
  const OpPlan p(name, {&a});
  Tensor out = p.output(a.dtype(), {&a});
  dispatch_all(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    constexpr bool kFloating = std::is_floating_point_v<T> || std::is_same_v<T, bfloat16>;
    if constexpr (K == Over::All || (K == Over::Real && !is_complex_v<T>) || (K == Over::Floating && kFloating))
      run1<T, T>(out, a, [&f](compute_t<T> x) { return f(x); });
  });
  return out;
}

// floor, ceil, round: integers are already whole; complex has no order.
template <typename F>
Tensor rounding(const char* name, const Tensor& a, F f) {
  check_dense(a, name);
  if (is_complex(a.dtype())) RaiseTypeError(std::string(name) + " is not defined for complex tensors");
  if (is_integral(a.dtype())) return a.clone_raii();
  return same_dtype_unary<Over::Floating>(name, a, [&f](auto x) {
    if constexpr (std::is_floating_point_v<decltype(x)>) return f(x);
    else return x;
  });
}

}  // namespace

Tensor floor(const Tensor& a) {
  return rounding("floor", a, [](auto x) { return std::floor(x); });
}
Tensor ceil(const Tensor& a) {
  return rounding("ceil", a, [](auto x) { return std::ceil(x); });
}
Tensor round(const Tensor& a) {
  // nearbyint rounds halves to even in the default rounding mode, as numpy does.
  return rounding("round", a, [](auto x) { return std::nearbyint(x); });
}

Tensor abs(const Tensor& a) {
  check_dense(a, "abs");
  if (is_complex(a.dtype())) {
    const DType r = real_dtype(a.dtype());
    Tensor out = new_output(a.shape(), r, result_device(a), {&a});
    dispatch_floating(a.dtype(), "abs", [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (is_complex_v<T>) {
        using R = typename T::value_type;
        run1<R, T>(out, a, [](T z) { return std::abs(z); });
      }
    });
    return out;
  }
  return same_dtype_unary<Over::Real>("abs", a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) return x;
    else if constexpr (std::is_integral_v<T>) return x < 0 ? op_neg(x) : x;
    else return std::abs(x);
  });
}

Tensor sign(const Tensor& a) {
  return same_dtype_unary("sign", a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (is_complex_v<T>) return x == T(0) ? T(0) : x / std::abs(x);
    else if constexpr (std::is_integral_v<T>) return static_cast<T>((x > 0) - (x < 0));
    else return x > 0 ? T(1) : x < 0 ? T(-1) : x;  // keeps 0, -0 and NaN
  });
}

Tensor square(const Tensor& a) {
  return same_dtype_unary("square", a, [](auto x) { return op_mul(x, x); });
}

}  // namespace korvi
