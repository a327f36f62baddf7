// The thread pool: every index is visited exactly once whatever the grain and
// thread count, errors reach the caller, nested and concurrent callers run
// serially instead of deadlocking, and the grain follows the traffic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvi/parallel.h"
#include "test_harness.h"

using namespace korvi;

// Each index of [begin, end) counted once, by chunks of at least `grain`
// (the last may be shorter only when the loop ran serially).
static bool covers_once(int64_t begin, int64_t end, int64_t grain) {
  std::vector<std::atomic<int>> seen(static_cast<size_t>(end - begin));
  std::atomic<bool> ok{true};
  parallel_for(begin, end, grain, [&](int64_t b, int64_t e) {
    if (b < begin || e > end || b >= e) ok = false;
    for (int64_t i = b; i < e; ++i) seen[i - begin].fetch_add(1);
  });
  for (auto& s : seen)
    if (s.load() != 1) return false;
  return ok.load();
}

int main() {
  const int cores = get_num_threads();
  for (int threads : {1, 2, 3, cores}) {
    set_num_threads(threads);
    EXPECT(get_num_threads() == std::min(threads, cores));
    for (int64_t grain : {1, 7, 1000, 40000})
      for (int64_t n : {1, 2, 999, 100000, 1000003}) EXPECT(covers_once(-5, n - 5, grain));
  }
  set_num_threads(cores);

  // Back-to-back regions of very different sizes reuse the same workers.
  for (int round = 0; round < 2000; ++round) EXPECT(covers_once(0, 64 + (round % 7) * 1000, 16));

  // Regions after the workers have gone to sleep: they wake each other, and
  // a region with fewer chunks than threads wakes only its participants.
  for (int threads : {2, 3, cores}) {
    set_num_threads(threads);
    for (int64_t n : {int64_t{40}, int64_t{100000}}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT(covers_once(0, n, 16));
    }
  }
  set_num_threads(cores);

  // The first error reaches the caller after every chunk is done; the pool
  // keeps working afterwards.
  std::atomic<int64_t> done{0};
  EXPECT(throws<std::runtime_error>([&] {
    parallel_for(0, 1 << 20, 1024, [&](int64_t b, int64_t e) {
      done += e - b;
      if (b == 0) throw std::runtime_error("chunk failed");
    });
  }));
  EXPECT(done.load() == (1 << 20));
  EXPECT(covers_once(0, 1 << 20, 1024));

  // Nested regions run serially on the thread that meets them.
  std::atomic<int64_t> inner{0};
  parallel_for(0, 64, 1, [&](int64_t b, int64_t e) {
    EXPECT(in_parallel_region());
    for (int64_t i = b; i < e; ++i)
      parallel_for(0, 1000, 1, [&](int64_t ib, int64_t ie) { inner += ie - ib; });
  });
  EXPECT(inner.load() == 64 * 1000);
  EXPECT(!in_parallel_region());

  // Callers on several threads at once: one holds the pool, the others run
  // their loops themselves.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        if (!covers_once(0, 50000, 100)) ++failures;
    });
  for (auto& t : callers) t.join();
  EXPECT(failures.load() == 0);

  // Grain from traffic: 32 KB per chunk for memory-bound loops, less for
  // costlier work, never below one item.
  EXPECT(parallel_grain(24, Cost::Memory) == (kParallelBytes + 23) / 24);
  EXPECT(parallel_grain(8, Cost::Transcendental) < parallel_grain(8, Cost::Memory));
  EXPECT(parallel_grain(1 << 30, Cost::Heavy) == 1);
  EXPECT(parallel_grain(0, Cost::Memory) == kParallelBytes);

  return test_exit_code("test_parallel");
}
