// Shape queries, advanced indexing over [N, M, K] blocks, selection by index
// texts and broadcasting (docs/indexing.md). getShape comes first, from the
// interop group.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../tensor/generated_doc.h"
#include "../tensor/tensor_groups.h"
#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"

namespace py = pybind11;
using korvi::IntVec;
using korvi::Tensor;
using Texts = std::vector<std::string>;
namespace F = korvi::autograd::functions;

namespace viravev {

namespace {

// A row over an [N, M, K] block: the block's description, the indices, then
// one argument of its own (of type Last, named `last`). A kernel's result
// comes back as a new tensor the caller owns.
template <typename Last, typename R>
void def_block_row(TensorClass& cls, const char* name,
                   R (*kernel)(const Tensor&, int64_t, int64_t, int64_t, const IntVec&, const IntVec&, const Tensor&,
                               Last),
                   const char* last) {
  cls.def(
      name,
      [kernel](const Tensor& t, int32_t N, int32_t M, int32_t K, const IntVec& mshape, const IntVec& strides,
               const Tensor& indices, Last value) {
        // When the kernel returns nothing, the lambda returns void and Python gets None; otherwise
        // the result is moved into a heap Tensor whose pointer pybind11 hands to Python, which
        // then owns it.
        if constexpr (std::is_void_v<R>) kernel(t, N, M, K, mshape, strides, indices, value);
        else return new Tensor(kernel(t, N, M, K, mshape, strides, indices, value));
      },
      py::arg("N"), py::arg("M"), py::arg("K"), py::arg("mshape"), py::arg("strides"), py::arg("indices"),
      py::arg(last));
}

// The gradient method of adv_indexing: the family's backward, recording nothing.
Tensor adv_indexing_grad_plain(const Tensor& g, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                               const IntVec& strides, const Tensor& indices, const IntVec& in_shape) {
  // The guard turns gradient recording off for this call, so the backward's own operations build
  // no graph even when the caller runs with grad enabled.
  const c10::NoGradGuard plain;
  return F::adv_indexing_backward(g, N, M, K, mshape, strides, indices, in_shape);
}

}  // namespace

void bind_tensor_indexing(TensorClass& cls) {
  bind_get_shape(cls);

  // Static, because pybind11 keeps the raw pointer from c_str() rather than copying the text; a
  // local string would leave the docstring dangling once this function returned.
  static const std::string select_doc = generated_doc(
      "", "korvi::Tensor::select_ndim(std::vector<std::string> const&, bool) --> korvi::Tensor *");

  // The four block rows share the seven leading parameters (self, N, M, K, mshape, strides,
  // indices); only the last argument's type and keyword name differ.
  def_block_row<const IntVec&>(cls, "adv_indexing", &korvi::adv_indexing, "output_shape");
  def_block_row<const IntVec&>(cls, "adv_indexing_grad", &adv_indexing_grad_plain, "ingrad_shape");
  def_block_row<const Tensor&>(cls, "set_adv_indexing", &korvi::set_adv_indexing, "value");
  def_block_row<const IntVec&>(cls, "set_adv_indexing_grad", &korvi::set_adv_indexing_grad, "out_shape");
  cls.def(
         "select",
         [](const Tensor& t, const Texts& indices, bool not_basic_index) {
           return new Tensor(korvi::select_ndim(t, indices, not_basic_index));
         },
         py::arg("indices"), py::arg("not_basic_index"), select_doc.c_str())
      .def(
          "set_select",
          [](const Tensor& t, const Texts& indices, const Tensor& A, bool not_basic_index) {
            // The write lands in t's own memory, so set_select returns None.
            korvi::set_select_ndim(t, indices, A, not_basic_index);
          },
          py::arg("indices"), py::arg("A"), py::arg("not_basic_index"))
      .def(
          "set_select_backward",
          [](const Tensor& t, const Texts& indices, const Tensor& out_grad, bool not_basic_index) {
            // Gradient recording is off for the same reason as in adv_indexing_grad_plain.
            const c10::NoGradGuard plain;
            // t supplies only its shape, the shape the gradient is scattered back into; out_grad
            // carries the values.
            return new Tensor(F::select_ndim_backward(out_grad, t.shape(), indices, not_basic_index));
          },
          py::arg("indices"), py::arg("out_grad"), py::arg("not_basic_index"))
      .def_static(
          "broadcast",
          [](const Tensor& A, const Tensor& B) {
            // Each result is moved into a shared_ptr so that pybind11 can turn the vector into a
            // Python list of separate Tensor objects, for example [A', B'] for the two broadcast
            // operands.
            std::vector<std::shared_ptr<Tensor>> out;
            for (auto& t : korvi::broadcast(A, B)) out.push_back(std::make_shared<Tensor>(std::move(t)));
            return out;
          },
          py::arg("A"), py::arg("B"))
      .def_static(
          "broadcast_to",
          [](const Tensor& A, const IntVec& shape) { return new Tensor(korvi::broadcast_to(A, shape)); },
          py::arg("A"), py::arg("shape"))
      .def_static(
          "element_pow",
          [](const Tensor& A, const Tensor& B) { return new Tensor(korvi::element_pow(A, B)); }, py::arg("A"),
          py::arg("B"));
}

}  // namespace viravev
