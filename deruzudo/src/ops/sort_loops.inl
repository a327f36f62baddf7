// The sorting loops of sort_loops.h: each line along the axis is gathered
// into a buffer, sorted there and written to a contiguous result. Lines are
// spread over the thread pool. deruzudo/CMakeLists.txt compiles them in one
// unit per dtype.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"
#include "axis_walk.h"
#include "op_plan.h"
#include "sort_loops.h"
#include "sort_simd.h"

namespace korvi {

namespace {

using korvi::op::AxisLanes;
// NaN after every number.
template <typename C>
struct AscendingLess {
  bool operator()(C a, C b) const {
    if constexpr (std::is_floating_point_v<C>) {
      return a < b || (b != b && a == a);
    } else {
      return a < b;
    }
  }
};
// NaN before every number.
template <typename C>
struct DescendingLess {
  bool operator()(C a, C b) const {
    if constexpr (std::is_floating_point_v<C>) {
      return a > b || (a != a && b == b);
    } else {
      return a > b;
    }
  }
};

// Radix sort for long lines: every value maps to an unsigned key whose order
// is the sort order (NaN above +inf, -0.0 equal to 0.0, descending by
// complementing), and a least-significant-digit radix sort of (key, index)
// pairs is stable by construction.
template <typename C>
using key_t = std::conditional_t<sizeof(C) == 1, uint8_t,
                                 std::conditional_t<sizeof(C) == 2, uint16_t,
                                                    std::conditional_t<sizeof(C) == 4, uint32_t, uint64_t>>>;

// With `equal_zeros` false, -0.0 sorts before 0.0 (fine where ties have no
// order to keep).
template <typename C>
inline key_t<C> order_key(C v, bool descending, bool equal_zeros = true) {
  using U = key_t<C>;
  constexpr U sign = U(1) << (8 * sizeof(U) - 1);
  U k;
  if constexpr (std::is_floating_point_v<C>) {
    if (v != v) {
      k = static_cast<U>(~U(0));
    } else {
      if (equal_zeros && v == C(0)) v = C(0);  // -0.0 sorts as 0.0
      U bits;
      std::memcpy(&bits, &v, sizeof bits);
      k = (bits & sign) ? static_cast<U>(~bits) : static_cast<U>(bits | sign);
    }
  } else if constexpr (std::is_signed_v<C>) {
    k = static_cast<U>(static_cast<U>(v) ^ sign);
  } else {
    k = static_cast<U>(v);
  }
  return descending ? static_cast<U>(~k) : k;
}

// The value of a key (NaN for the NaN key).
template <typename C>
inline C key_value(key_t<C> k, bool descending) {
  using U = key_t<C>;
  constexpr U sign = U(1) << (8 * sizeof(U) - 1);
  if (descending) k = static_cast<U>(~k);
  if constexpr (std::is_floating_point_v<C>) {
    if (k == static_cast<U>(~U(0))) return std::numeric_limits<C>::quiet_NaN();
    const U bits = (k & sign) ? static_cast<U>(k & ~sign) : static_cast<U>(~k);
    C v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  } else if constexpr (std::is_signed_v<C>) {
    return static_cast<C>(static_cast<U>(k ^ sign));
  } else {
    return static_cast<C>(k);
  }
}

// Keys for the vector sort: an order key with its top bit flipped reads as a
// signed integer of the same order.
template <typename C>
using skey_t = std::make_signed_t<key_t<C>>;
template <typename C>
constexpr bool kSimdKey = sizeof(key_t<C>) == 4 || sizeof(key_t<C>) == 8;

// Branch-free, so the loops that map a line vectorise: a float's bits with
// the magnitude bits flipped below zero, every NaN the largest key (its
// reading back is a quiet NaN), descending by complementing.
template <typename C>
inline skey_t<C> signed_key(C v, bool descending) {
  using S = skey_t<C>;
  using U = key_t<C>;
  S k;
  if constexpr (std::is_floating_point_v<C>) {
    constexpr S low = std::numeric_limits<S>::max();
    S b;
    std::memcpy(&b, &v, sizeof b);
    k = v != v ? low : static_cast<S>(b ^ ((b >> (8 * sizeof(S) - 1)) & low));
  } else if constexpr (std::is_signed_v<C>) {
    k = static_cast<S>(v);
  } else {
    k = static_cast<S>(static_cast<U>(static_cast<U>(v) ^ (U(1) << (8 * sizeof(U) - 1))));
  }
  return descending ? static_cast<S>(~k) : k;
}
template <typename C>
inline C signed_key_value(skey_t<C> k, bool descending) {
  using S = skey_t<C>;
  using U = key_t<C>;
  if (descending) k = static_cast<S>(~k);
  if constexpr (std::is_floating_point_v<C>) {
    const S b = static_cast<S>(k ^ ((k >> (8 * sizeof(S) - 1)) & std::numeric_limits<S>::max()));
    C v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  } else if constexpr (std::is_signed_v<C>) {
    return static_cast<C>(k);
  } else {
    return static_cast<C>(static_cast<U>(static_cast<U>(k) ^ (U(1) << (8 * sizeof(U) - 1))));
  }
}

// Keys of src[b, e) (stride sin) into k[b, e), and back into dst[b, e)
// (stride sout). k may be dst's own memory (same width, dst contiguous): each
// slot is read before its value is written.
template <typename T, typename S>
void to_keys(const T* src, int64_t sin, S* k, int64_t b, int64_t e, bool descending) {
  using C = std::conditional_t<std::is_same_v<T, bool>, uint8_t, compute_t<T>>;
  if constexpr (std::is_floating_point_v<T> && std::is_same_v<T, C>) {
    if (sin == 1 && simd_sort::maps_floats()) return simd_sort::float_keys(src + b, k + b, e - b, descending);
  }
  if (sin == 1) {
    for (int64_t i = b; i < e; ++i) k[i] = signed_key(static_cast<C>(src[i]), descending);
  } else {
    for (int64_t i = b; i < e; ++i) k[i] = signed_key(static_cast<C>(src[i * sin]), descending);
  }
}
template <typename T, typename S>
void from_keys(const S* k, T* dst, int64_t sout, int64_t b, int64_t e, bool descending) {
  using C = std::conditional_t<std::is_same_v<T, bool>, uint8_t, compute_t<T>>;
  if constexpr (std::is_floating_point_v<T> && std::is_same_v<T, C>) {
    if (sout == 1 && simd_sort::maps_floats()) return simd_sort::float_values(k + b, dst + b, e - b, descending);
  }
  if (sout == 1) {
    for (int64_t i = b; i < e; ++i) dst[i] = static_cast<T>(signed_key_value<C>(k[i], descending));
  } else {
    for (int64_t i = b; i < e; ++i) dst[i * sout] = static_cast<T>(signed_key_value<C>(k[i], descending));
  }
}

// Contiguous lines map their keys at vector speed: a hand-off to the pool
// pays for the mapping only past this many keys.
constexpr int64_t kContiguousMapGrain = 1 << 16;

// Lines at least this long, fewer than the threads (or one line), have their
// keys sorted by the whole pool: from about two parts of 2048 keys the second
// thread pays for its hand-off.
constexpr int64_t kParallelKeys = 1 << 12;

// Parts at least this long are cut by the whole pool rather than by one
// thread while the parts are fewer than the threads.
constexpr int64_t kPoolCut = 1 << 18;

// One partition step over k[0, n) on the pool, with split()'s result: each
// thread partitions a chunk in place around a common pivot, then the keys
// above the pivot that lie before the boundary trade places with the keys
// below it that lie after it.
template <typename S>
simd_sort::Split split_on_pool(S* k, int64_t n, int64_t threads) {
  const S pivot = simd_sort::pivot(k, n);
  std::vector<int64_t> below(static_cast<size_t>(threads));
  const auto chunk_begin = [&](int64_t c) { return c * n / threads; };
  parallel_for(0, threads, 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c)
      below[c] = simd_sort::partition(k + chunk_begin(c), chunk_begin(c + 1) - chunk_begin(c), pivot);
  });
  const int64_t bound = std::accumulate(below.begin(), below.end(), int64_t(0));
  // Nothing below the pivot: the one-thread step splits at its equals.
  if (bound == 0) return simd_sort::split(k, n);
  // Misplaced keys as runs in position order: above the pivot before the
  // boundary, below it after; both runs hold the same number of keys.
  struct Run {
    int64_t at, len;
  };
  std::vector<Run> high, low;
  for (int64_t c = 0; c < threads; ++c) {
    const int64_t b = chunk_begin(c), mid = b + below[c], e = chunk_begin(c + 1);
    if (mid < bound) high.push_back({mid, std::min(e, bound) - mid});
    if (mid > bound) low.push_back({std::max(b, bound), mid - std::max(b, bound)});
  }
  std::vector<int64_t> high_start(high.size() + 1, 0), low_start(low.size() + 1, 0);
  for (size_t i = 0; i < high.size(); ++i) high_start[i + 1] = high_start[i] + high[i].len;
  for (size_t i = 0; i < low.size(); ++i) low_start[i + 1] = low_start[i] + low[i].len;
  // Walks the i-th misplaced key of both sides from the run that holds it.
  const auto locate = [](const std::vector<int64_t>& start, int64_t i) {
    return static_cast<size_t>(std::upper_bound(start.begin(), start.end(), i) - start.begin() - 1);
  };
  parallel_for_cost(0, high_start.back(), 4 * sizeof(S), Cost::Memory, [&](int64_t b, int64_t e) {
    size_t h = locate(high_start, b), l = locate(low_start, b);
    for (int64_t i = b; i < e;) {
      const int64_t hoff = i - high_start[h], loff = i - low_start[l];
      const int64_t len = std::min({e - i, high[h].len - hoff, low[l].len - loff});
      std::swap_ranges(k + high[h].at + hoff, k + high[h].at + hoff + len, k + low[l].at + loff);
      i += len;
      if (i - high_start[h] == high[h].len) ++h;
      if (i - low_start[l] == low[l].len) ++l;
    }
  });
  return {bound, bound};
}

