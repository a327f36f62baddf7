/*
 * Detects once, on first call, which vector extensions the x86-64 CPU supports, and returns that
 * same cached result afterwards; other targets set no flag here.
 */
#include "korvi/cpu_features.h"

namespace korvi::cpu {

const Features& features() {
  static const Features f = [] {
    Features r;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    r.avx2 = __builtin_cpu_supports("avx2") != 0;
    r.fma = __builtin_cpu_supports("fma") != 0;
    // avx512 holds only when all four subsets are present, so callers may rely on each.
    r.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#endif
    return r;
  }();
  return f;
}

}  // namespace korvi::cpu
