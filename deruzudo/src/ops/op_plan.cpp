/*
 * Validates the operands of tensor operations (density, matching devices, dtype categories),
 * allocates outputs that follow an operand's memory order, prepares in-place writes, and decides
 * whether two views touch a common element. OpPlan runs the operand checks first, then folds every
 * operand into one promoted dtype and one broadcast shape. elements_overlap narrows its answer in
 * stages: shared storage, then overlapping byte ranges, then alignment, then one layout shifted by
 * a whole number of elements, and only then an explicit bitmap of the elements each view reaches.
 */
#include "op_plan.h"

#include "korvi/size_check.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace korvi::op {

// With a null role, an undefined tensor is not rejected here and reaches checked_meta directly. A
// nonzero layout is reported as CSR.
void check_dense(const Tensor& t, const char* op, const char* role) {
  if (role && !t.defined()) RaiseValueError(std::string(op) + ": " + role + " is an undefined tensor");
  if (!t.checked_meta(op).layout) return;
  RaiseValueError(std::string(op) + ": needs a dense tensor, got a CSR tensor" + (role ? std::string(" as ") + role : ""));
}

// All host devices map to the single device DEV_CPU.
int64_t result_device(const Tensor& a) { return is_host_device(a.device()) ? DEV_CPU : a.device(); }

namespace {

[[noreturn]] void device_mismatch(const char* op, int64_t da, int64_t db) {
  RaiseError(std::string(op) + ": expected all tensors on the same device, got devices " + std::to_string(da) +
             " and " + std::to_string(db));
}

// Any two host devices count as the same device.
inline bool same_device(int64_t da, int64_t db) { return da == db || (is_host_device(da) && is_host_device(db)); }

}  // namespace

// Undefined tensors are skipped. The first defined tensor fixes the device, and with no defined
// tensor the result is DEV_CPU.
int64_t common_device(const char* op, std::initializer_list<const Tensor*> operands) {
  const Tensor* first = nullptr;
  for (const Tensor* t : operands) {
    if (!t->defined()) continue;
    if (!first) first = t;
    else if (!same_device(first->device(), t->device())) device_mismatch(op, first->device(), t->device());
  }
  return first ? result_device(*first) : DEV_CPU;
}

int64_t check_operands(const char* op, std::initializer_list<const Tensor*> operands) {
  for (const Tensor* t : operands) check_dense(*t, op);
  return common_device(op, operands);
}

void check_same_device(const Tensor& a, const Tensor& b, const char* op) {
  a.checked_meta(op);
  b.checked_meta(op);
  if (!same_device(a.device(), b.device())) device_mismatch(op, a.device(), b.device());
}

// Ranks Bool < integral < floating < anything else. check_inplace_dtype refuses a result ranked
// above the target, e.g. a floating result into an integer tensor.
int dtype_category(DType d) {
  if (d == DType::Bool) return 0;
  if (is_integral(d, false)) return 1;
  if (is_floating(d)) return 2;
  return 3;
}

Tensor cast_to(const Tensor& t, DType dtype) { return t.dtype() == dtype ? t : t.to_dtype_raii(dtype); }

// Uses the first operand whose shape equals the output's. If that operand is non-contiguous but
// dense and non-overlapping, its dimension order is copied; otherwise the output is contiguous.
Tensor new_output(const IntVec& shape, DType dtype, int64_t device, std::initializer_list<const Tensor*> like) {
  for (const Tensor* t : like) {
    if (t->shape() != shape) continue;
    if (t->ndim() < 2 || t->is_contiguous() || !t->is_non_overlapping_and_dense()) break;
    // Follow the operand's order of dimensions, outermost = largest stride.
    const IntVec& st = t->strides();
    std::vector<int> perm(shape.size());
    std::iota(perm.begin(), perm.end(), 0);
    // Example: shape (2, 3) with strides (1, 2) sorts to order [1, 0], giving output strides (1,
    // 2).
    std::stable_sort(perm.begin(), perm.end(), [&](int x, int y) { return st[x] > st[y]; });
    IntVec strides(shape.size());
    int64_t s = 1;
    for (auto it = perm.rbegin(); it != perm.rend(); ++it) {
      strides[*it] = s;
      // Treating an extent of 0 as 1 keeps the outer strides nonzero.
      s *= std::max<int64_t>(shape[*it], 1);
    }
    const int64_t bytes = shape_nbytes(shape, dtype_size(static_cast<int64_t>(dtype)));
    return Tensor::from_storage(Storage::allocate(bytes, device, false), shape, strides, 0, dtype);
  }
  return Tensor::empty(shape, dtype, device, false);
}

