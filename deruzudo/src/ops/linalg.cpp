// Dense matrix products: the core's own micro-GEMM kernels for float32 (the
// same sums on any thread count), BLAS for float64/complex64/complex128, a
// portable blocked kernel for the other dtypes and for the rare cases BLAS
// cannot take (inside a parallel region, extents beyond 32-bit); Pauli
// strings applied to a state.
#include "korvi/ops/linalg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvi/blas.h"
#include "korvi/dispatch.h"
#include "korvi/ops/elementwise.h"
#include "korvi/parallel.h"
#include "korvi/size_check.h"
#include "korvi/tensor.h"
#include "accumulate.h"
#include "elementwise_common.h"
#include "microgemm.h"
#include "op_plan.h"

namespace korvi {

namespace {

std::string flags_text(bool ta, bool tb) {
  return std::string("(flags ") + (ta ? "1" : "0") + ", " + (tb ? "1" : "0") + ")";
}

using op::shares_storage;

// ---- the portable kernel ------------------------------------------------------

using detail::acc_t;
using detail::from_acc;
using detail::to_acc;

// C (M x N) = A (M x K) @ B (K x N); every operand given by element strides, so
// transposes are only a swap of strides. B is packed once into the accumulator
// type; rows of C are computed in blocks on the thread pool.
template <typename T>
void gemm_portable(int64_t M, int64_t N, int64_t K, const T* A, int64_t ars, int64_t acs, const T* B, int64_t brs,
                   int64_t bcs, T* C, int64_t crs, int64_t ccs) {
  using Acc = acc_t<T>;
  // Scratch through the checked allocation: a broadcast operand can make K * N
  // far larger than its storage ("cannot allocate N bytes", never an
  // unchecked request or a wrapped size).
  const unsigned __int128 bytes = static_cast<unsigned __int128>(K) * static_cast<unsigned __int128>(N) * sizeof(Acc);
  if (bytes > static_cast<unsigned __int128>(kMaxAllocBytes)) raise_cannot_allocate(bytes);
  const std::shared_ptr<Storage> scratch = Storage::allocate(static_cast<int64_t>(bytes), DEV_CPU, false);
  Acc* bp = static_cast<Acc*>(scratch->data);
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n) bp[k * N + n] = to_acc(B[k * brs + n * bcs]);

  constexpr int64_t MB = 16, NB = 256, KB = 256;
  const int64_t row_blocks = (M + MB - 1) / MB;
  const int64_t work_per_block = std::max<int64_t>(1, MB * N * K);
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / work_per_block);
  parallel_for(0, row_blocks, grain, [&](int64_t rb0, int64_t rb1) {
    std::vector<Acc> acc(static_cast<size_t>(MB * NB));
    for (int64_t rb = rb0; rb < rb1; ++rb) {
      const int64_t i0 = rb * MB, i1 = std::min(M, i0 + MB);
      for (int64_t n0 = 0; n0 < N; n0 += NB) {
        const int64_t nw = std::min(N, n0 + NB) - n0;
        std::fill(acc.begin(), acc.end(), Acc(0));
        for (int64_t k0 = 0; k0 < K; k0 += KB) {
          const int64_t k1 = std::min(K, k0 + KB);
          for (int64_t i = i0; i < i1; ++i) {
            Acc* ar = acc.data() + (i - i0) * NB;
            const T* arow = A + i * ars;
            for (int64_t k = k0; k < k1; ++k) {
              const Acc av = to_acc(arow[k * acs]);
              // A zero row entry may skip its products only where 0 * x is 0
              // for every x: in floating point 0 * inf and 0 * NaN are NaN and
              // must reach the sum.
              if constexpr (std::is_integral_v<Acc>)
                if (av == Acc(0)) continue;
              const Acc* br = bp + k * N + n0;
              for (int64_t j = 0; j < nw; ++j) ar[j] += detail::acc_mul(av, br[j]);
            }
          }
        }
        for (int64_t i = i0; i < i1; ++i) {
          const Acc* ar = acc.data() + (i - i0) * NB;
          T* crow = C + i * crs + n0 * ccs;
          for (int64_t j = 0; j < nw; ++j) crow[j * ccs] = from_acc<T>(ar[j]);
        }
      }
    }
  });
}

// ---- outer products (an inner dimension of 1) -------------------------------

// C = a b^T (or C += a b^T), the complex products whose inner dimension is
// 1: each element is one product, computed as numpy computes it,
// (ar br - ai bi) + 0 and (ar bi + ai br) + 0 (the zero its sum starts from,
// which turns a -0 into +0). BLAS multiplies that product by the scaling
// factor 1 + 0i as a complex product, where 0 * inf is NaN: an infinite
// operand gave NaN + NaN i where numpy gives an infinity. This file is built
// for the baseline instruction set, so no multiply-add is fused here.
// A column of A and a row of B are read with any strides (ars, bcs); C is
// written with its own (crs, ccs), one row of one item per work unit.
template <typename T>
void outer_products(int64_t M, int64_t N, const T* pa, const std::vector<int64_t>& ao, int64_t ars, const T* pb,
                    const std::vector<int64_t>& bo, int64_t bcs, T* pc, const std::vector<int64_t>& co, int64_t crs,
                    int64_t ccs, bool add) {
  using R = typename T::value_type;
  const int64_t count = static_cast<int64_t>(co.size());
  parallel_for(0, count * M, grain_for(N), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t i = r / M, m = r % M;
      const T av = pa[ao[i] + m * ars];
      const R ar = av.real(), ai = av.imag();
      const T* b = pb + bo[i];
      T* c = pc + co[i] + m * crs;
      for (int64_t n = 0; n < N; ++n) {
        const T bv = b[n * bcs];
        const R br = bv.real(), bi = bv.imag();
        const R re = (ar * br - ai * bi) + R(0), im = (ar * bi + ai * br) + R(0);
        T& out = c[n * ccs];
        if (add) out = T(out.real() + re, out.imag() + im);
        else out = T(re, im);
      }
    }
  });
}

// ---- BLAS -------------------------------------------------------------------

template <typename T>
constexpr bool blas_type_v = std::is_same_v<T, float> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>;

// C = op(A) op(B), or C += op(A) op(B) when `add` (beta 1: BLAS neither
// clears C first nor needs a second pass over it).
template <typename T>
void blas_gemm(bool ta, bool tb, int M, int N, int K, const T* A, int lda, const T* B, int ldb, T* C, int ldc,
               bool add) {
  const auto tra = ta ? KorviCblasTrans : KorviCblasNoTrans;
  const auto trb = tb ? KorviCblasTrans : KorviCblasNoTrans;
  if constexpr (std::is_same_v<T, float>) {
    KORVI_BLAS_NAME(cblas_sgemm)(KorviCblasRowMajor, tra, trb, M, N, K, 1.0f, A, lda, B, ldb, add ? 1.0f : 0.0f, C,
                                 ldc);
  } else if constexpr (std::is_same_v<T, double>) {
    KORVI_BLAS_NAME(cblas_dgemm)(KorviCblasRowMajor, tra, trb, M, N, K, 1.0, A, lda, B, ldb, add ? 1.0 : 0.0, C, ldc);
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    const T one(1, 0), beta(add ? 1 : 0, 0);
    KORVI_BLAS_NAME(cblas_cgemm)(KorviCblasRowMajor, tra, trb, M, N, K, &one, A, lda, B, ldb, &beta, C, ldc);
  } else {
    const T one(1, 0), beta(add ? 1 : 0, 0);
    KORVI_BLAS_NAME(cblas_zgemm)(KorviCblasRowMajor, tra, trb, M, N, K, &one, A, lda, B, ldb, &beta, C, ldc);
  }
}

// y = op(A) x, or y += op(A) x when `add`, A stored rows x cols row-major
// (op(A) is cols x rows when `trans`).
template <typename T>
void blas_gemv(bool trans, int rows, int cols, const T* A, int lda, const T* x, int incx, T* y, int incy, bool add) {
  const auto tr = trans ? KorviCblasTrans : KorviCblasNoTrans;
  if constexpr (std::is_same_v<T, float>) {
    KORVI_BLAS_NAME(cblas_sgemv)(KorviCblasRowMajor, tr, rows, cols, 1.0f, A, lda, x, incx, add ? 1.0f : 0.0f, y,
                                 incy);
  } else if constexpr (std::is_same_v<T, double>) {
    KORVI_BLAS_NAME(cblas_dgemv)(KorviCblasRowMajor, tr, rows, cols, 1.0, A, lda, x, incx, add ? 1.0 : 0.0, y, incy);
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    const T one(1, 0), beta(add ? 1 : 0, 0);
    KORVI_BLAS_NAME(cblas_cgemv)(KorviCblasRowMajor, tr, rows, cols, &one, A, lda, x, incx, &beta, y, incy);
  } else {
    const T one(1, 0), beta(add ? 1 : 0, 0);
    KORVI_BLAS_NAME(cblas_zgemv)(KorviCblasRowMajor, tr, rows, cols, &one, A, lda, x, incx, &beta, y, incy);
  }
}

// How BLAS reads one stored matrix of r x c elements with strides (sr, sc):
// as a row-major matrix with leading dimension ld, transposed or not. The
// stride of an extent-1 dimension is never used, so it is free.
struct BlasLayout {
  bool trans = false;
  int64_t ld = 1;
};

