// The differentiable functions of _core.korvi.autograd (docs/functional.md):
// each computes its value with the plain kernels and, when gradient mode is on
// and an input requires grad, records its backward formula, itself written
// with these functions so that double backward works. Integer and bool
// tensors carry no gradients: one that requires grad is refused (TypeError).
//
// Axes may be negative (counted from the end); every axis, index, pad and
// repetition count is checked before memory is touched.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "korvi/autograd/functions.h"
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace korvi {

// Memory formats of `clone`: row-major, the source's own order when it is one
// dense block (row-major otherwise), and channels-last for 4-d tensors.
enum class MEM_FORMAT : int { Contiguous = 0, Preserve = 1, ChannelsLast = 2 };
// Checks a format code from outside (ValueError when unknown).
MEM_FORMAT mem_format_from_code(int64_t code);

}  // namespace korvi

namespace korvi::autograd::functions {

// ---- element-wise mathematics --------------------------------------------------
Tensor reciprocal(const Tensor& x);
Tensor relu(const Tensor& x);
Tensor log(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor tan(const Tensor& x);
Tensor sinh(const Tensor& x);
Tensor cosh(const Tensor& x);
Tensor silu(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor square(const Tensor& x);
Tensor abs(const Tensor& x);  // gradient g * sign(x): 0 at 0, x/|x| for complex
Tensor sqrt(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor asin(const Tensor& x);
Tensor acos(const Tensor& x);
Tensor atan(const Tensor& x);
Tensor atan2(const Tensor& y, const Tensor& x);
// Gradient: g where lo <= x <= hi, else 0.
Tensor clamp(const Tensor& x, double lo, double hi);
// Real and imaginary parts: the real part of a real tensor is a copy of it,
// its imaginary part zeros.
Tensor real(const Tensor& x);
Tensor imag(const Tensor& x);
Tensor resolve_conj(const Tensor& x);  // a copy: conjugation is never lazy here
Tensor adjoint(const Tensor& x);       // conj of x with its last two axes swapped
// Ties split the gradient evenly between the operands.
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
// cond selects a where true, b elsewhere; no gradient flows to cond.
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b);
// gy where cond (for a) and where not (for b), each only when needed.
std::pair<Tensor, Tensor> where_backward(const Tensor& gy, const Tensor& cond, bool need_a, bool need_b);

// Backward functions of the element-wise maths (one each, called by the
// recorded function, the runtime gradient helpers and the Tensor methods): gy
// the gradient of the result, x the input, y the result. Those with a fused
// kernel use it unless a graph of the gradient is wanted.
Tensor reciprocal_backward(const Tensor& gy, const Tensor& y);
Tensor relu_backward(const Tensor& gy, const Tensor& x);
Tensor sin_backward(const Tensor& gy, const Tensor& x);
Tensor cos_backward(const Tensor& gy, const Tensor& x);
Tensor tan_backward(const Tensor& gy, const Tensor& y);
Tensor tan_backward_x(const Tensor& gy, const Tensor& x);  // from the input
Tensor sinh_backward(const Tensor& gy, const Tensor& x);
Tensor cosh_backward(const Tensor& gy, const Tensor& x);
Tensor abs_backward(const Tensor& gy, const Tensor& x);
Tensor sqrt_backward(const Tensor& gy, const Tensor& y);
Tensor sqrt_backward_x(const Tensor& gy, const Tensor& x);  // from the input
Tensor gelu_derivative_backward(const Tensor& gy, const Tensor& x);
Tensor gelu_backward(const Tensor& gy, const Tensor& x);
Tensor softplus_backward(const Tensor& gy, const Tensor& x);
Tensor softsign_backward(const Tensor& gy, const Tensor& x);
Tensor hard_sigmoid_backward(const Tensor& gy, const Tensor& x);
Tensor exp_backward(const Tensor& gy, const Tensor& y);
Tensor log_backward(const Tensor& gy, const Tensor& x);
Tensor square_backward(const Tensor& gy, const Tensor& x);
Tensor sigmoid_backward(const Tensor& gy, const Tensor& y);
Tensor silu_backward(const Tensor& gy, const Tensor& x);
Tensor tanh_backward(const Tensor& gy, const Tensor& y);
Tensor asin_backward(const Tensor& gy, const Tensor& x);
Tensor acos_backward(const Tensor& gy, const Tensor& x);
Tensor atan_backward(const Tensor& gy, const Tensor& x);
// z = atan2(y, x): the gradients of y and x, each only when needed.
std::pair<Tensor, Tensor> atan2_backward(const Tensor& gz, const Tensor& y, const Tensor& x, bool need_y, bool need_x);
Tensor clamp_backward(const Tensor& gy, const Tensor& x, const Scalar& lo, const Scalar& hi);
Tensor pow_scalar_backward(const Tensor& gy, const Tensor& x, const Scalar& e);
Tensor leaky_relu_backward(const Tensor& gy, const Tensor& x, double slope);
// y = elu(x, alpha), or undefined to recompute it from x
Tensor elu_backward(const Tensor& gy, const Tensor& x, const Tensor& y, double alpha);
// out = a ** b: the gradients of a and b (0 where a is 0), each only when
// needed; out is read only for b's.
std::pair<Tensor, Tensor> pow_backward(const Tensor& gy, const Tensor& a, const Tensor& b, const Tensor& out,
                                       bool need_a, bool need_b);

// ---- powers ------------------------------------------------------------------------
Tensor pow_Tensor(const Tensor& a, const Tensor& b);       // a ** b
Tensor pow_scalar(const Tensor& x, const Scalar& e);       // x ** e
Tensor rpow_scalar(const Tensor& x, const Scalar& base);   // base ** x

// ---- activations -----------------------------------------------------------------
Tensor gelu(const Tensor& x);  // exact form x * Phi(x)
Tensor softplus(const Tensor& x);
Tensor softsign(const Tensor& x);
Tensor hard_sigmoid(const Tensor& x);  // clamp(x / 6 + 1/2, 0, 1)
Tensor leaky_relu(const Tensor& x, double slope);
Tensor elu(const Tensor& x, double alpha);
// The derivative of gelu, recorded (the formula of gelu's backward).
Tensor gelu_derivative(const Tensor& x);

// ---- reductions, softmax, norms -------------------------------------------------
Tensor sum(const Tensor& x);
Tensor reduce_sum(const Tensor& x, std::vector<int> axes, bool keepdims);
// gy of a sum of x (of `shape`) over `axes` (normalised) -> gy spread back
Tensor sum_backward(const Tensor& gy, const IntVec& shape, const IntVec& axes, bool keepdims);
Tensor softmax(const Tensor& x, int axis);
Tensor log_softmax(const Tensor& x, long long axis);
Tensor cumsum(const Tensor& x, long long axis);
// Backward functions (one each, called by the recorded function, the runtime
// gradient helpers and the Tensor methods): gy the gradient of the output.
// softmax: gy, y = softmax(x) -> y * (gy - sum(gy * y, axis))
Tensor softmax_backward(const Tensor& gy, const Tensor& y, int64_t axis);
// log_softmax: gy, y = log_softmax(x), axis in range -> gy - exp(y) * sum(gy, axis)
Tensor log_softmax_backward(const Tensor& gy, const Tensor& y, int64_t axis);
// cumsum: gy, axis in range -> the running sum of gy from the other end
Tensor cumsum_backward(const Tensor& gy, int64_t axis);
Tensor l2_norm(const Tensor& x);
Tensor l2_norm(const Tensor& x, int axis, bool keepdims);
// sum(|a - b|^2) over all elements (a and b broadcast together).
Tensor square_sum(const Tensor& a, const Tensor& b);
Tensor trace(const Tensor& x, int offset);
// gy (one element) of trace(x, offset), x of `shape` -> gy on that diagonal
Tensor trace_backward(const Tensor& gy, const IntVec& shape, int64_t offset);

// ---- shapes and copies ---------------------------------------------------------------
Tensor clone(const Tensor& x, MEM_FORMAT format);
Tensor astype(const Tensor& x, DType dtype);
Tensor triu(const Tensor& x, int diag);
Tensor tril(const Tensor& x, int diag);
Tensor diagonal(const Tensor& x, int offset, int dim1, int dim2);
// The adjoint of diagonal: zeros of `shape` with d on the diagonal.
Tensor diagonal_embed(const Tensor& d, const IntVec& shape, int64_t offset, int64_t dim1, int64_t dim2);
Tensor select_1dim(const Tensor& x, long long dim, long long index);
// gy -> zeros of `shape` with gy at `index` along `dim` (both in range)
Tensor select_1dim_backward(const Tensor& gy, const IntVec& shape, int64_t dim, int64_t index);
// Elements [start, start + length) along dim, a view.
Tensor narrow(const Tensor& x, int64_t dim, int64_t start, int64_t length);
Tensor reshape(const Tensor& x, const std::vector<long long>& shape);
Tensor view(const Tensor& x, const std::vector<long long>& shape);
Tensor flatten(const Tensor& x, int start, int end);
Tensor permute(const Tensor& x, const std::vector<int>& dims);
Tensor transpose_last(const Tensor& x);  // last two axes swapped (a view)
Tensor unsqueeze(const Tensor& x, int64_t axis);
Tensor flip(const Tensor& x, const std::vector<int>& dims);
Tensor roll(const Tensor& x, const std::vector<int>& shifts, const std::vector<int>& dims);
// gy of roll(x, shifts, dims) -> rolled back by the negated shifts
Tensor roll_backward(const Tensor& gy, const std::vector<int>& shifts, const std::vector<int>& dims);
Tensor tile(const Tensor& x, const std::vector<int>& reps);
// gy of tile(x, reps), x of `shape` -> gy summed over the repetitions
Tensor tile_backward(const Tensor& gy, const IntVec& shape, const std::vector<int>& reps);
Tensor cat(const std::vector<Tensor>& tensors, int axis);
Tensor stack(const std::vector<Tensor>& tensors, int axis);
Tensor constant_pad_nd(const Tensor& x, const std::vector<int>& pad, const Scalar& value);
Tensor gather(const Tensor& x, const Tensor& index, long long axis);
// The adjoint of gather: zeros of `shape` with src added at the gathered places.
Tensor gather_backward(const Tensor& src, const Tensor& index, int64_t axis, const IntVec& shape);
Tensor scatter(const Tensor& x, const Tensor& index, const Tensor& src, int axis);
// Backward functions: gy the gradient of the result.
Tensor constant_pad_nd_backward(const Tensor& gy, const std::vector<int>& pad);
// The gradients of x and src (src_shape), each only when needed.
std::pair<Tensor, Tensor> scatter_backward(const Tensor& gy, const Tensor& index, int64_t axis, const IntVec& src_shape,
                                           bool need_x, bool need_src);

// ---- products ------------------------------------------------------------------------
// numpy matmul: 1-d operands are promoted and the added axis removed again;
// batch axes broadcast.
Tensor matmul(const Tensor& a, const Tensor& b);
Tensor mm(const Tensor& a, const Tensor& b);   // 2-d @ 2-d
Tensor bmm(const Tensor& a, const Tensor& b);   // [B,M,K] @ [B,K,N]
// op(a) @ op(b) for operands of equal rank and batch, op the transpose of the
// last two axes where the flag is set.
Tensor matmul_t(const Tensor& a, bool ta, const Tensor& b, bool tb);
Tensor kron(const Tensor& a, const Tensor& b);
// gy of kron(a, b) -> the gradients of a and b, each only when needed
std::pair<Tensor, Tensor> kron_backward(const Tensor& gy, const Tensor& a, const Tensor& b, bool need_a,
                                        bool need_b);
// Einstein summation; `path` is the pairwise contraction order (docs/functional.md).
Tensor einsum(std::string equation, const std::vector<Tensor>& operands, const std::vector<long long>& path);
// coeff * Re<psi|P|psi> over the last axis of psi [..., 2^n].
Tensor expval_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires,
                    double coeff);
// gy (...) of expval_pauli(psi, ...) -> 2 coeff Re(gy)[..., None] P psi
Tensor expval_pauli_backward(const Tensor& gy, const Tensor& psi, const std::vector<std::string>& letters,
                             const std::vector<int>& wires, double coeff);
// P psi (a linear map; its own adjoint).
Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires);

// ---- masked fill, reductions over axes ---------------------------------------------
// x where mask is false, `value` (cast to x's dtype) where it is true; mask is
// bool and broadcasts to x's shape. No gradient reaches the filled places.
Tensor masked_fill_Scalar(const Tensor& x, const Tensor& mask, const Scalar& value);
// Maxima / minima over `axes` (empty: every axis); the gradient goes to the
// first extremal position of each reduced group (C order over the reduced
// axes), as argmax / argmin pick it.
Tensor max(const Tensor& x, const std::vector<int>& axes, bool keepdims);
Tensor min(const Tensor& x, const std::vector<int>& axes, bool keepdims);
Tensor reduce_mean(const Tensor& x, const std::vector<int>& axes, bool keepdims);
Tensor mean(const Tensor& x);
// gy of a mean over `axes` (normalised) of x of `shape` -> gy / n spread back
Tensor mean_backward(const Tensor& gy, const IntVec& shape, const IntVec& axes, bool keepdims);
// gy (0-d) of mean(x) for x of `shape` -> gy / numel spread over the shape
Tensor mean_backward(const Tensor& gy, const IntVec& shape);
// Variance and standard deviation over `axes` (unbiased: divide by n - 1).
Tensor var(const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased);
Tensor stddev(const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased);
// Their backward functions: 2 gy (x - mean) / d and gy (x - mean) / (d sd),
// the latter 0 where sd is 0.
Tensor var_backward(const Tensor& gy, const Tensor& x, const std::vector<int>& axes, bool keepdims, bool unbiased);
Tensor std_backward(const Tensor& gy, const Tensor& x, const Tensor& sd, const std::vector<int>& axes, bool keepdims,
                    bool unbiased);

// ---- shape views ----------------------------------------------------------------------
// A broadcast view with `shape`; -1 keeps the extent of an existing axis.
Tensor expand(const Tensor& x, const std::vector<long long>& shape);
// Drops the listed axes of extent 1 (others stay); an empty list drops every
// axis of extent 1.
Tensor squeeze(const Tensor& x, const std::vector<int>& axes);
Tensor swapaxis(const Tensor& x, int axis1, int axis2);
Tensor view_as_real(const Tensor& x);
Tensor view_as_complex(const Tensor& x);
// Views of a and b over their common shape.
std::pair<Tensor, Tensor> broadcast(const Tensor& a, const Tensor& b);

// ---- eigendecomposition ---------------------------------------------------------------
// {w, V}: eigenvalues ascending and eigenvectors (columns) of the Hermitian
// matrices whose lower triangles x holds (docs/functional.md).
std::pair<Tensor, Tensor> eigh(const Tensor& x);
// w, V of eigh(A) and their gradients gw, gV (either undefined) -> the
// Hermitian gradient of A.
Tensor eigh_backward(const Tensor& w, const Tensor& V, const Tensor& gw, const Tensor& gV);
Tensor eigvalsh(const Tensor& x);

// ---- packed sequences (docs/functional.md) --------------------------------------------
// {packed data, batch sizes per step}.
std::pair<Tensor, std::vector<int>> pack_padded_sequence_py(const Tensor& x, const std::vector<int>& lengths,
                                                            bool batch_first);
Tensor pad_sequence(const std::vector<Tensor>& sequences, bool batch_first, double pad_value);
// gy of pad_sequence -> the gradient of sequence `index` (of `shape`)
Tensor pad_sequence_backward(const Tensor& gy, bool batch_first, int64_t index, const IntVec& shape);
// {padded tensor, lengths}.
std::pair<Tensor, std::vector<int>> pad_packed_sequence_py(const Tensor& data, const std::vector<int>& batch_sizes,
                                                           bool batch_first, double pad_value, int total_length);
// Their backward functions, each the other function: gy of the packed data ->
// the padded gradient of T steps; gy of the padded tensor -> the packed one.
Tensor pack_padded_sequence_backward(const Tensor& gy, const std::vector<int>& batch_sizes, bool batch_first,
                                     int64_t T);
Tensor pad_packed_sequence_backward(const Tensor& gy, const std::vector<int>& lengths, bool batch_first);
// The row moves they are made of (adjoint of each other).
Tensor take_rows(const Tensor& x, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape);
Tensor place_rows(const Tensor& src, int64_t rows, int64_t row_len, const IntVec& picks, const IntVec& out_shape,
                  const Scalar& fill);

// ---- sorting and indexing (docs/indexing.md) ------------------------------------------
// Stable sort along `axis`; the gradient goes back to each value's place.
Tensor sort(const Tensor& x, long long axis, bool descending);
Tensor select_ndim(const Tensor& x, const std::vector<std::string>& texts, bool not_basic_index);
// The adjoint of select_ndim: zeros of `shape` with g added at the selection.
Tensor select_ndim_backward(const Tensor& g, const IntVec& shape, const std::vector<std::string>& texts,
                            bool not_basic_index);
Tensor adv_indexing_helper(const Tensor& x, int N, int M, int K, const std::vector<long long>& mshape,
                           const std::vector<long long>& strides, const Tensor& indices,
                           const std::vector<long long>& output_shape);
// The adjoint of adv_indexing_helper.
Tensor adv_indexing_backward(const Tensor& g, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                             const IntVec& strides, const Tensor& indices, const IntVec& in_shape);
Tensor bool_mask_select(const Tensor& x, const Tensor& mask);
// The adjoint of bool_mask_select: zeros of `shape` with g at the true places.
Tensor bool_mask_backward(const Tensor& g, const Tensor& mask, const IntVec& shape);
// The setters write into x in place. When gradient mode is on and x or value
// requires grad, x takes the write's history (its earlier history becomes the
// write's input); a leaf that requires grad is refused (RuntimeError).
void set_select_ndim(const Tensor& x, const std::vector<std::string>& texts, const Tensor& value,
                     bool not_basic_index);
void set_adv_indexing_helper(const Tensor& x, int N, int M, int K, const std::vector<long long>& mshape,
                             const std::vector<long long>& strides, const Tensor& indices, const Tensor& value);
void set_bool_mask_select(const Tensor& x, const Tensor& mask, const Tensor& value);

}  // namespace korvi::autograd::functions

#include "korvi/autograd/functions/nn.h"
