// Tensor reductions: max .. var, with l2_norm_grad and flip. Each row forwards
// to korvi/ops/reduce.h; the semantics live there (docs/reductions.md).
#include "korvi/ops/reduce.h"

#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

namespace {

using korvi::Tensor;
using Axes = std::vector<int32_t>;

korvi::IntVec widen(const Axes& axes) { return korvi::IntVec(axes.begin(), axes.end()); }

}  // namespace

void bind_tensor_reductions(TensorClass& cls) {
  cls.def("max", [](const Tensor& self) { return korvi::max(self); });
  cls.def(
      "max", [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::max(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims"));
  cls.def("argmax", [](const Tensor& self) { return korvi::argmax(self); });
  cls.def(
      "argmax",
      [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::argmax(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims") = false, " argmax(const Tensor& t, const IntVec& axis, bool keepdims)");
  cls.def("min", [](const Tensor& self) { return korvi::min(self); });
  cls.def(
      "min", [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::min(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims") = false, "Tensor min(const Tensor& t, const IntVec& axis, bool keepdims);");
  cls.def("argmin", [](const Tensor& self) { return korvi::argmin(self); });
  cls.def(
      "argmin",
      [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::argmin(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims") = false,
      "Tensor argmin(const Tensor& t, const IntVec& axis, bool keepdims);");
  cls.def("sum", [](const Tensor& self) { return korvi::sum(self); });
  cls.def(
      "sum", [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::sum(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims"));
  cls.def("l2_norm", [](const Tensor& self) { return korvi::l2_norm(self); });
  cls.def(
      "l2_norm", [](const Tensor& self, int32_t axis, bool keepdims) { return korvi::l2_norm(self, axis, keepdims); },
      py::arg("axis"), py::arg("keepdims") = false, "");
  cls.def(
      "l2_norm_grad",
      [](const Tensor& self, const Tensor& out_grad, const Tensor& reduce_square_sum, int32_t axis) {
        return korvi::l2_norm_grad(self, out_grad, reduce_square_sum, axis);
      },
      py::arg("out_grad"), py::arg("reduce_square_sum"), py::arg("axis"), "l2_norm_grad with axis");
  cls.def(
      "flip", [](const Tensor& self, const Axes& axis) { return korvi::flip(self, widen(axis)); }, py::arg("axis"),
      "flip");
  cls.def("mean", [](const Tensor& self) { return korvi::mean(self); });
  cls.def(
      "mean",
      [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::mean(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims") = false, "Obtain the mean of all the values in the tensor;");
  cls.def("median", [](const Tensor& self) { return korvi::median(self); });
  cls.def(
      "median",
      [](const Tensor& self, const Axes& axis, bool keepdims) { return korvi::median(self, widen(axis), keepdims); },
      py::arg("axis"), py::arg("keepdims") = false, "Obtain the median value of all the elements in the tensor;");
  cls.def(
      "std", [](const Tensor& self, bool unbiased) { return korvi::stddev(self, unbiased); },
      py::arg("unbiased") = true);
  cls.def(
      "std",
      [](const Tensor& self, const Axes& axis, bool keepdims, bool unbiased) {
        return korvi::stddev(self, widen(axis), keepdims, unbiased);
      },
      py::arg("axis"), py::arg("keepdims") = false, py::arg("unbiased") = true,
      "Obtain the standard deviation of all the values in the tensor;");
  cls.def(
      "var", [](const Tensor& self, bool unbiased) { return korvi::var(self, unbiased); }, py::arg("unbiased") = true);
  cls.def(
      "var",
      [](const Tensor& self, const Axes& axis, bool keepdims, bool unbiased) {
        return korvi::var(self, widen(axis), keepdims, unbiased);
      },
      py::arg("axis"), py::arg("keepdims") = false, py::arg("unbiased") = true,
      "Obtain the variance of all the values in the tensor;");
}

}  // namespace viravev
