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

#include "../ops/microgemm.h"
#include "../ops/op_plan.h"
#include "../ops/vecmath.h"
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


constexpr int64_t kBr = 128;  // query rows per block
constexpr int64_t kBc = 128;  // keys per block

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

struct Geometry {
  int64_t B, H, Lq, Lk, D, Dv;
};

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

// The kernels below are inlined into one copy per instruction set (the
// *_clone entry points), so their row loops use the processor's widest
// vectors; the library itself is built for the baseline instruction set.
// ThreadSanitizer instruments the clones' resolver, which the dynamic loader
// runs before the sanitizer's runtime is up (every program linking the
// library then crashes at load): its builds keep the baseline copy only.
#define KORVI_FLASH_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define KORVI_FLASH_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORVI_FLASH_CLONES
#endif

template <typename T>
struct Inputs {
  const T *q, *k, *v;
  const T *am, *act;
  IntVec am_st, act_st;
  const uint8_t* keep;
  T scale, keep_scale;
};

template <typename T>
KORVI_FLASH_INLINE T mask_at(const T* base, const IntVec& st, int64_t b, int64_t h, int64_t i, int64_t j) {
  return base[b * st[0] + h * st[1] + i * st[2] + j * st[3]];
}

inline void exp_inplace(float* x, int64_t n) { vecmath::apply(vecmath::Fn::Exp, x, x, n); }
inline void exp_inplace(double* x, int64_t n) { vecmath::apply(vecmath::Fn::Exp, x, x, n); }

// Row reductions over independent lanes: one running maximum or sum would be
// a chain of dependent operations the compiler may not reorder.
constexpr int kLanes = 16;

template <typename T>
KORVI_FLASH_INLINE T row_max(const T* x, int64_t n, T init) {
  T lane[kLanes];
  std::fill(lane, lane + kLanes, init);
  int64_t c = 0;
  for (; c + kLanes <= n; c += kLanes)
    for (int u = 0; u < kLanes; ++u) lane[u] = std::max(lane[u], x[c + u]);
  for (; c < n; ++c) lane[0] = std::max(lane[0], x[c]);
  T mx = init;
  for (int u = 0; u < kLanes; ++u) mx = std::max(mx, lane[u]);
  return mx;
}

template <typename T>
KORVI_FLASH_INLINE T row_sum(const T* x, int64_t n) {
  T lane[kLanes] = {};
  int64_t c = 0;
  for (; c + kLanes <= n; c += kLanes)
    for (int u = 0; u < kLanes; ++u) lane[u] += x[c + u];
  for (; c < n; ++c) lane[0] += x[c];
  T sum = T(0);
  for (int u = 0; u < kLanes; ++u) sum += lane[u];
  return sum;
}

template <typename T>
KORVI_FLASH_INLINE T row_dot(const T* x, const T* y, int64_t n) {
  T lane[kLanes] = {};
  int64_t c = 0;
  for (; c + kLanes <= n; c += kLanes)
    for (int u = 0; u < kLanes; ++u) lane[u] += x[c + u] * y[c + u];
  for (; c < n; ++c) lane[0] += x[c] * y[c];
  T sum = T(0);
  for (int u = 0; u < kLanes; ++u) sum += lane[u];
  return sum;
}

// Per-thread score buffers of one block pair, kept between calls.
template <typename T>
T* block_buffer(int which) {
  static thread_local std::vector<T> buf[2];
  if (buf[which].size() < static_cast<size_t>(kBr * kBc)) buf[which].resize(static_cast<size_t>(kBr * kBc));
  return buf[which].data();
}

// dst[c, r] = src[r, c] for a rows x cols matrix, in tiles that stay in cache
// (full tiles with fixed bounds, which the compiler unrolls).
template <typename T>
KORVI_FLASH_INLINE void transpose(const T* src, int64_t rows, int64_t cols, T* dst) {
  constexpr int64_t kTile = 8;
  for (int64_t r0 = 0; r0 < rows; r0 += kTile)
    for (int64_t c0 = 0; c0 < cols; c0 += kTile) {
      if (r0 + kTile <= rows && c0 + kTile <= cols) {
        T tile[kTile][kTile];
        for (int64_t r = 0; r < kTile; ++r)
          for (int64_t c = 0; c < kTile; ++c) tile[c][r] = src[(r0 + r) * cols + c0 + c];
        for (int64_t c = 0; c < kTile; ++c)
          for (int64_t r = 0; r < kTile; ++r) dst[(c0 + c) * rows + r0 + r] = tile[c][r];
        continue;
      }
      const int64_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
      for (int64_t c = c0; c < c1; ++c)
        for (int64_t r = r0; r < r1; ++r) dst[c * rows + r] = src[r * cols + c];
    }
}

