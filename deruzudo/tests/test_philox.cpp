// The counter-based generator behind the binomial counts against the
// published known-answer vectors of Philox4x32-10 (Random123's kat_vectors),
// and the count kernel's argument checks.
#include "korvi/error.h"
#include "korvi/ops/binomial_counts.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;
using random_detail::philox4x32_10;

// Wraps array equality so each known-answer case is one EXPECT over all four output words at once.
static bool same(std::array<uint32_t, 4> a, std::array<uint32_t, 4> b) { return a == b; }

// Each case passes a four-word counter and a two-word key, and every output word must match
// exactly; no tolerance applies to integer blocks.
static void test_known_answers() {
  EXPECT(same(philox4x32_10({0, 0, 0, 0}, {0, 0}), {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}));
  EXPECT(same(philox4x32_10({0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, {0xffffffffu, 0xffffffffu}),
              {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}));
  EXPECT(same(philox4x32_10({0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}, {0xa4093822u, 0x299f31d0u}),
              {0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}));
}

// Only the checks are exercised here: a count of -1 must raise ValueError, and a Complex64
// probability tensor must raise TypeError, with the other two arguments at 0.
static void test_argument_checks() {
  const Tensor p = Tensor::empty({3}, DType::Float64, 0, false);
  EXPECT(throws<ValueError>([&] { binomial_counts(-1, p, 0, 0); }));
  EXPECT(throws<TypeError>([&] { binomial_counts(5, Tensor::empty({3}, DType::Complex64, 0, false), 0, 0); }));
}

int main() {
  test_known_answers();
  test_argument_checks();
  return test_exit_code("test_philox");
}
