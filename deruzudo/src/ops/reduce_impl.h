// The axis-list reduction framework shared by every reduction kernel.
//
// A ReducePlan splits the input's dimensions into kept ones (walked by the
// output's linear index, since the output is contiguous) and reduced ones, drops
// size-1 dimensions and merges neighbours that are contiguous with each other.
// run_reduce then picks one of two loop shapes:
//  - inner: each output reduces runs along the innermost reduced dimension,
//    pairwise in blocks with kLanes independent accumulators so the compiler
//    vectorises contiguous runs and float sums stay accurate;
//  - outer: when the innermost kept dimension is contiguous in the input, whole
//    rows are accumulated into a vector of accumulators (sum over axis 0 of a
//    row-major matrix).
// Work is cut into pieces of a fixed size, and partials are combined in piece
// order, so a result never depends on the number of threads.
//
// An Op supplies: acc_t, aux_t (NoAux or a per-output value such as the centre
// of a variance), identity(), map(value, aux), combine(a, b), project(acc, aux);
// optionally run_contiguous(p, n) and combine_rows(acc, rows, k, n),
// hand-vectorised forms of a contiguous run and of an update by k <= 4 rows.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvi/cpu_features.h"
#include "korvi/interrupt.h"
#include "korvi/iterator.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "accumulate.h"
#include "op_plan.h"

namespace korvi::reduce_detail {

struct NoAux {};

// Element type of a real result of a moment (variance, norm): integers give
// float32, complex gives its real part.
template <typename T>
using real_out_t = std::conditional_t<std::is_integral_v<T>, float, typename op::real_of<T>::type>;

// The mean of n elements (also the centre of a variance): summed as a sum
// is, divided in the moment type.
template <typename T, typename Out>
struct MeanOp {
  using acc_t = op::sum_acc_t<T>;
  using aux_t = NoAux;
  int64_t n;
  acc_t identity() const { return acc_t(0); }
  acc_t map(compute_t<T> v, NoAux) const { return static_cast<acc_t>(v); }
  acc_t combine(acc_t a, acc_t b) const { return a + b; }
  Out project(acc_t a, NoAux) const {
    using M = op::moment_t<T>;
    return static_cast<Out>(static_cast<M>(a) / static_cast<op::moment_real_t<T>>(n));
  }
};

template <typename R>
inline R squared_magnitude(R v) {
  return v * v;
}
template <typename R>
inline R squared_magnitude(std::complex<R> v) {
  return v.real() * v.real() + v.imag() * v.imag();
}


constexpr int kLanes = 16;
constexpr int64_t kPairBlock = 1024;  // pairwise summation below this run length
constexpr int64_t kPiece = 32768;     // elements of one unit of parallel work
constexpr int64_t kColumnBlockBytes = 16384;  // accumulators of one column block in the outer shape
constexpr int64_t kOuterPieces = 64;          // pieces of rows per column block in the outer shape
// Rows summed into a row of accumulators before those rows fold pairwise: at
// least kCascadeRows, and about kCascadeElements elements for narrow blocks
// (the fold's fixed cost per row of accumulators stays small), at most
// kCascadeRowsMax.
constexpr int64_t kCascadeRows = 64;
constexpr int64_t kCascadeElements = 4096;
constexpr int64_t kCascadeRowsMax = 256;
// Elements one output (or unit) may reduce on one thread with no interrupt
// point inside; longer ones are split by pieces, checked between blocks.
constexpr int64_t kLongOutput = int64_t(1) << 28;

// Outputs between two interrupt points: about kInterruptBlock elements of
// work, and at least one per thread so the pool stays busy.
inline int64_t outputs_per_block(int64_t work_per_output, int nthreads) {
  return std::max<int64_t>(nthreads, kInterruptBlock / std::max<int64_t>(1, work_per_output));
}

struct ReducePlan {
  IntVec keep_shape;  // input shape with the reduced dimensions set to 1
  IntVec out_shape;   // keep_shape, or with the reduced dimensions dropped
  int64_t n_out = 1;  // number of outputs
  int64_t n_red = 1;  // elements reduced into each output
  IntVec ks, kin;     // kept dimensions: sizes and input strides, outermost first
  IntVec rs, rin;     // reduced dimensions: sizes and input strides, outermost first

