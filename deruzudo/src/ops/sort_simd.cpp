/*
 * Sorts int32 and int64 keys in place with AVX-512 or AVX2 kernels, or with the standard library
 * where neither runs. For each instruction set, the wrappers V32 and V64 give the kernels from
 * sort_simd_kernels.inc one interface: full and masked loads and stores, lane-wise min and max,
 * compare masks, blends, fixed lane swaps and split permutations. One kernel text therefore serves
 * every width and target. The public functions pick a kernel through best_isa(), which is decided
 * once per process; the float key mappings have AVX-512 loops only. Where __x86_64__ and __GNUC__
 * are not both defined, every entry point is scalar.
 */
#include "sort_simd.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvi/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only when both macros hold; it selects the vector half of this file over the scalar #else
// half.
#define KORVI_SIMD_SORT 1
// GCC 12 takes the intrinsics' own "undefined register" idiom for a read of
// an uninitialised value once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvi::simd_sort {

#ifdef KORVI_SIMD_SORT

// The kernels are compiled once per instruction set, each copy in its own
// namespace with its registers' target on every function; all of them have
// internal linkage, so none is merged with a baseline copy elsewhere.
namespace {

// Lanes i of an N-lane register with (i & j) != 0, as a mask.
constexpr unsigned lanes_with(int n, int j) {
  // Example: lanes_with(8, 2) sets bits 2, 3, 6 and 7, giving 0xcc, the lanes whose index has bit
  // 1 set.
  unsigned m = 0;
  for (int i = 0; i < n; ++i)
    if (i & j) m |= 1u << i;
  return m;
}
// Example: low_lanes(3) == 7. A c of 32 or more returns all bits, because shifting 1u by 32 would
// be undefined. It builds the mask of the partial last group of a row.
constexpr unsigned low_lanes(int c) { return c >= 32 ? ~0u : (1u << c) - 1; }

// For each mask of L lanes, the lane order that puts the lanes in the mask
// first and the others after them, each group in lane order; with Scale 2 a
// lane is named by its two 32-bit halves (for 32-bit permutes of 64-bit keys).
template <class I, int L, int Scale>
struct SplitOrder {
  // One row per mask, with the array aligned to 64 bytes. Example with L = 4, Scale 1 and mask
  // 0b0101: pass 0 takes lanes 0 and 2, pass 1 takes lanes 1 and 3, giving {0, 2, 1, 3}. With
  // Scale 2 the same mask gives {0, 1, 4, 5, 2, 3, 6, 7}.
  alignas(64) I idx[1 << L][L * Scale];
  constexpr SplitOrder() : idx{} {
    for (int m = 0; m < (1 << L); ++m) {
      int k = 0;
      for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < L; ++i) {
          // Pass 0 keeps the lanes whose mask bit is set and pass 1 the rest, so each lane is
          // written once and every row is a permutation.
          if ((m >> i & 1) != (pass == 0)) continue;
          for (int h = 0; h < Scale; ++h) idx[m][k * Scale + h] = static_cast<I>(i * Scale + h);
          ++k;
        }
    }
  }
};

// Lane i of an N-lane index table holds i ^ M.
template <class T, int N, int M>
struct XorIndex {
  // Example: N = 8 and M = 5 give {5, 4, 7, 6, 1, 0, 3, 2}. It serves as a permute table when no
  // fixed shuffle matches M.
  alignas(64) T idx[N];
  constexpr XorIndex() : idx{} {
    for (int i = 0; i < N; ++i) idx[i] = static_cast<T>(i ^ M);
  }
};

// Floor of log2 for positive x: log2i(16) == 4, log2i(12) == 3, and 0 for x <= 1.
constexpr int log2i(int x) { return x <= 1 ? 0 : 1 + log2i(x / 2); }

}  // namespace

