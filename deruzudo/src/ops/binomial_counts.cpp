// Seeded binomial counts: clip, NaN handling, the draw and the cast in one
// pass over the pool.
//
// Sampler: with p' = min(p, 1 - p) and the count flipped back when p > 1/2,
// sequential inversion of the probability function while n p' < 10, else
// Hörmann's transformed rejection with squeeze (BTRS, 1993). Both are exact;
// neither's cost grows with n. The rejection test compares with
// log f(k) - log f(m) at the mode m, written as sums of terms that each keep
// their relative precision (log1p of small ratios, Stirling remainders): for
// n in the billions differences of lgamma values would lose every digit.
//
// Elements are drawn in batches of 64 lanes: the first Philox blocks, the
// setups and the first candidate with both its tests run side by side (vector
// code), and only lanes whose first candidate is refused go on alone. The
// batch loop is compiled for the baseline, AVX2 and AVX-512 and picked at run
// time; all three give the same counts.
#include "korvi/ops/binomial_counts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvi/cpu_features.h"
#include "korvi/dispatch.h"
#include "korvi/parallel.h"
#include "op_plan.h"
#include "vecmath.h"

#ifdef KORVI_X86_CLONES
#include <immintrin.h>
#endif

namespace korvi {

namespace {

#define KORVI_BINOMIAL_INLINE inline __attribute__((always_inline))

constexpr uint32_t kPhiloxM0 = 0xD2511F53u, kPhiloxM1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxW0 = 0x9E3779B9u, kPhiloxW1 = 0xBB67AE85u;

// Uniform on [0, 1) with 52 bits from two 32-bit words: the bits as the
// mantissa of a double in [1, 2), minus 1 (integer and subtraction steps that
// vectorise, where a 64-bit integer conversion would not before AVX-512).
KORVI_BINOMIAL_INLINE double unit52(uint64_t hi, uint64_t lo) {
  return std::bit_cast<double>((hi << 20) | (lo >> 12) | 0x3FF0000000000000ull) - 1.0;
}

struct DrawSetup {
  int64_t n;
  std::array<uint32_t, 2> key;
  uint32_t stream_lo;
};

// The uniforms of one element past its first block: block j gives two.
struct ElementStream {
  const DrawSetup& d;
  uint32_t i_lo, i_hi;
  uint32_t block = 1;
  KORVI_BINOMIAL_INLINE void next(double& u, double& v) {
    const auto r = random_detail::philox4x32_10({block++, i_lo, i_hi, d.stream_lo}, d.key);
    u = unit52(r[0], r[1]);
    v = unit52(r[2], r[3]);
  }
};

// Elements drawn together: their first Philox blocks are computed side by
// side, lane by lane, which the compiler turns into vector code.
constexpr int kBatch = 64;

KORVI_BINOMIAL_INLINE void first_uniforms(const DrawSetup& d, int64_t i0, double* u, double* v) {
  // 32-bit words held in 64-bit lanes: each product is one 32 x 32 -> 64
  // multiply of a lane, with no shuffling between halves.
  uint64_t c0[kBatch], c1[kBatch], c2[kBatch], c3[kBatch];
  for (int l = 0; l < kBatch; ++l) {
    const auto i = static_cast<uint64_t>(i0 + l);
    c0[l] = 0;
    c1[l] = i & 0xFFFFFFFFu;
    c2[l] = i >> 32;
    c3[l] = d.stream_lo;
  }
  uint64_t k0 = d.key[0], k1 = d.key[1];
  for (int r = 0; r < 10; ++r) {
    for (int l = 0; l < kBatch; ++l) {
      const uint64_t p0 = uint64_t{kPhiloxM0} * static_cast<uint32_t>(c0[l]);
      const uint64_t p1 = uint64_t{kPhiloxM1} * static_cast<uint32_t>(c2[l]);
      const uint64_t n0 = (p1 >> 32) ^ c1[l] ^ k0;
      const uint64_t n2 = (p0 >> 32) ^ c3[l] ^ k1;
      c1[l] = p1 & 0xFFFFFFFFu;
      c3[l] = p0 & 0xFFFFFFFFu;
      c0[l] = n0;
      c2[l] = n2;
    }
    k0 = (k0 + kPhiloxW0) & 0xFFFFFFFFu;
    k1 = (k1 + kPhiloxW1) & 0xFFFFFFFFu;
  }
  for (int l = 0; l < kBatch; ++l) {
    u[l] = unit52(c0[l], c1[l]);
    v[l] = unit52(c2[l], c3[l]);
  }
}

#ifdef KORVI_X86_CLONES
// The same blocks with AVX2 intrinsics: the compiler's own vectorisation of
// the loop above multiplies 64-bit lanes in full (three multiplies each).
// The high halves of the lanes carry garbage until the end, where they are
// masked off: nothing below bit 32 ever depends on them.
KORVI_TARGET_AVX2 inline __m256d unit52_avx2(__m256i hi, __m256i lo) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFFll), one = _mm256_set1_epi64x(0x3FF0000000000000ll);
  const __m256i bits = _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(hi, low), 20),
                                       _mm256_srli_epi64(_mm256_and_si256(lo, low), 12));
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(bits, one)), _mm256_set1_pd(1.0));
}

