#include "op_plan.h"

#include "korvi/size_check.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace korvi::op {

void check_dense(const Tensor& t, const char* op) {
  if (!t.checked_meta(op).layout) return;
  RaiseValueError(std::string(op) + ": needs a dense tensor, got a CSR tensor");
}

int64_t result_device(const Tensor& a) { return is_host_device(a.device()) ? DEV_CPU : a.device(); }

namespace {

[[noreturn]] void device_mismatch(const char* op, int64_t da, int64_t db) {
  RaiseError(std::string(op) + ": expected all tensors on the same device, got devices " + std::to_string(da) +
             " and " + std::to_string(db));
}

inline bool same_device(int64_t da, int64_t db) { return da == db || (is_host_device(da) && is_host_device(db)); }

}  // namespace

int64_t check_operands(const char* op, std::initializer_list<const Tensor*> operands) {
  const Tensor* first = nullptr;
  for (const Tensor* t : operands) {
    check_dense(*t, op);
    if (!first) first = t;
    else if (!same_device(first->device(), t->device())) device_mismatch(op, first->device(), t->device());
  }
  return first ? result_device(*first) : DEV_CPU;
}

void check_same_device(const Tensor& a, const Tensor& b, const char* op) {
  a.checked_meta(op);
  b.checked_meta(op);
  if (!same_device(a.device(), b.device())) device_mismatch(op, a.device(), b.device());
}

int dtype_category(DType d) {
  if (d == DType::Bool) return 0;
  if (is_integral(d, false)) return 1;
  if (is_floating(d)) return 2;
  return 3;
}

Tensor cast_to(const Tensor& t, DType dtype) { return t.dtype() == dtype ? t : t.to_dtype_raii(dtype); }

Tensor new_output(const IntVec& shape, DType dtype, int64_t device, std::initializer_list<const Tensor*> like) {
  for (const Tensor* t : like) {
    if (t->shape() != shape) continue;
    if (t->ndim() < 2 || t->is_contiguous() || !t->is_non_overlapping_and_dense()) break;
    // Follow the operand's order of dimensions, outermost = largest stride.
    const IntVec& st = t->strides();
    std::vector<int> perm(shape.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::stable_sort(perm.begin(), perm.end(), [&](int x, int y) { return st[x] > st[y]; });
    IntVec strides(shape.size());
    int64_t s = 1;
    for (auto it = perm.rbegin(); it != perm.rend(); ++it) {
      strides[*it] = s;
      s *= std::max<int64_t>(shape[*it], 1);
    }
    const int64_t bytes = shape_nbytes(shape, dtype_size(static_cast<int64_t>(dtype)));
    return Tensor::from_storage(Storage::allocate(bytes, device, false), shape, strides, 0, dtype);
  }
  return Tensor::empty(shape, dtype, device, false);
}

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
  return sa == sb || (sa->data != nullptr && sa->data == sb->data);
}

Tensor detach_overlap(const Tensor& self, const Tensor& other) {
  if (!shares_storage(self, other)) return other;
  if (self.getRawData() == other.getRawData() && self.shape() == other.shape() &&
      self.strides() == other.strides() && self.dtype() == other.dtype())
    return other;  // the same elements: each is read before it is written
  return other.clone_raii();
}

}  // namespace korvi::op