namespace avx512 {
namespace {
// Every function in this namespace carries this target attribute, so these intrinsics compile per
// function. The bodies may run only after best_isa() has reported AVX-512.
#define KORVI_SORT_TARGET __attribute__((target("avx512f,popcnt")))
#define KSS KORVI_SORT_TARGET inline
struct V32 {
  using T = int32_t;
  using reg = __m512i;
  using mask = __mmask16;
  static constexpr int N = 16;
  // The included kernels read kRegs and kHeld; this file does not.
  static constexpr int kRegs = 16;  // of the 32 vector registers
  static constexpr int kHeld = 4;
  static KSS reg load(const T* p) { return _mm512_loadu_si512(p); }
  // Lanes outside m keep fill and are not read from memory, so a short tail loads without touching
  // bytes past the row end.
  static KSS reg load_fill(mask m, const T* p, reg fill) { return _mm512_mask_loadu_epi32(fill, m, p); }
  static KSS void store(T* p, reg v) { _mm512_storeu_si512(p, v); }
  // Writes only the lanes of m and leaves the other memory as it was.
  static KSS void store_n(T* p, mask m, reg v) { _mm512_mask_storeu_epi32(p, m, v); }
  static KSS reg set1(T x) { return _mm512_set1_epi32(x); }
  static KSS reg min(reg a, reg b) { return _mm512_min_epi32(a, b); }
  static KSS reg max(reg a, reg b) { return _mm512_max_epi32(a, b); }
  static KSS mask lt(reg a, reg b) { return _mm512_cmplt_epi32_mask(a, b); }
  static KSS mask le(reg a, reg b) { return _mm512_cmple_epi32_mask(a, b); }
  // Packs the lanes of m to the low end in lane order and zeroes the rest.
  static KSS reg compress(mask m, reg v) { return _mm512_maskz_compress_epi32(m, v); }
  // min(a, b) in the lanes of m, src elsewhere; likewise max.
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return _mm512_mask_min_epi32(src, m, a, b); }
  static KSS reg mask_max(reg src, mask m, reg a, reg b) { return _mm512_mask_max_epi32(src, m, a, b); }
  // idx holds N lane numbers; lane i of the result is lane idx[i] of v.
  static KSS reg permute(const T* idx, reg v) { return _mm512_permutexvar_epi32(load(idx), v); }
  // b in the lanes of m, a elsewhere.
  static KSS reg blend(mask m, reg a, reg b) { return _mm512_mask_blend_epi32(m, a, b); }
  // Lane i takes lane i ^ M (M a power of two or one below it).
  template <int M>
  static KSS reg xor_lanes(reg v) {
    // Fixed shuffles cover distances 1, 2, 3, 4 and 8, where M == 3 reverses each group of four.
    // Any other M uses a compile-time XorIndex table and a full permute.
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
    // The final branch is the same block swap as xor_lanes<8>, so it serves M == 8.
    if constexpr (M == 1) return _mm512_mask_shuffle_epi32(src, m, v, _MM_PERM_CDAB);
    else if constexpr (M == 2) return _mm512_mask_shuffle_epi32(src, m, v, _MM_PERM_BADC);
    else if constexpr (M == 4) return _mm512_mask_shuffle_i32x4(src, m, v, v, 0xb1);
    else return _mm512_mask_shuffle_i32x4(src, m, v, v, 0x4e);
  }
  // A table of all 2^16 masks with 16 int32 lanes would take 65536 × 64 bytes, that is 4 MiB. This
  // V32 therefore defines no split_order.
  static constexpr bool kSplitByTable = false;  // 2^16 orders: too large a table
};

struct V64 {
  using T = int64_t;
  using reg = __m512i;
  using mask = __mmask8;
  static constexpr int N = 8;
  static constexpr int kRegs = 16;
  static constexpr int kHeld = 4;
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
    // For 64-bit lanes the swaps move 32-bit pairs or 128-bit blocks. M == 3 gives i ^ 3,
    // reversing each group of four lanes.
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
    // M of 1 and 2 permute within groups of four lanes. The final branch is the 256-bit half swap,
    // which serves M == 4.
    if constexpr (M == 1) return _mm512_mask_permutex_epi64(src, m, v, 0xb1);
    else if constexpr (M == 2) return _mm512_mask_permutex_epi64(src, m, v, 0x4e);
    else return _mm512_mask_shuffle_i64x2(src, m, v, v, 0x4e);
  }
  // The lanes of m first, then the others: one permutation in place of two
  // compressions.
  static constexpr bool kSplitByTable = true;
  // 256 masks by 8 int64 lanes, 16 KiB, built at compile time.
  static constexpr SplitOrder<int64_t, 8, 1> kSplitOrder{};
  static KSS reg split_order(mask m, reg v) { return _mm512_permutexvar_epi64(load(kSplitOrder.idx[m]), v); }
};

