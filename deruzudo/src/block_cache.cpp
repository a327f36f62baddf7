#include "block_cache.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>

namespace korvi::block_cache {

namespace {

constexpr size_t kPage = size_t(4) << 10;            // 4 KiB
constexpr size_t kSmallGranule = size_t(64) << 10;  // 64 KiB
constexpr size_t kHugePage = size_t(2) << 20;        // 2 MiB
// Blocks from this size are aligned to and rounded to huge pages.
constexpr size_t kHugeFrom = size_t(4) << 20;
// Blocks below this are small: they are kept apart from the large ones, so a
// loop that frees many small tensors never pushes a large block out.
constexpr size_t kLargeFrom = size_t(1) << 20;
// What each cache may hold at once, and the largest block the large one keeps.
constexpr size_t kMaxCachedBytes = size_t(256) << 20;
constexpr size_t kMaxSmallCachedBytes = size_t(16) << 20;
constexpr size_t kMaxCachedBlock = size_t(128) << 20;
constexpr int kSlots = 32;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t capacity_for(size_t nbytes) {
  if (nbytes >= kHugeFrom) return round_up(nbytes, kHugePage);
  return nbytes >= kLargeFrom ? round_up(nbytes, kSmallGranule) : round_up(nbytes, kPage);
}

struct Slot {
  void* data = nullptr;
  size_t capacity = 0;
  uint64_t stamp = 0;  // release order: larger is more recent
};

struct Cache {
  std::mutex lock;
  Slot slots[kSlots];
  size_t bytes = 0;
  uint64_t clock = 0;
  size_t max_bytes = 0;
};

struct Caches {
  Cache small, large;
};

Caches& caches() {
  // Never destroyed: tensors may be released while statics are torn down.
  static Caches* c = [] {
    auto* made = new Caches();
    made->small.max_bytes = kMaxSmallCachedBytes;
    made->large.max_bytes = kMaxCachedBytes;
    // A fork taken while another thread edits a cache must not leave the
    // child with a half-edited table or a lock nobody will release.
    pthread_atfork(
        [] {
          caches().small.lock.lock();
          caches().large.lock.lock();
        },
        [] {
          caches().large.lock.unlock();
          caches().small.lock.unlock();
        },
        [] {
          caches().large.lock.unlock();
          caches().small.lock.unlock();
        });
    return made;
  }();
  return *c;
}

// The cache that holds blocks of `capacity` bytes.
Cache& cache(size_t capacity) { return capacity < kLargeFrom ? caches().small : caches().large; }

void* map_block(size_t capacity) {
  if (capacity < kHugeFrom) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Over-map by one huge page and cut the ends off, so the block starts on a
  // huge-page boundary and every 2 MiB of it can be one huge page.
  const size_t span = capacity + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > begin) munmap(raw, aligned - begin);
  const uintptr_t tail = aligned + capacity;
  if (begin + span > tail) munmap(reinterpret_cast<void*>(tail), begin + span - tail);
#ifdef MADV_HUGEPAGE
  // Streaming kernels over large blocks otherwise spend much of their time on
  // TLB misses (numpy asks the same for its large arrays).
  madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

Block acquire(size_t nbytes) {
  const size_t want = capacity_for(nbytes);
  Block b;
  {
    Cache& c = cache(want);
    std::lock_guard<std::mutex> g(c.lock);
    // The smallest cached block that holds the request without wasting more
    // than a quarter of it; among equals the most recently released (its
    // lines may still be in cache).
    const size_t most = want + want / 4;
    int best = -1;
    for (int i = 0; i < kSlots; ++i) {
      const Slot& s = c.slots[i];
      if (!s.data || s.capacity < want || s.capacity > most) continue;
      if (best < 0 || s.capacity < c.slots[best].capacity ||
          (s.capacity == c.slots[best].capacity && s.stamp > c.slots[best].stamp))
        best = i;
    }
    if (best >= 0) {
      Slot& s = c.slots[best];
      b.data = s.data;
      b.capacity = s.capacity;
      c.bytes -= s.capacity;
      s = Slot{};
      return b;
    }
  }
  b.data = map_block(want);
  b.capacity = b.data ? want : 0;
  b.zeroed = true;
  return b;
}

void release(void* data, size_t capacity) noexcept {
  if (!data) return;
  if (capacity > kMaxCachedBlock) {
    munmap(data, capacity);
    return;
  }
  // Blocks pushed out to make room are unmapped after the lock is released.
  Slot evicted[kSlots];
  int n_evicted = 0;
  {
    Cache& c = cache(capacity);
    std::lock_guard<std::mutex> g(c.lock);
    int free_slot = -1;
    for (int i = 0; i < kSlots && free_slot < 0; ++i)
      if (!c.slots[i].data) free_slot = i;
    while (free_slot < 0 || c.bytes + capacity > c.max_bytes) {
      int oldest = -1;
      for (int i = 0; i < kSlots; ++i)
        if (c.slots[i].data && (oldest < 0 || c.slots[i].stamp < c.slots[oldest].stamp)) oldest = i;
      if (oldest < 0) break;
      evicted[n_evicted++] = c.slots[oldest];
      c.bytes -= c.slots[oldest].capacity;
      c.slots[oldest] = Slot{};
      if (free_slot < 0) free_slot = oldest;
    }
    c.slots[free_slot] = Slot{data, capacity, ++c.clock};
    c.bytes += capacity;
  }
  for (int i = 0; i < n_evicted; ++i) munmap(evicted[i].data, evicted[i].capacity);
}

size_t cached_bytes() {
  size_t total = 0;
  for (Cache* c : {&caches().small, &caches().large}) {
    std::lock_guard<std::mutex> g(c->lock);
    total += c->bytes;
  }
  return total;
}

void clear() {
  for (Cache* c : {&caches().small, &caches().large}) {
    Slot taken[kSlots];
    {
      std::lock_guard<std::mutex> g(c->lock);
      for (int i = 0; i < kSlots; ++i) {
        taken[i] = c->slots[i];
        c->slots[i] = Slot{};
      }
      c->bytes = 0;
    }
    for (const Slot& s : taken)
      if (s.data) munmap(s.data, s.capacity);
  }
}

}  // namespace korvi::block_cache
