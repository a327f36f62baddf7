/*
 * Storage owns a byte block, either allocated here or wrapped from outside with a release
 * callback, and carries a version counter that every tensor over it shares. Tensor metadata
 * (shape, strides, element offset, dtype, device) sits over a shared Storage. Creation paths size
 * the block through size_check first and then build the metadata. View paths reuse an existing
 * Storage after check_view_bounds. The copying paths build a fresh contiguous tensor with empty
 * and fill it with copy_.
 */
#include "korvi/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>


#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/size_check.h"
#include "korvi/memory_stats.h"
#include "block_cache.h"

namespace korvi {

using tensor_meta::TensorMeta;

// ---- storage ---------------------------------------------------------------

Storage::~Storage() {
  // allocate sets counted_bytes to the requested nbytes, so the destructor subtracts exactly what
  // record_allocation added.
  if (counted_bytes) memory_stats::record_release(counted_bytes);
  if (release) {
    release(data);
  } else {
    std::free(data);
  }
}

namespace {

// Large blocks come from the block cache, except under AddressSanitizer, which
// can only see a use after free in memory the C library hands out and takes back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheLargeBlocks = false;
#else
constexpr bool kCacheLargeBlocks = true;
#endif

// Blocks up to this size live in the same allocation as their Storage and its
// reference count: a small tensor then costs one allocation instead of two, and
// a plain one instead of an aligned one (which glibc serves far more slowly).
constexpr size_t kInlineBlockBytes = 1024;

// Allocates the shared_ptr control block of a Storage with `tail` more bytes
// behind it, of which a 64-byte aligned part of `rounded` bytes is the data.
template <typename T>
struct InlineBlockAllocator {
  using value_type = T;
  // Bytes requested behind the control block: the data size plus alignment slack.
  size_t tail = 0;
  void** data = nullptr;  // where allocate reports the data address

  InlineBlockAllocator(size_t tail_bytes, void** data_out) : tail(tail_bytes), data(data_out) {}
  // allocate_shared rebinds the allocator to its control-block type through this constructor;
  // copying data keeps the address report pointing at the caller's variable.
  template <typename U>
  InlineBlockAllocator(const InlineBlockAllocator<U>& other) : tail(other.tail), data(other.data) {}

  // The 63 extra bytes let the data start be rounded up to 64 and still leave tail bytes. Example:
  // block at 1000 with head 48 gives 1048, plus 63 is 1111, masked down to 1088. The 40-byte gap
  // stays under 63.
  T* allocate(size_t n) {
    const size_t head = sizeof(T) * n;
    char* block = static_cast<char*>(::operator new(head + tail + 63));
    if (data) *data = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + head + 63) & ~uintptr_t(63));
    return reinterpret_cast<T*>(block);
  }
  // Pairs with the ::operator new in allocate; the size is not needed.
  void deallocate(T* p, size_t) noexcept { ::operator delete(static_cast<void*>(p)); }
  template <typename U>
  bool operator==(const InlineBlockAllocator<U>& o) const { return tail == o.tail; }
  template <typename U>
  bool operator!=(const InlineBlockAllocator<U>& o) const { return tail != o.tail; }
};

// The release of an inline block: it goes with its Storage's allocation.
void keep_inline_block(void*) {}

}  // namespace