bool blas_layout(int64_t r, int64_t c, int64_t sr, int64_t sc, BlasLayout& out) {
  {
    const int64_t sr1 = r == 1 ? std::max<int64_t>(c, 1) : sr;
    const int64_t sc1 = c == 1 ? 1 : sc;
    if (sc1 == 1 && sr1 >= std::max<int64_t>(c, 1) && sr1 <= INT_MAX) {
      out = {false, sr1};
      return true;
    }
  }
  {
    const int64_t sr2 = r == 1 ? 1 : sr;
    const int64_t sc2 = c == 1 ? std::max<int64_t>(r, 1) : sc;
    if (sr2 == 1 && sc2 >= std::max<int64_t>(r, 1) && sc2 <= INT_MAX) {
      out = {true, sc2};
      return true;
    }
  }
  return false;
}

// Offsets (in elements) of each batch matrix of t, for the batch shape.
std::vector<int64_t> batch_offsets(const Tensor& t, const IntVec& batch_shape) {
  const int64_t nb = shape_numel(batch_shape);
  std::vector<int64_t> offs(static_cast<size_t>(nb), 0);
  const IntVec& st = t.strides();
  IntVec idx(batch_shape.size(), 0);
  for (int64_t i = 0; i < nb; ++i) {
    int64_t off = 0;
    for (size_t d = 0; d < batch_shape.size(); ++d) off += idx[d] * st[d];
    offs[i] = off;
    for (size_t d = batch_shape.size(); d-- > 0;) {
      if (++idx[d] < batch_shape[d]) break;
      idx[d] = 0;
    }
  }
  return offs;
}

// Products below threaded_from(threads) multiply-adds (a complex one counts
// as two), all batch items together, run on the calling thread alone. The
// more threads, the more of them a product waits for, and the likelier one
// of them has lost its CPU to another process for a while: two threads
// gained from about 2^17 (56^3 float64 on two CPUs each also running a busy
// process: 0.77 of one thread's time, 48^3 0.88), eight from 2^19 (on eight
// such CPUs 64^3 took 1.13 times one thread's time, 80^3 0.86; on a quieter
// machine 0.89 and 0.70). The thread count is never above the CPUs the
// process may use (the pool holds it there), so this follows those too.
// (At 2^23 for every count, eight threads gave up their gain from 64^3 to
// 203^3: 1.9-7.2 times the time of a build that threaded them.)
double threaded_from(int threads) {
  if (threads <= 2) return double(int64_t(1) << 17);
  if (threads <= 4) return double(int64_t(1) << 18);
  return double(int64_t(1) << 19);
}
// A matrix-vector product reads each element of the matrix once: it costs
// about this many times a multiply-add of a full product per multiply-add,
// against the threshold above.
constexpr double kVectorWeight = 1;
// A batch of at least this many products per thread goes to the threads as
// whole products; a smaller one is cut into pieces.
constexpr int64_t kWholeItemsPerThread = 4;
// The narrowest band of a cut product, as a fraction of its longer side
// (and never below kMinSide rows or columns). Every piece packs its rows of
// op(A) and its columns of op(B), so narrow pieces cost more than they hold:
// on one thread, 384^3 float64 cut down to 1/16 took 1.36 times one call's
// time, down to 1/8 1.24 times, as two by two blocks 1.19 times.
constexpr int64_t kBandFraction = 8;
constexpr int64_t kMinSide = 16;
// Multiply-adds a piece holds at least: a BLAS call costs about a
// microsecond besides its sums, and 128^3 float64 on eight threads cut into
// 32 pieces down to 16 x 16 took 1.5 times as long as in 16 of 32 x 32.
constexpr double kMinPieceWork = double(1 << 17);
// A product whose inner side is at least kLongInner times its longer outer
// side, and at least kMinInnerPart per part, is cut along the inner side
// into kInnerPartsPerThread parts per thread: cut only across rows and
// columns, 64 x 65536 @ 65536 x 64 gave pieces of 16 x 16 that each read
// 16 whole rows of A and columns of B (3.1 times numpy's time on eight
// threads). The partial products are summed in the order of their parts,
// so the result depends on the sizes and the thread count alone.
constexpr int64_t kLongInner = 4;
constexpr int64_t kMinInnerPart = 512;
constexpr int64_t kInnerPartsPerThread = 2;
// Elements of the partial products' scratch, all parts together, at most.
constexpr int64_t kInnerScratch = int64_t(1) << 22;
// How long the pool's workers spin after a threaded product, as after a
// float32 one: the next product of a run finds them awake.
constexpr int64_t kGridSpinMicroseconds = 1000;

// One BLAS call of a cut product: rows [m0, m1) and columns [n0, n1) of C
// for batch item `item`, over part `part` of the inner dimension.
struct Piece {
  int64_t item, m0, m1, n0, n1, part;
};

// Below this many multiply-adds (all items together; float64 322^3) a
// product is cut into an even grid of kEvenBlocksPerThread blocks per
// thread instead of bands: at these sizes each extra BLAS call shows, and a
// late worker's block is short anyway. On eight threads float64 128^3 to
// 192^3 and complex128 96^3 to 160^3 took 1.03-1.25 times as long in bands
// as on the grid, on two threads float64 256^3 1.11 times.
constexpr double kEvenGridBelow = double(int64_t(1) << 25);
constexpr int64_t kEvenBlocksPerThread = 2;

// Inner parts each product is cut into (1: none).
int64_t inner_parts(int64_t count, int64_t M, int64_t N, int64_t K, int threads) {
  if (count >= threads || K < kLongInner * std::max(M, N) || K < 2 * kMinInnerPart) return 1;
  const int64_t want = (kInnerPartsPerThread * threads + count - 1) / count;
  const int64_t room = 1 + kInnerScratch / std::max<int64_t>(1, count * M * N);
  return std::clamp<int64_t>(std::min({want, K / kMinInnerPart, room}), 1, K);
}

// The pieces a call's products are cut into, biggest first. Each product's
// longer side is cut into bands that halve what is left (1/2, 1/4, 1/8, ...
// down to 1/kBandFraction of the side), and each band into as many pieces
// as there are threads per product: along the band, across the shorter
// side or both, whichever leaves each piece the fewest rows plus columns to
// pack (each at least kMinSide wide). So a tall product is cut along its
// rows and a wide one along its columns: 16-column pieces of a 20000 x 128
// result each read all 20000 rows of A again (2.6 times the time of an even
// cut into blocks of rows, on eight threads). The caller takes pieces from
// the front, the workers from the back (blas_products): the caller's big
// pieces pack little more than one call over the whole product would, and
// a worker woken late, or sharing its core with another library's spinning
// thread, meets the smallest pieces first, so the caller never waits for
// more than the pieces a worker has already started where the two ends
// met. An even cut into two blocks per thread left such a worker a quarter
// of the product: right after numpy's product, float64 1024^3 took 1.05-1.3
// times as long on two threads as on one. With the inner side cut into
// parts, each part of each item is one piece; a batch with an item per
// thread goes as whole items; a product below kEvenGridBelow is cut into
// an even grid.
std::vector<Piece> cut_products(int64_t count, int64_t M, int64_t N, int64_t K, int64_t parts, int threads) {
  std::vector<Piece> pieces;
  if (parts > 1 || count >= threads) {
    // Parts of the inner side, or a batch with an item for every thread:
    // whole items (cutting them only adds calls).
    for (int64_t p = 0; p < parts; ++p)
      for (int64_t i = 0; i < count; ++i) pieces.push_back(Piece{i, 0, M, 0, N, p});
    return pieces;
  }
  if (double(M) * double(N) * double(K) * double(count) < kEvenGridBelow) {
    // A small product: an even grid of kEvenBlocksPerThread blocks per
    // thread, at least kMinSide on each side, shaped to pack the least.
    const int64_t want = (kEvenBlocksPerThread * threads + count - 1) / count;
    int64_t grid_rows = 1, grid_cols = 1;
    double best = double(M) + double(N);
    for (int64_t r = 1; r <= want; ++r) {
      if (r > 1 && M / r < 16) break;
      for (int64_t c = want / r; c >= 1; --c) {
        if (c > 1 && N / c < 16) continue;
        const double cost = double(M) / double(r) + double(N) / double(c);
        if (r * c > grid_rows * grid_cols || (r * c == grid_rows * grid_cols && cost < best))
          best = cost, grid_rows = r, grid_cols = c;
        break;
      }
    }
    for (int64_t i = 0; i < count; ++i)
      for (int64_t r = 0; r < grid_rows; ++r)
        for (int64_t c = 0; c < grid_cols; ++c)
          pieces.push_back(Piece{i, M * r / grid_rows, M * (r + 1) / grid_rows, N * c / grid_cols,
                                 N * (c + 1) / grid_cols, 0});
    return pieces;
  }
  const bool rows_long = M >= N;
  const int64_t L = rows_long ? M : N, S = rows_long ? N : M;
  const int64_t per = std::max<int64_t>(1, (threads + count - 1) / count);
  const int64_t narrowest = std::max<int64_t>(kMinSide, L / kBandFraction);
  for (int64_t l0 = 0; l0 < L;) {
    const int64_t left = L - l0;
    const int64_t l1 = left < 2 * narrowest ? L : l0 + std::max(narrowest, left / 2);
    const int64_t band = l1 - l0;
    // `along` pieces along the band by `across` across the shorter side.
    int64_t along = 1, across = 1;
    double best = double(band) + double(S);
    const int64_t most = std::clamp<int64_t>(
        static_cast<int64_t>(double(band) * double(S) * double(K) / kMinPieceWork), 1, per);
    for (int64_t r = 1; r <= most; ++r) {
      if (r > 1 && band / r < kMinSide) break;
      const int64_t c = std::clamp<int64_t>(most / r, 1, std::max<int64_t>(1, S / kMinSide));
      const double packed = double(band) / double(r) + double(S) / double(c);
      if (r * c > along * across || (r * c == along * across && packed < best))
        along = r, across = c, best = packed;
    }
    for (int64_t i = 0; i < count; ++i)
      for (int64_t r = 0; r < along; ++r)
        for (int64_t c = 0; c < across; ++c) {
          const int64_t a0 = l0 + band * r / along, a1 = l0 + band * (r + 1) / along;
          const int64_t s0 = S * c / across, s1 = S * (c + 1) / across;
          pieces.push_back(rows_long ? Piece{i, a0, a1, s0, s1, 0} : Piece{i, s0, s1, a0, a1, 0});
        }
    l0 = l1;
  }
  return pieces;
}

