// Matrix products.
//
// out[..., M, N] = op(a)[..., M, K] @ op(b)[..., K, N], where op(x) is x when
// its flag is false and x with its last two dimensions swapped when true (a
// plain transpose: complex operands are not conjugated). The leading (batch)
// dimensions of a, b and out must be equal.
//
// float32, float64, complex64 and complex128 go to BLAS (never from inside a
// parallel region: there the portable kernel runs instead); integers, bool and
// bfloat16 use the portable blocked kernel. Integers wrap like numpy's,
// bool is "any(a and b)", bfloat16 accumulates in float32.
//
// Every product checks the ranks it indexes, the inner dimensions, the batch
// dimensions, the dtypes and the result's shape before touching memory.
#pragma once
#include <string>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// Writes the product into `out` (same dtype as a and b, shape as above).
void matmul_out(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& out);
// Adds the product to `out` (same checks): into out's memory directly where
// BLAS takes it, so a running sum of products needs no second pass.
void matmul_add_out(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& out);
// Allocating form.
Tensor matmul(const Tensor& a, bool ta, const Tensor& b, bool tb);
// The result shape of matmul_out for the operands' shapes (checked).
IntVec matmul_result_shape(const IntVec& a, bool ta, const IntVec& b, bool tb);

// Kernels of the Tensor statics: they check the rank they index and write into
// a preallocated result. The flags must be 0 or 1.
void dot_out(const Tensor& a, int ta, const Tensor& b, int tb, const Tensor& out);       // 2-D
void bmm_out(const Tensor& a, int ta, const Tensor& b, int tb, const Tensor& out);       // 3-D
void matmul4d_out(const Tensor& a, int ta, const Tensor& b, int tb, const Tensor& out);  // 4-D
// The allocating form of dot_out: a 2-D result of a's rows and b's columns.
Tensor dot(const Tensor& a, int ta, const Tensor& b, int tb);

// Product of a dense operand a and a CSR operand b (2-D, or 3-D with equal batch
// extents), with the same flag meaning as matmul; the result is dense.
Tensor dense_sparse_matmul(const Tensor& a, const Tensor& b, int ta, int tb);

// Keeps OpenBLAS's thread count equal to the core pool's, which is clamped to
// the machine's cores (both pools never run at once).
void sync_blas_threads();
// Sets OpenBLAS's thread count to n (1: every call runs on its caller, which
// lets pool workers each run their own small products); the next
// sync_blas_threads() restores the pool's count.
void sync_blas_threads(int n);

namespace detail {
// For the tests, float64 and complex products: `take_back` 0 lets a product
// choose whether its caller may take back a late worker's piece, 1 always
// (over the library's own memory), 2 never; a worker sleeps
// `worker_delay_us` in the middle of every piece it runs.
void set_product_knobs(int take_back, int64_t worker_delay_us);
// Pieces callers have taken back from their workers since the start.
int64_t products_taken_back();
}  // namespace detail

}  // namespace korvi

namespace korvi {

// a (..., n, n) symmetric / Hermitian, of which only the lower triangle is
// read -> {w (..., n), v (..., n, n)}: the eigenvalues in ascending order, in
// the real dtype, and (when `vectors`) the orthonormal eigenvectors as the
// columns of v (undefined otherwise). Integers and bool compute in float64,
// bfloat16 in float32. Through LAPACK's divide-and-conquer drivers.
std::vector<Tensor> eigh(const Tensor& a, bool vectors);

// psi: [..., 2^n]; out: P psi with P the tensor product of one Pauli letter
// ("I", "X", "Y", "Z") per listed wire, identity elsewhere; wire 0 is the most
// significant bit of the last axis. Real psi stays real unless a Y is present.
Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires);

}  // namespace korvi
