// Shape queries, advanced indexing over [N, M, K] blocks, selection by index
// texts and broadcasting (docs/indexing.md). getShape comes first, from the
// interop group.
#include <memory>
#include <string>
#include <vector>

#include "../tensor/generated_doc.h"
#include "../tensor/tensor_groups.h"
#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/index.h"

namespace py = pybind11;
using korvi::IntVec;
using korvi::Tensor;
using Texts = std::vector<std::string>;
namespace F = korvi::autograd::functions;

namespace viravev {

void bind_tensor_indexing(TensorClass& cls) {
  bind_get_shape(cls);

  static const std::string select_doc = generated_doc(
      "", "korvi::Tensor::select_ndim(std::vector<std::string> const&, bool) --> korvi::Tensor *");

  cls.def(
         "adv_indexing",
         [](const Tensor& t, int32_t N, int32_t M, int32_t K, const IntVec& mshape, const IntVec& strides,
            Tensor* indices, const IntVec& output_shape) {
           return new Tensor(korvi::adv_indexing(t, N, M, K, mshape, strides, deref(indices), output_shape));
         },
         py::arg("N"), py::arg("M"), py::arg("K"), py::arg("mshape"), py::arg("strides"), py::arg("indices"),
         py::arg("output_shape"))
      .def(
          "adv_indexing_grad",
          [](const Tensor& t, int32_t N, int32_t M, int32_t K, const IntVec& mshape, const IntVec& strides,
             Tensor* indices, const IntVec& ingrad_shape) {
            const c10::NoGradGuard plain;
            return new Tensor(F::adv_indexing_backward(t, N, M, K, mshape, strides, deref(indices), ingrad_shape));
          },
          py::arg("N"), py::arg("M"), py::arg("K"), py::arg("mshape"), py::arg("strides"), py::arg("indices"),
          py::arg("ingrad_shape"))
      .def(
          "set_adv_indexing",
          [](const Tensor& t, int32_t N, int32_t M, int32_t K, const IntVec& mshape, const IntVec& strides,
             Tensor* indices, Tensor* value) {
            korvi::set_adv_indexing(t, N, M, K, mshape, strides, deref(indices), deref(value));
          },
          py::arg("N"), py::arg("M"), py::arg("K"), py::arg("mshape"), py::arg("strides"), py::arg("indices"),
          py::arg("value"))
      .def(
          "set_adv_indexing_grad",
          [](const Tensor& t, int32_t N, int32_t M, int32_t K, const IntVec& mshape, const IntVec& strides,
             Tensor* indices, const IntVec& out_shape) {
            return new Tensor(korvi::set_adv_indexing_grad(t, N, M, K, mshape, strides, deref(indices), out_shape));
          },
          py::arg("N"), py::arg("M"), py::arg("K"), py::arg("mshape"), py::arg("strides"), py::arg("indices"),
          py::arg("out_shape"))
      .def(
          "select",
          [](const Tensor& t, const Texts& indices, bool not_basic_index) {
            return new Tensor(korvi::select_ndim(t, indices, not_basic_index));
          },
          py::arg("indices"), py::arg("not_basic_index"), select_doc.c_str())
      .def(
          "set_select",
          [](const Tensor& t, const Texts& indices, Tensor* A, bool not_basic_index) {
            korvi::set_select_ndim(t, indices, deref(A), not_basic_index);
          },
          py::arg("indices"), py::arg("A"), py::arg("not_basic_index"))
      .def(
          "set_select_backward",
          [](const Tensor& t, const Texts& indices, Tensor* out_grad, bool not_basic_index) {
            const c10::NoGradGuard plain;
            return new Tensor(F::select_ndim_backward(deref(out_grad), t.shape(), indices, not_basic_index));
          },
          py::arg("indices"), py::arg("out_grad"), py::arg("not_basic_index"))
      .def_static(
          "broadcast",
          [](Tensor* A, Tensor* B) {
            std::vector<std::shared_ptr<Tensor>> out;
            for (auto& t : korvi::broadcast(deref(A), deref(B))) out.push_back(std::make_shared<Tensor>(std::move(t)));
            return out;
          },
          py::arg("A"), py::arg("B"))
      .def_static(
          "broadcast_to",
          [](Tensor* A, const IntVec& shape) { return new Tensor(korvi::broadcast_to(deref(A), shape)); },
          py::arg("A"), py::arg("shape"))
      .def_static(
          "element_pow",
          [](Tensor* A, Tensor* B) { return new Tensor(korvi::element_pow(deref(A), deref(B))); }, py::arg("A"),
          py::arg("B"));
}

}  // namespace viravev
