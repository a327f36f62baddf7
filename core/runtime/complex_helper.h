// Complex tensors seen as real pairs and real pairs seen as complex tensors,
// without copying: the result is a new view over the source's storage (which
// it holds a reference to, so it outlives the source).
// Strides and the storage offset count elements of the tensor's own dtype, so
// the real view doubles them and the complex view halves them. The two stride
// checks of the complex view report with this header's location; the line
// numbers in those texts are fixed (callers match them), whatever line the
// check happens to sit on.
// Beyond the plain halving, the complex view refuses an odd storage offset:
// halving it would pair each imaginary part with the next element's real part.
// A CSR source has no elements in its storage and is refused by both views.
#pragma once
#include <string>
#include <vector>

#include "korvi/error.h"
#include "korvi/runtime.h"
#include "korvi/tensor.h"

#define VIRAVEV_COMPLEX_HELPER_EXPORT __attribute__((visibility("default")))

namespace korvi {

VIRAVEV_COMPLEX_HELPER_EXPORT Tensor* view_as_real(const Tensor* self);
VIRAVEV_COMPLEX_HELPER_EXPORT Tensor* view_as_complex(const Tensor* self);

namespace complex_helper_detail {

inline const Tensor& source(const Tensor* self, const char* op) {
  if (!self || !self->defined()) RaiseValueError(std::string(op) + ": the tensor `in` is None");
  if (self->is_csr()) RaiseValueError(std::string(op) + ": a CSR tensor has no elements in its storage to view");
  return *self;
}

inline int64_t complex_code_of(int64_t real_code) {
  if (real_code == static_cast<int64_t>(DType::Float32)) return static_cast<int64_t>(DType::Complex64);
  if (real_code == static_cast<int64_t>(DType::Float64)) return static_cast<int64_t>(DType::Complex128);
  throw Error("Unknown Complex ScalarType");
}

inline constexpr int kStrideOneLine = 135;
inline constexpr int kEvenStrideLine = 140;

// Strides of the complex view: the last stride must be 1, every other one even.
inline IntVec computeStrideForViewAsComplex(const IntVec& oldstride) {
  const size_t dim = oldstride.size();
  IntVec res(dim - 1);
  if (oldstride[dim - 1] != 1)
    ErrorMsg("Tensor must have a last dimension with stride 1",
             source_location_text(__FILE__, kStrideOneLine, "computeStrideForViewAsComplex"), true);
  for (size_t i = 0; i + 1 < dim; ++i) {
    const int64_t s = oldstride[i];
    if (s % 2 != 0)
      ErrorMsg("Tensor must have a stride divisible by 2 for all but last dimension",
               source_location_text(__FILE__, kEvenStrideLine, "computeStrideForViewAsComplex"), true);
    res[i] = s / 2;
  }
  return res;
}

}  // namespace complex_helper_detail

}  // namespace korvi
