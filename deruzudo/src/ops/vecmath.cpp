#include "vecmath.h"

#include "korvi/cpu_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVI_VECMATH_OWN 1
#include <immintrin.h>
#if defined(KORVI_HAVE_LIBMVEC)
#define KORVI_VECMATH_X86 1
#endif
#endif

namespace korvi::vecmath {

float scalar(Fn f, float x) {
  switch (f) {
    case Fn::Exp: return std::exp(x);
    case Fn::Log: return std::log(x);
    case Fn::Sin: return std::sin(x);
    case Fn::Cos: return std::cos(x);
    case Fn::Tan: return std::tan(x);
    case Fn::Sinh: return std::sinh(x);
    case Fn::Cosh: return std::cosh(x);
    case Fn::Tanh: return std::tanh(x);
    case Fn::Asin: return std::asin(x);
    case Fn::Acos: return std::acos(x);
    case Fn::Atan: return std::atan(x);
    case Fn::Erf: return std::erf(x);
    case Fn::Sigmoid: return 1 / (1 + std::exp(-x));
    default: return x;
  }
}

double scalar(Fn f, double x) {
  switch (f) {
    case Fn::Exp: return std::exp(x);
    case Fn::Log: return std::log(x);
    case Fn::Sin: return std::sin(x);
    case Fn::Cos: return std::cos(x);
    case Fn::Tan: return std::tan(x);
    case Fn::Sinh: return std::sinh(x);
    case Fn::Cosh: return std::cosh(x);
    case Fn::Tanh: return std::tanh(x);
    case Fn::Asin: return std::asin(x);
    case Fn::Acos: return std::acos(x);
    case Fn::Atan: return std::atan(x);
    case Fn::Erf: return std::erf(x);
    case Fn::Sigmoid: return 1 / (1 + std::exp(-x));
    default: return x;
  }
}

// The functions the C library offers (the vector entry points of libmvec
// carry the same names).
#define KORVI_MVEC_NAMES(X) \
  X(Exp, exp) X(Log, log) X(Sin, sin) X(Cos, cos) X(Tan, tan) X(Sinh, sinh) X(Cosh, cosh) \
  X(Tanh, tanh) X(Asin, asin) X(Acos, acos) X(Atan, atan) X(Erf, erf)

namespace {

using KernelF = void (*)(const float*, float*, int64_t);
using KernelD = void (*)(const double*, double*, int64_t);

template <Fn F, typename T>
void scalar_kernel(const T* in, T* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = scalar(F, in[i]);
}

}  // namespace

#ifdef KORVI_VECMATH_X86

// The vector-ABI names of libmvec: b = SSE2, d = AVX2, e = AVX-512; the
// number is the lane count.
// Full vectors straight from memory; the tail goes through a zero-padded
// vector so it is computed by the same routine as the body.
#define KORVI_MVEC_LOOP(T, VT, LANES, LOAD, STORE, FUNC)                  \
  int64_t i = 0;                                                         \
  for (; i + LANES <= n; i += LANES) STORE(out + i, FUNC(LOAD(in + i))); \
  if (i < n) {                                                           \
    alignas(64) T buf[LANES] = {};                                       \
    std::memcpy(buf, in + i, sizeof(T) * (n - i));                       \
    STORE(buf, FUNC(LOAD(buf)));                                         \
    std::memcpy(out + i, buf, sizeof(T) * (n - i));                      \
  }

extern "C" {
#define KORVI_DECL_SSE(E, name)                \
  __m128 _ZGVbN4v_##name##f(__m128);          \
  __m128d _ZGVbN2v_##name(__m128d);
KORVI_MVEC_NAMES(KORVI_DECL_SSE)
#undef KORVI_DECL_SSE
}

namespace {
#define KORVI_DEF_SSE(E, name)                                                              \
  void name##_f_sse(const float* in, float* out, int64_t n) {                               \
    KORVI_MVEC_LOOP(float, __m128, 4, _mm_loadu_ps, _mm_storeu_ps, _ZGVbN4v_##name##f)      \
  }                                                                                         \
  void name##_d_sse(const double* in, double* out, int64_t n) {                             \
    KORVI_MVEC_LOOP(double, __m128d, 2, _mm_loadu_pd, _mm_storeu_pd, _ZGVbN2v_##name)       \
  }
KORVI_MVEC_NAMES(KORVI_DEF_SSE)
#undef KORVI_DEF_SSE
}  // namespace

#pragma GCC push_options
#pragma GCC target("avx2,fma")
extern "C" {
#define KORVI_DECL_AVX2(E, name)              \
  __m256 _ZGVdN8v_##name##f(__m256);         \
  __m256d _ZGVdN4v_##name(__m256d);
KORVI_MVEC_NAMES(KORVI_DECL_AVX2)
#undef KORVI_DECL_AVX2
}
namespace {
#define KORVI_DEF_AVX2(E, name)                                                                   \
  void name##_f_avx2(const float* in, float* out, int64_t n) {                                    \
    KORVI_MVEC_LOOP(float, __m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _ZGVdN8v_##name##f)      \
  }                                                                                               \
  void name##_d_avx2(const double* in, double* out, int64_t n) {                                  \
    KORVI_MVEC_LOOP(double, __m256d, 4, _mm256_loadu_pd, _mm256_storeu_pd, _ZGVdN4v_##name)       \
  }
KORVI_MVEC_NAMES(KORVI_DEF_AVX2)
#undef KORVI_DEF_AVX2
}  // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")
extern "C" {
#define KORVI_DECL_AVX512(E, name)            \
  __m512 _ZGVeN16v_##name##f(__m512);        \
  __m512d _ZGVeN8v_##name(__m512d);
KORVI_MVEC_NAMES(KORVI_DECL_AVX512)
#undef KORVI_DECL_AVX512
}
namespace {
#define KORVI_DEF_AVX512(E, name)                                                                  \
  void name##_f_avx512(const float* in, float* out, int64_t n) {                                   \
    KORVI_MVEC_LOOP(float, __m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _ZGVeN16v_##name##f)     \
  }                                                                                                \
  void name##_d_avx512(const double* in, double* out, int64_t n) {                                 \
    KORVI_MVEC_LOOP(double, __m512d, 8, _mm512_loadu_pd, _mm512_storeu_pd, _ZGVeN8v_##name)        \
  }
KORVI_MVEC_NAMES(KORVI_DEF_AVX512)
#undef KORVI_DEF_AVX512
}  // namespace
#pragma GCC pop_options

#endif  // KORVI_VECMATH_X86

#ifdef KORVI_VECMATH_OWN

// exp, tanh and sigmoid on AVX-512, one pass per element and masked tails.
// All write e^r = 1 + r + r^2 q(r) after a reduction x = n ln2 + r, with q a
// minimax polynomial for (e^r - 1 - r) / r^2 (the r^2 factor scales its error
// well below half a unit in the last place), and scale by 2^n with vscalef,
// which rounds once and overflows to inf or underflows through the
// subnormals to 0 by itself. ln2 is split in a high part with trailing zero
// bits and a low part, so r keeps its digits.
// - exp reduces by sixteenths of ln2 (|r| <= ln2/32) through a table of
//   2^(j/16) held in registers; q has degree 1 for float and 4 for double.
// - tanh reduces by whole ln2 (|r| <= ln2/2, q of degree 4 for float,
//   relative error 1.3e-7, and 9 for double, 2.3e-16), which keeps e^x - 1
//   free of cancellation without a second table; clamping |x| first keeps n
//   finite (NaN passes the clamp: vmin returns its second operand when one
//   is NaN).
// - sigmoid runs exp on -|x|.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")
// GCC 12 takes the placeholder operand inside its own min/max intrinsics for
// an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace {
namespace own {

struct F32 {
  using T = float;
  using V = __m512;
  using M = __mmask16;
  static constexpr int kLanes = 16;
  static constexpr float kLog2e = 1.44269504088896341f, kLn2Hi = 0.693145751953125f,
                         kLn2Lo = 1.428606765330187045e-06f;
  // tanh(10) rounds to 1. Adding kRoundShifter rounds to an integer.
  static constexpr float kTanhHi = 10.0f, kRoundShifter = 0x1.8p23f;
  static constexpr float kQ[] = {0.4999999952535238f, 0.1666657369433791f, 0.04166686093622152f,
                                 0.008363739852495194f, 0.001390153363342192f};
  // The table exp: adding kShifter rounds x/ln2 to sixteenths (its unit in
  // the last place is 1/16); |x| <= kExpBound covers every finite result.
  static constexpr float kShifter = 0x1.8p19f, kExpBound = 104.0f;
  static constexpr float kQ16[] = {0.5000098f, 0.16666862f};
  // 2^(j/16) as a sum of two floats
  alignas(64) static constexpr float kTabHi[16] = {
      1.0f, 1.0442737340927124f, 1.0905077457427979f, 1.1387885808944702f, 1.1892070770263672f,
      1.2418577671051025f, 1.2968395948410034f, 1.3542555570602417f, 1.4142135381698608f, 1.4768261909484863f,
      1.5422108173370361f, 1.610490322113037f, 1.6817928552627563f, 1.7562521696090698f, 1.8340080976486206f,
      1.9152065515518188f};
  alignas(64) static constexpr float kTabLo[16] = {
      0.0f, 4.8334701574503924e-08f, -1.3077539939843064e-08f, 5.386222312608879e-08f, 3.797635272917432e-08f,
      4.496838101886169e-08f, -4.018999533172973e-08f, -1.0123349269974824e-08f, 2.4203234971764687e-08f,
      -4.500898853621038e-08f, 8.070904833346049e-09f, 9.836217174097328e-09f, -2.4755326677450284e-08f,
      -9.235770370707996e-09f, -1.1239277952768134e-08f, 9.845328108326612e-09f};
  static V set(T v) { return _mm512_set1_ps(v); }
  static V load(const T* p) { return _mm512_loadu_ps(p); }
  static V load(M m, const T* p) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(T* p, V v) { _mm512_storeu_ps(p, v); }
  static void store(T* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
  static M first(int64_t k) { return M((1u << k) - 1); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(M m, V a, V b, V src) { return _mm512_mask_mul_ps(src, m, a, b); }
  static V add(M m, V a, V b) { return _mm512_mask_add_ps(a, m, a, b); }
  static T sum(V a) { return _mm512_reduce_add_ps(a); }
  static M ordered(V a) { return _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q); }
  // sign(a) min(|a|, b) for b >= 0 (a NaN gives b)
  static V clamp_abs(V a, V b) { return _mm512_range_ps(a, b, 0x02); }
  // table[low four bits of t's encoding]
  static V lookup(const T* table, V t) { return _mm512_permutexvar_ps(_mm512_castps_si512(t), _mm512_load_ps(table)); }
  static V scalef(M m, V src, V a, V n) { return _mm512_mask_scalef_ps(src, m, a, n); }
  static M negative(V a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_LT_OQ); }
  static V nabs(V a) { return _mm512_or_ps(a, set(-0.0f)); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V scalef(V a, V n) { return _mm512_scalef_ps(a, n); }
  static V abs(V a) { return _mm512_abs_ps(a); }
  // a with the sign bit of b (a >= 0)
  static V with_sign(V a, V b) {
    return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(a), _mm512_castps_si512(b),
                                                          _mm512_castps_si512(set(-0.0f)), 0xF8));
  }
};

struct F64 {
  using T = double;
  using V = __m512d;
  using M = __mmask8;
  static constexpr int kLanes = 8;
  static constexpr double kLog2e = 1.4426950408889634074, kLn2Hi = 6.93147180369123816490e-01,
                          kLn2Lo = 1.90821492927058770002e-10;
  // tanh(20) rounds to 1. Adding kRoundShifter rounds to an integer.
  static constexpr double kTanhHi = 20.0, kRoundShifter = 0x1.8p52;
  static constexpr double kQ[] = {0.5000000000000001120316701,     0.1666666666666664157965533,
                                  0.04166666666662083828521607,    0.008333333333358072284276282,
                                  0.001388888891885764096775571,   0.0001984126978122423428462926,
                                  0.0000248015187478894374790462,  0.000002755735696296382452948874,
                                  0.0000002762129520211144451014575, 2.506848894039803252671719e-8};
  // The table exp: adding kShifter rounds x/ln2 to sixteenths (its unit in
  // the last place is 1/16); |x| <= kExpBound covers every finite result.
  static constexpr double kShifter = 0x1.8p48, kExpBound = 746.0;
  static constexpr double kQ16[] = {0.5, 0.16666666665301144, 0.041666666664959766, 0.008333449724528355,
                                    0.0013889034377693012};
  // 2^(j/16) as a sum of two doubles
  alignas(64) static constexpr double kTabHi[16] = {
      1.0, 1.0442737824274138, 1.0905077326652577, 1.1387886347566916, 1.189207115002721, 1.241857812073484,
      1.2968395546510096, 1.3542555469368927, 1.4142135623730951, 1.4768261459394993, 1.5422108254079407,
      1.6104903319492543, 1.681792830507429, 1.7562521603732995, 1.8340080864093424, 1.9152065613971474};
  alignas(64) static constexpr double kTabLo[16] = {
      0.0, 8.551889705537965e-17, -3.046782079812471e-17, 8.912812676025408e-17, 3.982015231465646e-17,
      4.658027591836937e-17, 2.5382502794888315e-17, 7.70094837980299e-17, -9.667293313452913e-17,
      -3.483994556892796e-17, 7.949834809697621e-17, 2.4707192569797888e-17, 8.199010020581497e-17,
      2.960140695448873e-17, 3.283107224245627e-17, -1.0619946056195963e-16};
  static V set(T v) { return _mm512_set1_pd(v); }
  static V load(const T* p) { return _mm512_loadu_pd(p); }
  static V load(M m, const T* p) { return _mm512_maskz_loadu_pd(m, p); }
  static void store(T* p, V v) { _mm512_storeu_pd(p, v); }
  static void store(T* p, M m, V v) { _mm512_mask_storeu_pd(p, m, v); }
  static M first(int64_t k) { return M((1u << k) - 1); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(M m, V a, V b, V src) { return _mm512_mask_mul_pd(src, m, a, b); }
  static V add(M m, V a, V b) { return _mm512_mask_add_pd(a, m, a, b); }
  static T sum(V a) { return _mm512_reduce_add_pd(a); }
  static M ordered(V a) { return _mm512_cmp_pd_mask(a, a, _CMP_ORD_Q); }
  // sign(a) min(|a|, b) for b >= 0 (a NaN gives b)
  static V clamp_abs(V a, V b) { return _mm512_range_pd(a, b, 0x02); }
  // table[low four bits of t's encoding]
  static V lookup(const T* table, V t) {
    return _mm512_permutex2var_pd(_mm512_load_pd(table), _mm512_castpd_si512(t), _mm512_load_pd(table + 8));
  }
  static V scalef(M m, V src, V a, V n) { return _mm512_mask_scalef_pd(src, m, a, n); }
  static M negative(V a) { return _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_LT_OQ); }
  static V nabs(V a) { return _mm512_or_pd(a, set(-0.0)); }
  static V min(V a, V b) { return _mm512_min_pd(a, b); }
  static V scalef(V a, V n) { return _mm512_scalef_pd(a, n); }
  static V abs(V a) { return _mm512_abs_pd(a); }
  // a with the sign bit of b (a >= 0)
  static V with_sign(V a, V b) {
    return _mm512_castsi512_pd(_mm512_ternarylogic_epi32(_mm512_castpd_si512(a), _mm512_castpd_si512(b),
                                                          _mm512_castpd_si512(set(-0.0)), 0xF8));
  }
};

// q(r) = (e^r - 1 - r) / r^2 by Horner's rule, with the coefficients for
// |r| <= ln2/2 (kQ; kHalfQ below for half its argument) or |r| <= ln2/32
// (kQ16).
template <class K, const auto& kCoef = K::kQ>
typename K::V q_of(typename K::V r) {
  constexpr int d = int(std::size(kCoef)) - 1;
  typename K::V p = K::set(kCoef[d]);
  for (int k = d - 1; k >= 0; --k) p = K::fma(p, r, K::set(kCoef[k]));
  return p;
}

// The coefficients of 2 q(2h): kQ[k] 2^(k+1).
template <class K>
constexpr auto half_q() {
  std::array<typename K::T, std::size(K::kQ)> c{};
  typename K::T scale = 2;
  for (size_t k = 0; k < c.size(); ++k, scale *= 2) c[k] = K::kQ[k] * scale;
  return c;
}
template <class K>
constexpr auto kHalfQ = half_q<K>();

// x = (n + j/16) ln2 + r and e^x = 2^n 2^(j/16) e^r. The shifter leaves
// n + j/16 in kd and j in the low bits of t, which index the table; vscalef
// scales by 2^floor(kd) = 2^n. 2^(j/16) e^r = hi + (hi (e^r - 1) + lo) keeps
// the table's rounding out of the result. Clamping |x| keeps t in the
// shifter's range; vrange turns NaN into the bound, so NaN lanes take x back
// in the final step.
template <class K>
typename K::V exp(typename K::V x) {
  using V = typename K::V;
  const typename K::M number = K::ordered(x);
  const V c = K::clamp_abs(x, K::set(K::kExpBound));
  const V t = K::fma(c, K::set(K::kLog2e), K::set(K::kShifter));
  const V kd = K::sub(t, K::set(K::kShifter));
  const V r = K::fnma(kd, K::set(K::kLn2Lo), K::fnma(kd, K::set(K::kLn2Hi), c));
  const V em1 = K::fma(q_of<K, K::kQ16>(r), K::mul(r, r), r);
  const V hi = K::lookup(K::kTabHi, t);
  return K::scalef(number, x, K::add(hi, K::fma(hi, em1, K::lookup(K::kTabLo, t))), kd);
}

// tanh |x| = m / (m + 2) with m = e^(2|x|) - 1 = 2^n (e^r - 1) + (2^n - 1),
// whose parts carry no cancellation: small |x| keeps its relative accuracy.
// The reduction works on |x| itself, 2|x| = n ln2 + 2h, with e^(2h) - 1 =
// 2 (h + h^2 q2(h)) and q2(h) = 2 q(2h): the doublings go into the constants.
template <class K>
typename K::V tanh(typename K::V x) {
  using V = typename K::V;
  const V a = K::min(K::set(K::kTanhHi), K::abs(x));
  const V t = K::fma(a, K::set(2 * K::kLog2e), K::set(K::kRoundShifter));
  const V n = K::sub(t, K::set(K::kRoundShifter));
  const V h = K::fnma(n, K::set(K::kLn2Lo / 2), K::fnma(n, K::set(K::kLn2Hi / 2), a));
  const V e = K::fma(q_of<K, kHalfQ<K>>(h), K::mul(h, h), h);
  const V p2 = K::scalef(K::set(2), n);  // 2^(n+1)
  const V m = K::fma(p2, e, K::fma(p2, K::set(0.5), K::set(-1)));
  return K::with_sign(K::div(m, K::add(m, K::set(2))), x);
}

// With e = exp(-|x|) in (0, 1]: sigmoid(x) = 1 / (1 + e) for x >= 0 and
// e / (1 + e) for x < 0, so neither exp overflows nor the tiny results of
// very negative x lose their subnormal digits.
template <class K>
typename K::V sigmoid(typename K::V x) {
  using V = typename K::V;
  const V e = exp<K>(K::nabs(x));
  const V y = K::div(K::set(1), K::add(K::set(1), e));
  return K::mul(K::negative(x), e, y, y);
}

template <class K, typename K::V (*F)(typename K::V)>
void run(const typename K::T* in, typename K::T* out, int64_t n) {
  int64_t i = 0;
  for (; i + K::kLanes <= n; i += K::kLanes) K::store(out + i, F(K::load(in + i)));
  if (i < n) {
    const typename K::M m = K::first(n - i);
    K::store(out + i, m, F(K::load(m, in + i)));
  }
}

// exp(in - shift) stored and summed in the same pass. Two accumulators keep
// the additions' latency off the critical path; the tail adds only its
// live lanes.
template <class K>
typename K::T exp_sum(const typename K::T* in, typename K::T shift, typename K::T* out, int64_t n) {
  using V = typename K::V;
  constexpr int64_t L = K::kLanes;
  const V s = K::set(shift);
  V acc0 = K::set(0), acc1 = K::set(0);
  int64_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    const V e0 = exp<K>(K::sub(K::load(in + i), s));
    const V e1 = exp<K>(K::sub(K::load(in + i + L), s));
    K::store(out + i, e0);
    K::store(out + i + L, e1);
    acc0 = K::add(acc0, e0);
    acc1 = K::add(acc1, e1);
  }
  for (; i < n; i += L) {
    const typename K::M m = K::first(std::min(L, n - i));
    const V e = exp<K>(K::sub(K::load(m, in + i), s));
    K::store(out + i, m, e);
    acc0 = K::add(m, acc0, e);
  }
  return K::sum(K::add(acc0, acc1));
}

}  // namespace own
}  // namespace
#pragma GCC diagnostic pop
#pragma GCC pop_options

