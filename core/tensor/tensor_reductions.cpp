// Tensor reductions: max .. var, with l2_norm_grad and flip. Each row forwards
// to korvi/ops/reduce.h; the semantics live there (docs/reductions.md).
#include "korvi/ops/reduce.h"

#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

namespace {

using korvi::Tensor;
using Axes = std::vector<int32_t>;

// Copies each axis into korvi::IntVec, so Python reads axes as int32 values and the core gets its
// own vector type; [0, -1] becomes an IntVec holding 0 and -1.
korvi::IntVec widen(const Axes& axes) { return korvi::IntVec(axes.begin(), axes.end()); }

// A reduction bound twice: over every element, then along `axis` with
// keepdims (its keyword and the docstring from `extra`). `reduce` forwards
// to both overloads of the core function: reduce(t) and reduce(t, axes,
// keepdims).
template <typename Reduce, typename... Extra>
void def_reduction(TensorClass& cls, const char* name, Reduce reduce, const Extra&... extra) {
  // Registered first. A call with no arguments matches it, while any call that names or passes an
  // axis fails here and moves on to the overload below.
  cls.def(name, [reduce](const Tensor& self) { return reduce(self); });
  // `axis` has no default, so this overload needs an axis list. `extra` adds the keepdims argument
  // and an optional docstring, so whether keepdims may be left out depends on each caller.
  cls.def(
      name,
      [reduce](const Tensor& self, const Axes& axis, bool keepdims) { return reduce(self, widen(axis), keepdims); },
      py::arg("axis"), extra...);
}

// The same for the spreads (std, var), which take `unbiased` last.
template <typename Spread>
void def_spread(TensorClass& cls, const char* name, Spread spread, const char* doc) {
  // `t.std()` and `t.std(unbiased=False)` end here and reduce over every element; unbiased
  // defaults to true.
  cls.def(
      name, [spread](const Tensor& self, bool unbiased) { return spread(self, unbiased); },
      py::arg("unbiased") = true);
  // Any call that gives `axis`, by position or keyword, lands here; keepdims defaults to false and
  // unbiased to true.
  cls.def(
      name,
      [spread](const Tensor& self, const Axes& axis, bool keepdims, bool unbiased) {
        // Argument order of the core call: tensor, axes, keepdims, unbiased.
        return spread(self, widen(axis), keepdims, unbiased);
      },
      py::arg("axis"), py::arg("keepdims") = false, py::arg("unbiased") = true, doc);
}

}  // namespace

// Each generic lambda below forwards its pack unchanged, so one lambda serves both overloads:
// reduce(t) calls korvi::max(t), and reduce(t, axes, keepdims) calls korvi::max(t, axes,
// keepdims).
void bind_tensor_reductions(TensorClass& cls) {
  // Here keepdims has no default, so `t.max(axis=[0])` alone matches neither overload; the caller
  // must also pass keepdims.
  def_reduction(cls, "max", [](const Tensor& t, const auto&... a) { return korvi::max(t, a...); },
                py::arg("keepdims"));
  def_reduction(cls, "argmax", [](const Tensor& t, const auto&... a) { return korvi::argmax(t, a...); },
                py::arg("keepdims") = false, " argmax(const Tensor& t, const IntVec& axis, bool keepdims)");
  def_reduction(cls, "min", [](const Tensor& t, const auto&... a) { return korvi::min(t, a...); },
                py::arg("keepdims") = false, "Tensor min(const Tensor& t, const IntVec& axis, bool keepdims);");
  def_reduction(cls, "argmin", [](const Tensor& t, const auto&... a) { return korvi::argmin(t, a...); },
                py::arg("keepdims") = false, "Tensor argmin(const Tensor& t, const IntVec& axis, bool keepdims);");
  // As with max, keepdims must be given whenever axis is.
  def_reduction(cls, "sum", [](const Tensor& t, const auto&... a) { return korvi::sum(t, a...); },
                py::arg("keepdims"));
  // Unlike the reductions above, l2_norm takes a single int axis, not a list.
  cls.def("l2_norm", [](const Tensor& self) { return korvi::l2_norm(self); });
  cls.def(
      "l2_norm", [](const Tensor& self, int32_t axis, bool keepdims) { return korvi::l2_norm(self, axis, keepdims); },
      py::arg("axis"), py::arg("keepdims") = false, "");
  // The caller supplies the reduce_square_sum tensor, which is passed to the core unchanged
  // together with out_grad and axis.
  cls.def(
      "l2_norm_grad",
      [](const Tensor& self, const Tensor& out_grad, const Tensor& reduce_square_sum, int32_t axis) {
        return korvi::l2_norm_grad(self, out_grad, reduce_square_sum, axis);
      },
      py::arg("out_grad"), py::arg("reduce_square_sum"), py::arg("axis"), "l2_norm_grad with axis");
  // flip takes a list of axes, widened like the reductions' axes.
  cls.def(
      "flip", [](const Tensor& self, const Axes& axis) { return korvi::flip(self, widen(axis)); }, py::arg("axis"),
      "flip");
  def_reduction(cls, "mean", [](const Tensor& t, const auto&... a) { return korvi::mean(t, a...); },
                py::arg("keepdims") = false, "Obtain the mean of all the values in the tensor;");
  def_reduction(cls, "median", [](const Tensor& t, const auto&... a) { return korvi::median(t, a...); },
                py::arg("keepdims") = false, "Obtain the median value of all the elements in the tensor;");
  // The Python name `std` is bound to korvi::stddev.
  def_spread(cls, "std", [](const Tensor& t, const auto&... a) { return korvi::stddev(t, a...); },
             "Obtain the standard deviation of all the values in the tensor;");
  def_spread(cls, "var", [](const Tensor& t, const auto&... a) { return korvi::var(t, a...); },
             "Obtain the variance of all the values in the tensor;");
}

}  // namespace viravev
