// Masks, element tests, bitwise and logical operations (the comparisons are
// in compare.cpp, the truth tests all and any in truth.cpp). The loops of the
// element tests and bitwise_and compile one dtype a unit (compare_loops.inl).
#include "korvi/ops/logic.h"

#include <cstring>
#include <string>

#include "korvi/dispatch.h"
#include "compare_loops.h"
#include "korvi/iterator.h"
#include "loops.h"
#include "op_plan.h"

namespace korvi {

namespace {

using namespace korvi::op;  // the prologue and the loops

// The mask as a contiguous bool tensor of t's shape.
Tensor expand_mask(const Tensor& t, const Tensor& mask, const char* op) {
  check_operands(op, {&t, &mask});
  if (mask.dtype() != DType::Bool)
    RaiseTypeError(std::string(op) + ": the mask must be a bool tensor, got " +
                   dtype_name(static_cast<int64_t>(mask.dtype())));
  // The returned strides are discarded; the call is made only for its broadcast check.
  broadcast_strides(mask, t.shape());  // ValueError unless the mask broadcasts to t
  // m is contiguous with t's shape, so entry i of m lines up with flat element i of a contiguous
  // image of t.
  Tensor m = Tensor::empty(t.shape(), DType::Bool, result_device(t), false);
  m.copy_(mask);
  return m;
}

// Counts the true entries, which sizes the output of the select and the check on the number of
// values.
int64_t count_true(const Tensor& m) {
  const bool* p = static_cast<const bool*>(m.getRawData());
  int64_t n = 0;
  for (int64_t i = 0, e = m.numel(); i < e; ++i) n += p[i] ? 1 : 0;
  return n;
}

}  // namespace

// Gathers the selected elements in flat order into a 1-D tensor. For example, t = [10, 20, 30]
// with mask [true, false, true] gives [10, 30]. A mask with no true entry gives a 1-D tensor of
// length 0.
Tensor bool_mask_select(const Tensor& t, const Tensor& mask) {
  const Tensor m = expand_mask(t, mask, "bool_mask_select");
  // The contiguous source makes flat index i match mask index i.
  const Tensor src = t.contiguous_raii();
  const bool* mp = static_cast<const bool*>(m.getRawData());
  Tensor out = Tensor::empty({count_true(m)}, t.dtype(), result_device(t), false);
  const int64_t isz = t.itemsize();
  const char* s = static_cast<const char*>(src.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  for (int64_t i = 0, n = m.numel(); i < n; ++i) {
    if (!mp[i]) continue;
    // Copying raw bytes of itemsize lets one loop serve every dtype without dispatch.
    std::memcpy(o, s + i * isz, static_cast<size_t>(isz));
    o += isz;
  }
  return out;
}

// Writes the values into the selected positions in flat order. A single value fills every selected
// position.
void bool_mask_select_set(const Tensor& t, const Tensor& mask, const Tensor& values) {
  const Tensor m = expand_mask(t, mask, "bool_mask_select_set");
  check_operands("bool_mask_select_set", {&t, &values});
  bump_version(t);
  const int64_t count = count_true(m);
  const int64_t nv = values.numel();
  // With 3 positions selected, either 3 values or 1 value is accepted; 2 values raise a
  // ValueError.
  if (nv != count && nv != 1)
    RaiseValueError("bool_mask_select_set: the mask selects " + std::to_string(count) + " elements but " +
                    std::to_string(nv) + " values were given");
  if (count == 0) return;
  // The values as a new contiguous block of t's dtype: never an alias of t.
  Tensor v = Tensor::empty({nv}, t.dtype(), t.device(), false);
  const Tensor vc = values.contiguous_raii();
  // Views the contiguous values as flat, so values of any shape with the right count fit, such as
  // 2 x 3 values for 6 selected positions. copy_ brings them into t's dtype.
  v.copy_(Tensor::from_storage(vc.getStorage(), {nv}, {1}, vc.StorageOffset(), vc.dtype()));
  // Work on a contiguous image of t and write it back (copy_ handles any
  // layout, including views that overlap themselves).
  const bool direct = t.is_contiguous();
  // A contiguous t is written in place; otherwise the writes go to a clone and are copied back
  // afterwards.
  Tensor dst = direct ? t : t.clone_raii();
  const bool* mp = static_cast<const bool*>(m.getRawData());
  const int64_t isz = t.itemsize();
  const char* vp = static_cast<const char*>(v.getRawData());
  char* d = static_cast<char*>(dst.getRawData());
  // A step of zero repeats the single value for every selected position.
  const int64_t vstep = nv == 1 ? 0 : isz;
  for (int64_t i = 0, n = m.numel(); i < n; ++i) {
    if (!mp[i]) continue;
    std::memcpy(d + i * isz, vp, static_cast<size_t>(isz));
    vp += vstep;
  }
  if (!direct) {
    Tensor target = t;  // a handle on the same tensor
    // Writes the updated clone back through t's own layout.
    target.copy_(dst);
  }
}

namespace {

Tensor element_test(const Tensor& t, ValueTest which, const char* op) {
  const OpPlan p(op, {&t});
  // Only the sign tests raise this error for complex input; isfinite, isinf and isnan accept
  // complex tensors.
  if (is_complex(t.dtype()) && (which == ValueTest::NegInf || which == ValueTest::PosInf))
    RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  Tensor out = p.output(DType::Bool, {&t});
  dispatch_all(t.dtype(), [&](auto tag) { value_test_loop<typename decltype(tag)::type>(which, out, t); });
  return out;
}

enum class Logic { And, Or, Xor };

Tensor logical(const Tensor& a, const Tensor& b, Logic which, const char* op) {
  const OpPlan p(op, {&a, &b});
  return binary_op(p, a, b, DType::Bool, DType::Bool, [&](const Tensor& out, const Tensor& ac, const Tensor& bc) {
    auto run = [&](auto f) { run2<bool, bool, bool>(out, ac, bc, f); };
    switch (which) {
      case Logic::And: run([](bool x, bool y) { return x && y; }); break;
      case Logic::Or: run([](bool x, bool y) { return x || y; }); break;
      // On bools, x != y is true exactly when one side is true.
      case Logic::Xor: run([](bool x, bool y) { return x != y; }); break;
    }
  });
}

}  // namespace

Tensor is_finite(const Tensor& t) { return element_test(t, ValueTest::Finite, "isfinite"); }
Tensor is_infinite(const Tensor& t) { return element_test(t, ValueTest::Inf, "isinf"); }
Tensor is_nan(const Tensor& t) { return element_test(t, ValueTest::NaN, "isnan"); }
Tensor is_negative_infinite(const Tensor& t) { return element_test(t, ValueTest::NegInf, "isneginf"); }
Tensor is_positive_infinite(const Tensor& t) { return element_test(t, ValueTest::PosInf, "isposinf"); }

Tensor bitwise_and(const Tensor& a, const Tensor& b) {
  const OpPlan p("bitwise_and", {&a, &b});
  // Float and complex inputs raise this error before any promotion.
  if (!is_integral(a.dtype(), true) || !is_integral(b.dtype(), true))
    RaiseTypeError(std::string("bitwise_and needs bool or integer tensors, got ") +
                   dtype_name(static_cast<int64_t>(a.dtype())) + " and " + dtype_name(static_cast<int64_t>(b.dtype())));
  // The promoted dtype serves as both the compute dtype and the output dtype, so both inputs run
  // through one typed loop.
  const DType common = p.promoted();
  return binary_op(p, a, b, common, common, [&](const Tensor& out, const Tensor& ac, const Tensor& bc) {
    dispatch_all(common, [&](auto tag) { bitwise_and_loop<typename decltype(tag)::type>(out, ac, bc); });
  });
}

Tensor logical_and(const Tensor& a, const Tensor& b) { return logical(a, b, Logic::And, "logical_and"); }
Tensor logical_or(const Tensor& a, const Tensor& b) { return logical(a, b, Logic::Or, "logical_or"); }
Tensor logical_xor(const Tensor& a, const Tensor& b) { return logical(a, b, Logic::Xor, "logical_xor"); }

Tensor logical_not(const Tensor& a) {
  const OpPlan p("logical_not", {&a});
  // Casting to bool first lets a single bool loop serve every input dtype.
  const Tensor ab = cast_to(a, DType::Bool);
  Tensor out = p.output(DType::Bool, {&ab});
  run1<bool, bool>(out, ab, [](bool x) { return !x; });
  return out;
}

}  // namespace korvi
