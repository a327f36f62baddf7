// The kernels of flash_attention_kernels.h, one unit per dtype.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../ops/microgemm.h"
#include "../ops/vecmath.h"
#include "flash_attention_kernels.h"

namespace korvi::flash {

namespace {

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

}  // namespace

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

}  // namespace korvi::flash

#define KORVI_DTYPE_UNIT(T) \
  namespace korvi::flash {   \
  KORVI_FLASH_ENTRIES(T)      \
  }
