// Host blocks of 64 KiB and more, kept for reuse.
//
// A freed block of that size goes back to the C library, which then either
// unmaps it or trims the heap: the next tensor of that size faults in every
// page again (and, on a virtual machine, the host faults them in too), which
// costs more than the kernel that fills it. glibc's own thresholds move with
// what the process frees (its mmap threshold rises to the largest freed
// block, its trim threshold to twice that), so a loop making one 800 KB
// result per call faulted in all of its pages on most calls, at 20-40 times
// the cost of the add that filled them. Blocks from here are mapped by us,
// aligned to huge pages when they are large enough to use them, and kept
// after release in a bounded cache (small blocks apart from large ones) so
// the next request of a similar size gets memory that is already present.
#pragma once
#include <cstddef>

namespace korvi::block_cache {

// Requests below this go to the C library (which keeps them in its heap).
constexpr size_t kMinBytes = size_t(64) << 10;

struct Block {
  void* data = nullptr;   // nullptr when the system has no memory to give
  size_t capacity = 0;    // what release() must be given back
  bool zeroed = false;    // fresh from the system: every byte is zero
};

// A block of at least nbytes (nbytes >= kMinBytes), aligned to 4096 bytes.
Block acquire(size_t nbytes);
// Returns a block from acquire(); it is cached or unmapped.
void release(void* data, size_t capacity) noexcept;

// Bytes held in the cache now (not in use by any tensor).
size_t cached_bytes();
// Unmaps every cached block.
void clear();

}  // namespace korvi::block_cache
