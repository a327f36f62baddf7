// The six matrix products of Tensor. Each checks its operands in a fixed
// order and reports the first failure with a fixed message; the allocating
// ones then derive the result shape from the operands and the transposition
// flags and let the kernel write into it. The kernels check what the messages
// here leave open (inner dimensions, the ranks they index, dtypes).
#include "../tensor/tensor_groups.h"
#include "korvi/ops/linalg.h"

namespace py = pybind11;
using korvi::IntVec;
using korvi::Tensor;

namespace viravev {

namespace {

void check_devices(const Tensor& a, const Tensor& b, const char* where) {
  if (a.device() != b.device()) korvi::ErrorMsg("Tensors in different devices", where, true);
}

void check_rank(const Tensor& a, const Tensor& b, int64_t rank, const char* message, const char* where) {
  if (a.ndim() != rank || b.ndim() != rank) korvi::ErrorMsg(message, where, true);
}

void check_batch(const Tensor& a, const Tensor& b, int dims, const char* where) {
  for (int d = 0; d < dims; ++d)
    if (a.shape()[d] != b.shape()[d]) korvi::ErrorMsg("Tensors should have same first two dim size ", where, true);
}

void check_same_dtype(const Tensor& a, const Tensor& b) {
  if (a.dtype_code() != b.dtype_code()) korvi::ErrorMsg("Not same data type for tensor's dot product.", "", true);
}

void check_flag_pair(int32_t ta, int32_t tb, const char* message) {
  if ((ta != 0 && ta != 1) || (tb != 0 && tb != 1)) korvi::ErrorMsg(message, "", true);
}

// Rows from A (its last-but-one dimension, or its last when transposed),
// columns from B (its last, or its last-but-one when transposed).
void push_rows_cols(IntVec& shape, const Tensor& a, int32_t ta, const Tensor& b, int32_t tb) {
  const size_t na = a.shape().size(), nb = b.shape().size();
  shape.push_back(ta ? a.shape()[na - 1] : a.shape()[na - 2]);
  shape.push_back(tb ? b.shape()[nb - 2] : b.shape()[nb - 1]);
}

// The device, 3-dimension and batch checks shared by the 3-D products.
void check_batched_operands(const Tensor& a, const Tensor& b) {
  check_devices(a, b, "Tensor::bmm");
  check_rank(a, b, 3, "Only 3D tensors", "Tensor::bmm");
  check_batch(a, b, 1, "Tensor::bmm");
}

// A freshly allocated batch of products; the kernel writes every element.
Tensor* batched_product(const Tensor& a, int32_t ta, const Tensor& b, int32_t tb) {
  IntVec shape{a.shape()[0]};
  push_rows_cols(shape, a, ta, b, tb);
  Tensor out = Tensor::empty(shape, a.dtype(), a.device(), false);
  korvi::bmm_out(a, ta, b, tb, out);
  return new Tensor(std::move(out));
}

// A product of two tensors with transposition flags: (A, B, ta=0, tb=0).
template <typename F>
void def_product(TensorClass& cls, const char* name, F product) {
  cls.def_static(name, product, py::arg("A"), py::arg("B"), py::arg("ta") = 0, py::arg("tb") = 0);
}

}  // namespace

void bind_matrix_products(TensorClass& cls) {
  def_product(cls, "matrix_multiplication_ds", [](const Tensor& a, const Tensor& b, int32_t ta, int32_t tb) {
    check_same_dtype(a, b);
    return new Tensor(korvi::dense_sparse_matmul(a, b, ta, tb));
  });
  def_product(cls, "dot", [](const Tensor& a, const Tensor& b, int32_t ta, int32_t tb) {
    check_same_dtype(a, b);
    check_flag_pair(ta, tb, " ta ,tb should be [0,0],[0,1],[1,0],[1,1]");
    return new Tensor(korvi::dot(a, ta, b, tb));
  });
  def_product(cls, "dense_sparse_bmm", [](const Tensor& a, const Tensor& b, int32_t ta, int32_t tb) {
    check_batched_operands(a, b);
    return new Tensor(korvi::dense_sparse_matmul(a, b, ta, tb));
  });
  cls.def_static(
      "bmm_grad",
      [](const Tensor& a, const Tensor& b, bool tb) {
        check_batched_operands(a, b);
        // tb: A times B transposed; otherwise A transposed times B.
        const int32_t fa = tb ? 0 : 1, fb = tb ? 1 : 0;
        return batched_product(a, fa, b, fb);
      },
      py::arg("A"), py::arg("B"), py::arg("tb") = true);
  def_product(cls, "bmm", [](const Tensor& a, const Tensor& b, int32_t ta, int32_t tb) {
    check_batched_operands(a, b);
    check_flag_pair(ta, tb, "ta ,tb should be [0,0],[0,1],[1,0],[1,1]");
    return batched_product(a, ta, b, tb);
  });
  def_product(cls, "matmul", [](const Tensor& a, const Tensor& b, int32_t ta, int32_t tb) {
    check_devices(a, b, "Tensor::matmul4D");
    check_rank(a, b, 4, "Only 4D tensors", "Tensor::matmul4D");
    check_batch(a, b, 2, "Tensor::matmul4D");
    check_flag_pair(ta, tb, " ta,tb should be [0,0],[0,1],[1,0],[1,1]");
    IntVec shape{a.shape()[0], b.shape()[1]};
    push_rows_cols(shape, a, ta, b, tb);
    korvi::check_device(a.device());
    korvi::check_device(a.device());
    // Allocated by the packed dtype-device code, without zero-filling:
    // the kernel writes every element.
    int64_t dtype = 0, dev = 0;
    korvi::unpack_dtype_device(korvi::pack_dtype_device(a.dtype_code(), a.device()), dtype, dev);
    Tensor out = Tensor::empty(shape, korvi::to_dtype(dtype), dev, false);
    korvi::matmul4d_out(a, ta, b, tb, out);
    return new Tensor(std::move(out));
  });
}

}  // namespace viravev
