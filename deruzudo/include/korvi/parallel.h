// A small process-wide thread pool for element loops. Outer loops only: a
// parallel_for inside a parallel region runs serially, and BLAS is never called
// from inside one.
#pragma once
#include <cstdint>
#include <functional>

namespace korvi {

// Elements below which a loop stays on the calling thread.
constexpr int64_t kParallelGrain = 32768;

int get_num_threads();
void set_num_threads(int n);  // clamped to [1, cores]
bool in_parallel_region();

// Runs f(begin_i, end_i) over a split of [begin, end); serial when the range is
// below `grain`, when one thread is configured, or inside a parallel region.
void parallel_for(int64_t begin, int64_t end, int64_t grain,
                  const std::function<void(int64_t, int64_t)>& f);

}  // namespace korvi
