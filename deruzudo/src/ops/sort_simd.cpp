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

// For each mask of 8 lanes, the lane order that puts the lanes in the mask
// first and the others after them, each group in lane order.
struct SplitOrder8 {
  alignas(64) int64_t idx[256][8];
  constexpr SplitOrder8() : idx{} {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int i = 0; i < 8; ++i)
        if (m >> i & 1) idx[m][k++] = i;
      for (int i = 0; i < 8; ++i)
        if (!(m >> i & 1)) idx[m][k++] = i;
    }
  }
};

struct V32 {
  using T = int32_t;
  using reg = __m512i;
  using mask = __mmask16;
  static constexpr int N = 16;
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
  // Lane i takes lane i ^ J.
  template <int J>
  static KSS reg partner(reg v) {
    if constexpr (J == 1) return _mm512_shuffle_epi32(v, _MM_PERM_CDAB);
    else if constexpr (J == 2) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    else if constexpr (J == 4) return _mm512_shuffle_i32x4(v, v, 0xb1);
    else return _mm512_shuffle_i32x4(v, v, 0x4e);
  }
  // min(a, b) in the lanes of m, src elsewhere.
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return _mm512_mask_min_epi32(src, m, a, b); }
  static constexpr bool kSplitByTable = false;  // 2^16 orders: too large a table
};

struct V64 {
  using T = int64_t;
  using reg = __m512i;
  using mask = __mmask8;
  static constexpr int N = 8;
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
  template <int J>
  static KSS reg partner(reg v) {
    if constexpr (J == 1) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    else if constexpr (J == 2) return _mm512_shuffle_i32x4(v, v, 0xb1);
    else return _mm512_shuffle_i32x4(v, v, 0x4e);
  }
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return _mm512_mask_min_epi64(src, m, a, b); }
  // The lanes of m first, then the others: one permutation in place of two
  // compressions.
  static constexpr bool kSplitByTable = true;
  static constexpr SplitOrder8 kSplitOrder{};
  static KSS reg split_order(mask m, reg v) { return _mm512_permutexvar_epi64(load(kSplitOrder.idx[m]), v); }
};

// A bitonic sorting network over R registers, read as one array of R * N
// keys: stages whose compare distance spans registers pair whole registers,
// the others pair lanes of one register through a permutation. Stages are
// template instances, so every mask is a constant, the lane exchanges are
// shuffles by immediates and the registers never leave the register file.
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
    // Lane i takes the smaller of itself and its partner i ^ J when it is the
    // lower one of an ascending pair or the upper one of a descending one.
    constexpr unsigned full = low_lanes(N);
    constexpr unsigned bj = lanes_with(N, J);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const unsigned takes_max = K < N ? (bj ^ lanes_with(N, K)) : (((r * N) & K) ? (~bj & full) : bj);
      const auto pv = V::template partner<J>(v[r]);
      v[r] = V::mask_min(V::max(v[r], pv), static_cast<typename V::mask>(~takes_max & full), v[r], pv);
    }
  }
  if constexpr (J > 1) network_stage<V, R, K, J / 2>(v);
}

template <class V, int R, int K = 2>
KSS void network(typename V::reg* v) {
  network_stage<V, R, K, K / 2>(v);
  if constexpr (K < R * V::N) network<V, R, 2 * K>(v);
}

// Sorts a[0, n), n <= R * N, in registers.
template <class V, int R>
KSS void leaf_regs(typename V::T* a, int64_t n) {
  using T = typename V::T;
  constexpr int N = V::N;
  typename V::reg v[R];
  const auto fill = V::set1(std::numeric_limits<T>::max());
  for (int r = 0; r < R; ++r) {
    const int64_t c = std::clamp<int64_t>(n - int64_t(r) * N, 0, N);
    if (c == N) v[r] = V::load(a + r * N);
    else if (c == 0) v[r] = fill;
    else v[r] = V::load_fill(static_cast<typename V::mask>(low_lanes(static_cast<int>(c))), a + r * N, fill);
  }
  network<V, R>(v);
  for (int r = 0; r < R; ++r) {
    const int64_t c = std::clamp<int64_t>(n - int64_t(r) * N, 0, N);
    if (c == N) V::store(a + r * N, v[r]);
    else if (c > 0) V::store_n(a + r * N, static_cast<typename V::mask>(low_lanes(static_cast<int>(c))), v[r]);
  }
}

template <class V>
constexpr int64_t kLeaf = 16 * V::N;