// Gives every path the same result: a 64-aligned data pointer, nbytes recorded, and the bytes
// counted in memory_stats.
std::shared_ptr<Storage> Storage::allocate(int64_t nbytes, int64_t device, bool zero) {
  check_device(device);
  // Callers size blocks through size_check.h; anything else is refused here
  // rather than wrapped.
  if (nbytes < 0 || nbytes > kMaxAllocBytes) raise_cannot_allocate(static_cast<uint64_t>(nbytes));
  // Always hand out a valid, aligned pointer, also for zero bytes.
  const size_t rounded = (static_cast<size_t>(nbytes) + 63) / 64 * 64 + 64;
  std::shared_ptr<Storage> s;
  void* p = nullptr;
  if (rounded <= kInlineBlockBytes) {
    // The data lives in the same allocation as the control block, so release must not free it. The
    // memory goes when the last shared_ptr drops.
    s = std::allocate_shared<Storage>(InlineBlockAllocator<Storage>(rounded, &p));
    s->release = keep_inline_block;
  } else if (kCacheLargeBlocks && rounded >= block_cache::kMinBytes) {
    s = std::make_shared<Storage>();
    const block_cache::Block b = block_cache::acquire(rounded);
    if (!b.data) raise_cannot_allocate(static_cast<unsigned __int128>(nbytes));
    p = b.data;
    const size_t capacity = b.capacity;
    // The capacity is captured so the block goes back to the cache under the size it was handed
    // out with.
    s->release = [capacity](void* data) { block_cache::release(data, capacity); };
    // The cache may hand back a block it has already zeroed, which saves the memset.
    if (b.zeroed) zero = false;
  } else {
    s = std::make_shared<Storage>();
    // aligned_alloc needs a size that is a multiple of the alignment; rounded always is.
    p = std::aligned_alloc(64, rounded);
    // Nothing is touched before the block exists: no zero fill of a failed
    // request, and the failure is an exception, never a null block.
    if (!p) raise_cannot_allocate(static_cast<unsigned __int128>(nbytes));
  }
  // Clears the whole rounded block, padding included, not just nbytes.
  if (zero) std::memset(p, 0, rounded);
  s->data = p;
  s->nbytes = nbytes;
  s->device = device;
  s->counted_bytes = nbytes;
  // The statistics count the requested nbytes, not the rounded size.
  memory_stats::record_allocation(nbytes);
  return s;
}

// Wrapped memory is not added to memory_stats. A null release becomes a no-op, so the destructor
// never passes borrowed memory to std::free.
std::shared_ptr<Storage> Storage::wrap(void* data, int64_t nbytes, int64_t device,
                                       std::function<void(void*)> release) {
  auto s = std::make_shared<Storage>();
  s->data = data;
  s->nbytes = nbytes;
  s->device = device;
  s->release = release ? std::move(release) : [](void*) {};
  return s;
}

// ---- shape helpers ---------------------------------------------------------

void bump_version(const Tensor& t) {
  // An undefined tensor or one without storage is ignored. The counter is shared by every view of
  // the storage.
  if (!t.defined()) return;
  if (Storage* s = t.meta()->storage.get()) s->version.fetch_add(1, std::memory_order_relaxed);
}

// Returns 0 both for undefined tensors and for fresh storage, so the two read alike.
uint64_t tensor_version(const Tensor& t) {
  if (!t.defined()) return 0;
  const Storage* s = t.meta()->storage.get();
  return s ? s->version.load(std::memory_order_relaxed) : 0;
}

// checked_meta raises on an undefined tensor before the overlap test reads its shape.
void check_in_place_target(const Tensor& t, const char* op) {
  t.checked_meta(op);
  if (view_elements_overlap(t.shape(), t.strides()))
    RaiseError((op && *op ? std::string(op) + ": " : std::string()) +
               "the tensor written in place has elements that share memory (a broadcast or overlapping view); "
               "make it contiguous first");
}

// Row-major strides: the last axis gets 1, and each earlier axis gets the product of the extents
// after it. Zero extents count as 1. Shape [2, 3, 4] gives [12, 4, 1]; shape [2, 0, 4] gives [4,
// 4, 1].
IntVec contiguous_strides(const IntVec& shape) {
  IntVec st(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    st[i] = acc;
    // A tensor with no elements may have other axes whose product passes
    // int64 (its size check sees zero bytes); its strides address nothing,
    // so the product wraps there instead of being undefined.
    __builtin_mul_overflow(acc, shape[i] > 0 ? shape[i] : 1, &acc);
  }
  return st;
}

// ---- creation ----------------------------------------------------------------

static std::shared_ptr<TensorMeta> make_meta(std::shared_ptr<Storage> storage, IntVec shape, IntVec strides,
                                             int64_t offset, DType dtype) {
  auto m = std::make_shared<TensorMeta>();
  // The device is read before the storage pointer is moved out.
  m->device = storage->device;
  m->storage = std::move(storage);
  m->shape = std::move(shape);
  m->strides = std::move(strides);
  m->offset = offset;
  m->dtype = static_cast<int32_t>(dtype);
  return m;
}

