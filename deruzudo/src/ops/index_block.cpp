// Advanced indexing over an [N, M, K] block (docs/indexing.md), broadcasting
// views and diagonal views.
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/ops/index.h"
#include "korvi/parallel.h"
#include "index_common.h"
#include "loops.h"

namespace korvi {

namespace {

using detail::check_dense;
using detail::dispatch_itemsize;

// The checked index tuples of a block indexing: pos[l] is the linear position
// m_l in [0, M) of tuple l.
struct BlockIndex {
  // N and K are the outer and inner extents around the M indexed positions. L is the number of
  // index tuples: the index count divided by the number of indexed dimensions.
  int64_t N = 0, M = 0, K = 0, L = 0;
  std::vector<int64_t> pos;
};

std::string n_m_k(int64_t N, int64_t M, int64_t K) {
  return "[N, M, K] = [" + std::to_string(N) + ", " + std::to_string(M) + ", " + std::to_string(K) + "]";
}

// Checks the arguments, then turns each index tuple into one linear position. The indices are read
// as D rows of L values, with value (d, l) at p[d * L + l]. Each value is wrapped once if
// negative, checked against mshape[d] and weighted by strides[d]. With mshape {2, 3}, strides {3,
// 1} and M = 6, the tuple (1, -1) becomes (1, 2) and reaches 1 * 3 + 2 * 1 = 5.
BlockIndex block_index(int64_t N, int64_t M, int64_t K, const IntVec& mshape, const IntVec& strides,
                       const Tensor& indices, const char* op) {
  const std::string o(op);
  if (N < 0 || M < 0 || K < 0) RaiseValueError(o + ": N, M and K must not be negative, got " + n_m_k(N, M, K));
  if (mshape.empty() || mshape.size() != strides.size())
    RaiseValueError(o + ": mshape and strides must be non-empty and of equal length, got " +
                    shape_to_string(mshape) + " and " + shape_to_string(strides));
  if (shape_numel(mshape) != M)
    RaiseValueError(o + ": mshape " + shape_to_string(mshape) + " does not hold M = " + std::to_string(M) +
                    " elements");
  for (int64_t s : strides)
    if (s < 0) RaiseValueError(o + ": strides must not be negative, got " + shape_to_string(strides));
  // Callers later form N * M * K directly, and this check comes before any of those products.
  shape_numel({N, M, K});  // overflow check
  check_dense(indices, op);
  const DType idt = indices.dtype();
  if (!is_integral(idt, false))
    RaiseTypeError(o + ": indices must have an integer dtype, got " + dtype_name(indices.dtype_code()));
  const int64_t D = static_cast<int64_t>(mshape.size());
  const int64_t total = indices.numel();
  // With one indexed dimension any index shape is taken, and each element is one tuple. With more,
  // the first dimension must hold one row per dimension, which also makes the count an exact
  // multiple of D.
  if (D > 1 && (indices.ndim() < 1 || indices.shape()[0] != D))
    RaiseValueError(o + ": indices must have " + std::to_string(D) + " rows (one per dimension of mshape), got shape " +
                    shape_to_string(indices.shape()));
  BlockIndex bi;
  bi.N = N;
  bi.M = M;
  bi.K = K;
  bi.L = total / D;
  shape_numel({N, bi.L, K});  // overflow check of the result
  bi.pos.assign(static_cast<size_t>(bi.L), 0);
  // A contiguous copy makes the row-major addressing p[d * L + l] below valid whatever the strides
  // of the indices.
  const Tensor ic = indices.contiguous_raii();
  dispatch_all(idt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = static_cast<const T*>(ic.getRawData());
    for (int64_t l = 0; l < bi.L; ++l) {
      // The sum is kept in 128 bits so that large strides cannot wrap before the result is
      // compared with M.
      __int128 m = 0;
      for (int64_t d = 0; d < D; ++d) {
        const int64_t raw = cast_value<int64_t>(p[d * bi.L + l]);
        // A negative index counts from the end only once: -3 on an extent of 3 gives 0, while -4
        // stays negative and is refused.
        const int64_t v = raw < 0 ? raw + mshape[d] : raw;
        if (v < 0 || v >= mshape[d])
          RaiseIndexError(o + ": index " + std::to_string(raw) + " is out of range for indexed dimension " +
                          std::to_string(d) + " of extent " + std::to_string(mshape[d]));
        m += static_cast<__int128>(v) * strides[d];
      }
      if (m < 0 || m >= M)
        RaiseIndexError(o + ": index tuple " + std::to_string(l) + " reaches position " +
                        std::to_string(static_cast<long long>(m > INT64_MAX ? INT64_MAX : m)) +
                        " outside the M = " + std::to_string(M) + " indexed elements");
      bi.pos[l] = static_cast<int64_t>(m);
    }
  });
  return bi;
}

void check_numel(const Tensor& t, int64_t want, const char* op, const char* what) {
  if (t.numel() != want)
    RaiseValueError(std::string(op) + ": " + what + " has " + std::to_string(t.numel()) + " elements, expected " +
                    std::to_string(want));
}

void check_shape_numel(const IntVec& shape, int64_t want, const char* op, const char* what) {
  if (shape_numel(shape) != want)
    RaiseValueError(std::string(op) + ": " + what + " " + shape_to_string(shape) + " does not hold " +
                    std::to_string(want) + " elements");
}

// Flat contiguous copy of t's elements in dtype dt (new memory).
Tensor flat_copy(const Tensor& t, DType dt) {
  Tensor c = t.contiguous_raii();
  // The contiguous tensor is viewed as one row with stride 1 from its own storage offset, so copy_
  // reads the elements in C order and converts them into out's dtype.
  Tensor flat = c.as_strided_raii({c.numel()}, {1}, c.StorageOffset());
  Tensor out = Tensor::empty({c.numel()}, dt, t.device(), false);
  out.copy_(flat);
  return out;
}

// out[n, l, k] = src[n, pos[l], k] (both contiguous), zero where keep[l] is 0.
void gather_block(const BlockIndex& bi, const Tensor& src, const Tensor& out, const std::vector<char>* keep) {
  const int64_t sz = src.itemsize();
  const char* s = static_cast<const char*>(src.getRawData());
  char* o = static_cast<char*>(out.getRawData());
  // Each of the N * L output rows holds K elements and is written by one task only, so the rows
  // can be split over threads without locks.
  const int64_t rows = bi.N * bi.L;
  const int64_t grain = grain_for(bi.K);
  parallel_for(0, rows, grain, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      // Row r stands for (n, l): with L = 3, r = 7 is n = 2, l = 1. Its source row is n * M +
      // pos[l] in the [N, M, K] layout.
      const int64_t n = r / bi.L, l = r % bi.L;
      char* dst = o + r * bi.K * sz;
      // A tuple dropped by keep yields a zero row instead of a copy.
      if (keep && !(*keep)[l]) std::memset(dst, 0, static_cast<size_t>(bi.K * sz));
      else std::memcpy(dst, s + ((n * bi.M + bi.pos[l]) * bi.K) * sz, static_cast<size_t>(bi.K * sz));
    }
  });
}

}  // namespace

