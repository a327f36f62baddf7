// The loops of round_loops.h; deruzudo/CMakeLists.txt compiles them in one
// unit per dtype (with the options of elementwise_round.cpp).
#include <cmath>

#include "elementwise_math.h"
#include "round_loops.h"

namespace korvi::ew {

template <typename T>
void keep_dtype_loop(KeepFn f, const Tensor& out, const Tensor& a) {
  using C = compute_t<T>;
  auto run = [&](auto fn) { run1<T, T>(out, a, fn); };
  constexpr bool kFloating = std::is_floating_point_v<T> || std::is_same_v<T, bfloat16>;
  switch (f) {
    case KeepFn::Floor:
    case KeepFn::Ceil:
    case KeepFn::Round:
      // Integers are already whole and complex has no order: the callers
      // deal with them.
      if constexpr (kFloating) {
        if (f == KeepFn::Floor) run([](C x) { return std::floor(x); });
        else if (f == KeepFn::Ceil) run([](C x) { return std::ceil(x); });
        // nearbyint rounds halves to even in the default rounding mode, as numpy does.
        else run([](C x) { return std::nearbyint(x); });
      }
      break;
    case KeepFn::Abs:
      if constexpr (!is_complex_v<T>) {
        run([](C x) {
          if constexpr (std::is_same_v<C, bool> || std::is_unsigned_v<C>) return x;
          else if constexpr (std::is_integral_v<C>) return x < 0 ? op_neg(x) : x;
          else return std::abs(x);
        });
      }
      break;
    case KeepFn::Sign:
      run([](C x) {
        if constexpr (std::is_same_v<C, bool>) return x;
        else if constexpr (is_complex_v<C>) return x == C(0) ? C(0) : x / std::abs(x);
        else if constexpr (std::is_integral_v<C>) return static_cast<C>((x > 0) - (x < 0));
        else return x > 0 ? C(1) : x < 0 ? C(-1) : x;  // keeps 0, -0 and NaN
      });
      break;
    case KeepFn::Square:
      run([](C x) { return op_mul(x, x); });
      break;
  }
}

template <typename T>
void complex_abs_loop(const Tensor& out, const Tensor& a) {
  if constexpr (is_complex_v<T>) {
    using R = typename T::value_type;
    run1<R, T>(out, a, [](T z) { return std::abs(z); });
  }
}

}  // namespace korvi::ew

#define KORVI_DTYPE_UNIT(T)                                                                              \
  template void korvi::ew::keep_dtype_loop<T>(korvi::ew::KeepFn, const korvi::Tensor&, const korvi::Tensor&); \
  template void korvi::ew::complex_abs_loop<T>(const korvi::Tensor&, const korvi::Tensor&);
