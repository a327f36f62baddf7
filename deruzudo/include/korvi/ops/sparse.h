// CSR tensors (layout 1), docs/sparse.md.
//
// A CSR tensor has the shape [rows, cols] or [B, rows, cols] and the dtype of
// its values; its elements live in three member tensors, in this order:
//   crow_indices  int64, B * rows + 1 entries (B = 1 for 2-D): row r of batch b
//                 holds the entries crow[b * rows + r] .. crow[b * rows + r + 1]
//   col_indices   int64, nnz entries
//   values        nnz entries
// i.e. the CSR form of the [B * rows, cols] matrix. The members are shared
// (callers may keep them after the CSR tensor is gone) and may be changed by
// their holders, so every reader checks the structure before using it. The
// tensor's own storage is one zero element reached with stride 0, so a dense
// kernel that is handed a CSR tensor by mistake stays inside memory.
#pragma once
#include <memory>

#include "korvi/tensor.h"

namespace korvi {

Tensor dense_to_csr(const Tensor& dense);
Tensor csr_to_dense(const Tensor& csr);
// Copies of every member on another device, or with values of another dtype.
Tensor csr_to_device(const Tensor& csr, int64_t dev);
Tensor csr_to_dtype(const Tensor& csr, DType dtype);
// The placeholder storage of a CSR tensor.
std::shared_ptr<Storage> csr_placeholder_storage(DType dtype, int64_t dev);

}  // namespace korvi
