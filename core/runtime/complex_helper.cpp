// The exported complex views (complex_helper.h).
#include "complex_helper.h"

namespace korvi {

// For example, a Complex64 tensor of shape [3], stride [1] and offset 1 becomes a Float32 view of
// shape [3, 2], strides [2, 1] and offset 2.
Tensor* view_as_real(const Tensor* self) {
  const Tensor& t = complex_helper_detail::source(self, "view_as_real");
  const DType d = t.dtype();
  if (d != DType::Complex64 && d != DType::Complex128)
    ErrorMsg("view_as_real is only supported for complex tensors", "", true);
  IntVec shape = t.shape();
  shape.push_back(2);
  IntVec strides;
  for (int64_t s : t.strides()) strides.push_back(s * 2);
  strides.push_back(1);
  // Complex64 maps to Float32; the dtype check above leaves Complex128, which maps to Float64.
  const int64_t real_code = static_cast<int64_t>(d == DType::Complex64 ? DType::Float32 : DType::Float64);
  return view_tensor(t.getStorage(), shape, strides, real_code, t.Layout(), t.StorageOffset() * 2);
}

// A Float32 tensor of shape [4, 2], strides [2, 1] and offset 4 becomes a Complex64 view of shape
// [4], stride [1] and offset 2.
Tensor* view_as_complex(const Tensor* self) {
  const Tensor& t = complex_helper_detail::source(self, "view_as_complex");
  const DType d = t.dtype();
  if (d != DType::Float32 && d != DType::Float64)
    ErrorMsg("view_as_complex is only supported for float and double tensors", "", true);
  // The empty-shape check must come first, since the last-dimension check reads back().
  if (t.shape().empty()) ErrorMsg("Input tensor must have one or more dimensions", "", true);
  if (t.shape().back() != 2) ErrorMsg("Tensor must have a last dimension of size 2", "", true);
  IntVec shape(t.shape().begin(), t.shape().end() - 1);
  const IntVec strides = complex_helper_detail::computeStrideForViewAsComplex(t.strides());
  const int64_t code = complex_helper_detail::complex_code_of(t.dtype_code());
  // This check runs after the stride checks, so a tensor with bad strides reports the stride error
  // even when its offset is also odd.
  if (t.StorageOffset() % 2 != 0) ErrorMsg("Tensor must have a storage offset divisible by 2", "", true);
  return view_tensor(t.getStorage(), shape, strides, code, t.Layout(), t.StorageOffset() / 2);
}

}  // namespace korvi