  // Input offset (elements) of output o.
  int64_t kept_offset(int64_t o) const {
    int64_t off = 0;
    for (size_t d = ks.size(); d-- > 0;) {
      const int64_t i = o % ks[d];
      o /= ks[d];
      off += i * kin[d];
    }
    return off;
  }
  // Input offset of reduced linear index r over the first `ndims` reduced dims.
  int64_t reduced_offset(int64_t r, size_t ndims) const {
    int64_t off = 0;
    for (size_t d = ndims; d-- > 0;) {
      const int64_t i = r % rs[d];
      r /= rs[d];
      off += i * rin[d];
    }
    return off;
  }
};

// Checks of the order-based reductions (max, min, median, argmax, argmin).
inline void check_ordered(const Tensor& t, const char* op) {
  if (is_complex(t.dtype())) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
}

inline void check_not_empty(const ReducePlan& pl, const char* op) {
  if (pl.n_red == 0 && pl.n_out > 0)
    RaiseValueError(std::string(op) + ": the reduction is over zero elements and has no identity");
}

template <typename C>
inline bool is_nan_value(C v) {
  if constexpr (std::is_floating_point_v<C>) {
    return v != v;
  } else {
    return false;
  }
}

// `axes` must be normalised (sorted, unique, in range). With `logical_order`
// the reduced dimensions keep their order (arg-reductions index them in C
// order); otherwise they are sorted by stride for locality.
ReducePlan make_reduce_plan(const Tensor& t, const IntVec& axes, bool keepdims, bool logical_order);

// Visits the reduced elements [b, e) of one output (base = its first input
// element) in the plan's order of the reduced dimensions: f(value, index).
template <typename T, typename F>
void visit_reduced(const ReducePlan& pl, const T* base, int64_t b, int64_t e, F&& f) {
  const int64_t L = pl.rs.empty() ? 1 : pl.rs.back();
  const int64_t s = pl.rs.empty() ? 0 : pl.rin.back();
  const size_t od = pl.rs.empty() ? 0 : pl.rs.size() - 1;
  int64_t pos = b;
  while (pos < e) {
    const int64_t r = pos / L, i = pos % L;
    const T* run = base + pl.reduced_offset(r, od) + i * s;
    const int64_t n = std::min(L - i, e - pos);
    if (s == 1) {
      for (int64_t k = 0; k < n; ++k) f(run[k], pos + k);
    } else {
      for (int64_t k = 0; k < n; ++k) f(run[k * s], pos + k);
    }
    pos += n;
  }
}

template <typename Op>
inline typename Op::aux_t aux_at(const typename Op::aux_t* aux, int64_t o) {
  if constexpr (std::is_same_v<typename Op::aux_t, NoAux>) {
    return NoAux{};
  } else {
    return aux[o];
  }
}

// Rounding grows with the number of additions an element's contribution
// goes through. Sums of floating values combine their partial results
// pairwise, so that number grows with log2(n); exact combinations (integers,
// max and min) keep a plain running result.
template <typename Op>
inline constexpr bool kPairwise =
    std::is_floating_point_v<op::real_of_t<typename Op::acc_t>> &&
    !requires(const Op& o, typename Op::acc_t* a, const typename Op::acc_t* const* q) { o.combine_rows(a, q, 0, int64_t(0)); };

// Combines values pushed in order as a binary counter does: the k-th push
// merges once per trailing one bit of k, so n values meet in a tree of depth
// about log2(n), the same tree whether they come one at a time (one thread)
// or a block of them at a time (computed in parallel).
template <typename Op, bool Pairwise = kPairwise<Op>>
struct Fold {
  using A = typename Op::acc_t;
  A level[64];
  int depth = 0;
  uint64_t count = 0;
  explicit Fold(const Op&) {}
  void push(const Op& op, A v) {
    for (uint64_t c = count; c & 1u; c >>= 1) v = op.combine(level[--depth], v);
    level[depth++] = v;
    ++count;
  }
  A result(const Op& op) const {
    if (depth == 0) return op.identity();
    A acc = level[depth - 1];
    for (int d = depth - 1; d-- > 0;) acc = op.combine(level[d], acc);
    return acc;
  }
};
template <typename Op>
struct Fold<Op, false> {
  typename Op::acc_t acc;
  explicit Fold(const Op& op) : acc(op.identity()) {}
  void push(const Op& op, typename Op::acc_t v) { acc = op.combine(acc, v); }
  typename Op::acc_t result(const Op&) const { return acc; }
};

// kLanes accumulators over a contiguous run of at most kPairBlock elements,
// folded pairwise at the end. Compiled for the baseline and (on x86-64) for
// AVX2: each lane is its own chain of operations, so the two give the same
// bits, the wider vectors only more of them per instruction.
#define KORVI_REDUCE_LANES_BODY                                                              \
  using A = typename Op::acc_t;                                                              \
  A lanes[kLanes];                                                                           \
  for (int l = 0; l < kLanes; ++l) lanes[l] = op.identity();                                 \
  int64_t i = 0;                                                                             \
  for (; i + kLanes <= n; i += kLanes)                                                       \
    for (int l = 0; l < kLanes; ++l) lanes[l] = op.combine(lanes[l], op.map(static_cast<compute_t<T>>(p[i + l]), a)); \
  for (int w = kLanes / 2; w > 0; w /= 2)                                                    \
    for (int l = 0; l < w; ++l) lanes[l] = op.combine(lanes[l], lanes[l + w]);               \
  A acc = lanes[0];                                                                          \
  for (; i < n; ++i) acc = op.combine(acc, op.map(static_cast<compute_t<T>>(p[i]), a));      \
  return acc;

template <typename T, typename Op>
typename Op::acc_t lanes_run_base(const Op& op, const T* p, int64_t n, const typename Op::aux_t& a) {
  KORVI_REDUCE_LANES_BODY
}
#ifdef KORVI_X86_CLONES
template <typename T, typename Op>
KORVI_TARGET_AVX2 typename Op::acc_t lanes_run_avx2(const Op& op, const T* p, int64_t n,
                                                    const typename Op::aux_t& a) {
  KORVI_REDUCE_LANES_BODY
}
#endif
#undef KORVI_REDUCE_LANES_BODY

// Reduces n elements at p with the given element stride: pairwise above
// kPairBlock, kLanes accumulators below.
template <typename T, typename Op>
typename Op::acc_t reduce_run(const Op& op, const T* p, int64_t n, int64_t stride, const typename Op::aux_t& a) {
  using A = typename Op::acc_t;
  using C = compute_t<T>;
  // Ops whose combine the compiler cannot vectorise bring their own loop.
  if constexpr (requires(const Op& o, const T* q) { o.run_contiguous(q, int64_t(0)); }) {
    if (stride == 1) return op.run_contiguous(p, n);
  }
  if (n > kPairBlock) {
    int64_t half = (n / 2) / kLanes * kLanes;
    if (half == 0) half = n / 2;
    const A lo = reduce_run(op, p, half, stride, a);
    const A hi = reduce_run(op, p + half * stride, n - half, stride, a);
    return op.combine(lo, hi);
  }
#ifdef KORVI_X86_CLONES
  if (stride == 1 && cpu::has_avx2()) return lanes_run_avx2(op, p, n, a);
#endif
  if (stride == 1) return lanes_run_base(op, p, n, a);
  A lanes[kLanes];
  for (int l = 0; l < kLanes; ++l) lanes[l] = op.identity();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l)
      lanes[l] = op.combine(lanes[l], op.map(static_cast<C>(p[(i + l) * stride]), a));
  for (int w = kLanes / 2; w > 0; w /= 2)
    for (int l = 0; l < w; ++l) lanes[l] = op.combine(lanes[l], lanes[l + w]);
  A acc = lanes[0];
  for (; i < n; ++i) acc = op.combine(acc, op.map(static_cast<C>(p[i * stride]), a));
  return acc;
}