// Sorts k[0, n) on the pool: partition steps cut the line into parts, all
// parts of a round cut at once (each by the whole pool while they are fewer
// than the threads), until every part is a fraction of a thread's share; then
// the parts are sorted side by side. The result is the sorted multiset of
// keys, so it does not depend on the thread count.
template <typename S>
void sort_keys_threads(S* k, int64_t n) {
  const int64_t threads = get_num_threads();
  if (threads == 1) {
    simd_sort::sort(k, n);
    return;
  }
  const int64_t target = std::max<int64_t>(n / (4 * threads), 1 << 12);
  std::vector<std::pair<int64_t, int64_t>> parts{{0, n}}, next;
  std::vector<simd_sort::Split> cut;
  // Each round at least halves the parts in a balanced split; the bound only
  // stops rounds that keep meeting bad pivots (the sorts below still finish).
  for (int round = 0; round < 24; ++round) {
    const auto long_part = [&](size_t i) { return parts[i].second - parts[i].first > target; };
    bool any = false;
    for (size_t i = 0; i < parts.size(); ++i) any = any || long_part(i);
    if (!any) break;
    cut.assign(parts.size(), simd_sort::Split{0, 0});
    const auto cut_parts = [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i)
        if (long_part(static_cast<size_t>(i))) cut[i] = simd_sort::split(k + parts[i].first, parts[i].second - parts[i].first);
    };
    if (static_cast<int64_t>(parts.size()) < threads) {
      for (size_t i = 0; i < parts.size(); ++i) {
        const int64_t len = parts[i].second - parts[i].first;
        if (!long_part(i)) continue;
        if (len >= kPoolCut) cut[i] = split_on_pool(k + parts[i].first, len, threads);
        else cut_parts(static_cast<int64_t>(i), static_cast<int64_t>(i) + 1);
      }
    } else {
      parallel_for(0, static_cast<int64_t>(parts.size()), 1, cut_parts);
    }
    next.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto [b, e] = parts[i];
      if (!long_part(i)) {
        next.emplace_back(b, e);
        continue;
      }
      if (cut[i].lo > 0) next.emplace_back(b, b + cut[i].lo);
      if (b + cut[i].hi < e) next.emplace_back(b + cut[i].hi, e);
    }
    parts.swap(next);
  }
  parallel_for(0, static_cast<int64_t>(parts.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) simd_sort::sort(k + parts[i].first, parts[i].second - parts[i].first);
  });
}

