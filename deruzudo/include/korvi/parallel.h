// A small process-wide thread pool for element loops. Outer loops only: a
// parallel_for inside a parallel region runs serially, and BLAS is never called
// from inside one.
//
// Deciding whether to thread: a chunk of work should be worth at least waking
// a thread, which on this pool is about as much as streaming kParallelBytes
// through one core. `parallel_grain(bytes_per_item, cost)` turns that into an
// item count: bytes_per_item is the memory traffic of one item (all operands,
// read and written), cost how much work each byte carries. So an add over
// float64 (24 bytes an element) threads from about 1,400 elements, an exp over
// float32 (8 bytes, Transcendental) from about 1,000.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvi {

// Elements below which a loop stays on the calling thread when its caller
// knows nothing better (an element of a few bytes, memory-bound work).
constexpr int64_t kParallelGrain = 32768;

// Memory traffic that one chunk of a memory-bound loop should at least carry.
constexpr int64_t kParallelBytes = 32 * 1024;

// Work per byte moved, relative to streaming memory (copies, add, compare).
enum class Cost : int64_t {
  Memory = 1,          // copy, add, mul, compare, cast
  Arithmetic = 2,      // division, sqrt, abs of complex, polynomial helpers
  Transcendental = 4,  // exp, log, tanh, sigmoid, sin, pow
  Heavy = 16,          // per-item loops of tens of operations (erf, lgamma, small rows)
};

// Items per chunk for a loop moving `bytes_per_item` bytes per item at `cost`.
constexpr int64_t parallel_grain(int64_t bytes_per_item, Cost cost) {
  const int64_t work = std::max<int64_t>(1, bytes_per_item) * static_cast<int64_t>(cost);
  return std::max<int64_t>(1, (kParallelBytes + work - 1) / work);
}

// Items per chunk for a loop whose items each carry `elements` elements of
// memory-bound work: kParallelGrain elements a chunk, at least one item.
constexpr int64_t grain_for(int64_t elements) {
  return std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(1, elements));
}

// A loop layer that knows its operands' item sizes (the element loops, the
// flat whole-tensor loops) takes a Cost rather than a grain and turns it into
// items with parallel_grain once it knows how many bytes an item moves.

// The configured thread count: the pool's threads (the caller included),
// which is also OpenBLAS's count outside the products that run it on one
// thread. It starts at OMP_NUM_THREADS when that is a positive integer (the
// first entry of a comma list) and at the number of CPUs the process may use
// otherwise, held to [1, those CPUs].
int get_num_threads();
void set_num_threads(int n);  // clamped to [1, cores]; OpenBLAS follows
bool in_parallel_region();

// Idle workers spin for about 100 us after a region before they sleep. Code
// whose regions are heavy and come with longer serial gaps between them (a
// sequence of matrix products with Python in between) asks them to go on
// spinning until `microseconds` from now (at most 1 ms), so the next region
// starts on awake threads instead of waking each one with a system call.
void keep_workers_spinning(int64_t microseconds);

namespace detail {

// A borrowed callable f(begin, end): no allocation, no ownership.
struct RangeFn {
  void* obj;
  void (*call)(void*, int64_t, int64_t);
  void operator()(int64_t b, int64_t e) const { call(obj, b, e); }
};

void parallel_run(int64_t begin, int64_t end, int64_t grain, RangeFn f);

// Work whose caller does not wait for the workers to finish it: the caller's
// part decides when the whole is done (taking back what a worker has not
// finished), and a worker still running its part afterwards holds the work
// (and whatever the work holds) by its own reference. A worker never reads
// the caller's memory through it unless the work's own protocol says the
// caller waits for that.
struct DetachedWork {
  virtual ~DetachedWork() = default;
  // Runs once on the caller (caller = true) and once on each worker that
  // joins (false). A worker's exception is dropped: the caller's part must
  // not rely on a worker's part finishing.
  virtual void run(bool caller) = 0;
};

// Runs work->run(true) on the calling thread and work->run(false) on up to
// `threads` - 1 workers, and returns once the caller's part has returned and
// every worker that joined holds its reference (not once it finished). False,
// with nothing run, when threads < 2, inside a parallel region, or when
// another thread holds the pool. The caller's exception is rethrown.
bool run_detached(int threads, const std::shared_ptr<DetachedWork>& work);

// Waits until no worker runs detached work (before a fork, at exit, tests).
void wait_detached();

}  // namespace detail

// Runs f(begin_i, end_i) over a split of [begin, end) into chunks of at least
// `grain` items; serial when the range is below 2 * grain, when one thread is
// configured, or inside a parallel region. Chunks are claimed dynamically, so
// a thread that starts late takes fewer of them. The first exception thrown by
// f is rethrown to the caller once every chunk has finished.
template <typename F>
void parallel_for(int64_t begin, int64_t end, int64_t grain, F&& f) {
  if (begin >= end) return;
  using Fn = std::remove_reference_t<F>;
  detail::parallel_run(begin, end, grain,
                       detail::RangeFn{const_cast<void*>(static_cast<const void*>(std::addressof(f))),
                                       [](void* o, int64_t b, int64_t e) { (*static_cast<Fn*>(o))(b, e); }});
}

// The same, with the grain derived from the loop's traffic and cost.
template <typename F>
void parallel_for_cost(int64_t begin, int64_t end, int64_t bytes_per_item, Cost cost, F&& f) {
  parallel_for(begin, end, parallel_grain(bytes_per_item, cost), std::forward<F>(f));
}

}  // namespace korvi