KORVI_TARGET_AVX2 void first_uniforms_avx2(const DrawSetup& d, int64_t i0, double* u, double* v) {
  const __m256i m0 = _mm256_set1_epi64x(kPhiloxM0), m1 = _mm256_set1_epi64x(kPhiloxM1);
  const __m256i step = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i stream = _mm256_set1_epi64x(d.stream_lo);
  __m256i key0[10], key1[10];
  uint32_t k0 = d.key[0], k1 = d.key[1];
  for (int r = 0; r < 10; ++r, k0 += kPhiloxW0, k1 += kPhiloxW1) {
    key0[r] = _mm256_set1_epi64x(k0);
    key1[r] = _mm256_set1_epi64x(k1);
  }
  for (int l = 0; l < kBatch; l += 4) {
    const __m256i idx = _mm256_add_epi64(_mm256_set1_epi64x(i0 + l), step);
    __m256i c0 = _mm256_setzero_si256(), c1 = idx, c2 = _mm256_srli_epi64(idx, 32), c3 = stream;
    for (int r = 0; r < 10; ++r) {
      const __m256i p0 = _mm256_mul_epu32(c0, m0), p1 = _mm256_mul_epu32(c2, m1);
      c0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p1, 32), c1), key0[r]);
      c2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(p0, 32), c3), key1[r]);
      c1 = p1;
      c3 = p0;
    }
    _mm256_storeu_pd(u + l, unit52_avx2(c0, c1));
    _mm256_storeu_pd(v + l, unit52_avx2(c2, c3));
  }
}

#define KORVI_TARGET_AVX512 __attribute__((target("avx512f")))
// GCC 12's AVX-512 shift and logic intrinsics start from an undefined vector
// it then reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

KORVI_TARGET_AVX512 inline __m512d unit52_avx512(__m512i hi, __m512i lo) {
  const __m512i low = _mm512_set1_epi64(0xFFFFFFFFll), one = _mm512_set1_epi64(0x3FF0000000000000ll);
  const __m512i bits = _mm512_or_si512(_mm512_slli_epi64(_mm512_and_si512(hi, low), 20),
                                       _mm512_srli_epi64(_mm512_and_si512(lo, low), 12));
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(bits, one)), _mm512_set1_pd(1.0));
}