// A worker that the system stops in the middle of a piece (its CPU shared
// with another busy process: a runnable thread is stopped at the end of its
// scheduler slice, and with eight threads a slice ends somewhere every few
// hundred microseconds) would hold the caller for a whole slice, several
// milliseconds: on eight such CPUs a float64 8192x64 @ 64x64 product took
// 1.97 times one thread's time, with the caller waiting over 1 ms after its
// own last piece in a fifth of the calls (up to 28 ms). So once the caller
// has done everything else it takes back a piece a worker has held for more
// than twice the time the caller would need for it, and computes it itself.
// That needs the workers to compute into scratch of their own and copy it
// into C only when they win the piece's commit, which the caller then waits
// for (a short copy): a worker past its caller's return writes nowhere, and
// holds the operands' memory by its own reference. The copy costs memory
// traffic, so a product takes that road only while an earlier one has lately
// met a late worker (kLateMemoryNs), and only over memory the library owns:
// foreign memory (a numpy array the caller lends) cannot be held past the
// call.
//
// A piece's state: free (no worker started it) -> preparing (a worker copies
// C's part in, for a sum into C; the caller waits) -> running -> committing
// (the worker copies its result out; the caller waits) -> done. The caller
// takes back a free or running piece by moving it to taken; the worker's
// next step then fails and it drops its result.
//
// A unit whose result is larger than kScratchBytes goes straight into C, as
// on the direct road (free -> direct -> done; the caller waits for it): its
// scratch would no longer stay in the worker's cache, and writing it out
// and reading it back cost more than the unit's own traffic on a tall
// product with a short inner side (complex128 20000x32 @ 32x128 took 1.15
// to 1.4 times as long with every worker's unit through scratch, 0.94-1.04
// times with these units direct). The workers
// take the smallest units first, so these are mostly the caller's anyway.
enum PieceState : uint32_t { kFree, kPreparing, kRunning, kCommitting, kDone, kTaken, kDirect };
constexpr size_t kScratchBytes = size_t(256) << 10;
// How long the products keep taking the scratch road after one met a late
// worker (in either mode).
constexpr int64_t kLateMemoryNs = 250'000'000;
// A caller that waited longer than this after its own last piece (and
// longer than its own pieces took) met a late worker.
constexpr int64_t kLateWaitNs = 100'000;
// A worker's piece is taken back once it has run longer than twice the
// caller's own time for it plus this much. A small piece (float64 64^3 on
// two threads: about 4 us) is then taken back after some 13 us rather than
// a scheduler slice (with 20 us here, on two CPUs each also running a busy
// process, that product took 1.06-1.2 times one thread's time in some
// runs), and a long memory-bound piece is left to a worker that is merely
// slower than the caller (taken back after once the caller's time, 64 x
// 65536 @ 65536 x 64 took 1.3 times as long: the caller redid pieces that
// were about to finish).
constexpr int64_t kTakeBackSlackNs = 5'000;

std::atomic<int64_t> g_late_until_ns{0};
std::atomic<int> g_take_back_knob{0};
std::atomic<int64_t> g_worker_delay_us{0};
std::atomic<int64_t> g_taken_back{0};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One call's products, shared by the caller and the workers (see above).
template <typename T>
struct ProductJob final : detail::DetachedWork {
  bool ta = false, tb = false, add = false;
  int64_t M = 0, N = 0, K = 0, count = 0, parts = 1;
  const T* pa = nullptr;
  const T* pb = nullptr;
  T* pc = nullptr;
  std::vector<int64_t> ao, bo, co;
  int64_t lda = 0, ldb = 0, ldc = 0;
  // A's and B's memory, held while a worker may still read it.
  std::shared_ptr<Storage> keep_a, keep_b;
  // Parts of the inner side past the first, summed into C at the end.
  std::vector<T> partial;
  // The units the threads claim: runs of whole items, or pieces.
  bool whole = false;
  std::vector<Piece> pieces;
  int64_t total = 0, per_run = 0, longer_runs = 0;
  // The units not yet taken, [front, back), in one word so that a claim at
  // either end is one compare-and-swap.
  std::atomic<uint64_t> untaken{0};
  std::atomic<int64_t> finished{0};
  // The scratch road: each unit's state and when its worker started it.
  bool scratch = false;
  std::unique_ptr<std::atomic<uint32_t>[]> state;
  std::unique_ptr<std::atomic<int64_t>[]> started;
  size_t most_elements = 0;  // of one unit's result
  int64_t waited_ns = 0, own_ns = 0;  // the caller's, in the direct road

  template <typename F>
  void each_block(int64_t j, F&& f) const {
    if (whole) {
      const int64_t i0 = j * per_run + std::min(j, longer_runs), i1 = i0 + per_run + (j < longer_runs ? 1 : 0);
      for (int64_t i = i0; i < i1; ++i) f(i, int64_t(0), M, int64_t(0), N, int64_t(0));
    } else {
      const Piece& p = pieces[static_cast<size_t>(j)];
      f(p.item, p.m0, p.m1, p.n0, p.n1, p.part);
    }
  }
  size_t unit_elements(int64_t j) const {
    size_t e = 0;
    each_block(j, [&](int64_t, int64_t m0, int64_t m1, int64_t n0, int64_t n1, int64_t) {
      e += static_cast<size_t>((m1 - m0) * (n1 - n0));
    });
    return e;
  }
  double unit_work(int64_t j) const {
    double w = 0;
    each_block(j, [&](int64_t, int64_t m0, int64_t m1, int64_t n0, int64_t n1, int64_t) {
      w += double(m1 - m0) * double(n1 - n0) * double(K) / double(parts);
    });
    return w;
  }
  // Where a block's result goes, and its leading dimension.
  T* target(int64_t i, int64_t m0, int64_t n0, int64_t part, int64_t& ld) {
    ld = part == 0 ? ldc : N;
    return part == 0 ? pc + co[i] + m0 * ldc + n0 : partial.data() + ((part - 1) * count + i) * M * N + m0 * N + n0;
  }
  // One BLAS call: the block's product into c (leading dimension cld).
  void block(int64_t i, int64_t m0, int64_t m1, int64_t n0, int64_t n1, int64_t part, T* c, int64_t cld) const {
    const int64_t k0 = K * part / parts, k1 = K * (part + 1) / parts;
    const T* a = pa + ao[i] + (ta ? m0 + k0 * lda : m0 * lda + k0);
    const T* b = pb + bo[i] + (tb ? n0 * ldb + k0 : n0 + k0 * ldb);
    const bool sum_into = part == 0 && add;
    const int m = static_cast<int>(m1 - m0), n = static_cast<int>(n1 - n0), k = static_cast<int>(k1 - k0);
    if (N == 1) {
      // c (m) = op(A) (m x k) b (k): b's elements lie ldb apart, or next
      // to each other when it is stored transposed (a row).
      blas_gemv<T>(ta, ta ? k : m, ta ? m : k, a, static_cast<int>(lda), b, tb ? 1 : static_cast<int>(ldb), c,
                   static_cast<int>(cld), sum_into);
    } else if (M == 1) {
      // c (n) = op(B)^T (n x k) a (k).
      blas_gemv<T>(!tb, tb ? n : k, tb ? k : n, b, static_cast<int>(ldb), a, ta ? static_cast<int>(lda) : 1, c, 1,
                   sum_into);
    } else {
      blas_gemm<T>(ta, tb, m, n, k, a, static_cast<int>(lda), b, static_cast<int>(ldb), c, static_cast<int>(cld),
                   sum_into);
    }
  }
  void run_direct(int64_t j) {
    each_block(j, [&](int64_t i, int64_t m0, int64_t m1, int64_t n0, int64_t n1, int64_t part) {
      int64_t ld;
      T* c = target(i, m0, n0, part, ld);
      block(i, m0, m1, n0, n1, part, c, ld);
    });
  }
  // Copies unit j's blocks between their targets and contiguous scratch.
  void copy_unit(int64_t j, T* s, bool in) {
    each_block(j, [&](int64_t i, int64_t m0, int64_t m1, int64_t n0, int64_t n1, int64_t part) {
      if (in && !(part == 0 && add)) {
        s += (m1 - m0) * (n1 - n0);
        return;
      }
      int64_t ld;
      T* c = target(i, m0, n0, part, ld);
      const int64_t n = n1 - n0;
      for (int64_t r = 0; r < m1 - m0; ++r, s += n) {
        if (in) std::copy(c + r * ld, c + r * ld + n, s);
        else std::copy(s, s + n, c + r * ld);
      }
    });
  }
  void run_scratch(int64_t j, T* s) {
    each_block(j, [&](int64_t i, int64_t m0, int64_t m1, int64_t n0, int64_t n1, int64_t part) {
      block(i, m0, m1, n0, n1, part, s, n1 - n0);
      s += (m1 - m0) * (n1 - n0);
    });
  }

