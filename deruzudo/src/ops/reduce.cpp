// Axis helpers, the reduction plan, and the sum family.
#include "korvi/ops/reduce.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "korvi/dispatch.h"
#include "accumulate.h"
#include "reduce_impl.h"

namespace korvi {

using reduce_detail::NoAux;
using reduce_detail::ReducePlan;
using korvi::op::check_dense;
using korvi::op::result_device;

int64_t wrap_axis(int64_t axis, int64_t ndim, const char* op) {
  const int64_t n = ndim == 0 ? 1 : ndim;
  if (axis < -n || axis >= n)
    RaiseIndexError(std::string(op) + ": axis " + std::to_string(axis) + " is out of range for a tensor of " +
                    std::to_string(ndim) + " dimensions");
  return axis < 0 ? axis + n : axis;
}

IntVec normalize_axes(const IntVec& axes, int64_t ndim, const char* op) {
  IntVec out;
  if (axes.empty()) {
    for (int64_t d = 0; d < ndim; ++d) out.push_back(d);
    return out;
  }
  for (int64_t a : axes) out.push_back(wrap_axis(a, ndim, op));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end())
    RaiseValueError(std::string(op) + ": an axis appears more than once in " + shape_to_string(axes));
  if (ndim == 0) out.clear();
  return out;
}

DType sum_result_dtype(DType d) { return is_integral(d, true) ? DType::Int64 : d; }

namespace reduce_detail {

ReducePlan make_reduce_plan(const Tensor& t, const IntVec& axes, bool keepdims, bool logical_order) {
  ReducePlan pl;
  const IntVec& shape = t.shape();
  const IntVec& strides = t.strides();
  const size_t nd = shape.size();
  std::vector<bool> red(nd, false);
  for (int64_t a : axes) red[static_cast<size_t>(a)] = true;
  pl.keep_shape = shape;
  std::vector<std::pair<int64_t, int64_t>> rdims;  // (size, stride)
  for (size_t d = 0; d < nd; ++d) {
    if (red[d]) {
      pl.keep_shape[d] = 1;
      if (!keepdims) continue;
    }
    pl.out_shape.push_back(pl.keep_shape[d]);
  }
  pl.n_out = shape_numel(pl.keep_shape);
  pl.n_red = 1;
  for (size_t d = 0; d < nd; ++d) {
    if (red[d]) {
      pl.n_red *= shape[d];
      if (shape[d] != 1) rdims.emplace_back(shape[d], strides[d]);
    } else if (shape[d] != 1) {
      // Kept dims in their own order: the output's linear index walks them.
      if (!pl.ks.empty() && pl.kin.back() == strides[d] * shape[d]) {
        pl.ks.back() *= shape[d];
        pl.kin.back() = strides[d];
      } else {
        pl.ks.push_back(shape[d]);
        pl.kin.push_back(strides[d]);
      }
    }
  }
  if (!logical_order)
    std::stable_sort(rdims.begin(), rdims.end(),
                     [](const auto& a, const auto& b) { return std::llabs(a.second) > std::llabs(b.second); });
  for (const auto& [size, stride] : rdims) {
    if (!pl.rs.empty() && pl.rin.back() == stride * size) {
      pl.rs.back() *= size;
      pl.rin.back() = stride;
    } else {
      pl.rs.push_back(size);
      pl.rin.push_back(stride);
    }
  }
  return pl;
}

}  // namespace reduce_detail

namespace {

using korvi::op::sum_acc_t;

template <typename T, typename Out>
struct SumOp {
  using acc_t = sum_acc_t<T>;
  using aux_t = NoAux;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, NoAux) const { return static_cast<acc_t>(v); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, NoAux) const { return static_cast<Out>(a); }
};

}  // namespace

Tensor sum(const Tensor& t, const IntVec& axes, bool keepdims) {
  check_dense(t, "sum");
  const IntVec ax = normalize_axes(axes, t.ndim(), "sum");
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  const DType od = sum_result_dtype(t.dtype());
  Tensor out = Tensor::empty(pl.out_shape, od, result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using Out = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
    reduce_detail::run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<Out*>(out.getRawData()),
                              SumOp<T, Out>{});
  });
  return out;
}

Tensor sum(const Tensor& t) { return sum(t, {}, false); }

// ---- mean, variance, norms -----------------------------------------------------

