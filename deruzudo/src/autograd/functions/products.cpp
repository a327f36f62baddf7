// Differentiable matrix products, the Kronecker product, Einstein summation
// and the Pauli expectation value. matmul_t and apply_pauli are the
// primitives; the rest are composed of differentiable functions.
#include <algorithm>
#include <map>
#include <set>

#include "formula.h"
#include "korvi/iterator.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/shape.h"

namespace korvi::autograd::functions {

using namespace detail;

namespace {


// Operands of one dtype (the promoted one), conversions recorded.
std::pair<Tensor, Tensor> promoted(const Tensor& a, const Tensor& b) {
  const DType d = promote_types(a.dtype(), b.dtype());
  return {functions::to(a, d, a.device()), functions::to(b, d, a.device())};
}

Tensor expand_to(const Tensor& t, const IntVec& shape) {
  return t.shape() == shape ? t : functions::expand(t, shape);
}

// The gradient of input `input` as the product op(x) @ op(y), or, when the
// engine offers a running sum of its shape and dtype for that input (an
// unrolled network's weight meets one such gradient per step), the product
// added straight into that sum and an undefined gradient returned.
Tensor product_grad(size_t input, const Tensor& x, bool tx, const Tensor& y, bool ty) {
  const Tensor sum = offered_sum(input);
  if (sum.defined() && x.dtype() == y.dtype() && sum.dtype() == x.dtype() &&
      sum.shape() == matmul_result_shape(x.shape(), tx, y.shape(), ty)) {
    korvi::matmul_add_out(x, tx, y, ty, sum);
    return Tensor();
  }
  return functions::matmul_t(x, tx, y, ty);
}

}  // namespace

Tensor matmul_t(const Tensor& a, bool ta, const Tensor& b, bool tb) {
  // out [..., M, N] = op(a) [..., M, K] @ op(b) [..., K, N]; each operand is
  // read by the other's gradient alone.
  return recorded("MmBackward0", {a, b}, korvi::matmul(a, ta, b, tb), {kept_for(b, a), kept_for(a, b)}, false,
                  [ta, tb](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    Tensor ga, gb;
                    if (needs[0])
                      ga = ta ? product_grad(0, cj(s[1]), tb, g[0], true) : product_grad(0, g[0], false, cj(s[1]), !tb);
                    if (needs[1])
                      gb = tb ? product_grad(1, g[0], true, cj(s[0]), ta) : product_grad(1, cj(s[0]), !ta, g[0], false);
                    return {ga, gb};
                  });
}

Tensor matmul(const Tensor& a, const Tensor& b) {
  a.checked_meta("matmul");
  b.checked_meta("matmul");
  if (a.ndim() == 0 || b.ndim() == 0) RaiseValueError("matmul: the operands need at least one dimension");
  auto [x, y] = promoted(a, b);
  const bool a1 = x.ndim() == 1, b1 = y.ndim() == 1;
  if (a1) x = functions::unsqueeze(x, 0);
  if (b1) y = functions::unsqueeze(y, 1);
  if (x.ndim() != 2 || y.ndim() != 2) {
    const IntVec ba(x.shape().begin(), x.shape().end() - 2), bb(y.shape().begin(), y.shape().end() - 2);
    IntVec batch = broadcast_shapes(ba, bb);
    IntVec xs = batch, ys = batch;
    xs.insert(xs.end(), x.shape().end() - 2, x.shape().end());
    ys.insert(ys.end(), y.shape().end() - 2, y.shape().end());
    x = expand_to(x, xs);
    y = expand_to(y, ys);
  }
  Tensor out = functions::matmul_t(x, false, y, false);
  if (a1 || b1) {
    IntVec shape = out.shape();
    if (b1) shape.erase(shape.end() - 1);
    if (a1) shape.erase(shape.end() - (b1 ? 1 : 2));
    out = functions::reshape(out, as_ll(shape));
  }
  return out;
}

Tensor mm(const Tensor& a, const Tensor& b) {
  if (a.checked_meta("mm").shape.size() != 2 || b.checked_meta("mm").shape.size() != 2)
    RaiseValueError("mm needs two 2-D tensors, got shapes " + shape_to_string(a.shape()) + " and " +
                    shape_to_string(b.shape()));
  auto [x, y] = promoted(a, b);
  return functions::matmul_t(x, false, y, false);
}

Tensor bmm(const Tensor& a, const Tensor& b) {
  if (a.checked_meta("bmm").shape.size() != 3 || b.checked_meta("bmm").shape.size() != 3 ||
      a.shape()[0] != b.shape()[0])
    RaiseValueError("bmm needs two 3-D tensors with the same batch extent, got shapes " +
                    shape_to_string(a.shape()) + " and " + shape_to_string(b.shape()));
  auto [x, y] = promoted(a, b);
  return functions::matmul_t(x, false, y, false);
}

namespace {

// The factors' shapes padded with leading 1s to one rank: a read as [a0, 1,
// a1, 1, ...], b as [1, b0, 1, b1, ...], their product as [a0, b0, a1, b1,
// ...] and the result as [a0 b0, a1 b1, ...].
struct KronShapes {
  IntVec a, b, both, out;
};

KronShapes kron_shapes(const IntVec& a, const IntVec& b) {
  const size_t nd = std::max(a.size(), b.size());
  const IntVec sa = lead_ones(a, nd), sb = lead_ones(b, nd);
  KronShapes k;
  for (size_t i = 0; i < nd; ++i) {
    k.a.push_back(sa[i]);
    k.a.push_back(1);
    k.b.push_back(1);
    k.b.push_back(sb[i]);
    k.both.push_back(sa[i]);
    k.both.push_back(sb[i]);
    k.out.push_back(sa[i] * sb[i]);
  }
  shape_numel(k.out);
  return k;
}

}  // namespace

namespace {

// kron_backward with the factors' shapes given apart: a factor no computed
// gradient reads may be undefined.
std::pair<Tensor, Tensor> kron_grads(const Tensor& gy, const Tensor& a, const IntVec& a_shape, const Tensor& b,
                                     const IntVec& b_shape, bool need_a, bool need_b) {
  const KronShapes k = kron_shapes(a_shape, b_shape);
  if (gy.shape() != k.out)
    RaiseValueError("kron_backward: the gradient has shape " + shape_to_string(gy.shape()) + ", expected " +
                    shape_to_string(k.out));
  const Tensor g = functions::reshape(gy, as_ll(k.both));
  auto factor = [&](const Tensor& other, const IntVec& other_shape, int first_axis, const IntVec& shape) {
    std::vector<int> axes;
    for (int i = first_axis; i < static_cast<int>(k.both.size()); i += 2) axes.push_back(i);
    const Tensor s = functions::reduce_sum(functions::mul(g, cj(functions::reshape(other, as_ll(other_shape)))), axes,
                                           false);
    return functions::reshape(s, as_ll(shape));
  };
  return {need_a ? factor(b, k.b, 1, a_shape) : Tensor(), need_b ? factor(a, k.a, 0, b_shape) : Tensor()};
}

}  // namespace

Tensor kron(const Tensor& a, const Tensor& b) {
  // Interleave the axes, multiply, merge the pairs.
  a.checked_meta("kron");
  b.checked_meta("kron");
  const KronShapes k = kron_shapes(a.shape(), b.shape());
  Tensor out = korvi::reshape(korvi::mul(korvi::reshape(a, k.a), korvi::reshape(b, k.b)), k.out);
  // Each factor is read by the other's gradient alone.
  return recorded("KronBackward0", {a, b}, std::move(out), {kept_for(b, a), kept_for(a, b)}, false,
                  [as = a.shape(), bs = b.shape()](const Saved& s, const Grads& g, const Needs& needs) -> variable_list {
                    auto [ga, gb] = kron_grads(g[0], s[0], as, s[1], bs, needs[0], needs[1]);
                    return {ga, gb};
                  });
}

// gy read as [a0, b0, a1, b1, ...]: the gradient of one factor is the sum over
// the other factor's axes of gy * conj(other).
std::pair<Tensor, Tensor> kron_backward(const Tensor& gy, const Tensor& a, const Tensor& b, bool need_a,
                                        bool need_b) {
  return kron_grads(gy, a, a.shape(), b, b.shape(), need_a, need_b);
}

// ---- einsum ------------------------------------------------------------------
namespace {

constexpr int kEllipsisBase = 1000;  // labels of the ellipsis axes: 1000, 1001, ...

struct Term {
  std::vector<int> labels;  // one per axis; letters as char codes
  bool ellipsis = false;
};

[[noreturn]] void einsum_error(const std::string& what) { RaiseValueError("einsum: " + what); }

Term parse_term(const std::string& s, int64_t ndim, int64_t ell_total, bool is_output) {
  Term t;
  size_t i = 0;
  int before = 0, after = 0;
  std::vector<int> tail;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '.') {
      if (s.compare(i, 3, "...") != 0) einsum_error("a '.' must be part of an ellipsis '...'");
      if (t.ellipsis) einsum_error("more than one ellipsis in the term \"" + s + "\"");
      t.ellipsis = true;
      i += 3;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      // The whole character, all of its UTF-8 bytes: one byte of it would make
      // the message itself undecodable.
      size_t n = 1;
      if (static_cast<unsigned char>(c) >= 0x80)
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      einsum_error("invalid subscript '" + s.substr(i, n) + "' (ASCII letters and '...' only)");
    }
    (t.ellipsis ? after : before)++;
    (t.ellipsis ? tail : t.labels).push_back(c);
    ++i;
  }
  int64_t ell = 0;
  if (!is_output) {
    if (t.ellipsis) {
      ell = ndim - before - after;
      if (ell < 0) einsum_error("the term \"" + s + "\" has more subscripts than its operand has dimensions");
    } else if (before != ndim) {
      einsum_error("the term \"" + s + "\" has " + std::to_string(before) + " subscripts for an operand of " +
                   std::to_string(ndim) + " dimensions");
    }
  } else if (t.ellipsis) {
    ell = ell_total;
  }
  // Ellipsis axes align from the right: an operand with `ell` of them uses the
  // last `ell` of the ellipsis labels.
  for (int64_t k = 0; k < ell; ++k) t.labels.push_back(kEllipsisBase + static_cast<int>(ell_total - ell + k));
  t.labels.insert(t.labels.end(), tail.begin(), tail.end());
  return t;
}

