// A fixed pool of worker threads, started on first use.
//
// A region is cut into a few chunks per thread, in one slice of chunks per
// participating thread. Each thread claims the chunks of its own slice from
// an atomic counter, then helps with the others' slices, so nobody waits on a
// lock to get work, a thread that starts late (asleep, preempted) simply
// takes fewer chunks, and on a quiet machine a loop called again over the
// same data runs each part on the core whose cache already holds it.
//
// Waking a sleeping thread costs tens of microseconds on a virtual machine,
// more than a whole kernel over 100K elements. So workers spin for a short
// while after each region before they sleep on a futex, and the caller spins
// before it sleeps waiting for the last chunk: back-to-back kernels then start
// and finish without a system call. Spinning is bounded, so an idle process
// sleeps and leaves the cores to BLAS and to other processes.
//
// The region's description lives in the pool. Its state counts region
// openings and closings (odd while a region is open). A worker joins a region by
// writing its number into its own slot and then checking that the region is
// still open; the caller closes the region once every chunk is claimed and
// waits for each worker that joined to mark it done before it returns, so no
// worker reads a region's fields after its caller has moved on. Each worker
// writes only its own cache line, so joining costs no contended atomic.
//
// A detached region (run_detached) hands its joiners a reference to a piece of
// work instead of chunks: a worker takes its reference, marks the region done
// and only then runs its part, outside the region. The caller waits for the
// joiners' references, not for their parts, so one that the system stops in
// the middle of its part holds nobody up; the work decides itself what of a
// worker's part it still needs. Such a worker is not in the pool's loop while
// it runs (it claims nothing from the slots, whose counters belong to later
// regions), and one that wakes the workers of a later region passes the
// wake-up on to its own two. A fork waits for detached parts to end (one may
// hold a lock the child would need), and so does the process's exit.
#include "korvi/parallel.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block_cache.h"
#include "korvi/ops/linalg.h"

namespace korvi {

namespace {

thread_local bool t_in_parallel = false;

// How long an idle worker spins for the next region before it sleeps, and how
// long the caller spins for the last chunks before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(100);
// Chunks per participating thread: enough to even out a late start.
constexpr int64_t kChunksPerThread = 4;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex words are plain 32-bit integers");

// Until when (steady-clock nanoseconds) idle workers keep spinning past
// kSpinTime: set by keep_workers_spinning, read every 64 spins.
std::atomic<int64_t> g_spin_until_ns{0};
// The longest extra spin keep_workers_spinning grants.
constexpr int64_t kMaxLingerMicroseconds = 1000;

// Workers running their part of a detached region.
std::atomic<int> g_detached_running{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Spins until pred() holds or the spin time is over (and, with `linger`,
// g_spin_until_ns has passed too); true when pred() held.
template <typename Pred>
bool spin_until(Pred pred, bool linger = false) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0;; ++i) {
    if (pred()) return true;
    cpu_relax();
    if ((i & 63u) == 63u) {
      const auto now = std::chrono::steady_clock::now();
      if (now - start > kSpinTime &&
          (!linger || std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() >
                          g_spin_until_ns.load(std::memory_order_relaxed)))
        return false;
    }
  }
}

// The CPUs this thread may run on, in order.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// One thread per CPU the process may use; without an affinity mask to go by,
// one per hardware thread (and then no placement).
int pool_size(const std::vector<int>& cpus) {
  if (!cpus.empty()) return static_cast<int>(cpus.size());
  const unsigned h = std::thread::hardware_concurrency();
  return h ? static_cast<int>(h) : 1;
}

// The thread count OMP_NUM_THREADS asks for, read the way torch and the BLAS
// libraries read it: a positive integer, or a comma list whose first entry
// is the outermost level's count. 0 when it is unset or anything else.
int env_num_threads() {
  const char* s = std::getenv("OMP_NUM_THREADS");
  if (s == nullptr) return 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (blank(*s)) ++s;
  long long v = 0;
  bool digits = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    digits = true;
    v = std::min<long long>(v * 10 + (*s - '0'), INT_MAX);
  }
  while (blank(*s)) ++s;
  if (!digits || v < 1 || (*s != '\0' && *s != ',')) return 0;
  return static_cast<int>(v);
}

// The pool's starting thread count: OMP_NUM_THREADS when it is valid, held to
// the CPUs the process may use (as OpenBLAS holds it), and those CPUs
// otherwise.
int initial_threads(int cores) {
  const int asked = env_num_threads();
  return asked > 0 ? std::min(asked, cores) : cores;
}

class Pool {
 public:
  Pool() : Pool(allowed_cpus()) {}
  explicit Pool(std::vector<int> cpus)
      : cores_(pool_size(cpus)),
        num_threads_(initial_threads(cores_)),
        slots_(new Slot[static_cast<size_t>(cores_)]),
        cpus_(std::move(cpus)),
        handles_(new pthread_t[static_cast<size_t>(cores_)]),
        home_(static_cast<size_t>(cores_), -1) {}