// Operands are checked before the first one is dereferenced. shape_ keeps pointing at the first
// operand's shape until another operand differs, so that tensor must outlive the plan.
OpPlan::OpPlan(const char* op, std::initializer_list<const Tensor*> operands) : name_(op) {
  device_ = check_operands(op, operands);
  auto it = operands.begin();
  if (it == operands.end()) RaiseError(std::string(op) + ": no operand");
  shape_ = &(*it)->shape();
  promoted_ = (*it)->dtype();
  for (++it; it != operands.end(); ++it) {
    const Tensor& t = **it;
    promoted_ = promote_types(promoted_, t.dtype());
    if (t.shape() == *shape_) continue;
    own_shape_ = broadcast_shapes(*shape_, t.shape());
    shape_ = &own_shape_;
  }
}

void check_writable(const Tensor& self, const char* op) {
  check_in_place_target(self, op);
  bump_version(self);
}

// Every operand is checked before check_writable bumps the version, so a rejected call leaves
// self's version unchanged.
void prepare_inplace(const char* op, const Tensor& self, std::initializer_list<const Tensor*> operands) {
  check_dense(self, op);
  for (const Tensor* t : operands) {
    check_dense(*t, op);
    if (!same_device(self.device(), t->device())) device_mismatch(op, self.device(), t->device());
    broadcast_strides(*t, self.shape());
  }
  check_writable(self, op);
}

void check_inplace_dtype(const Tensor& self, DType result, const char* op) {
  if (dtype_category(result) > dtype_category(self.dtype()))
    RaiseTypeError(std::string(op) + ": the result type " + dtype_name(static_cast<int64_t>(result)) +
                   " cannot be stored in place in a tensor of type " +
                   dtype_name(static_cast<int64_t>(self.dtype())));
}

bool shares_storage(const Tensor& a, const Tensor& b) {
  const auto& sa = a.getStorage();
  const auto& sb = b.getStorage();
  // Equal storage objects, or distinct objects wrapping the same non-null data pointer.
  return sa == sb || (sa->data != nullptr && sa->data == sb->data);
}

bool same_elements(const Tensor& a, const Tensor& b) {
  return a.getRawData() == b.getRawData() && a.shape() == b.shape() && a.strides() == b.strides() &&
         a.dtype() == b.dtype();
}

Tensor detach_overlap(const Tensor& self, const Tensor& other) {
  if (!shares_storage(self, other)) return other;
  // Otherwise other is cloned, so writes into self cannot change values of other that have not
  // been read yet.
  if (same_elements(self, other)) return other;  // each element is read before it is written
  return other.clone_raii();
}

