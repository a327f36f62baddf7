// CSR tensors: conversion to and from dense, moves, and the dense-sparse
// product. The members are shared with callers, so their structure is checked
// on every read (csr_parts) before any index is used.
#include "korvi/ops/sparse.h"

#include <algorithm>
#include <string>
#include <vector>

#include "accumulate.h"
#include "korvi/dispatch.h"
#include "korvi/ops/linalg.h"
#include "korvi/parallel.h"
#include "op_plan.h"

namespace korvi {

namespace {

using detail::acc_t;
using detail::from_acc;
using detail::to_acc;

// The members of a CSR tensor as csr_parts checks them. batch is 1 for a 2-D shape. crow holds
// batch * rows + 1 offsets, and col and values hold nnz entries each. crowp and colp point into
// the contiguous crow and col held in the same struct.
struct CsrParts {
  int64_t batch = 1, rows = 0, cols = 0, nnz = 0;
  Tensor crow, col, values;  // contiguous
  const int64_t* crowp = nullptr;
  const int64_t* colp = nullptr;
};

// A member must be defined, dense and int64, and must hold exactly numel elements; any failure
// raises the same message.
void check_index_member(const Tensor& t, int64_t numel, const char* op, const char* what) {
  if (!t.defined() || !t.is_dense() || t.dtype() != DType::Int64 || t.numel() != numel)
    RaiseValueError(std::string(op) + ": the CSR member " + what + " must be a dense int64 tensor of " +
                    std::to_string(numel) + " elements");
}

// Checks crow and col against the sizes and returns their contiguous forms.
void check_structure(CsrParts& p, const char* op) {
  const std::string o(op);
  // Contiguous forms are taken before the raw pointers are read, so indexing by r and i walks
  // memory in element order.
  p.crow = p.crow.contiguous_raii();
  p.col = p.col.contiguous_raii();
  p.values = p.values.contiguous_raii();
  p.crowp = static_cast<const int64_t*>(p.crow.getRawData());
  p.colp = static_cast<const int64_t*>(p.col.getRawData());
  const int64_t nrow = p.batch * p.rows;
  // Runs only after csr_parts has checked that crow has nrow + 1 elements, so reads of crowp[0] to
  // crowp[nrow] stay in bounds. Offsets must start at 0, never decrease and end at nnz, so every
  // row range [crowp[r], crowp[r + 1]) lies inside the stored values.
  if (p.crowp[0] != 0) RaiseValueError(o + ": crow_indices must start at 0");
  for (int64_t r = 0; r < nrow; ++r)
    if (p.crowp[r + 1] < p.crowp[r]) RaiseValueError(o + ": crow_indices must not decrease");
  if (p.crowp[nrow] != p.nnz)
    RaiseValueError(o + ": crow_indices must end at the number of stored values (" + std::to_string(p.nnz) + ")");
  // Only the range of each column index is checked; repeated or unsorted columns within a row
  // pass.
  for (int64_t i = 0; i < p.nnz; ++i)
    if (p.colp[i] < 0 || p.colp[i] >= p.cols)
      RaiseIndexError(o + ": column index " + std::to_string(p.colp[i]) + " is out of range for " +
                      std::to_string(p.cols) + " columns");
}

void read_shape(const IntVec& shape, CsrParts& p, const char* op) {
  if (shape.size() != 2 && shape.size() != 3)
    RaiseValueError(std::string(op) + ": a CSR tensor has 2 or 3 dimensions, got shape " + shape_to_string(shape));
  shape_numel(shape);
  // A 3-D shape is read as batch, rows, cols. The batches are then handled as batch * rows rows,
  // with crow offsets running across them.
  p.batch = shape.size() == 3 ? shape[0] : 1;
  p.rows = shape[shape.size() - 2];
  p.cols = shape[shape.size() - 1];
}

CsrParts csr_parts(const Tensor& csr, const char* op) {
  // The checks run from the wrapper down: layout, presence of the three members, shape, values
  // dtype, index sizes and devices. The index contents come last, because reading them needs the
  // sizes confirmed first.
  csr.checked_meta(op);
  if (!csr.is_csr()) RaiseValueError(std::string(op) + " needs a CSR tensor, got a dense one");
  const auto& members = csr.meta()->csr_members;
  if (members.size() != 3 || !members[0] || !members[1] || !members[2])
    RaiseValueError(std::string(op) + ": the CSR tensor does not hold its three members");
  CsrParts p;
  read_shape(csr.shape(), p, op);
  p.crow = *members[0];
  p.col = *members[1];
  p.values = *members[2];
  if (!p.values.defined() || !p.values.is_dense() || p.values.dtype() != csr.dtype())
    RaiseValueError(std::string(op) + ": the CSR member values must be dense with the tensor's dtype");
  // nnz is taken from values, so col's length and crow's last offset are both checked against it.
  p.nnz = p.values.numel();
  check_index_member(p.crow, p.batch * p.rows + 1, op, "crow_indices");
  check_index_member(p.col, p.nnz, op, "col_indices");
  for (const auto& m : members)
    if (m->device() != csr.device())
      RaiseValueError(std::string(op) + ": the CSR members must live on the tensor's device");
  check_structure(p, op);
  return p;
}

Tensor wrap_csr(const IntVec& shape, DType dt, int64_t dev, const Tensor& crow, const Tensor& col,
                const Tensor& values) {
  // The tensor itself has placeholder storage, zero strides and offset 0. Its data lives in the
  // three members, which it holds through shared_ptr.
  Tensor t = Tensor::from_storage(csr_placeholder_storage(dt, dev), shape, IntVec(shape.size(), 0), 0, dt);
  t.meta()->layout = 1;
  t.meta()->csr_members = {std::make_shared<Tensor>(crow), std::make_shared<Tensor>(col),
                           std::make_shared<Tensor>(values)};
  return t;
}

Tensor copy_to(const Tensor& t, DType dt, int64_t dev) {
  Tensor out = Tensor::empty(t.shape(), dt, dev, false);
  out.copy_(t);
  return out;
}

}  // namespace

std::shared_ptr<Storage> csr_placeholder_storage(DType dtype, int64_t dev) {
  return Storage::allocate(dtype_size(static_cast<int64_t>(dtype)), dev, true);
}

// Makes two passes over the contiguous copy. The first counts the entries that convert to true in
// each row and writes the running totals to crow. The second, after col and values are sized to
// the total, writes each such entry's column and value. Example: a row {0, 3, 0, 5} after 4 stored
// entries sets its crow end to 6 and adds columns 1 and 3 with values 3 and 5.
Tensor dense_to_csr(const Tensor& dense) {
  const char* op = "dense_to_csr";
  op::check_dense(dense, op);
  CsrParts p;
  read_shape(dense.shape(), p, op);
  const Tensor d = dense.contiguous_raii();
  const int64_t nrow = p.batch * p.rows;
  Tensor crow = Tensor::empty({nrow + 1}, DType::Int64, dense.device(), false);
  int64_t* cr = static_cast<int64_t*>(crow.getRawData());
  Tensor col, values;
  dispatch_all(dense.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* src = static_cast<const T*>(d.getRawData());
    int64_t nnz = 0;
    cr[0] = 0;
    for (int64_t r = 0; r < nrow; ++r) {
      for (int64_t c = 0; c < p.cols; ++c) nnz += cast_value<bool>(src[r * p.cols + c]) ? 1 : 0;
      cr[r + 1] = nnz;
    }
    col = Tensor::empty({nnz}, DType::Int64, dense.device(), false);
    values = Tensor::empty({nnz}, dense.dtype(), dense.device(), false);
    int64_t* cp = static_cast<int64_t*>(col.getRawData());
    T* vp = static_cast<T*>(values.getRawData());
    int64_t k = 0;
    for (int64_t r = 0; r < nrow; ++r)
      for (int64_t c = 0; c < p.cols; ++c) {
        const T v = src[r * p.cols + c];
        if (cast_value<bool>(v)) {
          cp[k] = c;
          vp[k] = v;
          ++k;
        }
      }
  });
  return wrap_csr(dense.shape(), dense.dtype(), dense.device(), crow, col, values);
}

