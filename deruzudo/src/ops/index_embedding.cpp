// Embedding lookup and its scatter-add adjoint.
#include <atomic>
#include <cstring>

#include "korvi/ops/embedding.h"
#include "nn_arguments.h"

namespace korvi {

namespace {

// The indices as int64, every one checked against [0, V) before any row moves.
Tensor checked_indices(const Tensor& indices, int64_t V, const char* op) {
  op::check_dense(indices, op, "the indices");
  if (!is_integral(indices.dtype(), false))
    RaiseTypeError(std::string(op) + ": the indices must be an integer tensor, got " +
                   dtype_name(indices.dtype_code()));
  // All indices are read as int64 and checked before any row moves, so a bad index raises without
  // partial output.
  const Tensor ic = nn::dense_as(indices, DType::Int64);
  const int64_t* ip = static_cast<const int64_t*>(ic.getRawData());
  for (int64_t i = 0; i < ic.numel(); ++i)
    if (ip[i] < 0 || ip[i] >= V)
      RaiseIndexError(std::string(op) + ": index " + std::to_string(ip[i]) + " is out of range for " +
                      std::to_string(V) + " embeddings");
  return ic;
}

}  // namespace

Tensor embedding(const Tensor& indices, const Tensor& weight) {
  const char* op = "embedding";
  op::check_dense(weight, op, "the weight");
  if (weight.ndim() != 2)
    RaiseValueError(std::string(op) + ": the weight needs shape (V, D), got " + shape_to_string(weight.shape()));
  const int64_t V = weight.shape()[0], D = weight.shape()[1];
  const Tensor ic = checked_indices(indices, V, op);
  const Tensor wc = weight.is_contiguous() ? weight : weight.contiguous_raii();
  IntVec os = indices.shape();
  os.push_back(D);
  // The result has the indices' shape with D appended: indices [2, 3] and weight [10, 4] give [2,
  // 3, 4].
  Tensor out = Tensor::empty(os, weight.dtype(), op::common_device(op, {&indices, &weight}), false);
  const int64_t n = ic.numel(), row = D * wc.itemsize();
  const int64_t* ip = static_cast<const int64_t*>(ic.getRawData());
  const char* src = static_cast<const char*>(wc.getRawData());
  char* dst = static_cast<char*>(out.getRawData());
  parallel_for(0, n, grain_for(D), [&](int64_t i0, int64_t i1) {
    // Each index copies one whole weight row of D * itemsize bytes. Output rows are disjoint, so
    // the tasks never overlap.
    for (int64_t i = i0; i < i1; ++i) std::memcpy(dst + i * row, src + ip[i] * row, size_t(row));
  });
  return out;
}

Tensor embedding_backward(const Tensor& gy, const Tensor& indices, int64_t num_embeddings) {
  const char* op = "embedding_backward";
  op::check_dense(gy, op, "the output gradient");
  if (num_embeddings < 0) RaiseValueError(std::string(op) + ": the number of embeddings must not be negative");
  const Tensor ic = checked_indices(indices, num_embeddings, op);
  // gy must have the indices' shape plus one trailing dimension, and that dimension's extent D
  // gives the width of the result.
  if (gy.ndim() != indices.ndim() + 1 || !std::equal(indices.shape().begin(), indices.shape().end(), gy.shape().begin()))
    RaiseValueError(std::string(op) + ": output gradient of shape " + shape_to_string(gy.shape()) +
                    " for indices of shape " + shape_to_string(indices.shape()));
  const int64_t D = gy.shape().back();
  // Rows are summed in the compute dtype and converted back to gy's dtype only at the end.
  const DType cd = nn::compute_dtype(gy.dtype(), op);
  const Tensor gc = nn::dense_as(gy, cd);
  // Rows that no index reaches keep the value gw is created with.
  Tensor gw = Tensor::empty({num_embeddings, D}, cd, op::common_device(op, {&gy, &indices}), true);
  const int64_t n = ic.numel();
  const int64_t* ip = static_cast<const int64_t*>(ic.getRawData());
  nn::dispatch_compute(cd, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* g = static_cast<const T*>(gc.getRawData());
    T* w = static_cast<T*>(gw.getRawData());
    // Columns split over the pool: repeated indices add into one row safely.
    const int64_t block = 64;
    // Tasks own blocks of 64 columns, and each walks every index. Repeated indices add into one
    // row, but no two tasks ever touch one element. D = 130 gives blocks [0, 64), [64, 128) and
    // [128, 130).
    parallel_for(0, (D + block - 1) / block, grain_for(n * block), [&](int64_t b0, int64_t b1) {
      const int64_t d0 = b0 * block, d1 = std::min(D, b1 * block);
      for (int64_t i = 0; i < n; ++i) {
        const T* gr = g + i * D;
        T* wr = w + ip[i] * D;
        for (int64_t d = d0; d < d1; ++d) wr[d] += gr[d];
      }
    });
  });
  return gy.dtype() == cd ? gw : gw.to_dtype_raii(gy.dtype());
}

}  // namespace korvi