// Eight lanes a vector where the processor has AVX-512: the same bits.
KORVI_TARGET_AVX512 void first_uniforms_avx512(const DrawSetup& d, int64_t i0, double* u, double* v) {
  const __m512i m0 = _mm512_set1_epi64(kPhiloxM0), m1 = _mm512_set1_epi64(kPhiloxM1);
  const __m512i step = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i stream = _mm512_set1_epi64(d.stream_lo);
  __m512i key0[10], key1[10];
  uint32_t k0 = d.key[0], k1 = d.key[1];
  for (int r = 0; r < 10; ++r, k0 += kPhiloxW0, k1 += kPhiloxW1) {
    key0[r] = _mm512_set1_epi64(k0);
    key1[r] = _mm512_set1_epi64(k1);
  }
  for (int l = 0; l < kBatch; l += 8) {
    const __m512i idx = _mm512_add_epi64(_mm512_set1_epi64(i0 + l), step);
    __m512i c0 = _mm512_setzero_si512(), c1 = idx, c2 = _mm512_srli_epi64(idx, 32), c3 = stream;
    for (int r = 0; r < 10; ++r) {
      const __m512i p0 = _mm512_mul_epu32(c0, m0), p1 = _mm512_mul_epu32(c2, m1);
      c0 = _mm512_xor_si512(_mm512_xor_si512(_mm512_srli_epi64(p1, 32), c1), key0[r]);
      c2 = _mm512_xor_si512(_mm512_xor_si512(_mm512_srli_epi64(p0, 32), c3), key1[r]);
      c1 = p1;
      c3 = p0;
    }
    _mm512_storeu_pd(u + l, unit52_avx512(c0, c1));
    _mm512_storeu_pd(v + l, unit52_avx512(c2, c3));
  }
}
#pragma GCC diagnostic pop
#endif

// Hörmann's fc(k) = log(k!) - [(k + 1/2) log(k + 1) - (k + 1) + log(2 pi) / 2],
// which is Loader's Stirling remainder at k + 1.
KORVI_BINOMIAL_INLINE double stirling_fc(int64_t k) {
  static constexpr double table[10] = {
      0.08106146679532725822,  0.041340695955409294094, 0.027677925684998339149, 0.020790672103765093112,
      0.016644691189821192163, 0.013876128823070747999, 0.011896709945891770095, 0.010411265261972096497,
      0.0092554621827127329177, 0.0083305634333628712565};
  if (k < 10) return table[k];
  const double ik = 1.0 / (static_cast<double>(k) + 1.0), ik2 = ik * ik;
  return (1.0 / 12 - (1.0 / 360 - ik2 / 1260) * ik2) * ik;
}

// log f(k) - log f(m) for the binomial probability function f, from
// differences that stay small: each term is held to its relative precision,
// so the result keeps about 1e-6 even at n near 2^63, where differences of
// lgamma values would have no digit left.
// stirling_fc of a whole number held in a double, written without a branch
// so that a loop of them vectorises.
KORVI_BINOMIAL_INLINE double stirling_fc(double k) {
  static constexpr double table[10] = {
      0.08106146679532725822,  0.041340695955409294094, 0.027677925684998339149, 0.020790672103765093112,
      0.016644691189821192163, 0.013876128823070747999, 0.011896709945891770095, 0.010411265261972096497,
      0.0092554621827127329177, 0.0083305634333628712565};
  const double small = table[static_cast<int>(k < 9 ? k : 9.0)];
  const double ik = 1.0 / ((k > 10 ? k : 10.0) + 1.0), ik2 = ik * ik;
  const double large = (1.0 / 12 - (1.0 / 360 - ik2 / 1260) * ik2) * ik;
  return k < 10 ? small : large;
}

// log1p(d) from lg = log(1 + d) as rounded (Goldberg's correction: accurate
// to a few units in the last place when lg is).
KORVI_BINOMIAL_INLINE double log1p_from(double d, double lg) {
  const double u = 1.0 + d;
  return u == 1.0 ? d : lg * d / (u - 1.0);
}

KORVI_BINOMIAL_INLINE double log_ratio(int64_t k, int64_t m, int64_t n, double r, double fc_mode) {
  const double dk = static_cast<double>(k - m);  // exact: |k - m| is far below 2^53
  const double nk = static_cast<double>(n - k) + 1.0, nm = static_cast<double>(n - m) + 1.0;
  const double kd = static_cast<double>(k);
  const double slope_k = std::log((kd + 1.0) / (r * nk));
  return (static_cast<double>(m) + 0.5) * (std::log1p(-dk / (kd + 1.0)) + std::log1p(-dk / nm)) - dk * slope_k +
         (static_cast<double>(n) + 1.0) * std::log1p(dk / nk) + fc_mode - stirling_fc(k) - stirling_fc(n - k);
}

