// Masks, element tests, bitwise and logical operations (the comparisons are
// in compare.cpp, the truth tests all and any in truth.cpp).
#include "korvi/ops/logic.h"

#include <cmath>
#include <cstring>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "loops.h"
#include "op_plan.h"

namespace korvi {

namespace {

using korvi::op::OpPlan;
using korvi::op::cast_to;
using korvi::op::check_dense;
using korvi::op::check_operands;
using korvi::op::result_device;
using korvi::op::run1;
using korvi::op::run2;

// The mask as a contiguous bool tensor of t's shape.
Tensor expand_mask(const Tensor& t, const Tensor& mask, const char* op) {
  check_operands(op, {&t, &mask});
  if (mask.dtype() != DType::Bool)
    RaiseTypeError(std::string(op) + ": the mask must be a bool tensor, got " +
                   dtype_name(static_cast<int64_t>(mask.dtype())));
  broadcast_strides(mask, t.shape());  // ValueError unless the mask broadcasts to t
  Tensor m = Tensor::empty(t.shape(), DType::Bool, result_device(t), false);
  m.copy_(mask);
  return m;
}

int64_t count_true(const Tensor& m) {
  const bool* p = static_cast<const bool*>(m.getRawData());
  int64_t n = 0;
  for (int64_t i = 0, e = m.numel(); i < e; ++i) n += p[i] ? 1 : 0;
  return n;
}

}  // namespace

Tensor bool_mask_select(const Tensor& t, const Tensor& mask) {
  const Tensor m = expand_mask(t, mask, "bool_mask_select");
  const Tensor src = t.contiguous_raii();
  const bool* mp = static_cast<const bool*>(m.getRawData());
  Tensor out = Tensor::empty({count_true(m)}, t.dtype(), result_device(t), false);
  const int64_t isz = t.itemsize();
  const char* s = static_cast<const char*>(src.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  for (int64_t i = 0, n = m.numel(); i < n; ++i) {
    if (!mp[i]) continue;
    std::memcpy(o, s + i * isz, static_cast<size_t>(isz));
    o += isz;
  }
  return out;
}

void bool_mask_select_set(const Tensor& t, const Tensor& mask, const Tensor& values) {
  const Tensor m = expand_mask(t, mask, "bool_mask_select_set");
  check_operands("bool_mask_select_set", {&t, &values});
  bump_version(t);
  const int64_t count = count_true(m);
  const int64_t nv = values.numel();
  if (nv != count && nv != 1)
    RaiseValueError("bool_mask_select_set: the mask selects " + std::to_string(count) + " elements but " +
                    std::to_string(nv) + " values were given");
  if (count == 0) return;
  // The values as a new contiguous block of t's dtype: never an alias of t.
  Tensor v = Tensor::empty({nv}, t.dtype(), t.device(), false);
  const Tensor vc = values.contiguous_raii();
  v.copy_(Tensor::from_storage(vc.getStorage(), {nv}, {1}, vc.StorageOffset(), vc.dtype()));
  // Work on a contiguous image of t and write it back (copy_ handles any
  // layout, including views that overlap themselves).
  const bool direct = t.is_contiguous();
  Tensor dst = direct ? t : t.clone_raii();
  const bool* mp = static_cast<const bool*>(m.getRawData());
  const int64_t isz = t.itemsize();
  const char* vp = static_cast<const char*>(v.getRawData());
  char* d = static_cast<char*>(dst.getRawData());
  const int64_t vstep = nv == 1 ? 0 : isz;
  for (int64_t i = 0, n = m.numel(); i < n; ++i) {
    if (!mp[i]) continue;
    std::memcpy(d + i * isz, vp, static_cast<size_t>(isz));
    vp += vstep;
  }
  if (!direct) {
    Tensor target = t;  // a handle on the same tensor
    target.copy_(dst);
  }
}

namespace {

enum class Test { Finite, Inf, NaN, NegInf, PosInf };

Tensor element_test(const Tensor& t, Test which, const char* op) {
  const OpPlan p(op, {&t});
  if (is_complex(t.dtype()) && (which == Test::NegInf || which == Test::PosInf))
    RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  Tensor out = p.output(DType::Bool, {&t});
  dispatch_all(t.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    run1<bool, T>(out, t, [which](C v) -> bool {
      if constexpr (is_complex_v<C>) {
        const auto re = v.real(), im = v.imag();
        switch (which) {
          case Test::Finite: return std::isfinite(re) && std::isfinite(im);
          case Test::Inf: return std::isinf(re) || std::isinf(im);
          case Test::NaN: return std::isnan(re) || std::isnan(im);
          default: return false;
        }
      } else if constexpr (std::is_floating_point_v<C>) {
        switch (which) {
          case Test::Finite: return std::isfinite(v);
          case Test::Inf: return std::isinf(v);
          case Test::NaN: return std::isnan(v);
          case Test::NegInf: return std::isinf(v) && v < 0;
          case Test::PosInf: return std::isinf(v) && v > 0;
        }
        return false;
      } else {
        return which == Test::Finite;
      }
    });
  });
  return out;
}

// Both operands cast to `compute`, broadcast into a result of `result`
// dtype in their memory order; kernel(out, a, b) runs the loop.
template <typename Kernel>
Tensor binary_op(const OpPlan& p, const Tensor& a, const Tensor& b, DType compute, DType result, Kernel kernel) {
  const Tensor ac = cast_to(a, compute), bc = cast_to(b, compute);
  Tensor out = p.output(result, {&ac, &bc});
  kernel(out, ac, bc);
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
      case Logic::Xor: run([](bool x, bool y) { return x != y; }); break;
    }
  });
}

}  // namespace