#include "sort_simd_kernels.inc"

// The value types whose keys these registers hold.
template <class V>
struct FloatOf;
template <>
struct FloatOf<V32> {
  using F = float;
  // Masked-off lanes load as zero, which is ordered, so only NaNs within m set bits.
  static KSS __mmask16 nan(const float* p, __mmask16 m) {
    const __m512 x = _mm512_maskz_loadu_ps(m, p);
    return _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  }
  // The arithmetic shift fills each lane with its sign bit: all ones for a negative float and zero
  // otherwise.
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

// Maps n floats to integer keys whose signed order is the float order. For a negative value the
// magnitude bits are flipped while the sign bit stays, so larger magnitudes become smaller keys;
// non-negative values keep their bits. Example: +0.0f maps to 0, and -0.0f (bits 0x80000000) maps
// to 0xffffffff, that is -1, so -0.0 sorts just before +0.0. Every NaN becomes the largest key,
// above +inf. Descending complements each key, which reverses the order and makes NaN keys the
// lowest.
template <class V>
KORVI_SORT_TARGET void float_keys_v(const typename FloatOf<V>::F* src, typename V::T* k,
                                                            int64_t n, bool descending) {
  using T = typename V::T;
  using mask = typename V::mask;
  constexpr int N = V::N;
  const auto top = V::set1(std::numeric_limits<T>::max()), flip = V::set1(descending ? T(-1) : T(0));
  for (int64_t i = 0; i < n; i += N) {
    // Full groups use all lanes; the last group uses only the n - i lanes left. Example: n = 20
    // with N = 16 gives low_lanes(4) = 0xf at i = 16, and store_n writes just those four lanes.
    const mask m = static_cast<mask>(n - i >= N ? low_lanes(N) : low_lanes(static_cast<int>(n - i)));
    const auto b = V::load_fill(m, reinterpret_cast<const T*>(src + i), top);
    auto key = _mm512_xor_si512(b, _mm512_and_si512(FloatOf<V>::srai(b), top));
    // NaN lanes are replaced after the flip, so a NaN of any payload or sign gets the same key.
    key = V::blend(FloatOf<V>::nan(src + i, m), key, top);
    V::store_n(k + i, m, _mm512_xor_si512(key, flip));
  }
}

// Inverse of float_keys_v. The descending complement is undone first, then the magnitude flip is
// applied again, which restores the bits because the sign bit it tests is unchanged. A NaN key,
// the int maximum, comes back with every exponent and fraction bit set, which is a NaN. Each group
// is read before it is written, so dst may overlay k.
template <class V>
KORVI_SORT_TARGET void float_values_v(const typename V::T* k, typename FloatOf<V>::F* dst,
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

#undef KSS
#undef KORVI_SORT_TARGET
}  // namespace
}  // namespace avx512

