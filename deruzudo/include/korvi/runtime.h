// The plain functions behind _core.korvi (docs/runtime.md): tensor helpers,
// attention, the solver, sequence functions and the gradient helpers that the
// package's Python-level reverse pass calls, forward and gradient side by side.
//
// Calling convention of this header: tensors arrive as pointers (null where
// Python passed None) and results are new tensors that the caller owns, or, for
// grad_accum, possibly one of the arguments themselves. A null tensor where the
// function needs one is ValueError, never a crash. Nothing here records
// autograd history.
//
// Gradient helpers follow the conjugate convention of docs/autograd.md: they
// return out_grad times the conjugate derivative.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// ---- seeds, sparse conversion, truth tests -----------------------------------------
Tensor* dense_to_csr(Tensor* in);
Tensor* csr_to_dense(Tensor* in);
bool all(Tensor* a);
bool any(Tensor* a);

// ---- interpolation (docs/functional.md) --------------------------------------------------
Tensor* interpolate_forward(Tensor* x, std::vector<double>& scale_factors, std::string mode, bool align_corners);
Tensor* interpolate_backward(Tensor* dy, Tensor* x, std::vector<double>& scale_factors, std::string mode,
                             bool align_corners);

// ---- attention -------------------------------------------------------------------------
// q [B, H, Lq, D], k [B, H, Lk, D], v [B, H, Lk, Dv]. attn_mask: additive
// (float) or keep-where-true (bool), broadcast to [B, H, Lq, Lk];
// activation_mask: keep-where-true (any dtype, non-zero keeps) over the keys,
// broadcast to [B, H, Lq, Lk]. scale <= 0 means 1/sqrt(D). Returns
// {y [B, H, Lq, Dv], l [B, H, Lq] (row sums of exp(s - m)), m [B, H, Lq] (row
// maxima), dropout state} where the dropout state is undefined (None) when
// dropout_p is 0, and otherwise the keep mask [B, H, Lq, Lk] (uint8) that the
// backward needs.
std::vector<Tensor*> flash_attention_forward(Tensor* q, Tensor* k, Tensor* v, Tensor* attn_mask,
                                             Tensor* activation_mask, float dropout_p, float scale);
// The gradients {dq, dk, dv} concatenated along a new leading axis is not
// possible for unequal shapes, so the result is one tensor:
// [3, B, H, L, D] when Lq == Lk and D == Dv, otherwise refused; see
// docs/runtime.md. With dropout_p > 0 the dropout state must be passed as l's
// companion (`m` holds {m} and the keep mask is taken from the forward's list,
// handed in as `attn_mask`'s sibling through flash_attention_backward_state).
Tensor* flash_attention_backward(Tensor* q, Tensor* k, Tensor* v, Tensor* l, Tensor* m, Tensor* y,
                                 Tensor* attn_mask, Tensor* activation_mask, float dropout_p, float scale,
                                 Tensor* dy);

// The single-precision values of flash attention's scale and dropout_p given
// at double precision (the bindings read Python floats so), refusing
// (ValueError naming the value as given) one whose meaning the rounding would
// change: a non-zero scale or dropout_p that rounds to 0, a finite scale that
// overflows, a dropout_p outside [0, 1) or that rounds up to 1.
float flash_attention_scale(double scale, const char* op);
float flash_attention_dropout_p(double dropout_p, const char* op);

// ---- joins, tiles, selection, copies, solver, roll -----------------------------------
Tensor* concat(std::vector<Tensor*> tensors, int axis);
Tensor* stack(std::vector<Tensor*> tensors, int axis);
Tensor* select_ndim_grad_without_input(const IntVec& shape, int64_t device, int64_t dtype,
                                       const std::vector<std::string>& idx, Tensor* out_grad, bool not_basic_index);
Tensor* tile(Tensor* a, std::vector<int> reps);
// g (the tile's result shape) summed back over the repetitions to `dims`.
Tensor* TileGrad(Tensor* g, IntVec dims, std::vector<int> reps);
Tensor* select_1dim(Tensor* src, int64_t dim, int64_t index);
// Zeros of src_size with outgrad placed at `index` along `dim`.
Tensor* select_1dim_grad(Tensor* outgrad, IntVec src_size, int64_t dim, int64_t index);
// dst[...] = src (broadcast to dst's shape, cast to its dtype).
void copy_tensor(Tensor* src, Tensor* dst);
// x with a x = b: "LU", "QR" (least squares for tall a) or "cholesky".
Tensor* solver(Tensor* a, Tensor* b, std::string type);
Tensor* roll(Tensor* a, std::vector<int> shifts, std::vector<int> dims);
Tensor* roll_grad(Tensor* g, std::vector<int> shifts, std::vector<int> dims);

// ---- padding, sequences, narrow, statistics, cumulative sums -------------------------
Tensor* constant_pad_nd_value(Tensor* x, std::vector<int> pad, const Scalar& value);
Tensor* constant_pad_nd_backward(Tensor* g, std::vector<int> pad);
Tensor* sort_grad(Tensor* a, Tensor* grad, int axis, bool descending, bool stable);
std::pair<Tensor*, std::vector<int>> pad_packed_sequence(Tensor* data, std::vector<int> batch_sizes, bool batch_first,
                                                         float pad_value, int total_length);
