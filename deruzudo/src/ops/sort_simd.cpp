#include "sort_simd.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvi/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVI_SIMD_SORT 1
// GCC 12 takes the intrinsics' own "undefined register" idiom for a read of
// an uninitialised value once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

// Lane i of an N-lane index table holds i ^ M.
template <class T, int N, int M>
struct XorIndex {
  alignas(64) T idx[N];
  constexpr XorIndex() : idx{} {
    for (int i = 0; i < N; ++i) idx[i] = static_cast<T>(i ^ M);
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
  // min(a, b) in the lanes of m, src elsewhere; likewise max.
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return _mm512_mask_min_epi32(src, m, a, b); }
  static KSS reg mask_max(reg src, mask m, reg a, reg b) { return _mm512_mask_max_epi32(src, m, a, b); }
  static KSS reg permute(const T* idx, reg v) { return _mm512_permutexvar_epi32(load(idx), v); }
  // b in the lanes of m, a elsewhere.
  static KSS reg blend(mask m, reg a, reg b) { return _mm512_mask_blend_epi32(m, a, b); }
  // Lane i takes lane i ^ M (M a power of two or one below it).
  template <int M>
  static KSS reg xor_lanes(reg v) {
    if constexpr (M == 1) return _mm512_shuffle_epi32(v, _MM_PERM_CDAB);
    else if constexpr (M == 2) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    else if constexpr (M == 3) return _mm512_shuffle_epi32(v, _MM_PERM_ABCD);
    else if constexpr (M == 4) return _mm512_shuffle_i32x4(v, v, 0xb1);
    else if constexpr (M == 8) return _mm512_shuffle_i32x4(v, v, 0x4e);
    else {
      static constexpr XorIndex<T, N, M> t{};
      return permute(t.idx, v);
    }
  }
  // src with the lanes of m taken from xor_lanes<M>(v) (M a power of two).
  template <int M>
  static KSS reg blend_xor(reg src, mask m, reg v) {
    if constexpr (M == 1) return _mm512_mask_shuffle_epi32(src, m, v, _MM_PERM_CDAB);
    else if constexpr (M == 2) return _mm512_mask_shuffle_epi32(src, m, v, _MM_PERM_BADC);
    else if constexpr (M == 4) return _mm512_mask_shuffle_i32x4(src, m, v, v, 0xb1);
    else return _mm512_mask_shuffle_i32x4(src, m, v, v, 0x4e);
  }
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
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return _mm512_mask_min_epi64(src, m, a, b); }
  static KSS reg mask_max(reg src, mask m, reg a, reg b) { return _mm512_mask_max_epi64(src, m, a, b); }
  static KSS reg permute(const T* idx, reg v) { return _mm512_permutexvar_epi64(load(idx), v); }
  static KSS reg blend(mask m, reg a, reg b) { return _mm512_mask_blend_epi64(m, a, b); }
  template <int M>
  static KSS reg xor_lanes(reg v) {
    if constexpr (M == 1) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    else if constexpr (M == 2) return _mm512_shuffle_i32x4(v, v, 0xb1);
    else if constexpr (M == 3) return _mm512_permutex_epi64(v, 0x1b);
    else if constexpr (M == 4) return _mm512_shuffle_i32x4(v, v, 0x4e);
    else {
      static constexpr XorIndex<T, N, M> t{};
      return permute(t.idx, v);
    }
  }
  template <int M>
  static KSS reg blend_xor(reg src, mask m, reg v) {
    if constexpr (M == 1) return _mm512_mask_permutex_epi64(src, m, v, 0xb1);
    else if constexpr (M == 2) return _mm512_mask_permutex_epi64(src, m, v, 0x4e);
    else return _mm512_mask_shuffle_i64x2(src, m, v, v, 0x4e);
  }
  // The lanes of m first, then the others: one permutation in place of two
  // compressions.
  static constexpr bool kSplitByTable = true;
  static constexpr SplitOrder8 kSplitOrder{};
  static KSS reg split_order(mask m, reg v) { return _mm512_permutexvar_epi64(load(kSplitOrder.idx[m]), v); }
};