  int threads() const { return num_threads_.load(std::memory_order_relaxed); }
  void set_threads(int n) { num_threads_.store(std::clamp(n, 1, cores_), std::memory_order_relaxed); }

  // False when another thread holds the pool: the caller then runs serially
  // instead of queueing behind it.
  bool run(int64_t begin, int64_t end, int64_t grain, detail::RangeFn f) {
    const int64_t total = end - begin;
    const int64_t max_chunks = total / grain;
    const int threads = this->threads();
    if (threads <= 1 || max_chunks <= 1) return false;
    std::unique_lock<std::mutex> submit(submit_mu_, std::try_to_lock);
    if (!submit.owns_lock()) return false;
    const int participants = static_cast<int>(std::min<int64_t>(threads, max_chunks));
    ensure_workers(participants - 1);
    place_workers(threads == cores_);

    const int64_t nchunks = std::min<int64_t>(max_chunks, participants * kChunksPerThread);
    region_.fn = f;
    region_.detached = false;
    region_.begin = begin;
    region_.end = end;
    region_.chunk = (total + nchunks - 1) / nchunks;
    region_.participants = participants;
    for (int i = 0; i < participants; ++i) {
      slots_[i].next.store(i * nchunks / participants, std::memory_order_relaxed);
      slots_[i].end = (i + 1) * nchunks / participants;
    }
    error_ = nullptr;
    const uint32_t g = gen_of(region_.state.load(std::memory_order_relaxed)) + 1;
    region_.state.store(make_state(g, participants), std::memory_order_seq_cst);  // open
    wake_worker(0);

    t_in_parallel = true;
    run_chunks(0);
    t_in_parallel = false;

    close(g, participants);
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    submit.unlock();
    if (error) std::rethrow_exception(error);
    return true;
  }

  bool run_detached(int participants, const std::shared_ptr<detail::DetachedWork>& work) {
    const int threads = this->threads();
    participants = std::min(participants, threads);
    if (participants <= 1) return false;
    std::unique_lock<std::mutex> submit(submit_mu_, std::try_to_lock);
    if (!submit.owns_lock()) return false;
    ensure_workers(participants - 1);
    place_workers(threads == cores_);
    region_.detached = true;
    region_.participants = participants;
    job_ = work;
    const uint32_t g = gen_of(region_.state.load(std::memory_order_relaxed)) + 1;
    region_.state.store(make_state(g, participants), std::memory_order_seq_cst);  // open
    wake_worker(0);
    std::exception_ptr error;
    t_in_parallel = true;
    try {
      work->run(true);
    } catch (...) {
      error = std::current_exception();
    }
    t_in_parallel = false;
    close(g, participants);
    job_.reset();
    submit.unlock();
    if (error) std::rethrow_exception(error);
    return true;
  }

 private:
  // Closes region g and waits for every worker that joined it; one that had
  // not joined by now sees it closed and never touches its fields.
  void close(uint32_t g, int participants) {
    region_.state.store(make_state(g + 1, participants), std::memory_order_seq_cst);  // closed: no new joiners
    for (int id = 0; id + 1 < participants; ++id) {
      Slot& w = slots_[id + 1];
      if (w.joined.load(std::memory_order_seq_cst) != g) continue;
      if (spin_until([&] { return w.done.load(std::memory_order_acquire) == g; })) continue;
      caller_waiting_.store(1, std::memory_order_seq_cst);
      for (uint32_t d; (d = w.done.load(std::memory_order_seq_cst)) != g;) futex_wait(&w.done, d);
      caller_waiting_.store(0, std::memory_order_relaxed);
    }
  }

