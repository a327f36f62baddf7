// Seeded binomial counts: clip, NaN handling, the draw and the cast in one
// pass over the pool.
//
// Sampler: with p' = min(p, 1 - p) and the count flipped back when p > 1/2,
// sequential inversion of the probability function while n p' < 10, else
// Hörmann's transformed rejection with squeeze (BTRS, 1993). Both are exact;
// neither's cost grows with n. The rejection test needs log f(k) - log f(m)
// at the mode m; for n in the billions lgamma differences lose every digit, so
// the log probability is formed from Loader's saddle-point terms (the Stirling
// remainder and the deviance bd0), which keep their relative accuracy at any n.
#include "korvi/ops/binomial_counts.h"

#include <cmath>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/parallel.h"
#include "op_plan.h"

namespace korvi {

namespace {

using random_detail::philox4x32_10;

// Uniform on [0, 1) from 64 random bits, keeping 53.
inline double unit53(uint32_t hi, uint32_t lo) {
  return static_cast<double>(((static_cast<uint64_t>(hi) << 32) | lo) >> 11) * 0x1.0p-53;
}

// The uniforms of one element: block j of its stream gives two.
struct ElementStream {
  std::array<uint32_t, 2> key;
  uint32_t i_lo, i_hi, stream_lo;
  uint32_t block = 0;
  void next(double& u, double& v) {
    const auto r = philox4x32_10({block++, i_lo, i_hi, stream_lo}, key);
    u = unit53(r[0], r[1]);
    v = unit53(r[2], r[3]);
  }
};

constexpr double kLog2Pi = 1.8378770664093454836;

// log(x!) - log(sqrt(2 pi x) (x / e)^x) for whole x >= 1.
double stirlerr(double x) {
  static constexpr double table[16] = {
      0.0,  // not used
      0.08106146679532725822, 0.041340695955409294094, 0.027677925684998339149, 0.020790672103765093112,
      0.016644691189821192163, 0.013876128823070747999, 0.011896709945891770095, 0.010411265261972096497,
      0.0092554621827127329177, 0.0083305634333628712565, 0.007573675487951840795, 0.0069428401072095298657,
      0.0064089941880042070684, 0.0059513701127588477356, 0.005554733551962801371};
  if (x <= 15) return table[static_cast<int>(x)];
  constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
  const double xx = x * x;
  if (x > 500) return (s0 - s1 / xx) / x;
  if (x > 80) return (s0 - (s1 - s2 / xx) / xx) / x;
  if (x > 35) return (s0 - (s1 - (s2 - s3 / xx) / xx) / xx) / x;
  return (s0 - (s1 - (s2 - (s3 - s4 / xx) / xx) / xx) / xx) / x;
}

// x log(x / m) + m - x for x, m > 0, by its series where x is near m (the
// direct form would cancel to nothing there).
double bd0(double x, double m) {
  const double d = x - m;
  if (std::fabs(d) < 0.1 * (x + m)) {
    double v = d / (x + m);
    double s = d * v;
    double ej = 2 * x * v;
    v *= v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v;
      const double s1 = s + ej / (2 * j + 1);
      if (s1 == s) return s1;
      s = s1;
    }
    return s;
  }
  return x * std::log(x / m) + m - x;
}

// log P(X = x) for X ~ Binomial(n, p), q = 1 - p, 0 <= x <= n.
double log_pmf(int64_t x, int64_t n, double p, double q) {
  const double nd = static_cast<double>(n);
  if (x == 0) return nd * std::log1p(-p);
  if (x == n) return nd * std::log(p);
  const double xd = static_cast<double>(x), yd = static_cast<double>(n - x);
  return stirlerr(nd) - stirlerr(xd) - stirlerr(yd) - bd0(xd, nd * p) - bd0(yd, nd * q) -
         0.5 * (kLog2Pi + std::log(xd) + std::log1p(-xd / nd));
}

// n p < 10, p <= 1/2: walk the probability function from 0 with one uniform
// (restarting past n p + 10 sd, which cuts off a tail of no measurable mass).
int64_t by_inversion(ElementStream& s, int64_t n, double p, double q) {
  const double nd = static_cast<double>(n), np = nd * p;
  const double f0 = std::exp(nd * std::log1p(-p));
  const double ratio = p / q, a = (nd + 1) * ratio;
  const double bound = std::fmin(nd, np + 10 * std::sqrt(np * q + 1));
  for (;;) {
    double uv[2];
    s.next(uv[0], uv[1]);
    for (double u : uv) {
      double f = f0;
      int64_t x = 0;
      bool inside = true;
      while (u > f) {
        u -= f;
        ++x;
        if (static_cast<double>(x) > bound) {
          inside = false;
          break;
        }
        f *= a / static_cast<double>(x) - ratio;
      }
      if (inside) return x;
    }
  }
}

// n p >= 10, p <= 1/2: BTRS. The squeeze accepts most candidates with no
// logarithm; the mode's log probability is computed at the first candidate
// that needs it.
int64_t by_rejection(ElementStream& s, int64_t n, double p, double q) {
  const double nd = static_cast<double>(n);
  const double spq = std::sqrt(nd * p * q);
  const double b = 1.15 + 2.53 * spq;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = nd * p + 0.5;
  const double v_r = 0.92 - 4.2 / b;
  bool have_mode = false;
  double alpha = 0, log_f_mode = 0;
  for (;;) {
    double u, v;
    s.next(u, v);
    u -= 0.5;
    const double us = 0.5 - std::fabs(u);
    const double kd = std::floor((2 * a / us + b) * u + c);
    // Also refuses the infinities of us == 0, and values no int64 holds.
    if (!(kd >= 0 && kd <= nd && kd < 0x1.0p63)) continue;
    const auto k = static_cast<int64_t>(kd);
    if (k > n) continue;
    if (us >= 0.07 && v <= v_r) return k;
    if (!have_mode) {
      alpha = (2.83 + 5.1 / b) * spq;
      const double md = std::floor((nd + 1) * p);
      const int64_t m = md < nd ? static_cast<int64_t>(md) : n;
      log_f_mode = log_pmf(m, n, p, q);
      have_mode = true;
    }
    if (std::log(v * alpha / (a / (us * us) + b)) <= log_pmf(k, n, p, q) - log_f_mode) return k;
  }
}

int64_t draw(ElementStream& s, int64_t n, double p) {
  if (!(p > 0) || n == 0) return 0;  // NaN too
  if (p >= 1) return n;
  const bool flip = p > 0.5;
  const double pp = flip ? 1 - p : p;  // exact for p >= 1/2
  const double qq = flip ? p : 1 - p;
  const int64_t k = static_cast<double>(n) * pp < 10 ? by_inversion(s, n, pp, qq) : by_rejection(s, n, pp, qq);
  return flip ? n - k : k;
}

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
  const std::array<uint32_t, 2> key = {static_cast<uint32_t>(seed),
                                       static_cast<uint32_t>(seed >> 32) ^ static_cast<uint32_t>(stream >> 32)};
  dispatch_all(probs.dtype(), [&](auto tag) {
    using R = typename decltype(tag)::type;
    if constexpr (!is_complex_v<R>) {
      const R* in = static_cast<const R*>(src.getRawData());
      R* res = static_cast<R*>(out.getRawData());
      // Tens to hundreds of operations per element.
      parallel_for(0, count, 256, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          ElementStream s{key, static_cast<uint32_t>(i), static_cast<uint32_t>(static_cast<uint64_t>(i) >> 32),
                          static_cast<uint32_t>(stream)};
          const double p = static_cast<double>(static_cast<compute_t<R>>(in[i]));
          res[i] = cast_value<R>(static_cast<double>(draw(s, trials, p)));
        }
      });
    }
  });
  return out;
}

}  // namespace korvi
