#include "sort_simd.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvi/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVI_SIMD_SORT 1
#endif

namespace korvi::simd_sort {

#ifdef KORVI_SIMD_SORT

namespace {

// Every function touching AVX-512 registers carries the target; all of them
// have internal linkage, so none is merged with a baseline copy elsewhere.
#define KSS __attribute__((target("avx512f,popcnt"))) inline

// Lanes i of an N-lane register with (i & j) != 0, as a mask.
constexpr unsigned lanes_with(int n, int j) {
  unsigned m = 0;
  for (int i = 0; i < n; ++i)
    if (i & j) m |= 1u << i;
  return m;
}
constexpr unsigned low_lanes(int c) { return c >= 32 ? ~0u : (1u << c) - 1; }

// Lane permutations i -> i ^ j for j = 1, 2, 4, 8 (row log2 j).
template <typename T, int N>
struct PartnerTable {
  alignas(64) T idx[4][N];
  constexpr PartnerTable() : idx{} {
    for (int b = 0; b < 4; ++b)
      for (int i = 0; i < N; ++i) idx[b][i] = static_cast<T>((i ^ (1 << b)) & (N - 1));
  }
};

struct V32 {
  using T = int32_t;
  using reg = __m512i;
  using mask = __mmask16;
  static constexpr int N = 16;
  static constexpr PartnerTable<int32_t, 16> kPartner{};
  static KSS reg load(const T* p) { return _mm512_loadu_si512(p); }
  static KSS reg load_fill(mask m, const T* p, reg fill) { return _mm512_mask_loadu_epi32(fill, m, p); }
  static KSS void store(T* p, reg v) { _mm512_storeu_si512(p, v); }
  static KSS void store_n(T* p, mask m, reg v) { _mm512_mask_storeu_epi32(p, m, v); }
  static KSS reg set1(T x) { return _mm512_set1_epi32(x); }
  static KSS reg min(reg a, reg b) { return _mm512_min_epi32(a, b); }
  static KSS reg max(reg a, reg b) { return _mm512_max_epi32(a, b); }
  static KSS mask lt(reg a, reg b) { return _mm512_cmplt_epi32_mask(a, b); }
  static KSS mask le(reg a, reg b) { return _mm512_cmple_epi32_mask(a, b); }
  static KSS reg compress(mask m, reg v) { return _mm512_maskz_compress_epi32(m, v); }
  static KSS reg blend(mask m, reg a, reg b) { return _mm512_mask_blend_epi32(m, a, b); }
  static KSS reg partner(reg v, int log2j) { return _mm512_permutexvar_epi32(load(kPartner.idx[log2j]), v); }
  static KSS T reduce_min(reg v) { return _mm512_reduce_min_epi32(v); }
  static KSS T reduce_max(reg v) { return _mm512_reduce_max_epi32(v); }
};

struct V64 {
  using T = int64_t;
  using reg = __m512i;
  using mask = __mmask8;
  static constexpr int N = 8;
  static constexpr PartnerTable<int64_t, 8> kPartner{};
  static KSS reg load(const T* p) { return _mm512_loadu_si512(p); }
  static KSS reg load_fill(mask m, const T* p, reg fill) { return _mm512_mask_loadu_epi64(fill, m, p); }
  static KSS void store(T* p, reg v) { _mm512_storeu_si512(p, v); }
  static KSS void store_n(T* p, mask m, reg v) { _mm512_mask_storeu_epi64(p, m, v); }
  static KSS reg set1(T x) { return _mm512_set1_epi64(x); }
  static KSS reg min(reg a, reg b) { return _mm512_min_epi64(a, b); }
  static KSS reg max(reg a, reg b) { return _mm512_max_epi64(a, b); }
  static KSS mask lt(reg a, reg b) { return _mm512_cmplt_epi64_mask(a, b); }
  static KSS mask le(reg a, reg b) { return _mm512_cmple_epi64_mask(a, b); }
  static KSS reg compress(mask m, reg v) { return _mm512_maskz_compress_epi64(m, v); }
  static KSS reg blend(mask m, reg a, reg b) { return _mm512_mask_blend_epi64(m, a, b); }
  static KSS reg partner(reg v, int log2j) {
    return _mm512_permutexvar_epi64(load(kPartner.idx[log2j]), v);
  }
  static KSS T reduce_min(reg v) { return _mm512_reduce_min_epi64(v); }
  static KSS T reduce_max(reg v) { return _mm512_reduce_max_epi64(v); }
};

constexpr int log2i(int v) {
  int r = 0;
  while ((1 << r) < v) ++r;
  return r;
}

// A bitonic sorting network over R registers, read as one array of R * N
// keys: stages whose compare distance spans registers pair whole registers,
// the others pair lanes of one register through a permutation. Stages are
// template instances, so every mask and index is a constant and the
// registers never leave the register file.
template <class V, int R, int K, int J>
KSS void network_stage(typename V::reg* v) {
  constexpr int N = V::N;
  if constexpr (J >= N) {
    constexpr int jr = J / N;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const int p = r ^ jr;
      if (p < r) continue;
      const auto lo = V::min(v[r], v[p]), hi = V::max(v[r], v[p]);
      const bool up = ((r * N) & K) == 0;
      v[r] = up ? lo : hi;
      v[p] = up ? hi : lo;
    }
  } else {
    // Lane i takes the larger of itself and its partner i ^ J when it is the
    // upper one of an ascending pair or the lower one of a descending one.
    constexpr unsigned full = low_lanes(N);
    constexpr unsigned bj = lanes_with(N, J);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const unsigned m = K < N ? (bj ^ lanes_with(N, K)) : (((r * N) & K) ? (~bj & full) : bj);
      const auto pv = V::partner(v[r], log2i(J));
      v[r] = V::blend(static_cast<typename V::mask>(m), V::min(v[r], pv), V::max(v[r], pv));
    }
  }
  if constexpr (J > 1) network_stage<V, R, K, J / 2>(v);
}

