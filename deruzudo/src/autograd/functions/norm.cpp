// Differentiable normalisations. The first-order gradient comes from the
// fused backward kernels; a pass that creates a graph takes the same gradient
// written with differentiable functions (statistics recomputed from x), so
// the second derivative exists.
#include "korvi/ops/norm.h"

#include <array>

#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

struct Normalized {
  Tensor xhat, rstd;
};

// xhat = (x - mean) * rstd with statistics over `axes` (kept), M elements each.
Normalized normalize(const Tensor& x, const std::vector<int>& axes, int64_t M, double eps) {
  const Scalar inv(1.0 / double(M));
  const Tensor mean = functions::mul(functions::reduce_sum(x, axes, true), inv);
  const Tensor xc = functions::sub(x, mean);
  const Tensor var = functions::mul(functions::reduce_sum(functions::square(xc), axes, true), inv);
  const Tensor rstd = functions::pow_scalar(functions::add(var, Scalar(eps)), Scalar(-0.5));
  return {functions::mul(xc, rstd), rstd};
}

// The input gradient of xhat for gxhat = dL/dxhat: rstd (gxhat - mean(gxhat) - xhat mean(gxhat xhat)).
Tensor input_grad(const Tensor& gxhat, const Normalized& n, const std::vector<int>& axes, int64_t M) {
  const Scalar inv(1.0 / double(M));
  const Tensor a = functions::mul(functions::reduce_sum(gxhat, axes, true), inv);
  const Tensor b = functions::mul(functions::reduce_sum(functions::mul(gxhat, n.xhat), axes, true), inv);
  return functions::mul(n.rstd, functions::sub(functions::sub(gxhat, a), functions::mul(n.xhat, b)));
}

std::vector<int> range_axes(int64_t from, int64_t to) {
  std::vector<int> v;
  for (int64_t i = from; i < to; ++i) v.push_back(int(i));
  return v;
}

std::vector<int> all_but_channel(int64_t ndim) {
  std::vector<int> v{0};
  for (int64_t i = 2; i < ndim; ++i) v.push_back(int(i));
  return v;
}

// A (C) parameter as (1, C, 1, ...) for an input of rank nd.
Tensor channel_view(const Tensor& p, int64_t nd) {
  std::vector<long long> s(size_t(nd), 1);
  s[1] = p.shape()[0];
  return functions::reshape(p, s);
}

// gy * w for a (C) weight of an (N, C, ...) input; gy without a weight.
Tensor channel_scaled(const Tensor& gy, const Tensor& w) {
  return w.defined() ? functions::mul(gy, channel_view(w, gy.ndim())) : gy;
}

// The composite's gradients: gx as given, gw = sum(gy xhat) and gb = sum(gy)
// over `red`, each only where needed.
std::tuple<Tensor, Tensor, Tensor> with_affine(Tensor gx, const Tensor& gy, const Tensor& xhat,
                                               const std::vector<int>& red, const std::array<bool, 3>& needs) {
  return {std::move(gx), needs[1] ? functions::reduce_sum(functions::mul(gy, xhat), red, false) : Tensor(),
          needs[2] ? functions::reduce_sum(gy, red, false) : Tensor()};
}

// The fused kernel's (gx, gw, gb), each only where needed.
std::tuple<Tensor, Tensor, Tensor> wanted(std::tuple<Tensor, Tensor, Tensor> grads, const std::array<bool, 3>& needs) {
  auto& [gx, gw, gb] = grads;
  return {maybe(needs[0], gx), maybe(needs[1], gw), maybe(needs[2], gb)};
}

// Records y of a norm's forward (y, mean, rstd) with x, w and the statistics
// saved; the formula is one call of backward(gy, x, mean, rstd, w, needs).
template <typename Backward>
std::tuple<Tensor, Tensor, Tensor> recorded_norm(const char* name, std::tuple<Tensor, Tensor, Tensor> forward,
                                                 const Tensor& x, const Tensor& w, const Tensor& b, Backward backward) {
  auto [y, mean, rstd] = std::move(forward);
  y = recorded(name, {x, w, b}, std::move(y), {x, w, mean, rstd}, false,
               [backward](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                 const std::array<bool, 3> want{needs[0], needs[1], needs[2]};
                 auto [gx, gw, gb] = backward(g[0], s[0], s[2], s[3], s[1], want);
                 return {gx, gw, gb};
               });
  return {y, mean, rstd};
}

}  // namespace