  int64_t claim(bool from_front) {
    uint64_t cur = untaken.load(std::memory_order_relaxed);
    for (;;) {
      const int64_t front = static_cast<int64_t>(cur >> 32), back = static_cast<int64_t>(cur & 0xffffffffu);
      if (front >= back) return -1;
      const uint64_t want = from_front ? (uint64_t(front + 1) << 32 | uint64_t(back))
                                       : (uint64_t(front) << 32 | uint64_t(back - 1));
      if (untaken.compare_exchange_weak(cur, want, std::memory_order_relaxed)) return from_front ? front : back - 1;
    }
  }

  // The direct road: every thread writes its units into C; the caller
  // waits for all of them.
  void direct(bool caller) {
    const int64_t t0 = caller ? steady_ns() : 0;
    for (int64_t j; (j = claim(caller)) >= 0;) {
      if (!caller) delay();
      run_direct(j);
      finished.fetch_add(1, std::memory_order_release);
    }
    if (!caller) return;
    // The caller waits for the pieces the workers still run spinning on
    // its own CPU rather than asleep: a CPU left idle is soon given to
    // another runnable thread (another library's spinning ones, right
    // after its product), and the woken caller would then wait for a
    // scheduler slice. The yield lets a worker queued on this CPU run.
    const int64_t t1 = steady_ns();
    for (unsigned spins = 1; finished.load(std::memory_order_acquire) < total; ++spins) {
      cpu_pause();
      if (spins % 4096 == 0) std::this_thread::yield();
    }
    own_ns = t1 - t0;
    waited_ns = steady_ns() - t1;
  }

  void run(bool caller) override {
    if (caller) return take_back();
    // The worker's scratch (at most kScratchBytes; the C library's arena
    // hands the same block back call after call).
    const size_t bytes = most_elements * sizeof(T) + alignof(T);
    const std::unique_ptr<unsigned char[]> raw(new unsigned char[bytes]);
    T* s = reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(raw.get()) + alignof(T) - 1) / alignof(T) * alignof(T));
    for (int64_t j; (j = claim(false)) >= 0;) {
      uint32_t st = kFree;
      if (unit_elements(j) * sizeof(T) > kScratchBytes) {
        if (!state[j].compare_exchange_strong(st, kDirect, std::memory_order_acq_rel)) continue;  // taken back
        delay();
        run_direct(j);
        state[j].store(kDone, std::memory_order_release);
        continue;
      }
      if (!state[j].compare_exchange_strong(st, kPreparing, std::memory_order_acq_rel)) continue;  // taken back
      if (add) copy_unit(j, s, true);
      started[j].store(steady_ns(), std::memory_order_relaxed);
      state[j].store(kRunning, std::memory_order_release);
      delay();
      run_scratch(j, s);
      st = kRunning;
      if (!state[j].compare_exchange_strong(st, kCommitting, std::memory_order_acq_rel)) continue;  // taken back
      copy_unit(j, s, false);
      state[j].store(kDone, std::memory_order_release);
    }
  }

  // The caller's part of the scratch road: its units from the front, then
  // every worker's unit that is not done, waited for or taken back.
  void take_back() {
    const int64_t t0 = steady_ns();
    double own_work = 0;
    for (int64_t j; (j = claim(true)) >= 0;) {
      run_direct(j);
      own_work += unit_work(j);
    }
    const int64_t t1 = steady_ns();
    // The caller's own speed, per multiply-add (a guess when it ran nothing).
    const double ns_per_work = own_work > 0 ? double(t1 - t0) / own_work : 0.5;
    const int64_t first = static_cast<int64_t>(untaken.load(std::memory_order_relaxed) >> 32);
    int64_t taken = 0;
    std::vector<char> settled(static_cast<size_t>(total - first), 0);
    for (unsigned spins = 1;; ++spins) {
      bool pending = false;
      const int64_t now = steady_ns();
      for (int64_t j = first; j < total; ++j) {
        char& done = settled[static_cast<size_t>(j - first)];
        if (done) continue;
        uint32_t st = state[j].load(std::memory_order_acquire);
        if (st == kDone) {
          done = 1;
          continue;
        }
        if (st == kRunning || st == kFree) {
          const int64_t since = st == kRunning ? started[j].load(std::memory_order_relaxed) : t1;
          const double patience = 2 * unit_work(j) * ns_per_work + kTakeBackSlackNs;
          if (double(now - since) > patience &&
              state[j].compare_exchange_strong(st, kTaken, std::memory_order_acq_rel)) {
            run_direct(j);
            done = 1;
            ++taken;
            continue;
          }
        }
        pending = true;
      }
      if (!pending) break;
      cpu_pause();
      if (spins % 4096 == 0) std::this_thread::yield();
    }
    if (taken > 0) {
      g_taken_back.fetch_add(taken, std::memory_order_relaxed);
      g_late_until_ns.store(steady_ns() + kLateMemoryNs, std::memory_order_relaxed);
    }
  }

  // The tests' slow worker.
  static void delay() {
    if (const int64_t us = g_worker_delay_us.load(std::memory_order_relaxed))
      std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  static void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
};

// Memory a worker may hold past the call: the library's own.
bool owned(const std::shared_ptr<Storage>& s) { return s && s->counted_bytes > 0; }

// The products C[i] = op(A[i]) @ op(B[i]) of one call, at every size, on the
// core's pool, each piece a single-threaded BLAS call (gemv when M or N is
// 1); BLAS's own threads are never used. A process that also runs numpy or
// torch has their threads spinning beside ours after each of their calls
// (numpy's OpenBLAS for about 0.1 s): BLAS's threads split a product into
// fixed equal parts that wait for each other inside the call, so one of
// them that has to wait for a core, or that had gone to sleep and is woken
// onto a core held by a spinning thread, stalls all the others for whole
// scheduler slices (docs/linalg.md measures it). The pool's threads take
// pieces from the two ends of one list (cut_products); the caller takes
// pieces until none is left and then waits for those already started, or
// takes them back (ProductJob). `keep_a` and `keep_b` hold A's and B's
// memory.
template <typename T>
void blas_products(bool ta, bool tb, int64_t M, int64_t N, int64_t K, const T* pa, std::vector<int64_t> ao,
                   int64_t lda, const T* pb, std::vector<int64_t> bo, int64_t ldb, T* pc, std::vector<int64_t> co,
                   int64_t ldc, bool add, std::shared_ptr<Storage> keep_a, std::shared_ptr<Storage> keep_b) {
  const int64_t count = static_cast<int64_t>(co.size());
  const bool vector = M == 1 || N == 1;
  const double work = double(M) * double(N) * double(K) * double(count) * (is_complex_v<T> ? 2.0 : 1.0) *
                      (vector ? kVectorWeight : 1.0);
  const int threads = get_num_threads();
  const bool threaded = threads > 1 && work >= threaded_from(threads);
  auto job = std::make_shared<ProductJob<T>>();
  ProductJob<T>& J = *job;
  J.ta = ta, J.tb = tb, J.add = add, J.M = M, J.N = N, J.K = K, J.count = count;
  J.pa = pa, J.pb = pb, J.pc = pc, J.lda = lda, J.ldb = ldb, J.ldc = ldc;
  J.ao = std::move(ao), J.bo = std::move(bo), J.co = std::move(co);
  J.parts = threaded ? inner_parts(count, M, N, K, threads) : 1;
  J.partial.resize(static_cast<size_t>(J.parts > 1 ? (J.parts - 1) * count * M * N : 0));
  sync_blas_threads(1);
  if (!threaded) {
    for (int64_t i = 0; i < count; ++i) J.block(i, 0, M, 0, N, 0, pc + J.co[i], ldc);
    return;
  }
  // A large batch goes as whole products, in at most 2^20 runs of
  // consecutive items (so that the two ends fit one word).
  J.whole = count >= kWholeItemsPerThread * threads;
  if (!J.whole) J.pieces = cut_products(count, M, N, K, J.parts, threads);
  J.total = J.whole ? std::min<int64_t>(count, int64_t(1) << 20) : static_cast<int64_t>(J.pieces.size());
  J.per_run = count / J.total, J.longer_runs = count % J.total;
  J.untaken.store(static_cast<uint64_t>(J.total), std::memory_order_relaxed);
  const int participants = static_cast<int>(std::min<int64_t>(threads, J.total));
  const int knob = g_take_back_knob.load(std::memory_order_relaxed);
  J.scratch = knob != 2 && owned(keep_a) && owned(keep_b) &&
              (knob == 1 || steady_ns() < g_late_until_ns.load(std::memory_order_relaxed));
  bool ran = false;
  if (J.scratch) {
    J.keep_a = std::move(keep_a), J.keep_b = std::move(keep_b);
    J.state.reset(new std::atomic<uint32_t>[static_cast<size_t>(J.total)]);
    J.started.reset(new std::atomic<int64_t>[static_cast<size_t>(J.total)]);
    for (int64_t j = 0; j < J.total; ++j) {
      J.state[j].store(kFree, std::memory_order_relaxed);
      J.started[j].store(0, std::memory_order_relaxed);
      const size_t e = J.unit_elements(j);
      if (e * sizeof(T) <= kScratchBytes) J.most_elements = std::max(J.most_elements, e);
    }
    ran = detail::run_detached(participants, job);
    if (!ran) J.scratch = false;  // the pool was busy: the loop below runs it all here
  }
  if (!ran) {
    // One part per thread. The caller takes units from the front, biggest
    // first; the workers from the back, smallest first, so a worker that
    // starts late or runs slowly holds up the caller by a small piece at
    // most. A part the caller reaches before its worker has started it
    // finds nothing left and returns at once.
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(0, participants, 1,
                 [&](int64_t, int64_t) { J.direct(std::this_thread::get_id() == caller); });
    if (J.waited_ns > std::max(kLateWaitNs, J.own_ns))
      g_late_until_ns.store(steady_ns() + kLateMemoryNs, std::memory_order_relaxed);
  }
  // The inner parts in their order: C (the first part, and what C held
  // when summing into it) + the second + the third ...
  if (J.parts > 1)
    for (int64_t i = 0; i < count; ++i)
      for (int64_t m = 0; m < M; ++m) {
        T* c = pc + J.co[i] + m * ldc;
        for (int64_t p = 1; p < J.parts; ++p) {
          const T* s = J.partial.data() + ((p - 1) * count + i) * M * N + m * N;
          for (int64_t n = 0; n < N; ++n) c[n] += s[n];
        }
      }
  keep_workers_spinning(kGridSpinMicroseconds);
}

