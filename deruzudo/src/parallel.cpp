// A fixed pool of worker threads, started on first use. Work is split into one
// contiguous chunk per thread; the calling thread takes the first chunk.
#include "korvi/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvi {

namespace {

thread_local bool t_in_parallel = false;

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
  static Pool& get() {
    static Pool* pool = new Pool();  // never destroyed: workers may outlive static teardown
    return *pool;
  }

  int threads() const { return num_threads_.load(); }
  void set_threads(int n) { num_threads_.store(std::clamp(n, 1, cores_)); }

  void run(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
    const int64_t total = end - begin;
    int nchunks = static_cast<int>(std::min<int64_t>(threads(), (total + grain - 1) / grain));
    if (nchunks <= 1) {
      f(begin, end);
      return;
    }
    std::lock_guard<std::mutex> serial(submit_mu_);  // one parallel region at a time
    ensure_workers(nchunks - 1);
    const int64_t chunk = (total + nchunks - 1) / nchunks;
    std::exception_ptr error;
    std::mutex error_mu;
    std::atomic<int> remaining{nchunks - 1};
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
    {
      std::lock_guard<std::mutex> g(mu_);
      task_ = [&](int c) { body(c); };
      remaining_ = &remaining;
      next_chunk_ = 1;
      chunks_ = nchunks;
      ++generation_;
    }
    cv_.notify_all();
    t_in_parallel = true;
    body(0);
    t_in_parallel = false;
    {
      std::unique_lock<std::mutex> g(mu_);
      done_cv_.wait(g, [&] { return remaining.load() == 0; });
      task_ = nullptr;
      remaining_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  Pool() : cores_(machine_cores()), num_threads_(machine_cores()) {}

  void ensure_workers(int n) {
    while (static_cast<int>(workers_.size()) < n) {
      workers_.emplace_back([this] { worker_main(); });
      workers_.back().detach();
    }
  }

  void worker_main() {
    t_in_parallel = true;
    uint64_t seen = 0;
    for (;;) {
      std::function<void(int)> task;
      int c = -1;
      std::atomic<int>* remaining = nullptr;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return generation_ != seen && next_chunk_ < chunks_; });
        c = next_chunk_++;
        if (next_chunk_ >= chunks_) seen = generation_;
        task = task_;
        remaining = remaining_;
      }
      task(c);
      if (remaining->fetch_sub(1) == 1) {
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
  std::vector<std::thread> workers_;
  std::function<void(int)> task_;
  std::atomic<int>* remaining_ = nullptr;
  int next_chunk_ = 0, chunks_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

int get_num_threads() { return Pool::get().threads(); }
void set_num_threads(int n) { Pool::get().set_threads(n); }
bool in_parallel_region() { return t_in_parallel; }

void parallel_for(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  if (begin >= end) return;
  if (grain < 1) grain = 1;
  if (t_in_parallel || end - begin < grain || get_num_threads() <= 1) {
    f(begin, end);
    return;
  }
  Pool::get().run(begin, end, grain, f);
}

}  // namespace korvi
