// korvi::Tensor: a handle over one metadata record (shape, strides, offset,
// dtype, device, layout, storage and the autograd fields). Copies of a Tensor
// share that record, so they share storage and autograd identity; views get a
// new record over the same storage.
//
// Every extent, stride and offset that reaches a view or a raw copy from outside
// is checked against the storage first (check_view_bounds).
#pragma once
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvi/device.h"
#include "korvi/dtype.h"
#include "korvi/error.h"
#include "korvi/scalar.h"
#include "korvi/shape_text.h"
#include "korvi/size_check.h"

namespace korvi {

using IntVec = std::vector<int64_t>;

namespace autograd {
class Node;
struct PostAccumulateGradHook;
}  // namespace autograd

// A block of element memory. Host memory is 64-byte aligned. Foreign memory
// (numpy buffers kept alive by the caller) is wrapped with a release callback.
struct Storage {
  void* data = nullptr;
  int64_t nbytes = 0;
  int64_t device = DEV_CPU;
  std::function<void(void*)> release;
  // Bytes this block adds to the allocator's counters (0 for wrapped memory).
  int64_t counted_bytes = 0;
  // Counts the in-place writes into this memory. Every view shares it, so a
  // tensor saved for backward can tell that its elements changed since.
  std::atomic<uint64_t> version{0};

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // New memory of nbytes on `device`; zero-filled when `zero` is true.
  static std::shared_ptr<Storage> allocate(int64_t nbytes, int64_t device, bool zero);
  // Wraps memory owned elsewhere; `release` runs when the last user is gone.
  static std::shared_ptr<Storage> wrap(void* data, int64_t nbytes, int64_t device,
                                       std::function<void(void*)> release);
};

class Tensor;

namespace tensor_meta {
class TensorMeta;
}

class Tensor {
 public:
  // An undefined tensor (no metadata). Tensor(true) is the spelling the
  // bindings use for "a tensor without data".
  Tensor() = default;
  explicit Tensor(bool /*without_data*/) {}
  explicit Tensor(std::shared_ptr<tensor_meta::TensorMeta> meta) : meta_(std::move(meta)) {}

  Tensor(const Tensor&) = default;
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(const Tensor&) = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  ~Tensor() = default;

  // ---- creation -----------------------------------------------------------
  // Contiguous tensor, zero-filled unless `zero` is false (callers that write
  // every element pass false).
  static Tensor empty(const IntVec& shape, DType dtype, int64_t device = DEV_CPU, bool zero = true);
  static Tensor empty_strided_raii(const IntVec& shape, const IntVec& strides, int64_t offset,
                                   int64_t dtype, int64_t device);
  static Tensor empty_with_dtype_and_dev(const IntVec& shape, int64_t packed_dtype_device);
  static Tensor full(const IntVec& shape, const Scalar& value, DType dtype, int64_t device = DEV_CPU);
  // A view over existing storage; checked against the storage's size.
  static Tensor from_storage(std::shared_ptr<Storage> storage, const IntVec& shape, const IntVec& strides,
                             int64_t offset, DType dtype);

  // ---- metadata -----------------------------------------------------------
  bool defined() const { return meta_ != nullptr; }
  const std::shared_ptr<tensor_meta::TensorMeta>& meta() const { return meta_; }
  tensor_meta::TensorMeta& checked_meta(const char* op) const;

  const IntVec& shape() const;
  const IntVec& strides() const;
  const IntVec& Shape() const { return shape(); }
  // One extent; a negative dim counts from the end. IndexError outside the rank.
  int64_t Shape(int dim) const;
  int64_t StorageOffset() const;
  int64_t ndim() const { return static_cast<int64_t>(shape().size()); }
  DType dtype() const;
  int32_t dtype_code() const;
  int64_t device() const;
  int64_t Layout() const;
  int64_t numel() const;
  int64_t Size() const { return numel(); }
  int64_t itemsize() const;
  int64_t element_size() const;
  int64_t get_use_counts() const { return meta_ ? meta_.use_count() : 0; }
  const std::shared_ptr<Storage>& getStorage() const;
  void* getRawData() const;  // address of the first element (storage + offset)
  bool is_contiguous() const;
  // One dense block with no gaps in some order of the dimensions.
  bool is_non_overlapping_and_dense() const;
  bool is_cpu() const { return is_host_device(device()); }
  bool is_dense() const { return Layout() == 0; }
  bool is_csr() const { return Layout() == 1; }

  // ---- copies and views ---------------------------------------------------
  Tensor contiguous_raii() const;  // *this when already contiguous
  Tensor clone_raii() const;       // always new memory, contiguous
  Tensor as_strided_raii(const IntVec& shape, const IntVec& strides, int64_t offset) const;
  // Cast copy into a new contiguous tensor of `dtype` (same device).
  Tensor to_dtype_raii(DType dtype) const;
  // Copies src into this tensor: src broadcasts to this shape, values are cast
  // to this dtype. Overlapping source and destination are handled.
  void copy_(const Tensor& src);
  void fill_(const Scalar& value);
  // The same elements on device `dev` (a copy unless already there).
  Tensor to_device_raii(int64_t dev) const;
  Tensor CPU_raii(int64_t dev = DEV_CPU) const { return to_device_raii(dev); }

