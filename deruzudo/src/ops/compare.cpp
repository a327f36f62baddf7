// Comparisons: greater, greater_equal, less, less_equal, equal, not_equal.
// The loops of each dtype compile in units of their own (compare_loops.inl).
#include "korvi/ops/logic.h"

#include <string>

#include "compare_loops.h"
#include "korvi/dispatch.h"
#include "op_plan.h"

namespace korvi {

namespace {

using korvi::op::Cmp;
using korvi::op::OpPlan;

// Both operands go through one plan that promotes them to a common dtype, and the loop runs for
// that dtype. Ordering comparisons are refused once the common dtype is complex, while Eq and Ne
// still pass. The result is always Bool, whatever the inputs' dtypes.
Tensor compare(const Tensor& a, const Tensor& b, Cmp cmp, const char* op) {
  const OpPlan p(op, {&a, &b});
  const DType common = p.promoted();
  if (is_complex(common) && cmp != Cmp::Eq && cmp != Cmp::Ne)
    RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  return op::binary_op(p, a, b, common, DType::Bool, [&](const Tensor& out, const Tensor& ac, const Tensor& bc) {
    // dispatch_all picks the element type from the common dtype, so compare_loop sees out and both
    // operands as described in compare_loops.h: operands of dtype T, output of dtype bool.
    dispatch_all(common, [&](auto tag) { op::compare_loop<typename decltype(tag)::type>(cmp, out, ac, bc); });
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