// ---- the core's own kernels ---------------------------------------------------
// float32 products run on the micro-GEMM's kernels (microgemm.h) rather than on
// BLAS. Every element of C is the same sum on any thread count: the inner
// dimension goes in slices fixed by K alone, and threads divide only the rows
// and columns of C. OpenBLAS's own threads, and its single-threaded calls on
// blocks of a product, sum an element differently depending on how the
// product is cut. B (and A, when the kernels cannot read it in place) is
// packed once per call, spread over the pool; the tiles of C are then handed
// out one at a time from a counter, so a thread that other load deschedules
// holds up one tile, not a fixed share.

// Products below this many multiply-adds (all batch items together) run on
// the calling thread without packing A: a 64^3 product takes about 2 us there.
constexpr double kOwnSmallProduct = 1 << 19;
// Batch items up to this many multiply-adds (about 256^3) each go whole to
// one thread when there are at least as many items as threads: the in-place
// driver is as fast as the packed one there and needs no shared packing.
constexpr double kOwnItemProduct = double(1 << 24);
// How long the pool's workers spin after a threaded product (see below).
constexpr int64_t kProductSpinMicroseconds = 1000;
// Packed elements (both operands together) one pass may hold: a longer
// product is packed and run in parts of its inner dimension, a batch in
// groups of items.
constexpr int64_t kPackElements = int64_t(1) << 24;
// The largest tile: a panel of A (a few rows by one slice of 256) stays in L1
// while it meets the tile's 256 columns of B, which stay in L2 for the next
// panel. Against 512 x 128 tiles (each panel of A meets half as many columns,
// so A streams in twice as often), 2048^3 on two cores went from 65-69 ms to
// 59-60 ms; on eight cores the two were alike.
constexpr int64_t kTileRows = 256, kTileCols = 256;
// Tiles per thread a product is cut into when there are that many: enough
// that the counter evens out threads that start late or lose their core.
constexpr int64_t kTilesPerThread = 4;
// From this many columns a narrow product with A's rows contiguous runs on
// the 12 x 8 tile rather than on the transposing vector kernel.
constexpr int64_t kNarrowColumnsTile = 8;
// The kernel over A's contiguous columns, and few rows (up to six, one
// group) against B's rows in place, take about half the tiles' time per
// multiply-add (256^2 @ 256 x 2: 7 us against 14 with A's rows
// contiguous; 2 x 256 @ 256^2 8 us), so they count half against the
// threshold: at 2^17 and 1.5 x 2^17 on two threads, 256^2 @ 256 x 2 and
// 3 x 256 @ 256^2 took 1.06-1.09 times one thread's time.
constexpr double kNarrowFastWeight = 0.5;

// A float32 product with M or N of 1 through the vector kernels
// (microgemm::gemv_range): the same sums as the drivers below, one lane per
// output instead of a tile's columns; false when the shape or the strides
// are not the kernels' (then the drivers below run). Threads take runs of
// outputs, so the result does not depend on their number either.
template <typename T>
bool own_vector_products(int64_t M, int64_t N, int64_t K, const T* pa, const std::vector<int64_t>& ao, int64_t rsa,
                         int64_t csa, const T* pb, const std::vector<int64_t>& bo, int64_t rsb, int64_t csb, T* pc,
                         const std::vector<int64_t>& co, int64_t ldc, bool add) {
  if constexpr (!std::is_same_v<T, float>) {
    return false;
  } else {
    if (M != 1 && N != 1) return false;
    // N == 1: the outputs are A's rows against B's column; M == 1: B's
    // columns against A's row.
    const bool column = N == 1;
    const int64_t L = column ? M : N;
    const int64_t xo = column ? rsa : csb, xk = column ? csa : rsb, vs = column ? rsb : csa;
    const int64_t step = column ? ldc : 1;
    if (!microgemm::gemv_takes(xo, xk)) return false;
    const int64_t count = static_cast<int64_t>(co.size());
    // Terms along X's rows: each output a row against v, in gemv_rows' own
    // order, which reads v contiguous; a stepped v is copied once per item.
    const bool rows = xk == 1 && xo != 1;
    std::vector<float> packed;
    if (rows && vs != 1) {
      packed.resize(static_cast<size_t>(count * K));
      for (int64_t i = 0; i < count; ++i) {
        const T* v = column ? pb + bo[i] : pa + ao[i];
        for (int64_t k = 0; k < K; ++k) packed[static_cast<size_t>(i * K + k)] = v[k * vs];
      }
    }
    const int threads = in_parallel_region() ? 1 : get_num_threads();
    const double work = double(L) * double(K) * double(count) * kVectorWeight;
    const bool threaded = threads > 1 && work >= threaded_from(threads);
    const int64_t kc = microgemm::detail::slice_length(K), slices = (K + kc - 1) / kc;
    if (threaded && !rows && xo == 1 && slices > 1) {
      // Outputs next to each other and K of several slices: the threads take
      // slices of K (rows of X, read along them) for runs of the outputs,
      // each slice's sums into scratch, and each output then adds its
      // slices in order as gemv_range does: the same bits, and X streams
      // along its rows where runs of outputs alone would each go down all
      // of X's rows. About two units per thread.
      const int64_t blocks = std::max<int64_t>(1, (2 * threads + slices * count - 1) / (slices * count));
      const int64_t width = std::max<int64_t>(8, ((L + blocks - 1) / blocks + 7) / 8 * 8);
      const int64_t nb = (L + width - 1) / width;
      std::vector<float> part(static_cast<size_t>(count * slices * L));
      // The unit that finishes a run's last slice adds the run's slices in
      // order (whichever thread it is, the sums are the same).
      std::unique_ptr<std::atomic<int64_t>[]> finished(new std::atomic<int64_t>[static_cast<size_t>(count * nb)]);
      for (int64_t r = 0; r < count * nb; ++r) finished[r].store(0, std::memory_order_relaxed);
      parallel_for(0, count * slices * nb, 1, [&](int64_t u0, int64_t u1) {
        for (int64_t u = u0; u < u1; ++u) {
          const int64_t i = u / (slices * nb), p = u / nb % slices, b = u % nb;
          const int64_t o0 = b * width, o1 = std::min(L, o0 + width), k0 = p * kc;
          const T* X = (column ? pa + ao[i] : pb + bo[i]) + k0 * xk;
          const T* v = (column ? pb + bo[i] : pa + ao[i]) + k0 * vs;
          float* s = part.data() + i * slices * L;
          microgemm::gemv_range(o0, o1, std::min(kc, K - k0), X, xo, xk, v, vs, 0.0f, s + p * L, 1);
          if (finished[i * nb + b].fetch_add(1, std::memory_order_acq_rel) + 1 != slices) continue;
          T* c = pc + co[i];
          for (int64_t o = o0; o < o1; ++o) {
            if (add) s[o] = s[o] + c[o * step];
          }
          for (int64_t q = 1; q < slices; ++q)
            for (int64_t o = o0; o < o1; ++o) s[o] = s[q * L + o] + s[o];
          for (int64_t o = o0; o < o1; ++o) c[o * step] = s[o];
        }
      });
      keep_workers_spinning(kProductSpinMicroseconds);
      return true;
    }
    // Outputs per unit of work: on one thread all of them; threaded, 32
    // along X's rows, and next to each other two runs per thread of at
    // least 128, since gemv_range reads a wide run along X's rows and a
    // narrow one down its columns.
    int64_t run = threaded ? 32 : std::max<int64_t>(1, L);
    if (threaded && !rows && xo == 1) run = std::max<int64_t>(128, ((L + 2 * threads - 1) / (2 * threads) + 7) / 8 * 8);
    const int64_t runs = (L + run - 1) / run;
    auto outputs = [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t i = u / runs, o0 = u % runs * run, o1 = std::min(L, o0 + run);
        const T* X = column ? pa + ao[i] : pb + bo[i];
        const T* v = column ? pb + bo[i] : pa + ao[i];
        if (rows)
          microgemm::gemv_rows(o0, o1, K, X, xo, packed.empty() ? v : packed.data() + i * K, add, pc + co[i], step);
        else
          microgemm::gemv_range(o0, o1, K, X, xo, xk, v, vs, add ? 1.0f : 0.0f, pc + co[i], step);
      }
    };
    if (!threaded) {
      outputs(0, count * runs);
      return true;
    }
    parallel_for(0, count * runs, std::max<int64_t>(1, (int64_t{1} << 15) / (run * K)), outputs);
    keep_workers_spinning(kProductSpinMicroseconds);
    return true;
  }
}