// s = scale * q_blk k_blk^T plus the masks: rows [i0, i0 + nr), keys [j0, j0 + nc).
// ktj points at key j0 in k transposed ([D, keys], leading dimension ldkt).
template <typename T>
KORVI_FLASH_INLINE void scores(const Inputs<T>& in, const Geometry& g, int64_t b, int64_t h, const T* q, const T* ktj, int64_t ldkt,
            int64_t i0, int64_t nr, int64_t j0, int64_t nc, T* s) {
  microgemm::gemm<T>(nr, nc, g.D, in.scale, q + i0 * g.D, g.D, 1, ktj, ldkt, 1, T(0), s, kBc);
  if (!in.am && !in.act) return;
  for (int64_t r = 0; r < nr; ++r) {
    T* sr = s + r * kBc;
    if (in.am)
      for (int64_t c = 0; c < nc; ++c) sr[c] += mask_at(in.am, in.am_st, b, h, i0 + r, j0 + c);
    if (in.act)
      for (int64_t c = 0; c < nc; ++c) sr[c] += mask_at(in.act, in.act_st, b, h, i0 + r, j0 + c);
  }
}

// Query rows [i0, i0 + nr) of one (batch, head) pair against every key.
template <typename T>
KORVI_FLASH_INLINE void forward_rows(const Inputs<T>& in, const Geometry& g, int64_t bh, int64_t i0, int64_t nr, const T* kt_all, T* y,
                  T* l, T* m) {
  const int64_t b = bh / g.H, h = bh % g.H;
  const T* q = in.q + bh * g.Lq * g.D;
  const T* kt = kt_all + bh * g.D * g.Lk;
  const T* v = in.v + bh * g.Lk * g.Dv;
  const uint8_t* keep = in.keep ? in.keep + bh * g.Lq * g.Lk : nullptr;
  T* yb = y + bh * g.Lq * g.Dv;
  T* lb = l + bh * g.Lq;
  T* mb = m + bh * g.Lq;
  T* s = block_buffer<T>(0);
  const T ninf = -std::numeric_limits<T>::infinity();
  std::fill(lb + i0, lb + i0 + nr, T(0));
  std::fill(mb + i0, mb + i0 + nr, ninf);
  if (g.Lk == 0) std::fill(yb + i0 * g.Dv, yb + (i0 + nr) * g.Dv, T(0));
  for (int64_t j0 = 0; j0 < g.Lk; j0 += kBc) {
    const int64_t nc = std::min(kBc, g.Lk - j0);
    scores(in, g, b, h, q, kt + j0, g.Lk, i0, nr, j0, nc, s);
    // Running maximum and sum; the output so far is rescaled to the new maximum.
    for (int64_t r = 0; r < nr; ++r) {
      T* sr = s + r * kBc;
      const int64_t i = i0 + r;
      const T mx = row_max(sr, nc, mb[i]);
      if (mx == ninf) {  // every key so far is masked
        std::fill(sr, sr + nc, T(0));
        continue;
      }
      const T alpha = mb[i] == ninf ? T(0) : std::exp(mb[i] - mx);
      for (int64_t c = 0; c < nc; ++c) sr[c] -= mx;
      exp_inplace(sr, nc);
      lb[i] = lb[i] * alpha + row_sum(sr, nc);
      mb[i] = mx;
      if (alpha != T(1) && j0 > 0) {  // the first block's product overwrites y
        T* yr = yb + i * g.Dv;
        for (int64_t e = 0; e < g.Dv; ++e) yr[e] *= alpha;
      }
      if (keep) {
        const uint8_t* kr = keep + i * g.Lk + j0;
        for (int64_t c = 0; c < nc; ++c) sr[c] = kr[c] ? sr[c] * in.keep_scale : T(0);
      }
    }
    microgemm::gemm<T>(nr, g.Dv, nc, T(1), s, kBc, 1, v + j0 * g.Dv, g.Dv, 1, j0 > 0 ? T(1) : T(0), yb + i0 * g.Dv,
                       g.Dv);
  }
  for (int64_t i = i0; i < i0 + nr; ++i) {
    const T inv = lb[i] > T(0) ? T(1) / lb[i] : T(0);
    T* yr = yb + i * g.Dv;
    for (int64_t e = 0; e < g.Dv; ++e) yr[e] *= inv;
  }
}

