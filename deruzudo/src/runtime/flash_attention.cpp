// Attention softmax(q k^T * scale + masks) v computed block by block without
// the full score matrix (docs/runtime.md).
//
//   q [B, H, Lq, D], k [B, H, Lk, D], v [B, H, Lk, Dv] -> y [B, H, Lq, Dv],
//   l [B, H, Lq] = row sums of exp(s - m), m [B, H, Lq] = row maxima of s.
//
// Query rows go in blocks of kBr, each against the keys in blocks of kBc,
// keeping a running row maximum and sum (the output is rescaled whenever the
// maximum grows). The backward recomputes the probabilities from l and m
// block by block. The forward runs one task per (batch, head, query block) on
// the core's pool, the backward one per (batch, head) or, with few pairs, per
// chunk of a pair's keys (key_split). The block products are the core's own micro-GEMM
// on the calling thread: small products from many threads at once, where
// BLAS may not be called and would split them poorly anyway.
//
// Masks are read through broadcast strides, never expanded. A row whose every
// key is masked has no distribution: its output and gradients are 0.
//
// Dropout (p > 0) draws one keep mask [B, H, Lq, Lk] from the process-wide
// generator. The backward has no random state of its own, so the forward
// files the mask under the storage of the l it returns; the backward looks it
// up there and refuses to run without it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "../ops/op_plan.h"
#include "flash_attention_kernels.h"
#include "pointer_args.h"
#include "korvi/dispatch.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/random.h"
#include "korvi/ops/shape.h"
#include "korvi/parallel.h"

namespace korvi {

using namespace runtime_detail;
using namespace flash;

namespace {

// The shortest text that reads back as v.
std::string shortest(double v) {
  char buf[40];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v || v != v) break;
  }
  return buf;
}

// ---- the dropout masks filed under l's storage --------------------------------------------

struct DropoutEntry {
  std::weak_ptr<Storage> owner;
  Tensor keep;
  float p;
};
std::mutex g_dropout_mutex;
std::map<const Storage*, DropoutEntry> g_dropout_masks;

void file_dropout_mask(const Tensor& l, const Tensor& keep, float p) {
  std::lock_guard<std::mutex> lock(g_dropout_mutex);
  for (auto it = g_dropout_masks.begin(); it != g_dropout_masks.end();)
    it = it->second.owner.expired() ? g_dropout_masks.erase(it) : std::next(it);
  g_dropout_masks[l.getStorage().get()] = DropoutEntry{l.getStorage(), keep, p};
}

Tensor find_dropout_mask(const Tensor& l, float p) {
  std::lock_guard<std::mutex> lock(g_dropout_mutex);
  auto it = g_dropout_masks.find(l.getStorage().get());
  if (it == g_dropout_masks.end() || it->second.owner.expired() || it->second.owner.lock() != l.getStorage())
    RaiseError("flash_attention_backward: dropout_p > 0 but `l` does not come from a flash_attention forward with "
               "dropout; its keep mask is needed to compute the gradients");
  if (it->second.p != p)
    RaiseValueError("flash_attention_backward: dropout_p " + shortest(p) + " differs from the forward's " +
                    shortest(it->second.p));
  return it->second.keep;
}

// ---- geometry ----------------------------------------------------------------------------------

// A mask read as [B, H, Lq, Lk] through broadcast strides, converted to an
// additive term (0 kept, -inf masked, or the float value itself).
struct MaskView {
  Tensor t;  // contiguous storage of the original mask's elements, in the compute dtype
  IntVec strides;
  bool defined = false;
};

MaskView mask_view(const Tensor* m, const Geometry& g, DType dt, bool keep_where_true, const char* name) {
  MaskView out;
  if (!m || !m->defined()) return out;
  op::check_dense(*m, "flash_attention", name);
  if (is_complex(m->dtype())) RaiseTypeError(std::string("flash_attention: ") + name + " must not be complex");
  Tensor add;
  const double ninf = -std::numeric_limits<double>::infinity();
  if (keep_where_true || m->dtype() == DType::Bool) {
    // (1 - keep) * -inf would give NaN for kept places: map through where.
    const Tensor keep = korvi::not_equal(*m, Tensor::full({}, Scalar(0), m->dtype(), m->device()));
    add = korvi::where(keep, Tensor::full({}, Scalar(0.0), dt, m->device()),
                       Tensor::full({}, Scalar(ninf), dt, m->device()));
  } else {
    add = m->to_dtype_raii(dt);
  }
  const Tensor b = korvi::broadcast_to(add.contiguous_raii(), {g.B, g.H, g.Lq, g.Lk});
  out.t = add.contiguous_raii();
  out.strides = b.strides();
  out.defined = true;
  return out;
}