// 1 / x for the steps of the inversion, which stop below 48 (10 + 10 sqrt(11)).
struct Reciprocals {
  double v[48];
  constexpr Reciprocals() : v{} {
    for (int i = 1; i < 48; ++i) v[i] = 1.0 / i;
  }
};
constexpr Reciprocals kReciprocal;

// n p < 10, p <= 1/2: walk the probability function from 0 with one uniform
// (restarting past n p + 10 sd, which cuts off a tail of no measurable mass).
// The walk with the uniform w from f(0) = f0: the count, or -1 past `bound`.
// ratio = p / q and a = (n + 1) ratio step f(x - 1) to f(x).
KORVI_BINOMIAL_INLINE int64_t inversion_walk(double w, double f0, double a, double ratio, double bound) {
  double f = f0;
  int64_t x = 0;
  while (w > f) {
    w -= f;
    ++x;
    if (static_cast<double>(x) > bound) return -1;
    f *= a * kReciprocal.v[x] - ratio;
  }
  return x;
}

KORVI_BINOMIAL_INLINE double inversion_bound(double nd, double np, double q) {
  const double b = np + 10 * std::sqrt(np * q + 1);
  return b < nd ? b : nd;
}

// The walk for the uniforms from v on (u has been walked already and went
// past the bound): v, then the element's next blocks.
KORVI_BINOMIAL_INLINE int64_t by_inversion(ElementStream& s, int64_t n, double p, double q, double f0, double v) {
  const double nd = static_cast<double>(n);
  const double ratio = p / q, a = (nd + 1) * ratio, bound = inversion_bound(nd, nd * p, q);
  const int64_t x = inversion_walk(v, f0, a, ratio, bound);
  if (x >= 0) return x;
  for (;;) {
    double u2, v2;
    s.next(u2, v2);
    for (double w : {u2, v2}) {
      const int64_t y = inversion_walk(w, f0, a, ratio, bound);
      if (y >= 0) return y;
    }
  }
}

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4l __attribute__((vector_size(32)));

// Four inversion walks in lockstep (the lanes past `count` idle): one
// mispredicted exit per four walks instead of one per walk. Each lane takes
// exactly the steps of inversion_walk, so the counts are the same. x[i] is
// the count, or -1 past the lane's bound.
KORVI_BINOMIAL_INLINE void inversion_walk4(const double* w0, const double* f0, const double* a, const double* ratio,
                                           const double* bound, int count, int64_t* out) {
  v4d w = {0, 0, 0, 0}, f = {1, 1, 1, 1}, av = {0, 0, 0, 0}, rv = {0, 0, 0, 0}, bv = {0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    w[i] = w0[i];
    f[i] = f0[i];
    av[i] = a[i];
    rv[i] = ratio[i];
    bv[i] = bound[i];
  }
  // Every lane still walking has taken as many steps as the loop: its count
  // is the step number, and its next ratio uses the step's reciprocal. The
  // lanes that stopped keep their count; their w and f are not read again.
  v4d x = {0, 0, 0, 0};
  v4l act = w > f, over = {0, 0, 0, 0};
  for (int step = 1; act[0] | act[1] | act[2] | act[3]; ++step) {
    const double sd = step;
    w -= f;
    x = act ? sd : x;
    const v4l past = act & (sd > bv);
    over |= past;
    act &= ~past;
    if (step >= 48) break;  // every lane is past its bound (below 44) by then
    f *= av * kReciprocal.v[step] - rv;
    act &= w > f;
  }
  for (int i = 0; i < count; ++i) out[i] = over[i] ? -1 : static_cast<int64_t>(x[i]);
}

