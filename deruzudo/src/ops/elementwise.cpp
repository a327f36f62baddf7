// Arithmetic kernels: the four operations with tensors and scalars, their
// in-place forms, negation and conjugation. Each operation is one functor run
// over the dtype dispatch and the strided iterator.
#include "korvi/ops/elementwise.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "elementwise_common.h"
#include "korvi/size_check.h"

namespace korvi {

namespace ew {

#ifdef KORVI_EW_CLONES
bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

int dtype_category(DType d) {
  if (d == DType::Bool) return 0;
  if (is_integral(d, false)) return 1;
  if (is_floating(d)) return 2;
  return 3;
}

int64_t result_device(const Tensor& a) { return is_host_device(a.device()) ? DEV_CPU : a.device(); }

void check_same_device(const Tensor& a, const Tensor& b, const char* op) {
  a.checked_meta(op);
  b.checked_meta(op);
  const int64_t da = a.device(), db = b.device();
  if (da == db || (is_host_device(da) && is_host_device(db))) return;
  RaiseError(std::string(op) + ": expected all tensors on the same device, got devices " + std::to_string(da) +
             " and " + std::to_string(db));
}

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

Tensor cast_to(const Tensor& t, DType dtype) { return t.dtype() == dtype ? t : t.to_dtype_raii(dtype); }

void check_writable(const Tensor& self, const char* op) {
  check_in_place_target(self, op);
  bump_version(self);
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

void check_inplace_dtype(const Tensor& self, DType result, const char* op) {
  if (dtype_category(result) > dtype_category(self.dtype()))
    RaiseTypeError(std::string(op) + ": the result type " + dtype_name(static_cast<int64_t>(result)) +
                   " cannot be stored in place in a tensor of type " +
                   dtype_name(static_cast<int64_t>(self.dtype())));
}

}  // namespace ew

namespace {

using namespace ew;

enum Kind : int { kAdd, kSub, kMul, kDiv, kRSub };

template <int K>
struct ArithOp {
  template <typename T>
  T operator()(T x, T y) const {
    if constexpr (K == kAdd) return op_add(x, y);
    else if constexpr (K == kSub) return op_sub(x, y);
    else if constexpr (K == kMul) return op_mul(x, y);
    else if constexpr (K == kDiv) return op_div(x, y);
    else return op_sub(y, x);
  }
};

constexpr const char* kNames[] = {"add", "sub", "mul", "div", "rsub"};

DType arith_dtype(int k, DType r) {
  if (k == kDiv) return floating_result_dtype(r);
  if ((k == kSub || k == kRSub) && r == DType::Bool)
    RaiseTypeError(std::string(kNames[k]) + ": subtraction of bool values is not supported; use logical operations");
  return r;
}

template <int K>
void run_tensor(const Tensor& out, const Tensor& a, const Tensor& b) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    run2<T, T, T>(out, a, b, [](C x, C y) { return ArithOp<K>{}(x, y); }, kCheapGrain);
  });
}

template <int K>
void run_scalar(const Tensor& out, const Tensor& a, const Scalar& s) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const C c = s.template to<C>();
    run1<T, T>(out, a, [c](C x) { return ArithOp<K>{}(x, c); }, kCheapGrain);
  });
}

template <int K>
Tensor arith(const Tensor& a, const Tensor& b) {
  check_same_device(a, b, kNames[K]);
  const DType r = arith_dtype(K, promote_types(a.dtype(), b.dtype()));
  const Tensor ac = cast_to(a, r), bc = cast_to(b, r);
  Tensor out = new_output(broadcast_shapes(a.shape(), b.shape()), r, result_device(a), {&ac, &bc});
  run_tensor<K>(out, ac, bc);
  return out;
}

template <int K>
Tensor arith(const Tensor& a, const Scalar& s) {
  a.checked_meta(kNames[K]);
  const DType r = arith_dtype(K, promote_with_scalar(a.dtype(), s));
  const Tensor ac = cast_to(a, r);
  Tensor out = new_output(a.shape(), r, result_device(a), {&ac});
  run_scalar<K>(out, ac, s);
  return out;
}

template <int K>
void arith_inplace(const Tensor& self, const Tensor& b) {
  const std::string name = std::string(kNames[K]) + "_";
  check_same_device(self, b, name.c_str());
  check_writable(self, name.c_str());
  broadcast_strides(b, self.shape());  // the operand may not grow the destination
  const DType r = arith_dtype(K, promote_types(self.dtype(), b.dtype()));
  check_inplace_dtype(self, r, name.c_str());
  if (r != self.dtype()) {  // computed in the wider type, stored in self's
    Tensor(self).copy_(arith<K>(self, b));
    return;
  }
  run_tensor<K>(self, self, detach_overlap(self, cast_to(b, r)));
}

