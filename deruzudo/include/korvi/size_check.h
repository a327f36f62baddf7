// Size arithmetic of the core library, in one place. Element counts, byte
// counts and view extents are products of numbers that come from callers
// (shapes, strides, offsets); computed in plain 64-bit arithmetic they wrap
// and a huge request turns into a tiny allocation or a view that passes its
// bounds check. Every allocation and every view check goes through these
// functions, which compute in 128 bits and refuse what does not fit:
//  - an element count beyond int64: ValueError "... has too many elements";
//  - a byte count the allocator cannot give: Error (RuntimeError)
//    "cannot allocate N bytes", N the exact number asked for;
//  - a view reaching outside its storage: IndexError;
//  - a stride whose byte value leaves int64: ValueError.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korvi {

using IntVec = std::vector<int64_t>;

// The largest block Storage::allocate asks the system for. Pointers into a
// block are offset by byte counts held in int64, and the allocator pads each
// block, so sizes stay well below 2^63.
constexpr int64_t kMaxAllocBytes = int64_t(1) << 62;

// Decimal text of a 128-bit count (byte counts that overflowed int64).
std::string u128_to_string(unsigned __int128 v);

// Throws "cannot allocate N bytes" (korvi::Error).
[[noreturn]] void raise_cannot_allocate(unsigned __int128 nbytes);

// n elements of itemsize bytes, checked against kMaxAllocBytes.
int64_t checked_nbytes(int64_t n, int64_t itemsize);

// Bytes of a contiguous block of `shape`; refuses negative extents, element
// counts beyond int64 and byte counts beyond kMaxAllocBytes.
int64_t shape_nbytes(const IntVec& shape, int64_t itemsize);

// The reach of a strided view relative to its first element, in elements:
// the lowest (<= 0) and highest (>= 0) element offsets reached. `empty` when
// the view has no element (then lo == hi == 0). Refuses shapes and strides of
// different length, negative extents, element counts beyond int64, strides
// whose byte value leaves int64, and reaches beyond int64 bytes.
struct ViewExtent {
  int64_t lo = 0;
  int64_t hi = 0;
  bool empty = false;
};
ViewExtent view_extent(const IntVec& shape, const IntVec& strides, int64_t itemsize, const char* op);

// Elements a fresh storage needs so that (shape, strides >= 0, offset) fits.
int64_t strided_storage_elements(const IntVec& shape, const IntVec& strides, int64_t offset, int64_t itemsize,
                                 const char* op);

// A stride in bytes; the view checks guarantee it fits for every view that
// exists, this re-checks for callers that see foreign strides.
int64_t byte_stride(int64_t stride, int64_t itemsize);

// True when two different indices of (shape, strides) reach the same
// element: a broadcast view (a stride of 0) or any other self-overlapping
// layout. Negative strides count by their magnitude.
bool view_elements_overlap(const IntVec& shape, const IntVec& strides);

}  // namespace korvi
