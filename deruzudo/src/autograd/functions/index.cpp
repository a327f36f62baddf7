// Differentiable sorting and indexing: selection by index texts, advanced
// indexing over an [N, M, K] block, boolean masks, and their in-place setters.
// Each selection's backward is its adjoint (zeros with the gradient added at
// the selected places), recorded itself, so double backward works.
#include <cstring>
#include <string>

#include "formula.h"
#include "korvi/autograd/variable.h"
#include "korvi/ops/index.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {

IntVec as_intvec(const std::vector<long long>& v) { return IntVec(v.begin(), v.end()); }

// Whether an in-place write into x records history, checked before the write:
// a leaf that requires grad can not take a history of its own.
bool write_records(const char* name, const Tensor& x, const Tensor& value) {
  x.checked_meta(name);
  value.checked_meta(name);
  if (!c10::GradMode::is_enabled() || !(x.requires_grad() || value.requires_grad())) return false;
  check_inputs(name, {x, value});
  if (x.requires_grad() && x.is_leaf())
    RaiseError(std::string(name) + ": a leaf tensor that requires grad can not be written in place");
  return differentiable_dtype(x.dtype());
}

// Before the write: x's earlier history and value's, the inputs of the
// write. Taken before it so that the edge into x's earlier node carries the
// version that node made (the write is recorded, not a foreign change).
edge_list write_inputs(bool records, const Tensor& x, const Tensor& value) {
  return records ? collect_next_edges({x, value}) : edge_list();
}

// After the write: x becomes the output of the write's node.
void rebase(const char* name, const Tensor& x, edge_list&& inputs, BackwardFormula formula) {
  auto node = make_node<FormulaNode>(name, std::move(formula), std::move(inputs));
  impl::set_history(x, node);
}

// Gradient of the value of a write: `picked` holds one entry per written
// place (count of them); a one-element value that was broadcast gets the sum.
Tensor to_value_shape(const Tensor& picked, const IntVec& value_shape) {
  const std::vector<long long> vs = as_ll(value_shape);
  if (shape_numel(value_shape) == picked.numel()) return functions::reshape(picked, vs);
  return functions::reshape(functions::sum(picked), vs);
}

}  // namespace

// ---- sort ------------------------------------------------------------------------

Tensor sort(const Tensor& x, long long axis, bool descending) {
  x.checked_meta("sort");
  if (!should_record({&x})) return korvi::sort(x, axis, descending, true);
  if (x.ndim() == 0) {
    wrap_axis(axis, 0, "sort");
    return functions::copy(x);
  }
  // The values are gathered through the sorting permutation, so the gradient
  // scatters back to each value's place.
  const Tensor idx = korvi::argsort(x, axis, descending, true);
  return functions::gather(x, idx, axis);
}

// ---- selection by index texts --------------------------------------------------------

Tensor select_ndim(const Tensor& x, const std::vector<std::string>& texts, bool not_basic_index) {
  return recorded("SelectNdimBackward0", {x}, korvi::select_ndim(x, texts, not_basic_index), {}, false,
                  [shape = x.shape(), texts, not_basic_index](const Saved&, const Grads& g,
                                                              const Needs&) -> variable_list {
                    return {functions::select_ndim_backward(g[0], shape, texts, not_basic_index)};
                  });
}

Tensor select_ndim_backward(const Tensor& g, const IntVec& shape, const std::vector<std::string>& texts,
                            bool not_basic_index) {
  g.checked_meta("select_ndim");
  Tensor out = korvi::select_ndim_grad_without_input(shape, g.device(), -1, texts, g, not_basic_index);
  return recorded("SelectNdimBackwardBackward0", {g}, std::move(out), {}, false,
                  [texts, not_basic_index](const Saved&, const Grads& gg, const Needs&) -> variable_list {
                    return {functions::select_ndim(gg[0], texts, not_basic_index)};
                  });
}

namespace {

// 1 (in `dtype`) for each place of an advanced selection of a tensor of
// `shape` whose write survives (the last of repeated places), 0 otherwise.
Tensor select_survivors(const IntVec& shape, int64_t dev, const std::vector<std::string>& texts, DType dtype) {
  Tensor slot = Tensor::full(shape, Scalar(int64_t{-1}), DType::Int64, dev);
  const IntVec sel = korvi::select_ndim(slot, texts, true).shape();
  Tensor ids = Tensor::empty(sel, DType::Int64, dev, false);
  int64_t* p = static_cast<int64_t*>(ids.getRawData());
  for (int64_t i = 0, n = ids.numel(); i < n; ++i) p[i] = i;
  korvi::set_select_ndim(slot, texts, ids, true);
  return korvi::equal(korvi::select_ndim(slot, texts, true), ids).to_dtype_raii(dtype);
}

}  // namespace

void set_select_ndim(const Tensor& x, const std::vector<std::string>& texts, const Tensor& value,
                     bool not_basic_index) {
  const bool rec = write_records("set_select_ndim", x, value);
  edge_list inputs = write_inputs(rec, x, value);
  korvi::set_select_ndim(x, texts, value, not_basic_index);
  if (!rec) return;
  rebase("SetSelectNdimBackward0", x, std::move(inputs),
         [shape = x.shape(), dev = x.device(), texts, not_basic_index](const Saved&, const Grads& g,
                                                                      const Needs& needs) -> variable_list {
           Tensor gx, gv;
           if (needs[0]) {
             // The written places take nothing from x's earlier value.
             Tensor keep = Tensor::full(shape, Scalar(1), g[0].dtype(), dev);
             korvi::set_select_ndim(keep, texts, Tensor::full({}, Scalar(0), g[0].dtype(), dev), not_basic_index);
             gx = functions::mul(g[0], keep);
           }
           if (needs[1]) {
             gv = functions::select_ndim(g[0], texts, not_basic_index);
             if (not_basic_index) gv = functions::mul(gv, select_survivors(shape, dev, texts, g[0].dtype()));
           }
           return {gx, gv};
         });
}