// How the backward cuts each pair's keys into tasks. A task owns its keys'
// rows of dk and dv; a pair cut into several chunks adds the chunks' shares
// of dq afterwards, in chunk order. The cut depends on the shape alone (never
// on the thread count, so neither do the results): pairs are split only when
// there are too few of them to feed a wide machine, and the dq shares are
// capped in memory.
struct KeySplit {
  int64_t chunks;  // per pair
  int64_t keys;    // per chunk, a multiple of kBc
};

KeySplit key_split(const Geometry& g, size_t item) {
  constexpr int64_t kMinTasks = 32;
  constexpr int64_t kMaxShareBytes = int64_t(64) << 20;
  const int64_t BH = std::max<int64_t>(1, g.B * g.H);
  const int64_t nkb = std::max<int64_t>(1, (g.Lk + kBc - 1) / kBc);
  int64_t want = std::min(nkb, (kMinTasks + BH - 1) / BH);
  const int64_t share = BH * g.Lq * g.D * static_cast<int64_t>(item);
  if (share > 0) want = std::min(want, std::max<int64_t>(1, kMaxShareBytes / share));
  want = std::max<int64_t>(1, want);
  const int64_t blocks = (nkb + want - 1) / want;
  return KeySplit{(nkb + blocks - 1) / blocks, blocks * kBc};
}

Geometry geometry_of(const Tensor& q, const Tensor& k, const Tensor& v, const char* op) {
  op::check_dense(q, op, "query");
  op::check_dense(k, op, "key");
  op::check_dense(v, op, "value");
  for (const Tensor* t : {&q, &k, &v}) {
    if (t->ndim() != 4)
      RaiseValueError(std::string(op) + ": query, key and value must be [batch, heads, length, dim], got shape " +
                      shape_to_string(t->shape()));
  }
  Geometry g{q.shape()[0], q.shape()[1], q.shape()[2], k.shape()[2], q.shape()[3], v.shape()[3]};
  if (k.shape()[0] != g.B || v.shape()[0] != g.B || k.shape()[1] != g.H || v.shape()[1] != g.H ||
      k.shape()[3] != g.D || v.shape()[2] != g.Lk)
    RaiseValueError(std::string(op) + ": shapes " + shape_to_string(q.shape()) + ", " + shape_to_string(k.shape()) +
                    ", " + shape_to_string(v.shape()) + " do not fit together");
  return g;
}

DType compute_dtype(const Tensor& q, const Tensor& k, const Tensor& v, const char* op) {
  const DType dt = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  if (is_complex(dt)) RaiseTypeError(std::string(op) + ": complex tensors are not supported");
  return dt == DType::Float64 ? DType::Float64 : DType::Float32;
}

// The operand itself when it already has the compute dtype and is contiguous
// (the kernels only read it), else a converted contiguous copy.
Tensor compute_copy(const Tensor& t, DType dt) {
  return (t.dtype() == dt ? t : t.to_dtype_raii(dt)).contiguous_raii();
}

// An optional tensor argument as an operand of the device check: an absent
// one is undefined, which the check skips.
const Tensor& optional(const Tensor* t) {
  static const Tensor absent;
  return t ? *t : absent;
}

void check_dropout(float p, const char* op) {
  if (!(p >= 0.0f && p < 1.0f))
    RaiseValueError(std::string(op) + ": dropout_p must lie in [0, 1), got " + shortest(p));
}

// What both passes start from: query, key and value given, dense and shaped as
// one attention, and a dropout probability in [0, 1).
struct Attention {
  const Tensor& q;
  const Tensor& k;
  const Tensor& v;
  Geometry g;
};

Attention checked_attention(const Tensor* query, const Tensor* key, const Tensor* value, float dropout_p,
                            const char* op) {
  const Tensor& q = need(query, op, "query");
  const Tensor& k = need(key, op, "key");
  const Tensor& v = need(value, op, "value");
  const Geometry g = geometry_of(q, k, v, op);
  check_dropout(dropout_p, op);
  return {q, k, v, g};
}

template <typename T>
Inputs<T> make_inputs(const Tensor& q, const Tensor& k, const Tensor& v, const MaskView& am, const MaskView& act,
                      const Tensor& keep, float scale, float p, const Geometry& g) {
  Inputs<T> in;
  in.q = static_cast<const T*>(q.getRawData());
  in.k = static_cast<const T*>(k.getRawData());
  in.v = static_cast<const T*>(v.getRawData());
  in.am = am.defined ? static_cast<const T*>(am.t.getRawData()) : nullptr;
  in.act = act.defined ? static_cast<const T*>(act.t.getRawData()) : nullptr;
  in.am_st = am.strides;
  in.act_st = act.strides;
  in.keep = keep.defined() ? static_cast<const uint8_t*>(keep.getRawData()) : nullptr;
  in.scale = scale > 0.0f ? static_cast<T>(scale) : static_cast<T>(1.0 / std::sqrt(static_cast<double>(g.D)));
  in.keep_scale = static_cast<T>(1.0 / (1.0 - static_cast<double>(p)));
  return in;
}

}  // namespace

