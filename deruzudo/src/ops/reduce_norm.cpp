// The L2 norms (whole tensor, and along one axis with the sums of squares
// the backward needs) and their gradient, over the reduction framework (the
// sums of squares compile one dtype a unit: reduce_moment_loops.inl).
#include <cmath>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/ops/reduce.h"
#include "accumulate.h"
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi {

using korvi::op::check_dense;
using korvi::op::real_of;
using korvi::op::result_device;
using reduce_detail::ReducePlan;

// ---- norms ---------------------------------------------------------------------

namespace {

// Takes axes already normalized by the caller, builds the plan, allocates a real floating output
// (the real part of floating_result_dtype of the input), and lets the per-dtype loop write the
// sums of |t|^2 or, with take_sqrt, their square roots.
Tensor square_sum_impl(const Tensor& t, const IntVec& axes, bool keepdims, bool take_sqrt) {
  check_dense(t, "l2_norm");
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, axes, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, real_dtype(floating_result_dtype(t.dtype())), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    reduce_detail::square_sum_loop<typename decltype(tag)::type>(pl, t, out, take_sqrt);
  });
  return out;
}

}  // namespace

Tensor l2_norm(const Tensor& t) {
  check_dense(t, "l2_norm");
  // Empty axes normalize to every dimension, so this is the norm of the whole tensor, with the
  // square root taken inside the loop.
  return square_sum_impl(t, normalize_axes({}, t.ndim(), "l2_norm"), false, true);
}

// The sums of squares are returned next to the norms so that l2_norm_grad can divide by their
// roots without reducing x again.
std::vector<Tensor> l2_norm(const Tensor& t, int64_t axis, bool keepdims) {
  check_dense(t, "l2_norm");
  // wrap_axis maps a negative axis to its index from the end, so -1 on a 3-D tensor reduces axis
  // 2.
  const IntVec ax = normalize_axes({wrap_axis(axis, t.ndim(), "l2_norm")}, t.ndim(), "l2_norm");
  Tensor squares = square_sum_impl(t, ax, keepdims, false);
  // Same shape and real dtype as the squares; the loop below fills it.
  Tensor norm = Tensor::empty(squares.shape(), squares.dtype(), squares.device(), false);
  dispatch_floating(squares.dtype(), "l2_norm", [&](auto tag) {
    using R = typename decltype(tag)::type;
    // The squares are always of a real dtype, so only this branch runs; the guard keeps std::sqrt
    // on complex R out of the instantiations that dispatch_floating also makes.
    if constexpr (!is_complex_v<R>) {
      // The norms are a small result: one plain loop over the fresh, contiguous
      // tensor of squares.
      const R* sq = static_cast<const R*>(squares.getRawData());
      R* out = static_cast<R*>(norm.getRawData());
      for (int64_t i = 0, n = squares.numel(); i < n; ++i) out[i] = std::sqrt(sq[i]);
    }
  });
  return {norm, squares};
}

// Each element of x gets out_grad * x / sqrt(square_sum) from its position along the reduced axis;
// where the sum of squares is zero the result is 0, not a division by zero.
Tensor l2_norm_grad(const Tensor& x, const Tensor& out_grad, const Tensor& square_sum, int64_t axis) {
  korvi::op::check_operands("l2_norm_grad", {&x, &out_grad, &square_sum});
  const int64_t nd = x.ndim();
  const int64_t ax = wrap_axis(axis, nd, "l2_norm_grad");
  IntVec keep = x.shape();
  // keep is x's shape with the reduced axis set to 1, the norm's shape under keepdims; a 0-d x
  // keeps its empty shape.
  if (nd > 0) keep[ax] = 1;
  // Accept the reduced tensors with or without the reduced axis; they must
  // have the norm's shape exactly, not merely broadcast to it.
  auto as_keep = [&](const Tensor& g, const char* what) {
    IntVec shape = g.shape(), strides = g.strides();
    // A tensor without the reduced axis gets it back with size 1 and stride 0: x [2,3,4], axis 1,
    // out_grad [2,4] becomes [2,1,4].
    if (nd > 0 && g.ndim() == nd - 1) {
      shape.insert(shape.begin() + ax, 1);
      strides.insert(strides.begin() + ax, 0);
    }
    if (shape != keep)
      RaiseValueError(std::string("l2_norm_grad: ") + what + " of shape " + shape_to_string(g.shape()) +
                      " does not match the norm's shape " + shape_to_string(keep));
    return g.as_strided_raii(shape, strides, g.StorageOffset());
  };
  // x and out_grad are computed in their promoted floating dtype; square_sum is converted to its
  // real counterpart.
  const DType rd = floating_result_dtype(promote_types(x.dtype(), out_grad.dtype()));
  Tensor g = as_keep(out_grad, "out_grad");
  Tensor ss = as_keep(square_sum, "reduce_square_sum");
  Tensor xs = x.dtype() == rd ? x : x.to_dtype_raii(rd);
  if (g.dtype() != rd) g = g.to_dtype_raii(rd);
  if (ss.dtype() != real_dtype(rd)) ss = ss.to_dtype_raii(real_dtype(rd));
  Tensor out = Tensor::empty(x.shape(), rd, result_device(x), false);
  dispatch_floating(rd, "l2_norm_grad", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    using R = typename real_of<T>::type;
    using RC = compute_t<R>;
    // p[0] is out and p[1], p[2], p[3] are xs, g and ss, in this order, each with its own byte
    // stride in s.
    ElementLoop loop(out, {&xs, &g, &ss});
    loop.run([&](char** p, const int64_t* s, int64_t n) {
      for (int64_t i = 0; i < n; ++i) {
        const C xv = static_cast<C>(*reinterpret_cast<const T*>(p[1] + i * s[1]));
        const C gv = static_cast<C>(*reinterpret_cast<const T*>(p[2] + i * s[2]));
        // The sum of squares is stored as the real R, even when T is complex.
        const RC sq = static_cast<RC>(*reinterpret_cast<const R*>(p[3] + i * s[3]));
        // For x = 3, out_grad = 1 and a square sum of 25 this gives 3 / 5 = 0.6.
        const C r = sq > RC(0) ? gv * xv / static_cast<C>(std::sqrt(sq)) : C(0);
        *reinterpret_cast<T*>(p[0] + i * s[0]) = static_cast<T>(r);
      }
    });
  });
  return out;
}

}  // namespace korvi
