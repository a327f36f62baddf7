// Cast-copy between any two dtypes, with broadcasting of the source, and fill.
#include <cstring>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/size_check.h"
#include "korvi/tensor.h"
#include "copy_convert.h"
#include "copy_tiles.h"
#include "ops/op_plan.h"

namespace korvi {

namespace {

bool storage_overlaps(const Tensor& a, const Tensor& b) { return op::shares_storage(a, b); }

void copy_kernel(const Tensor& dst, const Tensor& src) {
  ElementLoop loop(dst, {&src});
  const DType dd = dst.dtype(), sd = src.dtype();
  if (dd == sd) {
    const int64_t sz = dst.itemsize();
    const int64_t sizes[2] = {sz, sz};
    if (loop.is_flat_contiguous(sizes)) {
      char* d = static_cast<char*>(dst.getRawData());
      const char* s = static_cast<const char*>(src.getRawData());
      // Split large copies over the pool; small ones go straight to memcpy.
      parallel_for(0, loop.numel(), 1 << 18, [&](int64_t b, int64_t e) {
        std::memcpy(d + b * sz, s + b * sz, static_cast<size_t>((e - b) * sz));
      });
      return;
    }
    if (copy_detail::copy_transposed(loop, sz)) return;
  }
  dispatch_all(dd, [&](auto tag) { copy_detail::convert_from<typename decltype(tag)::type>(loop, sd); });
}

}  // namespace

void Tensor::copy_(const Tensor& src) {
  checked_meta("Tensor::copy_");
  src.checked_meta("Tensor::copy_");
  check_in_place_target(*this, "copy_");
  // A source that does not broadcast is refused before the write is
  // counted: a refused copy leaves the memory's count as it was.
  if (numel() == 0 || src.shape() != shape()) broadcast_strides(src, shape());
  bump_version(*this);
  if (numel() == 0) return;
  if (storage_overlaps(*this, src)) {
    if (getRawData() == src.getRawData() && shape() == src.shape() && strides() == src.strides() &&
        dtype() == src.dtype())
      return;
    copy_kernel(*this, src.clone_raii());
    return;
  }
  copy_kernel(*this, src);
}

void Tensor::fill_(const Scalar& value) {
  check_in_place_target(*this, "fill_");
  bump_version(*this);
  dispatch_all(dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T v = value.template to<T>();
    ElementLoop loop(*this, {});
    loop.run([&](char** p, const int64_t* s, int64_t n) {
      if (s[0] == sizeof(T)) {
        T* o = reinterpret_cast<T*>(p[0]);
        for (int64_t i = 0; i < n; ++i) o[i] = v;
      } else {
        char* o = p[0];
        for (int64_t i = 0; i < n; ++i, o += s[0]) *reinterpret_cast<T*>(o) = v;
      }
    });
  });
}

}  // namespace korvi
