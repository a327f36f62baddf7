// The activation loops of activation_loops.h (the masks' loops are in
// mask_loops.inl); deruzudo/CMakeLists.txt compiles them in one unit per
// dtype.
#include <cmath>

#include "activation_loops.h"
#include "elementwise_common.h"

namespace korvi::act {

using namespace ew;

namespace {

template <typename C>
inline C normal_cdf(C v) {
  return C(0.5) * (C(1) + std::erf(v * C(0.70710678118654752440)));
}
template <typename C>
inline C normal_pdf(C v) {
  return C(0.39894228040143267794) * std::exp(C(-0.5) * v * v);
}

}  // namespace

template <typename T>
void act_loop(Act a, double param, const Tensor& out, const Tensor& x) {
  using C = compute_t<T>;
  if constexpr (!is_complex_v<T>) {
    auto run = [&](auto f) { run1<T, T>(out, x, f); };
    if (a == Act::Relu) {
      run([](C v) {
        if constexpr (std::is_same_v<C, bool>) return v;
        else return v > C(0) ? v : (v != v ? v : C(0));
      });
      return;
    }
    if constexpr (!std::is_integral_v<T>) {
      switch (a) {
        case Act::Relu: break;
        case Act::Gelu: run([](C v) { return v * normal_cdf(v); }); break;
        case Act::GeluDerivative: run([](C v) { return normal_cdf(v) + v * normal_pdf(v); }); break;
        case Act::Softplus:
          // log(1 + e^x) = max(x, 0) + log1p(e^-|x|): e^-|x| never overflows.
          run([](C v) { return (v > C(0) ? v : C(0)) + std::log1p(std::exp(-std::abs(v))); });
          break;
        case Act::Softsign: run([](C v) { return v / (C(1) + std::abs(v)); }); break;
        case Act::HardSigmoid:
          run([](C v) {
            const C r = v / C(6) + C(0.5);
            return r < C(0) ? C(0) : (r > C(1) ? C(1) : r);  // NaN falls through both tests
          });
          break;
        case Act::LeakyRelu: run([slope = param](C v) { return v > C(0) ? v : static_cast<C>(slope) * v; }); break;
        case Act::Elu: run([alpha = param](C v) { return v > C(0) ? v : static_cast<C>(alpha) * std::expm1(v); }); break;
      }
    }
  }
}

template <typename T>
void atan2_loop(const Tensor& out, const Tensor& y, const Tensor& x) {
  if constexpr (!is_complex_v<T> && !std::is_integral_v<T>)
    run2<T, T, T>(out, y, x, [](compute_t<T> a, compute_t<T> b) { return std::atan2(a, b); });
}

}  // namespace korvi::act

#define KORVI_DTYPE_UNIT(T)                                                                                    \
  template void korvi::act::act_loop<T>(korvi::act::Act, double, const korvi::Tensor&, const korvi::Tensor&);   \
  template void korvi::act::atan2_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&);