#endif  // KORVI_VECMATH_OWN

namespace {

enum class Isa { Scalar, Sse2, Avx2, Avx512 };

Isa detect_isa() {
#ifdef KORVI_VECMATH_OWN
  if (cpu::has_avx512()) return Isa::Avx512;
#endif
#ifdef KORVI_VECMATH_X86
  if (cpu::has_avx2() && cpu::has_fma()) return Isa::Avx2;
  return Isa::Sse2;
#else
  return Isa::Scalar;
#endif
}

// Sigmoid where no kernel of its own exists: the table's exp in blocks.
template <typename T>
void sigmoid_blocks(const T* in, T* out, int64_t n);

// exp_sum where no kernel of its own exists: the table's exp in blocks,
// summed in kSumLanes interleaved partial sums (which vectorise) folded in
// a fixed order.
template <typename T>
T exp_sum_blocks(const T* in, T shift, T* out, int64_t n) {
  constexpr int64_t kSumLanes = 16;
  T part[kSumLanes] = {};
  for (int64_t i = 0; i < n; ++i) out[i] = in[i] - shift;
  apply(Fn::Exp, out, out, n);
  int64_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes)
    for (int64_t k = 0; k < kSumLanes; ++k) part[k] += out[i + k];
  for (int64_t k = 0; i < n; ++i, ++k) part[k] += out[i];
  T sum = 0;
  for (int64_t k = 0; k < kSumLanes; ++k) sum += part[k];
  return sum;
}

