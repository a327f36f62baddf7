// The one probe of the processor's instruction sets. The library is built for
// the baseline x86-64 instruction set; loops that gain from wider vectors are
// compiled a second time for AVX2 (KORVI_TARGET_AVX2) and picked at run time
// with these answers, so the library runs on any x86-64.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVI_X86_CLONES 1
#define KORVI_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace korvi::cpu {

struct Features {
  bool avx2 = false;
  bool fma = false;
  // AVX-512 with the subsets the vector kernels use (F, DQ, VL, BW).
  bool avx512 = false;
};

// Probed once, on first use.
const Features& features();

inline bool has_avx2() {
  static const bool v = features().avx2;
  return v;
}
inline bool has_fma() { return features().fma; }
inline bool has_avx512() { return features().avx512; }

}  // namespace korvi::cpu
