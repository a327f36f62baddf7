// Sequence packing and padding with their gradients, the gradient of sorting
// and the gathering of batch-norm statistics (docs/runtime.md).
#include <algorithm>
#include <cmath>
#include <limits>

#include "pointer_args.h"
#include "korvi/ops/elementwise.h"
#include "../ops/op_plan.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"
#include "korvi/ops/shape.h"

namespace korvi {

using namespace runtime_detail;
namespace F = autograd::functions;

// The gradient is only right when `a` is the tensor that was sorted, with the same axis, order and
// stability. argsort of it then rebuilds the permutation the sort used.
Tensor* sort_grad(Tensor* a, Tensor* grad, int axis, bool descending, bool stable) {
  // The sorted values are gathered through the sorting permutation: their
  // gradient is the gather's.
  const Tensor& x = need(a, "sortgrad", "A");
  const Tensor& g = need(grad, "sortgrad", "grad");
  // The shapes must match exactly; no broadcasting is tried.
  if (g.shape() != x.shape())
    RaiseValueError("sortgrad: the gradient has shape " + shape_to_string(g.shape()) + ", the sorted tensor " +
                    shape_to_string(x.shape()));
  // A 0-d tensor has one element and sorting leaves it in place, so the gradient is g itself,
  // returned through clone_raii.
  if (x.ndim() == 0) return owned(g.clone_raii());
  // Example: x = [3, 1, 2] ascending gives idx = [1, 2, 0], and sorted = x[idx]. The backward of
  // that gather sends g[0] to x[1], g[1] to x[2] and g[2] to x[0].
  const Tensor idx = korvi::argsort(x, axis, descending, stable);
  Plain plain;
  return owned(F::gather_backward(g, idx, axis, x.shape()));
}

// pad_value is widened to double for the functional call. The first result is allocated by owned,
// so the caller owns it; the vector from the functional is moved out as the second result.
std::pair<Tensor*, std::vector<int>> pad_packed_sequence(Tensor* data, std::vector<int> batch_sizes, bool batch_first,
                                                         float pad_value, int total_length) {
  Plain plain;
  auto r = F::pad_packed_sequence_py(need(data, "pad_packed_sequence", "A"), batch_sizes, batch_first,
                                     static_cast<double>(pad_value), total_length);
  return {owned(std::move(r.first)), std::move(r.second)};
}

// Packs with gradient recording off. It returns a new owned tensor together with the vector the
// functional returns beside it.
std::pair<Tensor*, std::vector<int>> pack_padded_sequence(Tensor* x, std::vector<int> lengths, bool batch_first) {
  Plain plain;
  auto r = F::pack_padded_sequence_py(need(x, "pack_padded_sequence", "A"), lengths, batch_first);
  return {owned(std::move(r.first)), std::move(r.second)};
}

Tensor* pad_pack_sequence_grad(Tensor* g, std::vector<int> lengths, bool batch_first) {
  Plain plain;
  return owned(F::pad_packed_sequence_backward(need(g, "pad_pack_sequence_backward", "A"), lengths, batch_first));
}

// input_size is the shape of the padded input whose gradient is wanted. The padded length is taken
// from it: axis 1 when batch_first ([B, T, ...]) and axis 0 otherwise ([T, B, ...]).
Tensor* pack_padded_sequence_grad(Tensor* g, IntVec input_size, std::vector<int> batch_sizes, bool batch_first) {
  Plain plain;
  const Tensor& t = need(g, "pack_padded_sequence_backward", "A");
  if (input_size.size() < 2)
    RaiseValueError("pack_padded_sequence_backward: input_size " + shape_to_string(input_size) +
                    " has fewer than 2 dimensions");
  // Example: input_size [5, 3, 8] with batch_first false passes a total length of 5.
  Tensor out = F::pack_padded_sequence_backward(t, batch_sizes, batch_first, input_size[batch_first ? 1 : 0]);
  // The unpacked shape comes from batch_sizes, so the comparison catches batch sizes that disagree
  // with the stated input_size.
  if (out.shape() != input_size)
    RaiseValueError("pack_padded_sequence_backward: the batch sizes give a padded shape " +
                    shape_to_string(out.shape()) + ", expected input_size " + shape_to_string(input_size));
  return owned(std::move(out));
}

// Each list entry must be non-null and defined. A bad entry raises ValueError naming its position.
Tensor* pad_sequence(std::vector<Tensor*> sequences, bool batch_first, float pad_value) {
  Plain plain;
  return owned(F::pad_sequence(need_all(sequences, "pad_sequence"), batch_first, static_cast<double>(pad_value)));
}

Tensor* pad_sequence_grad(Tensor* g, bool batch_first, Tensor* input, int index) {
  // `input` is read for its shape only.
  const Tensor& t = need(g, "pad_sequence_grad", "A");
  const Tensor& seq = need(input, "pad_sequence_grad", "input");
  // The padded gradient has one more axis than a single sequence, namely the batch axis.
  if (t.ndim() < 2 || seq.ndim() != t.ndim() - 1)
    RaiseValueError("pad_sequence_grad: a padded gradient of shape " + shape_to_string(t.shape()) +
                    " does not fit a sequence of shape " + shape_to_string(seq.shape()));
  const int64_t baxis = batch_first ? 0 : 1;
  const int64_t B = t.shape()[baxis];
  if (index < -B || index >= B)
    RaiseIndexError("pad_sequence_grad: index " + std::to_string(index) + " is out of range for a batch of " +
                    std::to_string(B));
  // Negative indices count from the end. With B = 4 the accepted range is -4..3, and -1 becomes b
  // = 3.
  const int64_t b = index < 0 ? index + B : index;
  // expect is the padded shape with the batch axis removed, i.e. [Lmax, ...]. The sequence may be
  // shorter along its first axis because it was padded, but its other extents must match. Example:
  // t [4, 10, 8] with batch_first gives expect [10, 8]; seq [7, 8] fits, while seq [11, 8] or [7,
  // 9] raises.
  IntVec expect(t.shape());
  expect.erase(expect.begin() + baxis);
  const int64_t L = seq.shape()[0];
  if (L > expect[0] || !std::equal(expect.begin() + 1, expect.end(), seq.shape().begin() + 1))
    RaiseValueError("pad_sequence_grad: a sequence of shape " + shape_to_string(seq.shape()) +
                    " is not part of a padded gradient of shape " + shape_to_string(t.shape()));
  Plain plain;
  return owned(F::pad_sequence_backward(t, batch_first, b, seq.shape()).clone_raii());
}

std::pair<Tensor*, Tensor*> batch_norm_gather_stats_with_counts(Tensor* input, Tensor* mean, Tensor* invstd,
                                                                Tensor* running_mean, Tensor* running_var,
                                                                float momentum, float eps, Tensor* counts) {
  // Per-group statistics mean [G, C], invstd [G, C] over counts [G] elements
  // merged into the statistics of all of them; the running statistics (when
  // given) move towards them by `momentum`, the variance unbiased.
  const char* op = "batch_norm_gather_stats_with_counts";
  (void)input;  // the statistics carry everything; the input is not read
  const Tensor& mu = need(mean, op, "mean");
  const Tensor& is = need(invstd, op, "invstd");
  const Tensor& cn = need(counts, op, "counts");
  if (mu.ndim() != 2 || is.shape() != mu.shape())
    RaiseValueError(std::string(op) + ": mean and invstd must both be [groups, channels], got " +
                    shape_to_string(mu.shape()) + " and " + shape_to_string(is.shape()));
  const int64_t G = mu.shape()[0], C = mu.shape()[1];
  if (cn.numel() != G)
    RaiseValueError(std::string(op) + ": " + std::to_string(cn.numel()) + " counts for " + std::to_string(G) +
                    " groups");
  // move_towards writes running_mean before running_var. If their elements overlapped, the second
  // write would overwrite part of the first.
  if (running_mean && running_var && running_mean->defined() && running_var->defined() &&
      korvi::op::elements_overlap(*running_mean, *running_var))
    RaiseValueError(std::string(op) + ": running_mean and running_var overlap in memory; each needs its own tensor");
  const DType dt = floating_result_dtype(mu.dtype());
  const Tensor m = mu.to_dtype_raii(dt);
  // The counts become a [G, 1] column so they broadcast across the C channels.
  const Tensor c = korvi::reshape(cn.to_dtype_raii(dt), {G, 1});
  const Tensor n = korvi::sum(c);
  // gmean is the count-weighted mean per channel. Example for one channel: counts [2, 6] and group
  // means [1, 3] give (2·1 + 6·3) / 8 = 2.5.
  const Tensor gmean = korvi::div(korvi::sum(korvi::mul(c, m), {0}, false), n);
  // invstd is 1/sqrt(var + eps), so each group's variance is recovered as 1/invstd² − eps.
  const Tensor var_i = korvi::sub(korvi::reciprocal(korvi::mul(is.to_dtype_raii(dt), is.to_dtype_raii(dt))),
                                  Scalar(static_cast<double>(eps)));
  const Tensor dev = korvi::sub(m, gmean);
  // Total variance: each group adds its own variance plus its squared distance from the merged
  // mean, weighted by its count. Continuing the example with var_i = [1, 1]: (2·(1 + 2.25) + 6·(1
  // + 0.25)) / 8 = 1.75.
  const Tensor gvar = korvi::div(korvi::sum(korvi::mul(c, korvi::add(var_i, korvi::mul(dev, dev))), {0}, false), n);
  const Tensor ginvstd = korvi::reciprocal(korvi::sqrt(korvi::add(gvar, Scalar(static_cast<double>(eps)))));
  const double mom = static_cast<double>(momentum);
  // The running statistics are skipped when null or undefined. Any shape with exactly C elements
  // is accepted, and the update is reshaped back to that shape. The update is running·(1 −
  // momentum) + value·momentum; with momentum 0.1, a running mean of 0 moves to 0.25 towards 2.5.
  auto move_towards = [&](Tensor* running, const Tensor& value, const char* name) {
    if (!running || !running->defined()) return;
    if (running->numel() != C)
      RaiseValueError(std::string(op) + ": " + name + " has " + std::to_string(running->numel()) +
                      " elements for " + std::to_string(C) + " channels");
    const Tensor next = korvi::add(korvi::mul(running->to_dtype_raii(dt), Scalar(1.0 - mom)),
                                   korvi::mul(value, Scalar(mom)));
    running->copy_(korvi::reshape(next, running->shape()));
  };
  // Unbiased running variance: var * N / (N - 1); N = 1 keeps the biased one.
  const Tensor unbias = korvi::div(n, korvi::maximum(korvi::sub(n, Scalar(1)), Tensor::full({}, Scalar(1), dt)));
  move_towards(running_mean, gmean, "running_mean");
  move_towards(running_var, korvi::mul(gvar, unbias), "running_var");
  (void)C;
  // The returned invstd comes from the biased variance; only the running variance gets the
  // unbiased factor.
  return {owned(gmean), owned(ginvstd)};
}

}  // namespace korvi