using ExpSumF = float (*)(const float*, float, float*, int64_t);
using ExpSumD = double (*)(const double*, double, double*, int64_t);

struct Table {
  Isa isa;
  KernelF f[static_cast<int>(Fn::Count)];
  KernelD d[static_cast<int>(Fn::Count)];
  ExpSumF exp_sum_f = exp_sum_blocks<float>;
  ExpSumD exp_sum_d = exp_sum_blocks<double>;
  Table() : isa(detect_isa()) {
#define KORVI_FILL_SCALAR(E, name)                                   \
  f[static_cast<int>(Fn::E)] = scalar_kernel<Fn::E, float>;          \
  d[static_cast<int>(Fn::E)] = scalar_kernel<Fn::E, double>;
    KORVI_MVEC_NAMES(KORVI_FILL_SCALAR)
#undef KORVI_FILL_SCALAR
#ifdef KORVI_VECMATH_X86
#define KORVI_FILL(E, name)                                                          \
  f[static_cast<int>(Fn::E)] = isa == Isa::Avx512 ? name##_f_avx512                  \
                             : isa == Isa::Avx2   ? name##_f_avx2                    \
                                                  : name##_f_sse;                    \
  d[static_cast<int>(Fn::E)] = isa == Isa::Avx512 ? name##_d_avx512                  \
                             : isa == Isa::Avx2   ? name##_d_avx2                    \
                                                  : name##_d_sse;
    KORVI_MVEC_NAMES(KORVI_FILL)
#undef KORVI_FILL
#endif
    f[static_cast<int>(Fn::Sigmoid)] = sigmoid_blocks<float>;
    d[static_cast<int>(Fn::Sigmoid)] = sigmoid_blocks<double>;
#ifdef KORVI_VECMATH_OWN
    if (isa == Isa::Avx512) {
      using own::F32;
      using own::F64;
      f[static_cast<int>(Fn::Exp)] = own::run<F32, own::exp<F32>>;
      d[static_cast<int>(Fn::Exp)] = own::run<F64, own::exp<F64>>;
      f[static_cast<int>(Fn::Tanh)] = own::run<F32, own::tanh<F32>>;
      d[static_cast<int>(Fn::Tanh)] = own::run<F64, own::tanh<F64>>;
      f[static_cast<int>(Fn::Sigmoid)] = own::run<F32, own::sigmoid<F32>>;
      d[static_cast<int>(Fn::Sigmoid)] = own::run<F64, own::sigmoid<F64>>;
      exp_sum_f = own::exp_sum<F32>;
      exp_sum_d = own::exp_sum<F64>;
    }
#endif
  }
};

