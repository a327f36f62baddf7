#include "korvi/size_check.h"

#include <algorithm>
#include <limits>

#include "korvi/error.h"
#include "korvi/shape_text.h"

namespace korvi {

namespace {

constexpr __int128 kInt64Max = std::numeric_limits<int64_t>::max();

std::string op_prefix(const char* op) { return op && *op ? std::string(op) + ": " : std::string(); }

}  // namespace

std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

void raise_cannot_allocate(unsigned __int128 nbytes) {
  RaiseError("cannot allocate " + u128_to_string(nbytes) + " bytes");
}

int64_t shape_numel(const IntVec& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) RaiseValueError("negative extent " + std::to_string(d) + " in shape " + shape_to_string(shape));
    if (__builtin_mul_overflow(n, d, &n))
      RaiseValueError("shape " + shape_to_string(shape) + " has too many elements");
  }
  return n;
}

int64_t checked_nbytes(int64_t n, int64_t itemsize) {
  if (n < 0 || itemsize <= 0) RaiseValueError("checked_nbytes: negative element count or item size");
  const unsigned __int128 bytes = static_cast<unsigned __int128>(n) * static_cast<unsigned __int128>(itemsize);
  if (bytes > static_cast<unsigned __int128>(kMaxAllocBytes)) raise_cannot_allocate(bytes);
  return static_cast<int64_t>(bytes);
}

int64_t shape_nbytes(const IntVec& shape, int64_t itemsize) { return checked_nbytes(shape_numel(shape), itemsize); }

int64_t byte_stride(int64_t stride, int64_t itemsize) {
  int64_t out;
  if (__builtin_mul_overflow(stride, itemsize, &out))
    RaiseValueError("stride " + std::to_string(stride) + " of elements of " + std::to_string(itemsize) +
                    " bytes does not fit in 64 bits as a byte stride");
  return out;
}

namespace {

// Lowest and highest element offset reached, relative to the first element,
// in 128 bits. Each span is below 2^126; the sums stop growing at 2^120 (then
// `exact` is false), so they never overflow.
struct Reach {
  __int128 lo = 0, hi = 0;
  bool exact = true;
};

Reach reach_of(const IntVec& shape, const IntVec& strides) {
  constexpr __int128 kCap = __int128(1) << 120;
  Reach r;
  for (size_t i = 0; i < shape.size(); ++i) {
    const __int128 span = static_cast<__int128>(shape[i] - 1) * strides[i];
    if (span < 0) r.lo += span; else r.hi += span;
    if (r.hi > kCap || r.lo < -kCap) {
      r.exact = false;
      r.hi = std::min(r.hi, kCap);
      r.lo = std::max(r.lo, -kCap);
    }
  }
  return r;
}

void check_same_length(const IntVec& shape, const IntVec& strides, const char* op) {
  if (shape.size() != strides.size())
    RaiseValueError(op_prefix(op) + "shape and strides differ in length (" + std::to_string(shape.size()) +
                    " and " + std::to_string(strides.size()) + ")");
}

}  // namespace

ViewExtent view_extent(const IntVec& shape, const IntVec& strides, int64_t itemsize, const char* op) {
  check_same_length(shape, strides, op);
  ViewExtent ext;
  if (shape_numel(shape) == 0) {
    ext.empty = true;
  } else {
    const Reach r = reach_of(shape, strides);
    if (!r.exact || (r.hi - r.lo + 1) * itemsize > kInt64Max)
      RaiseIndexError(op_prefix(op) + "view of shape " + shape_to_string(shape) + " with strides " +
                      shape_to_string(strides) + " reaches beyond any storage");
    ext.lo = static_cast<int64_t>(r.lo);
    ext.hi = static_cast<int64_t>(r.hi);
  }
  // Every stride must stay a valid byte stride, also where no element is
  // reached (the buffer export and the iterator scale them by the item size).
  for (int64_t s : strides) byte_stride(s, itemsize);
  return ext;
}