template <int K>
void arith_inplace(const Tensor& self, const Scalar& s) {
  const std::string name = std::string(kNames[K]) + "_";
  check_writable(self, name.c_str());
  const DType r = arith_dtype(K, promote_with_scalar(self.dtype(), s));
  check_inplace_dtype(self, r, name.c_str());
  if (r != self.dtype()) {
    Tensor(self).copy_(arith<K>(self, s));
    return;
  }
  run_scalar<K>(self, self, s);
}

template <typename F>
void run_unary_same(const Tensor& out, const Tensor& a, F f) {
  dispatch_all(out.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    run1<T, T>(out, a, [&f](C x) { return f(x); }, kCheapGrain);
  });
}

struct NegOp {
  template <typename T>
  T operator()(T x) const { return op_neg(x); }
};

}  // namespace

Tensor add(const Tensor& a, const Tensor& b) { return arith<kAdd>(a, b); }
Tensor sub(const Tensor& a, const Tensor& b) { return arith<kSub>(a, b); }
Tensor mul(const Tensor& a, const Tensor& b) { return arith<kMul>(a, b); }
Tensor div(const Tensor& a, const Tensor& b) { return arith<kDiv>(a, b); }
Tensor add(const Tensor& a, const Scalar& s) { return arith<kAdd>(a, s); }
Tensor sub(const Tensor& a, const Scalar& s) { return arith<kSub>(a, s); }
Tensor mul(const Tensor& a, const Scalar& s) { return arith<kMul>(a, s); }
Tensor div(const Tensor& a, const Scalar& s) { return arith<kDiv>(a, s); }
Tensor rsub(const Tensor& a, const Scalar& s) { return arith<kRSub>(a, s); }

void add_(const Tensor& self, const Tensor& b) { arith_inplace<kAdd>(self, b); }
void sub_(const Tensor& self, const Tensor& b) { arith_inplace<kSub>(self, b); }
void mul_(const Tensor& self, const Tensor& b) { arith_inplace<kMul>(self, b); }
void div_(const Tensor& self, const Tensor& b) { arith_inplace<kDiv>(self, b); }
void add_(const Tensor& self, const Scalar& s) { arith_inplace<kAdd>(self, s); }
void sub_(const Tensor& self, const Scalar& s) { arith_inplace<kSub>(self, s); }
void mul_(const Tensor& self, const Scalar& s) { arith_inplace<kMul>(self, s); }
void div_(const Tensor& self, const Scalar& s) { arith_inplace<kDiv>(self, s); }

Tensor neg(const Tensor& a) {
  if (a.dtype() == DType::Bool) RaiseTypeError("neg: negation of a bool tensor is not supported; use logical not");
  Tensor out = new_output(a.shape(), a.dtype(), result_device(a), {&a});
  run_unary_same(out, a, NegOp{});
  return out;
}

void neg_(const Tensor& self) {
  check_writable(self, "neg_");
  if (self.dtype() == DType::Bool) RaiseTypeError("neg_: negation of a bool tensor is not supported; use logical not");
  run_unary_same(self, self, NegOp{});
}

Tensor add_tensor_list(const Tensor& self, const std::vector<Tensor>& others) {
  self.checked_meta("add_tensor_list");
  IntVec shape = self.shape();
  DType r = self.dtype();
  for (const Tensor& t : others) {
    check_same_device(self, t, "add_tensor_list");
    shape = broadcast_shapes(shape, t.shape());
    r = promote_types(r, t.dtype());
  }
  Tensor out = Tensor::empty(shape, r, result_device(self), false);
  out.copy_(self);
  for (const Tensor& t : others) run_tensor<kAdd>(out, out, cast_to(t, r));
  return out;
}

void copy_from(const Tensor& self, const Tensor& src) {
  check_same_device(self, src, "copy_");
  check_writable(self, "copy_");
  Tensor(self).copy_(src);
}

Tensor conj(const Tensor& a) {
  Tensor out = new_output(a.shape(), a.dtype(), result_device(a), {&a});
  if (!is_complex(a.dtype())) {
    out.copy_(a);
    return out;
  }
  run_unary_same(out, a, [](auto x) {
    if constexpr (is_complex_v<decltype(x)>) return std::conj(x);
    else return x;
  });
  return out;
}

}  // namespace korvi