// A float32 product with a narrow side (at most microgemm::kNarrow columns,
// or as few rows against more columns) through the narrow kernels, whose
// sums are the drivers' below: the tiles there are 16 columns by 6 rows,
// and 256^2 @ 256 x 8 took 1.25 times numpy's time on them (on the vector
// kernel below), 4 x 1024 @ 1024^2 1.65 times. False when the shape or the
// strides are not the kernels'. Threads take runs of whole tiles along the
// long side, so the result does not depend on their number either.
template <typename T>
bool own_narrow_products(int64_t M, int64_t N, int64_t K, const T* pa, const std::vector<int64_t>& ao, int64_t rsa,
                         int64_t csa, const T* pb, const std::vector<int64_t>& bo, int64_t rsb, int64_t csb, T* pc,
                         const std::vector<int64_t>& co, int64_t ldc, bool add) {
  if constexpr (!std::is_same_v<T, float>) {
    return false;
  } else {
    if (M == 1 || N == 1) return false;
    const int64_t count = static_cast<int64_t>(co.size());
    const float beta = add ? 1.0f : 0.0f;
    // The long side in units of `unit` outputs; unit u of the batch's runs.
    int64_t L, unit;
    double weight = 1;  // the kernel's time per multiply-add against the tiles'
    std::function<void(int64_t, int64_t, int64_t)> span;  // item, first and end output
    if (N <= microgemm::kNarrow) {
      L = M;
      if (csa == 1 && N < kNarrowColumnsTile) {
        // A's rows contiguous and few columns: the transposing vector
        // kernel keeps every lane on a column that exists.
        unit = 32;
        span = [&](int64_t i, int64_t o0, int64_t o1) {
          microgemm::gemv_columns(N, o0, o1, K, pa + ao[i], rsa, pb + bo[i], rsb, csb, beta, pc + co[i], ldc, 1);
        };
      } else if (rsa == 1 && N <= microgemm::kNarrowOutputs) {
        // A stored transposed: its rows' values for one term are contiguous.
        unit = 48;
        weight = kNarrowFastWeight;
        span = [&](int64_t i, int64_t o0, int64_t o1) {
          microgemm::narrow_columns_outputs(o0, o1, N, K, pa + ao[i], csa, pb + bo[i], rsb, csb, beta, pc + co[i], ldc);
        };
      } else {
        unit = 48;
        span = [&](int64_t i, int64_t o0, int64_t o1) {
          microgemm::narrow_columns(o0, o1, N, K, pa + ao[i], rsa, csa, pb + bo[i], rsb, csb, beta, pc + co[i], ldc);
        };
      }
    } else if (M <= microgemm::kFewRows && csb == 1) {
      L = N;
      unit = 32;
      if (M <= 6) weight = kNarrowFastWeight;
      span = [&](int64_t i, int64_t o0, int64_t o1) {
        microgemm::few_rows(M, o0, o1, K, pa + ao[i], rsa, csa, pb + bo[i], rsb, beta, pc + co[i], ldc);
      };
    } else if (M <= microgemm::kNarrow && rsb == 1) {
      // B's columns contiguous: C's transpose is B's against A's M rows.
      L = N;
      unit = 32;
      span = [&](int64_t i, int64_t o0, int64_t o1) {
        microgemm::gemv_columns(M, o0, o1, K, pb + bo[i], csb, pa + ao[i], csa, rsa, beta, pc + co[i], 1, ldc);
      };
    } else {
      return false;
    }
    const int threads = in_parallel_region() ? 1 : get_num_threads();
    const double work = double(M) * double(N) * double(K) * double(count) * weight;
    if (threads <= 1 || work < threaded_from(threads)) {
      for (int64_t i = 0; i < count; ++i) span(i, 0, L);
      return true;
    }
    // Runs of whole units, about kTilesPerThread per thread over the batch:
    // each run packs what the kernels read of the narrow operand again.
    const int64_t per_item = std::max<int64_t>(1, (kTilesPerThread * threads + count - 1) / count);
    unit = std::max(unit, ((L + per_item - 1) / per_item + unit - 1) / unit * unit);
    const int64_t runs = (L + unit - 1) / unit;
    auto block = [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t i = u / runs, o0 = u % runs * unit;
        span(i, o0, std::min(L, o0 + unit));
      }
    };
    parallel_for(0, count * runs, 1, block);
    keep_workers_spinning(kProductSpinMicroseconds);
    return true;
  }
}