constexpr int log2i(int x) { return x <= 1 ? 0 : 1 + log2i(x / 2); }

// A bitonic sorting network over R registers of N lanes. During the network
// key (lane l, register r) stands at position l * R + r, so the stages with a
// short compare distance, the most frequent ones, pair whole registers (one
// min and one max per two registers) and only the stages spanning more than R
// positions exchange lanes within a register. Every merge starts by folding
// its block onto itself (position i against the mirror position), so all
// comparators sort ascending and no stage needs direction masks. Stages are
// template instances: every mask is a constant, the lane exchanges are
// shuffles by immediates or by constant tables, and the registers never
// leave the register file.
template <class V, int R>
struct Network {
  using reg = typename V::reg;
  using mask = typename V::mask;
  static constexpr int N = V::N;
  static constexpr unsigned kFull = low_lanes(N);

  // Position i against i ^ J (J a power of two), the smaller key to i when
  // i < i ^ J.
  template <int J>
  static KSS void half_clean(reg* v) {
    if constexpr (J < R) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        if (r & J) continue;
        const reg lo = V::min(v[r], v[r | J]), hi = V::max(v[r], v[r | J]);
        v[r] = lo;
        v[r | J] = hi;
      }
    } else {
      constexpr int j = J / R;
      constexpr mask lower = static_cast<mask>(~lanes_with(N, j) & kFull);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const reg p = V::template xor_lanes<j>(v[r]);
        v[r] = V::mask_min(V::max(v[r], p), lower, v[r], p);
      }
    }
    if constexpr (J > 1) half_clean<J / 2>(v);
  }

  // Position i against i ^ (K - 1) within each block of K, the smaller key
  // to the lower position.
  template <int K>
  static KSS void fold(reg* v) {
    if constexpr (K <= R) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const int p = r ^ (K - 1);
        if (p < r) continue;
        const reg lo = V::min(v[r], v[p]), hi = V::max(v[r], v[p]);
        v[r] = lo;
        v[p] = hi;
      }
    } else {
      // Register r pairs with register R - 1 - r, lane l with lane l ^ m;
      // the lower position is the one in the lower half of the block's lanes.
      constexpr int m = K / R - 1;
      constexpr mask lower = static_cast<mask>(~lanes_with(N, K / R / 2) & kFull);
      if constexpr (R == 1) {
        const reg p = V::template xor_lanes<m>(v[0]);
        v[0] = V::mask_min(V::max(v[0], p), lower, v[0], p);
      } else {
#pragma GCC unroll 16
        for (int r = 0; r < R / 2; ++r) {
          const reg a = v[r], b = V::template xor_lanes<m>(v[R - 1 - r]);
          v[r] = V::mask_min(V::max(a, b), lower, a, b);
          v[R - 1 - r] = V::template xor_lanes<m>(V::mask_max(V::min(a, b), lower, a, b));
        }
      }
    }
  }

  template <int K = 2>
  static KSS void sort(reg* v) {
    fold<K>(v);
    if constexpr (K >= 4) half_clean<K / 4>(v);
    if constexpr (K < R * N) sort<2 * K>(v);
  }

  // Swaps register bit A with lane bit B of every key's place.
  template <int A, int B>
  static KSS void swap_bits(reg* v) {
    constexpr mask with_b = static_cast<mask>(lanes_with(N, 1 << B));
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      if (r >> A & 1) continue;
      const int s = r | 1 << A;
      const reg x = v[r];
      v[r] = V::template blend_xor<1 << B>(x, with_b, v[s]);
      v[s] = V::template blend_xor<1 << B>(v[s], static_cast<mask>(~with_b & kFull), x);
    }
  }
  template <int I, int Shift>
  static KSS void swap_all(reg* v) {
    if constexpr (I < log2i(R) && I < log2i(N)) {
      swap_bits<I, I + Shift>(v);
      swap_all<I + 1, Shift>(v);
    }
  }

  // Lane t takes the lane whose low bits are t's high bits: after the swaps
  // of a network with R < N, a register holds its keys in that order.
  struct Rotation {
    alignas(64) typename V::T idx[N];
    constexpr Rotation() : idx{} {
      constexpr int lr = log2i(R), ln = log2i(N);
      for (int t = 0; t < N; ++t) {
        const int from_r = t & (R - 1), from_l = t >> lr;
        idx[t] = static_cast<typename V::T>(from_r << (ln - lr) | from_l);
      }
    }
  };

  // Sorts the keys of v; out[q] receives keys [q * N, (q + 1) * N) of the
  // sorted order.
  static KSS void sort_rows(reg* v, reg* out) {
    sort(v);
    constexpr int lr = log2i(R), ln = log2i(N);
    if constexpr (R == 1) {
      out[0] = v[0];
    } else if constexpr (R <= N) {
      swap_all<0, ln - lr>(v);
      if constexpr (R < N) {
        static constexpr Rotation rot{};
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) out[r] = V::permute(rot.idx, v[r]);
      } else {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) out[r] = v[r];
      }
    } else {
      swap_all<0, 0>(v);
#pragma GCC unroll 16
      for (int c = 0; c < R; ++c) out[(c >> ln) | (c & (N - 1)) << (lr - ln)] = v[c];
    }
  }
};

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
  typename V::reg w[R];
  Network<V, R>::sort_rows(v, w);
  for (int r = 0; r < R; ++r) {
    const int64_t c = std::clamp<int64_t>(n - int64_t(r) * N, 0, N);
    if (c == N) V::store(a + r * N, w[r]);
    else if (c > 0) V::store_n(a + r * N, static_cast<typename V::mask>(low_lanes(static_cast<int>(c))), w[r]);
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
  typename V::reg v[R], w[R];
  for (int r = 0; r < R; ++r) v[r] = V::load(s + r * N);
  Network<V, R>::sort_rows(v, w);
  for (int r = 0; r < R; ++r) V::store(s + r * N, w[r]);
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

  // The same for a full vector while a whole vector of free slots lies at
  // each end: the stores may then spill into those slots, so they need no
  // masks.
  KSS void put_roomy(reg v) {
    const mask m = AtOrBelow ? V::le(v, pv) : V::lt(v, pv);
    const int c = __builtin_popcount(static_cast<unsigned>(m));
    if constexpr (V::kSplitByTable) {
      const reg w = V::split_order(m, v);
      V::store(a + lo, w);
      V::store(a + hi - N, w);
    } else {
      V::store(a + lo, V::compress(m, v));
      V::store_n(a + hi - (N - c), static_cast<mask>(low_lanes(N - c)), V::compress(static_cast<mask>(~m), v));
    }
    lo += c;
    hi -= N - c;
  }
  static constexpr int N = V::N;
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
    // Before this batch each end had kHeld * N free slots or more, and the
    // batch fills kHeld * N in all.
    for (int k = 0; k < kHeld; ++k) s.put_roomy(v[k]);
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
KSS typename V::T choose_pivot(const typename V::T* a, int64_t n) {
  return n > (1 << 14) ? sample_median<V, 4>(a, n) : sample_median<V, 1>(a, n);
}

template <class V>
KSS Split split_step(typename V::T* a, int64_t n) {
  using T = typename V::T;
  const T pivot = choose_pivot<V>(a, n);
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

// The value types whose keys these registers hold.
template <class V>
struct FloatOf;
template <>
struct FloatOf<V32> {
  using F = float;
  static KSS __mmask16 nan(const float* p, __mmask16 m) {
    const __m512 x = _mm512_maskz_loadu_ps(m, p);
    return _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  }
  static KSS __m512i srai(__m512i v) { return _mm512_srai_epi32(v, 31); }
};
template <>
struct FloatOf<V64> {
  using F = double;
  static KSS __mmask8 nan(const double* p, __mmask8 m) {
    const __m512d x = _mm512_maskz_loadu_pd(m, p);
    return _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
  }
  static KSS __m512i srai(__m512i v) { return _mm512_srai_epi64(v, 63); }
};

template <class V>
__attribute__((target("avx512f,popcnt"))) void float_keys_v(const typename FloatOf<V>::F* src, typename V::T* k,
                                                            int64_t n, bool descending) {
  using T = typename V::T;
  using mask = typename V::mask;
  constexpr int N = V::N;
  const auto top = V::set1(std::numeric_limits<T>::max()), flip = V::set1(descending ? T(-1) : T(0));
  for (int64_t i = 0; i < n; i += N) {
    const mask m = static_cast<mask>(n - i >= N ? low_lanes(N) : low_lanes(static_cast<int>(n - i)));
    const auto b = V::load_fill(m, reinterpret_cast<const T*>(src + i), top);
    auto key = _mm512_xor_si512(b, _mm512_and_si512(FloatOf<V>::srai(b), top));
    key = V::blend(FloatOf<V>::nan(src + i, m), key, top);
    V::store_n(k + i, m, _mm512_xor_si512(key, flip));
  }
}

template <class V>
__attribute__((target("avx512f,popcnt"))) void float_values_v(const typename V::T* k, typename FloatOf<V>::F* dst,
                                                              int64_t n, bool descending) {
  using T = typename V::T;
  using mask = typename V::mask;
  constexpr int N = V::N;
  const auto top = V::set1(std::numeric_limits<T>::max()), flip = V::set1(descending ? T(-1) : T(0));
  for (int64_t i = 0; i < n; i += N) {
    const mask m = static_cast<mask>(n - i >= N ? low_lanes(N) : low_lanes(static_cast<int>(n - i)));
    const auto key = _mm512_xor_si512(V::load_fill(m, k + i, top), flip);
    V::store_n(reinterpret_cast<T*>(dst + i), m, _mm512_xor_si512(key, _mm512_and_si512(FloatOf<V>::srai(key), top)));
  }
}

template <class V>
__attribute__((target("avx512f,popcnt"))) typename V::T pivot_keys(const typename V::T* keys, int64_t n) {
  return choose_pivot<V>(keys, n);
}

template <class V>
__attribute__((target("avx512f,popcnt"))) int64_t partition_keys(typename V::T* keys, int64_t n,
                                                                  typename V::T pivot) {
  if (n < (2 * kHeld + 1) * V::N)
    return std::partition(keys, keys + n, [pivot](typename V::T x) { return x < pivot; }) - keys;
  return partition<V, false>(keys, n, pivot);
}

}  // namespace

int32_t pivot(const int32_t* keys, int64_t n) { return pivot_keys<V32>(keys, n); }
int64_t pivot(const int64_t* keys, int64_t n) { return pivot_keys<V64>(keys, n); }
int64_t partition(int32_t* keys, int64_t n, int32_t pivot) { return partition_keys<V32>(keys, n, pivot); }
int64_t partition(int64_t* keys, int64_t n, int64_t pivot) { return partition_keys<V64>(keys, n, pivot); }

void float_keys(const float* src, int32_t* keys, int64_t n, bool descending) {
  float_keys_v<V32>(src, keys, n, descending);
}
void float_keys(const double* src, int64_t* keys, int64_t n, bool descending) {
  float_keys_v<V64>(src, keys, n, descending);
}
void float_values(const int32_t* keys, float* dst, int64_t n, bool descending) {
  float_values_v<V32>(keys, dst, n, descending);
}
void float_values(const int64_t* keys, double* dst, int64_t n, bool descending) {
  float_values_v<V64>(keys, dst, n, descending);
}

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
int32_t pivot(const int32_t* keys, int64_t n) { return keys[n / 2]; }
int64_t pivot(const int64_t* keys, int64_t n) { return keys[n / 2]; }
int64_t partition(int32_t* keys, int64_t n, int32_t pivot) {
  return std::partition(keys, keys + n, [pivot](int32_t x) { return x < pivot; }) - keys;
}
int64_t partition(int64_t* keys, int64_t n, int64_t pivot) {
  return std::partition(keys, keys + n, [pivot](int64_t x) { return x < pivot; }) - keys;
}
void float_keys(const float*, int32_t*, int64_t, bool) {}
void float_keys(const double*, int64_t*, int64_t, bool) {}
void float_values(const int32_t*, float*, int64_t, bool) {}
void float_values(const int64_t*, double*, int64_t, bool) {}
Split split(int64_t*, int64_t n) { return {n, n}; }

#endif

}  // namespace korvi::simd_sort