// Inner loop shape: one accumulator per output, runs along the innermost
// reduced dimension.
template <typename T, typename Out, typename Op>
void run_inner(const ReducePlan& pl, const T* in, Out* out, const Op& op, const typename Op::aux_t* aux) {
  using A = typename Op::acc_t;
  const int64_t L = pl.rs.empty() ? 1 : pl.rs.back();
  const int64_t s = pl.rs.empty() ? 0 : pl.rin.back();
  const size_t outer_dims = pl.rs.empty() ? 0 : pl.rs.size() - 1;
  const int64_t R = pl.n_red / L;
  // Pieces: blocks of one long run, or groups of whole short runs.
  const bool split_runs = L >= kPiece;
  const int64_t blocks_per_run = split_runs ? (L + kPiece - 1) / kPiece : 1;
  const int64_t runs_per_piece = split_runs ? 1 : std::max<int64_t>(1, kPiece / L);
  const int64_t pieces = split_runs ? R * blocks_per_run : (R + runs_per_piece - 1) / runs_per_piece;

  auto piece = [&](const T* base, int64_t p, const typename Op::aux_t& a) -> A {
    if (split_runs) {
      const int64_t r = p / blocks_per_run, b = p % blocks_per_run;
      const int64_t start = b * kPiece;
      return reduce_run(op, base + pl.reduced_offset(r, outer_dims) + start * s, std::min(kPiece, L - start), s, a);
    }
    const int64_t r1 = std::min(R, (p + 1) * runs_per_piece);
    int64_t r = p * runs_per_piece;
    if (r1 - r == 1) return reduce_run(op, base + pl.reduced_offset(r, outer_dims), L, s, a);
    Fold<Op> runs(op);
    for (; r < r1; ++r) runs.push(op, reduce_run(op, base + pl.reduced_offset(r, outer_dims), L, s, a));
    return runs.result(op);
  };
  auto one_output = [&](int64_t o) {
    const T* base = in + pl.kept_offset(o);
    const auto a = aux_at<Op>(aux, o);
    if (pieces == 1) {  // one run (most reductions of many outputs) or a few
      const A r = R == 1 ? reduce_run(op, base, L, s, a) : piece(base, 0, a);
      out[o] = op.project(op.combine(op.identity(), r), a);
      return;
    }
    Fold<Op> acc(op);
    for (int64_t p = 0; p < pieces; ++p) acc.push(op, piece(base, p, a));
    out[o] = op.project(acc.result(op), a);
  };

  const int nthreads = get_num_threads();
  // Reductions stream their input once with a few operations per element:
  // memory-bound work for the grain.
  // Only compared with kParallelBytes and turned into a grain, so capped: a
  // reduction over a broadcast view of 2^62 elements would overflow it.
  const int64_t output_bytes = std::min<int64_t>(pl.n_red, 2 * kParallelBytes) * int64_t(sizeof(T));
  if (in_parallel_region() || pieces == 1 ||
      ((pl.n_out >= nthreads || output_bytes < 2 * kParallelBytes) && pl.n_red <= kLongOutput)) {
    const int64_t grain = parallel_grain(output_bytes, Cost::Memory);
    parallel_for_interruptible(0, pl.n_out, grain, outputs_per_block(pl.n_red, nthreads), [&](int64_t b, int64_t e) {
      for (int64_t o = b; o < e; ++o) one_output(o);
    });
    return;
  }
  // Few long reductions (or very long ones): split each over the pool by
  // pieces, a block of pieces at a time, combined in piece order.
  // Not a vector: vector<bool> would pack the partials into shared words.
  const int64_t block = std::min<int64_t>(pieces, kInterruptBlock / kPiece);
  std::unique_ptr<A[]> partial(new A[static_cast<size_t>(block)]);
  for (int64_t o = 0; o < pl.n_out; ++o) {
    const T* base = in + pl.kept_offset(o);
    const auto a = aux_at<Op>(aux, o);
    Fold<Op> acc(op);
    for (int64_t p0 = 0; p0 < pieces; p0 += block) {
      const int64_t p1 = std::min(pieces, p0 + block);
      parallel_for(p0, p1, 1, [&](int64_t b, int64_t e) {
        for (int64_t p = b; p < e; ++p) partial[p - p0] = piece(base, p, a);
      });
      for (int64_t p = p0; p < p1; ++p) acc.push(op, partial[p - p0]);
      interrupt_point();
    }
    out[o] = op.project(acc.result(op), a);
  }
}