  // One participant's share of a region, and (for a worker) its hand-shake
  // with the caller, on a cache line of its own: a thread claims chunks from
  // its own slice first, so nobody contends for one counter, and the same
  // thread gets the same part of the same loop call after call (its data is
  // still in that core's cache). Then it takes what is left in the others'
  // slices, so a late or descheduled thread holds nobody up.
  struct alignas(64) Slot {
    std::atomic<int64_t> next{0};  // next chunk to claim in this slice
    int64_t end = 0;               // end of the slice (chunk index)
    std::atomic<uint32_t> joined{0};  // the last region this worker joined
    std::atomic<uint32_t> done{0};    // the last region this worker finished
    std::atomic<uint32_t> sleeping{0};  // 1 while this worker may sleep on `wake`
    std::atomic<uint32_t> wake{0};      // bumped to wake this worker
    std::atomic<uint32_t> detached{0};  // 1 while this worker runs a detached part
  };

  void run_chunk(int64_t c) {
    const int64_t b = region_.begin + c * region_.chunk;
    const int64_t e = std::min(region_.end, b + region_.chunk);
    if (b >= e) return;
    try {
      region_.fn(b, e);
    } catch (...) {
      std::lock_guard<std::mutex> g(error_mu_);
      if (!error_) error_ = std::current_exception();
    }
  }

  void run_chunks(int self) {
    const int n = region_.participants;
    for (int k = 0; k < n; ++k) {
      Slot& s = slots_[(self + k) % n];
      // A plain load first: an exhausted slice costs no write to its line.
      while (s.next.load(std::memory_order_relaxed) < s.end) {
        const int64_t c = s.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= s.end) break;
        run_chunk(c);
      }
    }
  }

