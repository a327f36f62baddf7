// The typed loops of arith_impl.h with a tensor and a scalar;
// deruzudo/CMakeLists.txt compiles them in one unit per dtype.
#include "arith_impl.h"

namespace korvi::ew::arith_detail {

template <int K, typename T>
void scalar_loop(const Tensor& out, const Tensor& a, const Scalar& s) {
  using C = compute_t<T>;
  if constexpr (reaches<K, T>()) {
    const C c = s.template to<C>();
    run1<T, T>(out, a, [c](C x) { return ArithOp<K>{}(x, c); });
  }
}

}  // namespace korvi::ew::arith_detail

#define KORVI_ARITH_SCALAR_LOOP(K, T)                                                                       \
  template void korvi::ew::arith_detail::scalar_loop<korvi::ew::arith_detail::K, T>(                       \
      const korvi::Tensor&, const korvi::Tensor&, const korvi::Scalar&);
#define KORVI_DTYPE_UNIT(T)                                                                               \
  KORVI_ARITH_SCALAR_LOOP(kAdd, T)                                                                        \
  KORVI_ARITH_SCALAR_LOOP(kSub, T)                                                                        \
  KORVI_ARITH_SCALAR_LOOP(kMul, T)                                                                        \
  KORVI_ARITH_SCALAR_LOOP(kDiv, T)                                                                        \
  KORVI_ARITH_SCALAR_LOOP(kRSub, T)