namespace {

using korvi::op::moment_real_t;
using korvi::op::moment_t;
using korvi::op::real_of;

// Element type of a floating result: integers give float32, bfloat16 stays.
template <typename T>
using float_out_t = std::conditional_t<std::is_integral_v<T>, float, T>;
template <typename T>
using real_out_t = std::conditional_t<std::is_integral_v<T>, float, typename real_of<T>::type>;

template <typename T, typename Out>
struct MeanOp {
  using acc_t = sum_acc_t<T>;
  using aux_t = NoAux;
  int64_t n;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, NoAux) const { return static_cast<acc_t>(v); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, NoAux) const {
    using M = moment_t<T>;
    return static_cast<Out>(static_cast<M>(a) / static_cast<moment_real_t<T>>(n));
  }
};

template <typename R>
inline R squared_magnitude(R v) {
  return v * v;
}
template <typename R>
inline R squared_magnitude(std::complex<R> v) {
  return v.real() * v.real() + v.imag() * v.imag();
}

// Sum of |x - centre|^2 with a per-output centre, divided by `divisor`
// (sqrt taken for std).
template <typename T, typename Out>
struct CentredOp {
  using M = moment_t<T>;
  using acc_t = moment_real_t<T>;
  using aux_t = M;
  int64_t divisor;
  bool take_sqrt;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, const M& c) const { return squared_magnitude(static_cast<M>(v) - c); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, const M&) const {
    if (divisor <= 0) return static_cast<Out>(std::numeric_limits<acc_t>::quiet_NaN());
    const acc_t v = a / static_cast<acc_t>(divisor);
    return static_cast<Out>(take_sqrt ? std::sqrt(v) : v);
  }
};

template <typename T, typename Out>
struct SquareSumOp {
  using acc_t = moment_real_t<T>;
  using aux_t = NoAux;
  bool take_sqrt;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, NoAux) const { return squared_magnitude(static_cast<moment_t<T>>(v)); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, NoAux) const { return static_cast<Out>(take_sqrt ? std::sqrt(a) : a); }
};

Tensor mean_impl(const Tensor& t, const IntVec& axes, bool keepdims) {
  check_dense(t, "mean");
  const IntVec ax = normalize_axes(axes, t.ndim(), "mean");
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, floating_result_dtype(t.dtype()), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using Out = float_out_t<T>;
    reduce_detail::run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<Out*>(out.getRawData()),
                              MeanOp<T, Out>{pl.n_red});
  });
  return out;
}

Tensor moment_impl(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased, bool take_sqrt,
                   const char* op) {
  check_dense(t, op);
  const IntVec ax = normalize_axes(axes, t.ndim(), op);
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, real_dtype(floating_result_dtype(t.dtype())), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using M = moment_t<T>;
    using Out = real_out_t<T>;
    const T* in = static_cast<const T*>(t.getRawData());
    // Two passes: the means first, then the centred squares around them.
    std::vector<M> centre(static_cast<size_t>(pl.n_out));
    reduce_detail::run_reduce(pl, in, centre.data(), MeanOp<T, M>{pl.n_red});
    const CentredOp<T, Out> cop{pl.n_red - (unbiased ? 1 : 0), take_sqrt};
    reduce_detail::run_reduce(pl, in, static_cast<Out*>(out.getRawData()), cop, centre.data());
  });
  return out;
}

Tensor square_sum_impl(const Tensor& t, const IntVec& axes, bool keepdims, bool take_sqrt) {
  check_dense(t, "l2_norm");
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, axes, keepdims, false);
  Tensor out = Tensor::empty(pl.out_shape, real_dtype(floating_result_dtype(t.dtype())), result_device(t), false);
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using Out = real_out_t<T>;
    reduce_detail::run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<Out*>(out.getRawData()),
                              SquareSumOp<T, Out>{take_sqrt});
  });
  return out;
}

}  // namespace

Tensor mean(const Tensor& t) { return mean_impl(t, {}, false); }
Tensor mean(const Tensor& t, const IntVec& axes, bool keepdims) { return mean_impl(t, axes, keepdims); }

