// Differentiable sums, softmax, log-softmax, cumulative sums and norms.
#include <algorithm>

#include "formula.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// g with the reduced axes of `in_shape` put back as extent 1.
Tensor keep_reduced(const Tensor& g, const IntVec& in_shape, const IntVec& axes, bool keepdims) {
  if (keepdims) return g;
  IntVec kshape = in_shape;
  for (int64_t a : axes) kshape[a] = 1;
  return functions::reshape(g, std::vector<long long>(kshape.begin(), kshape.end()));
}

}  // namespace

namespace {

IntVec all_axes(const IntVec& shape) {
  IntVec axes(shape.size());
  for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int64_t>(i);
  return axes;
}

}  // namespace

// gy of a sum of x (of `shape`) over `axes` (normalised) -> gy spread back
// over them.
Tensor sum_backward(const Tensor& gy, const IntVec& shape, const IntVec& axes, bool keepdims) {
  if (shape.empty()) return functions::reshape(gy, {});
  if (gy.ndim() == 0) return functions::expand(gy, shape);  // every axis, no kept ones: nothing to put back
  return functions::expand(keep_reduced(gy, shape, axes, keepdims), shape);
}

Tensor sum(const Tensor& x) {
  return recorded("SumBackward0", {x}, korvi::sum(x), {}, false,
                  [shape = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {sum_backward(g[0], shape, all_axes(shape), false)};
                  });
}

Tensor reduce_sum(const Tensor& x, std::vector<int> axes, bool keepdims) {
  x.checked_meta("sum");
  const IntVec ax(axes.begin(), axes.end());
  const IntVec norm = normalize_axes(ax, x.ndim(), "sum");
  return recorded("SumBackward1", {x}, korvi::sum(x, ax, keepdims), {}, false,
                  [shape = x.shape(), norm, keepdims](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {sum_backward(g[0], shape, norm, keepdims)};
                  });
}

// gy, y = softmax(x) (same shape) -> y * (gy - sum(gy * y, axis)): the fused
// kernel, or the composite when a graph of the gradient is wanted.
Tensor softmax_backward(const Tensor& gy, const Tensor& y, int64_t axis) {
  if (!graph_wanted({&gy, &y})) return korvi::softmax_backward(gy, y, axis);
  const int a = static_cast<int>(wrap_axis(axis, y.ndim(), "softmax_backward"));
  const Tensor dot = functions::reduce_sum(functions::mul(gy, y), {a}, true);
  return functions::mul(y, functions::sub(gy, dot));
}

Tensor softmax(const Tensor& x, int axis) {
  return recorded("SoftmaxBackward0", {x}, korvi::softmax(x, axis), {}, true,
                  [axis](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::softmax_backward(g[0], s[0], axis)};
                  });
}

// gy, y = log_softmax(x) (same shape), axis in range -> gy - exp(y) * sum(gy, axis):
// the fused kernel (sums in double), or the composite when a graph of the
// gradient is wanted or the operands are not its (shapes that broadcast, a
// 0-d output, complex values).
Tensor log_softmax_backward(const Tensor& gy, const Tensor& y, int64_t axis) {
  if (!graph_wanted({&gy, &y}) && y.ndim() > 0 && gy.shape() == y.shape() && !is_complex(gy.dtype()) &&
      !is_complex(y.dtype()))
    return korvi::log_softmax_backward(gy, y, axis);
  const Tensor total = y.ndim() == 0 ? gy : functions::reduce_sum(gy, {static_cast<int>(axis)}, true);
  return functions::sub(gy, functions::mul(functions::exp(y), total));
}

Tensor log_softmax(const Tensor& x, long long axis) {
  return recorded("LogSoftmaxBackward0", {x}, korvi::log_softmax(x, axis), {}, true,
                  [axis](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::log_softmax_backward(g[0], s[0], wrap_axis(axis, s[0].ndim(), "log_softmax"))};
                  });
}

// gy (any), axis in range -> the running sum of gy from the other end (the
// adjoint of a running sum); a 0-d gy is its own gradient.
Tensor cumsum_backward(const Tensor& gy, int64_t axis) {
  if (gy.ndim() == 0) return gy;
  const int a = static_cast<int>(axis);
  return functions::flip(functions::cumsum(functions::flip(gy, {a}), a), {a});
}

Tensor cumsum(const Tensor& x, long long axis) {
  return recorded("CumsumBackward0", {x}, korvi::cumsum(x, axis), {}, false,
                  [axis, nd = x.ndim()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    if (nd == 0) return {g[0]};
                    return {functions::cumsum_backward(g[0], wrap_axis(axis, nd, "cumsum"))};
                  });
}

namespace {

// g * x / n, and 0 where n is 0 (g and n broadcast against x).
Tensor norm_grad(const Tensor& x, const Tensor& g, const Tensor& n) {
  const Tensor zero = constant(Scalar(0), n.dtype(), n.device());
  const Tensor q = functions::where(korvi::equal(n, zero), zero, functions::div(g, n));
  return functions::mul(x, q);
}

}  // namespace