constexpr int64_t kRadixMin = 64;  // shorter lines use a comparison sort

// Sorts the indices in `idx` (0..n-1 on entry) by `key`; tmp buffers are
// reused across lines.
// Without `WithIndex` the keys alone are sorted (idx is left alone).
template <bool WithIndex, typename U>
void radix_sort(std::vector<U>& key, std::vector<uint32_t>& idx, std::vector<U>& key2,
                std::vector<uint32_t>& idx2) {
  constexpr int kPasses = sizeof(U);
  const size_t n = key.size();
  key2.resize(n);
  if (WithIndex) idx2.resize(n);
  int64_t count[kPasses][256] = {};
  for (size_t i = 0; i < n; ++i)
    for (int p = 0; p < kPasses; ++p) ++count[p][(key[i] >> (8 * p)) & 0xff];
  for (int p = 0; p < kPasses; ++p) {
    const int shift = 8 * p;
    if (count[p][(key[0] >> shift) & 0xff] == static_cast<int64_t>(n)) continue;  // one digit: nothing moves
    int64_t offset[256];
    int64_t run = 0;
    for (int d = 0; d < 256; ++d) {
      offset[d] = run;
      run += count[p][d];
    }
    for (size_t i = 0; i < n; ++i) {
      const int64_t at = offset[(key[i] >> shift) & 0xff]++;
      key2[at] = key[i];
      if (WithIndex) idx2[at] = idx[i];
    }
    key.swap(key2);
    if (WithIndex) idx.swap(idx2);
  }
}

