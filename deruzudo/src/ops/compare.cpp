// Comparisons: greater, greater_equal, less, less_equal, equal, not_equal.
#include "korvi/ops/logic.h"

#include <string>

#include "korvi/dispatch.h"
#include "loops.h"
#include "op_plan.h"

namespace korvi {

namespace {

using korvi::op::OpPlan;
using korvi::op::cast_to;
using korvi::op::run2;

// Both operands cast to `compute`, broadcast into a result of `result`
// dtype in their memory order; kernel(out, a, b) runs the loop.
template <typename Kernel>
Tensor binary_op(const OpPlan& p, const Tensor& a, const Tensor& b, DType compute, DType result, Kernel kernel) {
  const Tensor ac = cast_to(a, compute), bc = cast_to(b, compute);
  Tensor out = p.output(result, {&ac, &bc});
  kernel(out, ac, bc);
  return out;
}

enum class Cmp { Gt, Ge, Lt, Le, Eq, Ne };

Tensor compare(const Tensor& a, const Tensor& b, Cmp cmp, const char* op) {
  const OpPlan p(op, {&a, &b});
  const DType common = p.promoted();
  if (is_complex(common) && cmp != Cmp::Eq && cmp != Cmp::Ne)
    RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  return binary_op(p, a, b, common, DType::Bool, [&](const Tensor& out, const Tensor& ac, const Tensor& bc) {
    dispatch_all(common, [&](auto tag) {
      using T = typename decltype(tag)::type;
      using C = compute_t<T>;
      auto run = [&](auto f) { run2<bool, T, T>(out, ac, bc, f); };
      // a > b is b < a (NaN included): the mirrored comparisons share a loop.
      auto run_swapped = [&](auto f) { run2<bool, T, T>(out, bc, ac, f); };
      const auto eq = [](C x, C y) { return x == y; };
      const auto ne = [](C x, C y) { return x != y; };
      if constexpr (is_complex_v<C>) {
        if (cmp == Cmp::Eq) run(eq);
        else run(ne);
      } else {
        const auto lt = [](C x, C y) { return x < y; };
        const auto le = [](C x, C y) { return x <= y; };
        switch (cmp) {
          case Cmp::Gt: run_swapped(lt); break;
          case Cmp::Ge: run_swapped(le); break;
          case Cmp::Lt: run(lt); break;
          case Cmp::Le: run(le); break;
          case Cmp::Eq: run(eq); break;
          case Cmp::Ne: run(ne); break;
        }
      }
    });
  });
}

}  // namespace

Tensor greater(const Tensor& a, const Tensor& b) { return compare(a, b, Cmp::Gt, "greater"); }
Tensor greater_equal(const Tensor& a, const Tensor& b) { return compare(a, b, Cmp::Ge, "greater_equal"); }
Tensor less(const Tensor& a, const Tensor& b) { return compare(a, b, Cmp::Lt, "less"); }
Tensor less_equal(const Tensor& a, const Tensor& b) { return compare(a, b, Cmp::Le, "less_equal"); }
Tensor equal(const Tensor& a, const Tensor& b) { return compare(a, b, Cmp::Eq, "equal"); }
Tensor not_equal(const Tensor& a, const Tensor& b) { return compare(a, b, Cmp::Ne, "not_equal"); }

}  // namespace korvi
