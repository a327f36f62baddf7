// Metadata properties and queries of Tensor: contiguity, use count, device,
// rank, size, shape, strides, dtype, layout, sharing, the version counter of
// in-place writes and the CSR members.
//
// The CSR members come back as co-owners: a Python list of them stays valid
// after the CSR tensor itself is gone.
#include <memory>
#include <vector>

#include "tensor_groups.h"

namespace py = pybind11;
using korvi::Tensor;

namespace viravev {

void bind_tensor_metadata(TensorClass& cls) {
  cls.def("is_contiguous", [](const Tensor& t) { return t.is_contiguous(); })
      .def("contiguous",
           [](Tensor& t) -> Tensor* {
             // Already contiguous: the same Python object comes back.
             if (t.is_contiguous()) return &t;
             return new Tensor(t.contiguous_raii());
           })
      .def("get_use_counts", [](const Tensor& t) { return static_cast<int64_t>(t.get_use_counts()); })
      // The count of in-place writes into the tensor's memory (shared by its
      // views): a graph that keeps a tensor for its backward compares it.
      .def_property_readonly("_version", [](const Tensor& t) { return korvi::tensor_version(t); })
      // Counts one write into the memory made where the core does not see
      // it (through an exported numpy array): the package's subscript writes.
      .def("_count_write", [](const Tensor& t) { korvi::bump_version(t); })
      // Whether two tensors are views of one memory (one count of writes):
      // the package's graph asks it of a result written in place and the
      // leaf it was made from.
      .def("_shares_storage",
           [](const Tensor& t, const Tensor& other) {
             return t.defined() && other.defined() && t.getStorage() == other.getStorage();
           })
      // How many tensors (views) and exported buffers hold this tensor's
      // memory; 1 when no other tensor can see a write into it. The package's
      // in-place operators ask it before they record a write into a tensor.
      .def_property_readonly("_storage_users",
                             [](const Tensor& t) -> int64_t {
                               return t.defined() && t.getStorage() ? t.getStorage().use_count() : 0;
                             })
      // How many of those are exported buffers (numpy arrays over the
      // memory): the package's refusal names them apart from views.
      .def_property_readonly("_exported_buffers", [](const Tensor& t) { return live_exports(t); })
      // shape, stride, dtype code, device and version in one call: the
      // package's tensor wraps every result, reads the first four (the code
      // as an int; it keeps one dtype object per code) and keeps the version
      // its data had when it took it.
      .def_property_readonly("_meta_and_version",
                             [](const Tensor& t) {
                               return py::make_tuple(korvi::IntVec(t.shape()), korvi::IntVec(t.strides()),
                                                     static_cast<int64_t>(static_cast<uint32_t>(t.dtype_code())),
                                                     t.device(), korvi::tensor_version(t));
                             })
      .def_property_readonly("device", [](const Tensor& t) { return t.device(); })
      .def_property_readonly("ndim", [](const Tensor& t) { return static_cast<int32_t>(t.ndim()); })
      .def_property_readonly("size", [](const Tensor& t) { return t.Size(); })
      .def_property_readonly("shape", [](const Tensor& t) { return korvi::IntVec(t.shape()); })
      .def_property_readonly("stride", [](const Tensor& t) { return korvi::IntVec(t.strides()); })
      .def_property_readonly("dtype",
                             [](const Tensor& t) {
                               return korvi::VUzedudDtype(
                                   static_cast<int64_t>(static_cast<uint32_t>(t.dtype_code())));
                             })
      .def("Layout", [](const Tensor& t) { return t.Layout(); })
      .def("is_dense", [](const Tensor& t) { return t.is_dense() ? 1 : 0; })
      .def("is_shared", [](const Tensor& t) { return t.defined() && t.meta()->shared; })
      .def("is_csr", [](const Tensor& t) { return t.is_csr() ? 1 : 0; })
      .def(
          "csr_members",
          [](const Tensor& t) {
            return t.defined() ? t.meta()->csr_members : std::vector<std::shared_ptr<Tensor>>{};
          },
          "");
}

}  // namespace viravev
