/*
 * Lets long loops stop early. A registered checker is polled at interrupt points, and Interrupted
 * is thrown when the checker returns true. parallel_for_interruptible cuts a range into blocks and
 * polls between them, so a stop takes effect at block boundaries.
 */
#include "korvi/interrupt.h"

#include <algorithm>
#include <atomic>

#include "korvi/parallel.h"

namespace korvi {

namespace {
std::atomic<InterruptChecker> g_checker{nullptr};
}

InterruptChecker set_interrupt_checker(InterruptChecker checker) { return g_checker.exchange(checker); }

void interrupt_point() {
  // Polling is skipped inside a parallel region, so an Interrupted exception is never thrown from
  // a worker.
  if (in_parallel_region()) return;
  const InterruptChecker c = g_checker.load(std::memory_order_acquire);
  if (c && c()) throw Interrupted();
}

void parallel_for_interruptible(int64_t begin, int64_t end, int64_t grain, int64_t block,
                                const std::function<void(int64_t, int64_t)>& f) {
  // A range no longer than one block, or a non-positive block size, runs as a single parallel_for
  // with no polling.
  if (end - begin <= block || block <= 0) {
    parallel_for(begin, end, grain, f);
    return;
  }
  for (int64_t b = begin; b < end;) {
    const int64_t e = end - b > block ? b + block : end;
    parallel_for(b, e, grain, f);
    b = e;
    // Example: begin 0, end 250, block 100 runs [0,100), [100,200) and [200,250), polling after
    // the first two blocks only.
    if (b < end) interrupt_point();
  }
}

}  // namespace korvi