// The gradients from keys [jbeg, jend) of one (batch, head) pair: the task
// owns those rows of dk and dv and adds the keys' share of dq into dq_part
// ([Lq, D], zeroed here).
template <typename T>
KORVI_FLASH_INLINE void backward_keys(const Inputs<T>& in, const Geometry& g, int64_t bh, int64_t jbeg, int64_t jend, const T* l,
                   const T* m, const T* y, const T* dy, T* dq_part, T* dk, T* dv, std::vector<T>& rowdot,
                   std::vector<T>& kt, std::vector<T>& vt) {
  const int64_t b = bh / g.H, h = bh % g.H;
  const int64_t nk = jend - jbeg;
  const T* q = in.q + bh * g.Lq * g.D;
  const T* k = in.k + bh * g.Lk * g.D;
  const T* v = in.v + bh * g.Lk * g.Dv;
  const uint8_t* keep = in.keep ? in.keep + bh * g.Lq * g.Lk : nullptr;
  const T* lb = l + bh * g.Lq;
  const T* mb = m + bh * g.Lq;
  const T* yb = y + bh * g.Lq * g.Dv;
  const T* dyb = dy + bh * g.Lq * g.Dv;
  T* dqb = dq_part;
  T* dkb = dk + bh * g.Lk * g.D;
  T* dvb = dv + bh * g.Lk * g.Dv;
  T* s = block_buffer<T>(0);   // scores, then the probabilities that reached y
  T* dp = block_buffer<T>(1);  // dP, then dS
  const T ninf = -std::numeric_limits<T>::infinity();
  // D_i = sum_e dy_ie y_ie (y already holds the dropout).
  rowdot.resize(static_cast<size_t>(g.Lq));
  kt.resize(static_cast<size_t>(g.D * nk));
  vt.resize(static_cast<size_t>(g.Dv * nk));
  transpose(k + jbeg * g.D, nk, g.D, kt.data());
  transpose(v + jbeg * g.Dv, nk, g.Dv, vt.data());
  for (int64_t i = 0; i < g.Lq; ++i) rowdot[static_cast<size_t>(i)] = row_dot(dyb + i * g.Dv, yb + i * g.Dv, g.Dv);
  std::fill(dqb, dqb + g.Lq * g.D, T(0));
  std::fill(dkb + jbeg * g.D, dkb + jend * g.D, T(0));
  std::fill(dvb + jbeg * g.Dv, dvb + jend * g.Dv, T(0));
  for (int64_t j0 = jbeg; j0 < jend; j0 += kBc) {
    const int64_t nc = std::min(kBc, jend - j0);
    for (int64_t i0 = 0; i0 < g.Lq; i0 += kBr) {
      const int64_t nr = std::min(kBr, g.Lq - i0);
      scores(in, g, b, h, q, kt.data() + (j0 - jbeg), nk, i0, nr, j0, nc, s);
      // dP (after dropout) = dy v^T
      microgemm::gemm<T>(nr, nc, g.Dv, T(1), dyb + i0 * g.Dv, g.Dv, 1, vt.data() + (j0 - jbeg), nk, 1, T(0), dp,
                         kBc);
      for (int64_t r = 0; r < nr; ++r) {
        const int64_t i = i0 + r;
        T* sr = s + r * kBc;
        T* dpr = dp + r * kBc;
        if (mb[i] == ninf || !(lb[i] > T(0))) {  // a row without a distribution
          std::fill(dpr, dpr + nc, T(0));
          std::fill(sr, sr + nc, T(0));
          continue;
        }
        for (int64_t c = 0; c < nc; ++c) sr[c] -= mb[i];
        exp_inplace(sr, nc);
        const T inv = T(1) / lb[i];
        const T di = rowdot[static_cast<size_t>(i)];
        const T sc = in.scale;
        if (keep) {
          const uint8_t* kr = keep + i * g.Lk + j0;
          for (int64_t c = 0; c < nc; ++c) {
            const T p = sr[c] * inv;
            const T z = kr[c] ? in.keep_scale : T(0);
            sr[c] = p * z;                        // the probability that reached y
            dpr[c] = p * (dpr[c] * z - di) * sc;  // dS, scaled
          }
        } else {
          for (int64_t c = 0; c < nc; ++c) {
            const T p = sr[c] * inv;
            sr[c] = p;
            dpr[c] = p * (dpr[c] - di) * sc;
          }
        }
      }
      // dv_j += pd^T dy_i ; dq_i += dS k_j ; dk_j += dS^T q_i
      microgemm::gemm<T>(nc, g.Dv, nr, T(1), s, 1, kBc, dyb + i0 * g.Dv, g.Dv, 1, T(1), dvb + j0 * g.Dv, g.Dv);
      microgemm::gemm<T>(nr, g.D, nc, T(1), dp, kBc, 1, k + j0 * g.D, g.D, 1, T(1), dqb + i0 * g.D, g.D);
      microgemm::gemm<T>(nc, g.D, nr, T(1), dp, 1, kBc, q + i0 * g.D, g.D, 1, T(1), dkb + j0 * g.D, g.D);
    }
  }
}

#define KORVI_FLASH_ENTRIES(T)                                                                                  \
  KORVI_FLASH_CLONES void forward_rows_clone(const Inputs<T>& in, const Geometry& g, int64_t bh, int64_t i0,       \
                                             int64_t nr, const T* kt_all, T* y, T* l, T* m) {                     \
    forward_rows<T>(in, g, bh, i0, nr, kt_all, y, l, m);                                                           \
  }                                                                                                                \
  KORVI_FLASH_CLONES void backward_keys_clone(const Inputs<T>& in, const Geometry& g, int64_t bh, int64_t jbeg,    \
                                              int64_t jend, const T* l, const T* m, const T* y, const T* dy,       \
                                              T* dq_part, T* dk, T* dv, std::vector<T>& rowdot,                    \
                                              std::vector<T>& kt, std::vector<T>& vt) {                            \
    backward_keys<T>(in, g, bh, jbeg, jend, l, m, y, dy, dq_part, dk, dv, rowdot, kt, vt);                         \
  }
KORVI_FLASH_ENTRIES(float)
KORVI_FLASH_ENTRIES(double)
#undef KORVI_FLASH_ENTRIES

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
