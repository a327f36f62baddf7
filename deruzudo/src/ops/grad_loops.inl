// The loops of grad_loops.h; deruzudo/CMakeLists.txt compiles them in one
// unit per dtype (with the options of elementwise_grad.cpp).
#include <cmath>

#include "elementwise_math.h"
#include "grad_loops.h"

namespace korvi::ew {

template <typename T>
void grad_loop(GradFn f, const Tensor& out, const Tensor& g, const Tensor& x) {
  using C = compute_t<T>;
  if constexpr (!std::is_integral_v<T>) {
    auto run = [&](auto deriv) {
      run2<T, T, T>(out, g, x, [deriv](C gv, C xv) { return op_mul(gv, cj(deriv(xv))); });
    };
    switch (f) {
      case GradFn::Sigmoid:
        run([](C y) { return op_mul(y, C(1) - y); });
        break;
      case GradFn::Silu:
        run([](C v) {
          C s;
          if constexpr (is_complex_v<C>) s = complex_sigmoid(v);
          else s = C(1) / (C(1) + std::exp(-v));
          return op_mul(s, C(1) + op_mul(v, C(1) - s));
        });
        break;
      case GradFn::Sqrt:
        run([](C v) { return op_div(C(1), op_mul(C(2), std::sqrt(v))); });
        break;
      case GradFn::Tan:
        run([](C v) {
          const C t = std::tan(v);
          return C(1) + op_mul(t, t);
        });
        break;
    }
  }
}

template <typename T>
void clamp_grad_loop(const Tensor& out, const Tensor& g, const Tensor& x, const Scalar& lo, const Scalar& hi) {
  using C = compute_t<T>;
  if constexpr (is_complex_v<C>) {
    using R = typename C::value_type;
    const R l = lo.template to<R>(), h = hi.template to<R>();
    run2<T, T, T>(out, g, x, [l, h](C gv, C xv) { return (xv.real() >= l && xv.real() <= h) ? gv : C(0); });
  } else {
    const C l = lo.template to<C>(), h = hi.template to<C>();
    run2<T, T, T>(out, g, x, [l, h](C gv, C xv) { return (xv >= l && xv <= h) ? gv : C(0); });
  }
}

template <typename T>
void pow_scalar_grad_loop(const Tensor& out, const Tensor& g, const Tensor& x, const Scalar& exponent) {
  using C = compute_t<T>;
  if constexpr (!std::is_integral_v<T>) {
    const C e = exponent.template to<C>();
    run2<T, T, T>(out, g, x, [e](C gv, C xv) {
      C d;
      if constexpr (is_complex_v<C>) d = op_mul(e, std::pow(xv, e - C(1)));
      else d = e * std::pow(xv, e - C(1));
      return op_mul(gv, cj(d));
    });
  }
}

}  // namespace korvi::ew

#define KORVI_DTYPE_UNIT(T)                                                                                   \
  template void korvi::ew::grad_loop<T>(korvi::ew::GradFn, const korvi::Tensor&, const korvi::Tensor&,         \
                                        const korvi::Tensor&);                                                \
  template void korvi::ew::clamp_grad_loop<T>(const korvi::Tensor&, const korvi::Tensor&, const korvi::Tensor&, \
                                              const korvi::Scalar&, const korvi::Scalar&);                    \
  template void korvi::ew::pow_scalar_grad_loop<T>(const korvi::Tensor&, const korvi::Tensor&,                 \
                                                   const korvi::Tensor&, const korvi::Scalar&);