struct Operand {
  Tensor t;
  std::vector<int> labels;
};

// Takes the diagonal of every label that repeats within one operand.
void merge_repeats(Operand& op) {
  for (;;) {
    bool found = false;
    for (size_t i = 0; i < op.labels.size() && !found; ++i)
      for (size_t j = i + 1; j < op.labels.size() && !found; ++j)
        if (op.labels[i] == op.labels[j]) {
          if (op.t.shape()[i] != op.t.shape()[j])
            einsum_error("the repeated subscript of one operand spans extents " + std::to_string(op.t.shape()[i]) +
                         " and " + std::to_string(op.t.shape()[j]));
          const int l = op.labels[i];
          op.t = functions::diagonal(op.t, 0, static_cast<int>(i), static_cast<int>(j));
          op.labels.erase(op.labels.begin() + static_cast<long>(j));
          op.labels.erase(op.labels.begin() + static_cast<long>(i));
          op.labels.push_back(l);
          found = true;
        }
    if (!found) return;
  }
}

// Sums away the labels of `op` that are not in `keep`.
void sum_unkept(Operand& op, const std::set<int>& keep) {
  std::vector<int> axes, labels;
  for (size_t i = 0; i < op.labels.size(); ++i) {
    if (keep.count(op.labels[i])) labels.push_back(op.labels[i]);
    else axes.push_back(static_cast<int>(i));
  }
  if (axes.empty()) return;
  op.t = functions::reduce_sum(op.t, axes, false);
  op.labels = labels;
}