namespace avx2 {
namespace {
#define KORVI_SORT_TARGET __attribute__((target("avx2,popcnt")))
#define KSS KORVI_SORT_TARGET inline
// 16 vector registers: leaf networks of 8 registers and 2 held vectors at
// each end of a partition leave room for the temporaries. No mask registers:
// masks are lane bits, widened to lane masks where an instruction needs them.
struct V32 {
  using T = int32_t;
  using reg = __m256i;
  using mask = uint8_t;
  static constexpr int N = 8;
  static constexpr int kRegs = 8;
  static constexpr int kHeld = 2;
  // Widens lane bits to whole-lane masks, with lane i all ones when bit i of m is set. Example: m
  // = 0b101 sets lanes 0 and 2.
  static KSS reg lanes(mask m) {
    const reg bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(m), bit), bit);
  }
  // The inverse of lanes(): the sign bit of each 32-bit lane becomes bit i.
  static KSS mask bits(reg v) { return static_cast<mask>(_mm256_movemask_ps(_mm256_castsi256_ps(v))); }
  static KSS reg load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static KSS reg load_fill(mask m, const T* p, reg fill) {
    const reg l = lanes(m);
    // maskload reads only the selected lanes and gives zero in the others, which the blend then
    // replaces with fill.
    return _mm256_blendv_epi8(fill, _mm256_maskload_epi32(p, l), l);
  }
  static KSS void store(T* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static KSS void store_n(T* p, mask m, reg v) { _mm256_maskstore_epi32(p, lanes(m), v); }
  static KSS reg set1(T x) { return _mm256_set1_epi32(x); }
  static KSS reg min(reg a, reg b) { return _mm256_min_epi32(a, b); }
  static KSS reg max(reg a, reg b) { return _mm256_max_epi32(a, b); }
  // AVX2 compares only greater-than: a < b is computed as b > a, and a <= b as the complement of a
  // > b.
  static KSS mask lt(reg a, reg b) { return bits(_mm256_cmpgt_epi32(b, a)); }
  static KSS mask le(reg a, reg b) { return static_cast<mask>(~bits(_mm256_cmpgt_epi32(a, b))); }
  static KSS reg blend(mask m, reg a, reg b) { return _mm256_blendv_epi8(a, b, lanes(m)); }
  // Min or max is computed in every lane and kept only in the lanes of m.
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return blend(m, src, min(a, b)); }
  static KSS reg mask_max(reg src, mask m, reg a, reg b) { return blend(m, src, max(a, b)); }
  // permutevar8x32 takes the data first and the indices second, the reverse of the avx512 call;
  // lane i takes v[idx[i]].
  static KSS reg permute(const T* idx, reg v) { return _mm256_permutevar8x32_epi32(v, load(idx)); }
  template <int M>
  static KSS reg xor_lanes(reg v) {
    if constexpr (M == 1) return _mm256_shuffle_epi32(v, 0xb1);
    else if constexpr (M == 2) return _mm256_shuffle_epi32(v, 0x4e);
    else if constexpr (M == 3) return _mm256_shuffle_epi32(v, 0x1b);
    else if constexpr (M == 4) return _mm256_permute2x128_si256(v, v, 0x01);
    else {
      static constexpr XorIndex<T, N, M> t{};
      return permute(t.idx, v);
    }
  }
  template <int M>
  static KSS reg blend_xor(reg src, mask m, reg v) { return blend(m, src, xor_lanes<M>(v)); }
  static constexpr bool kSplitByTable = true;
  // 256 masks by 8 int32 lanes, 8 KiB.
  static constexpr SplitOrder<int32_t, 8, 1> kSplitOrder{};
  static KSS reg split_order(mask m, reg v) { return permute(kSplitOrder.idx[m], v); }
};