// n p >= 10, p <= 1/2: BTRS. Most candidates pass the squeeze with no
// logarithm; near the mode f(k) / f(m) is a short product; only the rest
// take logarithms.
// With first_done, the candidate of (u, v) has been tested and refused
// already, and the walk starts at the next block.
KORVI_BINOMIAL_INLINE int64_t by_rejection(ElementStream& s, int64_t n, double p, double q, double u, double v,
                                           bool first_done) {
  const double nd = static_cast<double>(n);
  const double spq = std::sqrt(nd * p * q);
  const double b = 1.15 + 2.53 * spq;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = nd * p + 0.5;
  const double v_r = 0.92 - 4.2 / b;
  const double r = p / q;
  bool have_mode = false;
  double alpha = 0, fc_mode = 0;
  int64_t m = 0;
  if (first_done) s.next(u, v);
  for (;; s.next(u, v)) {
    u -= 0.5;
    const double us = 0.5 - std::fabs(u);
    const double x = (2 * a / us + b) * u + c;
    // Also refuses the infinities of us == 0, and values no int64 holds.
    if (!(x >= 0 && x < nd + 1 && x < 0x1.0p63)) continue;
    const auto k = static_cast<int64_t>(x);  // floor: x >= 0
    if (k > n) continue;
    if (us >= 0.07 && v <= v_r) return k;
    if (!have_mode) {
      alpha = (2.83 + 5.1 / b) * spq;
      const double md = std::floor((nd + 1) * p);
      m = md < nd ? static_cast<int64_t>(md) : n;
      fc_mode = stirling_fc(m) + stirling_fc(n - m);
      have_mode = true;
    }
    const double w = v * alpha / (a / (us * us) + b);
    const int64_t dk = k - m;
    if (dk >= -15 && dk <= 15) {
      // f(k) / f(m) as a product of the ratios f(i) / f(i - 1) = (n - i + 1) r / i.
      double up = 1, down = 1;
      for (int64_t i = m + 1; i <= k; ++i) {
        up *= static_cast<double>(n - i + 1) * r;
        down *= static_cast<double>(i);
      }
      for (int64_t i = k + 1; i <= m; ++i) {
        up *= static_cast<double>(i);
        down *= static_cast<double>(n - i + 1) * r;
      }
      if (w * down <= up) return k;
      continue;
    }
    if (std::log(w) <= log_ratio(k, m, n, r, fc_mode)) return k;
  }
}

