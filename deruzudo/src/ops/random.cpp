// The process-wide generator: SplitMix64 over a counter. Draw k of the
// process is mix(seed + (k + 1) * golden), so any block of draws can be
// computed in parallel and the values do not depend on the thread count.
#include "korvi/ops/random.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/parallel.h"
#include "op_plan.h"

namespace korvi {

namespace {

constexpr uint32_t kDefaultSeed = 0;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::atomic<uint32_t> g_seed{kDefaultSeed};
std::atomic<uint64_t> g_counter{0};

inline uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Block {
  uint64_t key;
  uint64_t base;
  uint64_t draw(uint64_t i) const { return mix(key + (base + i + 1) * kGolden); }
  // Uniform on [0, 1) with 53 random bits.
  double uniform(uint64_t i) const { return static_cast<double>(draw(i) >> 11) * 0x1.0p-53; }
};

Block reserve(uint64_t ndraws) {
  Block b;
  b.key = g_seed.load();
  b.base = g_counter.fetch_add(ndraws);
  return b;
}

// The largest value of R below `bound`.
template <typename R>
R below(double bound) {
  R m = cast_value<R>(bound);
  if (static_cast<double>(m) < bound) return m;
  if constexpr (std::is_same_v<R, bfloat16>) {
    bfloat16 r = m;
    if (m.bits & 0x8000u) r.bits = static_cast<uint16_t>(m.bits + 1);
    else if ((m.bits & 0x7fffu) == 0) r.bits = 0x8001u;
    else r.bits = static_cast<uint16_t>(m.bits - 1);
    return r;
  } else {
    return std::nextafter(m, -std::numeric_limits<R>::infinity());
  }
}

// Writes gen(i) for every real element i in C order (real and imaginary parts
// of complex elements count as two) into t, cast to its (real) dtype. When
// `upper` is finite, floating results that round up to it are moved below it.
template <typename Gen>
void fill_reals(const Tensor& t, const char* op, double upper, Gen gen) {
  korvi::op::check_dense(t, op);
  check_in_place_target(t, op);
  bump_version(t);
  const DType rd = real_dtype(t.dtype());
  const int64_t n = t.numel() * (is_complex(t.dtype()) ? 2 : 1);
  if (n == 0) return;
  const bool direct = t.is_contiguous();
  Tensor buf = direct ? Tensor() : Tensor::empty({n}, rd, t.device(), false);
  void* raw = direct ? t.getRawData() : buf.getRawData();
  dispatch_all(rd, [&](auto tag) {
    using R = typename decltype(tag)::type;
    if constexpr (!is_complex_v<R>) {
      R* p = static_cast<R*>(raw);
      constexpr bool floating = std::is_floating_point_v<compute_t<R>>;
      const bool clamp = floating && std::isfinite(upper);
      R top{};
      if constexpr (floating) {
        if (clamp) top = below<R>(upper);
      }
      parallel_for(0, n, kParallelGrain / 4, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          R v = cast_value<R>(gen(i));
          if (clamp && static_cast<double>(v) >= upper) v = top;
          p[i] = v;
        }
      });
    }
  });
  if (!direct) {
    // The buffer, seen as t's dtype and shape, in C order.
    Tensor target = t;  // a handle on the same tensor
    target.copy_(Tensor::from_storage(buf.getStorage(), t.shape(), contiguous_strides(t.shape()), 0, t.dtype()));
  }
}

void check_finite(double v, const char* op, const char* what) {
  if (!std::isfinite(v)) RaiseValueError(std::string(op) + ": " + what + " must be finite, got " + std::to_string(v));
}

int64_t real_count(const Tensor& t, const char* op) {
  korvi::op::check_dense(t, op);
  return t.numel() * (is_complex(t.dtype()) ? 2 : 1);
}

}  // namespace

void set_random_seed(uint32_t seed) {
  g_seed.store(seed);
  g_counter.store(0);
}

uint32_t get_random_seed() { return g_seed.load(); }

void fill_rand_uniform_withbound_(const Tensor& t, double min, double max) {
  const char* op = "fill_rand_uniform_withbound_";
  check_finite(min, op, "min");
  check_finite(max, op, "max");
  if (min > max) RaiseValueError(std::string(op) + ": min (" + std::to_string(min) + ") is above max (" +
                                 std::to_string(max) + ")");
  const Block blk = reserve(static_cast<uint64_t>(real_count(t, op)));
  const double width = max - min;
  fill_reals(t, op, min < max ? max : INFINITY, [&](int64_t i) { return min + width * blk.uniform(i); });
}

void fill_rand_uniform_(const Tensor& t, double v) {
  const char* op = "fill_rand_uniform_";
  check_finite(v, op, "v");
  const Block blk = reserve(static_cast<uint64_t>(real_count(t, op)));
  // For negative v the interval is (v, 0]: its open end is the lower one.
  fill_reals(t, op, v > 0 ? v : INFINITY, [&](int64_t i) { return v * blk.uniform(i); });
}

void fill_rand_signed_uniform_(const Tensor& t, double v) {
  const char* op = "fill_rand_signed_uniform_";
  check_finite(v, op, "v");
  const double a = std::fabs(v);
  const Block blk = reserve(static_cast<uint64_t>(real_count(t, op)));
  fill_reals(t, op, a > 0 ? a : INFINITY, [&](int64_t i) { return a * (2.0 * blk.uniform(i) - 1.0); });
}

void fill_rand_normal_(const Tensor& t, double m, double s, bool fast_math) {
  const char* op = "fill_rand_normal_";
  check_finite(m, op, "m");
  check_finite(s, op, "s");
  if (s < 0) RaiseValueError(std::string(op) + ": the standard deviation must not be negative, got " + std::to_string(s));
  const int64_t n = real_count(t, op);
  // Box-Muller: pair k takes draws 2k and 2k + 1 and gives elements 2k
  // (cosine) and 2k + 1 (sine).
  const Block blk = reserve(static_cast<uint64_t>(n + (n & 1)));
  if (fast_math) {
    const float mf = static_cast<float>(m), sf = static_cast<float>(s);
    fill_reals(t, op, INFINITY, [&](int64_t i) {
      const int64_t k = i & ~int64_t(1);
      const float u1 = static_cast<float>((blk.draw(k) >> 40) + 1) * 0x1.0p-24f;  // (0, 1]
      const float u2 = static_cast<float>(blk.draw(k + 1) >> 40) * 0x1.0p-24f;
      const float r = std::sqrt(-2.0f * std::log(u1));
      const float th = 6.2831853f * u2;
      return static_cast<double>(mf + sf * r * ((i & 1) ? std::sin(th) : std::cos(th)));
    });
    return;
  }
  fill_reals(t, op, INFINITY, [&](int64_t i) {
    const int64_t k = i & ~int64_t(1);
    const double u1 = 1.0 - blk.uniform(k);  // (0, 1]
    const double u2 = blk.uniform(k + 1);
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double th = 6.283185307179586 * u2;
    return m + s * r * ((i & 1) ? std::sin(th) : std::cos(th));
  });
}

void fill_rand_binary_(const Tensor& t, double v) {
  const char* op = "fill_rand_binary_";
  if (!(v >= 0.0 && v <= 1.0)) RaiseValueError(std::string(op) + ": the probability must lie in [0, 1], got " + std::to_string(v));
  const Block blk = reserve(static_cast<uint64_t>(real_count(t, op)));
  fill_reals(t, op, INFINITY, [&](int64_t i) { return blk.uniform(i) < v ? 1.0 : 0.0; });
}

}  // namespace korvi