// No 64-bit minimum or maximum below AVX-512: a compare and a blend.
struct V64 {
  using T = int64_t;
  using reg = __m256i;
  using mask = uint8_t;
  static constexpr int N = 4;
  static constexpr int kRegs = 8;
  static constexpr int kHeld = 2;
  static KSS reg lanes(mask m) {
    const reg bit = _mm256_setr_epi64x(1, 2, 4, 8);
    return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(m), bit), bit);
  }
  static KSS mask bits(reg v) { return static_cast<mask>(_mm256_movemask_pd(_mm256_castsi256_pd(v))); }
  static KSS reg load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static KSS reg load_fill(mask m, const T* p, reg fill) {
    const reg l = lanes(m);
    return _mm256_blendv_epi8(fill, _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), l), l);
  }
  static KSS void store(T* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static KSS void store_n(T* p, mask m, reg v) { _mm256_maskstore_epi64(reinterpret_cast<long long*>(p), lanes(m), v); }
  static KSS reg set1(T x) { return _mm256_set1_epi64x(x); }
  // cmpgt gives all-ones lanes where a > b. A byte blend over those whole lanes then picks b there
  // for min and a there for max.
  static KSS reg min(reg a, reg b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b)); }
  static KSS reg max(reg a, reg b) { return _mm256_blendv_epi8(b, a, _mm256_cmpgt_epi64(a, b)); }
  static KSS mask lt(reg a, reg b) { return bits(_mm256_cmpgt_epi64(b, a)); }
  // With only four lanes, the complement is cut to the low four bits, which keeps bits 4 to 7
  // clear.
  static KSS mask le(reg a, reg b) { return static_cast<mask>(~bits(_mm256_cmpgt_epi64(a, b)) & 0xf); }
  static KSS reg blend(mask m, reg a, reg b) { return _mm256_blendv_epi8(a, b, lanes(m)); }
  static KSS reg mask_min(reg src, mask m, reg a, reg b) { return blend(m, src, min(a, b)); }
  static KSS reg mask_max(reg src, mask m, reg a, reg b) { return blend(m, src, max(a, b)); }
  // Lane i takes lane idx[i], through the 32-bit halves of each lane.
  static KSS reg permute(const T* idx, reg v) {
    // Each 64-bit lane index j becomes the 32-bit pair 2j, 2j + 1. twice holds 2j in the low half,
    // and the shifted sum puts 2j + 1 in the high half. Example: index 3 gives the pair 6, 7.
    const reg twice = _mm256_slli_epi64(load(idx), 1);
    const reg halves = _mm256_or_si256(twice, _mm256_slli_epi64(_mm256_add_epi64(twice, _mm256_set1_epi64x(1)), 32));
    return _mm256_permutevar8x32_epi32(v, halves);
  }
  template <int M>
  static KSS reg xor_lanes(reg v) {
    // M == 1 swaps the 64-bit lanes within each 128-bit half and M == 2 swaps the halves. The last
    // branch reverses all four lanes, i ^ 3.
    if constexpr (M == 1) return _mm256_shuffle_epi32(v, 0x4e);
    else if constexpr (M == 2) return _mm256_permute4x64_epi64(v, 0x4e);
    else return _mm256_permute4x64_epi64(v, 0x1b);
  }
  template <int M>
  static KSS reg blend_xor(reg src, mask m, reg v) { return blend(m, src, xor_lanes<M>(v)); }
  static constexpr bool kSplitByTable = true;
  // Scale 2 names each 64-bit lane by its two 32-bit halves, so a row feeds permutevar8x32
  // directly. The table has 16 rows of 32 bytes.
  static constexpr SplitOrder<int32_t, 4, 2> kSplitOrder{};
  static KSS reg split_order(mask m, reg v) {
    // An aligned load: each row is 32 bytes and the table is aligned to 64, so every row starts on
    // a 32-byte boundary.
    return _mm256_permutevar8x32_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSplitOrder.idx[m])));
  }
};

#include "sort_simd_kernels.inc"

#undef KSS
#undef KORVI_SORT_TARGET
}  // namespace
}  // namespace avx2

namespace detail {

Isa best_isa() {
  // Decided on the first call and kept in a function-local static, whose initialisation C++ runs
  // once even with concurrent callers. AVX-512 is preferred over AVX2.
  static const Isa isa = cpu::has_avx512() ? Isa::Avx512 : cpu::has_avx2() ? Isa::Avx2 : Isa::Scalar;
  return isa;
}

// Runs the kernel of the given instruction set, which need not be best_isa(). Scalar, or any other
// value, takes std::sort.
void sort_with(Isa isa, int32_t* keys, int64_t n) {
  if (isa == Isa::Avx512) avx512::sort_keys<avx512::V32>(keys, n);
  else if (isa == Isa::Avx2) avx2::sort_keys<avx2::V32>(keys, n);
  else std::sort(keys, keys + n);
}
void sort_with(Isa isa, int64_t* keys, int64_t n) {
  if (isa == Isa::Avx512) avx512::sort_keys<avx512::V64>(keys, n);
  else if (isa == Isa::Avx2) avx2::sort_keys<avx2::V64>(keys, n);
  else std::sort(keys, keys + n);
}

}  // namespace detail

using detail::best_isa;
using detail::Isa;

// maps_floats is narrower than available: AVX2 sorts keys but has no float mapping loops here.
bool available() { return best_isa() != Isa::Scalar; }
bool maps_floats() { return best_isa() == Isa::Avx512; }

void sort(int32_t* keys, int64_t n) { detail::sort_with(best_isa(), keys, n); }
void sort(int64_t* keys, int64_t n) { detail::sort_with(best_isa(), keys, n); }