// Permutes op's axes into the order of `order` (a permutation of its labels).
Tensor arrange(const Operand& op, const std::vector<int>& order) {
  std::vector<int> perm;
  bool identity = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const auto it = std::find(op.labels.begin(), op.labels.end(), order[k]);
    perm.push_back(static_cast<int>(it - op.labels.begin()));
    identity = identity && perm.back() == static_cast<int>(k);
  }
  return identity ? op.t : functions::permute(op.t, perm);
}

int64_t extent_of(const Operand& op, int label) {
  const auto it = std::find(op.labels.begin(), op.labels.end(), label);
  return op.t.shape()[static_cast<size_t>(it - op.labels.begin())];
}

// x and y contracted over their shared labels that `keep` lacks, as a batched
// matrix product: [batch, left, contracted] @ [batch, contracted, right].
Operand contract(Operand x, Operand y, const std::set<int>& keep) {
  std::vector<int> batch, left, con, right;
  for (int l : x.labels) {
    const bool in_y = std::find(y.labels.begin(), y.labels.end(), l) != y.labels.end();
    if (!in_y) left.push_back(l);
    else if (keep.count(l)) batch.push_back(l);
    else con.push_back(l);
  }
  for (int l : y.labels)
    if (std::find(x.labels.begin(), x.labels.end(), l) == x.labels.end()) right.push_back(l);
  // Shared labels of extent 1 on one side broadcast to the other's extent.
  for (int l : batch) {
    const int64_t ex = extent_of(x, l), ey = extent_of(y, l);
    if (ex != ey && ex != 1 && ey != 1)
      einsum_error("subscript extents " + std::to_string(ex) + " and " + std::to_string(ey) + " do not match");
  }
  for (int l : con) {
    const int64_t ex = extent_of(x, l), ey = extent_of(y, l);
    if (ex != ey && ex != 1 && ey != 1)
      einsum_error("subscript extents " + std::to_string(ex) + " and " + std::to_string(ey) + " do not match");
  }
  auto widen = [&](Operand& o, const Operand& other, const std::vector<int>& labels) {
    IntVec shape = o.t.shape();
    bool changed = false;
    for (int l : labels) {
      const auto pos = static_cast<size_t>(std::find(o.labels.begin(), o.labels.end(), l) - o.labels.begin());
      const int64_t e = extent_of(other, l);
      if (shape[pos] == 1 && e != 1) {
        shape[pos] = e;
        changed = true;
      }
    }
    if (changed) o.t = functions::expand(o.t, shape);
  };
  std::vector<int> shared = batch;
  shared.insert(shared.end(), con.begin(), con.end());
  widen(x, y, shared);
  widen(y, x, shared);
  auto prod = [&](const Operand& o, const std::vector<int>& ls) {
    int64_t p = 1;
    for (int l : ls) p *= extent_of(o, l);
    return p;
  };
  const int64_t B = prod(x, batch), L = prod(x, left), C = prod(x, con), R = prod(y, right);
  std::vector<int> xo = batch, yo = batch;
  xo.insert(xo.end(), left.begin(), left.end());
  xo.insert(xo.end(), con.begin(), con.end());
  yo.insert(yo.end(), con.begin(), con.end());
  yo.insert(yo.end(), right.begin(), right.end());
  const Tensor xm = functions::reshape(arrange(x, xo), {B, L, C});
  const Tensor ym = functions::reshape(arrange(y, yo), {B, C, R});
  Tensor r = functions::matmul_t(xm, false, ym, false);
  IntVec shape;
  std::vector<int> labels;
  for (int l : batch) shape.push_back(extent_of(x, l)), labels.push_back(l);
  for (int l : left) shape.push_back(extent_of(x, l)), labels.push_back(l);
  for (int l : right) shape.push_back(extent_of(y, l)), labels.push_back(l);
  return {functions::reshape(r, as_ll(shape)), labels};
}

}  // namespace