Tensor l2_norm(const Tensor& x) {
  return recorded("NormBackward0", {x}, korvi::l2_norm(x), {x}, true,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {norm_grad(s[0], g[0], s[1])};
                  });
}

Tensor l2_norm(const Tensor& x, int axis, bool keepdims) {
  x.checked_meta("l2_norm");
  const int64_t a = wrap_axis(axis, x.ndim(), "l2_norm");
  Tensor n = korvi::l2_norm(x, axis, keepdims)[0];
  return recorded("NormBackward1", {x}, std::move(n), {x}, true,
                  [a, keepdims](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    const IntVec& shape = s[0].shape();
                    if (shape.empty()) return {norm_grad(s[0], g[0], s[1])};
                    return {norm_grad(s[0], keep_reduced(g[0], shape, {a}, keepdims),
                                      keep_reduced(s[1], shape, {a}, keepdims))};
                  });
}

Tensor square_sum(const Tensor& a, const Tensor& b) {
  const Tensor d = functions::sub(a, b);
  if (is_complex(d.dtype())) return functions::sum(functions::real(functions::mul(d, functions::conj(d))));
  return functions::sum(functions::square(d));
}

namespace {

IntVec checked_axes(const Tensor& x, const std::vector<int>& axes, const char* op) {
  x.checked_meta(op);
  return normalize_axes(IntVec(axes.begin(), axes.end()), x.ndim(), op);
}

// Number of elements each output of a reduction over `norm` gathers.
int64_t group_size(const IntVec& shape, const IntVec& norm) {
  int64_t n = 1;
  for (int64_t a : norm) n *= shape.empty() ? 1 : shape[a];
  return n;
}

// max / min as a gather at the first extremal position: the reduced axes are
// moved last and merged, argmax / argmin picks one position per group.
Tensor extremum(const Tensor& x, const std::vector<int>& axes, bool keepdims, bool is_max) {
  const char* op = is_max ? "max" : "min";
  const IntVec norm = checked_axes(x, axes, op);
  if (x.ndim() == 0) return functions::copy(x);
  const IntVec& shape = x.shape();
  std::vector<bool> reduced(shape.size(), false);
  for (int64_t a : norm) reduced[a] = true;
  std::vector<int> perm;
  std::vector<long long> grouped;
  IntVec out_shape;
  long long r = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (reduced[d]) {
      r *= shape[d];
      if (keepdims) out_shape.push_back(1);
    } else {
      perm.push_back(static_cast<int>(d));
      grouped.push_back(shape[d]);
      out_shape.push_back(shape[d]);
    }
  }
  for (int64_t a : norm) perm.push_back(static_cast<int>(a));
  grouped.push_back(r);
  bool identity = true;
  for (size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == static_cast<int>(i);
  const Tensor xg = functions::reshape(identity ? x : functions::permute(x, perm), grouped);
  const int64_t last = static_cast<int64_t>(grouped.size()) - 1;
  const Tensor plain = xg.detach();
  const Tensor idx = is_max ? korvi::argmax(plain, {last}, true) : korvi::argmin(plain, {last}, true);
  return functions::reshape(functions::gather(xg, idx, last), std::vector<long long>(out_shape.begin(), out_shape.end()));
}

}  // namespace

Tensor max(const Tensor& x, const std::vector<int>& axes, bool keepdims) { return extremum(x, axes, keepdims, true); }
Tensor min(const Tensor& x, const std::vector<int>& axes, bool keepdims) { return extremum(x, axes, keepdims, false); }

Tensor reduce_mean(const Tensor& x, const std::vector<int>& axes, bool keepdims) {
  const IntVec norm = checked_axes(x, axes, "mean");
  Tensor out = korvi::mean(x, IntVec(axes.begin(), axes.end()), keepdims);
  return recorded("MeanBackward1", {x}, std::move(out), {}, false,
                  [shape = x.shape(), norm, keepdims](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {mean_backward(g[0], shape, norm, keepdims)};
                  });
}

// gy of a mean over `axes` (normalised) -> gy / n spread back over them (n
// the group size; an empty group spreads over nothing).
Tensor mean_backward(const Tensor& gy, const IntVec& shape, const IntVec& axes, bool keepdims) {
  const int64_t n = group_size(shape, axes);
  return sum_backward(functions::div(gy, Scalar(static_cast<double>(n > 0 ? n : 1))), shape, axes, keepdims);
}

Tensor mean_backward(const Tensor& gy, const IntVec& shape) { return mean_backward(gy, shape, all_axes(shape), false); }

Tensor mean(const Tensor& x) {
  x.checked_meta("mean");
  return recorded("MeanBackward0", {x}, korvi::mean(x), {}, false,
                  [shape = x.shape()](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {mean_backward(g[0], shape)};
                  });
}