// Sorts key[0, n) with key2 as scratch; returns the buffer holding the result.
template <typename U>
U* radix_sort_keys(U* key, U* key2, int64_t n) {
  if (n < kRadixMin) {
    std::sort(key, key + n);
    return key;
  }
  constexpr int kPasses = sizeof(U);
  int64_t count[kPasses][256] = {};
  for (int64_t i = 0; i < n; ++i)
    for (int p = 0; p < kPasses; ++p) ++count[p][(key[i] >> (8 * p)) & 0xff];
  for (int p = 0; p < kPasses; ++p) {
    const int shift = 8 * p;
    if (count[p][(key[0] >> shift) & 0xff] == n) continue;  // one digit: nothing moves
    int64_t offset[256];
    int64_t run = 0;
    for (int d = 0; d < 256; ++d) {
      offset[d] = run;
      run += count[p][d];
    }
    for (int64_t i = 0; i < n; ++i) key2[offset[(key[i] >> shift) & 0xff]++] = key[i];
    std::swap(key, key2);
  }
  return key;
}

// One long line of keys sorted by the whole pool (or by buckets on one thread,
// which keeps the radix passes in cache): the keys are split into
// buckets of consecutive key ranges by splitters taken from a regular sample,
// each thread scatters its part of the line into the buckets, then the buckets
// are sorted independently. The result is the sorted multiset of keys, so it
// does not depend on the thread count.
template <typename U>
void sort_keys_parallel(std::vector<U>& keys) {
  const int64_t n = static_cast<int64_t>(keys.size());
  const int64_t threads = get_num_threads();
  // Buckets small enough for the last-level radix passes to run in cache; a
  // power of two for the branch-free search below.
  int64_t nb = 16;
  while (nb < 256 && (nb * 4096 < n || nb < 8 * threads)) nb *= 2;
  constexpr int64_t kOversample = 32;
  std::vector<U> sample(static_cast<size_t>(nb * kOversample));
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = keys[static_cast<int64_t>(i) * n / static_cast<int64_t>(sample.size())];
  std::sort(sample.begin(), sample.end());
  // Bucket b holds keys in (split[b-1], split[b]]; the last splitter is the
  // largest key, so the search never passes it.
  std::vector<U> split(static_cast<size_t>(nb), std::numeric_limits<U>::max());
  for (int64_t b = 0; b + 1 < nb; ++b) split[b] = sample[(b + 1) * kOversample - 1];

  const int64_t nchunks = std::max<int64_t>(1, std::min<int64_t>(4 * threads, n / 65536));
  const int64_t clen = (n + nchunks - 1) / nchunks;
  std::vector<uint8_t> bucket(static_cast<size_t>(n));
  std::vector<int64_t> count(static_cast<size_t>(nchunks * nb), 0);
  parallel_for(0, nchunks, 1, [&](int64_t c0, int64_t c1) {
    for (int64_t c = c0; c < c1; ++c) {
      int64_t* cnt = count.data() + c * nb;
      const U* sp = split.data();
      const U* kp = keys.data();
      uint8_t* bp = bucket.data();
      const int64_t e = std::min(n, (c + 1) * clen);
      for (int64_t i = c * clen; i < e; ++i) {
        const U k = kp[i];
        // Branch-free: the number of splitters below k.
        int64_t b = 0;
        for (int64_t step = nb / 2; step > 0; step /= 2) b += step & -static_cast<int64_t>(sp[b + step - 1] < k);
        bp[i] = static_cast<uint8_t>(b);
        ++cnt[b];
      }
    }
  });
  // Bucket-major, chunk-minor offsets.
  std::vector<int64_t> start(static_cast<size_t>(nb + 1), 0);
  int64_t run = 0;
  for (int64_t b = 0; b < nb; ++b) {
    start[b] = run;
    for (int64_t c = 0; c < nchunks; ++c) {
      const int64_t k = count[c * nb + b];
      count[c * nb + b] = run;
      run += k;
    }
  }
  start[nb] = n;
  std::vector<U> tmp(static_cast<size_t>(n));
  parallel_for(0, nchunks, 1, [&](int64_t c0, int64_t c1) {
    for (int64_t c = c0; c < c1; ++c) {
      int64_t* at = count.data() + c * nb;
      const int64_t e = std::min(n, (c + 1) * clen);
      for (int64_t i = c * clen; i < e; ++i) tmp[at[bucket[i]]++] = keys[i];
    }
  });
  parallel_for(0, nb, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t s = start[b], len = start[b + 1] - s;
      U* sorted = radix_sort_keys(tmp.data() + s, keys.data() + s, len);
      if (sorted != keys.data() + s) std::memcpy(keys.data() + s, sorted, static_cast<size_t>(len) * sizeof(U));
    }
  });
}