template <class V>
KSS void leaf(typename V::T* a, int64_t n) {
  constexpr int N = V::N;
  const int64_t regs = (n + N - 1) / N;
  if (regs <= 1) leaf_regs<V, 1>(a, n);
  else if (regs <= 2) leaf_regs<V, 2>(a, n);
  else if (regs <= 4) leaf_regs<V, 4>(a, n);
  else if (regs <= 8) leaf_regs<V, 8>(a, n);
  else leaf_regs<V, 16>(a, n);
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

// Vectors kept in registers at each end of a range while it is partitioned
// in place; also the number read in one go from one end.
constexpr int kHeld = 4;

// Where the keys of one vector go: those below the pivot (at or below with
// `AtOrBelow`) packed after a[lo), the others packed before a[hi).
template <class V, bool AtOrBelow>
struct Splitter {
  using T = typename V::T;
  using reg = typename V::reg;
  using mask = typename V::mask;
  T* a;
  int64_t lo, hi;
  reg pv;

  KSS void put(reg v, mask valid, int count) {
    const mask m = static_cast<mask>((AtOrBelow ? V::le(v, pv) : V::lt(v, pv)) & valid);
    const int c = __builtin_popcount(static_cast<unsigned>(m));
    if constexpr (V::kSplitByTable) {
      // Lanes past `count` sort after the valid ones, so the upper keys are
      // lanes [c, count) of the reordered vector.
      const reg w = V::split_order(m, v);
      V::store_n(a + lo, static_cast<mask>(low_lanes(c)), w);
      lo += c;
      hi -= count - c;
      V::store_n(a + hi - c, static_cast<mask>(low_lanes(count) & ~low_lanes(c)), w);
    } else {
      V::store_n(a + lo, static_cast<mask>(low_lanes(c)), V::compress(m, v));
      lo += c;
      hi -= count - c;
      V::store_n(a + hi, static_cast<mask>(low_lanes(count - c)), V::compress(static_cast<mask>(~m & valid), v));
    }
  }
};

// Partitions a[0, n) in place, n >= (2 * kHeld + 1) * N: keys below the
// pivot (at or below with `AtOrBelow`) first. Returns the size of the first
// part.
//
// kHeld vectors from each end and the ragged head wait in registers, which
// leaves that many free slots to write into; each round reads from the end
// with fewer free slots, so the writes never reach keys not yet read.
template <class V, bool AtOrBelow>
KSS int64_t partition(typename V::T* a, int64_t n, typename V::T pivot) {
  using T = typename V::T;
  using reg = typename V::reg;
  using mask = typename V::mask;
  constexpr int N = V::N;
  constexpr mask kAll = static_cast<mask>(low_lanes(N));
  Splitter<V, AtOrBelow> s{a, 0, n, V::set1(pivot)};
  const int head = static_cast<int>(n % N);
  const mask head_valid = static_cast<mask>(low_lanes(head));
  const reg vhead = V::load_fill(head_valid, a, s.pv);
  reg left[kHeld], right[kHeld];
  for (int k = 0; k < kHeld; ++k) {
    left[k] = V::load(a + head + k * N);
    right[k] = V::load(a + n - (k + 1) * N);
  }
  int64_t rd_lo = head + kHeld * N, rd_hi = n - kHeld * N;  // keys not yet read
  // Reads `count` keys from the end with fewer free slots.
  const auto take = [&](int64_t count) {
    const bool from_lo = rd_lo - s.lo <= s.hi - rd_hi;
    const int64_t at = from_lo ? rd_lo : rd_hi - count;
    rd_lo += from_lo ? count : 0;
    rd_hi -= from_lo ? 0 : count;
    return a + at;
  };
  while (rd_hi - rd_lo >= kHeld * N) {
    const T* p = take(kHeld * N);
    reg v[kHeld];
    for (int k = 0; k < kHeld; ++k) v[k] = V::load(p + k * N);
    for (int k = 0; k < kHeld; ++k) s.put(v[k], kAll, N);
  }
  while (rd_lo < rd_hi) s.put(V::load(take(N)), kAll, N);
  s.put(vhead, head_valid, head);
  for (int k = 0; k < kHeld; ++k) {
    s.put(left[k], kAll, N);
    s.put(right[k], kAll, N);
  }
  return s.lo;
}

// One partition step over a[0, n), n > kLeaf: afterwards a[0, lo) and
// a[hi, n) still need sorting and a[lo, hi) holds equal keys in their place,
// every key of a part at or below every key of the next.
template <class V>
KSS Split split_step(typename V::T* a, int64_t n) {
  using T = typename V::T;
  const T pivot = n > (1 << 14) ? sample_median<V, 4>(a, n) : sample_median<V, 1>(a, n);
  const int64_t below = partition<V, false>(a, n, pivot);
  // Nothing below the pivot: it is the smallest key, and its equals go first
  // and are done (all of the range when all keys are equal).
  if (below == 0) return {0, partition<V, true>(a, n, pivot)};
  return {below, below};
}

template <class V>
KSS void quicksort(typename V::T* a, int64_t n, int depth) {
  for (;;) {
    if (n <= kLeaf<V>) {
      leaf<V>(a, n);
      return;
    }
    if (depth-- == 0) {
      std::sort(a, a + n);
      return;
    }
    const Split s = split_step<V>(a, n);
    // The smaller part recursively, the larger one by the loop, so the stack
    // stays logarithmic.
    if (s.lo <= n - s.hi) {
      quicksort<V>(a, s.lo, depth);
      a += s.hi;
      n -= s.hi;
    } else {
      quicksort<V>(a + s.hi, n - s.hi, depth);
      n = s.lo;
    }
  }
}

template <class V>
__attribute__((target("avx512f,popcnt"))) void sort_keys(typename V::T* keys, int64_t n) {
  if (n < 2) return;
  int depth = 4;
  for (int64_t m = n; m > 1; m >>= 1) depth += 2;
  quicksort<V>(keys, n, depth);
}

template <class V>
__attribute__((target("avx512f,popcnt"))) Split split_keys(typename V::T* keys, int64_t n) {
  if (n <= kLeaf<V>) return {n, n};
  return split_step<V>(keys, n);
}

}  // namespace

bool available() {
  static const bool ok = cpu::has_avx512();
  return ok;
}

void sort(int32_t* keys, int64_t n) { sort_keys<V32>(keys, n); }
void sort(int64_t* keys, int64_t n) { sort_keys<V64>(keys, n); }
Split split(int32_t* keys, int64_t n) { return split_keys<V32>(keys, n); }
Split split(int64_t* keys, int64_t n) { return split_keys<V64>(keys, n); }

#else

bool available() { return false; }
void sort(int32_t* keys, int64_t n) { std::sort(keys, keys + n); }
void sort(int64_t* keys, int64_t n) { std::sort(keys, keys + n); }
Split split(int32_t*, int64_t n) { return {n, n}; }
Split split(int64_t*, int64_t n) { return {n, n}; }

#endif

}  // namespace korvi::simd_sort