  // ---- element access for tests and small helpers ------------------------
  // Byte offset of a multi-index from the first element; the index is checked.
  int64_t byte_offset_of(const IntVec& index) const;
  template <typename T>
  T item(const IntVec& index) const;

  // Autograd fields live in the metadata; these accessors come with the engine.
  bool requires_grad() const;
  const Tensor& set_requires_grad(bool flag) const;

  // ---- autograd (src/autograd/variable.cpp) ---------------------------------
  // The node that made this tensor (empty for a leaf or an undefined tensor)
  // and which of its outputs this tensor is.
  const std::shared_ptr<autograd::Node>& grad_fn() const;
  uint32_t output_nr() const;
  bool is_leaf() const;
  bool retains_grad() const;
  // Keeps the gradient of a non-leaf in .grad during backward; nothing for a
  // leaf or for a tensor that does not require grad.
  void retain_grad() const;
  // The gradient, undefined when there is none. Warns when a non-leaf that does
  // not retain its gradient has none.
  const Tensor& grad() const;
  // The same elements without history: a new handle over the same storage.
  Tensor detach() const;
  Tensor variable_data() const;
  // Takes over the storage, shape, strides, dtype and device of `new_data`,
  // keeping this tensor's autograd state.
  void set_data(const Tensor& new_data) const;
  // Makes this handle undefined.
  void reset() { meta_.reset(); }

 private:
  std::shared_ptr<tensor_meta::TensorMeta> meta_;
};

// Marks an in-place write into t's memory (every view of it sees the change):
// called once at each entry that writes into an existing tensor. Nothing for an
// undefined tensor.
void bump_version(const Tensor& t);
// The count of in-place writes into t's memory so far (0 for an undefined one).
uint64_t tensor_version(const Tensor& t);
// Refuses (korvi::Error) an in-place write into a tensor whose elements
// share memory: the result would depend on the order of the writes, and a
// huge broadcast view over a tiny storage would keep a loop busy for 2^62
// steps. Also requires a defined tensor.
void check_in_place_target(const Tensor& t, const char* op);

// Contiguous strides (in elements) of a shape.
IntVec contiguous_strides(const IntVec& shape);
int64_t shape_numel(const IntVec& shape);  // checked against overflow
// Checks that every element reachable through (shape, strides, offset) of
// elements of `itemsize` bytes lies inside `nbytes`; throws otherwise.
void check_view_bounds(const IntVec& shape, const IntVec& strides, int64_t offset, int64_t itemsize,
                       int64_t nbytes, const char* op);

namespace tensor_meta {

class TensorMeta {
 public:
  std::shared_ptr<Storage> storage;
  IntVec shape;
  IntVec strides;  // in elements
  int64_t offset = 0;  // in elements
  int32_t dtype = static_cast<int32_t>(DType::Float32);
  int64_t device = DEV_CPU;
  int64_t layout = 0;  // 0 dense, 1 CSR
  // Set when the storage lives in memory shared between processes.
  bool shared = false;
  // The component tensors of a CSR tensor (empty for dense ones); shared so
  // that callers may keep them after the CSR tensor is gone.
  std::vector<std::shared_ptr<Tensor>> csr_members;

  // Autograd state (used by the engine).
  bool requires_grad_ = false;
  Tensor grad_;
  std::shared_ptr<autograd::Node> grad_fn_;
  uint32_t output_nr_ = 0;
  std::weak_ptr<autograd::Node> grad_accumulator_;
  bool retains_grad_ = false;
  // Python-side hooks object (an opaque owned reference; its deleter knows how
  // to release it) and the post-accumulate hook the engine calls.
  std::shared_ptr<void> post_acc_hooks_object_;
  std::shared_ptr<autograd::PostAccumulateGradHook> post_acc_hook_;

  bool requires_grad() const { return requires_grad_; }
  void set_requires_grad(bool f) { requires_grad_ = f; }
  const Tensor& grad() const { return grad_; }
  Tensor& mutable_grad() { return grad_; }
};

}  // namespace tensor_meta

inline bool Tensor::requires_grad() const { return checked_meta("Tensor::requires_grad").requires_grad(); }
inline const Tensor& Tensor::set_requires_grad(bool flag) const {
  checked_meta("Tensor::set_requires_grad").set_requires_grad(flag);
  return *this;
}

template <typename T>
T Tensor::item(const IntVec& index) const {
  KORVI_CHECK_ARG(dtype_v<T> == dtype(), "Tensor::item: element type does not match the tensor's dtype");
  const char* base = static_cast<const char*>(getRawData());
  return *reinterpret_cast<const T*>(base + byte_offset_of(index));
}

}  // namespace korvi