// gy, x, the saved statistics mean and rstd, w (may be undefined) ->
// {gx, gw, gb}, each only when needed: the fused kernel, or, when a graph of
// the gradient is wanted, the same gradient written with differentiable
// functions (statistics recomputed from x).
std::tuple<Tensor, Tensor, Tensor> layer_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean,
                                                       const Tensor& rstd, const Tensor& w,
                                                       const std::vector<long long>& normalized_shape, double eps,
                                                       const std::array<bool, 3>& needs) {
  if (!graph_wanted({&gy, &x, &w}))
    return wanted(korvi::layer_norm_backward(gy, x, mean, rstd, w, normalized_shape), needs);
  const int64_t k = int64_t(normalized_shape.size());
  const std::vector<int> axes = range_axes(x.ndim() - k, x.ndim());
  int64_t M = 1;
  for (long long d : normalized_shape) M *= d;
  const Normalized n = normalize(x, axes, M, eps);
  const Tensor gxhat = w.defined() ? functions::mul(gy, w) : gy;
  return with_affine(needs[0] ? input_grad(gxhat, n, axes, M) : Tensor(), gy, n.xhat, range_axes(0, x.ndim() - k),
                     needs);
}

std::tuple<Tensor, Tensor, Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                              const std::vector<long long>& normalized_shape, float eps) {
  const double e = eps;
  return recorded_norm("NativeLayerNormBackward0", korvi::layer_norm(x, weight, bias, normalized_shape, eps), x, weight,
                       bias, [normalized_shape, e](const Tensor& gy, const Tensor& xs, const Tensor& mean,
                                                   const Tensor& rstd, const Tensor& w, const std::array<bool, 3>& n) {
                         return layer_norm_backward(gy, xs, mean, rstd, w, normalized_shape, e, n);
                       });
}

// As layer_norm_backward, statistics per (sample, group).
std::tuple<Tensor, Tensor, Tensor> group_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean,
                                                       const Tensor& rstd, const Tensor& w, int groups, double eps,
                                                       const std::array<bool, 3>& needs) {
  if (!graph_wanted({&gy, &x, &w})) return wanted(korvi::group_norm_backward(gy, x, mean, rstd, w, groups), needs);
  const long long N = x.shape()[0];
  const int64_t M = x.numel() / std::max<int64_t>(N * groups, 1);
  const std::vector<long long> rs{N, groups, -1};
  const Normalized n = normalize(functions::reshape(x, rs), {2}, M, eps);
  const Tensor xhat = functions::reshape(n.xhat, as_ll(x.shape()));
  Tensor gx;
  if (needs[0])
    gx = functions::reshape(input_grad(functions::reshape(channel_scaled(gy, w), rs), n, {2}, M), as_ll(x.shape()));
  return with_affine(std::move(gx), gy, xhat, all_but_channel(x.ndim()), needs);
}

std::tuple<Tensor, Tensor, Tensor> group_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, int groups,
                                              float eps) {
  const double e = eps;
  return recorded_norm("NativeGroupNormBackward0", korvi::group_norm(x, weight, bias, groups, eps), x, weight, bias,
                       [groups, e](const Tensor& gy, const Tensor& xs, const Tensor& mean, const Tensor& rstd,
                                   const Tensor& w, const std::array<bool, 3>& n) {
                         return group_norm_backward(gy, xs, mean, rstd, w, groups, e, n);
                       });
}

// As layer_norm_backward, statistics per channel; in evaluation mode mean and
// rstd are the running statistics the forward used (constants).
std::tuple<Tensor, Tensor, Tensor> batch_norm_backward(const Tensor& gy, const Tensor& x, const Tensor& mean,
                                                       const Tensor& rstd, const Tensor& w, bool training, double eps,
                                                       const std::array<bool, 3>& needs) {
  if (!graph_wanted({&gy, &x, &w})) return wanted(korvi::batch_norm_backward(gy, x, mean, rstd, w, training), needs);
  const std::vector<int> red = all_but_channel(x.ndim());
  const int64_t M = x.numel() / std::max<int64_t>(x.shape()[1], 1);
  Normalized n;
  if (training) {
    n = normalize(x, red, M, eps);
  } else {
    n.rstd = channel_view(rstd, x.ndim());
    n.xhat = functions::mul(functions::sub(x, channel_view(mean, x.ndim())), n.rstd);
  }
  const Tensor gxhat = channel_scaled(gy, w);
  Tensor gx;
  if (needs[0]) gx = training ? input_grad(gxhat, n, red, M) : functions::mul(gxhat, n.rstd);
  return with_affine(std::move(gx), gy, n.xhat, red, needs);
}

std::tuple<Tensor, Tensor, Tensor> batch_norm(const Tensor& x, const Tensor& running_mean, const Tensor& running_var,
                                              const Tensor& weight, const Tensor& bias, bool training,
                                              double momentum, double eps) {
  for (const Tensor* r : {&running_mean, &running_var})
    if (r->defined() && r->requires_grad() && training)
      RaiseValueError("batch_norm: the running statistics are updated in place and cannot require gradients");
  return recorded_norm("NativeBatchNormBackward0",
                       korvi::batch_norm(x, running_mean, running_var, weight, bias, training, momentum, eps), x,
                       weight, bias,
                       [training, eps](const Tensor& gy, const Tensor& xs, const Tensor& mean, const Tensor& rstd,
                                       const Tensor& w, const std::array<bool, 3>& n) {
                         return batch_norm_backward(gy, xs, mean, rstd, w, training, eps, n);
                       });
}

}  // namespace korvi::autograd::functions