  // Waking a sleeping thread is a system call that costs its caller about
  // ten microseconds per thread on a virtual machine. So the caller wakes
  // worker 0 only, and every worker that joins a region wakes up to two more:
  // the wake-ups spread as a binary tree (worker i wakes 2i + 1 and 2i + 2)
  // while the caller is already at work, and only the region's participants
  // are woken.
  void wake_worker(int id) {
    if (id + 1 >= region_.participants) return;
    Slot& w = slots_[id + 1];
    if (w.detached.load(std::memory_order_seq_cst) != 0) {
      // Busy elsewhere: it would pass the wake-up on only once it is back.
      wake_worker(2 * id + 1);
      wake_worker(2 * id + 2);
      return;
    }
    if (w.sleeping.load(std::memory_order_seq_cst) == 0) return;
    w.wake.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&w.wake, 1);
  }

  void ensure_workers(int n) {
    while (workers_ < n) {
      const int id = workers_++;
      std::thread t([this, id] { worker_main(id); });
      handles_[id] = t.native_handle();
      t.detach();
      if (pinned_) {
        home_[id] = free_cpu(sched_getcpu());
        pin(id, home_[id]);
      } else if (caller_cpu_ >= 0) {
        keep_off(id, caller_cpu_);
      }
    }
  }

  // Where the workers run. A pool that uses every CPU the process may use
  // gives each worker a CPU of its own and leaves one to the caller: left
  // to itself, the scheduler of a virtual machine packs threads that wake
  // together onto a few CPUs (which then take turns running them, so a
  // region lasts several times as long), and a worker that moves loses the
  // part of the data its cache held. The caller is never pinned; a caller
  // found on a worker's CPU swaps that worker onto the free one, so the
  // check costs one getcpu per region and a system call only after the
  // caller moved. A pool set to fewer threads unpins its workers (several
  // such processes would otherwise crowd onto the same few CPUs) but keeps
  // them off the caller's CPU: when every CPU is busy (another library's
  // spinning threads), a woken worker was placed on the caller's CPU and
  // took it from the caller, so the two ran in turns on one CPU (right
  // after numpy's product on 8 CPUs, a float64 448^3 product on 2 threads
  // took 1.1-2.2 times as long as on 1).
  void place_workers(bool want) {
    if (cpus_.empty()) want = false;
    if (want != pinned_) {
      pinned_ = want;
      std::fill(home_.begin(), home_.end(), -1);
      const int here = sched_getcpu();
      for (int id = 0; id < workers_; ++id) {
        if (want) home_[id] = free_cpu(here, id);
        pin(id, want ? home_[id] : -1);
      }
      caller_cpu_ = -1;
    }
    if (cpus_.empty()) return;
    const int here = sched_getcpu();
    if (here == caller_cpu_) return;
    caller_cpu_ = here;
    if (!pinned_) {
      for (int id = 0; id < workers_; ++id) keep_off(id, here);
      return;
    }
    for (int id = 0; id < workers_; ++id) {
      if (home_[id] != here) continue;
      home_[id] = free_cpu(here, id);
      pin(id, home_[id]);
      break;
    }
  }

  // A CPU no worker but `except` has as its home and that is not `avoid`
  // (the caller's); `avoid` itself when nothing else is left.
  int free_cpu(int avoid, int except = -1) const {
    for (int c : cpus_) {
      if (c == avoid) continue;
      bool taken = false;
      for (int id = 0; id < workers_ && !taken; ++id) taken = id != except && home_[id] == c;
      if (!taken) return c;
    }
    return avoid;
  }

  // Lets worker `id` run on any CPU it may but `cpu` (on any, when that is
  // the only one).
  void keep_off(int id, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    for (int c : cpus_) {
      if (c == cpu) continue;
      CPU_SET(c, &set);
      ++n;
    }
    if (n == 0) return pin(id, -1);
    pthread_setaffinity_np(handles_[id], sizeof set, &set);
  }

  // Binds worker `id` to `cpu`, or lets it run anywhere it may (cpu < 0).
  void pin(int id, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
      CPU_SET(cpu, &set);
    } else {
      for (int c : cpus_) CPU_SET(c, &set);
    }
    pthread_setaffinity_np(handles_[id], sizeof set, &set);
  }

  void worker_main(int id) {
    t_in_parallel = true;
    Slot& self = slots_[id + 1];
    uint64_t seen = region_.state.load(std::memory_order_acquire);
    for (;;) {
      uint64_t s = seen;
      if (!spin_until([&] { return (s = region_.state.load(std::memory_order_acquire)) != seen; }, true)) {
        // Whoever opens a region after `sleeping` is set sees it set and
        // bumps `wake` before waking us, so the wait cannot miss it.
        const uint32_t w = self.wake.load(std::memory_order_seq_cst);
        self.sleeping.store(1, std::memory_order_seq_cst);
        while ((s = region_.state.load(std::memory_order_seq_cst)) == seen) futex_wait(&self.wake, w);
        self.sleeping.store(0, std::memory_order_relaxed);
      }
      seen = s;
      const uint32_t g = gen_of(s);
      // A region that has closed already, or one with no part for us.
      if (!(g & 1u) || id + 1 >= participants_of(s)) continue;
      self.joined.store(g, std::memory_order_seq_cst);
      // The region's fields belong to region g only while it is still open.
      if (region_.state.load(std::memory_order_seq_cst) == s) {
        wake_worker(2 * id + 1);
        wake_worker(2 * id + 2);
        if (region_.detached) {
          std::shared_ptr<detail::DetachedWork> work = job_;
          g_detached_running.fetch_add(1, std::memory_order_seq_cst);
          self.detached.store(1, std::memory_order_seq_cst);
          finish(self, g);  // from here on the caller may return
          try {
            work->run(false);
          } catch (...) {
            // The caller redoes whatever a worker's part left unfinished.
          }
          work.reset();
          self.detached.store(0, std::memory_order_seq_cst);
          g_detached_running.fetch_sub(1, std::memory_order_seq_cst);
          continue;
        }
        run_chunks(id + 1);
      }
      finish(self, g);
    }
  }

  void finish(Slot& self, uint32_t g) {
    self.done.store(g, std::memory_order_seq_cst);
    if (caller_waiting_.load(std::memory_order_seq_cst) != 0) futex_wake(&self.done, 1);
  }

  const int cores_;
  std::atomic<int> num_threads_;
  std::mutex submit_mu_;  // one region at a time
  int workers_ = 0;

  std::exception_ptr error_;
  std::mutex error_mu_;
  // Slot 0 is the caller's, slot i + 1 worker i's.
  std::unique_ptr<Slot[]> slots_;

  // The region, on one cache line: a worker that sees it open reads its
  // description with the same cache miss. `state` holds the region's number
  // (odd while it is open) and its participant count, so a worker that has
  // no part in it does not even join.
  struct alignas(64) Region {
    std::atomic<uint64_t> state{0};
    detail::RangeFn fn{};
    int64_t begin = 0, end = 0, chunk = 1;
    int participants = 0;
    bool detached = false;  // a detached region: joiners take job_
  };
  static_assert(sizeof(Region) == 64, "the region's description fits one cache line");
  static uint64_t make_state(uint32_t gen, int participants) {
    return static_cast<uint64_t>(participants) << 32 | gen;
  }
  static uint32_t gen_of(uint64_t state) { return static_cast<uint32_t>(state); }
  static int participants_of(uint64_t state) { return static_cast<int>(state >> 32); }
  Region region_;
  std::shared_ptr<detail::DetachedWork> job_;  // a detached region's work, while it is open
  alignas(64) std::atomic<uint32_t> caller_waiting_{0};

  // Placement, touched only under submit_mu_.
  std::vector<int> cpus_;                  // the CPUs the process may use
  std::unique_ptr<pthread_t[]> handles_;   // handles_[i]: worker i's thread
  std::vector<int> home_;                  // home_[i]: worker i's CPU while pinned
  bool pinned_ = false;
  int caller_cpu_ = -1;                    // the caller's CPU at the last check
};