const Table& table() {
  static const Table t;
  return t;
}

template <typename T>
void sigmoid_blocks(const T* in, T* out, int64_t n) {
  constexpr int64_t kBlock = 1024;
  alignas(64) T t[kBlock];
  for (int64_t j = 0; j < n; j += kBlock) {
    const int64_t m = std::min(kBlock, n - j);
    // exp(-|x|) never overflows: for x < 0 the result e / (1 + e) keeps
    // the values that end in the subnormals (sigmoid(-95) in float), where
    // 1 / (1 + exp(-x)) would give 1 / inf = 0.
    for (int64_t i = 0; i < m; ++i) t[i] = -std::abs(in[j + i]);
    apply(Fn::Exp, t, t, m);
    for (int64_t i = 0; i < m; ++i) {
      const T x = in[j + i], e = t[i];
      out[j + i] = x >= T(0) ? T(1) / (T(1) + e) : e / (T(1) + e);
    }
  }
}

}  // namespace

void apply(Fn f, const float* in, float* out, int64_t n) {
  if (n <= 0) return;
  table().f[static_cast<int>(f)](in, out, n);
}
void apply(Fn f, const double* in, double* out, int64_t n) {
  if (n <= 0) return;
  table().d[static_cast<int>(f)](in, out, n);
}
float exp_sum(const float* in, float shift, float* out, int64_t n) {
  return n > 0 ? table().exp_sum_f(in, shift, out, n) : 0.0f;
}
double exp_sum(const double* in, double shift, double* out, int64_t n) {
  return n > 0 ? table().exp_sum_d(in, shift, out, n) : 0.0;
}
const char* isa_name() {
  switch (table().isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    case Isa::Sse2: return "sse2";
    default: return "scalar";
  }
}

}  // namespace korvi::vecmath
