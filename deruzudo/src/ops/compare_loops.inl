// The loops of compare_loops.h; deruzudo/CMakeLists.txt compiles them in one
// unit per dtype.
#include <cmath>

#include "compare_loops.h"
#include "loops.h"

namespace korvi::op {

template <typename T>
void compare_loop(Cmp cmp, const Tensor& out, const Tensor& a, const Tensor& b) {
  using C = compute_t<T>;
  auto run = [&](auto f) { run2<bool, T, T>(out, a, b, f); };
  // a > b is b < a (NaN included): the mirrored comparisons share a loop.
  auto run_swapped = [&](auto f) { run2<bool, T, T>(out, b, a, f); };
  const auto eq = [](C x, C y) { return x == y; };
  const auto ne = [](C x, C y) { return x != y; };
  if constexpr (is_complex_v<C>) {
    if (cmp == Cmp::Eq) run(eq);
    else run(ne);
  } else {
    const auto lt = [](C x, C y) { return x < y; };
    const auto le = [](C x, C y) { return x <= y; };
    switch (cmp) {
      case Cmp::Gt: run_swapped(lt); break;
      case Cmp::Ge: run_swapped(le); break;
      case Cmp::Lt: run(lt); break;
      case Cmp::Le: run(le); break;
      case Cmp::Eq: run(eq); break;
      case Cmp::Ne: run(ne); break;
    }
  }
}

template <typename T>
void value_test_loop(ValueTest which, const Tensor& out, const Tensor& t) {
  using C = compute_t<T>;
  run1<bool, T>(out, t, [which](C v) -> bool {
    if constexpr (is_complex_v<C>) {
      const auto re = v.real(), im = v.imag();
      switch (which) {
        case ValueTest::Finite: return std::isfinite(re) && std::isfinite(im);
        case ValueTest::Inf: return std::isinf(re) || std::isinf(im);
        case ValueTest::NaN: return std::isnan(re) || std::isnan(im);
        default: return false;
      }
    } else if constexpr (std::is_floating_point_v<C>) {
      switch (which) {
        case ValueTest::Finite: return std::isfinite(v);
        case ValueTest::Inf: return std::isinf(v);
        case ValueTest::NaN: return std::isnan(v);
        case ValueTest::NegInf: return std::isinf(v) && v < 0;
        case ValueTest::PosInf: return std::isinf(v) && v > 0;
      }
      return false;
    } else {
      return which == ValueTest::Finite;
    }
  });
}

template <typename T>
void bitwise_and_loop(const Tensor& out, const Tensor& a, const Tensor& b) {
  if constexpr (std::is_integral_v<T>) run2<T, T, T>(out, a, b, [](T x, T y) { return static_cast<T>(x & y); });
}

}  // namespace korvi::op

#define KORVI_DTYPE_UNIT(T)                                                                                   \
  template void korvi::op::compare_loop<T>(korvi::op::Cmp, const korvi::Tensor&, const korvi::Tensor&,         \
                                           const korvi::Tensor&);                                             \
  template void korvi::op::value_test_loop<T>(korvi::op::ValueTest, const korvi::Tensor&, const korvi::Tensor&); \
  template void korvi::op::bitwise_and_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&);
