// The typed loops of arith_impl.h with two tensors, and neg and conj (those
// with a scalar: arith_scalar_loops.inl); deruzudo/CMakeLists.txt compiles
// them in one unit per dtype.
#include "arith_impl.h"

namespace korvi::ew::arith_detail {

template <int K, typename T>
void tensor_loop(const Tensor& out, const Tensor& a, const Tensor& b) {
  using C = compute_t<T>;
  if constexpr (reaches<K, T>()) run2<T, T, T>(out, a, b, [](C x, C y) { return ArithOp<K>{}(x, y); });
}

template <typename T>
void neg_loop(const Tensor& out, const Tensor& a) {
  if constexpr (!std::is_same_v<T, bool>) run1<T, T>(out, a, [](compute_t<T> x) { return op_neg(x); });
}

template <typename T>
void conj_loop(const Tensor& out, const Tensor& a) {
  if constexpr (is_complex_v<T>) run1<T, T>(out, a, [](T x) { return std::conj(x); });
}

}  // namespace korvi::ew::arith_detail

#define KORVI_ARITH_LOOPS(K, T)                                                                              \
  template void korvi::ew::arith_detail::tensor_loop<korvi::ew::arith_detail::K, T>(                       \
      const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&);
#define KORVI_DTYPE_UNIT(T)                                                                               \
  KORVI_ARITH_LOOPS(kAdd, T)                                                                              \
  KORVI_ARITH_LOOPS(kSub, T)                                                                              \
  KORVI_ARITH_LOOPS(kMul, T)                                                                              \
  KORVI_ARITH_LOOPS(kDiv, T)                                                                              \
  KORVI_ARITH_LOOPS(kRSub, T)                                                                             \
  template void korvi::ew::arith_detail::neg_loop<T>(const korvi::Tensor&, const korvi::Tensor&);          \
  template void korvi::ew::arith_detail::conj_loop<T>(const korvi::Tensor&, const korvi::Tensor&);
