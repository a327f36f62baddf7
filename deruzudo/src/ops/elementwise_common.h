// Shared machinery of the element-wise kernels: output allocation, operand
// preparation, device and overlap checks, typed loops with contiguous and
// broadcast fast paths, and the arithmetic of every compute type.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/tensor.h"

namespace korvi::ew {

// bool < integers < floating < complex.
int dtype_category(DType d);

// Host codes (CPU, pinned) count as one device; results of host operands live
// on the CPU.
int64_t result_device(const Tensor& a);
void check_same_device(const Tensor& a, const Tensor& b, const char* op);

// A new tensor for a result of `shape`. When an input of the same shape is
// dense in a non row-major order (a transpose), the result takes that order so
// the loop walks every operand contiguously; otherwise it is contiguous.
Tensor new_output(const IntVec& shape, DType dtype, int64_t device, std::initializer_list<const Tensor*> like);

// `t` itself when it already has `dtype`, else a converted copy.
Tensor cast_to(const Tensor& t, DType dtype);

// Checks that `self` can be written element by element: defined, and no two
// of its elements share memory (a broadcast view would make writes race).
void check_writable(const Tensor& self, const char* op);
// True when the two tensors use the same memory block.
bool shares_storage(const Tensor& a, const Tensor& b);
// An operand of an in-place operation that shares memory with the destination
// in a different layout is copied first, so no element is read after it was
// overwritten.
Tensor detach_overlap(const Tensor& self, const Tensor& other);

// The in-place result check: the result dtype must not be in a higher
// category than the destination.
void check_inplace_dtype(const Tensor& self, DType result, const char* op);

// ---- contiguous inner loops ------------------------------------------------------
// Each contiguous loop exists twice on x86-64: for the baseline instruction set
// and for AVX2, picked at run time, so the library runs on any x86-64 and uses
// the wider vectors where the processor has them. The two give identical
// results (no contraction into fused multiply-add).
#if defined(__x86_64__) && defined(__GNUC__)
#define KORVI_EW_CLONES 1
#define KORVI_EW_AVX2 __attribute__((target("avx2")))
bool cpu_has_avx2();
#endif

#define KORVI_EW_CONTIG(NAME, PARAMS, ARGS, BODY)                         \
  template <typename Out, typename A, typename B, typename Op>             \
  void NAME##_base PARAMS { BODY }                                         \
  KORVI_EW_IF_CLONES(template <typename Out, typename A, typename B, typename Op> \
                     KORVI_EW_AVX2 void NAME##_avx2 PARAMS { BODY })      \
  template <typename Out, typename A, typename B, typename Op>             \
  inline void NAME PARAMS {                                                \
    KORVI_EW_IF_CLONES(if (cpu_has_avx2()) return NAME##_avx2<Out, A, B, Op> ARGS;) \
    NAME##_base<Out, A, B, Op> ARGS;                                       \
  }
#ifdef KORVI_EW_CLONES
#define KORVI_EW_IF_CLONES(...) __VA_ARGS__
#else
#define KORVI_EW_IF_CLONES(...)
#endif

// out[i] = op(a[i]) (B unused)
KORVI_EW_CONTIG(contig1, (Out* o, const A* a, int64_t n, const Op& op), (o, a, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(op(static_cast<compute_t<A>>(a[i])));)
// out[i] = op(a[i], b[i])
KORVI_EW_CONTIG(contig2, (Out* o, const A* a, const B* b, int64_t n, const Op& op), (o, a, b, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] =
                    static_cast<Out>(op(static_cast<compute_t<A>>(a[i]), static_cast<compute_t<B>>(b[i])));)
// out[i] = op(a[i], b)
KORVI_EW_CONTIG(contig2_bs, (Out* o, const A* a, compute_t<B> b, int64_t n, const Op& op), (o, a, b, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(op(static_cast<compute_t<A>>(a[i]), b));)
// out[i] = op(a, b[i])
KORVI_EW_CONTIG(contig2_as, (Out* o, compute_t<A> a, const B* b, int64_t n, const Op& op), (o, a, b, n, op),
                for (int64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(op(a, static_cast<compute_t<B>>(b[i])));)

// ---- typed loops ----------------------------------------------------------------
// op receives compute-type values (bfloat16 arrives as float) and returns the
// compute type of Out.
template <typename Out, typename In, typename Op>
void map1(const ElementLoop& loop, Op op, int64_t grain = kParallelGrain) {
  using CI = compute_t<In>;
  loop.run([&](char** p, const int64_t* s, int64_t n) {
    if (s[0] == sizeof(Out) && s[1] == sizeof(In)) {
      contig1<Out, In, In, Op>(reinterpret_cast<Out*>(p[0]), reinterpret_cast<const In*>(p[1]), n, op);
    } else {
      char* o = p[0];
      const char* a = p[1];
      for (int64_t i = 0; i < n; ++i, o += s[0], a += s[1])
        *reinterpret_cast<Out*>(o) = static_cast<Out>(op(static_cast<CI>(*reinterpret_cast<const In*>(a))));
    }
  }, grain);
}

template <typename Out, typename A, typename B, typename Op>
void map2(const ElementLoop& loop, Op op, int64_t grain = kParallelGrain) {
  using CA = compute_t<A>;
  using CB = compute_t<B>;
  loop.run([&](char** p, const int64_t* s, int64_t n) {
    Out* o = reinterpret_cast<Out*>(p[0]);
    if (s[0] == sizeof(Out) && s[1] == sizeof(A) && s[2] == sizeof(B)) {
      contig2<Out, A, B, Op>(o, reinterpret_cast<const A*>(p[1]), reinterpret_cast<const B*>(p[2]), n, op);
    } else if (s[0] == sizeof(Out) && s[1] == sizeof(A) && s[2] == 0) {
      contig2_bs<Out, A, B, Op>(o, reinterpret_cast<const A*>(p[1]),
                                static_cast<CB>(*reinterpret_cast<const B*>(p[2])), n, op);
    } else if (s[0] == sizeof(Out) && s[1] == 0 && s[2] == sizeof(B)) {
      contig2_as<Out, A, B, Op>(o, static_cast<CA>(*reinterpret_cast<const A*>(p[1])),
                                reinterpret_cast<const B*>(p[2]), n, op);
    } else {
      char* oc = p[0];
      const char* a = p[1];
      const char* b = p[2];
      for (int64_t i = 0; i < n; ++i, oc += s[0], a += s[1], b += s[2])
        *reinterpret_cast<Out*>(oc) = static_cast<Out>(op(static_cast<CA>(*reinterpret_cast<const A*>(a)),
                                                          static_cast<CB>(*reinterpret_cast<const B*>(b))));
    }
  }, grain);
}

// ---- whole-tensor loops -------------------------------------------------------------
// Memory-bound operations (arithmetic, comparisons, copies) gain from threads
// only when a thread's share outweighs waking it; the transcendental functions
// use the iterator's smaller grain.
constexpr int64_t kCheapGrain = 8 * kParallelGrain;

// True when `t` covers the same memory positions as `out` element for element:
// the same shape and layout, and `out` one dense block (so the operation can
// run as one flat loop over memory order).
inline bool flat_like(const Tensor& out, const Tensor& t) {
  if (t.shape() != out.shape()) return false;
  if (t.strides() == out.strides()) return true;
  return t.is_contiguous() && out.is_contiguous();
}
inline bool flat_out(const Tensor& out) { return out.is_contiguous() || out.is_non_overlapping_and_dense(); }

// Splits n flat elements over the pool above `grain`.
template <typename F>
void flat_run(int64_t n, int64_t grain, F&& f) {
  if (n < grain || get_num_threads() <= 1 || in_parallel_region()) {
    f(int64_t(0), n);
    return;
  }
  parallel_for(0, n, grain, [&](int64_t b, int64_t e) { f(b, e); });
}

// out = op(a), a broadcast to out's shape.
template <typename Out, typename In, typename Op>
void run1(const Tensor& out, const Tensor& a, Op op, int64_t grain = kParallelGrain) {
  if (flat_out(out) && flat_like(out, a)) {
    Out* o = static_cast<Out*>(out.getRawData());
    const In* pa = static_cast<const In*>(a.getRawData());
    flat_run(out.numel(), grain, [&](int64_t b, int64_t e) { contig1<Out, In, In, Op>(o + b, pa + b, e - b, op); });
    return;
  }
  ElementLoop loop(out, {&a});
  map1<Out, In>(loop, op, grain);
}

// out = op(a, b), both broadcast to out's shape.
template <typename Out, typename A, typename B, typename Op>
void run2(const Tensor& out, const Tensor& a, const Tensor& b, Op op, int64_t grain = kParallelGrain) {
  if (flat_out(out)) {
    const bool fa = flat_like(out, a), fb = flat_like(out, b);
    Out* o = static_cast<Out*>(out.getRawData());
    if (fa && fb) {
      const A* pa = static_cast<const A*>(a.getRawData());
      const B* pb = static_cast<const B*>(b.getRawData());
      flat_run(out.numel(), grain,
               [&](int64_t s, int64_t e) { contig2<Out, A, B, Op>(o + s, pa + s, pb + s, e - s, op); });
      return;
    }
    if (fa && b.numel() == 1 && b.ndim() <= out.ndim()) {
      const A* pa = static_cast<const A*>(a.getRawData());
      const compute_t<B> vb = static_cast<compute_t<B>>(*static_cast<const B*>(b.getRawData()));
      flat_run(out.numel(), grain,
               [&](int64_t s, int64_t e) { contig2_bs<Out, A, B, Op>(o + s, pa + s, vb, e - s, op); });
      return;
    }
    if (fb && a.numel() == 1 && a.ndim() <= out.ndim()) {
      const compute_t<A> va = static_cast<compute_t<A>>(*static_cast<const A*>(a.getRawData()));
      const B* pb = static_cast<const B*>(b.getRawData());
      flat_run(out.numel(), grain,
               [&](int64_t s, int64_t e) { contig2_as<Out, A, B, Op>(o + s, va, pb + s, e - s, op); });
      return;
    }
  }
  ElementLoop loop(out, {&a, &b});
  map2<Out, A, B>(loop, op, grain);
}

template <typename Out, typename A, typename B, typename C, typename Op>
void map3(const ElementLoop& loop, Op op) {
  loop.run([&](char** p, const int64_t* s, int64_t n) {
    char* o = p[0];
    const char* a = p[1];
    const char* b = p[2];
    const char* c = p[3];
    if (s[0] == sizeof(Out) && s[1] == sizeof(A) && s[2] == sizeof(B) && s[3] == sizeof(C)) {
      Out* oo = reinterpret_cast<Out*>(o);
      const A* aa = reinterpret_cast<const A*>(a);
      const B* bb = reinterpret_cast<const B*>(b);
      const C* cc = reinterpret_cast<const C*>(c);
      for (int64_t i = 0; i < n; ++i)
        oo[i] = static_cast<Out>(op(static_cast<compute_t<A>>(aa[i]), static_cast<compute_t<B>>(bb[i]),
                                    static_cast<compute_t<C>>(cc[i])));
      return;
    }
    for (int64_t i = 0; i < n; ++i, o += s[0], a += s[1], b += s[2], c += s[3])
      *reinterpret_cast<Out*>(o) =
          static_cast<Out>(op(static_cast<compute_t<A>>(*reinterpret_cast<const A*>(a)),
                              static_cast<compute_t<B>>(*reinterpret_cast<const B*>(b)),
                              static_cast<compute_t<C>>(*reinterpret_cast<const C*>(c))));
  });
}

// ---- arithmetic of the compute types ------------------------------------------------
// Integers wrap (two's complement, as numpy does) instead of overflowing, which
// would be undefined in C++: the arithmetic runs in an unsigned type at least
// as wide as int.
template <typename T, bool Small = (sizeof(T) < sizeof(unsigned))>
struct wrap_uint {
  using type = unsigned;
};
template <typename T>
struct wrap_uint<T, false> {
  using type = std::make_unsigned_t<T>;
};
template <typename T>
using wrap_uint_t = typename wrap_uint<T>::type;

template <typename T>
inline T op_add(T x, T y) {
  if constexpr (std::is_same_v<T, bool>) return x || y;
  else if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<wrap_uint_t<T>>(x) + static_cast<wrap_uint_t<T>>(y));
  else return x + y;
}
template <typename T>
inline T op_sub(T x, T y) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<wrap_uint_t<T>>(x) - static_cast<wrap_uint_t<T>>(y));
  else return x - y;
}
template <typename T>
inline T op_mul(T x, T y) {
  if constexpr (std::is_same_v<T, bool>) return x && y;
  else if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<wrap_uint_t<T>>(x) * static_cast<wrap_uint_t<T>>(y));
  else if constexpr (is_complex_v<T>)
    // The plain formula: the library's routine checks for infinities on every
    // call and is several times slower.
    return T(x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real());
  else return x * y;
}
template <typename T>
inline T op_div(T x, T y) {
  if constexpr (is_complex_v<T>) {
    // Scaled division (Smith): no overflow for large divisors.
    using R = typename T::value_type;
    const R br = y.real(), bi = y.imag();
    const R abr = std::abs(br), abi = std::abs(bi);
    if (abr >= abi) {
      if (abr == 0 && abi == 0) return T(x.real() / abr, x.imag() / abi);
      const R rat = bi / br, scl = R(1) / (br + bi * rat);
      return T((x.real() + x.imag() * rat) * scl, (x.imag() - x.real() * rat) * scl);
    }
    const R rat = br / bi, scl = R(1) / (bi + br * rat);
    return T((x.real() * rat + x.imag()) * scl, (x.imag() * rat - x.real()) * scl);
  } else {
    return x / y;  // floating types only: true division promotes integers first
  }
}
template <typename T>
inline T op_neg(T x) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(wrap_uint_t<T>(0) - static_cast<wrap_uint_t<T>>(x));
  else return -x;
}

}  // namespace korvi::ew