std::vector<Tensor*> flash_attention_forward(Tensor* query, Tensor* key, Tensor* value, Tensor* attn_mask,
                                             Tensor* activation_mask, float dropout_p, float scale) {
  const char* op = "flash_attention";
  const Attention a = checked_attention(query, key, value, dropout_p, op);
  const Tensor &q0 = a.q, &k0 = a.k, &v0 = a.v;
  const Geometry& g = a.g;
  const int64_t dev = op::common_device(op, {&q0, &k0, &v0, &optional(attn_mask), &optional(activation_mask)});
  const DType dt = compute_dtype(q0, k0, v0, op);
  const Tensor q = compute_copy(q0, dt), k = compute_copy(k0, dt), v = compute_copy(v0, dt);
  const MaskView am = mask_view(attn_mask, g, dt, false, "attn_mask");
  const MaskView act = mask_view(activation_mask, g, dt, true, "activation_mask");
  Tensor keep;
  if (dropout_p > 0.0f) {
    keep = Tensor::empty({g.B, g.H, g.Lq, g.Lk}, DType::UInt8, dev, false);
    fill_rand_binary_(keep, 1.0 - static_cast<double>(dropout_p));
  }
  Tensor y = Tensor::empty({g.B, g.H, g.Lq, g.Dv}, dt, dev, false);
  Tensor l = Tensor::empty({g.B, g.H, g.Lq}, dt, dev, false);
  Tensor m = Tensor::empty({g.B, g.H, g.Lq}, dt, dev, false);
  dispatch_floating(dt, op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      const Inputs<T> in = make_inputs<T>(q, k, v, am, act, keep, scale, dropout_p, g);
      T* yd = static_cast<T*>(y.getRawData());
      T* ld = static_cast<T*>(l.getRawData());
      T* md = static_cast<T*>(m.getRawData());
      // k transposed once for every query block that reads it.
      std::vector<T> kt(static_cast<size_t>(g.B * g.H * g.D * g.Lk));
      parallel_for_cost(0, g.B * g.H, 2 * static_cast<int64_t>(sizeof(T)) * g.Lk * g.D, Cost::Memory,
                        [&](int64_t t0, int64_t t1) {
                          for (int64_t bh = t0; bh < t1; ++bh)
                            transpose(in.k + bh * g.Lk * g.D, g.Lk, g.D, kt.data() + bh * g.D * g.Lk);
                        });
      // One task per (batch, head, query block): the rows are independent.
      const int64_t nqb = (g.Lq + kBr - 1) / kBr;
      parallel_for(0, g.B * g.H * nqb, 1, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t i0 = (t % nqb) * kBr;
          forward_rows_clone(in, g, t / nqb, i0, std::min(kBr, g.Lq - i0), kt.data(), yd, ld, md);
        }
      });
    }
  });
  std::vector<Tensor*> out{owned(y), owned(l), owned(m)};
  if (keep.defined()) {
    file_dropout_mask(l, keep, dropout_p);
    out.push_back(owned(keep));
  }
  return out;
}