// Counts of the elements [i0, i0 + len), len <= kBatch, into out. The lanes
// are sorted by method first (the choice is then no branch to mispredict);
// the setup and the first candidate of every lane run side by side, and only
// the lanes whose first candidate is not accepted outright go on, one by one.
template <bool Avx2, typename R>
KORVI_BINOMIAL_INLINE void draw_batch_body(const DrawSetup& d, const R* in, R* out, int64_t i0, int64_t len) {
  // Masks are int64 and counts held in doubles inside the vector loops: a
  // bool or int beside the doubles keeps the compiler from vectorising them.
  const double nd = static_cast<double>(d.n);
  double u[kBatch], v[kBatch], pp[kBatch], qq[kBatch];
  int64_t flip[kBatch], kc[kBatch];
#ifdef KORVI_X86_CLONES
  if constexpr (Avx2) {
    if (cpu::has_avx512()) {
      first_uniforms_avx512(d, i0, u, v);
    } else {
      first_uniforms_avx2(d, i0, u, v);
    }
  } else {
    first_uniforms(d, i0, u, v);
  }
#else
  first_uniforms(d, i0, u, v);
#endif
#ifdef KORVI_CHECK_UNIFORMS
  for (int l = 0; l < kBatch; ++l) {
    const auto i = static_cast<uint64_t>(i0 + l);
    const auto r = random_detail::philox4x32_10({0, static_cast<uint32_t>(i), static_cast<uint32_t>(i >> 32), d.stream_lo}, d.key);
    if (u[l] != unit52(r[0], r[1]) || v[l] != unit52(r[2], r[3])) std::abort();
  }
#endif
  for (int64_t l = 0; l < len; ++l) pp[l] = static_cast<double>(static_cast<compute_t<R>>(in[l]));
  for (int64_t l = len; l < kBatch; ++l) pp[l] = 0;
  for (int l = 0; l < kBatch; ++l) {
    const double p0 = pp[l];
    const double p = p0 > 0 ? (p0 < 1 ? p0 : 1.0) : 0.0;  // NaN gives 0
    const bool f = p > 0.5;
    flip[l] = f;
    pp[l] = f ? 1 - p : p;  // exact for p >= 1/2; p = 1 becomes 0, flipped back to n
    qq[l] = f ? p : 1 - p;
    kc[l] = 0;
  }
  int inv[kBatch], rej[kBatch];
  int n_inv = 0, n_rej = 0;
  // Lists built without branches: which method a lane takes is as random as
  // its probability, a branch on it would be mispredicted half the time.
  for (int l = 0; l < kBatch; ++l) {
    const double np = nd * pp[l];
    rej[n_rej] = l;
    n_rej += np >= 10;
    inv[n_inv] = l;
    n_inv += (np > 0) & (np < 10);
  }
  // The lanes of one method, gathered: probability, 1 - it, the uniforms.
  double cp[kBatch], cq[kBatch], cu[kBatch], cv[kBatch];
  auto gather = [&](const int* lanes, int count) {
    for (int j = 0; j < count; ++j) {
      const int l = lanes[j];
      cp[j] = pp[l];
      cq[j] = qq[l];
      cu[j] = u[l];
      cv[j] = v[l];
    }
  };
  if (n_inv > 0) {
    // f(0) = exp(n log(1 - p)) on the vector units; below p = 2^-13 log(1 - p)
    // is its series (1 - p would drop p's low bits).
    gather(inv, n_inv);
    double f0[kBatch];
    vecmath::apply(vecmath::Fn::Log, cq, f0, n_inv);
    for (int j = 0; j < n_inv; ++j) {
      const double p = cp[j];
      const double series = -p * (1 + p * (0.5 + p * (1.0 / 3 + p * 0.25)));
      f0[j] = nd * (p < 0x1.0p-13 ? series : f0[j]);
    }
    vecmath::apply(vecmath::Fn::Exp, f0, f0, n_inv);
    // A uniform at most f(0) is a count of 0, the most likely one; the other
    // lanes walk, four at a time.
    int walk[kBatch];
    int n_walk = 0;
    for (int j = 0; j < n_inv; ++j) {
      walk[n_walk] = j;
      n_walk += cu[j] > f0[j];
    }
    double ww[kBatch], wf[kBatch], wa[kBatch], wr[kBatch], wb[kBatch];
    for (int t = 0; t < n_walk; ++t) {
      const int j = walk[t];
      ww[t] = cu[j];
      wf[t] = f0[j];
      wa[t] = cp[j];
      wr[t] = cq[j];
    }
    for (int t = 0; t < n_walk; ++t) {
      const double p = wa[t], q = wr[t];
      const double ratio = p / q;
      wb[t] = inversion_bound(nd, nd * p, q);
      wa[t] = (nd + 1) * ratio;
      wr[t] = ratio;
    }
    int64_t wx[kBatch];
    for (int t = 0; t < n_walk; t += 4)
      inversion_walk4(ww + t, wf + t, wa + t, wr + t, wb + t, std::min(4, n_walk - t), wx + t);
    for (int t = 0; t < n_walk; ++t) {
      const int j = walk[t], l = inv[j];
      if (wx[t] >= 0) {
        kc[l] = wx[t];
        continue;
      }
      const auto i = static_cast<uint64_t>(i0 + l);
      ElementStream s{d, static_cast<uint32_t>(i), static_cast<uint32_t>(i >> 32)};
      kc[l] = by_inversion(s, d.n, cp[j], cq[j], f0[j], cv[j]);
    }
  }
  if (n_rej > 0) {
    // The first candidate of each rejection lane, with the squeeze test.
    gather(rej, n_rej);
    double x[kBatch], sb[kBatch], sa[kBatch], sspq[kBatch], sus[kBatch];
    int64_t fast[kBatch], valid[kBatch];
    for (int j = 0; j < n_rej; ++j) {
      const double p = cp[j];
      const double spq = std::sqrt(nd * p * cq[j]);
      const double b = 1.15 + 2.53 * spq;
      const double a = -0.0873 + 0.0248 * b + 0.01 * p;
      const double c = nd * p + 0.5;
      const double v_r = 0.92 - 4.2 / b;
      const double w = cu[j] - 0.5;
      const double us = 0.5 - std::fabs(w);
      const double xx = std::floor((2 * a / us + b) * w + c);
      x[j] = xx;
      sb[j] = b;
      sa[j] = a;
      sspq[j] = spq;
      sus[j] = us;
      // nd may have rounded up past n above 2^53: such lanes go on alone.
      const bool ok = (xx >= 0) & (xx <= nd) & (xx < 0x1.0p53);
      valid[j] = ok;
      fast[j] = ok & (us >= 0.07) & (cv[j] <= v_r);
    }
    // The full test of the first candidates the squeeze left, side by side:
    // their five logarithms in one vector call. Up to 2^53 trials, where every
    // count and difference below is exact in a double.
    int64_t accepted[kBatch] = {};
    int slow[kBatch];
    int n_slow = 0;
    if (d.n <= (int64_t(1) << 53))
      for (int j = 0; j < n_rej; ++j) {
        slow[n_slow] = j;
        n_slow += valid[j] & !fast[j];
      }
    if (n_slow > 0) {
      const int S = n_slow;
      // lg0: the hat's value at the candidate; lg1: 1 + d12, where
      // log1p(d12) = log((m + 1) / (k + 1)) + log((n - k + 1) / (n - m + 1));
      // lg4: 1 + d4, log1p(d4) = log((n - m + 1) / (n - k + 1)) (both log1p
      // corrected below); lg3: the slope at k.
      double lg0[kBatch], lg1[kBatch], lg3[kBatch], lg4[kBatch];
      double d12[kBatch], d4[kBatch], sm[kBatch], sk[kBatch], sr[kBatch];
      for (int t = 0; t < S; ++t) {
        const int j = slow[t];
        sk[t] = x[j];
        sm[t] = cp[j];
        sr[t] = cq[j];
        lg0[t] = cv[j] * (2.83 + 5.1 / sb[j]) * sspq[j] / (sa[j] / (sus[j] * sus[j]) + sb[j]);
      }
      for (int t = 0; t < S; ++t) {
        const double p = sm[t], k = sk[t];
        const double m = std::floor((nd + 1) * p);
        const double nk = nd - k + 1, nm = nd - m + 1;
        sm[t] = m;
        // d1 and d2 have one sign: their sum loses nothing.
        const double d1 = (m - k) / (k + 1), d2 = (m - k) / nm;
        d12[t] = d1 + d2 + d1 * d2;
        d4[t] = (k - m) / nk;
        lg1[t] = 1 + d12[t];
        lg3[t] = (k + 1) * sr[t] / (p * nk);
        lg4[t] = 1 + d4[t];
      }
      // One vector call for the four: the short arrays packed end to end.
      double packed[4 * kBatch];
      double* const arrays[4] = {lg0, lg1, lg3, lg4};
      for (int a = 0; a < 4; ++a) std::memcpy(packed + a * S, arrays[a], sizeof(double) * S);
      vecmath::apply(vecmath::Fn::Log, packed, packed, 4 * S);
      for (int a = 0; a < 4; ++a) std::memcpy(arrays[a], packed + a * S, sizeof(double) * S);
      for (int t = 0; t < S; ++t) {
        const double m = sm[t], k = sk[t];
        const double rhs = (m + 0.5) * log1p_from(d12[t], lg1[t]) - (k - m) * lg3[t] +
                           (nd + 1) * log1p_from(d4[t], lg4[t]) + stirling_fc(m) + stirling_fc(nd - m) -
                           stirling_fc(k) - stirling_fc(nd - k);
        lg0[t] = lg0[t] <= rhs;
      }
      for (int t = 0; t < S; ++t) accepted[slow[t]] = lg0[t] != 0;
    }
    int rest[kBatch];
    int n_rest = 0;
    for (int j = 0; j < n_rej; ++j) {
      kc[rej[j]] = static_cast<int64_t>(x[j] >= 0 && x[j] < 0x1.0p63 ? x[j] : 0);
      rest[n_rest] = j;
      n_rest += !(fast[j] | accepted[j]);
    }
    for (int t = 0; t < n_rest; ++t) {
      const int j = rest[t], l = rej[j];
      const auto i = static_cast<uint64_t>(i0 + l);
      ElementStream s{d, static_cast<uint32_t>(i), static_cast<uint32_t>(i >> 32)};
      // Refused by the full test or out of range: the walk goes on from the
      // next block; otherwise (a candidate the lanes could not judge) it
      // judges the first candidate itself.
      const bool judged = (valid[j] && d.n <= (int64_t(1) << 53)) || !(x[j] >= 0 && x[j] <= nd);
      kc[l] = by_rejection(s, d.n, cp[j], cq[j], cu[j], cv[j], judged);
    }
  }
  if (d.n <= (int64_t(1) << 53)) {
    // Every count is exact in a double: a loop that vectorises.
    double kd[kBatch];
    for (int l = 0; l < kBatch; ++l) {
      const double k = static_cast<double>(kc[l]);
      kd[l] = flip[l] ? nd - k : k;
    }
    for (int64_t l = 0; l < len; ++l) out[l] = cast_value<R>(kd[l]);
  } else {
    // Counts past 2^53 are not all doubles: int64 takes each as it is. The
    // narrower dtypes saturate at these counts either way.
    for (int64_t l = 0; l < len; ++l) {
      const int64_t k = flip[l] ? d.n - kc[l] : kc[l];
      if constexpr (std::is_same_v<R, int64_t>) out[l] = k;
      else out[l] = cast_value<R>(static_cast<double>(k));
    }
  }
}