Tensor adv_indexing(const Tensor& x, int64_t N, int64_t M, int64_t K, const IntVec& mshape, const IntVec& strides,
                    const Tensor& indices, const IntVec& output_shape) {
  const char* op = "adv_indexing";
  check_dense(x, op);
  const BlockIndex bi = block_index(N, M, K, mshape, strides, indices, op);
  // Only the element counts of x and output_shape are checked, so their shapes are free. E.g. N =
  // 2, M = 5, K = 3 and indices [1, 4, 4] need 30 elements in x and give 2 * 3 * 3 = 18.
  check_numel(x, N * M * K, op, "the tensor");
  check_shape_numel(output_shape, N * bi.L * K, op, "output_shape");
  const Tensor xc = x.contiguous_raii();
  Tensor out = Tensor::empty(output_shape, x.dtype(), x.device(), false);
  gather_block(bi, xc, out, nullptr);
  return out;
}

Tensor adv_indexing_grad(const Tensor& grad, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                         const IntVec& strides, const Tensor& indices, const IntVec& ingrad_shape) {
  const char* op = "adv_indexing_grad";
  check_dense(grad, op);
  const BlockIndex bi = block_index(N, M, K, mshape, strides, indices, op);
  check_numel(grad, N * bi.L * K, op, "the gradient");
  check_shape_numel(ingrad_shape, N * M * K, op, "ingrad_shape");
  const Tensor gc = grad.contiguous_raii();
  // Every position is accumulated into rather than assigned, so positions that no tuple reaches
  // keep the value the buffer was created with.
  Tensor out = Tensor::empty(ingrad_shape, grad.dtype(), grad.device(), true);
  dispatch_all(grad.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_t<T>;
    const T* g = static_cast<const T*>(gc.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    // Different n write disjoint rows, so n is split over threads; repeated
    // positions within one n accumulate in order.
    const int64_t grain = grain_for(bi.L * bi.K);
    parallel_for(0, bi.N, grain, [&](int64_t b, int64_t e) {
      for (int64_t n = b; n < e; ++n)
        for (int64_t l = 0; l < bi.L; ++l) {
          T* dst = o + (n * bi.M + bi.pos[l]) * bi.K;
          const T* src = g + (n * bi.L + l) * bi.K;
          // Repeated positions add up: indices [2, 2] send both gradient rows of each n into its
          // row 2. The sum is formed in compute_t<T> and narrowed back to T.
          for (int64_t k = 0; k < bi.K; ++k) dst[k] = static_cast<T>(static_cast<C>(dst[k]) + static_cast<C>(src[k]));
        }
    });
  });
  return out;
}

