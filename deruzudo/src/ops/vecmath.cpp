#include "vecmath.h"

#include "korvi/cpu_features.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && defined(KORVI_HAVE_LIBMVEC)
#define KORVI_VECMATH_X86 1
#include <immintrin.h>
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
    default: return x;
  }
}

namespace {

template <typename T>
[[maybe_unused]] void apply_scalar(Fn f, const T* in, T* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = scalar(f, in[i]);
}

}  // namespace

#ifdef KORVI_VECMATH_X86

// The vector-ABI names of libmvec: b = SSE2, d = AVX2, e = AVX-512; the
// number is the lane count.
#define KORVI_MVEC_NAMES(X) \
  X(Exp, exp) X(Log, log) X(Sin, sin) X(Cos, cos) X(Tan, tan) X(Sinh, sinh) X(Cosh, cosh) \
  X(Tanh, tanh) X(Asin, asin) X(Acos, acos) X(Atan, atan) X(Erf, erf)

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

namespace {

using KernelF = void (*)(const float*, float*, int64_t);
using KernelD = void (*)(const double*, double*, int64_t);

enum class Isa { Sse2, Avx2, Avx512 };

Isa detect_isa() {
  if (cpu::has_avx512()) return Isa::Avx512;
  if (cpu::has_avx2() && cpu::has_fma()) return Isa::Avx2;
  return Isa::Sse2;
}

struct Table {
  Isa isa;
  KernelF f[static_cast<int>(Fn::Count)];
  KernelD d[static_cast<int>(Fn::Count)];
  Table() : isa(detect_isa()) {
#define KORVI_FILL(E, name)                                                          \
  f[static_cast<int>(Fn::E)] = isa == Isa::Avx512 ? name##_f_avx512                  \
                             : isa == Isa::Avx2   ? name##_f_avx2                    \
                                                  : name##_f_sse;                    \
  d[static_cast<int>(Fn::E)] = isa == Isa::Avx512 ? name##_d_avx512                  \
                             : isa == Isa::Avx2   ? name##_d_avx2                    \
                                                  : name##_d_sse;
    KORVI_MVEC_NAMES(KORVI_FILL)
#undef KORVI_FILL
  }
};

const Table& table() {
  static const Table t;
  return t;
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
const char* isa_name() {
  switch (table().isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    default: return "sse2";
  }
}

#else  // no vector math library: the scalar functions

void apply(Fn f, const float* in, float* out, int64_t n) { apply_scalar(f, in, out, n); }
void apply(Fn f, const double* in, double* out, int64_t n) { apply_scalar(f, in, out, n); }
const char* isa_name() { return "scalar"; }

#endif

}  // namespace korvi::vecmath