template <typename R>
void draw_batch_base(const DrawSetup& d, const R* in, R* out, int64_t i0, int64_t len) {
  draw_batch_body<false>(d, in, out, i0, len);
}
#ifdef KORVI_X86_CLONES
template <typename R>
KORVI_TARGET_AVX2 void draw_batch_avx2(const DrawSetup& d, const R* in, R* out, int64_t i0, int64_t len) {
  draw_batch_body<true>(d, in, out, i0, len);
}
// The same loops eight doubles wide, with 64-bit integer conversions.
template <typename R>
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void draw_batch_avx512(const DrawSetup& d, const R* in,
                                                                                    R* out, int64_t i0, int64_t len) {
  draw_batch_body<true>(d, in, out, i0, len);
}
#endif

}  // namespace

Tensor binomial_counts(int64_t trials, const Tensor& probs, uint64_t seed, uint64_t stream) {
  const char* op = "binomial";
  op::check_dense(probs, op, "probs");
  if (trials < 0)
    RaiseValueError(std::string(op) + ": the trial count must not be negative, got " + std::to_string(trials));
  if (is_complex(probs.dtype()))
    RaiseTypeError(std::string(op) + ": probabilities must be real, got " + dtype_name(probs.dtype_code()));
  const Tensor src = probs.contiguous_raii();
  Tensor out = Tensor::empty(probs.shape(), probs.dtype(), probs.device(), false);
  const int64_t count = probs.numel();
  if (count == 0) return out;
  const DrawSetup d{trials,
                    {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32) ^ static_cast<uint32_t>(stream >> 32)},
                    static_cast<uint32_t>(stream)};
  const int64_t batches = (count + kBatch - 1) / kBatch;
  dispatch_all(probs.dtype(), [&](auto tag) {
    using R = typename decltype(tag)::type;
    if constexpr (!is_complex_v<R>) {
      const R* in = static_cast<const R*>(src.getRawData());
      R* res = static_cast<R*>(out.getRawData());
#ifdef KORVI_X86_CLONES
      const bool avx2 = cpu::has_avx2(), avx512 = cpu::has_avx512();
#else
      const bool avx2 = false;
#endif
      // Tens to hundreds of operations per element: four batches make a chunk.
      parallel_for(0, batches, 4, [&](int64_t b, int64_t e) {
        for (int64_t j = b; j < e; ++j) {
          const int64_t i0 = j * kBatch, len = std::min<int64_t>(kBatch, count - i0);
#ifdef KORVI_X86_CLONES
          if (avx512) {
            draw_batch_avx512(d, in + i0, res + i0, i0, len);
            continue;
          }
          if (avx2) {
            draw_batch_avx2(d, in + i0, res + i0, i0, len);
            continue;
          }
#endif
          (void)avx2;
          draw_batch_base(d, in + i0, res + i0, i0, len);
        }
      });
    }
  });
  return out;
}

}  // namespace korvi