Tensor is_finite(const Tensor& t) { return element_test(t, Test::Finite, "isfinite"); }
Tensor is_infinite(const Tensor& t) { return element_test(t, Test::Inf, "isinf"); }
Tensor is_nan(const Tensor& t) { return element_test(t, Test::NaN, "isnan"); }
Tensor is_negative_infinite(const Tensor& t) { return element_test(t, Test::NegInf, "isneginf"); }
Tensor is_positive_infinite(const Tensor& t) { return element_test(t, Test::PosInf, "isposinf"); }

Tensor bitwise_and(const Tensor& a, const Tensor& b) {
  const OpPlan p("bitwise_and", {&a, &b});
  if (!is_integral(a.dtype(), true) || !is_integral(b.dtype(), true))
    RaiseTypeError(std::string("bitwise_and needs bool or integer tensors, got ") +
                   dtype_name(static_cast<int64_t>(a.dtype())) + " and " + dtype_name(static_cast<int64_t>(b.dtype())));
  const DType common = p.promoted();
  return binary_op(p, a, b, common, common, [&](const Tensor& out, const Tensor& ac, const Tensor& bc) {
    dispatch_all(common, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_integral_v<T>) {
        run2<T, T, T>(out, ac, bc, [](T x, T y) { return static_cast<T>(x & y); });
      }
    });
  });
}

Tensor logical_and(const Tensor& a, const Tensor& b) { return logical(a, b, Logic::And, "logical_and"); }
Tensor logical_or(const Tensor& a, const Tensor& b) { return logical(a, b, Logic::Or, "logical_or"); }
Tensor logical_xor(const Tensor& a, const Tensor& b) { return logical(a, b, Logic::Xor, "logical_xor"); }

Tensor logical_not(const Tensor& a) {
  const OpPlan p("logical_not", {&a});
  const Tensor ab = cast_to(a, DType::Bool);
  Tensor out = p.output(DType::Bool, {&ab});
  run1<bool, bool>(out, ab, [](bool x) { return !x; });
  return out;
}

}  // namespace korvi