Tensor* flash_attention_backward(Tensor* query, Tensor* key, Tensor* value, Tensor* l_ptr, Tensor* m_ptr, Tensor* y_ptr,
                                 Tensor* attn_mask, Tensor* activation_mask, float dropout_p, float scale,
                                 Tensor* dy_ptr) {
  const char* op = "flash_attention_backward";
  const Attention a = checked_attention(query, key, value, dropout_p, op);
  const Tensor &q0 = a.q, &k0 = a.k, &v0 = a.v;
  const Geometry& g = a.g;
  if (q0.shape() != k0.shape() || q0.shape() != v0.shape())
    RaiseValueError(std::string(op) + ": the gradients come back stacked as [3, batch, heads, length, dim], so query, "
                    "key and value must have one shape; got " + shape_to_string(q0.shape()) + ", " +
                    shape_to_string(k0.shape()) + ", " + shape_to_string(v0.shape()));
  const DType dt = compute_dtype(q0, k0, v0, op);
  const Tensor& l0 = need(l_ptr, op, "l");
  const Tensor& m0 = need(m_ptr, op, "m");
  const Tensor& y0 = need(y_ptr, op, "y");
  const Tensor& dy0 = need(dy_ptr, op, "dy");
  op::check_dense(l0, op, "l");
  op::check_dense(m0, op, "m");
  op::check_dense(y0, op, "y");
  op::check_dense(dy0, op, "dy");
  const int64_t dev = op::common_device(
      op, {&q0, &k0, &v0, &l0, &m0, &y0, &dy0, &optional(attn_mask), &optional(activation_mask)});
  const IntVec rows{g.B, g.H, g.Lq}, outs{g.B, g.H, g.Lq, g.Dv};
  if (l0.shape() != rows || m0.shape() != rows || y0.shape() != outs || dy0.shape() != outs)
    RaiseValueError(std::string(op) + ": l and m must be " + shape_to_string(rows) + ", y and dy " +
                    shape_to_string(outs));
  Tensor keep;
  if (dropout_p > 0.0f) keep = find_dropout_mask(l0, dropout_p);
  auto prep = [&](const Tensor& t) { return compute_copy(t, dt); };
  const Tensor q = prep(q0), k = prep(k0), v = prep(v0), l = prep(l0), m = prep(m0), y = prep(y0), dy = prep(dy0);
  const MaskView am = mask_view(attn_mask, g, dt, false, "attn_mask");
  const MaskView act = mask_view(activation_mask, g, dt, true, "activation_mask");
  Tensor grads = Tensor::empty({3, g.B, g.H, g.Lq, g.D}, dt, dev, false);
  dispatch_floating(dt, op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      const Inputs<T> in = make_inputs<T>(q, k, v, am, act, keep, scale, dropout_p, g);
      T* gd = static_cast<T*>(grads.getRawData());
      const int64_t part = g.B * g.H * g.Lq * g.D;
      const T* lp = static_cast<const T*>(l.getRawData());
      const T* mp = static_cast<const T*>(m.getRawData());
      const T* yp = static_cast<const T*>(y.getRawData());
      const T* dyp = static_cast<const T*>(dy.getRawData());
      const KeySplit split = key_split(g, sizeof(T));
      const int64_t BH = g.B * g.H, qd = g.Lq * g.D;
      std::vector<T> partial(split.chunks > 1 ? static_cast<size_t>(BH * split.chunks * qd) : 0);
      parallel_for(0, BH * split.chunks, 1, [&](int64_t t0, int64_t t1) {
        std::vector<T> rowdot, kt, vt;
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t bh = t / split.chunks, c = t % split.chunks;
          const int64_t jbeg = c * split.keys, jend = std::min(g.Lk, jbeg + split.keys);
          T* dq_part = split.chunks > 1 ? partial.data() + t * qd : gd + bh * qd;
          backward_keys_clone(in, g, bh, jbeg, jend, lp, mp, yp, dyp, dq_part, gd + part, gd + 2 * part, rowdot, kt, vt);
        }
      });
      if (split.chunks > 1) {
        // dq = the chunks' shares added in chunk order.
        parallel_for_cost(0, BH * g.Lq, static_cast<int64_t>(sizeof(T)) * g.D * (split.chunks + 1), Cost::Memory,
                          [&](int64_t r0, int64_t r1) {
                            for (int64_t r = r0; r < r1; ++r) {
                              const int64_t bh = r / g.Lq, i = r % g.Lq;
                              T* out = gd + r * g.D;
                              const T* src = partial.data() + (bh * split.chunks * g.Lq + i) * g.D;
                              std::copy(src, src + g.D, out);
                              for (int64_t c = 1; c < split.chunks; ++c)
                                for (int64_t e = 0; e < g.D; ++e) out[e] += src[c * qd + e];
                            }
                          });
      }
    }
  });
  return owned(std::move(grads));
}

float flash_attention_scale(double scale, const char* op) {
  const float f = static_cast<float>(scale);
  if (scale != 0.0 && f == 0.0f)
    RaiseValueError(std::string(op) + ": scale " + shortest(scale) +
                    " rounds to 0 in single precision, which would mean the default 1/sqrt(D)");
  if (std::isfinite(scale) && !std::isfinite(f))
    RaiseValueError(std::string(op) + ": scale " + shortest(scale) + " overflows single precision");
  return f;
}

float flash_attention_dropout_p(double dropout_p, const char* op) {
  if (!(dropout_p >= 0.0 && dropout_p < 1.0))
    RaiseValueError(std::string(op) + ": dropout_p must lie in [0, 1), got " + shortest(dropout_p));
  const float f = static_cast<float>(dropout_p);
  if (f >= 1.0f)
    RaiseValueError(std::string(op) + ": dropout_p must lie in [0, 1), got " + shortest(dropout_p) +
                    ", which rounds to 1 in single precision");
  if (dropout_p != 0.0 && f == 0.0f)
    RaiseValueError(std::string(op) + ": dropout_p " + shortest(dropout_p) +
                    " rounds to 0 in single precision, which would turn dropout off");
  return f;
}

}  // namespace korvi
