// Complex tensors seen as pairs of reals and back, without copying.
#include <string>

#include "korvi/ops/shape.h"
#include "op_plan.h"

namespace korvi {

// Each complex element holds two reals, so the strides and the offset double in real units. A new
// last dimension of extent 2 and stride 1 holds the (real, imaginary) pair. Example: a complex
// tensor of shape [3], stride [1] and offset 1 becomes shape [3, 2], strides [2, 1] and offset 2.
// The result shares t's storage.
Tensor view_as_real(const Tensor& t) {
  op::check_dense(t, "view_as_real");
  if (!is_complex(t.dtype()))
    RaiseTypeError(std::string("view_as_real: needs a complex tensor, got ") + dtype_name(t.dtype_code()));
  IntVec shape = t.shape(), strides;
  for (int64_t s : t.strides()) strides.push_back(2 * s);
  shape.push_back(2);
  strides.push_back(1);
  return Tensor::from_storage(t.getStorage(), shape, strides, 2 * t.StorageOffset(), real_dtype(t.dtype()));
}

// This is the reverse of view_as_real: it drops the trailing pair dimension and halves every
// stride and the offset. Example: float32 of shape [2, 2], strides [2, 1] and offset 4 becomes
// complex64 of shape [2], stride [1] and offset 2.
Tensor view_as_complex(const Tensor& t) {
  op::check_dense(t, "view_as_complex");
  const DType d = t.dtype();
  if (d != DType::Float32 && d != DType::Float64)
    RaiseTypeError(std::string("view_as_complex: needs a float32 or float64 tensor, got ") +
                   dtype_name(t.dtype_code()));
  const int64_t nd = t.ndim();
  if (nd == 0 || t.shape()[nd - 1] != 2)
    RaiseValueError("view_as_complex: the last dimension must have extent 2, got shape " +
                    shape_to_string(t.shape()));
  if (t.strides()[nd - 1] != 1)
    RaiseValueError("view_as_complex: the last dimension must have stride 1, got " +
                    std::to_string(t.strides()[nd - 1]));
  // An odd offset or stride would pair an imaginary part with the next real
  // part.
  if (t.StorageOffset() % 2 != 0)
    RaiseValueError("view_as_complex: the storage offset " + std::to_string(t.StorageOffset()) + " is odd");
  IntVec shape(t.shape().begin(), t.shape().end() - 1), strides;
  for (int64_t i = 0; i + 1 < nd; ++i) {
    const int64_t s = t.strides()[i];
    // A dimension of extent 1 never multiplies its stride by a nonzero index, so an odd stride
    // there is accepted, and s / 2 truncating it changes no address.
    if (shape[i] > 1 && s % 2 != 0)
      RaiseValueError("view_as_complex: stride " + std::to_string(s) + " of dimension " + std::to_string(i) +
                      " is odd");
    strides.push_back(s / 2);
  }
  // Float32 pairs become Complex64 and Float64 pairs become Complex128; the check above leaves no
  // other input dtype.
  const DType c = d == DType::Float32 ? DType::Complex64 : DType::Complex128;
  return Tensor::from_storage(t.getStorage(), shape, strides, t.StorageOffset() / 2, c);
}

}  // namespace korvi