Tensor* pad_pack_sequence_grad(Tensor* g, std::vector<int> lengths, bool batch_first);
Tensor* pack_padded_sequence_grad(Tensor* g, IntVec input_size, std::vector<int> batch_sizes, bool batch_first);
std::pair<Tensor*, std::vector<int>> pack_padded_sequence(Tensor* x, std::vector<int> lengths, bool batch_first);
Tensor* pad_sequence(std::vector<Tensor*> sequences, bool batch_first, float pad_value);
Tensor* pad_sequence_grad(Tensor* g, bool batch_first, Tensor* input, int index);
Tensor* narrow(Tensor* x, int64_t dim, int64_t start, int64_t length);
std::pair<Tensor*, Tensor*> batch_norm_gather_stats_with_counts(Tensor* input, Tensor* mean, Tensor* invstd,
                                                                Tensor* running_mean, Tensor* running_var,
                                                                float momentum, float eps, Tensor* counts);
Tensor* cumsum(Tensor* x, int axis);
Tensor* cumsumgrad(Tensor* g, int axis);

// ---- gather, scatter, log-softmax, where, masked fill ---------------------------------
Tensor* square_sum(Tensor* a, Tensor* b);
Tensor* log_softmax(Tensor* x, int axis);
Tensor* gather(Tensor* x, Tensor* index, int axis);
Tensor* scatter(Tensor* self, Tensor* src, Tensor* index, int axis);
Tensor* scatter_grad(Tensor* g, IntVec ingrad_shape, Tensor* index, int axis, bool if_src_grad);
Tensor* gather_grad(Tensor* input_grad, Tensor* out_grad, Tensor* index, int axis);
Tensor* log_softmax_grad(Tensor* out_grad, Tensor* out, int axis);
Tensor* where(Tensor* cond, Tensor* a, Tensor* b);
void masked_fill_inplace_value(Tensor* in, Tensor* mask, const Scalar& value);
Tensor* masked_fill_value(Tensor* in, Tensor* mask, const Scalar& value);

// ---- gradient helpers ------------------------------------------------------------------
Tensor* masked_fill_grad(Tensor* out_grad, Tensor* mask, Tensor* in_grad);
Tensor* mult_grad_impl(Tensor* out_grad, Tensor* other);
Tensor* grad_accum(bool if_single_node, const IntVec& shape, const IntVec& stride, int64_t device, int64_t dtype,
                   Tensor* parent_grad, Tensor* ingrad);
Tensor* div_dx_grad_impl(Tensor* out_grad, Tensor* y);
Tensor* div_dy_grad_impl(Tensor* out_grad, Tensor* out, Tensor* y);
Tensor* exp_grad(Tensor* out_grad, Tensor* result);
Tensor* log_grad_impl(Tensor* out_grad, Tensor* input);
Tensor* square_grad_impl(Tensor* out_grad, Tensor* input);
std::vector<Tensor*> reshape_permute_select(Tensor* in, int64_t b, int64_t n, int64_t num_heads, int64_t heads_dim);
Tensor* reshape_permute_select_grad(Tensor* in, Tensor* qkv_g, std::vector<std::string>& idx, int64_t b, int64_t n,
                                    int64_t num_heads, int64_t heads_dim);
Tensor* permute_12_reshape_b_n_embed_dims(Tensor* in, int64_t b, int64_t n, int64_t embed_dims);
Tensor* permute_12_reshape_b_n_embed_dims_grad(Tensor* in, IntVec& in_shape, int64_t b, int64_t n,
                                               int64_t embed_dims);
Tensor* power_grad_of_base_impl(Tensor* out_grad, Tensor* input, Tensor* exp);
Tensor* power_grad_of_exp_impl(Tensor* out_grad, Tensor* input, Tensor* exp, Tensor* out);
Tensor* asin_grad_impl(Tensor* out_grad, Tensor* input);
Tensor* acos_grad(Tensor* out_grad, Tensor* input);
Tensor* tanh_grad(Tensor* out_grad, Tensor* output);
Tensor* atan_grad(Tensor* out_grad, Tensor* self);
Tensor* kron(Tensor* t1, Tensor* t2);
Tensor* kron_grad_t1(Tensor* out_grad, Tensor* t1, Tensor* t2);
Tensor* kron_grad_t2(Tensor* out_grad, Tensor* t1, Tensor* t2);
Tensor* mean_all_grad(Tensor* out_grad, IntVec& shape);
Tensor* real(Tensor* in);
Tensor* imag(Tensor* in);
Tensor* eigvalsh(Tensor* in);
std::vector<Tensor*> eigh(Tensor* in);
Tensor* eigvalsh_grad(Tensor* l_grad, Tensor* in);
Tensor* atan2(Tensor* a, Tensor* b);
Tensor* atan2_grad(Tensor* g, Tensor* a, Tensor* b, bool calc_idxb);

namespace utils::quantum {
Tensor* expval_pauli(Tensor* psi, const std::vector<std::string>& letters, const std::vector<int>& wires, float& coeff);
Tensor* expval_pauli_grad(Tensor* out_grad, Tensor* psi, const std::vector<std::string>& letters,
                          const std::vector<int>& wires, float& coeff);
}  // namespace utils::quantum

// ---- views over shared storage -----------------------------------------------------------
// A new tensor over `storage` (shared): every element it reaches must lie inside
// the storage (IndexError otherwise); dtype and layout codes are checked. A CSR
// layout is refused: a CSR tensor's elements do not live in its storage.
Tensor* view_tensor(const std::shared_ptr<Storage>& storage, const IntVec& shape, const IntVec& strides, int64_t dtype,
                    int64_t layout, int64_t offset);

}  // namespace korvi
