// The loops of max and min (reduce_loops.h); deruzudo/CMakeLists.txt compiles
// them in one unit per dtype.
#include <limits>

#include "extremum_simd.h"
#include "reduce_impl.h"
#include "reduce_loops.h"

namespace korvi::reduce_detail {

namespace {

// The NaN-propagating pick of max/min on 16-byte vectors (GCC vector
// extensions): compilers do not if-convert floating comparisons that may
// trap, so the scalar form stays a chain of branches.
template <typename C, bool IsMax>
struct VectorPick {
  typedef C vec __attribute__((vector_size(16)));
  static constexpr int kWidth = 16 / sizeof(C);
  static inline vec load(const C* p) {
    vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static inline void store(C* p, vec v) { __builtin_memcpy(p, &v, sizeof v); }
  static inline vec broadcast(C x) {
    vec v;
    for (int l = 0; l < kWidth; ++l) v[l] = x;
    return v;
  }
  // b wins when it is better or NaN; a NaN in a stays.
  static inline vec pick(vec a, vec b) {
    auto take = IsMax ? (b > a) : (b < a);
    take |= (b != b);
    return take ? b : a;
  }
};

// NaN wins over every number, so it propagates.
template <typename T, bool IsMax>
struct ExtremumOp {
  using C = compute_t<T>;
  using acc_t = C;
  using aux_t = NoAux;
  acc_t identity() const {
    if constexpr (std::is_floating_point_v<C>) {
      return IsMax ? -std::numeric_limits<C>::infinity() : std::numeric_limits<C>::infinity();
    } else {
      return IsMax ? std::numeric_limits<C>::lowest() : std::numeric_limits<C>::max();
    }
  }
  acc_t map(C v, NoAux) const { return v; }
  acc_t combine(acc_t a, acc_t b) const {
    if constexpr (std::is_floating_point_v<C>) {
      return ((IsMax ? b > a : b < a) || b != b) ? b : a;
    } else {
      return (IsMax ? b > a : b < a) ? b : a;
    }
  }
  T project(acc_t a, NoAux) const { return static_cast<T>(a); }

  // Vector forms for float and double storage.
  acc_t run_contiguous(const T* p, int64_t n) const
    requires(std::is_same_v<T, float> || std::is_same_v<T, double>)
  {
    if (cpu::has_avx2()) return extremum_run_avx2<T, IsMax>(p, n, identity());
    using V = VectorPick<T, IsMax>;
    constexpr int W = V::kWidth;
    // Eight independent chains hide the latency of compare-and-blend.
    typename V::vec acc[8];
    for (auto& a : acc) a = V::broadcast(identity());
    int64_t i = 0;
    for (; i + 8 * W <= n; i += 8 * W)
      for (int k = 0; k < 8; ++k) acc[k] = V::pick(acc[k], V::load(p + i + k * W));
    for (int k = 0; k < 4; ++k) acc[k] = V::pick(acc[k], acc[k + 4]);
    const typename V::vec v = V::pick(V::pick(acc[0], acc[1]), V::pick(acc[2], acc[3]));
    acc_t r = identity();
    for (int l = 0; l < W; ++l) r = combine(r, v[l]);
    for (; i < n; ++i) r = combine(r, p[i]);
    return r;
  }
  // acc[j] combined with rows[0][j], ..., rows[k-1][j] in row order.
  void combine_rows(acc_t* acc, const T* const* rows, int k, int64_t n) const
    requires(std::is_same_v<T, float> || std::is_same_v<T, double>)
  {
    if (cpu::has_avx2()) return extremum_rows_avx2<T, IsMax>(acc, rows, k, n);
    using V = VectorPick<T, IsMax>;
    int64_t j = 0;
    for (; j + V::kWidth <= n; j += V::kWidth) {
      typename V::vec a = V::load(acc + j);
      for (int r = 0; r < k; ++r) a = V::pick(a, V::load(rows[r] + j));
      V::store(acc + j, a);
    }
    for (; j < n; ++j)
      for (int r = 0; r < k; ++r) acc[j] = combine(acc[j], rows[r][j]);
  }
};

}  // namespace

template <typename T, bool IsMax>
void extremum_loop(const ReducePlan& pl, const Tensor& t, const Tensor& out) {
  if constexpr (!is_complex_v<T>)
    run_reduce(pl, static_cast<const T*>(t.getRawData()), static_cast<T*>(out.getRawData()), ExtremumOp<T, IsMax>{});
}

}  // namespace korvi::reduce_detail

#define KORVI_DTYPE_UNIT(T)                                                                                       \
  template void korvi::reduce_detail::extremum_loop<T, true>(const korvi::reduce_detail::ReducePlan&,              \
                                                             const korvi::Tensor&, const korvi::Tensor&);          \
  template void korvi::reduce_detail::extremum_loop<T, false>(const korvi::reduce_detail::ReducePlan&,             \
                                                              const korvi::Tensor&, const korvi::Tensor&);
