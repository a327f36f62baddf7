// The AVX2 + FMA passes of the state-vector gates (statevec_kernels.h).
//
// A vector holds L amplitudes (4 complex64, 2 complex128) at an L-aligned
// index; its lanes are the low LB bits of the index (LB = log2 L). A gate
// whose target bit is at or above LB pairs whole vectors (x0 at bit 0, x1 at
// bit 1); one whose target is a lane bit pairs lanes inside a vector, through
// a fixed lane permutation. A control on a lane bit becomes per-lane
// coefficients (identity on the lanes whose control bit is 0); a control on
// a higher bit restricts the walk to the vectors whose control bit is 1.
//
// A complex product by a coefficient c, in interleaved (re, im) lanes, is
// re(c) * x + [-im(c), im(c)] * swap(x): one multiply, one FMA, one in-lane
// permute.
//
// The code after the pragma is compiled for AVX2 + FMA and only ever called
// after the processor was seen to have both. Every header is included before
// the pragma, and what this code takes from them is either inline trivia
// (complex's parts) or instantiated with this file's own lambdas, so nothing
// compiled here for AVX2 can stand in for a baseline copy elsewhere.
#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>

#include "korvi/cpu_features.h"
#include "korvi/parallel.h"
#include "statevec_kernels.h"

namespace korvi::statevec_detail {

bool avx2_usable() {
#if defined(KORVI_X86_CLONES)
  static const bool ok = cpu::has_avx2() && cpu::has_fma();
  return ok;
#else
  return false;
#endif
}

}  // namespace korvi::statevec_detail