Tensor Tensor::empty(const IntVec& shape, DType dtype, int64_t device, bool zero) {
  // shape_nbytes raises on a negative extent or on overflow before any memory is taken.
  const int64_t bytes = shape_nbytes(shape, dtype_size(static_cast<int64_t>(dtype)));
  return Tensor(make_meta(Storage::allocate(bytes, device, zero), shape, contiguous_strides(shape), 0, dtype));
}

Tensor Tensor::empty_strided_raii(const IntVec& shape, const IntVec& strides, int64_t offset, int64_t dtype,
                                  int64_t device) {
  const DType dt = to_dtype(dtype);
  // Enough memory for the furthest element reached.
  const int64_t elems = strided_storage_elements(shape, strides, offset, dtype_size(dtype), "empty_strided");
  const int64_t bytes = checked_nbytes(elems, dtype_size(dtype));
  // The block is zero-filled because elements the strides skip are never written.
  auto storage = Storage::allocate(bytes, device, true);
  check_view_bounds(shape, strides, offset, dtype_size(dtype), bytes, "empty_strided");
  return Tensor(make_meta(std::move(storage), shape, strides, offset, dt));
}

Tensor Tensor::empty_with_dtype_and_dev(const IntVec& shape, int64_t packed) {
  int64_t dt, dev;
  unpack_dtype_device(packed, dt, dev);
  return empty(shape, to_dtype(dt), dev);
}

Tensor Tensor::full(const IntVec& shape, const Scalar& value, DType dtype, int64_t device) {
  // No zero fill, since fill_ writes every element.
  Tensor t = empty(shape, dtype, device, false);
  t.fill_(value);
  return t;
}

Tensor Tensor::from_storage(std::shared_ptr<Storage> storage, const IntVec& shape, const IntVec& strides,
                            int64_t offset, DType dtype) {
  if (!storage) RaiseValueError("from_storage: no storage");
  // The view is checked against storage->nbytes, which may be smaller than the allocated block.
  check_view_bounds(shape, strides, offset, dtype_size(static_cast<int64_t>(dtype)), storage->nbytes,
                    "from_storage");
  return Tensor(make_meta(std::move(storage), shape, strides, offset, dtype));
}

// ---- metadata ----------------------------------------------------------------

TensorMeta& Tensor::checked_meta(const char* op) const {
  if (!meta_) RaiseError(std::string(op) + ": the tensor is undefined (it holds no data)");
  return *meta_;
}

// Lets shape() and strides() return a reference even for an undefined tensor.
static const IntVec kEmptyVec;

const IntVec& Tensor::shape() const { return meta_ ? meta_->shape : kEmptyVec; }
const IntVec& Tensor::strides() const { return meta_ ? meta_->strides : kEmptyVec; }

int64_t Tensor::Shape(int dim) const {
  const int64_t nd = ndim();
  // A negative dim counts from the end: -1 on a 3-d tensor is 2.
  const int64_t d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd)
    RaiseIndexError("dimension " + std::to_string(dim) + " is out of range for a tensor of " + std::to_string(nd) +
                    " dimensions");
  return shape()[static_cast<size_t>(d)];
}

// An undefined tensor reads as offset 0, Float32, CPU and 0 elements, without raising.
int64_t Tensor::StorageOffset() const { return meta_ ? meta_->offset : 0; }
DType Tensor::dtype() const { return to_dtype(checked_meta("Tensor::dtype").dtype); }
int32_t Tensor::dtype_code() const { return meta_ ? meta_->dtype : static_cast<int32_t>(DType::Float32); }
int64_t Tensor::device() const { return meta_ ? meta_->device : DEV_CPU; }
int64_t Tensor::Layout() const { return checked_meta("Tensor::Layout").layout; }
int64_t Tensor::numel() const { return meta_ ? shape_numel(meta_->shape) : 0; }
int64_t Tensor::itemsize() const { return dtype_size(checked_meta("Tensor::itemsize").dtype); }

int64_t Tensor::element_size() const {
  const uint32_t code = static_cast<uint32_t>(checked_meta("Tensor::element_size").dtype);
  // Codes above 10 are rejected before they reach dtype_size.
  if (code > 10u) throw ValueError("Invalid data type for elementSize");
  return dtype_size(code);
}