template <class V, int R, int K = 2>
KSS void network(typename V::reg* v) {
  network_stage<V, R, K, K / 2>(v);
  if constexpr (K < R * V::N) network<V, R, 2 * K>(v);
}

// Sorts n <= R * N keys from src into dst (which may be src).
template <class V, int R>
KSS void leaf_regs(const typename V::T* src, typename V::T* dst, int64_t n) {
  using T = typename V::T;
  constexpr int N = V::N;
  typename V::reg v[R];
  const auto fill = V::set1(std::numeric_limits<T>::max());
  for (int r = 0; r < R; ++r) {
    const int64_t c = std::clamp<int64_t>(n - int64_t(r) * N, 0, N);
    if (c == N) v[r] = V::load(src + r * N);
    else if (c == 0) v[r] = fill;
    else v[r] = V::load_fill(static_cast<typename V::mask>(low_lanes(static_cast<int>(c))), src + r * N, fill);
  }
  network<V, R>(v);
  for (int r = 0; r < R; ++r) {
    const int64_t c = std::clamp<int64_t>(n - int64_t(r) * N, 0, N);
    if (c == N) V::store(dst + r * N, v[r]);
    else if (c > 0) V::store_n(dst + r * N, static_cast<typename V::mask>(low_lanes(static_cast<int>(c))), v[r]);
  }
}

template <class V>
constexpr int64_t kLeaf = 16 * V::N;

template <class V>
KSS void leaf(const typename V::T* src, typename V::T* dst, int64_t n) {
  constexpr int N = V::N;
  const int64_t regs = (n + N - 1) / N;
  if (regs <= 1) leaf_regs<V, 1>(src, dst, n);
  else if (regs <= 2) leaf_regs<V, 2>(src, dst, n);
  else if (regs <= 4) leaf_regs<V, 4>(src, dst, n);
  else if (regs <= 8) leaf_regs<V, 8>(src, dst, n);
  else leaf_regs<V, 16>(src, dst, n);
}

// The median of R registers of keys sampled evenly over p[0, n).
template <class V, int R>
KSS typename V::T sample_median(const typename V::T* p, int64_t n) {
  using T = typename V::T;
  constexpr int N = V::N, S = R * N;
  alignas(64) T s[S];
  const int64_t step = n / S;
  for (int i = 0; i < S; ++i) s[i] = p[i * step + step / 2];
  typename V::reg v[R];
  for (int r = 0; r < R; ++r) v[r] = V::load(s + r * N);
  network<V, R>(v);
  for (int r = 0; r < R; ++r) V::store(s + r * N, v[r]);
  return s[S / 2];
}

