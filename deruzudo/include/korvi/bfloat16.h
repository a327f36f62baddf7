// bfloat16: the upper half of an IEEE float32. Conversions from float round to
// nearest, ties to even; NaN stays NaN (quietened, sign kept).
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>

namespace korvi {

struct bfloat16 {
  uint16_t bits = 0;

  constexpr bfloat16() = default;
  bfloat16(float f) : bits(round_from_float(f)) {}  // NOLINT: implicit on purpose, like float
  static constexpr bfloat16 from_bits(uint16_t b) {
    bfloat16 r;
    r.bits = b;
    return r;
  }

  operator float() const {  // NOLINT
    uint32_t u = static_cast<uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  }

  static uint16_t round_from_float(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    if ((u & 0x7fffffffu) > 0x7f800000u)  // NaN: keep sign, force a quiet payload bit
      return static_cast<uint16_t>((u >> 16) | 0x0040u);
    uint32_t lsb = (u >> 16) & 1u;
    u += 0x7fffu + lsb;
    return static_cast<uint16_t>(u >> 16);
  }
};

static_assert(sizeof(bfloat16) == 2, "bfloat16 must be two bytes");

}  // namespace korvi