// ---- advanced indexing over an [N, M, K] block ---------------------------------------

Tensor adv_indexing_helper(const Tensor& x, int N, int M, int K, const std::vector<long long>& mshape,
                           const std::vector<long long>& strides, const Tensor& indices,
                           const std::vector<long long>& output_shape) {
  x.checked_meta("adv_indexing_helper");
  Tensor out = korvi::adv_indexing(x, N, M, K, as_intvec(mshape), as_intvec(strides), indices, as_intvec(output_shape));
  return recorded("AdvIndexingBackward0", {x}, std::move(out), {indices}, false,
                  [N, M, K, ms = as_intvec(mshape), st = as_intvec(strides), in = x.shape()](
                      const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::adv_indexing_backward(g[0], N, M, K, ms, st, s[0], in)};
                  });
}

Tensor adv_indexing_backward(const Tensor& g, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                             const IntVec& strides, const Tensor& indices, const IntVec& in_shape) {
  g.checked_meta("adv_indexing_helper");
  Tensor out = korvi::adv_indexing_grad(g, N, M, K, mshape, strides, indices, in_shape);
  return recorded("AdvIndexingBackwardBackward0", {g}, std::move(out), {indices}, false,
                  [N, M, K, mshape, strides, gshape = g.shape()](const Saved& s, const Grads& gg,
                                                                 const Needs&) -> variable_list {
                    return {functions::adv_indexing_helper(gg[0], static_cast<int>(N), static_cast<int>(M),
                                                           static_cast<int>(K), as_ll(mshape), as_ll(strides), s[0],
                                                           as_ll(gshape))};
                  });
}

void set_adv_indexing_helper(const Tensor& x, int N, int M, int K, const std::vector<long long>& mshape,
                             const std::vector<long long>& strides, const Tensor& indices, const Tensor& value) {
  const bool rec = write_records("set_adv_indexing_helper", x, value);
  const IntVec ms = as_intvec(mshape), st = as_intvec(strides);
  edge_list inputs = write_inputs(rec, x, value);
  korvi::set_adv_indexing(x, N, M, K, ms, st, indices, value);
  if (!rec) return;
  rebase("SetAdvIndexingBackward0", x, std::move(inputs),
         [N, M, K, ms, st, idx = indices.clone_raii(), shape = x.shape(), dev = x.device(), vshape = value.shape()](
             const Saved&, const Grads& g, const Needs& needs) -> variable_list {
           Tensor gx, gv;
           const Tensor ones = Tensor::full(shape, Scalar(1), g[0].dtype(), dev);
           if (needs[0]) {
             Tensor keep = ones.clone_raii();
             korvi::set_adv_indexing(keep, N, M, K, ms, st, idx, Tensor::full({1}, Scalar(0), g[0].dtype(), dev));
             gx = functions::mul(g[0], keep);
           }
           if (needs[1]) {
             // One entry per (n, l, k); a place written twice keeps the later value.
             const int64_t L = idx.numel() / static_cast<int64_t>(ms.size());
             const IntVec flat = {int64_t{N} * L * int64_t{K}};
             const Tensor survivors = korvi::set_adv_indexing_grad(ones, N, M, K, ms, st, idx, flat);
             const Tensor picked = functions::adv_indexing_helper(g[0], N, M, K, as_ll(ms), as_ll(st), idx, as_ll(flat));
             gv = to_value_shape(functions::mul(picked, survivors), vshape);
           }
           return {gx, gv};
         });
}

// ---- boolean masks ------------------------------------------------------------------------

Tensor bool_mask_select(const Tensor& x, const Tensor& mask) {
  x.checked_meta("bool_mask_select");
  return recorded("MaskedSelectBackward0", {x}, korvi::bool_mask_select(x, mask), {mask}, false,
                  [shape = x.shape()](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {functions::bool_mask_backward(g[0], s[0], shape)};
                  });
}

Tensor bool_mask_backward(const Tensor& g, const Tensor& mask, const IntVec& shape) {
  g.checked_meta("bool_mask_select");
  Tensor out = Tensor::full(shape, Scalar(0), g.dtype(), g.device());
  korvi::bool_mask_select_set(out, mask, g);
  return recorded("MaskedSelectBackwardBackward0", {g}, std::move(out), {mask}, false,
                  [](const Saved& s, const Grads& gg, const Needs&) -> variable_list {
                    return {functions::bool_mask_select(gg[0], s[0])};
                  });
}

void set_bool_mask_select(const Tensor& x, const Tensor& mask, const Tensor& value) {
  const bool rec = write_records("set_bool_mask_select", x, value);
  edge_list inputs = write_inputs(rec, x, value);
  korvi::bool_mask_select_set(x, mask, value);
  if (!rec) return;
  rebase("SetMaskedSelectBackward0", x, std::move(inputs),
         [m = mask.clone_raii(), vshape = value.shape()](const Saved&, const Grads& g, const Needs& needs) -> variable_list {
           Tensor gx, gv;
           const Tensor zero = constant(Scalar(0), g[0].dtype(), g[0].device());
           if (needs[0]) gx = functions::where(m, zero, g[0]);
           if (needs[1]) gv = to_value_shape(functions::bool_mask_select(g[0], m), vshape);
           return {gx, gv};
         });
}

}  // namespace korvi::autograd::functions