// Splits src[0, n) into dst: keys below the pivot (at or below with
// `AtOrBelow`) to the front, the rest to the back. Returns the size of the
// front part; mn and mx receive the range's smallest and largest keys.
template <class V, bool AtOrBelow>
KSS int64_t partition(const typename V::T* src, typename V::T* dst, int64_t n, typename V::T pivot,
                      typename V::T& mn, typename V::T& mx) {
  using T = typename V::T;
  using mask = typename V::mask;
  constexpr int N = V::N;
  const auto pv = V::set1(pivot);
  auto vmin = V::set1(std::numeric_limits<T>::max());
  auto vmax = V::set1(std::numeric_limits<T>::min());
  int64_t lo = 0, hi = n, i = 0;
  for (; i + N <= n; i += N) {
    const auto v = V::load(src + i);
    const mask m = AtOrBelow ? V::le(v, pv) : V::lt(v, pv);
    const int c = __builtin_popcount(static_cast<unsigned>(m));
    V::store_n(dst + lo, static_cast<mask>(low_lanes(c)), V::compress(m, v));
    lo += c;
    hi -= N - c;
    V::store_n(dst + hi, static_cast<mask>(low_lanes(N - c)), V::compress(static_cast<mask>(~m), v));
    vmin = V::min(vmin, v);
    vmax = V::max(vmax, v);
  }
  if (i < n) {
    const int rem = static_cast<int>(n - i);
    const mask valid = static_cast<mask>(low_lanes(rem));
    const auto v = V::load_fill(valid, src + i, pv);  // the filler lanes are masked out below
    const mask m = static_cast<mask>((AtOrBelow ? V::le(v, pv) : V::lt(v, pv)) & valid);
    const mask g = static_cast<mask>(~m & valid);
    const int c = __builtin_popcount(static_cast<unsigned>(m));
    V::store_n(dst + lo, static_cast<mask>(low_lanes(c)), V::compress(m, v));
    lo += c;
    hi -= rem - c;
    V::store_n(dst + hi, static_cast<mask>(low_lanes(rem - c)), V::compress(g, v));
    vmin = V::min(vmin, V::blend(valid, V::set1(std::numeric_limits<T>::max()), v));
    vmax = V::max(vmax, V::blend(valid, V::set1(std::numeric_limits<T>::min()), v));
  }
  mn = V::reduce_min(vmin);
  mx = V::reduce_max(vmax);
  return lo;
}

// Sorts the n keys held in `data`, using `other` (as long) as the partition
// target; the sorted keys end in `data` when `in_data`, else in `other`.
template <class V>
KSS void quicksort(typename V::T* data, typename V::T* other, int64_t n, bool in_data, int depth) {
  using T = typename V::T;
  for (;;) {
    T* const out = in_data ? data : other;
    if (n <= kLeaf<V>) {
      leaf<V>(data, out, n);
      return;
    }
    if (depth-- == 0) {
      std::sort(data, data + n);
      if (!in_data) std::memcpy(other, data, static_cast<size_t>(n) * sizeof(T));
      return;
    }
    const T pivot = n > 64 * kLeaf<V> ? sample_median<V, 4>(data, n) : sample_median<V, 1>(data, n);
    T mn, mx;
    int64_t left = partition<V, false>(data, other, n, pivot, mn, mx);
    if (left == 0) {
      // Nothing below the pivot: it is the smallest key.
      if (mn == mx) {  // all keys equal
        std::fill(out, out + n, mn);
        return;
      }
      left = partition<V, true>(other, data, n, pivot, mn, mx);  // the front now holds the pivot's equals
      if (!in_data) std::fill(other, other + left, pivot);
      data += left;
      other += left;
      n -= left;
      continue;
    }
    // Both parts now live in `other`; the smaller one recursively, the larger
    // one by the loop, so the stack stays logarithmic.
    T *a = other, *b = data;
    if (left <= n - left) {
      quicksort<V>(a, b, left, !in_data, depth);
      data = a + left;
      other = b + left;
      n -= left;
    } else {
      quicksort<V>(a + left, b + left, n - left, !in_data, depth);
      data = a;
      other = b;
      n = left;
    }
    in_data = !in_data;
  }
}

template <class V>
__attribute__((target("avx512f,popcnt"))) void sort_keys(typename V::T* keys, typename V::T* scratch, int64_t n) {
  if (n < 2) return;
  int depth = 4;
  for (int64_t m = n; m > 1; m >>= 1) depth += 2;
  quicksort<V>(keys, scratch, n, true, depth);
}

}  // namespace

bool available() {
  static const bool ok = cpu::has_avx512();
  return ok;
}

void sort(int32_t* keys, int32_t* scratch, int64_t n) { sort_keys<V32>(keys, scratch, n); }
void sort(int64_t* keys, int64_t* scratch, int64_t n) { sort_keys<V64>(keys, scratch, n); }

#else

bool available() { return false; }
void sort(int32_t* keys, int32_t*, int64_t n) { std::sort(keys, keys + n); }
void sort(int64_t* keys, int64_t*, int64_t n) { std::sort(keys, keys + n); }

#endif

}  // namespace korvi::simd_sort
