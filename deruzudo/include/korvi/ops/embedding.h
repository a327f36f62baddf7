// Embedding lookup (docs/nn.md).
#pragma once
#include "korvi/tensor.h"

namespace korvi {

// indices (...) integer, weight (V, D) -> out (..., D): row indices[...] of
// weight; every index is checked to lie in [0, V) (IndexError)
Tensor embedding(const Tensor& indices, const Tensor& weight);
// gy (..., D), indices (...) -> gw (V, D): gy's rows added at their indices
Tensor embedding_backward(const Tensor& gy, const Tensor& indices, int64_t num_embeddings);

}  // namespace korvi
