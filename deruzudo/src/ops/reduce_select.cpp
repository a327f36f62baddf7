// Reductions that select an element: argmax and argmin (the first extreme
// index in C order; the first NaN wins), over the reduction plan in logical
// order, and median.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/ops/reduce.h"
#include "arg_extremum_simd.h"
#include "reduce_impl.h"

namespace korvi {

using korvi::op::check_dense;
using korvi::op::result_device;
using reduce_detail::ReducePlan;
using reduce_detail::check_not_empty;
using reduce_detail::check_ordered;
using reduce_detail::is_nan_value;

namespace {

// Best value and index so far of an arg-reduction; the first NaN wins and
// stays, ties keep the earlier index.
template <typename C, bool IsMax>
struct ArgBest {
  // Meaningful only once index is 0 or more; until then it holds a value-initialized placeholder.
  C value{};
  // -1 means nothing has been seen yet, and both see and merge test for it.
  int64_t index = -1;
  // Set when a NaN was taken; from then on see and merge leave value and index unchanged.
  bool nan = false;
  // Expects indices in increasing order, so the strict comparison keeps the earlier of equal
  // values: max over [3, 5, 5] ends at index 1.
  void see(C v, int64_t i) {
    if (index < 0) {
      value = v;
      index = i;
      nan = is_nan_value(v);
    } else if (!nan) {
      if (is_nan_value(v)) {
        value = v;
        index = i;
        nan = true;
      } else if (IsMax ? v > value : v < value) {
        value = v;
        index = i;
      }
    }
  }
  // `later` covers indices after this one's.
  void merge(const ArgBest& later) {
    // An empty later keeps this; a NaN held here sits at an earlier index, so it also keeps this.
    if (later.index < 0 || nan) return;
    // later replaces this when this is empty, when later found a NaN and this did not, or when
    // later is strictly better; a tie keeps the earlier index held here.
    if (index < 0 || later.nan || (IsMax ? later.value > value : later.value < value)) *this = later;
  }
};

// Writes one Int64 index per kept position: the position among its n_red reduced elements in the
// plan's logical order.
template <bool IsMax>
Tensor arg_extremum(const Tensor& t, const IntVec& axes, bool keepdims, const char* op) {
  check_dense(t, op);
  check_ordered(t, op);
  const IntVec ax = normalize_axes(axes, t.ndim(), op);
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, true);
  // An empty reduction has no index to return.
  check_not_empty(pl, op);
  Tensor out = Tensor::empty(pl.out_shape, DType::Int64, result_device(t), false);
  int64_t* o_ptr = static_cast<int64_t*>(out.getRawData());
  // The constexpr guard keeps the ordering comparisons from being instantiated for complex T.
  dispatch_real(t.dtype(), op, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>) {
      using C = compute_t<T>;
      using Best = ArgBest<C, IsMax>;
      const T* in = static_cast<const T*>(t.getRawData());
      const int64_t piece = reduce_detail::kPiece;
      // The count of pieces, rounded up: n_red = 10 with a piece of 4 gives 3 pieces.
      const int64_t pieces = (pl.n_red + piece - 1) / piece;
      // True when no dimension is reduced or the innermost reduced dimension has stride 1, so its
      // elements are adjacent in memory.
      const bool unit_runs = pl.rs.empty() || pl.rin.back() == 1;
      // Returns the best of reduced positions [b, e) of the output at base, with indices counted
      // over the whole reduction so pieces can be merged.
      auto scan = [&](const T* base, int64_t b, int64_t e) {
        Best best;
        // The vector path runs only when T is its own compute type; otherwise each value is
        // converted one at a time below.
        if constexpr (std::is_same_v<T, C>) {
          if (unit_runs) {
            // Contiguous runs along the innermost reduced dimension, each
            // scanned with vector instructions and merged in order.
            const int64_t L = pl.rs.empty() ? 1 : pl.rs.back();
            const size_t od = pl.rs.empty() ? 0 : pl.rs.size() - 1;
            for (int64_t pos = b; pos < e;) {
              // r selects the run and i the offset inside it: with L = 8, pos = 13 gives r = 1, i
              // = 5, and n is at most 3.
              const int64_t r = pos / L, i = pos % L;
              const int64_t n = std::min(L - i, e - pos);
              // reduced_offset places run r over the outer od reduced dimensions; adding i lets a
              // range start in the middle of a run.
              const auto run = reduce_detail::arg_run<C, IsMax>(base + pl.reduced_offset(r, od) + i, n);
              Best piece;
              piece.value = run.value;
              // run.index counts from the start of the run, so pos turns it into a position over
              // the whole reduction.
              piece.index = pos + run.index;
              piece.nan = run.nan;
              best.merge(piece);
              pos += n;
            }
            return best;
          }
        }
        // The element-wise path passes each value with its logical position, in increasing order
        // as see expects.
        reduce_detail::visit_reduced(pl, base, b, e, [&](const T& v, int64_t i) { best.see(static_cast<C>(v), i); });
        return best;
      };
      // With at least as many outputs as threads, or a single piece, each output is scanned whole
      // on one thread.
      if (pl.n_out >= get_num_threads() || pieces == 1) {
        parallel_for_cost(0, pl.n_out, pl.n_red * int64_t(sizeof(T)), Cost::Memory, [&](int64_t b, int64_t e) {
          for (int64_t o = b; o < e; ++o) o_ptr[o] = scan(in + pl.kept_offset(o), 0, pl.n_red).index;
        });
        return;
      }
      // Otherwise there are few outputs with long reductions: each output's pieces are scanned in
      // parallel, and the buffer is reused for every output.
      std::vector<Best> partial(static_cast<size_t>(pieces));
      for (int64_t o = 0; o < pl.n_out; ++o) {
        const T* base = in + pl.kept_offset(o);
        parallel_for(0, pieces, 1, [&](int64_t b, int64_t e) {
          for (int64_t p = b; p < e; ++p) partial[p] = scan(base, p * piece, std::min(pl.n_red, (p + 1) * piece));
        });
        // Pieces cover increasing index ranges, so merging them in order keeps the first-NaN and
        // earliest-tie rules.
        Best best = partial[0];
        for (int64_t p = 1; p < pieces; ++p) best.merge(partial[p]);
        o_ptr[o] = best.index;
      }
    }
  });
  return out;
}