namespace {

// The first element of each group of x over `axes` (normalised, every group
// non-empty), with the reduced axes kept as extent 1: a plain copy.
Tensor group_first(const Tensor& x, const IntVec& axes) {
  const Tensor plain = x.detach();
  IntVec kshape = plain.shape();
  for (int64_t a : axes) kshape[a] = 1;
  return korvi::as_strided(plain, kshape, plain.strides(), plain.StorageOffset()).clone_raii();
}

// (x - mean) * k * scale / d spread back over the reduced axes: d = n - 1
// when unbiased, else n. d/dx sum|x - m|^2 / d = 2 (x - m) / d: the mean's
// own term sums to zero.
Tensor centred_times(const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased, const Tensor& k,
                     double scale, const char* op) {
  const IntVec norm = checked_axes(x, axes, op);
  const double d = static_cast<double>(group_size(x.shape(), norm)) - (unbiased ? 1.0 : 0.0);
  // Shifted by one of each group's own values (a constant of the graph, so
  // the derivative is unchanged), as the forward is: a group of equal values
  // then has centred values of exactly 0 and gets a zero gradient, where a
  // rounded mean (0.1 repeated n times) would leave about 1e-17 on each.
  const Tensor xs = group_size(x.shape(), norm) > 0 ? functions::sub(x, group_first(x, norm)) : x;
  const Tensor centred = functions::sub(xs, functions::reduce_mean(xs, axes, true));
  Tensor gk = functions::mul(k, Scalar(scale / d));
  if (!x.shape().empty()) gk = keep_reduced(gk, x.shape(), norm, keepdims);
  return functions::mul(centred, gk);
}

}  // namespace

// gy of var(x, axes, keepdims, unbiased) -> 2 gy (x - mean) / d
Tensor var_backward(const Tensor& gy, const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased) {
  return centred_times(x, axes, keepdims, unbiased, gy, 2.0, "var");
}

Tensor var(const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased) {
  checked_axes(x, axes, "var");
  Tensor out = korvi::var(x, IntVec(axes.begin(), axes.end()), keepdims, unbiased);
  return recorded("VarBackward0", {x}, std::move(out), {x}, false,
                  [axes, keepdims, unbiased](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {var_backward(g[0], s[0], axes, keepdims, unbiased)};
                  });
}

// gy of sd = std(x, axes, keepdims, unbiased) -> gy (x - mean) / (d sd). A
// group of equal values has std 0 and gets a zero gradient (torch's choice):
// an infinite one would turn every parameter upstream of a constant feature
// into NaN.
Tensor std_backward(const Tensor& gy, const Tensor& x, const Tensor& sd, const std::vector<int>& axes, bool keepdims,
                    bool unbiased) {
  const Tensor flat = korvi::equal(sd, constant(Scalar(0), sd.dtype(), sd.device()));
  const Tensor safe = functions::where(flat, constant(Scalar(1), sd.dtype(), sd.device()), sd);
  const Tensor k = functions::where(flat, constant(Scalar(0), gy.dtype(), gy.device()), functions::div(gy, safe));
  return centred_times(x, axes, keepdims, unbiased, k, 1.0, "std");
}

Tensor stddev(const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased) {
  checked_axes(x, axes, "std");
  // The kernel's own square root, taken before the one rounding to the
  // result dtype: sqrt of a variance already rounded to bfloat16 rounds twice.
  Tensor out = korvi::stddev(x, IntVec(axes.begin(), axes.end()), keepdims, unbiased);
  return recorded("StdBackward0", {x}, std::move(out), {x}, true,
                  [axes, keepdims, unbiased](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {std_backward(g[0], s[0], s[1], axes, keepdims, unbiased)};
                  });
}

// gy (one element) of trace(x, offset), x of `shape` (2-d) -> gy on that
// diagonal, zeros elsewhere: the fused kernel, or the adjoint of
// sum(diagonal(x)) when a graph is wanted.
Tensor trace_backward(const Tensor& gy, const IntVec& shape, int64_t offset) {
  if (!graph_wanted({&gy})) return korvi::trace_grad(gy, shape, offset);
  const int64_t rows = shape[0], cols = shape[1];
  const int64_t len = offset >= 0 ? std::max<int64_t>(0, std::min(rows, cols - offset))
                                  : std::max<int64_t>(0, std::min(rows + offset, cols));
  return functions::diagonal_embed(functions::expand(functions::reshape(gy, {}), IntVec{len}), shape, offset, 0, 1);
}

Tensor trace(const Tensor& x, int offset) {
  x.checked_meta("trace");
  if (x.ndim() != 2)
    RaiseValueError("trace needs a 2-D tensor, got shape " + shape_to_string(x.shape()));
  return recorded("TraceBackward0", {x}, korvi::sum(korvi::diagonal(x, offset, 0, 1)), {}, false,
                  [shape = x.shape(), offset](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {trace_backward(g[0], shape, offset)};
                  });
}

}  // namespace korvi::autograd::functions
