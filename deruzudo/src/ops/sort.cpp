// Sorting along one axis: each line along the axis is gathered into a buffer,
// sorted there and written to a contiguous result. Lines are spread over the
// thread pool.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/ops/logic.h"
#include "korvi/ops/reduce.h"
#include "reduce_impl.h"

namespace korvi {

namespace {

// NaN after every number.
template <typename C>
struct AscendingLess {
  bool operator()(C a, C b) const {
    if constexpr (std::is_floating_point_v<C>) {
      return a < b || (b != b && a == a);
    } else {
      return a < b;
    }
  }
};
// NaN before every number.
template <typename C>
struct DescendingLess {
  bool operator()(C a, C b) const {
    if constexpr (std::is_floating_point_v<C>) {
      return a > b || (a != a && b == b);
    } else {
      return a > b;
    }
  }
};

template <typename C, typename Less>
void sort_line(std::vector<C>& vals, std::vector<int64_t>* idx, bool stable, Less less) {
  if (!idx) {
    if (stable) std::stable_sort(vals.begin(), vals.end(), less);
    else std::sort(vals.begin(), vals.end(), less);
    return;
  }
  std::iota(idx->begin(), idx->end(), int64_t(0));
  auto by_value = [&](int64_t a, int64_t b) { return less(vals[a], vals[b]); };
  if (stable) std::stable_sort(idx->begin(), idx->end(), by_value);
  else std::sort(idx->begin(), idx->end(), by_value);
}

Tensor sort_impl(const Tensor& t, int64_t axis, bool descending, bool stable, bool want_indices, const char* op) {
  t.checked_meta(op);
  if (is_complex(t.dtype())) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  const int64_t ax = wrap_axis(axis, t.ndim(), op);
  Tensor out = Tensor::empty(t.shape(), want_indices ? DType::Int64 : t.dtype(), t.device(), false);
  if (t.numel() == 0) return out;
  const IntVec axes = t.ndim() > 0 ? IntVec{ax} : IntVec{};
  const reduce_detail::ReducePlan pin = reduce_detail::make_reduce_plan(t, axes, true, true);
  const reduce_detail::ReducePlan pout = reduce_detail::make_reduce_plan(out, axes, true, true);
  const int64_t n = pin.n_red;
  const int64_t sin = t.ndim() > 0 ? t.strides()[ax] : 0;
  const int64_t sout = t.ndim() > 0 ? out.strides()[ax] : 0;
  dispatch_real(t.dtype(), op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>) {
      // Bytes for bool: vector<bool> packs bits.
      using C = std::conditional_t<std::is_same_v<T, bool>, uint8_t, compute_t<T>>;
      const T* in = static_cast<const T*>(t.getRawData());
      const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(1, n));
      parallel_for(0, pin.n_out, grain, [&](int64_t b, int64_t e) {
        std::vector<C> vals(static_cast<size_t>(n));
        std::vector<int64_t> idx(want_indices ? static_cast<size_t>(n) : 0);
        for (int64_t row = b; row < e; ++row) {
          const T* src = in + pin.kept_offset(row);
          for (int64_t i = 0; i < n; ++i) vals[i] = static_cast<C>(src[i * sin]);
          std::vector<int64_t>* ip = want_indices ? &idx : nullptr;
          if (descending) sort_line(vals, ip, stable, DescendingLess<C>{});
          else sort_line(vals, ip, stable, AscendingLess<C>{});
          const int64_t o = pout.kept_offset(row);
          if (want_indices) {
            int64_t* dst = static_cast<int64_t*>(out.getRawData()) + o;
            for (int64_t i = 0; i < n; ++i) dst[i * sout] = idx[i];
          } else {
            T* dst = static_cast<T*>(out.getRawData()) + o;
            for (int64_t i = 0; i < n; ++i) dst[i * sout] = static_cast<T>(vals[i]);
          }
        }
      });
    }
  });
  return out;
}

}  // namespace

Tensor sort(const Tensor& t, int64_t axis, bool descending, bool stable) {
  return sort_impl(t, axis, descending, stable, false, "sort");
}

Tensor argsort(const Tensor& t, int64_t axis, bool descending, bool stable) {
  return sort_impl(t, axis, descending, stable, true, "argsort");
}

}  // namespace korvi
