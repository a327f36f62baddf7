// Seeded binomial counts in one pass over the pool (docs/random.md,
// "Binomial counts").
//
// Element i of a draw takes its uniforms from Philox4x32-10 with the key
// `seed` and counters made of (block j, i, stream): the counts depend on
// (seed, stream, i) alone, never on the number of threads or on other draws.
#pragma once
#include <array>
#include <cstdint>

#include "korvi/tensor.h"

namespace korvi {

// Counts of successes in `trials` trials at each probability of `probs`, a
// new contiguous tensor of probs's shape, dtype and device (counts cast as
// casts do). Probabilities are clipped to [0, 1] and NaN gives 0. ValueError
// for negative trials, TypeError for complex probabilities.
Tensor binomial_counts(int64_t trials, const Tensor& probs, uint64_t seed, uint64_t stream);

namespace random_detail {

// Philox4x32-10 (Salmon et al., SC'11): ten rounds over a 128-bit counter
// under a 64-bit key.
inline std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
  constexpr uint64_t kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u;
  constexpr uint32_t kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
  for (int r = 0; r < 10; ++r) {
    const uint64_t p0 = kM0 * c[0], p1 = kM1 * c[2];
    c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(p1),
         static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p0)};
    k[0] += kW0;
    k[1] += kW1;
  }
  return c;
}

}  // namespace random_detail

}  // namespace korvi
