// A fixed pool of worker threads, started on first use. A parallel region is
// split into at most one chunk per thread; the calling thread runs the first
// chunk and then helps with any chunk no worker has claimed yet.
//
// Waking a sleeping thread costs tens of microseconds on a virtual machine,
// more than a whole kernel over 100K elements. So workers spin for a short
// while after each region before they sleep, and the caller spins before it
// blocks on the workers: back-to-back kernels then start and finish without a
// futex round trip. Spinning is bounded, so an idle process sleeps.
#include "korvi/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvi {

namespace {

thread_local bool t_in_parallel = false;

constexpr auto kSpinTime = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until pred() holds or the spin time is over; true when pred() held.
template <typename Pred>
bool spin_until(Pred pred) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0;; ++i) {
    if (pred()) return true;
    cpu_relax();
    if ((i & 63u) == 63u && std::chrono::steady_clock::now() - start > kSpinTime) return false;
  }
}

int machine_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned h = std::thread::hardware_concurrency();
  return h ? static_cast<int>(h) : 1;
}

class Pool {
 public:
  Pool() : cores_(machine_cores()), num_threads_(machine_cores()) {}

  int threads() const { return num_threads_.load(); }
  void set_threads(int n) { num_threads_.store(std::clamp(n, 1, cores_)); }

  void run(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
    const int64_t total = end - begin;
    const int nchunks = static_cast<int>(std::min<int64_t>(threads(), (total + grain - 1) / grain));
    if (nchunks <= 1) {
      f(begin, end);
      return;
    }
    std::lock_guard<std::mutex> serial(submit_mu_);  // one parallel region at a time
    ensure_workers(nchunks - 1);
    const int64_t chunk = (total + nchunks - 1) / nchunks;
    std::exception_ptr error;
    std::mutex error_mu;
    std::atomic<int> remaining{nchunks - 1};  // chunks 1.. not yet finished
    auto body = [&](int c) {
      const int64_t b = begin + c * chunk;
      const int64_t e = std::min(end, b + chunk);
      if (b >= e) return;
      try {
        f(b, e);
      } catch (...) {
        std::lock_guard<std::mutex> g(error_mu);
        if (!error) error = std::current_exception();
      }
    };
    std::function<void(int)> task = [&](int c) { body(c); };
    {
      std::lock_guard<std::mutex> g(mu_);
      task_ = &task;
      remaining_ = &remaining;
      next_chunk_ = 1;
      chunks_ = nchunks;
      generation_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    t_in_parallel = true;
    body(0);
    // Help with chunks that no worker has claimed yet.
    for (;;) {
      int c;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (next_chunk_ >= chunks_) break;
        c = next_chunk_++;
      }
      body(c);
      remaining.fetch_sub(1, std::memory_order_acq_rel);
    }
    t_in_parallel = false;
    if (!spin_until([&] { return remaining.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock<std::mutex> g(mu_);
      done_cv_.wait(g, [&] { return remaining.load(std::memory_order_acquire) == 0; });
    }
    {
      // No worker can claim a chunk of this region any more; drop the pointers
      // into this stack frame before it goes.
      std::lock_guard<std::mutex> g(mu_);
      task_ = nullptr;
      remaining_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  void ensure_workers(int n) {
    while (workers_ < n) {
      std::thread([this] { worker_main(); }).detach();
      ++workers_;
    }
  }

  void worker_main() {
    t_in_parallel = true;
    uint64_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; });
      std::function<void(int)>* task = nullptr;
      std::atomic<int>* remaining = nullptr;
      int c = -1;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return generation_.load(std::memory_order_acquire) != seen; });
        seen = generation_.load(std::memory_order_acquire);
        if (next_chunk_ >= chunks_ || !task_) continue;  // this region is fully claimed
        c = next_chunk_++;
        task = task_;
        remaining = remaining_;
      }
      (*task)(c);
      // The region's frame stays alive until `remaining` reaches 0, so this is
      // the last touch of it; the notify goes through the pool's own members.
      if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> g(mu_);
        done_cv_.notify_all();
      }
    }
  }

  const int cores_;
  std::atomic<int> num_threads_;
  std::mutex submit_mu_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  int workers_ = 0;
  std::function<void(int)>* task_ = nullptr;
  std::atomic<int>* remaining_ = nullptr;
  int next_chunk_ = 0, chunks_ = 0;
  std::atomic<uint64_t> generation_{0};
};

// Never destroyed: detached workers may still spin while statics are torn down.
std::atomic<Pool*> g_pool{nullptr};
std::once_flag g_pool_once;

// A child made by fork() has none of the parent's workers (and perhaps a lock
// held by one of them); it starts over with a fresh pool.
void reset_pool_in_child() { g_pool.store(new Pool()); }

Pool& pool() {
  std::call_once(g_pool_once, [] {
    g_pool.store(new Pool());
    pthread_atfork(nullptr, nullptr, &reset_pool_in_child);
  });
  return *g_pool.load();
}

}  // namespace

int get_num_threads() { return pool().threads(); }
void set_num_threads(int n) { pool().set_threads(n); }
bool in_parallel_region() { return t_in_parallel; }

void parallel_for(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  if (begin >= end) return;
  if (grain < 1) grain = 1;
  if (t_in_parallel || end - begin < grain || get_num_threads() <= 1) {
    f(begin, end);
    return;
  }
  pool().run(begin, end, grain, f);
}

}  // namespace korvi