void set_adv_indexing(const Tensor& x, int64_t N, int64_t M, int64_t K, const IntVec& mshape, const IntVec& strides,
                      const Tensor& indices, const Tensor& value) {
  const char* op = "set_adv_indexing";
  check_dense(x, op);
  check_dense(value, op);
  const BlockIndex bi = block_index(N, M, K, mshape, strides, indices, op);
  check_numel(x, N * M * K, op, "the tensor");
  const int64_t count = N * bi.L * K;
  // A single-element value is broadcast to every selected element; any other count must match the
  // selection exactly.
  if (value.numel() != count && value.numel() != 1)
    RaiseValueError(std::string(op) + ": value has " + std::to_string(value.numel()) + " elements, expected " +
                    std::to_string(count) + " or 1");
  const Tensor v = flat_copy(value, x.dtype());  // new memory: value may alias x
  // Counted once the arguments are known to fit (a non-contiguous x counts
  // its write through the copy back below).
  if (x.is_contiguous()) bump_version(x);
  // Work on x's memory when it is contiguous, else on a copy written back.
  Tensor target = x.is_contiguous() ? x : x.clone_raii();
  const int64_t sz = x.itemsize();
  char* t = static_cast<char*>(target.getRawData());
  const char* s = static_cast<const char*>(v.getRawData());
  // When the selection itself has one element the general copy already serves, so one is set only
  // for a real broadcast.
  const bool one = v.numel() == 1 && count != 1;
  dispatch_itemsize(sz, [&](auto tag) {
    using E = typename decltype(tag)::type;
    // Different n touch disjoint parts of target, so only n is split over threads.
    parallel_for(0, N, grain_for(bi.L * K), [&](int64_t b, int64_t e) {
      for (int64_t n = b; n < e; ++n)
        for (int64_t l = 0; l < bi.L; ++l) {  // in order: the last l wins
          E* dst = reinterpret_cast<E*>(t) + (n * bi.M + bi.pos[l]) * K;
          if (one) {
            for (int64_t k = 0; k < K; ++k) std::memcpy(&dst[k], s, sizeof(E));
          } else {
            std::memcpy(dst, reinterpret_cast<const E*>(s) + (n * bi.L + l) * K, static_cast<size_t>(K) * sizeof(E));
          }
        }
    });
  });
  if (!x.is_contiguous()) {
    Tensor xh = x;
    xh.copy_(target);
  }
}

