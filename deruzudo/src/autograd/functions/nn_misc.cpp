// Differentiable embedding, linear layer and pixel (un)shuffle.
#include "korvi/ops/embedding.h"

#include "formula.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

// Only the weights are a recorded input, and the indices are saved. The formula scatters the
// output gradient back into V rows through embedding_backward. That call records a gather at the
// same indices as its own formula, so the two functions are each other's adjoints and every
// derivative order stays linear in the incoming gradient.
Tensor embedding_rec(const Tensor& indices, const Tensor& weight) {
  const int64_t V = weight.shape()[0];
  return recorded("EmbeddingBackward0", {weight}, korvi::embedding(indices, weight), {indices}, false,
                  [V](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::embedding_backward(g[0], s[0], V)};
                  });
}

}  // namespace

// Scattering gy into V rows is linear in gy, so its gradient gathers rows of the incoming gradient
// at the saved indices again. That gather is embedding_rec, which records this function in turn.
Tensor embedding_backward(const Tensor& gy, const Tensor& indices, int64_t V) {
  return recorded("EmbeddingBackwardBackward0", {gy}, korvi::embedding_backward(gy, indices, V), {indices}, false,
                  [](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {embedding_rec(s[0], g[0])};
                  });
}

Tensor embedding(const Tensor& indices, const Tensor& weight, int num_embeddings, int embedding_dim) {
  const char* op = "embedding";
  indices.checked_meta(op);
  // The weights must be exactly (num_embeddings, embedding_dim), so a transposed table is rejected
  // rather than read with the wrong row length.
  if (weight.checked_meta(op).shape != IntVec{num_embeddings, embedding_dim})
    RaiseValueError(std::string(op) + ": weights of shape " + shape_to_string(weight.shape()) + " for " +
                    std::to_string(num_embeddings) + " embeddings of dimension " + std::to_string(embedding_dim));
  // The indices are never a recorded input, so a gradient asked for them could never arrive; this
  // is raised here instead.
  if (indices.requires_grad()) RaiseTypeError(std::string(op) + ": the indices cannot require gradients");
  return embedding_rec(indices, weight);
}

// Leading axes are flattened into rows, one product is taken, and the result is restored. For
// example, x (4, 5, 3) with w (7, 3) becomes (20, 3), gives y (20, 7), and is reshaped to (4, 5,
// 7). A 1-D x (3) goes through (1, 3) and comes back as (7).
Tensor linear(const Tensor& x, const Tensor& w, const Tensor& b) {
  const char* op = "linear";
  x.checked_meta(op);
  if (w.checked_meta(op).shape.size() != 2 || x.ndim() < 1 || x.shape().back() != w.shape()[1])
    RaiseValueError(std::string(op) + ": input of shape " + shape_to_string(x.shape()) + " and weights of shape " +
                    shape_to_string(w.shape()) + " (out, in) do not fit");
  if (b.defined() && b.checked_meta(op).shape != IntVec{w.shape()[0]})
    RaiseValueError(std::string(op) + ": the bias has shape " + shape_to_string(b.shape()) + ", expected (" +
                    std::to_string(w.shape()[0]) + ")");
  const long long in = w.shape()[1];
  const Tensor x2 = x.ndim() == 2 ? x : functions::reshape(x, {-1, in});
  // One product with the weights read transposed: no copy of W^T.
  const DType d = promote_types(x.dtype(), w.dtype());
  // Both operands are first cast to the promoted dtype, so mixed precisions meet in one product
  // and the cast stays on the recorded path.
  Tensor y = functions::matmul_t(functions::to(x2, d, x.device()), false, functions::to(w, d, w.device()), true);
  // The (out) bias broadcasts over every row of the 2-D product.
  if (b.defined()) y = functions::add(y, b);
  if (x.ndim() == 2) return y;
  std::vector<long long> shape = as_ll(x.shape());
  shape.back() = w.shape()[0];
  return functions::reshape(y, shape);
}

// Splits each group of r^2 channels into an r x r block. For r = 2, (1, 8, 3, 3) is viewed as (1,
// 2, 2, 2, 3, 3) = (C, r, r, H, W), permuted to (C, H, r, W, r) and merged to (1, 2, 6, 6).
Tensor pixel_shuffle(const Tensor& x, int r) {
  const char* op = "pixel_shuffle";
  const IntVec& s = x.checked_meta(op).shape;
  if (r < 1) RaiseValueError(std::string(op) + ": the upscale factor must be positive, got " + std::to_string(r));
  // r * r is formed in 64 bits, and the channel count must divide by it exactly.
  if (s.size() < 3 || s[s.size() - 3] % (int64_t(r) * r))
    RaiseValueError(std::string(op) + ": needs an input (..., C * r^2, H, W) for r = " + std::to_string(r) +
                    ", got shape " + shape_to_string(s));
  const size_t lead = s.size() - 3;
  const long long C = s[lead] / (int64_t(r) * r), H = s[lead + 1], W = s[lead + 2];
  std::vector<long long> a(s.begin(), s.begin() + long(lead)), c = a;
  a.insert(a.end(), {C, r, r, H, W});
  std::vector<int> perm;
  for (size_t i = 0; i < lead; ++i) perm.push_back(int(i));
  const int L = int(lead);
  // The permutation interleaves each block row offset after H and each block column offset after
  // W.
  perm.insert(perm.end(), {L, L + 3, L + 1, L + 4, L + 2});
  c.insert(c.end(), {C, H * r, W * r});
  return functions::reshape(functions::permute(functions::reshape(x, a), perm), c);
}

// The inverse of pixel_shuffle. For r = 2, (1, 2, 6, 6) is viewed as (C, H, r, W, r) = (1, 2, 3,
// 2, 3, 2), permuted to (C, r, r, H, W) and merged to (1, 8, 3, 3).
Tensor pixel_unshuffle(const Tensor& x, int r) {
  const char* op = "pixel_unshuffle";
  const IntVec& s = x.checked_meta(op).shape;
  if (r < 1) RaiseValueError(std::string(op) + ": the downscale factor must be positive, got " + std::to_string(r));
  // Both spatial extents must divide by r. The channel count has no constraint here.
  if (s.size() < 3 || s[s.size() - 2] % r || s[s.size() - 1] % r)
    RaiseValueError(std::string(op) + ": needs an input (..., C, H * r, W * r) for r = " + std::to_string(r) +
                    ", got shape " + shape_to_string(s));
  const size_t lead = s.size() - 3;
  const long long C = s[lead], H = s[lead + 1] / r, W = s[lead + 2] / r;
  std::vector<long long> a(s.begin(), s.begin() + long(lead)), c = a;
  a.insert(a.end(), {C, H, r, W, r});
  std::vector<int> perm;
  for (size_t i = 0; i < lead; ++i) perm.push_back(int(i));
  const int L = int(lead);
  perm.insert(perm.end(), {L, L + 2, L + 4, L + 1, L + 3});
  c.insert(c.end(), {C * r * r, H, W});
  return functions::reshape(functions::permute(functions::reshape(x, a), perm), c);
}

}  // namespace korvi::autograd::functions