const std::shared_ptr<Storage>& Tensor::getStorage() const { return checked_meta("Tensor::getStorage").storage; }

void* Tensor::getRawData() const {
  const TensorMeta& m = checked_meta("Tensor::getRawData");
  // The offset is in elements and is scaled by the item size to bytes.
  return static_cast<char*>(m.storage->data) + m.offset * dtype_size(m.dtype);
}

bool Tensor::is_contiguous() const {
  const TensorMeta& m = checked_meta("Tensor::is_contiguous");
  // Any zero extent makes the tensor contiguous, whatever its strides.
  for (int64_t d : m.shape)
    if (d == 0) return true;  // no element to lay out
  int64_t expected = 1;
  for (size_t i = m.shape.size(); i-- > 0;) {
    // The stride of a size-1 axis is never used to step. Shape [2, 1, 3] with strides [3, 99, 1]
    // counts as contiguous.
    if (m.shape[i] == 1) continue;
    if (m.strides[i] != expected) return false;
    expected *= m.shape[i];
  }
  return true;
}

bool Tensor::is_non_overlapping_and_dense() const {
  const TensorMeta& m = checked_meta("Tensor::is_non_overlapping_and_dense");
  std::vector<std::pair<int64_t, int64_t>> dims;  // (stride, extent)
  for (size_t i = 0; i < m.shape.size(); ++i) {
    if (m.shape[i] == 0) return true;
    if (m.shape[i] != 1) dims.emplace_back(m.strides[i], m.shape[i]);
  }
  // After sorting by stride, each stride must equal the product of the smaller axes' extents.
  // Shape [3, 2] with strides [1, 3] passes; negative or repeated strides fail.
  std::sort(dims.begin(), dims.end());
  int64_t expected = 1;
  for (auto& [st, ext] : dims) {
    if (st != expected) return false;
    expected *= ext;
  }
  return true;
}

int64_t Tensor::byte_offset_of(const IntVec& index) const {
  // Raises under the name Tensor::item whichever caller uses it.
  const TensorMeta& m = checked_meta("Tensor::item");
  if (index.size() != m.shape.size())
    RaiseIndexError("index of length " + std::to_string(index.size()) + " for a tensor of " +
                    std::to_string(m.shape.size()) + " dimensions");
  int64_t off = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= m.shape[i])
      RaiseIndexError("index " + std::to_string(index[i]) + " is out of range for dimension " +
                      std::to_string(i) + " of size " + std::to_string(m.shape[i]));
    off += index[i] * m.strides[i];
  }
  // The result is relative to the tensor's first element; the storage offset is not included.
  return off * dtype_size(m.dtype);
}

// ---- copies and views --------------------------------------------------------

Tensor Tensor::contiguous_raii() const {
  checked_meta("Tensor::contiguous");
  // The contiguous case returns a handle on the same storage, so writes through it reach this
  // tensor.
  if (is_contiguous()) return *this;
  return clone_raii();
}

Tensor Tensor::clone_raii() const {
  const TensorMeta& m = checked_meta("Tensor::clone");
  // The copy is contiguous, in fresh storage, with the same dtype and device.
  Tensor out = empty(m.shape, to_dtype(m.dtype), m.device, false);
  out.copy_(*this);
  return out;
}

Tensor Tensor::as_strided_raii(const IntVec& shape, const IntVec& strides, int64_t offset) const {
  const TensorMeta& m = checked_meta("Tensor::as_strided");
  // The offset is absolute in the storage, not relative to this tensor's own offset.
  return from_storage(m.storage, shape, strides, offset, to_dtype(m.dtype));
}

Tensor Tensor::to_dtype_raii(DType dtype) const {
  const TensorMeta& m = checked_meta("Tensor::to_dtype");
  // Copies even when dtype already matches.
  Tensor out = empty(m.shape, dtype, m.device, false);
  out.copy_(*this);
  return out;
}

Tensor Tensor::to_device_raii(int64_t dev) const {
  const TensorMeta& m = checked_meta("Tensor::to_device");
  check_device(dev);
  // The same device returns a handle on the same storage, with no copy.
  if (dev == m.device) return *this;
  Tensor out = empty(m.shape, to_dtype(m.dtype), dev, false);
  out.copy_(*this);
  return out;
}

}  // namespace korvi