int64_t strided_storage_elements(const IntVec& shape, const IntVec& strides, int64_t offset, int64_t itemsize,
                                 const char* op) {
  check_same_length(shape, strides, op);
  if (offset < 0) RaiseValueError(op_prefix(op) + "negative storage offset");
  for (int64_t s : strides)
    if (s < 0) RaiseValueError(op_prefix(op) + "negative stride");
  __int128 elems = offset;
  if (shape_numel(shape) != 0) {
    const Reach r = reach_of(shape, strides);
    if (!r.exact) RaiseError("cannot allocate more than " + u128_to_string(r.hi) + " bytes");
    elems += r.hi + 1;
  }
  const unsigned __int128 bytes = static_cast<unsigned __int128>(elems) * static_cast<unsigned __int128>(itemsize);
  if (bytes > static_cast<unsigned __int128>(kMaxAllocBytes)) raise_cannot_allocate(bytes);
  view_extent(shape, strides, itemsize, op);  // the strides as byte strides
  return static_cast<int64_t>(elems);
}

void check_view_bounds(const IntVec& shape, const IntVec& strides, int64_t offset, int64_t itemsize,
                       int64_t nbytes, const char* op) {
  if (offset < 0) RaiseValueError(op_prefix(op) + "negative storage offset");
  const ViewExtent ext = view_extent(shape, strides, itemsize, op);
  // An empty view reads nothing, but its first address is still formed.
  if (static_cast<__int128>(offset) * itemsize > kInt64Max)
    RaiseValueError(op_prefix(op) + "storage offset " + std::to_string(offset) + " is beyond any storage");
  if (ext.empty) return;
  const __int128 first = static_cast<__int128>(offset) + ext.lo;
  const __int128 last = static_cast<__int128>(offset) + ext.hi;
  if (first < 0 || (last + 1) * itemsize > nbytes)
    RaiseIndexError(op_prefix(op) + "view of shape " + shape_to_string(shape) + " with strides " +
                    shape_to_string(strides) + " and offset " + std::to_string(offset) +
                    " reaches outside its storage of " + std::to_string(nbytes / (itemsize ? itemsize : 1)) +
                    " elements");
}

bool view_elements_overlap(const IntVec& shape, const IntVec& strides) {
  std::vector<std::pair<__int128, int64_t>> dims;  // (|stride|, extent) of the extents above 1
  for (size_t i = 0; i < shape.size() && i < strides.size(); ++i) {
    if (shape[i] == 0) return false;
    if (shape[i] == 1) continue;
    if (strides[i] == 0) return true;
    dims.emplace_back(strides[i] < 0 ? -static_cast<__int128>(strides[i]) : strides[i], shape[i]);
  }
  if (dims.size() < 2) return false;
  std::sort(dims.begin(), dims.end());
  // Each stride beyond the reach of all smaller ones: the usual layouts
  // (contiguous, transposed, sliced) are settled here.
  __int128 reach = 0, count = 1;
  bool nested = true;
  for (const auto& [st, ext] : dims) {
    if (st <= reach) nested = false;
    reach += static_cast<__int128>(ext - 1) * st;
    count *= ext;
  }
  if (nested) return false;
  // More elements than addresses they span: some must coincide.
  if (count > reach + 1) return true;
  // Interleaved layouts (shape [3, 2], strides [2, 3]) may or may not
  // overlap; mark each address reached. The span is at most the storage the
  // view was checked against; beyond a bound the answer is "overlaps", which
  // only refuses a write.
  if (reach >= (__int128(1) << 28)) return true;
  std::vector<uint64_t> seen(static_cast<size_t>(reach / 64 + 1), 0);
  std::vector<int64_t> idx(dims.size(), 0);
  for (;;) {
    int64_t pos = 0;
    for (size_t d = 0; d < dims.size(); ++d) pos += idx[d] * static_cast<int64_t>(dims[d].first);
    uint64_t& word = seen[static_cast<size_t>(pos / 64)];
    const uint64_t bit = uint64_t(1) << (pos % 64);
    if (word & bit) return true;
    word |= bit;
    size_t d = 0;
    for (; d < dims.size(); ++d) {
      if (++idx[d] < dims[d].second) break;
      idx[d] = 0;
    }
    if (d == dims.size()) return false;
  }
}

}  // namespace korvi