Tensor csr_to_dense(const Tensor& csr) {
  const CsrParts p = csr_parts(csr, "csr_to_dense");
  Tensor out = Tensor::empty(csr.shape(), csr.dtype(), csr.device(), true);
  dispatch_all(csr.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const T* v = static_cast<const T*>(p.values.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    // Rows run across batches: flattened row r lands at dense offset r * cols, matching the
    // batch-major layout of the contiguous out.
    for (int64_t r = 0; r < p.batch * p.rows; ++r)
      for (int64_t i = p.crowp[r]; i < p.crowp[r + 1]; ++i) {
        T& dst = o[r * p.cols + p.colp[i]];
        dst = static_cast<T>(static_cast<C>(dst) + static_cast<C>(v[i]));  // repeated entries add up
      }
  });
  return out;
}

// Each member is copied into a new tensor on dev and wrapped anew. check_device runs after
// csr_parts, so a malformed input raises before the device is checked.
Tensor csr_to_device(const Tensor& csr, int64_t dev) {
  const CsrParts p = csr_parts(csr, "CSR device copy");
  check_device(dev);
  return wrap_csr(csr.shape(), csr.dtype(), dev, copy_to(p.crow, DType::Int64, dev),
                  copy_to(p.col, DType::Int64, dev), copy_to(p.values, csr.dtype(), dev));
}

Tensor csr_to_dtype(const Tensor& csr, DType dtype) {
  // crow and col are copied unchanged as int64; only values take the new dtype.
  const CsrParts p = csr_parts(csr, "CSR dtype conversion");
  const int64_t dev = csr.device();
  return wrap_csr(csr.shape(), dtype, dev, copy_to(p.crow, DType::Int64, dev), copy_to(p.col, DType::Int64, dev),
                  copy_to(p.values, dtype, dev));
}