// Outer loop shape: the innermost kept dimension is contiguous; rows of it are
// accumulated element-wise into a block of accumulators (sum over axis 0 of a
// row-major matrix walks the matrix row by row, never down a column).
//
// The blocking depends on the shape alone: columns are cut into `units` of
// about kColumnBlockBytes of accumulators, rows into pieces of rows_per_piece
// rows; a unit's result is its pieces' partial rows combined in piece order.
// Many units are handed out whole; few units with many rows are computed as
// (unit, piece) pairs whose partial rows meet in a buffer and are combined in
// the same order, so both give the same bits on any number of threads.
template <typename T, typename Out, typename Op>
void run_outer(const ReducePlan& pl, const T* in, Out* out, const Op& op, const typename Op::aux_t* aux) {
  using A = typename Op::acc_t;
  using C = compute_t<T>;
  const int64_t J = pl.ks.back();
  const int64_t groups = pl.n_out / J;  // outer kept positions, J columns each
  // Equal column blocks (a multiple of 16 columns) rather than full blocks
  // and a short remainder: the units then balance over the threads.
  const int64_t jblocks0 = std::max<int64_t>(1, (J * int64_t(sizeof(A)) + kColumnBlockBytes - 1) / kColumnBlockBytes);
  const int64_t width_max = std::min<int64_t>(J, ((J + jblocks0 - 1) / jblocks0 + 15) / 16 * 16);
  const int64_t jblocks = (J + width_max - 1) / width_max;
  const int64_t units = groups * jblocks;
  // At least 64 rows per piece (merging partial rows costs as much as a
  // row), at most kOuterPieces pieces per unit (their partial rows) unless a
  // piece would pass kInterruptBlock / 4 elements with no interrupt point.
  const int64_t min_rows = std::max<int64_t>(64, kPiece / width_max);
  const int64_t rows_per_piece = std::max(
      min_rows, std::min((pl.n_red + kOuterPieces - 1) / kOuterPieces, kInterruptBlock / 4 / width_max));
  const int64_t pieces = (pl.n_red + rows_per_piece - 1) / rows_per_piece;
  const size_t nrd = pl.rs.size();

  auto unit_start = [&](int64_t u) { return (u / jblocks) * J + (u % jblocks) * width_max; };
  auto unit_width = [&](int64_t u) { return std::min(width_max, J - (u % jblocks) * width_max); };
  // Rows of accumulators combine as a binary counter does: floating sums add
  // the rows block_rows at a time into a fresh row, and those rows, like
  // the pieces' partial rows, merge pairwise (the k-th row merging once per
  // trailing one bit of k), so the rounding of a long column grows with log2
  // of its length. Exact combinations add every row of a piece into one row
  // and the pieces' rows one after another.
  auto merges = [](uint64_t count) {
    int m = 0;
    if constexpr (kPairwise<Op>) {
      for (uint64_t c = count; c & 1u; c >>= 1) ++m;
    } else {
      m = count > 0;
    }
    return m;
  };
  auto levels_for = [](int64_t rows) {
    int levels = 2;
    if constexpr (kPairwise<Op>) {
      while ((int64_t(1) << (levels - 2)) <= rows) ++levels;
    }
    return levels;
  };
  // The row at lv + depth * stride (columns [b, e)) joins the counter.
  auto push_row = [&](A* lv, int64_t stride, int& depth, uint64_t& count, int64_t b, int64_t e) {
    A* cur = lv + depth * stride;
    for (int m = merges(count); m > 0; --m) {
      A* below = cur - stride;
      for (int64_t j = b; j < e; ++j) below[j] = op.combine(below[j], cur[j]);
      cur = below;
      --depth;
    }
    ++depth;
    ++count;
  };
  // Folds the counter's rows into its first, the later rows first.
  auto fold_rows = [&](A* lv, int64_t stride, int depth, int64_t b, int64_t e) {
    for (int d = depth - 1; d > 0; --d) {
      A* below = lv + (d - 1) * stride;
      const A* top = below + stride;
      for (int64_t j = b; j < e; ++j) below[j] = op.combine(below[j], top[j]);
    }
  };
  const int64_t block_rows =
      kPairwise<Op> ? std::clamp((kCascadeElements / width_max + 3) / 4 * 4, kCascadeRows, kCascadeRowsMax)
                    : rows_per_piece;
  // Room `piece` needs for its rows of accumulators, and the counter's rows
  // for the pieces of a unit.
  const int64_t scratch_size = levels_for((rows_per_piece + block_rows - 1) / block_rows) * width_max;
  const int piece_levels = levels_for(pieces);
  // acc[0, w) = reduction of rows [r, r1) for the unit at o0 of width w.
  auto rows_into = [&](A* acc, const T* base, int64_t o0, int64_t w, int64_t r, int64_t r1) {
    if constexpr (requires(const Op& o, A* a, const T* const* q) { o.combine_rows(a, q, 0, int64_t(0)); }) {
      (void)o0;
      for (int64_t j = 0; j < w; ++j) acc[j] = op.identity();
      const T* rows[4];
      while (r < r1) {
        const int k = static_cast<int>(std::min<int64_t>(4, r1 - r));
        for (int i = 0; i < k; ++i) rows[i] = base + pl.reduced_offset(r + i, nrd);
        op.combine_rows(acc, rows, k, w);
        r += k;
      }
    } else {
      // Four rows at a time: one load and store of the accumulators per
      // four rows instead of per row.
      using X = typename Op::aux_t;
      const X* ax = nullptr;
      if constexpr (!std::is_same_v<X, NoAux>) ax = aux + o0;
      auto m = [&](const T* row, int64_t j) {
        if constexpr (std::is_same_v<X, NoAux>) return op.map(static_cast<C>(row[j]), NoAux{});
        else return op.map(static_cast<C>(row[j]), ax[j]);
      };
      // The first four rows start from the identity as they are added, with
      // no pass of its own to clear the accumulators.
      const A id = op.identity();
      const int64_t r0 = r;
      for (; r + 4 <= r1; r += 4) {
        const T* q0 = base + pl.reduced_offset(r, nrd);
        const T* q1 = base + pl.reduced_offset(r + 1, nrd);
        const T* q2 = base + pl.reduced_offset(r + 2, nrd);
        const T* q3 = base + pl.reduced_offset(r + 3, nrd);
        if (r == r0) {
          for (int64_t j = 0; j < w; ++j)
            acc[j] = op.combine(id, op.combine(op.combine(m(q0, j), m(q1, j)), op.combine(m(q2, j), m(q3, j))));
        } else {
          for (int64_t j = 0; j < w; ++j)
            acc[j] = op.combine(acc[j], op.combine(op.combine(m(q0, j), m(q1, j)), op.combine(m(q2, j), m(q3, j))));
        }
      }
      if (r == r0)
        for (int64_t j = 0; j < w; ++j) acc[j] = id;
      for (; r < r1; ++r) {
        const T* q = base + pl.reduced_offset(r, nrd);
        for (int64_t j = 0; j < w; ++j) acc[j] = op.combine(acc[j], m(q, j));
      }
    }
  };
  // dst[0, w) = reduction of rows [p * rows_per_piece, ...) for unit u;
  // `scratch` holds scratch_size accumulators.
  auto piece = [&](int64_t u, int64_t p, A* dst, A* scratch) {
    const int64_t o0 = unit_start(u), w = unit_width(u);
    const T* base = in + pl.kept_offset(o0);
    const int64_t r0 = p * rows_per_piece, r1 = std::min(pl.n_red, (p + 1) * rows_per_piece);
    if (r1 - r0 <= block_rows) {
      rows_into(dst, base, o0, w, r0, r1);
      return;
    }
    int depth = 0;
    uint64_t count = 0;
    for (int64_t r = r0; r < r1; r += block_rows) {
      rows_into(scratch + depth * w, base, o0, w, r, std::min(r1, r + block_rows));
      push_row(scratch, w, depth, count, 0, w);
    }
    fold_rows(scratch, w, depth, 0, w);
    for (int64_t j = 0; j < w; ++j) dst[j] = scratch[j];
  };
  auto finish = [&](int64_t u, const A* acc) {
    const int64_t o0 = unit_start(u), w = unit_width(u);
    for (int64_t j = 0; j < w; ++j) out[o0 + j] = op.project(acc[j], aux_at<Op>(aux, o0 + j));
  };

  const int nthreads = get_num_threads();
  const int64_t unit_work = width_max * pl.n_red;  // no overflow: n_red * J fits, and width_max <= J
  const int64_t piece_bytes = width_max * rows_per_piece * int64_t(sizeof(T));
  if (in_parallel_region() || pieces == 1 || (units >= 4 * int64_t(nthreads) && unit_work <= kLongOutput)) {
    // Whole units: each unit's pieces in order on one thread.
    const int64_t grain = parallel_grain(unit_work * int64_t(sizeof(T)), Cost::Memory);
    parallel_for_interruptible(0, units, grain, outputs_per_block(unit_work, nthreads), [&](int64_t b, int64_t e) {
      std::unique_ptr<A[]> lv(new A[static_cast<size_t>(piece_levels * width_max)]), scratch(new A[scratch_size]);
      for (int64_t u = b; u < e; ++u) {
        const int64_t w = unit_width(u);
        int depth = 0;
        uint64_t count = 0;
        for (int64_t p = 0; p < pieces; ++p) {
          piece(u, p, lv.get() + depth * width_max, scratch.get());
          push_row(lv.get(), width_max, depth, count, 0, w);
        }
        fold_rows(lv.get(), width_max, depth, 0, w);
        finish(u, lv.get());
      }
    });
    return;
  }
  // (unit, piece) pairs over the pool, a block of pieces at a time (an
  // interrupt point between blocks); partial rows land in `partial` (a row of
  // n_out per piece) and join the counter's rows `lv` in piece order, the
  // same merges as above.
  const int64_t block = std::min<int64_t>(pieces, std::max<int64_t>(1, kInterruptBlock / (rows_per_piece * pl.n_out)));
  std::unique_ptr<A[]> partial(new A[static_cast<size_t>(block * pl.n_out)]);
  std::unique_ptr<A[]> lv(new A[static_cast<size_t>(piece_levels * pl.n_out)]);
  int depth = 0;
  uint64_t count = 0;
  for (int64_t p0 = 0; p0 < pieces; p0 += block) {
    const int64_t np = std::min(pieces, p0 + block) - p0;
    parallel_for(0, units * np, parallel_grain(piece_bytes, Cost::Memory), [&](int64_t b, int64_t e) {
      std::unique_ptr<A[]> scratch(new A[scratch_size]);
      for (int64_t t = b; t < e; ++t) {
        const int64_t u = t / np, p = t % np;
        piece(u, p0 + p, partial.get() + p * pl.n_out + unit_start(u), scratch.get());
      }
    });
    const bool last = p0 + np == pieces;
    // Column by column, so even a single block folds on every thread.
    parallel_for_cost(0, pl.n_out, np * int64_t(sizeof(A)), Cost::Memory, [&](int64_t b, int64_t e) {
      int d = depth;
      uint64_t c = count;
      for (int64_t p = 0; p < np; ++p) {
        const A* row = partial.get() + p * pl.n_out;
        A* slot = lv.get() + d * pl.n_out;
        for (int64_t o = b; o < e; ++o) slot[o] = row[o];
        push_row(lv.get(), pl.n_out, d, c, b, e);
      }
      if (last) {
        fold_rows(lv.get(), pl.n_out, d, b, e);
        for (int64_t o = b; o < e; ++o) out[o] = op.project(lv[o], aux_at<Op>(aux, o));
      }
    });
    for (int64_t p = 0; p < np; ++p, ++count) depth += 1 - merges(count);
    if (!last) interrupt_point();
  }
}

// Runs a reduction: `in` points at the input's first element, `out` at a
// contiguous output of pl.n_out elements, `aux` (or nullptr) at one aux value
// per output.
template <typename T, typename Out, typename Op>
void run_reduce(const ReducePlan& pl, const T* in, Out* out, const Op& op,
                const typename Op::aux_t* aux = nullptr) {
  if (pl.n_out == 0) return;
  if (pl.n_red == 0) {
    for (int64_t o = 0; o < pl.n_out; ++o) out[o] = op.project(op.identity(), aux_at<Op>(aux, o));
    return;
  }
  const bool inner_contiguous = !pl.rs.empty() && (pl.rin.back() == 1 || pl.rin.back() == -1);
  const bool outer_ok = !pl.ks.empty() && pl.kin.back() == 1 && pl.ks.back() >= 8;
  if (outer_ok && !inner_contiguous) {
    run_outer(pl, in, out, op, aux);
  } else {
    run_inner(pl, in, out, op, aux);
  }
}

}  // namespace korvi::reduce_detail