template <typename T>
void own_products(int64_t M, int64_t N, int64_t K, const T* pa, const std::vector<int64_t>& ao, int64_t rsa,
                  int64_t csa, const T* pb, const std::vector<int64_t>& bo, int64_t rsb, int64_t csb, T* pc,
                  const std::vector<int64_t>& co, int64_t ldc, bool add) {
  if (own_vector_products<T>(M, N, K, pa, ao, rsa, csa, pb, bo, rsb, csb, pc, co, ldc, add)) return;
  if (own_narrow_products<T>(M, N, K, pa, ao, rsa, csa, pb, bo, rsb, csb, pc, co, ldc, add)) return;
  const int64_t count = static_cast<int64_t>(co.size());
  const double work = double(M) * double(N) * double(K);
  if (work * double(count) < kOwnSmallProduct || (in_parallel_region() && work < kOwnSmallProduct)) {
    // Small products: the same sums without packing A (microgemm::gemm reads
    // it in place and packs only B's slivers as it goes).
    for (int64_t i = 0; i < count; ++i)
      microgemm::gemm<T>(M, N, K, T(1), pa + ao[i], rsa, csa, pb + bo[i], rsb, csb, add ? T(1) : T(0), pc + co[i],
                         ldc);
    return;
  }
  const int threads = in_parallel_region() ? 1 : get_num_threads();
  if (threads > 1 && count >= threads && work <= kOwnItemProduct) {
    // A batch of modest products: whole items, one at a time from a counter,
    // each packed by the thread that computes it.
    std::atomic<int64_t> next{0};
    parallel_for(0, threads, 1, [&](int64_t, int64_t) {
      for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
        microgemm::gemm<T>(M, N, K, T(1), pa + ao[i], rsa, csa, pb + bo[i], rsb, csb, add ? T(1) : T(0),
                           pc + co[i], ldc);
    });
    keep_workers_spinning(kProductSpinMicroseconds);
    return;
  }
  const int64_t mr = microgemm::panel_rows<T>(), nr = microgemm::sliver_cols<T>();
  // A whose rows or columns are contiguous is read in place (packing it
  // would cost a pass over it and, at 1024^2 on two threads, 3% of the
  // product); B is always packed into the kernel's slivers.
  const bool a_in_place = rsa != 0 && csa != 0 && (rsa == 1 || csa == 1);
  const int64_t panels = a_in_place ? 0 : (M + mr - 1) / mr, slivers = (N + nr - 1) / nr;
  const int64_t Mp = panels * mr, Np = slivers * nr, per_k = Mp + Np;
  const int64_t kc = microgemm::detail::slice_length(K);
  // A part of the inner dimension is a whole number of slices.
  int64_t kpart = K;
  if (per_k > kPackElements / K) kpart = std::min(K, std::max<int64_t>(1, kPackElements / per_k / kc) * kc);
  const int64_t group = kpart < K ? 1 : std::clamp<int64_t>(kPackElements / (per_k * K), 1, count);

  // Tiles start on whole panels (packed A is read panel by panel): 256 rows
  // are not a whole number of the AVX2 kernel's 6-row panels.
  int64_t tile_rows = std::min((M + mr - 1) / mr * mr, kTileRows / mr * mr),
          tile_cols = std::min(Np, kTileCols / nr * nr);
  const int64_t want = threads > 1 ? kTilesPerThread * threads : 1;
  auto tiles_of = [&](int64_t rows, int64_t cols) {
    return group * ((M + rows - 1) / rows) * ((N + cols - 1) / cols);
  };
  while (tiles_of(tile_rows, tile_cols) < want) {
    if (tile_rows > 4 * mr)
      tile_rows = (tile_rows / 2 + mr - 1) / mr * mr;
    else if (tile_cols > 2 * nr)
      tile_cols = (tile_cols / 2 + nr - 1) / nr * nr;
    else
      break;
  }
  const int64_t tile_grid_rows = (M + tile_rows - 1) / tile_rows, tile_grid_cols = (N + tile_cols - 1) / tile_cols;
  const int64_t tiles_per_item = tile_grid_rows * tile_grid_cols;

  const unsigned __int128 bytes = static_cast<unsigned __int128>(group) * static_cast<unsigned __int128>(per_k) *
                                  static_cast<unsigned __int128>(kpart) * sizeof(T);
  if (bytes > static_cast<unsigned __int128>(kMaxAllocBytes)) raise_cannot_allocate(bytes);
  const std::shared_ptr<Storage> scratch = Storage::allocate(static_cast<int64_t>(bytes), DEV_CPU, false);
  T* const packed = static_cast<T*>(scratch->data);

  for (int64_t g0 = 0; g0 < count; g0 += group) {
    const int64_t items = std::min(group, count - g0);
    for (int64_t k0 = 0; k0 < K; k0 += kpart) {
      const int64_t kl = std::min(kpart, K - k0);
      const T beta = k0 == 0 && !add ? T(0) : T(1);
      auto a_of = [&](int64_t j) { return packed + j * per_k * kl; };
      auto b_of = [&](int64_t j) { return packed + j * per_k * kl + Mp * kl; };
      // Packing: every item's panels of A, then its slivers of B.
      const int64_t units = panels + slivers;
      const int64_t pack_grain = std::max<int64_t>(1, (int64_t{1} << 14) / (kl * std::max(mr, nr)));
      auto pack = [&](int64_t u0, int64_t u1) {
        for (int64_t u = u0; u < u1;) {
          const int64_t j = u / units, w = u % units, stop = std::min(u1 - u, units - w);
          const int64_t i = g0 + j;
          if (w < panels) {
            const int64_t e = std::min(panels, w + stop);
            microgemm::pack_panel_range<T>(w, e, M, kl, kc, pa + ao[i] + k0 * csa, rsa, csa, a_of(j));
            u += e - w;
          } else {
            const int64_t s0 = w - panels, e = std::min(slivers, s0 + stop);
            microgemm::pack_sliver_range<T>(s0, e, kl, N, kc, pb + bo[i] + k0 * rsb, rsb, csb, b_of(j));
            u += e - s0;
          }
        }
      };
      if (threads > 1) parallel_for(0, items * units, pack_grain, pack);
      else pack(0, items * units);

      const int64_t tiles = items * tiles_per_item;
      std::atomic<int64_t> next{0};
      auto run_tiles = [&](int64_t, int64_t) {
        for (int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) {
          const int64_t j = t / tiles_per_item, r = t % tiles_per_item;
          const int64_t i0 = r / tile_grid_cols * tile_rows, j0 = r % tile_grid_cols * tile_cols;
          const int64_t i1 = std::min(M, i0 + tile_rows), j1 = std::min(N, j0 + tile_cols);
          if (a_in_place)
            microgemm::gemm_packed_tile_a_in_place<T>(M, N, i0, i1, j0, j1, kl, kc, pa + ao[g0 + j] + k0 * csa, rsa,
                                                      csa, b_of(j), beta, pc + co[g0 + j], ldc);
          else
            microgemm::gemm_packed_tile<T>(M, N, i0, i1, j0, j1, kl, kc, a_of(j), b_of(j), beta, pc + co[g0 + j],
                                           ldc);
        }
      };
      if (threads > 1 && tiles > 1) parallel_for(0, std::min<int64_t>(threads, tiles), 1, run_tiles);
      else run_tiles(0, 1);
    }
  }
  // Products come in runs (the layers of a model) with serial work between
  // them, often longer than the pool's usual spin: the workers spin for 1 ms
  // before they sleep, so the next product of the run finds them awake. On
  // a busy machine, a 256^3 product after a gap of 0.4-0.8 ms took 1.6 times
  // as long as back to back with the usual spin, 1.0-1.15 times with this.
  if (threads > 1) keep_workers_spinning(kProductSpinMicroseconds);
}

template <typename T>
bool run_product(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& out, int64_t M, int64_t N,
                 int64_t K, bool add) {
  const size_t nd = out.shape().size();
  const IntVec batch_shape(out.shape().begin(), out.shape().end() - 2);

  if constexpr (is_complex_v<T>) {
    if (K == 1) {
      const IntVec& as = a.strides();
      const IntVec& bs = b.strides();
      const IntVec& cs = out.strides();
      outer_products<T>(M, N, static_cast<const T*>(a.getRawData()), batch_offsets(a, batch_shape),
                        ta ? as[nd - 1] : as[nd - 2], static_cast<const T*>(b.getRawData()),
                        batch_offsets(b, batch_shape), tb ? bs[nd - 2] : bs[nd - 1],
                        static_cast<T*>(out.getRawData()), batch_offsets(out, batch_shape), cs[nd - 2], cs[nd - 1],
                        add);
      return true;
    }
  }
  if constexpr (std::is_same_v<T, float>) {
    // C's rows must be stored apart, its columns contiguous; anything else is
    // computed into fresh memory and copied (the caller does that on false).
    const IntVec& cs = out.strides();
    const int64_t ccs = N == 1 ? 1 : cs[nd - 1], ldc = M == 1 ? N : cs[nd - 2];
    if (ccs != 1 || ldc < N) return false;
    const IntVec& as = a.strides();
    const IntVec& bs = b.strides();
    const int64_t rsa = ta ? as[nd - 1] : as[nd - 2], csa = ta ? as[nd - 2] : as[nd - 1];
    const int64_t rsb = tb ? bs[nd - 1] : bs[nd - 2], csb = tb ? bs[nd - 2] : bs[nd - 1];
    own_products<T>(M, N, K, static_cast<const T*>(a.getRawData()), batch_offsets(a, batch_shape), rsa, csa,
                    static_cast<const T*>(b.getRawData()), batch_offsets(b, batch_shape), rsb, csb,
                    static_cast<T*>(out.getRawData()), batch_offsets(out, batch_shape), ldc, add);
    return true;
  }
  if constexpr (blas_type_v<T>) {
    if (!in_parallel_region() && M <= INT_MAX && N <= INT_MAX && K <= INT_MAX) {
      // Each operand as BLAS sees it; a layout BLAS cannot read is copied once.
      auto prepare = [&](const Tensor& x, Tensor& held, BlasLayout& lay) {
        const IntVec& sh = x.shape();
        const IntVec& st = x.strides();
        held = x;
        if (!blas_layout(sh[nd - 2], sh[nd - 1], st[nd - 2], st[nd - 1], lay)) {
          held = x.clone_raii();
          const IntVec& st2 = held.strides();
          if (!blas_layout(sh[nd - 2], sh[nd - 1], st2[nd - 2], st2[nd - 1], lay)) return false;
        }
        return true;
      };
      Tensor A, B;
      BlasLayout la, lb, lc;
      const IntVec& cs = out.strides();
      const bool c_ok = blas_layout(M, N, cs[nd - 2], cs[nd - 1], lc) && !lc.trans;
      if (c_ok && prepare(a, A, la) && prepare(b, B, lb)) {
        auto ao = batch_offsets(A, batch_shape), bo = batch_offsets(B, batch_shape),
             co = batch_offsets(out, batch_shape);
        const T* pa = static_cast<const T*>(A.getRawData());
        const T* pb = static_cast<const T*>(B.getRawData());
        T* pc = static_cast<T*>(out.getRawData());
        blas_products<T>(la.trans != ta, lb.trans != tb, M, N, K, pa, std::move(ao), la.ld, pb, std::move(bo), lb.ld,
                         pc, std::move(co), lc.ld, add,
                         A.getStorage(), B.getStorage());
        return true;
      }
    }
  }
  if (add) return false;  // the caller sums a fresh product

  // Portable kernel: transposes become swapped strides.
  const IntVec& as = a.strides();
  const IntVec& bs = b.strides();
  const IntVec& cs = out.strides();
  const int64_t ars = ta ? as[nd - 1] : as[nd - 2], acs = ta ? as[nd - 2] : as[nd - 1];
  const int64_t brs = tb ? bs[nd - 1] : bs[nd - 2], bcs = tb ? bs[nd - 2] : bs[nd - 1];
  const auto ao = batch_offsets(a, batch_shape), bo = batch_offsets(b, batch_shape),
             co = batch_offsets(out, batch_shape);
  const T* pa = static_cast<const T*>(a.getRawData());
  const T* pb = static_cast<const T*>(b.getRawData());
  T* pc = static_cast<T*>(out.getRawData());
  for (size_t i = 0; i < co.size(); ++i)
    gemm_portable<T>(M, N, K, pa + ao[i], ars, acs, pb + bo[i], brs, bcs, pc + co[i], cs[nd - 2], cs[nd - 1]);
  return true;
}

void check_flag(int f, const char* op) {
  if (f != 0 && f != 1)
    RaiseValueError(std::string(op) + ": a transposition flag must be 0 or 1, got " + std::to_string(f));
}

void check_rank(const Tensor& a, const Tensor& b, size_t rank, const char* op) {
  a.checked_meta(op);
  b.checked_meta(op);
  if (a.shape().size() != rank || b.shape().size() != rank)
    RaiseValueError(std::string(op) + " needs " + std::to_string(rank) + "-D operands, got shapes " +
                    shape_to_string(a.shape()) + " and " + shape_to_string(b.shape()));
}

}  // namespace