// Computes op(A) · op(B) with B in CSR, where ta and tb swap the roles of the last two dimensions.
// Both operands need the same rank and dtype, and a 3-D A needs B's batch count.
Tensor dense_sparse_matmul(const Tensor& a, const Tensor& b, int ta, int tb) {
  const char* op = "dense-sparse product";
  if ((ta != 0 && ta != 1) || (tb != 0 && tb != 1))
    RaiseValueError(std::string(op) + ": transposition flags must be 0 or 1, got " + std::to_string(ta) + ", " +
                    std::to_string(tb));
  op::check_dense(a, op, "the first operand");
  const CsrParts p = csr_parts(b, op);
  if (a.dtype() != b.dtype())
    RaiseValueError(std::string(op) + ": operands of different dtypes (" + dtype_name(a.dtype_code()) + ", " +
                    dtype_name(b.dtype_code()) + ")");
  const int64_t device = op::common_device(op, {&a, &b});
  const IntVec& as = a.shape();
  const size_t nd = as.size();
  if (nd != b.shape().size())
    RaiseValueError(std::string(op) + ": operands of different ranks, shapes " + shape_to_string(as) + " and " +
                    shape_to_string(b.shape()));
  if (nd == 3 && as[0] != p.batch)
    RaiseValueError(std::string(op) + ": batch dimensions differ, shapes " + shape_to_string(as) + " and " +
                    shape_to_string(b.shape()));
  // Example: A of shape (5, 3) with ta = 1 gives M = 3 and K = 5. B of shape (5, 4) with tb = 0
  // gives Kb = 5 and N = 4, so the result is (3, 4).
  const int64_t M = ta ? as[nd - 1] : as[nd - 2], K = ta ? as[nd - 2] : as[nd - 1];
  const int64_t Kb = tb ? p.cols : p.rows, N = tb ? p.rows : p.cols;
  if (K != Kb)
    RaiseValueError(std::string(op) + ": inner dimensions differ (" + std::to_string(K) + " and " +
                    std::to_string(Kb) + ") for shapes " + shape_to_string(as) + " and " + shape_to_string(b.shape()));
  IntVec rs(as.begin(), as.end() - 2);
  rs.push_back(M);
  rs.push_back(N);
  Tensor out = Tensor::empty(rs, a.dtype(), device, true);
  if (out.numel() == 0) return out;
  // A's strides are used as given, so A need not be contiguous. ars and acs step op(A) by row and
  // by column. abs_ is 0 for a 2-D A, where bi is always 0.
  const IntVec& ast = a.strides();
  const int64_t ars = ta ? ast[nd - 1] : ast[nd - 2], acs = ta ? ast[nd - 2] : ast[nd - 1];
  const int64_t abs_ = nd == 3 ? ast[0] : 0;
  dispatch_all(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using Acc = acc_t<T>;
    const T* pa = static_cast<const T*>(a.getRawData());
    const T* vals = static_cast<const T*>(p.values.getRawData());
    T* pc = static_cast<T*>(out.getRawData());
    const int64_t rows_total = p.batch * M;
    // Aims at about 4096 elements of work per chunk. Example: K = 100 and N = 28 give 4096 / 128 =
    // 32 rows, and very wide rows give one row per chunk.
    const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(1, K + N));
    parallel_for(0, rows_total, grain, [&](int64_t r0, int64_t r1) {
      // One accumulator row per chunk, reused for each row of that chunk.
      std::vector<Acc> acc(static_cast<size_t>(N));
      for (int64_t r = r0; r < r1; ++r) {
        // r runs over batch * M output rows. bi selects both A's batch slice and B's crow offsets,
        // which start at bi * rows.
        const int64_t bi = r / M, m = r % M;
        const T* arow = pa + bi * abs_ + m * ars;
        const int64_t* crow = p.crowp + bi * p.rows;
        T* crow_out = pc + r * N;
        if (!tb) {  // op(B) row k is stored row k
          // Result row m is the sum over k of op(A)[m, k] times stored row k of B, scattered into
          // acc by column index.
          std::fill(acc.begin(), acc.end(), Acc(0));
          for (int64_t k = 0; k < K; ++k) {
            const Acc av = to_acc(arow[k * acs]);
            // Only integer zeros may skip: a dense zero meets every stored
            // entry of its row, inf and NaN included, as in the transposed walk.
            if constexpr (std::is_integral_v<Acc>)
              if (av == Acc(0)) continue;
            for (int64_t i = crow[k]; i < crow[k + 1]; ++i) acc[p.colp[i]] += detail::acc_mul(av, to_acc(vals[i]));
          }
          for (int64_t n = 0; n < N; ++n) crow_out[n] = from_acc<T>(acc[n]);
        } else {  // op(B) column n is stored row n
          // Each output entry is the dot product of stored row n of B with op(A)'s row, which is
          // gathered at the stored column indices.
          for (int64_t n = 0; n < N; ++n) {
            Acc s(0);
            for (int64_t i = crow[n]; i < crow[n + 1]; ++i) s += detail::acc_mul(to_acc(arow[p.colp[i] * acs]), to_acc(vals[i]));
            crow_out[n] = from_acc<T>(s);
          }
        }
      }
    });
  });
  return out;
}

}  // namespace korvi
