// The gradient masks' loops of activation_loops.h; deruzudo/CMakeLists.txt
// compiles them in one unit per dtype.
#include "activation_loops.h"
#include "elementwise_common.h"

namespace korvi::act {

using namespace ew;

template <typename T>
void positive_mask_loop(const Tensor& out, const Tensor& x) {
  using I = T;
  if constexpr (!is_complex_v<I> && !std::is_integral_v<I>)
    dispatch_mask(out.dtype(), [&](auto out_tag) {
      using O = typename decltype(out_tag)::type;
      run1<O, I>(out, x, [](compute_t<I> v) { return static_cast<compute_t<O>>(v > compute_t<I>(0) ? 1 : 0); });
    });
}

template <typename T>
void range_mask_loop(const Tensor& out, const Tensor& x, double lo, double hi) {
  using I = T;
  if constexpr (!is_complex_v<I> && !std::is_integral_v<I>)
    dispatch_mask(out.dtype(), [&](auto out_tag) {
      using O = typename decltype(out_tag)::type;
      run1<O, I>(out, x, [lo, hi](compute_t<I> v) {
        const double d = static_cast<double>(v);
        return static_cast<compute_t<O>>(d >= lo && d <= hi ? 1 : 0);
      });
    });
}

template <typename T>
void greater_weight_loop(const Tensor& out, const Tensor& a, const Tensor& b) {
  using I = T;
  if constexpr (!is_complex_v<I> && (!std::is_integral_v<I> || std::is_same_v<I, int64_t>))
    dispatch_floating(out.dtype(), "greater_weight", [&](auto out_tag) {
      using O = typename decltype(out_tag)::type;
      using CO = compute_t<O>;
      if constexpr (!is_complex_v<O>)
        run2<O, I, I>(out, a, b, [](compute_t<I> u, compute_t<I> v) {
          if (u != u) return CO(1);  // maximum keeps a NaN: its gradient goes there
          if (v != v) return CO(0);
          return u > v ? CO(1) : (u == v ? CO(0.5) : CO(0));
        });
    });
}

}  // namespace korvi::act

#define KORVI_DTYPE_UNIT(T)                                                                                 \
  template void korvi::act::positive_mask_loop<T>(const korvi::Tensor&, const korvi::Tensor&);               \
  template void korvi::act::range_mask_loop<T>(const korvi::Tensor&, const korvi::Tensor&, double, double);   \
  template void korvi::act::greater_weight_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&);