Tensor set_adv_indexing_grad(const Tensor& grad, int64_t N, int64_t M, int64_t K, const IntVec& mshape,
                             const IntVec& strides, const Tensor& indices, const IntVec& out_shape) {
  const char* op = "set_adv_indexing_grad";
  check_dense(grad, op);
  const BlockIndex bi = block_index(N, M, K, mshape, strides, indices, op);
  check_numel(grad, N * M * K, op, "the gradient");
  const int64_t count = N * bi.L * K;
  // The gradient takes the shape of the value: either one element per selected element or a single
  // broadcast element.
  const int64_t want = shape_numel(out_shape);
  if (want != count && want != 1)
    RaiseValueError(std::string(op) + ": out_shape " + shape_to_string(out_shape) + " must hold " +
                    std::to_string(count) + " elements or 1");
  // Only the last writer of a position kept its value.
  std::vector<char> keep(static_cast<size_t>(bi.L), 0);
  {
    std::unordered_map<int64_t, int64_t> last;
    last.reserve(static_cast<size_t>(bi.L));
    // Later tuples overwrite earlier ones in the map, so each position keeps its last l. With pos
    // [4, 1, 4] the map ends as {4: 2, 1: 1} and keep becomes [0, 1, 1].
    for (int64_t l = 0; l < bi.L; ++l) last[bi.pos[l]] = l;
    for (const auto& [m, l] : last) keep[l] = 1;
  }
  const Tensor gc = grad.contiguous_raii();
  Tensor picked = Tensor::empty({count}, grad.dtype(), grad.device(), false);
  // Tuples whose write was overwritten get zero gradient; the others pick their element from grad.
  gather_block(bi, gc, picked, &keep);
  // picked is a contiguous buffer of count elements, so giving it out_shape's contiguous strides
  // reshapes it.
  if (want == count) return picked.as_strided_raii(out_shape, contiguous_strides(out_shape), 0);
  // A broadcast value: its gradient is the sum.
  Tensor out = Tensor::empty(out_shape, grad.dtype(), grad.device(), false);
  dispatch_all(grad.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using Acc = std::conditional_t<is_complex_v<T>, std::complex<double>,
                                   std::conditional_t<std::is_integral_v<T>, int64_t, double>>;
    // The sum runs in a wide accumulator and is converted to T once at the end. It uses int64 for
    // integers, double for floating types and complex<double> for complex types.
    const T* p = static_cast<const T*>(picked.getRawData());
    Acc s{};
    for (int64_t i = 0; i < count; ++i) s += cast_value<Acc>(p[i]);
    *static_cast<T*>(out.getRawData()) = cast_value<T>(s);
  });
  return out;
}

// Both results are views on their inputs' storage over the common shape; no elements are copied.
std::vector<Tensor> broadcast(const Tensor& a, const Tensor& b) {
  check_dense(a, "broadcast");
  check_dense(b, "broadcast");
  const IntVec shape = broadcast_shapes(a.shape(), b.shape());
  return {broadcast_to(a, shape), broadcast_to(b, shape)};
}

Tensor broadcast_to(const Tensor& a, const IntVec& shape) {
  check_dense(a, "broadcast_to");
  shape_numel(shape);  // no negative extents
  // The view shares a's storage and offset, so writing through it reaches a. The strides come from
  // broadcast_strides for the new shape.
  return Tensor::from_storage(a.getStorage(), shape, broadcast_strides(a, shape), a.StorageOffset(), a.dtype());
}

// Builds a view of the k-th diagonal of the plane (dim1, dim2), with the diagonal moved to the
// last dimension. A k above 0 shifts it along dim2, and a k below 0 shifts it along dim1.
Tensor diagonal(const Tensor& x, int64_t k, int64_t dim1, int64_t dim2) {
  check_dense(x, "diag");
  const int64_t nd = x.ndim();
  if (nd < 2) RaiseValueError("diag needs a tensor of at least 2 dimensions, got shape " + shape_to_string(x.shape()));
  auto wrap = [&](int64_t d) {
    const int64_t w = d < 0 ? d + nd : d;
    if (w < 0 || w >= nd)
      RaiseIndexError("diag: dimension " + std::to_string(d) + " is out of range for a tensor of " +
                      std::to_string(nd) + " dimensions");
    return w;
  };
  const int64_t d1 = wrap(dim1), d2 = wrap(dim2);
  if (d1 == d2) RaiseValueError("diag: dim1 and dim2 must differ, both are " + std::to_string(d1));
  const IntVec& sh = x.shape();
  const IntVec& st = x.strides();
  int64_t len = 0, offset = x.StorageOffset();
  // For a 3 x 4 plane, k = 1 starts at column 1 and has min(3, 4 - 1) = 3 elements, while k = -2
  // starts at row 2 and has min(3 - 2, 4) = 1. A k past either edge leaves len at 0 and the offset
  // unmoved.
  if (k >= 0) {
    if (k < sh[d2]) len = std::min(sh[d1], sh[d2] - k);
    if (len > 0) offset += k * st[d2];
  } else {
    if (k > -sh[d1]) len = std::min(sh[d1] + k, sh[d2]);
    if (len > 0) offset += -k * st[d1];
  }
  IntVec shape, strides;
  for (int64_t d = 0; d < nd; ++d)
    if (d != d1 && d != d2) {
      shape.push_back(sh[d]);
      strides.push_back(st[d]);
    }
  shape.push_back(std::max<int64_t>(len, 0));
  // One step along the diagonal moves one along each of the two dimensions, so its stride is the
  // sum of theirs.
  strides.push_back(st[d1] + st[d2]);
  return x.as_strided_raii(shape, strides, offset);
}

}  // namespace korvi