// Writes, per output, the element at rank (n_red - 1) / 2 in sorted order, or the first NaN in
// logical order when there is one.
Tensor median_impl(const Tensor& t, const IntVec& axes, bool keepdims) {
  check_dense(t, "median");
  check_ordered(t, "median");
  const IntVec ax = normalize_axes(axes, t.ndim(), "median");
  const ReducePlan pl = reduce_detail::make_reduce_plan(t, ax, keepdims, false);
  check_not_empty(pl, "median");
  Tensor out = Tensor::empty(pl.out_shape, t.dtype(), result_device(t), false);
  dispatch_real(t.dtype(), "median", [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>) {
      // vector<bool> packs bits; sort bytes instead.
      using C = std::conditional_t<std::is_same_v<T, bool>, uint8_t, compute_t<T>>;
      const T* in = static_cast<const T*>(t.getRawData());
      T* o_ptr = static_cast<T*>(out.getRawData());
      // Checks the size of each thread's buffer before any buffer is allocated.
      checked_nbytes(pl.n_red, sizeof(C));  // the per-thread copy of one output's elements
      // A copy and a selection per output: several passes over its elements.
      parallel_for_cost(0, pl.n_out, pl.n_red * int64_t(sizeof(T)), Cost::Heavy, [&](int64_t b, int64_t e) {
        // One buffer per thread range, refilled for every output in it.
        std::vector<C> buf(static_cast<size_t>(pl.n_red));
        for (int64_t o = b; o < e; ++o) {
          bool has_nan = false;
          T nan_value{};
          reduce_detail::visit_reduced(pl, in + pl.kept_offset(o), 0, pl.n_red, [&](const T& v, int64_t i) {
            const C c = static_cast<C>(v);
            // Only the first NaN is kept as the result; the buffer is still filled, though it goes
            // unused for that output.
            if (is_nan_value(c) && !has_nan) {
              has_nan = true;
              nan_value = v;
            }
            buf[i] = c;
          });
          if (has_nan) {
            o_ptr[o] = nan_value;
            continue;
          }
          // n_red = 5 selects rank 2, the middle; n_red = 4 selects rank 1, the lower of the two
          // middles, with no averaging.
          const auto mid = buf.begin() + (pl.n_red - 1) / 2;
          // Reorders buf only partly, leaving at mid the element a full sort would put there.
          std::nth_element(buf.begin(), mid, buf.end());
          o_ptr[o] = static_cast<T>(*mid);
        }
      });
    }
  });
  return out;
}

}  // namespace

// Empty axes give a 0-d result here, read by item with no index, so the returned index is flat
// over all elements in C order.
int64_t argmax(const Tensor& t) { return arg_extremum<true>(t, {}, false, "argmax").item<int64_t>({}); }
Tensor argmax(const Tensor& t, const IntVec& axes, bool keepdims) {
  return arg_extremum<true>(t, axes, keepdims, "argmax");
}
int64_t argmin(const Tensor& t) { return arg_extremum<false>(t, {}, false, "argmin").item<int64_t>({}); }
Tensor argmin(const Tensor& t, const IntVec& axes, bool keepdims) {
  return arg_extremum<false>(t, axes, keepdims, "argmin");
}

// Median over all elements, as a 0-d tensor.
Tensor median(const Tensor& t) { return median_impl(t, {}, false); }
Tensor median(const Tensor& t, const IntVec& axes, bool keepdims) { return median_impl(t, axes, keepdims); }

}  // namespace korvi