// Never destroyed: detached workers may still run while statics are torn down.
std::atomic<Pool*> g_pool{nullptr};
std::once_flag g_pool_once;

// A child made by fork() has none of the parent's workers (and perhaps a lock
// held by one of them); it starts over with a fresh pool.
void reset_pool_in_child() {
  g_detached_running.store(0);
  g_pool.store(new Pool());
}

void wait_for_detached() { detail::wait_detached(); }

// Registered at the first detached region. Handlers registered later run
// first before a fork, so the block cache's (which locks it, and which a
// finishing detached part may need to free its memory) is registered first.
void watch_detached() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)block_cache::cached_bytes();
    pthread_atfork(&wait_for_detached, nullptr, nullptr);
    std::atexit(&wait_for_detached);
  });
}

Pool& pool() {
  std::call_once(g_pool_once, [] {
    Pool* p = new Pool();
    g_pool.store(p);
    // OpenBLAS sized its own threads when it loaded (from the same variable
    // when it is set); from here on it follows the pool's count.
    sync_blas_threads(p->threads());
    pthread_atfork(nullptr, nullptr, &reset_pool_in_child);
  });
  return *g_pool.load(std::memory_order_acquire);
}

}  // namespace

int get_num_threads() { return pool().threads(); }
void set_num_threads(int n) {
  Pool& p = pool();
  p.set_threads(n);
  sync_blas_threads(p.threads());
}
bool in_parallel_region() { return t_in_parallel; }

void keep_workers_spinning(int64_t microseconds) {
  const int64_t until = now_ns() + std::clamp<int64_t>(microseconds, 0, kMaxLingerMicroseconds) * 1000;
  int64_t cur = g_spin_until_ns.load(std::memory_order_relaxed);
  while (cur < until && !g_spin_until_ns.compare_exchange_weak(cur, until, std::memory_order_relaxed)) {
  }
}

namespace detail {

void parallel_run(int64_t begin, int64_t end, int64_t grain, RangeFn f) {
  if (begin >= end) return;
  if (grain < 1) grain = 1;
  if (t_in_parallel || end - begin < 2 * grain || !pool().run(begin, end, grain, f)) f(begin, end);
}

bool run_detached(int threads, const std::shared_ptr<DetachedWork>& work) {
  if (t_in_parallel || threads < 2) return false;
  watch_detached();
  return pool().run_detached(threads, work);
}

void wait_detached() {
  for (unsigned i = 0; g_detached_running.load(std::memory_order_seq_cst) != 0; ++i) {
    if (i < 1000) {
      cpu_relax();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

}  // namespace detail

}  // namespace korvi