Tensor einsum(std::string equation, const std::vector<Tensor>& operands, const std::vector<long long>& path) {
  if (operands.empty()) einsum_error("at least one operand is needed");
  std::string eq;
  for (char c : equation)
    if (c != ' ') eq += c;
  const size_t arrow = eq.find("->");
  const bool explicit_out = arrow != std::string::npos;
  const std::string lhs = eq.substr(0, arrow);
  if (explicit_out && eq.find("->", arrow + 2) != std::string::npos) einsum_error("more than one '->'");
  std::vector<std::string> terms;
  size_t start = 0;
  for (;;) {
    const size_t comma = lhs.find(',', start);
    terms.push_back(lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (terms.size() != operands.size())
    einsum_error(std::to_string(terms.size()) + " subscript terms for " + std::to_string(operands.size()) +
                 " operands");
  // The ellipsis spans the most axes any operand gives it.
  int64_t ell_total = 0;
  for (size_t k = 0; k < terms.size(); ++k) {
    operands[k].checked_meta("einsum");
    int64_t letters = 0;
    for (char c : terms[k]) letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
    if (terms[k].find("...") != std::string::npos) ell_total = std::max(ell_total, operands[k].ndim() - letters);
  }
  DType dt = operands[0].dtype();
  for (const Tensor& t : operands) dt = promote_types(dt, t.dtype());
  std::vector<Operand> ops;
  std::map<int, int> count;
  std::map<int, int64_t> extent;
  bool any_ellipsis = false;
  for (size_t k = 0; k < terms.size(); ++k) {
    const Term t = parse_term(terms[k], operands[k].ndim(), ell_total, false);
    any_ellipsis = any_ellipsis || t.ellipsis;
    std::set<int> seen;
    for (size_t i = 0; i < t.labels.size(); ++i) {
      const int l = t.labels[i];
      const int64_t e = operands[k].shape()[i];
      if (l < kEllipsisBase) {
        auto it = extent.find(l);
        if (it != extent.end() && it->second != e)
          einsum_error(std::string("subscript '") + static_cast<char>(l) + "' has extents " +
                       std::to_string(it->second) + " and " + std::to_string(e));
        extent[l] = e;
      }
      if (seen.insert(l).second) count[l]++;
    }
    ops.push_back({functions::to(operands[k], dt, operands[0].device()), t.labels});
  }
  std::vector<int> out_labels;
  if (explicit_out) {
    const Term o = parse_term(eq.substr(arrow + 2), 0, ell_total, true);
    if (!o.ellipsis && any_ellipsis && ell_total > 0) einsum_error("the output must hold '...' when an input does");
    std::set<int> seen;
    for (int l : o.labels) {
      if (l < kEllipsisBase && !count.count(l))
        einsum_error(std::string("output subscript '") + static_cast<char>(l) + "' appears in no input");
      if (!seen.insert(l).second)
        einsum_error(std::string("output subscript '") + static_cast<char>(l) + "' appears twice");
    }
    out_labels = o.labels;
  } else {
    for (int64_t k = 0; k < ell_total; ++k) out_labels.push_back(kEllipsisBase + static_cast<int>(k));
    for (const auto& [l, c] : count)
      if (l < kEllipsisBase && c == 1) {
        // Implicit output: the letters that appear in exactly one term, once.
        int total = 0;
        for (const std::string& term : terms) total += static_cast<int>(std::count(term.begin(), term.end(), static_cast<char>(l)));
        if (total == 1) out_labels.push_back(l);
      }
  }
  // Contraction order: pairs of positions in the current operand list; the
  // pair's result is appended at the end. Empty: left to right.
  std::vector<std::pair<size_t, size_t>> pairs;
  if (path.empty()) {
    // Left to right: (0, 1), then the running result with the next operand,
    // which sits at the front of the list.
    size_t n = ops.size();
    for (size_t k = 0; k + 1 < ops.size(); ++k, --n) pairs.emplace_back(k == 0 ? 0 : n - 1, k == 0 ? 1 : 0);
  } else {
    if (path.size() != 2 * (ops.size() - 1))
      einsum_error("the contraction path needs " + std::to_string(ops.size() - 1) + " pairs of positions, got " +
                   std::to_string(path.size()) + " values");
    size_t n = ops.size();
    for (size_t k = 0; k + 1 < path.size(); k += 2, --n) {
      const long long i = path[k], j = path[k + 1];
      if (i < 0 || j < 0 || i >= static_cast<long long>(n) || j >= static_cast<long long>(n) || i == j)
        einsum_error("contraction path entry (" + std::to_string(i) + ", " + std::to_string(j) +
                     ") is not a pair of distinct positions among " + std::to_string(n) + " operands");
      pairs.emplace_back(static_cast<size_t>(i), static_cast<size_t>(j));
    }
  }
  for (Operand& op : ops) merge_repeats(op);
  auto keep_for = [&](const std::vector<Operand>& list, const std::vector<size_t>& skip) {
    std::set<int> keep(out_labels.begin(), out_labels.end());
    for (size_t k = 0; k < list.size(); ++k)
      if (std::find(skip.begin(), skip.end(), k) == skip.end()) keep.insert(list[k].labels.begin(), list[k].labels.end());
    return keep;
  };
  for (const auto& [i, j] : pairs) {
    const std::set<int> keep = keep_for(ops, {i, j});
    Operand x = ops[i], y = ops[j];
    std::set<int> keep_x = keep, keep_y = keep;
    keep_x.insert(y.labels.begin(), y.labels.end());
    keep_y.insert(x.labels.begin(), x.labels.end());
    sum_unkept(x, keep_x);
    sum_unkept(y, keep_y);
    Operand r = contract(x, y, keep);
    ops.erase(ops.begin() + static_cast<long>(std::max(i, j)));
    ops.erase(ops.begin() + static_cast<long>(std::min(i, j)));
    ops.push_back(std::move(r));
  }
  Operand last = ops[0];
  sum_unkept(last, std::set<int>(out_labels.begin(), out_labels.end()));
  // Output ellipsis axes that no operand had (an ellipsis of extent 1) and the
  // final order.
  for (int l : out_labels)
    if (std::find(last.labels.begin(), last.labels.end(), l) == last.labels.end()) {
      last.t = functions::unsqueeze(last.t, last.t.ndim());
      last.labels.push_back(l);
    }
  Tensor r = arrange(last, out_labels);
  return r.meta() == operands[0].meta() ? functions::copy(r) : r;
}

// ---- Pauli strings -------------------------------------------------------------

Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires) {
  // P is Hermitian, so the adjoint of psi -> P psi is P again.
  return recorded("ApplyPauliBackward0", {psi}, korvi::apply_pauli(psi, letters, wires), {}, false,
                  [letters, wires](const Saved&, const Grads& g, const Needs&) -> variable_list {
                    return {functions::apply_pauli(g[0], letters, wires)};
                  });
}

Tensor expval_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires,
                    double coeff) {
  Tensor v;
  {
    const c10::NoGradGuard plain;
    const Tensor pp = functions::apply_pauli(psi, letters, wires);
    v = functions::reduce_sum(functions::mul(cj(psi), pp), {-1}, false);
    if (is_complex(v.dtype())) v = functions::real(v);
    v = functions::mul(v, Scalar(coeff));
  }
  return recorded("ExpvalPauliBackward0", {psi}, std::move(v), {psi}, false,
                  [letters, wires, coeff](const Saved& s, const Grads& g, const Needs&) -> variable_list {
                    return {expval_pauli_backward(g[0], s[0], letters, wires, coeff)};
                  });
}

// 2 coeff Re(gy)[..., None] P psi: P is Hermitian, the value real.
Tensor expval_pauli_backward(const Tensor& gy, const Tensor& psi, const std::vector<std::string>& letters,
                             const std::vector<int>& wires, double coeff) {
  const Tensor gr = functions::unsqueeze(is_complex(gy.dtype()) ? functions::real(gy) : gy, -1);
  return functions::mul(functions::mul(functions::apply_pauli(psi, letters, wires), gr), Scalar(2.0 * coeff));
}

}  // namespace korvi::autograd::functions