// Lines at least this long, fewer than the threads (or one line), are each
// sorted by the whole pool.
constexpr int64_t kParallelLine = 1 << 17;

template <typename C, typename Less>
void sort_line(std::vector<C>& vals, std::vector<int64_t>* idx, bool stable, Less less) {
  if (!idx) {
    if (stable) std::stable_sort(vals.begin(), vals.end(), less);
    else std::sort(vals.begin(), vals.end(), less);
    return;
  }
  std::iota(idx->begin(), idx->end(), int64_t(0));
  auto by_value = [&](int64_t a, int64_t b) { return less(vals[a], vals[b]); };
  if (stable) std::stable_sort(idx->begin(), idx->end(), by_value);
  else std::sort(idx->begin(), idx->end(), by_value);
}

}  // namespace

namespace op {

template <typename T>
void sort_loop(const Tensor& t, const Tensor& out, int64_t ax, bool descending, bool stable, bool want_indices) {
  const AxisLanes pin(t, ax), pout(out, ax);
  const int64_t n = pin.length();
  const int64_t sin = pin.stride();
  const int64_t sout = pout.stride();
  if constexpr (!is_complex_v<T>) {
    // Bytes for bool: vector<bool> packs bits.
    using C = std::conditional_t<std::is_same_v<T, bool>, uint8_t, compute_t<T>>;
    const T* in = static_cast<const T*>(t.getRawData());
    const bool radix = n >= kRadixMin && n <= static_cast<int64_t>(UINT32_MAX);
    const bool few_lines = pin.count() < std::max(2, get_num_threads()) && !in_parallel_region();
    if constexpr (kSimdKey<C>) {
      if (!want_indices && !stable && few_lines && n >= kParallelKeys && simd_sort::available()) {
        // Values only, no tie order to keep, few long lines: each line's
        // keys are sorted by the whole pool, in the result itself when it
        // has the keys' width and is contiguous along the axis.
        using S = skey_t<C>;
        const bool in_place = sout == 1 && sizeof(T) == sizeof(S);
        std::unique_ptr<S[]> own(in_place ? nullptr : new S[static_cast<size_t>(n)]);
        const int64_t map_grain = std::max(parallel_grain(sizeof(T) + sizeof(S), Cost::Memory),
                                           sin == 1 && sout == 1 ? kContiguousMapGrain : 0);
        for (int64_t row = 0; row < pin.count(); ++row) {
          const T* src = in + pin.offset(row);
          T* dst = static_cast<T*>(out.getRawData()) + pout.offset(row);
          S* k = in_place ? reinterpret_cast<S*>(dst) : own.get();
          parallel_for(0, n, map_grain, [&](int64_t b, int64_t e) { to_keys(src, sin, k, b, e, descending); });
          sort_keys_threads(k, n);
          parallel_for(0, n, map_grain, [&](int64_t b, int64_t e) { from_keys(k, dst, sout, b, e, descending); });
        }
        return;
      }
    }
    if (!want_indices && !stable && n >= kParallelLine && few_lines) {
      // The same without the vector sort: buckets by sampled splitters.
      std::vector<key_t<C>> keys(static_cast<size_t>(n));
      for (int64_t row = 0; row < pin.count(); ++row) {
        const T* src = in + pin.offset(row);
        parallel_for(0, n, kParallelGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) keys[i] = order_key(static_cast<C>(src[i * sin]), descending, false);
        });
        sort_keys_parallel(keys);
        T* dst = static_cast<T*>(out.getRawData()) + pout.offset(row);
        parallel_for(0, n, kParallelGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) dst[i * sout] = static_cast<T>(key_value<C>(keys[i], descending));
        });
      }
      return;
    }
    // A line is copied out, sorted (n log n) and written back.
    pin.parallel(n * int64_t(sizeof(T)), Cost::Heavy, [&](int64_t b, int64_t e) {
      std::vector<C> vals;
      std::vector<int64_t> idx(want_indices && !radix ? static_cast<size_t>(n) : 0);
      std::vector<key_t<C>> keys, keys2;
      std::vector<uint32_t> ridx, ridx2;
      std::vector<skey_t<C>> skeys;
      // Writes one sorted line: the indices, or the values they pick.
      auto write_line = [&](int64_t row, auto index_at, auto value_at) {
        const int64_t o = pout.offset(row);
        if (want_indices) {
          int64_t* dst = static_cast<int64_t*>(out.getRawData()) + o;
          for (int64_t i = 0; i < n; ++i) dst[i * sout] = index_at(i);
        } else {
          T* dst = static_cast<T*>(out.getRawData()) + o;
          for (int64_t i = 0; i < n; ++i) dst[i * sout] = value_at(i);
        }
      };
      for (int64_t row = b; row < e; ++row) {
        const T* src = in + pin.offset(row);
        if constexpr (kSimdKey<C>) {
          if (!want_indices && !stable && n >= 2 && simd_sort::available()) {
            // Values only, no tie order: the vector sort of signed keys.
            using S = skey_t<C>;
            T* dst = static_cast<T*>(out.getRawData()) + pout.offset(row);
            S* k;
            if (sout == 1 && sizeof(T) == sizeof(S)) {
              k = reinterpret_cast<S*>(dst);
            } else {
              skeys.resize(static_cast<size_t>(n));
              k = skeys.data();
            }
            to_keys(src, sin, k, 0, n, descending);
            simd_sort::sort(k, n);
            from_keys(k, dst, sout, 0, n, descending);
            continue;
          }
        }
        vals.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) vals[i] = static_cast<C>(src[i * sin]);
        if (radix && !want_indices && !stable) {
          // Values only and no tie order to keep: the keys alone are
          // sorted and turned back into values.
          keys.resize(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) keys[i] = order_key(vals[i], descending, false);
          radix_sort<false>(keys, ridx, keys2, ridx2);
          T* dst = static_cast<T*>(out.getRawData()) + pout.offset(row);
          for (int64_t i = 0; i < n; ++i) dst[i * sout] = static_cast<T>(key_value<C>(keys[i], descending));
          continue;
        }
        if (radix) {
          keys.resize(static_cast<size_t>(n));
          ridx.resize(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) {
            keys[i] = order_key(vals[i], descending);
            ridx[i] = static_cast<uint32_t>(i);
          }
          radix_sort<true>(keys, ridx, keys2, ridx2);
          write_line(row, [&](int64_t i) { return int64_t(ridx[i]); }, [&](int64_t i) { return src[ridx[i] * sin]; });
          continue;
        }
        std::vector<int64_t>* ip = want_indices ? &idx : nullptr;
        if (descending) sort_line(vals, ip, stable, DescendingLess<C>{});
        else sort_line(vals, ip, stable, AscendingLess<C>{});
        write_line(row, [&](int64_t i) { return idx[i]; }, [&](int64_t i) { return static_cast<T>(vals[i]); });
      }
    });
  }
}

}  // namespace op

}  // namespace korvi

#define KORVI_DTYPE_UNIT(T)                                                                                    \
  template void korvi::op::sort_loop<T>(const korvi::Tensor&, const korvi::Tensor&, int64_t, bool, bool, bool);
