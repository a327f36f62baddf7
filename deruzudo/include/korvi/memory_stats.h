// Byte counters of the host storage allocator: what tensors hold now and the
// most they have held at once since the process started. Memory wrapped from
// elsewhere (numpy buffers) is not counted; it is not ours.
#pragma once
#include <cstdint>

namespace korvi::memory_stats {

int64_t current_bytes();
int64_t peak_bytes();

// Called by the allocator only.
void record_allocation(int64_t nbytes);
void record_release(int64_t nbytes);

}  // namespace korvi::memory_stats
