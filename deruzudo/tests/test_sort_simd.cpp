// The vector sort's kernels on every instruction set this processor has,
// whichever one the sorts pick: lengths around the leaf networks' register
// counts and the partition's held vectors, and key patterns that stress the
// pivots (runs of equal keys, sorted and reversed input, the extreme keys).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../src/ops/sort_simd.h"
#include "test_harness.h"

namespace {

using korvi::simd_sort::detail::Isa;

enum class Pattern { Random, FewValues, Equal, Sorted, Reversed, Extremes };

template <typename T>
std::vector<T> make(Pattern p, int64_t n, std::mt19937_64& rng) {
  std::vector<T> a(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t r = rng();
    switch (p) {
      case Pattern::Random: a[i] = static_cast<T>(r); break;
      case Pattern::FewValues: a[i] = static_cast<T>(r % 3); break;
      case Pattern::Equal: a[i] = T(7); break;
      case Pattern::Sorted: a[i] = static_cast<T>(i - n / 2); break;
      case Pattern::Reversed: a[i] = static_cast<T>(n / 2 - i); break;
      case Pattern::Extremes:
        a[i] = r % 3 == 0 ? std::numeric_limits<T>::max() : r % 3 == 1 ? std::numeric_limits<T>::min() : T(0);
        break;
    }
  }
  return a;
}

template <typename T>
void check(Isa isa, Pattern p, int64_t n, std::mt19937_64& rng) {
  std::vector<T> a = make<T>(p, n, rng), want = a;
  std::sort(want.begin(), want.end());
  korvi::simd_sort::detail::sort_with(isa, a.data(), n);
  if (a != want) {
    std::fprintf(stderr, "isa %d, %d-byte keys, pattern %d, n=%lld\n", static_cast<int>(isa),
                 static_cast<int>(sizeof(T)), static_cast<int>(p), static_cast<long long>(n));
    EXPECT(a == want);
  }
}

}  // namespace

int main() {
  std::vector<Isa> isas{Isa::Scalar};
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) isas.push_back(Isa::Avx2);
  if (korvi::simd_sort::detail::best_isa() == Isa::Avx512) isas.push_back(Isa::Avx512);
#endif
  std::mt19937_64 rng(5);
  const int64_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 31, 32, 33, 36, 40, 41, 63, 64, 65,
                             72, 100, 127, 128, 129, 145, 255, 256, 257, 1000, 4099, 20'000, 70'001};
  const Pattern patterns[] = {Pattern::Random, Pattern::FewValues, Pattern::Equal,
                              Pattern::Sorted, Pattern::Reversed,  Pattern::Extremes};
  for (Isa isa : isas)
    for (Pattern p : patterns)
      for (int64_t n : lengths) {
        check<int32_t>(isa, p, n, rng);
        check<int64_t>(isa, p, n, rng);
      }
  return test_exit_code("test_sort_simd");
}
