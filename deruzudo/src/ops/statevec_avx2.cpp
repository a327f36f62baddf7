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

template <typename S>
void swap_pass(std::complex<typename S::T>* a, const Pass& p) {
  using V = typename S::V;
  constexpr int L = S::L, LB = S::LB;
  const int lo = p.target < p.control ? p.target : p.control;
  const int hi = p.target < p.control ? p.control : p.target;
  const uint64_t total = uint64_t(p.batch) << p.n;
  if (lo >= LB) {
    // (lo, hi) = (1, 0) <-> (0, 1): whole vectors exchanged.
    const uint64_t lb = uint64_t{1} << lo, hb = uint64_t{1} << hi;
    parallel_for(0, int64_t(total >> 2) / L, grain<S>(2), [&](int64_t b, int64_t e) {
      for (int64_t v = b; v < e; ++v) {
        const uint64_t base = insert_zeros(uint64_t(v) * L, lo, hi);
        const V x = S::load(a + (base | lb)), y = S::load(a + (base | hb));
        S::store(a + (base | lb), y);
        S::store(a + (base | hb), x);
      }
    });
  } else if (hi >= LB) {
    // x0 holds hi = 0, x1 hi = 1: x0's lanes with lo = 1 trade with x1's
    // lanes with lo = 0, each the partner lane of the other.
    const uint64_t hb = uint64_t{1} << hi;
    const V m1 = lane_mask<S>(lo, 1), m0 = lane_mask<S>(lo, 0);
    parallel_for(0, int64_t(total >> 1) / L, grain<S>(2), [&](int64_t b, int64_t e) {
      for (int64_t v = b; v < e; ++v) {
        const uint64_t i0 = insert_zero(uint64_t(v) * L, hi);
        const V x0 = S::load(a + i0), x1 = S::load(a + (i0 | hb));
        S::store(a + i0, S::blend(x0, S::lane_flip(x1, lo), m1));
        S::store(a + (i0 | hb), S::blend(x1, S::lane_flip(x0, lo), m0));
      }
    });
  } else {
    parallel_for(0, int64_t(total) / L, grain<S>(1), [&](int64_t b, int64_t e) {
      for (int64_t v = b; v < e; ++v) S::store(a + v * L, S::swap_lane_bits(S::load(a + v * L)));
    });
  }
}

// Vector target: pairs of vectors (x0, x1) = bit target 0 and 1.
template <typename S>
void vector_target_pass(std::complex<typename S::T>* a, const Pass& p) {
  using V = typename S::V;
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
  // A lane control makes the permutations mix in the identity.
  Kind kind = p.kind;
  if (lane_control >= 0 && (kind == Kind::Move || kind == Kind::Perm)) kind = Kind::Full;
  parallel_for(0, count, grain<S>(2), [&](int64_t b, int64_t e) {
    int64_t row = -1;
    Coef<S> c[4];
    for (int64_t v = b; v < e; ++v) {
      const uint64_t q = uint64_t(v) * L;
      const uint64_t i0 = (high_control >= 0 ? insert_zeros(q, lo, hi) : insert_zero(q, t)) | cb;
      const uint64_t i1 = i0 | tb;
      const int64_t r = p.per_row ? int64_t(i0 >> p.n) : 0;
      if (r != row) {
        lane_coefs<S>(p.mats + 4 * r, t, lane_control, c);
        row = r;
      }
      switch (kind) {
        case Kind::Diag1:
          S::store(a + i1, cmul<S>(S::load(a + i1), c[3]));
          break;
        case Kind::Diag:
          S::store(a + i0, cmul<S>(S::load(a + i0), c[0]));
          S::store(a + i1, cmul<S>(S::load(a + i1), c[3]));
          break;
        case Kind::Move: {
          const V x0 = S::load(a + i0), x1 = S::load(a + i1);
          S::store(a + i0, x1);
          S::store(a + i1, x0);
          break;
        }
        case Kind::Perm: {
          const V x0 = S::load(a + i0), x1 = S::load(a + i1);
          S::store(a + i0, cmul<S>(x1, c[1]));
          S::store(a + i1, cmul<S>(x0, c[2]));
          break;
        }
        case Kind::Full: {
          const V x0 = S::load(a + i0), x1 = S::load(a + i1);
          S::store(a + i0, cmul_add<S>(x0, c[0], x1, c[1]));
          S::store(a + i1, cmul_add<S>(x0, c[2], x1, c[3]));
          break;
        }
      }
    }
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
  parallel_for(0, count, grain<S>(1), [&](int64_t b, int64_t e) {
    int64_t row = -1;
    Coef<S> c[4];
    for (int64_t v = b; v < e; ++v) {
      const uint64_t q = uint64_t(v) * L;
      const uint64_t i = (high_control >= 0 ? insert_zero(q, high_control) : q) | cb;
      const int64_t r = p.per_row ? int64_t(i >> p.n) : 0;
      if (r != row) {
        lane_coefs<S>(p.mats + 4 * r, t, lane_control, c);
        row = r;
      }
      const V x = S::load(a + i);
      S::store(a + i, diagonal ? cmul<S>(x, c[0]) : cmul_add<S>(x, c[0], S::lane_flip(x, t), c[1]));
    }
  });
}

template <typename S>
bool apply_typed(std::complex<typename S::T>* a, const Pass& p) {
  if (p.n < S::LB) return false;  // a vector would straddle rows
  if (p.swap)
    swap_pass<S>(a, p);
  else if (p.target >= S::LB)
    vector_target_pass<S>(a, p);
  else
    lane_target_pass<S>(a, p);
  return true;
}

}  // namespace

bool apply_avx2(std::complex<float>* data, const Pass& pass) { return apply_typed<F32>(data, pass); }
bool apply_avx2(std::complex<double>* data, const Pass& pass) { return apply_typed<F64>(data, pass); }

}  // namespace korvi::statevec_detail

#pragma GCC pop_options

#else

namespace korvi::statevec_detail {
bool apply_avx2(std::complex<float>*, const Pass&) { return false; }
bool apply_avx2(std::complex<double>*, const Pass&) { return false; }
}  // namespace korvi::statevec_detail

#endif