#if defined(KORVI_X86_CLONES)

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace korvi::statevec_detail {

namespace {

struct F32 {
  using T = float;
  using V = __m256;
  static constexpr int L = 4, LB = 2;
  static V load(const std::complex<T>* p) { return _mm256_loadu_ps(reinterpret_cast<const T*>(p)); }
  static void store(std::complex<T>* p, V v) { _mm256_storeu_ps(reinterpret_cast<T*>(p), v); }
  static V from(const T* p) { return _mm256_loadu_ps(p); }
  static V swap_ri(V x) { return _mm256_permute_ps(x, 0xB1); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  // The lane (amplitude) whose index differs in lane bit `bit`.
  static V lane_flip(V x, int bit) {
    return bit == 0 ? _mm256_permute_ps(x, 0x4E) : _mm256_permute2f128_ps(x, x, 0x01);
  }
  static V blend(V a, V b, V mask) { return _mm256_blendv_ps(a, b, mask); }
  // Lanes 1 and 2 exchanged: the two lane bits swapped.
  static V swap_lane_bits(V x) { return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)); }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static constexpr int L = 2, LB = 1;
  static V load(const std::complex<T>* p) { return _mm256_loadu_pd(reinterpret_cast<const T*>(p)); }
  static void store(std::complex<T>* p, V v) { _mm256_storeu_pd(reinterpret_cast<T*>(p), v); }
  static V from(const T* p) { return _mm256_loadu_pd(p); }
  static V swap_ri(V x) { return _mm256_permute_pd(x, 0x5); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V lane_flip(V x, int) { return _mm256_permute2f128_pd(x, x, 0x01); }
  static V blend(V a, V b, V mask) { return _mm256_blendv_pd(a, b, mask); }
  static V swap_lane_bits(V x) { return x; }  // one lane bit: never called
};

// Two complex128 vectors as one of four lanes, so that complex128 walks the
// buffer in the steps of complex64 (64 bytes): lane bit 1 selects the
// vector, and a gate on it swaps whole vectors, which costs nothing.
struct F64x2 {
  using T = double;
  struct V {
    __m256d lo, hi;
  };
  static constexpr int L = 4, LB = 2;
  static V load(const std::complex<T>* p) {
    const T* q = reinterpret_cast<const T*>(p);
    return {_mm256_loadu_pd(q), _mm256_loadu_pd(q + 4)};
  }
  static void store(std::complex<T>* p, V v) {
    T* q = reinterpret_cast<T*>(p);
    _mm256_storeu_pd(q, v.lo);
    _mm256_storeu_pd(q + 4, v.hi);
  }
  static V from(const T* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  static V swap_ri(V x) { return {_mm256_permute_pd(x.lo, 0x5), _mm256_permute_pd(x.hi, 0x5)}; }
  static V mul(V a, V b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  static V fmadd(V a, V b, V c) { return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)}; }
  static V add(V a, V b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  static V lane_flip(V x, int bit) {
    if (bit == 0) return {_mm256_permute2f128_pd(x.lo, x.lo, 0x01), _mm256_permute2f128_pd(x.hi, x.hi, 0x01)};
    return {x.hi, x.lo};
  }
  static V blend(V a, V b, V mask) { return {_mm256_blendv_pd(a.lo, b.lo, mask.lo), _mm256_blendv_pd(a.hi, b.hi, mask.hi)}; }
  // Lanes 1 and 2 exchanged: the two lane bits swapped.
  static V swap_lane_bits(V x) {
    return {_mm256_permute2f128_pd(x.lo, x.hi, 0x20), _mm256_permute2f128_pd(x.lo, x.hi, 0x31)};
  }
};

// A per-lane complex coefficient, ready for cmul.
template <typename S>
struct Coef {
  typename S::V re, im;
};

template <typename S>
inline typename S::V cmul(typename S::V x, const Coef<S>& c) {
  return S::fmadd(c.re, x, S::mul(c.im, S::swap_ri(x)));
}

template <typename S>
inline typename S::V cmul_add(typename S::V x, const Coef<S>& c, typename S::V y, const Coef<S>& d) {
  return S::fmadd(c.re, x, S::fmadd(c.im, S::swap_ri(x), S::fmadd(d.re, y, S::mul(d.im, S::swap_ri(y)))));
}

template <typename S>
Coef<S> make_coef(const std::complex<double>* lanes) {
  using T = typename S::T;
  T re[2 * S::L], im[2 * S::L];
  for (int j = 0; j < S::L; ++j) {
    re[2 * j] = re[2 * j + 1] = T(lanes[j].real());
    im[2 * j] = -T(lanes[j].imag());
    im[2 * j + 1] = T(lanes[j].imag());
  }
  return {S::from(re), S::from(im)};
}

// Per-lane coefficients of one row's matrix u. With a vector target, c[0..3]
// are the lanes of u00 u01 u10 u11; with a lane target, c[0] multiplies the
// lane itself and c[1] its partner lane. Lanes whose control bit (a lane bit
// `lane_control`, or none when negative) is 0 get the identity.
template <typename S>
void lane_coefs(const std::complex<double>* u, int target, int lane_control, Coef<S>* c) {
  std::complex<double> v[4][S::L];
  for (int j = 0; j < S::L; ++j) {
    const bool on = lane_control < 0 || ((j >> lane_control) & 1);
    if (target >= S::LB) {
      for (int k = 0; k < 4; ++k) v[k][j] = on ? u[k] : std::complex<double>(k == 0 || k == 3 ? 1.0 : 0.0);
    } else {
      const int b = (j >> target) & 1;
      v[0][j] = on ? u[b ? 3 : 0] : 1.0;
      v[1][j] = on ? u[b ? 2 : 1] : 0.0;
    }
  }
  const int used = target >= S::LB ? 4 : 2;
  for (int k = 0; k < used; ++k) c[k] = make_coef<S>(v[k]);
}

// Lanes whose bit `bit` equals `value`, as a blend mask.
template <typename S>
typename S::V lane_mask(int bit, int value) {
  using T = typename S::T;
  T m[2 * S::L];
  for (int j = 0; j < S::L; ++j) {
    T on;
    const uint64_t ones = ~uint64_t{0};
    std::memcpy(&on, &ones, sizeof(T));
    m[2 * j] = m[2 * j + 1] = ((j >> bit) & 1) == value ? on : T(0);
  }
  return S::from(m);
}

// Vectors (L amplitudes each) per chunk: about kParallelBytes of traffic.
template <typename S>
constexpr int64_t grain(int vectors_per_item) {
  return parallel_grain(int64_t(2 * vectors_per_item) * int64_t(sizeof(typename S::V)), Cost::Memory);
}

// Splits the vectors [b, e) of a walk into runs that are contiguous in
// memory: vector v of the walk starts at index place(v * L), and runs of
// `run` vectors (a power of two) are contiguous. f(index, length) per run.
template <int L, typename Place, typename F>
inline void for_runs(int64_t b, int64_t e, int64_t run, Place place, F f) {
  for (int64_t v = b; v < e;) {
    const int64_t end = std::min<int64_t>(e, (v | (run - 1)) + 1);  // no division: run is a power of two
    f(place(uint64_t(v) * L), end - v);
    v = end;
  }
}

// The whole walk of `count` vectors in runs of `run` (count is a multiple of
// it). Short runs are handed out whole, a run a step; long ones are cut
// where the chunks of the pool end. `place` and `f` capture by value.
template <int L, typename Place, typename F>
inline void walk(int64_t count, int64_t run, int64_t grain_vectors, Place place, F f) {
  if (run >= 64) {
    parallel_for(0, count, grain_vectors, [&](int64_t b, int64_t e) { for_runs<L>(b, e, run, place, f); });
    return;
  }
  parallel_for(0, count / run, std::max<int64_t>(1, grain_vectors / run), [&](int64_t b, int64_t e) {
    // Copies of the by-value closures whose address never escapes: the
    // loop's stores (which may alias anything) then cannot make the compiler
    // reload what they hold on every step.
    const Place at = place;
    const F run_at = f;
    for (int64_t r = b; r < e; ++r) run_at(at(uint64_t(r * run) * L), run);
  });
}

// The lines of the `bytes` from p, about 2 KiB ahead, into the first-level
// cache.
inline void prefetch_ahead(const void* p, int64_t bytes) {
  const char* q = static_cast<const char*>(p) + 2048;
  for (int64_t k = 0; k < bytes; k += 64) _mm_prefetch(q + k, _MM_HINT_T0);
}

// One run of vector pairs: x0 at p0, x1 at p1, `len` vectors each. Two pairs
// a step, all loads before the stores: x0's store and x1's next load sit a
// multiple of 4 KiB apart, and a load issued after such a store waits for it.
template <typename S, Kind K>
inline void pair_run(std::complex<typename S::T>* p0, std::complex<typename S::T>* p1, int64_t len,
                     const Coef<S>* c) {
  using V = typename S::V;
  constexpr int L = S::L;
  if (len < 8) {
    // Short runs walk the buffer a line or two a step, too little work per
    // step for the loads in flight to hide the cache's latency.
    if constexpr (K != Kind::Diag1) prefetch_ahead(p0, len * int64_t(sizeof(V)));  // Diag1 leaves x0 alone
    prefetch_ahead(p1, len * int64_t(sizeof(V)));
  }
  int64_t j = 0;
  if constexpr (K == Kind::Diag1) {
    for (; j + 2 <= len; j += 2) {
      const V x = S::load(p1 + j * L), y = S::load(p1 + (j + 1) * L);
      S::store(p1 + j * L, cmul<S>(x, c[3]));
      S::store(p1 + (j + 1) * L, cmul<S>(y, c[3]));
    }
    for (; j < len; ++j) S::store(p1 + j * L, cmul<S>(S::load(p1 + j * L), c[3]));
    return;
  }
  const auto one = [&](V x0, V x1, V& y0, V& y1) {
    if constexpr (K == Kind::Diag) {
      y0 = cmul<S>(x0, c[0]);
      y1 = cmul<S>(x1, c[3]);
    } else if constexpr (K == Kind::Move) {
      y0 = x1;
      y1 = x0;
    } else if constexpr (K == Kind::Perm) {
      y0 = cmul<S>(x1, c[1]);
      y1 = cmul<S>(x0, c[2]);
    } else {
      y0 = cmul_add<S>(x0, c[0], x1, c[1]);
      y1 = cmul_add<S>(x0, c[2], x1, c[3]);
    }
  };
  for (; j + 2 <= len; j += 2) {
    const V a0 = S::load(p0 + j * L), b0 = S::load(p0 + (j + 1) * L);
    const V a1 = S::load(p1 + j * L), b1 = S::load(p1 + (j + 1) * L);
    V ya0, ya1, yb0, yb1;
    one(a0, a1, ya0, ya1);
    one(b0, b1, yb0, yb1);
    S::store(p0 + j * L, ya0);
    S::store(p0 + (j + 1) * L, yb0);
    S::store(p1 + j * L, ya1);
    S::store(p1 + (j + 1) * L, yb1);
  }
  for (; j < len; ++j) {
    V y0, y1;
    one(S::load(p0 + j * L), S::load(p1 + j * L), y0, y1);
    S::store(p0 + j * L, y0);
    S::store(p1 + j * L, y1);
  }
}

template <typename S>
void swap_pass(std::complex<typename S::T>* a, const Pass& p) {
  using V = typename S::V;
  constexpr int L = S::L, LB = S::LB;
  const int lo = p.target < p.control ? p.target : p.control;
  const int hi = p.target < p.control ? p.control : p.target;
  const uint64_t total = uint64_t(p.batch) << p.n;
  const uint64_t lb = uint64_t{1} << lo, hb = uint64_t{1} << hi;
  if (lo >= LB) {
    // (lo, hi) = (1, 0) <-> (0, 1): whole vectors exchanged.
    const int64_t run = int64_t(lb) / L;
    walk<L>(
        int64_t(total >> 2) / L, run, grain<S>(2), [=](uint64_t q) { return insert_zeros(q, lo, hi); },
        [=](uint64_t i, int64_t len) { pair_run<S, Kind::Move>(a + (i | lb), a + (i | hb), len, nullptr); });
  } else if (hi >= LB) {
    // x0 holds hi = 0, x1 hi = 1: x0's lanes with lo = 1 trade with x1's
    // lanes with lo = 0, each the partner lane of the other.
    const V m1 = lane_mask<S>(lo, 1), m0 = lane_mask<S>(lo, 0);
    const int64_t run = int64_t(hb) / L;
    walk<L>(int64_t(total >> 1) / L, run, grain<S>(2), [=](uint64_t q) { return insert_zero(q, hi); },
            [=](uint64_t i, int64_t len) {
              std::complex<typename S::T>* p0 = a + i;
              std::complex<typename S::T>* p1 = a + (i | hb);
              if (len < 8) prefetch_ahead(p0, len * int64_t(sizeof(V))), prefetch_ahead(p1, len * int64_t(sizeof(V)));
              for (int64_t j = 0; j < len; ++j) {
                const V x0 = S::load(p0 + j * L), x1 = S::load(p1 + j * L);
                S::store(p0 + j * L, S::blend(x0, S::lane_flip(x1, lo), m1));
                S::store(p1 + j * L, S::blend(x1, S::lane_flip(x0, lo), m0));
              }
            });
  } else {
    parallel_for(0, int64_t(total) / L, grain<S>(1), [&](int64_t b, int64_t e) {
      for (int64_t v = b; v < e; ++v) S::store(a + v * L, S::swap_lane_bits(S::load(a + v * L)));
    });
  }
}

// Vector target: pairs of vectors (x0, x1) = bit target 0 and 1.
template <typename S, Kind K>
void vector_target_pass(std::complex<typename S::T>* a, const Pass& p) {
  constexpr int L = S::L, LB = S::LB;
  const int t = p.target;
  const int lane_control = p.control >= 0 && p.control < LB ? p.control : -1;
  const int high_control = p.control >= LB ? p.control : -1;
  const uint64_t total = uint64_t(p.batch) << p.n;
  const uint64_t tb = uint64_t{1} << t;
  const int64_t count = int64_t(total >> (high_control >= 0 ? 2 : 1)) / L;
  const int lo = high_control >= 0 && high_control < t ? high_control : t;
  const int hi = high_control >= 0 && high_control > t ? high_control : t;
  const uint64_t cb = high_control >= 0 ? uint64_t{1} << high_control : 0;
  const int64_t run = (int64_t{1} << lo) / L;  // never crosses a row: lo < n
  // One matrix for all rows: its coefficients once; per row: as rows change.
  Coef<S> shared[4];
  lane_coefs<S>(p.mats, t, lane_control, shared);
  const auto place = [=](uint64_t q) { return (high_control >= 0 ? insert_zeros(q, lo, hi) : insert_zero(q, t)) | cb; };
  if (!p.per_row) {
    walk<L>(count, run, grain<S>(2), place,
            [=](uint64_t i0, int64_t len) { pair_run<S, K>(a + i0, a + (i0 | tb), len, shared); });
    return;
  }
  parallel_for(0, count, grain<S>(2), [&](int64_t b, int64_t e) {
    int64_t row = -1;
    Coef<S> c[4];
    for_runs<L>(b, e, run, place, [&](uint64_t i0, int64_t len) {
      const int64_t r = int64_t(i0 >> p.n);
      if (r != row) {
        lane_coefs<S>(p.mats + 4 * r, t, lane_control, c);
        row = r;
      }
      pair_run<S, K>(a + i0, a + (i0 | tb), len, c);
    });
  });
}

// Lane target: each vector on its own, y = c0 * x + c1 * partner lanes.
template <typename S>
void lane_target_pass(std::complex<typename S::T>* a, const Pass& p) {
  using V = typename S::V;
  constexpr int L = S::L, LB = S::LB;
  const int t = p.target;
  const int lane_control = p.control >= 0 && p.control < LB ? p.control : -1;
  const int high_control = p.control >= LB ? p.control : -1;
  const uint64_t total = uint64_t(p.batch) << p.n;
  const int64_t count = int64_t(total >> (high_control >= 0 ? 1 : 0)) / L;
  const uint64_t cb = high_control >= 0 ? uint64_t{1} << high_control : 0;
  const bool diagonal = p.kind == Kind::Diag || p.kind == Kind::Diag1;
  // Runs end at the control bit's blocks and at rows (whose coefficients
  // may differ).
  const int run_bit = high_control >= 0 && high_control < p.n ? high_control : p.n;
  const int64_t run = (int64_t{1} << run_bit) / L;
  const auto place = [=](uint64_t q) { return (high_control >= 0 ? insert_zero(q, high_control) : q) | cb; };
  const auto body = [=](uint64_t i, int64_t len, const Coef<S>* c) {
      std::complex<typename S::T>* x = a + i;
      if (len < 8) prefetch_ahead(x, len * int64_t(sizeof(V)));
      int64_t j = 0;
      if (diagonal) {
        for (; j + 2 <= len; j += 2) {
          const V u = S::load(x + j * L), v = S::load(x + (j + 1) * L);
          S::store(x + j * L, cmul<S>(u, c[0]));
          S::store(x + (j + 1) * L, cmul<S>(v, c[0]));
        }
        for (; j < len; ++j) S::store(x + j * L, cmul<S>(S::load(x + j * L), c[0]));
      } else {
        for (; j + 2 <= len; j += 2) {
          const V u = S::load(x + j * L), v = S::load(x + (j + 1) * L);
          S::store(x + j * L, cmul_add<S>(u, c[0], S::lane_flip(u, t), c[1]));
          S::store(x + (j + 1) * L, cmul_add<S>(v, c[0], S::lane_flip(v, t), c[1]));
        }
        for (; j < len; ++j) {
          const V u = S::load(x + j * L);
          S::store(x + j * L, cmul_add<S>(u, c[0], S::lane_flip(u, t), c[1]));
        }
      }
  };
  if (!p.per_row) {
    Coef<S> c[4];
    lane_coefs<S>(p.mats, t, lane_control, c);
    walk<L>(count, run, grain<S>(1), place, [=](uint64_t i, int64_t len) { body(i, len, c); });
    return;
  }
  parallel_for(0, count, grain<S>(1), [&](int64_t b, int64_t e) {
    int64_t row = -1;
    Coef<S> c[4];
    for_runs<L>(b, e, run, place, [&](uint64_t i, int64_t len) {
      const int64_t r = int64_t(i >> p.n);
      if (r != row) {
        lane_coefs<S>(p.mats + 4 * r, t, lane_control, c);
        row = r;
      }
      body(i, len, c);
    });
  });
}

template <typename S>
bool apply_typed(std::complex<typename S::T>* a, const Pass& p) {
  if (p.n < S::LB) return false;  // a vector would straddle rows
  if (p.swap)
    swap_pass<S>(a, p);
  else if (p.target >= S::LB) {
    // A lane control mixes the identity into the permutations.
    const bool lane_control = p.control >= 0 && p.control < S::LB;
    switch (p.kind) {
      case Kind::Diag1: vector_target_pass<S, Kind::Diag1>(a, p); break;
      case Kind::Diag: vector_target_pass<S, Kind::Diag>(a, p); break;
      case Kind::Move:
        lane_control ? vector_target_pass<S, Kind::Full>(a, p) : vector_target_pass<S, Kind::Move>(a, p);
        break;
      case Kind::Perm:
        lane_control ? vector_target_pass<S, Kind::Full>(a, p) : vector_target_pass<S, Kind::Perm>(a, p);
        break;
      case Kind::Full: vector_target_pass<S, Kind::Full>(a, p); break;
    }
  }
  else
    lane_target_pass<S>(a, p);
  return true;
}

// ---- expectation sums ---------------------------------------------------------

inline double hsum(__m256d v) {
  alignas(32) double d[4];
  _mm256_store_pd(d, v);
  return (d[0] + d[1]) + (d[2] + d[3]);
}

// The amplitudes of a vector as doubles, two amplitudes per __m256d.
inline int as_doubles(__m256 v, __m256d* d) {
  d[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  d[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  return 2;
}
inline int as_doubles(__m256d v, __m256d* d) {
  d[0] = v;
  return 1;
}

template <typename S>
bool block_sum(const std::complex<typename S::T>* row, int64_t start, int64_t block, int64_t tile, uint64_t flip,
               uint64_t signs, double* re, double* im) {
  using V = typename S::V;
  constexpr int L = S::L;
  constexpr int64_t kMaxTile = 64;
  if (tile < L || tile > kMaxTile) return false;
  const uint64_t low = uint64_t(tile - 1);
  // Per amplitude of a tile, over (re, im): the sign of the tile's own bits,
  // and its negative for tiles whose higher bits give a minus.
  alignas(32) double sign[2][2 * kMaxTile];
  for (int64_t j = 0; j < tile; ++j) {
    const double s = __builtin_parityll(uint64_t(j) & signs & low) ? -1.0 : 1.0;
    sign[0][2 * j] = sign[0][2 * j + 1] = s;
    sign[1][2 * j] = sign[1][2 * j + 1] = -s;
  }
  const uint64_t flip_high = flip & ~low, flip_low = flip & low;
  const uint64_t flip_vec = flip_low & ~uint64_t(L - 1);
  const int flip_lane = int(flip_low & uint64_t(L - 1));
  const __m256d alternate = _mm256_setr_pd(1.0, -1.0, 1.0, -1.0);
  // Four accumulators each, so the adds do not wait on one another; the
  // amplitude pair a product goes to depends only on its place in the tile.
  __m256d acc_re[4], acc_im[4];
  for (int q = 0; q < 4; ++q) acc_re[q] = acc_im[q] = _mm256_setzero_pd();
  for (int64_t o = start; o < start + block; o += tile) {
    const double* sg = sign[__builtin_parityll(uint64_t(o) & signs & ~low)];
    const std::complex<typename S::T>* x = row + o;
    const std::complex<typename S::T>* y = row + ((uint64_t(o) ^ flip_high) & ~low);
    for (int64_t j = 0; j < tile; j += L) {
      __m256d dx[2], dy[2];
      const int k = as_doubles(S::load(x + j), dx);
      const int q0 = int((j / L) * k) & 3;
      if (flip == 0) {
        for (int d = 0; d < k; ++d) {
          const __m256d sx = _mm256_mul_pd(_mm256_load_pd(sg + 2 * j + 4 * d), dx[d]);
          acc_re[(q0 + d) & 3] = _mm256_fmadd_pd(sx, dx[d], acc_re[(q0 + d) & 3]);
        }
      } else {
        V yv = S::load(y + (uint64_t(j) ^ flip_vec));
        if (flip_lane & 1) yv = S::lane_flip(yv, 0);
        if (flip_lane & 2) yv = S::lane_flip(yv, 1);
        as_doubles(yv, dy);
        for (int d = 0; d < k; ++d) {
          const __m256d sx = _mm256_mul_pd(_mm256_load_pd(sg + 2 * j + 4 * d), dx[d]);
          // conj(x) * y: re = xr yr + xi yi, im = xr yi - xi yr
          const int q = (q0 + d) & 3;
          acc_re[q] = _mm256_fmadd_pd(sx, dy[d], acc_re[q]);
          acc_im[q] = _mm256_fmadd_pd(_mm256_mul_pd(sx, alternate), _mm256_permute_pd(dy[d], 0x5), acc_im[q]);
        }
      }
    }
  }
  const double total_re = (hsum(acc_re[0]) + hsum(acc_re[1])) + (hsum(acc_re[2]) + hsum(acc_re[3]));
  const double total_im = (hsum(acc_im[0]) + hsum(acc_im[1])) + (hsum(acc_im[2]) + hsum(acc_im[3]));
  *re = total_re;
  *im = total_im;
  return true;
}

// ---- the adjoint sweep's rotation step ----------------------------------------

// Pair vectors (vector target) or vectors (lane target) per block of the sums:
// fixed, so the sums do not depend on the thread count.
constexpr int64_t kAdjointPairVectors = 512;
constexpr int64_t kAdjointVectors = 1024;
// Products added in the dtype before they go into the double sums.
constexpr int kFoldSteps = 8;

template <typename S>
typename S::V splat(typename S::T v) {
  typename S::T a[2 * S::L];
  for (auto& x : a) x = v;
  return S::from(a);
}

template <typename S>
inline void fold(typename S::V plus, typename S::V minus, __m256d& total) {
  __m256d d[2];
  const int k = as_doubles(S::fmadd(minus, splat<S>(-1), plus), d);
  total = _mm256_add_pd(total, d[0]);
  if (k == 2) total = _mm256_add_pd(total, d[1]);
}

// The sum of a block over (re, im) lanes as the term: Im parts sit as
// re * im' - im * re' in the two lanes of an amplitude.
inline double finish(__m256d total, bool imaginary) {
  if (imaginary) total = _mm256_mul_pd(total, _mm256_setr_pd(1.0, -1.0, 1.0, -1.0));
  return hsum(total);
}

// Vector target: x0 (bit 0) and x1 (bit 1) are whole vectors. The products
// of Im<lam|P psi> and Re<..> per pair, as conj(l) * b = l * swap(b) in the
// (re, im) lanes (read through `finish`):
//   X: Im(conj l0 x1) + Im(conj l1 x0); Y: Re(conj l1 x0) - Re(conj l0 x1);
//   Z: Im(conj l0 x0) - Im(conj l1 x1).
template <typename S, char P>
double rotation_block_vec(std::complex<typename S::T>* psi, std::complex<typename S::T>* lam, int64_t vb, int64_t ve,
                          int t, const Coef<S>* c) {
  using V = typename S::V;
  constexpr int L = S::L;
  const uint64_t tb = uint64_t{1} << t;
  const int64_t run = (int64_t{1} << t) / L;
  __m256d total = _mm256_setzero_pd();
  V plus = splat<S>(0), minus = splat<S>(0);
  int steps = 0;
  for_runs<L>(vb, ve, run, [t](uint64_t q) { return insert_zero(q, t); }, [&](uint64_t i0, int64_t len) {
    std::complex<typename S::T>* p0 = psi + i0;
    std::complex<typename S::T>* p1 = psi + (i0 | tb);
    std::complex<typename S::T>* q0 = lam + i0;
    std::complex<typename S::T>* q1 = lam + (i0 | tb);
    for (int64_t j = 0; j < len; ++j) {
      const V x0 = S::load(p0 + j * L), x1 = S::load(p1 + j * L);
      const V l0 = S::load(q0 + j * L), l1 = S::load(q1 + j * L);
      if constexpr (P == 'X') {
        plus = S::fmadd(l0, S::swap_ri(x1), plus);
        plus = S::fmadd(l1, S::swap_ri(x0), plus);
      } else if constexpr (P == 'Y') {
        plus = S::fmadd(l1, x0, plus);
        minus = S::fmadd(l0, x1, minus);
      } else {
        plus = S::fmadd(l0, S::swap_ri(x0), plus);
        minus = S::fmadd(l1, S::swap_ri(x1), minus);
      }
      S::store(p0 + j * L, cmul_add<S>(x0, c[0], x1, c[1]));
      S::store(p1 + j * L, cmul_add<S>(x0, c[2], x1, c[3]));
      S::store(q0 + j * L, cmul_add<S>(l0, c[0], l1, c[1]));
      S::store(q1 + j * L, cmul_add<S>(l0, c[2], l1, c[3]));
      if (++steps == kFoldSteps) {
        fold<S>(plus, minus, total);
        plus = minus = splat<S>(0);
        steps = 0;
      }
    }
  });
  fold<S>(plus, minus, total);
  return finish(total, P != 'Y');
}

// Lane target: each vector on its own, its pairs inside it. Per amplitude i
// with partner p(i): X: Im(conj l_i x_p(i)); Y: +-Re(conj l_i x_p(i)) (+ where
// bit t of i is 1); Z: +-Im(conj l_i x_i) (+ where it is 0). `sign` holds
// those signs per lane.
template <typename S, char P>
double rotation_block_lane(std::complex<typename S::T>* psi, std::complex<typename S::T>* lam, int64_t vb,
                           int64_t ve, int t, const Coef<S>* c, typename S::V sign) {
  using V = typename S::V;
  constexpr int L = S::L;
  __m256d total = _mm256_setzero_pd();
  const V zero = splat<S>(0);
  V plus = zero;
  int steps = 0;
  for (int64_t v = vb; v < ve; ++v) {
    std::complex<typename S::T>* px = psi + v * L;
    std::complex<typename S::T>* pl = lam + v * L;
    const V x = S::load(px), l = S::load(pl);
    const V xp = S::lane_flip(x, t), lp = S::lane_flip(l, t);
    if constexpr (P == 'X')
      plus = S::fmadd(l, S::swap_ri(xp), plus);
    else if constexpr (P == 'Y')
      plus = S::fmadd(S::mul(l, sign), xp, plus);
    else
      plus = S::fmadd(S::mul(l, sign), S::swap_ri(x), plus);
    S::store(px, cmul_add<S>(x, c[0], xp, c[1]));
    S::store(pl, cmul_add<S>(l, c[0], lp, c[1]));
    if (++steps == kFoldSteps) {
      fold<S>(plus, zero, total);
      plus = zero;
      steps = 0;
    }
  }
  fold<S>(plus, zero, total);
  return finish(total, P != 'Y');
}

template <typename S, char P>
bool adjoint_rotation_typed(std::complex<typename S::T>* psi, std::complex<typename S::T>* lam, const Pass& p,
                            double* row_terms) {
  using T = typename S::T;
  constexpr int L = S::L, LB = S::LB;
  if (p.n < LB + 1) return false;
  const int t = p.target;
  const bool vec = t >= LB;
  const int64_t per_row = vec ? (int64_t{1} << (p.n - 1)) / L : (int64_t{1} << p.n) / L;
  const int64_t block = std::min(per_row, vec ? kAdjointPairVectors : kAdjointVectors);
  const int64_t blocks_per_row = per_row / block;
  const int64_t n_blocks = p.batch * blocks_per_row;
  // new[] rather than a std::vector: no library template may be instantiated
  // here for AVX2 (see the top of the file).
  struct Partial {
    double* p;
    ~Partial() { delete[] p; }
  } partial{new double[size_t(n_blocks)]};
  typename S::V sign = splat<S>(1);
  if (!vec && P != 'X') {
    T sg[2 * L];
    for (int j = 0; j < L; ++j) {
      const bool one = (j >> t) & 1;
      sg[2 * j] = sg[2 * j + 1] = (P == 'Y') == one ? T(1) : T(-1);
    }
    sign = S::from(sg);
  }
  parallel_for(0, n_blocks, 1, [&](int64_t b, int64_t e) {
    int64_t row = -1;
    Coef<S> c[4];
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t r = p.per_row ? blk / blocks_per_row : 0;
      if (r != row) {
        lane_coefs<S>(p.mats + 4 * r, t, -1, c);
        row = r;
      }
      const int64_t vb = blk * block, ve = vb + block;
      partial.p[blk] = vec ? rotation_block_vec<S, P>(psi, lam, vb, ve, t, c)
                                 : rotation_block_lane<S, P>(psi, lam, vb, ve, t, c, sign);
    }
  });
  for (int64_t r = 0; r < p.batch; ++r) {
    double sum = 0;
    for (int64_t k = 0; k < blocks_per_row; ++k) sum += partial.p[r * blocks_per_row + k];
    row_terms[r] = sum;
  }
  return true;
}

template <typename S>
bool adjoint_rotation_dispatch(std::complex<typename S::T>* psi, std::complex<typename S::T>* lam, const Pass& p,
                               char pauli, double* row_terms) {
  switch (pauli) {
    case 'X': return adjoint_rotation_typed<S, 'X'>(psi, lam, p, row_terms);
    case 'Y': return adjoint_rotation_typed<S, 'Y'>(psi, lam, p, row_terms);
    case 'Z': return adjoint_rotation_typed<S, 'Z'>(psi, lam, p, row_terms);
    default: return false;
  }
}

}  // namespace

bool adjoint_rotation_avx2(std::complex<float>* psi, std::complex<float>* lam, const Pass& pass, char pauli,
                           double* row_terms) {
  return adjoint_rotation_dispatch<F32>(psi, lam, pass, pauli, row_terms);
}
bool adjoint_rotation_avx2(std::complex<double>* psi, std::complex<double>* lam, const Pass& pass, char pauli,
                           double* row_terms) {
  return adjoint_rotation_dispatch<F64>(psi, lam, pass, pauli, row_terms);
}

bool apply_avx2(std::complex<float>* data, const Pass& pass) { return apply_typed<F32>(data, pass); }
bool apply_avx2(std::complex<double>* data, const Pass& pass) {
  return pass.n >= F64x2::LB ? apply_typed<F64x2>(data, pass) : apply_typed<F64>(data, pass);
}

bool block_sum_avx2(const std::complex<float>* row, int64_t start, int64_t block, int64_t tile, uint64_t flip,
                    uint64_t signs, double* re, double* im) {
  return block_sum<F32>(row, start, block, tile, flip, signs, re, im);
}
bool block_sum_avx2(const std::complex<double>* row, int64_t start, int64_t block, int64_t tile, uint64_t flip,
                    uint64_t signs, double* re, double* im) {
  return block_sum<F64>(row, start, block, tile, flip, signs, re, im);
}

}  // namespace korvi::statevec_detail

#pragma GCC pop_options

#else

namespace korvi::statevec_detail {
bool apply_avx2(std::complex<float>*, const Pass&) { return false; }
bool apply_avx2(std::complex<double>*, const Pass&) { return false; }
bool block_sum_avx2(const std::complex<float>*, int64_t, int64_t, int64_t, uint64_t, uint64_t, double*, double*) {
  return false;
}
bool block_sum_avx2(const std::complex<double>*, int64_t, int64_t, int64_t, uint64_t, uint64_t, double*, double*) {
  return false;
}
bool adjoint_rotation_avx2(std::complex<float>*, std::complex<float>*, const Pass&, char, double*) { return false; }
bool adjoint_rotation_avx2(std::complex<double>*, std::complex<double>*, const Pass&, char, double*) { return false; }
}  // namespace korvi::statevec_detail

#endif