namespace {

// The dimensions that move through memory: extents above 1 with a stride
// other than 0 (the others add no address).
struct Walk {
  IntVec shape, strides;
  // Negative and positive reaches are summed apart. Example: shape (3, 4) with strides (-4, 1)
  // gives lo = -8 and hi = 3.
  __int128 lo = 0, hi = 0;  // lowest and highest element offset reached
  __int128 count = 1;
};

Walk walk_of(const Tensor& t) {
  Walk w;
  for (size_t d = 0; d < t.shape().size(); ++d) {
    const int64_t n = t.shape()[d], s = t.strides()[d];
    if (n <= 1 || s == 0) continue;
    w.shape.push_back(n);
    w.strides.push_back(s);
    const __int128 reach = static_cast<__int128>(n - 1) * s;
    (reach < 0 ? w.lo : w.hi) += reach;
    w.count *= n;
  }
  return w;
}

// Calls f(offset) for every element offset of w.
template <typename F>
void for_each_offset(const Walk& w, int64_t base, F&& f) {
  std::vector<int64_t> idx(w.shape.size(), 0);
  int64_t pos = base;
  for (;;) {
    f(pos);
    size_t d = 0;
    for (; d < w.shape.size(); ++d) {
      pos += w.strides[d];
      if (++idx[d] < w.shape[d]) break;
      pos -= w.strides[d] * w.shape[d];
      idx[d] = 0;
    }
    // Every digit wrapped, so all offsets have been visited.
    if (d == w.shape.size()) return;
  }
}

}  // namespace

// Stages run cheapest first. Any case the exact tests cannot settle is reported as overlap.
bool elements_overlap(const Tensor& a, const Tensor& b) {
  if (!shares_storage(a, b) || a.numel() == 0 || b.numel() == 0) return false;
  const int64_t isz = a.itemsize();
  const Walk wa = walk_of(a), wb = walk_of(b);
  const __int128 base_a = reinterpret_cast<intptr_t>(a.getRawData());
  const __int128 base_b = reinterpret_cast<intptr_t>(b.getRawData());
  // Byte ranges [first, last] of each; apart, nothing is shared.
  const __int128 a_first = base_a + wa.lo * isz, a_last = base_a + wa.hi * isz + isz - 1;
  const __int128 b_first = base_b + wb.lo * b.itemsize(), b_last = base_b + wb.hi * b.itemsize() + b.itemsize() - 1;
  if (a_last < b_first || b_last < a_first) return false;
  // Different item sizes, or a byte offset that is not a whole number of items, are reported as
  // overlap without further checking.
  if (b.itemsize() != isz || (base_b - base_a) % isz != 0) return true;
  const int64_t delta = static_cast<int64_t>((base_b - base_a) / isz);
  if (delta == 0) return true;
  if (wa.shape == wb.shape && wa.strides == wb.strides) {
    // One layout shifted by delta elements: the pair is one view with an
    // extra axis of extent 2 and stride delta, overlapping itself or not.
    IntVec shape{2}, strides{delta};
    shape.insert(shape.end(), wa.shape.begin(), wa.shape.end());
    strides.insert(strides.end(), wa.strides.begin(), wa.strides.end());
    return view_elements_overlap(shape, strides);
  }
  // Different layouts: mark a's elements, then look for b's, over the span
  // both reach (in elements, relative to a's first element).
  const __int128 lo = std::min(wa.lo, delta + wb.lo), hi = std::max(wa.hi, delta + wb.hi);
  // Caps the bitmap at 2^28 bits (32 MiB) and the walks at 2^28 elements; anything larger is
  // reported as overlap.
  constexpr __int128 kLimit = __int128(1) << 28;
  if (hi - lo >= kLimit || wa.count > kLimit || wb.count > kLimit) return true;
  std::vector<uint64_t> seen(static_cast<size_t>((hi - lo) / 64 + 1), 0);
  // The shift makes every offset nonnegative, so it can index the bitmap directly.
  const int64_t shift = static_cast<int64_t>(-lo);
  for_each_offset(wa, shift, [&](int64_t p) { seen[static_cast<size_t>(p / 64)] |= uint64_t(1) << (p % 64); });
  bool hit = false;
  for_each_offset(wb, shift + delta, [&](int64_t p) {
    hit = hit || (seen[static_cast<size_t>(p / 64)] >> (p % 64)) & 1;
  });
  return hit;
}

}  // namespace korvi::op