Tensor var(const Tensor& t, bool unbiased) { return moment_impl(t, {}, false, unbiased, false, "var"); }
Tensor var(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased) {
  return moment_impl(t, axes, keepdims, unbiased, false, "var");
}
Tensor stddev(const Tensor& t, bool unbiased) { return moment_impl(t, {}, false, unbiased, true, "std"); }
Tensor stddev(const Tensor& t, const IntVec& axes, bool keepdims, bool unbiased) {
  return moment_impl(t, axes, keepdims, unbiased, true, "std");
}

Tensor l2_norm(const Tensor& t) {
  check_dense(t, "l2_norm");
  return square_sum_impl(t, normalize_axes({}, t.ndim(), "l2_norm"), false, true);
}

std::vector<Tensor> l2_norm(const Tensor& t, int64_t axis, bool keepdims) {
  check_dense(t, "l2_norm");
  const IntVec ax = normalize_axes({wrap_axis(axis, t.ndim(), "l2_norm")}, t.ndim(), "l2_norm");
  Tensor squares = square_sum_impl(t, ax, keepdims, false);
  Tensor norm = Tensor::empty(squares.shape(), squares.dtype(), squares.device(), false);
  dispatch_floating(squares.dtype(), "l2_norm", [&](auto tag) {
    using R = typename decltype(tag)::type;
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

Tensor l2_norm_grad(const Tensor& x, const Tensor& out_grad, const Tensor& square_sum, int64_t axis) {
  korvi::op::check_operands("l2_norm_grad", {&x, &out_grad, &square_sum});
  const int64_t nd = x.ndim();
  const int64_t ax = wrap_axis(axis, nd, "l2_norm_grad");
  IntVec keep = x.shape();
  if (nd > 0) keep[ax] = 1;
  // Accept the reduced tensors with or without the reduced axis; they must
  // have the norm's shape exactly, not merely broadcast to it.
  auto as_keep = [&](const Tensor& g, const char* what) {
    IntVec shape = g.shape(), strides = g.strides();
    if (nd > 0 && g.ndim() == nd - 1) {
      shape.insert(shape.begin() + ax, 1);
      strides.insert(strides.begin() + ax, 0);
    }
    if (shape != keep)
      RaiseValueError(std::string("l2_norm_grad: ") + what + " of shape " + shape_to_string(g.shape()) +
                      " does not match the norm's shape " + shape_to_string(keep));
    return g.as_strided_raii(shape, strides, g.StorageOffset());
  };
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
    ElementLoop loop(out, {&xs, &g, &ss});
    loop.run([&](char** p, const int64_t* s, int64_t n) {
      for (int64_t i = 0; i < n; ++i) {
        const C xv = static_cast<C>(*reinterpret_cast<const T*>(p[1] + i * s[1]));
        const C gv = static_cast<C>(*reinterpret_cast<const T*>(p[2] + i * s[2]));
        const RC sq = static_cast<RC>(*reinterpret_cast<const R*>(p[3] + i * s[3]));
        const C r = sq > RC(0) ? gv * xv / static_cast<C>(std::sqrt(sq)) : C(0);
        *reinterpret_cast<T*>(p[0] + i * s[0]) = static_cast<T>(r);
      }
    });
  });
  return out;
}

Tensor sum_to_shape(const Tensor& t, const IntVec& shape) {
  check_dense(t, "sum_to_shape");
  shape_numel(shape);  // rejects negative extents
  const IntVec& ts = t.shape();
  bool ok = shape.size() <= ts.size();
  IntVec axes;
  const size_t lead = ok ? ts.size() - shape.size() : 0;
  for (size_t d = 0; ok && d < ts.size(); ++d) {
    if (d < lead) {
      axes.push_back(static_cast<int64_t>(d));
    } else if (shape[d - lead] != ts[d]) {
      if (shape[d - lead] == 1) axes.push_back(static_cast<int64_t>(d));
      else ok = false;
    }
  }
  if (!ok)
    RaiseValueError("sum_to_shape: shape " + shape_to_string(shape) + " does not broadcast to " +
                    shape_to_string(ts));
  // The result keeps t's dtype (integer sums would otherwise widen to int64).
  Tensor r = axes.empty() ? t.clone_raii() : sum(t, axes, true);
  if (r.dtype() != t.dtype()) r = r.to_dtype_raii(t.dtype());
  // r is contiguous with shape's elements: give it shape's extents.
  return Tensor::from_storage(r.getStorage(), shape, contiguous_strides(shape), r.StorageOffset(), r.dtype());
}

}  // namespace korvi
