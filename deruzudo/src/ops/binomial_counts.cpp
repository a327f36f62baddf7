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
// Elements are drawn in batches whose first Philox blocks are computed side
// by side (vector code); the batch loop is compiled for AVX2 as well.
#include "korvi/ops/binomial_counts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "korvi/cpu_features.h"
#include "korvi/dispatch.h"
#include "korvi/parallel.h"
#include "op_plan.h"
#include "vecmath.h"

namespace korvi {

namespace {

#define KORVI_BINOMIAL_INLINE inline __attribute__((always_inline))

constexpr uint32_t kPhiloxM0 = 0xD2511F53u, kPhiloxM1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxW0 = 0x9E3779B9u, kPhiloxW1 = 0xBB67AE85u;

// Uniform on [0, 1) with 53 bits from two 32-bit words, through int32
// conversions that vectorise.
KORVI_BINOMIAL_INLINE double unit53(uint32_t hi, uint32_t lo) {
  return (static_cast<double>(static_cast<int32_t>(hi >> 5)) * 67108864.0 +
          static_cast<double>(static_cast<int32_t>(lo >> 6))) *
         0x1.0p-53;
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
    u = unit53(r[0], r[1]);
    v = unit53(r[2], r[3]);
  }
};

// Elements drawn together: their first Philox blocks are computed side by
// side, lane by lane, which the compiler turns into vector code.
constexpr int kBatch = 64;

KORVI_BINOMIAL_INLINE void first_uniforms(const DrawSetup& d, int64_t i0, double* u, double* v) {
  uint32_t c0[kBatch], c1[kBatch], c2[kBatch], c3[kBatch];
  for (int l = 0; l < kBatch; ++l) {
    const auto i = static_cast<uint64_t>(i0 + l);
    c0[l] = 0;
    c1[l] = static_cast<uint32_t>(i);
    c2[l] = static_cast<uint32_t>(i >> 32);
    c3[l] = d.stream_lo;
  }
  uint32_t k0 = d.key[0], k1 = d.key[1];
  for (int r = 0; r < 10; ++r) {
    for (int l = 0; l < kBatch; ++l) {
      const uint64_t p0 = uint64_t{kPhiloxM0} * c0[l], p1 = uint64_t{kPhiloxM1} * c2[l];
      const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1[l] ^ k0;
      const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3[l] ^ k1;
      c1[l] = static_cast<uint32_t>(p1);
      c3[l] = static_cast<uint32_t>(p0);
      c0[l] = n0;
      c2[l] = n2;
    }
    k0 += kPhiloxW0;
    k1 += kPhiloxW1;
  }
  for (int l = 0; l < kBatch; ++l) {
    u[l] = unit53(c0[l], c1[l]);
    v[l] = unit53(c2[l], c3[l]);
  }
}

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
// f0 is f(0) = q^n.
KORVI_BINOMIAL_INLINE int64_t by_inversion(ElementStream& s, int64_t n, double p, double q, double f0, double u,
                                           double v) {
  const double nd = static_cast<double>(n), np = nd * p;
  const double ratio = p / q, a = (nd + 1) * ratio;
  const double bound = std::fmin(nd, np + 10 * std::sqrt(np * q + 1));
  for (;;) {
    for (double w : {u, v}) {
      double f = f0;
      int64_t x = 0;
      bool inside = true;
      while (w > f) {
        w -= f;
        ++x;
        if (static_cast<double>(x) > bound) {
          inside = false;
          break;
        }
        f *= a * kReciprocal.v[x] - ratio;
      }
      if (inside) return x;
    }
    s.next(u, v);
  }
}

// n p >= 10, p <= 1/2: BTRS. Most candidates pass the squeeze with no
// logarithm; near the mode f(k) / f(m) is a short product; only the rest
// take logarithms.
KORVI_BINOMIAL_INLINE int64_t by_rejection(ElementStream& s, int64_t n, double p, double q, double u, double v) {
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
template <typename R>
KORVI_BINOMIAL_INLINE void draw_batch_body(const DrawSetup& d, const R* in, R* out, int64_t i0, int64_t len) {
  const double nd = static_cast<double>(d.n);
  double u[kBatch], v[kBatch], pp[kBatch], qq[kBatch];
  first_uniforms(d, i0, u, v);
  for (int64_t l = 0; l < len; ++l) pp[l] = static_cast<double>(static_cast<compute_t<R>>(in[l]));
  for (int64_t l = len; l < kBatch; ++l) pp[l] = 0;
  bool flip[kBatch];
  for (int l = 0; l < kBatch; ++l) {
    const double p0 = pp[l];
    const double p = p0 > 0 ? (p0 < 1 ? p0 : 1.0) : 0.0;  // NaN gives 0
    flip[l] = p > 0.5;
    pp[l] = flip[l] ? 1 - p : p;  // exact for p >= 1/2; p = 1 becomes 0, flipped back to n
    qq[l] = flip[l] ? p : 1 - p;
  }
  int inv[kBatch], rej[kBatch];
  int n_inv = 0, n_rej = 0;
  int64_t k[kBatch];
  for (int l = 0; l < kBatch; ++l) {
    k[l] = 0;
    const double np = nd * pp[l];
    if (np > 0 && np < 10) inv[n_inv++] = l;
    else if (np >= 10) rej[n_rej++] = l;
  }
  // Inversion: X = 0 whenever u <= 1 - n p, a lower bound of f(0) = q^n
  // (Bernoulli's inequality), held a little below to cover rounding.
  int walk[kBatch];
  int n_walk = 0;
  for (int j = 0; j < n_inv; ++j) {
    const int l = inv[j];
    if (!(u[l] <= 1 - nd * pp[l] - 0x1.0p-48)) walk[n_walk++] = l;
  }
  if (n_walk > 0) {
    // f(0) = exp(n log(1 - p)) for the other lanes, on the vector units; below
    // p = 2^-13 log(1 - p) is its series (1 - p would drop p's low bits).
    double lq[kBatch], f0[kBatch];
    for (int j = 0; j < n_walk; ++j) lq[j] = 1 - pp[walk[j]];
    vecmath::apply(vecmath::Fn::Log, lq, lq, n_walk);
    for (int j = 0; j < n_walk; ++j) {
      const double p = pp[walk[j]];
      const double series = -p * (1 + p * (0.5 + p * (1.0 / 3 + p * 0.25)));
      lq[j] = nd * (p < 0x1.0p-13 ? series : lq[j]);
    }
    vecmath::apply(vecmath::Fn::Exp, lq, f0, n_walk);
    for (int j = 0; j < n_walk; ++j) {
      const int l = walk[j];
      const auto i = static_cast<uint64_t>(i0 + l);
      ElementStream s{d, static_cast<uint32_t>(i), static_cast<uint32_t>(i >> 32)};
      k[l] = by_inversion(s, d.n, pp[l], qq[l], f0[j], u[l], v[l]);
    }
  }
  if (n_rej > 0) {
    // The first candidate of each rejection lane, with the squeeze test.
    double cp[kBatch], cq[kBatch], cu[kBatch], cv[kBatch], x[kBatch];
    bool fast[kBatch];
    for (int j = 0; j < n_rej; ++j) {
      const int l = rej[j];
      cp[j] = pp[l];
      cq[j] = qq[l];
      cu[j] = u[l];
      cv[j] = v[l];
    }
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
      fast[j] = (xx >= 0) & (xx <= nd) & (xx < 0x1.0p63) & (us >= 0.07) & (cv[j] <= v_r);
    }
    for (int j = 0; j < n_rej; ++j) {
      const int l = rej[j];
      int64_t kk = fast[j] ? static_cast<int64_t>(x[j]) : -1;
      if (kk > d.n) kk = -1;  // nd rounded up past n
      if (kk < 0) {
        const auto i = static_cast<uint64_t>(i0 + l);
        ElementStream s{d, static_cast<uint32_t>(i), static_cast<uint32_t>(i >> 32)};
        kk = by_rejection(s, d.n, pp[l], qq[l], u[l], v[l]);
      }
      k[l] = kk;
    }
  }
  for (int64_t l = 0; l < len; ++l) out[l] = cast_value<R>(static_cast<double>(flip[l] ? d.n - k[l] : k[l]));
}

template <typename R>
void draw_batch_base(const DrawSetup& d, const R* in, R* out, int64_t i0, int64_t len) {
  draw_batch_body(d, in, out, i0, len);
}
#ifdef KORVI_X86_CLONES
template <typename R>
KORVI_TARGET_AVX2 void draw_batch_avx2(const DrawSetup& d, const R* in, R* out, int64_t i0, int64_t len) {
  draw_batch_body(d, in, out, i0, len);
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
      const bool avx2 = cpu::has_avx2();
#else
      const bool avx2 = false;
#endif
      // Tens to hundreds of operations per element: four batches make a chunk.
      parallel_for(0, batches, 4, [&](int64_t b, int64_t e) {
        for (int64_t j = b; j < e; ++j) {
          const int64_t i0 = j * kBatch, len = std::min<int64_t>(kBatch, count - i0);
#ifdef KORVI_X86_CLONES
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
