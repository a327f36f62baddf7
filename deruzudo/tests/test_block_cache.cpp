// The cache of large blocks: what it gives back is usable memory of the
// asked size, freed blocks are reused, and what it holds stays bounded.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/block_cache.h"
#include "test_harness.h"

namespace bc = korvi::block_cache;

int main() {
  const size_t MiB = size_t(1) << 20;
  bc::clear();

  // Fresh blocks are zero, page aligned and writable to their last byte.
  for (size_t n : {MiB, MiB + 1, 3 * MiB + 4097, 4 * MiB, 9 * MiB + 64}) {
    bc::Block b = bc::acquire(n);
    EXPECT(b.data != nullptr && b.capacity >= n && b.zeroed);
    EXPECT(reinterpret_cast<uintptr_t>(b.data) % 4096 == 0);
    const auto* bytes = static_cast<const unsigned char*>(b.data);
    EXPECT(bytes[0] == 0 && bytes[n - 1] == 0);
    std::memset(b.data, 0xAB, n);
    bc::release(b.data, b.capacity);
  }

  // A freed block comes back for a request of its size or a little smaller,
  // not for a much smaller one, and not twice.
  bc::clear();
  bc::Block a = bc::acquire(8 * MiB);
  void* first = a.data;
  bc::release(a.data, a.capacity);
  EXPECT(bc::cached_bytes() == a.capacity);
  bc::Block small = bc::acquire(2 * MiB);
  EXPECT(small.data != first && small.zeroed);
  bc::Block again = bc::acquire(7 * MiB);
  EXPECT(again.data == first && !again.zeroed && again.capacity == a.capacity);
  bc::Block other = bc::acquire(8 * MiB);
  EXPECT(other.data != first);
  for (bc::Block b : {small, again, other}) bc::release(b.data, b.capacity);

  // Many releases: the cache keeps within its bound and drops the oldest.
  bc::clear();
  std::vector<bc::Block> held;
  for (int i = 0; i < 40; ++i) held.push_back(bc::acquire(16 * MiB));
  for (bc::Block b : held) bc::release(b.data, b.capacity);
  EXPECT(bc::cached_bytes() > 0 && bc::cached_bytes() <= 256 * MiB);
  bc::Block newest = bc::acquire(16 * MiB);
  EXPECT(newest.data == held.back().data);
  bc::release(newest.data, newest.capacity);

  // Small blocks (below a megabyte) are cached too, page aligned, and kept
  // apart: releasing many of them never pushes a large block out.
  bc::clear();
  const size_t KiB = size_t(1) << 10;
  EXPECT(bc::kMinBytes <= 64 * KiB);
  bc::Block large = bc::acquire(8 * MiB);
  void* large_data = large.data;
  bc::release(large.data, large.capacity);
  std::vector<bc::Block> smalls;
  for (int i = 0; i < 40; ++i) smalls.push_back(bc::acquire(100 * KiB + 64 * i));
  for (bc::Block b : smalls) {
    EXPECT(b.data != nullptr && b.capacity >= 100 * KiB && b.capacity < MiB);
    EXPECT(reinterpret_cast<uintptr_t>(b.data) % 4096 == 0);
    std::memset(b.data, 0x5A, b.capacity);
    bc::release(b.data, b.capacity);
  }
  bc::Block reused = bc::acquire(100 * KiB);
  EXPECT(!reused.zeroed && reused.capacity >= 100 * KiB && reused.capacity < MiB);
  bc::Block large_again = bc::acquire(8 * MiB);
  EXPECT(large_again.data == large_data);
  for (bc::Block b : {reused, large_again}) bc::release(b.data, b.capacity);

  // A block larger than the cache keeps is unmapped at once.
  bc::clear();
  bc::Block big = bc::acquire(200 * MiB);
  EXPECT(big.data != nullptr);
  bc::release(big.data, big.capacity);
  EXPECT(bc::cached_bytes() == 0);

  // A request no machine can give fails cleanly.
  bc::Block none = bc::acquire(size_t(1) << 62);
  EXPECT(none.data == nullptr && none.capacity == 0);

  bc::clear();
  EXPECT(bc::cached_bytes() == 0);
  return test_exit_code("test_block_cache");
}