// Both are only called with the vector sort available (sort.cpp checks).
Split split(int32_t* keys, int64_t n) {
  // split, pivot and partition choose only between the two vector kernels, reading best_isa() on
  // each call.
  return best_isa() == Isa::Avx512 ? avx512::split_keys<avx512::V32>(keys, n) : avx2::split_keys<avx2::V32>(keys, n);
}
Split split(int64_t* keys, int64_t n) {
  return best_isa() == Isa::Avx512 ? avx512::split_keys<avx512::V64>(keys, n) : avx2::split_keys<avx2::V64>(keys, n);
}
int32_t pivot(const int32_t* keys, int64_t n) {
  return best_isa() == Isa::Avx512 ? avx512::pivot_keys<avx512::V32>(keys, n) : avx2::pivot_keys<avx2::V32>(keys, n);
}
int64_t pivot(const int64_t* keys, int64_t n) {
  return best_isa() == Isa::Avx512 ? avx512::pivot_keys<avx512::V64>(keys, n) : avx2::pivot_keys<avx2::V64>(keys, n);
}
int64_t partition(int32_t* keys, int64_t n, int32_t pivot) {
  return best_isa() == Isa::Avx512 ? avx512::partition_keys<avx512::V32>(keys, n, pivot)
                                   : avx2::partition_keys<avx2::V32>(keys, n, pivot);
}
int64_t partition(int64_t* keys, int64_t n, int64_t pivot) {
  return best_isa() == Isa::Avx512 ? avx512::partition_keys<avx512::V64>(keys, n, pivot)
                                   : avx2::partition_keys<avx2::V64>(keys, n, pivot);
}

void float_keys(const float* src, int32_t* keys, int64_t n, bool descending) {
  // The float mappings call the AVX-512 loops with no check of their own.
  avx512::float_keys_v<avx512::V32>(src, keys, n, descending);
}
void float_keys(const double* src, int64_t* keys, int64_t n, bool descending) {
  avx512::float_keys_v<avx512::V64>(src, keys, n, descending);
}
void float_values(const int32_t* keys, float* dst, int64_t n, bool descending) {
  avx512::float_values_v<avx512::V32>(keys, dst, n, descending);
}
void float_values(const int64_t* keys, double* dst, int64_t n, bool descending) {
  avx512::float_values_v<avx512::V64>(keys, dst, n, descending);
}

#else

namespace detail {
Isa best_isa() { return Isa::Scalar; }
// With no vector code, every instruction set falls to std::sort.
void sort_with(Isa, int32_t* keys, int64_t n) { std::sort(keys, keys + n); }
void sort_with(Isa, int64_t* keys, int64_t n) { std::sort(keys, keys + n); }
}  // namespace detail

bool available() { return false; }
bool maps_floats() { return false; }
void sort(int32_t* keys, int64_t n) { std::sort(keys, keys + n); }
void sort(int64_t* keys, int64_t n) { std::sort(keys, keys + n); }
// {n, n} leaves the whole range as the low part still to sort, with nothing placed.
Split split(int32_t*, int64_t n) { return {n, n}; }
Split split(int64_t*, int64_t n) { return {n, n}; }
// The pivot is the key at the middle position.
int32_t pivot(const int32_t* keys, int64_t n) { return keys[n / 2]; }
int64_t pivot(const int64_t* keys, int64_t n) { return keys[n / 2]; }
int64_t partition(int32_t* keys, int64_t n, int32_t pivot) {
  // std::partition moves the keys below pivot to the front without keeping their order, and the
  // distance to its result is their count. Example: {5, 1, 7, 2} with pivot 5 gives 2.
  return std::partition(keys, keys + n, [pivot](int32_t x) { return x < pivot; }) - keys;
}
int64_t partition(int64_t* keys, int64_t n, int64_t pivot) {
  return std::partition(keys, keys + n, [pivot](int64_t x) { return x < pivot; }) - keys;
}
// Here the float mappings do nothing; maps_floats() is false.
void float_keys(const float*, int32_t*, int64_t, bool) {}
void float_keys(const double*, int64_t*, int64_t, bool) {}
void float_values(const int32_t*, float*, int64_t, bool) {}
void float_values(const int64_t*, double*, int64_t, bool) {}

#endif

}  // namespace korvi::simd_sort