void sync_blas_threads(int n) {
  static std::atomic<int> current{-1};
  if (current.exchange(n) != n) KORVI_BLAS_NAME(openblas_set_num_threads)(n);
}

void sync_blas_threads() { sync_blas_threads(get_num_threads()); }

namespace detail {

void set_product_knobs(int take_back, int64_t worker_delay_us) {
  g_take_back_knob.store(take_back, std::memory_order_relaxed);
  g_worker_delay_us.store(worker_delay_us, std::memory_order_relaxed);
}

int64_t products_taken_back() { return g_taken_back.load(std::memory_order_relaxed); }

}  // namespace detail

IntVec matmul_result_shape(const IntVec& a, bool ta, const IntVec& b, bool tb) {
  if (a.size() < 2 || b.size() < 2 || a.size() != b.size())
    RaiseValueError("matrix product needs operands of equal rank, at least 2, got shapes " + shape_to_string(a) +
                    " and " + shape_to_string(b));
  const size_t nd = a.size();
  for (size_t d = 0; d + 2 < nd; ++d)
    if (a[d] != b[d])
      RaiseValueError("matrix product: batch dimensions differ, shapes " + shape_to_string(a) + " and " +
                      shape_to_string(b));
  const int64_t M = ta ? a[nd - 1] : a[nd - 2], Ka = ta ? a[nd - 2] : a[nd - 1];
  const int64_t Kb = tb ? b[nd - 1] : b[nd - 2], N = tb ? b[nd - 2] : b[nd - 1];
  if (Ka != Kb)
    RaiseValueError("matrix product: inner dimensions differ (" + std::to_string(Ka) + " and " +
                    std::to_string(Kb) + ") for shapes " + shape_to_string(a) + " and " + shape_to_string(b) + " " +
                    flags_text(ta, tb));
  IntVec r(a.begin(), a.end() - 2);
  r.push_back(M);
  r.push_back(N);
  return r;
}

namespace {

void product_into(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& out, bool add) {
  const char* op = "matrix product";
  korvi::op::check_operands(op, {&a, &b, &out});
  bump_version(out);
  if (a.dtype() != b.dtype() || a.dtype() != out.dtype())
    RaiseValueError(std::string("matrix product: operands of different dtypes (") + dtype_name(a.dtype_code()) +
                    ", " + dtype_name(b.dtype_code()) + ", result " + dtype_name(out.dtype_code()) + ")");
  const IntVec rs = matmul_result_shape(a.shape(), ta, b.shape(), tb);
  if (rs != out.shape())
    RaiseValueError("matrix product: result has shape " + shape_to_string(out.shape()) + ", expected " +
                    shape_to_string(rs));
  const size_t nd = rs.size();
  const int64_t M = rs[nd - 2], N = rs[nd - 1];
  const int64_t K = ta ? a.shape()[nd - 2] : a.shape()[nd - 1];
  if (out.numel() == 0) return;
  Tensor result = out;  // a handle: writes go to out's memory
  if (K == 0) {
    if (!add) result.fill_(Scalar(int64_t{0}));
    return;
  }
  // Fresh memory when the result overlaps an operand, and for a sum BLAS
  // cannot take in place (the portable kernel only writes).
  const bool overlap = shares_storage(out, a) || shares_storage(out, b);
  bool done = false;
  if (!overlap)
    dispatch_all(a.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      done = run_product<T>(a, ta, b, tb, out, M, N, K, add);
    });
  if (done) return;
  const Tensor fresh = Tensor::empty(rs, out.dtype(), out.device(), false);
  dispatch_all(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    run_product<T>(a, ta, b, tb, fresh, M, N, K, false);
  });
  if (add)
    add_(result, fresh);
  else
    result.copy_(fresh);
}

}  // namespace

void matmul_out(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& out) {
  product_into(a, ta, b, tb, out, false);
}

void matmul_add_out(const Tensor& a, bool ta, const Tensor& b, bool tb, const Tensor& out) {
  product_into(a, ta, b, tb, out, true);
}

Tensor matmul(const Tensor& a, bool ta, const Tensor& b, bool tb) {
  const int64_t device = op::check_operands("matrix product", {&a, &b});
  const IntVec rs = matmul_result_shape(a.shape(), ta, b.shape(), tb);
  Tensor out = Tensor::empty(rs, a.dtype(), device, false);
  matmul_out(a, ta, b, tb, out);
  return out;
}

void dot_out(const Tensor& a, int ta, const Tensor& b, int tb, const Tensor& out) {
  check_flag(ta, "dot");
  check_flag(tb, "dot");
  check_rank(a, b, 2, "dot");
  matmul_out(a, ta != 0, b, tb != 0, out);
}

Tensor dot(const Tensor& a, int ta, const Tensor& b, int tb) {
  // The result shape reads dimensions 0 and 1 of both operands.
  if (a.ndim() != 2 || b.ndim() != 2)
    RaiseValueError("dot needs 2-D operands, got shapes " + shape_to_string(a.shape()) + " and " +
                    shape_to_string(b.shape()));
  // Rows from a, columns from b; dot_out checks the inner extents.
  const IntVec shape{ta ? a.shape()[1] : a.shape()[0], tb ? b.shape()[0] : b.shape()[1]};
  Tensor out = Tensor::empty(shape, a.dtype(), a.device(), false);
  dot_out(a, ta, b, tb, out);
  return out;
}

void bmm_out(const Tensor& a, int ta, const Tensor& b, int tb, const Tensor& out) {
  check_flag(ta, "bmm");
  check_flag(tb, "bmm");
  check_rank(a, b, 3, "bmm");
  matmul_out(a, ta != 0, b, tb != 0, out);
}

void matmul4d_out(const Tensor& a, int ta, const Tensor& b, int tb, const Tensor& out) {
  check_flag(ta, "matmul");
  check_flag(tb, "matmul");
  check_rank(a, b, 4, "matmul");
  matmul_out(a, ta != 0, b, tb != 0, out);
}


namespace {
using namespace ew;
}  // namespace

// ---- Pauli strings ---------------------------------------------------------------

Tensor apply_pauli(const Tensor& psi, const std::vector<std::string>& letters, const std::vector<int>& wires) {
  psi.checked_meta("expval_pauli");
  if (psi.ndim() < 1) RaiseValueError("expval_pauli: the state needs at least one dimension");
  if (letters.size() != wires.size())
    RaiseValueError("expval_pauli: " + std::to_string(letters.size()) + " Pauli letters for " +
                    std::to_string(wires.size()) + " wires");
  const int64_t dim = psi.shape().back();
  int n = 0;
  while (n < 62 && (int64_t(1) << n) < dim) ++n;
  if (dim < 1 || (int64_t(1) << n) != dim)
    RaiseValueError("expval_pauli: the last dimension of the state must be a power of two, got " +
                    std::to_string(dim));
  uint64_t flip = 0, phase_bits = 0, used = 0;
  int ny = 0;
  for (size_t i = 0; i < wires.size(); ++i) {
    const int w = wires[i];
    if (w < 0 || w >= n)
      RaiseIndexError("expval_pauli: wire " + std::to_string(w) + " is out of range for " + std::to_string(n) +
                      " qubits");
    const uint64_t bit = uint64_t(1) << (n - 1 - w);
    if (used & bit) RaiseValueError("expval_pauli: wire " + std::to_string(w) + " is listed twice");
    used |= bit;
    const std::string& l = letters[i];
    if (l == "I") continue;
    if (l == "X") flip |= bit;
    else if (l == "Z") phase_bits |= bit;
    else if (l == "Y") {
      flip |= bit;
      phase_bits |= bit;
      ++ny;
    } else {
      RaiseValueError("expval_pauli: unknown Pauli letter \"" + l + "\" (expected I, X, Y or Z)");
    }
  }
  DType r = floating_result_dtype(psi.dtype());
  if (r == DType::BFloat16) r = DType::Float32;
  if (ny > 0 && !is_complex(r)) r = complex_dtype(r);
  const Tensor pc = cast_to(psi, r).contiguous_raii();
  Tensor out = Tensor::empty(psi.shape(), r, result_device(psi), false);
  const int64_t batch = dim == 0 ? 0 : psi.numel() / dim;
  dispatch_floating(r, "expval_pauli", [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bfloat16>) return;  // computed in float32 above
    else {
    const T* in = static_cast<const T*>(pc.getRawData());
    T* o = static_cast<T*>(out.getRawData());
    // (-i)^ny, the constant part of the Y factors.
    T base = T(1);
    if constexpr (is_complex_v<T>) {
      static const T powers[4] = {T(1, 0), T(0, -1), T(-1, 0), T(0, 1)};
      base = powers[ny % 4];
    }
    parallel_for(0, batch, grain_for(dim), [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const T* row = in + q * dim;
        T* orow = o + q * dim;
        for (int64_t j = 0; j < dim; ++j) {
          const T v = row[static_cast<uint64_t>(j) ^ flip];
          const bool neg = __builtin_popcountll(static_cast<uint64_t>(j) & phase_bits) & 1;
          const T p = neg ? -v : v;
          if constexpr (is_complex_v<T>) orow[j] = op_mul(base, p);
          else orow[j] = p;
        }
      }
    });
    }
  });
  return out;
}

}  // namespace korvi
