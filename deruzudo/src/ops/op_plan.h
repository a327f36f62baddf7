// The prologue every kernel runs first, so that every op checks its operands
// the same way and with the same messages:
//   - every operand is defined;
//   - every operand is dense: a CSR tensor is refused (its storage is only a
//     placeholder; reading it would give zeros);
//   - all operands live on one device (the host codes 0 and 1 count as one);
//     results of host operands live on the CPU;
//   - the broadcast shape and the promoted dtype of the operands;
//   - the output, allocated in the operands' memory order.
// In-place kernels use prepare_inplace, the one place where a destination is
// checked before it is written.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "korvi/dtype.h"
#include "korvi/iterator.h"
#include "korvi/tensor.h"

namespace korvi::op {

// The one operand refusal of every kernel, in two steps: check_dense on each
// operand as it is read, common_device across them (check_operands does
// both).
//
// Defined and dense. A CSR tensor is ValueError "<op>: needs a dense tensor,
// got a CSR tensor", followed by " as <role>" when the caller names the
// operand. An undefined operand is RuntimeError from the tensor itself, or,
// when named, ValueError "<op>: <role> is an undefined tensor" (an argument
// the caller left out).
void check_dense(const Tensor& t, const char* op, const char* role = nullptr);

// Host codes (CPU, pinned) count as one device; results of host operands live
// on the CPU.
int64_t result_device(const Tensor& a);
// The device of the result: every defined operand on one device, else
// RuntimeError "<op>: expected all tensors on the same device, got devices
// <a> and <b>". Undefined operands (absent optional ones) are skipped.
int64_t common_device(const char* op, std::initializer_list<const Tensor*> operands);
// Every operand defined, dense and on one device; returns the result device.
int64_t check_operands(const char* op, std::initializer_list<const Tensor*> operands);
void check_same_device(const Tensor& a, const Tensor& b, const char* op);

// bool < integers < floating < complex.
int dtype_category(DType d);

// `t` itself when it already has `dtype`, else a converted copy.
Tensor cast_to(const Tensor& t, DType dtype);

// A new tensor for a result of `shape`. When an operand in `like` has that
// shape and is dense in a non row-major order (a transpose), the result takes
// that order so the loops walk every operand contiguously; otherwise it is
// contiguous. Its elements are not initialised.
Tensor new_output(const IntVec& shape, DType dtype, int64_t device, std::initializer_list<const Tensor*> like);

// The prologue of an element-wise (broadcasting) kernel.
class OpPlan {
 public:
  OpPlan(const char* op, std::initializer_list<const Tensor*> operands);
  OpPlan(const OpPlan&) = delete;
  OpPlan& operator=(const OpPlan&) = delete;

  const char* name() const { return name_; }
  int64_t device() const { return device_; }
  // The broadcast shape of the operands.
  const IntVec& shape() const { return *shape_; }
  // The promoted dtype of the operands.
  DType promoted() const { return promoted_; }

  // An output of the broadcast shape in the memory order of `like`.
  Tensor output(DType dtype, std::initializer_list<const Tensor*> like = {}) const {
    return new_output(*shape_, dtype, device_, like);
  }
  // A contiguous output of another shape (reductions, products).
  Tensor output(const IntVec& shape, DType dtype) const { return Tensor::empty(shape, dtype, device_, false); }

 private:
  const char* name_;
  int64_t device_;
  DType promoted_;
  IntVec own_shape_;  // set when the broadcast shape is none of the operands'
  const IntVec* shape_;
};

// The two-operand prologue of comparisons and logic: both operands cast to
// `compute` and broadcast into a result of `result` dtype in their memory
// order; kernel(out, a, b) runs the loop.
template <typename Kernel>
Tensor binary_op(const OpPlan& p, const Tensor& a, const Tensor& b, DType compute, DType result, Kernel kernel) {
  const Tensor ac = cast_to(a, compute), bc = cast_to(b, compute);
  Tensor out = p.output(result, {&ac, &bc});
  kernel(out, ac, bc);
  return out;
}

// ---- in-place kernels ---------------------------------------------------------------

// Checks that `self` can be written element by element: defined, and no two
// of its elements share memory (a broadcast view would make writes race).
void check_writable(const Tensor& self, const char* op);
// The prologue of every in-place kernel: `self` defined, dense and writable;
// each operand defined, dense, on self's device and broadcasting to self's
// shape (an operand may not grow the destination).
void prepare_inplace(const char* op, const Tensor& self, std::initializer_list<const Tensor*> operands = {});
// The in-place result check: the result dtype must not be in a higher
// category than the destination.
void check_inplace_dtype(const Tensor& self, DType result, const char* op);

// ---- overlap --------------------------------------------------------------------------

// True when the two tensors use the same memory block.
bool shares_storage(const Tensor& a, const Tensor& b);
// True when some element of `a` and some element of `b` share a byte: exact
// for tensors of one layout (two slices of a flat buffer, interleaved rows)
// and for spans up to 2^28 elements; beyond that an intersecting reach counts
// as overlap, which only refuses a call. Empty tensors overlap nothing.
bool elements_overlap(const Tensor& a, const Tensor& b);
// The same elements: one address, shape, strides and dtype.
bool same_elements(const Tensor& a, const Tensor& b);
// An operand of an in-place operation that shares memory with the destination
// in a different layout is copied first, so no element is read after it was
// overwritten.
Tensor detach_overlap(const Tensor& self, const Tensor& other);

}  // namespace korvi::op
