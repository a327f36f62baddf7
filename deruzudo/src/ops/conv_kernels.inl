// The kernels of conv_kernels.h, one unit per compute dtype.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "blas_gemm.h"
#include "conv_kernels.h"
#include "microgemm.h"
#include "row_dots.h"

namespace korvi::conv_kernels {

namespace {

// The output columns [ow0, ow1) whose input column ow*sw + base lies in [0, W).
inline void valid_range(int64_t base, const Plan& p, int64_t& ow0, int64_t& ow1) {
  ow0 = base >= 0 ? 0 : ceil_div(-base, p.sw);
  ow1 = p.W - base > 0 ? ceil_div(p.W - base, p.sw) : 0;
  ow0 = std::min(ow0, p.Wo);
  ow1 = std::clamp(ow1, ow0, p.Wo);
}

// One input plane (H, W) -> K rows of (oh1 - oh0) * Wo columns (row stride ld):
// output rows [oh0, oh1) only.
template <typename T>
void im2col_plane(const T* xp, T* col, int64_t ld, const Plan& p, int64_t oh0, int64_t oh1) {
  for (int64_t ki = 0; ki < p.kh; ++ki)
    for (int64_t kj = 0; kj < p.kw; ++kj) {
      T* row = col + (ki * p.kw + kj) * ld;
      const int64_t base = kj * p.dw - p.pw;
      int64_t ow0, ow1;
      valid_range(base, p, ow0, ow1);
      for (int64_t oh = oh0; oh < oh1; ++oh) {
        T* r = row + (oh - oh0) * p.Wo;
        const int64_t ih = oh * p.sh - p.ph + ki * p.dh;
        if (ih < 0 || ih >= p.H) {
          std::fill(r, r + p.Wo, T(0));
          continue;
        }
        const T* xr = xp + ih * p.W + base;
        std::fill(r, r + ow0, T(0));
        if (p.sw == 1) {
          if (ow1 > ow0) std::memcpy(r + ow0, xr + ow0, sizeof(T) * size_t(ow1 - ow0));
        } else {
          for (int64_t ow = ow0; ow < ow1; ++ow) r[ow] = xr[ow * p.sw];
        }
        std::fill(r + ow1, r + p.Wo, T(0));
      }
    }
}

// The adjoint of im2col_plane: adds K rows of (oh1 - oh0) * Wo columns into one plane.
template <typename T>
void col2im_plane(T* gp, const T* col, int64_t ld, const Plan& p, int64_t oh0, int64_t oh1) {
  for (int64_t ki = 0; ki < p.kh; ++ki)
    for (int64_t kj = 0; kj < p.kw; ++kj) {
      const T* row = col + (ki * p.kw + kj) * ld;
      const int64_t base = kj * p.dw - p.pw;
      int64_t ow0, ow1;
      valid_range(base, p, ow0, ow1);
      for (int64_t oh = oh0; oh < oh1; ++oh) {
        const int64_t ih = oh * p.sh - p.ph + ki * p.dh;
        if (ih < 0 || ih >= p.H) continue;
        const T* r = row + (oh - oh0) * p.Wo;
        T* gr = gp + ih * p.W + base;
        if (p.sw == 1) {
          for (int64_t ow = ow0; ow < ow1; ++ow) gr[ow] += r[ow];
        } else {
          for (int64_t ow = ow0; ow < ow1; ++ow) gr[ow * p.sw] += r[ow];
        }
      }
    }
}

// Columns of group gi for samples [n0, n0 + nbk) of x into cols (CgK, nbk * P).
template <typename T>
void unfold_block(const T* x, T* cols, int64_t n0, int64_t nbk, int64_t gi, const Plan& p) {
  const int64_t ld = nbk * p.P;
  parallel_for(0, nbk * p.Cg, grain_for(p.K * p.P), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t j = i / p.Cg, c = i % p.Cg;
      const T* xp = x + ((n0 + j) * p.C + gi * p.Cg + c) * p.H * p.W;
      if (p.pointwise)
        std::memcpy(cols + c * ld + j * p.P, xp, sizeof(T) * size_t(p.P));
      else
        im2col_plane(xp, cols + c * p.K * ld + j * p.P, ld, p, 0, p.Ho);
    }
  });
}

// gy of group gi for samples [n0, n0 + nbk) as one (Fg, nbk * P) matrix.
template <typename T>
const T* gather_block(const T* gy, std::vector<T>& buf, int64_t n0, int64_t nbk, int64_t gi, const Plan& p) {
  if (nbk == 1) return gy + (n0 * p.F + gi * p.Fg) * p.P;
  const int64_t ld = nbk * p.P;
  T* out = buf.data();
  parallel_for(0, nbk * p.Fg, grain_for(p.P), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t j = i / p.Fg, f = i % p.Fg;
      std::memcpy(out + f * ld + j * p.P, gy + ((n0 + j) * p.F + gi * p.Fg + f) * p.P, sizeof(T) * size_t(p.P));
    }
  });
  return out;
}

template <typename T>
void forward_impl(const T* x, const T* w, const T* b, T* y, const Plan& p) {
  std::vector<T> cols(size_t(p.CgK * p.nb * p.P)), tmp(p.nb > 1 ? size_t(p.Fg * p.nb * p.P) : 0);
  for (int64_t n0 = 0; n0 < p.N; n0 += p.nb) {
    const int64_t nbk = std::min(p.nb, p.N - n0), ld = nbk * p.P;
    for (int64_t gi = 0; gi < p.G; ++gi) {
      const T* a = w + gi * p.Fg * p.CgK;
      const T* src;
      if (p.pointwise && nbk == 1) {
        src = x + (n0 * p.C + gi * p.Cg) * p.P;
      } else {
        unfold_block(x, cols.data(), n0, nbk, gi, p);
        src = cols.data();
      }
      T* dst = nbk == 1 ? y + (n0 * p.F + gi * p.Fg) * p.P : tmp.data();
      nn::gemm<T>(false, false, p.Fg, ld, p.CgK, T(1), a, p.CgK, src, ld, T(0), dst, ld);
      parallel_for(0, nbk * p.Fg, grain_for(p.P), [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
          const int64_t j = i / p.Fg, f = i % p.Fg;
          T* out = y + ((n0 + j) * p.F + gi * p.Fg + f) * p.P;
          const T bias = b ? b[gi * p.Fg + f] : T(0);
          if (nbk == 1) {
            if (b) for (int64_t q = 0; q < p.P; ++q) out[q] += bias;
          } else {
            const T* in = tmp.data() + f * ld + j * p.P;
            for (int64_t q = 0; q < p.P; ++q) out[q] = in[q] + bias;
          }
        }
      });
    }
  }
}

template <typename T>
void input_grad_impl(const T* gy, const T* w, T* gx, const Plan& p) {
  std::vector<T> cols(size_t(p.CgK * p.nb * p.P)), buf(p.nb > 1 ? size_t(p.Fg * p.nb * p.P) : 0);
  for (int64_t n0 = 0; n0 < p.N; n0 += p.nb) {
    const int64_t nbk = std::min(p.nb, p.N - n0), ld = nbk * p.P;
    for (int64_t gi = 0; gi < p.G; ++gi) {
      const T* g = gather_block(gy, buf, n0, nbk, gi, p);
      const T* a = w + gi * p.Fg * p.CgK;
      if (p.pointwise && nbk == 1) {
        nn::gemm<T>(true, false, p.Cg, ld, p.Fg, T(1), a, p.CgK, g, ld, T(0), gx + (n0 * p.C + gi * p.Cg) * p.P, ld);
        continue;
      }
      nn::gemm<T>(true, false, p.CgK, ld, p.Fg, T(1), a, p.CgK, g, ld, T(0), cols.data(), ld);
      parallel_for(0, nbk * p.Cg, grain_for(p.K * p.P), [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
          const int64_t j = i / p.Cg, c = i % p.Cg;
          T* gp = gx + ((n0 + j) * p.C + gi * p.Cg + c) * p.H * p.W;
          if (p.pointwise)
            std::memcpy(gp, cols.data() + c * ld + j * p.P, sizeof(T) * size_t(p.P));
          else
            col2im_plane(gp, cols.data() + c * p.K * ld + j * p.P, ld, p, 0, p.Ho);
        }
      });
    }
  }
}

// ---- batched path ---------------------------------------------------------------
// With enough samples (and groups) every work item of the pool runs its own
// unfold and its own single-threaded GEMM on a column tile that stays in the
// core's cache, instead of one BLAS call threading a large product: no two
// thread pools take turns, and no thread waits on another inside a product.
// Tile sizes and the weight gradient's slices follow from the shapes alone,
// so results do not depend on the thread count.

// Elements of one column tile (2 MB of float32, about a core's L2) and of the weight gradient's
// partial sums.
constexpr int64_t kTileBudget = int64_t(1) << 19;
constexpr int64_t kPartialBudget = int64_t(1) << 22;
constexpr int64_t kMaxSlices = 16;
// Elements of the column tile one weight-gradient product reads per slice of its inner dimension.
constexpr int64_t kColumnBlock = int64_t(1) << 16;

// A tile holds output rows [oh0, oh0 + rows) of one sample, or `samples`
// whole samples when one sample fits the budget.
struct Tiling {
  int64_t rows, samples, row_tiles;
};

Tiling tiling(const Plan& p, int64_t max_samples) {
  Tiling t{};
  t.rows = std::clamp<int64_t>(kTileBudget / std::max<int64_t>(p.CgK * p.Wo, 1), 1, std::max<int64_t>(p.Ho, 1));
  t.samples = t.rows >= p.Ho ? std::clamp<int64_t>(kTileBudget / std::max<int64_t>(p.CgK * p.P, 1), 1,
                                                   std::max<int64_t>(max_samples, 1))
                             : 1;
  t.row_tiles = ceil_div(p.Ho, t.rows);
  return t;
}

// Unfolds output rows [oh0, oh1) of samples [n, n + nbk) of group gi into a
// (CgK, nbk * (oh1 - oh0) * Wo) tile.
template <typename T>
void unfold_tile(const T* x, T* cols, int64_t n, int64_t nbk, int64_t oh0, int64_t oh1, int64_t gi, const Plan& p) {
  const int64_t span = (oh1 - oh0) * p.Wo, ld = nbk * span;
  for (int64_t j = 0; j < nbk; ++j)
    for (int64_t c = 0; c < p.Cg; ++c)
      im2col_plane(x + ((n + j) * p.C + gi * p.Cg + c) * p.H * p.W, cols + c * p.K * ld + j * span, ld, p, oh0, oh1);
}

// ---- micro-GEMM path ----------------------------------------------------------------
// The weights are packed once into the micro-GEMM's panels and shared by all
// work items; each item unfolds its input straight into the kernel's B
// slivers (no column matrix, no second copy) and writes its block of output
// pixels in place. Every output element comes from one item in a fixed order
// of sums, so results do not depend on the thread count.

// Output pixels per work item: the item's output block (Fg x pixels) stays in
// L2 while every slice of the inner dimension passes over it.
constexpr int64_t kMicroTile = int64_t(1) << 15;
// Output elements of an item that takes several small samples (half of L2 in float32).
constexpr int64_t kMicroBlock = int64_t(1) << 18;

// Bound on the output rows one B sliver spans (its width: at most 32 pixels).
constexpr int64_t kMaxRuns = 64;

// The output columns whose input column is in range, per kernel column: [ow0, ow1).
struct ColumnRanges {
  std::vector<int64_t> ow0, ow1;
  explicit ColumnRanges(const Plan& p) : ow0(size_t(p.kw)), ow1(size_t(p.kw)) {
    for (int64_t kj = 0; kj < p.kw; ++kj) valid_range(kj * p.dw - p.pw, p, ow0[size_t(kj)], ow1[size_t(kj)]);
  }
};

#ifdef KORVI_MICROGEMM_X86
// d[ow] = x[ow] for ow in [lo, hi), 0 for the rest of [owa, owb). The masked
// loads touch no element outside [lo, hi).
template <typename T>
KORVI_MICROGEMM_TARGET_AVX512 void copy_masked_avx512(T* d, const T* x, int64_t owa, int64_t owb, int64_t lo,
                                                      int64_t hi) {
  constexpr int64_t kLanes = 64 / int64_t(sizeof(T));
  for (int64_t ow = owa; ow < owb; ow += kLanes) {
    const int64_t n = std::min(kLanes, owb - ow);
    const int64_t a = std::clamp<int64_t>(lo - ow, 0, n), b = std::clamp<int64_t>(hi - ow, a, n);
    const uint32_t store = (uint32_t(1) << n) - 1, load = ((uint32_t(1) << b) - 1) & ~((uint32_t(1) << a) - 1);
    if constexpr (std::is_same_v<T, float>)
      _mm512_mask_storeu_ps(d + ow, __mmask16(store), _mm512_maskz_loadu_ps(__mmask16(load), x + ow));
    else
      _mm512_mask_storeu_pd(d + ow, __mmask8(store), _mm512_maskz_loadu_pd(__mmask8(load), x + ow));
  }
}
#endif

// B slivers of one (sample, group): rows are (channel, ki, kj) of the unfolded
// input, columns output pixels from `q0` on.
template <typename T>
struct Unfold {
  const T* x;  // the group's first input plane of the sample
  const Plan* p;
  const ColumnRanges* cols;
  int64_t q0, nr;
  bool wide;  // stride 1 on a processor with AVX-512: runs copied with masked vector loads

  void operator()(int64_t k0, int64_t kc, int64_t j0, int64_t nc, T* Bp) const {
    const Plan& g = *p;
    // The sliver's pixels as runs within output rows, found once for all its rows.
    struct Run {
      int64_t oh, owa, owb, at;
    };
    Run runs[kMaxRuns];
    int64_t nruns = 0;
    {
      const int64_t qa = q0 + j0, qb = qa + nc;
      int64_t oh = qa / g.Wo, ow = qa - oh * g.Wo;
      for (int64_t q = qa; q < qb && nruns < kMaxRuns; ++oh, ow = 0) {
        const int64_t owb = std::min(g.Wo, ow + (qb - q));
        runs[nruns++] = {oh, ow, owb, q - qa - ow};
        q += owb - ow;
      }
    }
    int64_t c = k0 / g.K, kr = k0 % g.K, ki = kr / g.kw, kj = kr % g.kw;
    for (int64_t kk = 0; kk < kc; ++kk) {
      T* dst = Bp + kk * nr;
      const T* xp = x + c * g.H * g.W + (kj * g.dw - g.pw);
      const int64_t ow0 = cols->ow0[size_t(kj)], ow1 = cols->ow1[size_t(kj)];
      for (int64_t r = 0; r < nruns; ++r) {
        const Run& run = runs[r];
        T* d = dst + run.at;  // d[ow] is pixel (oh, ow)
        const int64_t ih = run.oh * g.sh - g.ph + ki * g.dh;
        const bool inside = ih >= 0 && ih < g.H;
        const int64_t lo = inside ? std::clamp(ow0, run.owa, run.owb) : run.owa;
        const int64_t hi = inside ? std::clamp(ow1, lo, run.owb) : run.owa;
        const T* xr = xp + (inside ? ih : 0) * g.W;
#ifdef KORVI_MICROGEMM_X86
        if (wide) {
          // The next sliver's rows lie one output row further down: start fetching
          // them now (planes of other channels sit a page or more apart, beyond
          // what the hardware prefetchers follow).
          if (kj == 0 && inside) {
            const char* ahead = reinterpret_cast<const char*>(xr + g.sh * g.W);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64 * ((g.W * int64_t(sizeof(T)) - 1) / 64));
          }
          copy_masked_avx512(d, xr, run.owa, run.owb, lo, hi);
          continue;
        }
#endif
        for (int64_t ow = run.owa; ow < lo; ++ow) d[ow] = T(0);
        if (g.sw == 1)
          for (int64_t ow = lo; ow < hi; ++ow) d[ow] = xr[ow];
        else
          for (int64_t ow = lo; ow < hi; ++ow) d[ow] = xr[ow * g.sw];
        for (int64_t ow = hi; ow < run.owb; ++ow) d[ow] = T(0);
      }
      for (int64_t j = nc; j < nr; ++j) dst[j] = T(0);
      if (++kj == g.kw) {
        kj = 0;
        if (++ki == g.kh) ki = 0, ++c;
      }
    }
  }
};

// Adds the group's biases b[0, Fg) to `len` pixels of each of its output planes from dst on.
template <typename T>
void add_bias(T* dst, const T* b, int64_t len, const Plan& p) {
  if (!b) return;
  for (int64_t f = 0; f < p.Fg; ++f) {
    const T bias = b[f];
    T* row = dst + f * p.P;
    for (int64_t q = 0; q < len; ++q) row[q] += bias;
  }
}

// ---- stride 1 along the width: B read in place --------------------------------------
// A sliver that is (part of) one output row reads, for each (channel, ki,
// kj), a run of one input row. Each work item copies the input rows its output
// rows need, zero-padded, into a scratch block (a small fraction of what
// unfolding would write), and the micro-GEMM reads its B rows from there
// through a table of offsets. Worth it while the output rows fill most of a
// sliver.
//
// Narrow planes put `S` samples side by side: the copy holds element
// (c, r, u) of sample j at c * plane + (r * Wp + u) * S + j, so one output row
// of all S samples is a single run of Wo * S columns (ow, j) and a row of the
// unfolded input is still one contiguous run at a fixed offset. The item's
// output then goes through a second scratch block and is sorted back into
// the samples' planes.

// Samples side by side for the in-place path, or 0 where it does not pay
// (the slivers would run less than 3/4 full). The kernel computes whole
// slivers, so the fewest samples that come within 1/32 of the best fill
// any count up to a sliver's width reaches.
template <typename T>
int64_t in_place_samples(const Plan& p) {
  if (p.sw != 1) return 0;
  const int64_t nr = microgemm::sliver_cols<T>(), most = std::min(p.N, nr);
  const auto fill = [&](int64_t s) { return double(p.Wo * s) / double(ceil_div(p.Wo * s, nr) * nr); };
  double best = 0;
  for (int64_t s = 1; s <= most; ++s) best = std::max(best, fill(s));
  if (best < 0.75) return 0;
  for (int64_t s = 1;; ++s)
    if (fill(s) >= best - 1.0 / 32) return s;
}

template <typename T>
T* scratch(size_t n, int which) {
  static thread_local std::vector<T> buf[2];
  if (buf[which].size() < n) buf[which].resize(n);
  return buf[which].data();
}

template <typename T>
void conv_in_place(const T* x, const T* ap, const T* b, T* y, const Plan& p, int64_t S) {
  const int64_t nr = microgemm::sliver_cols<T>(), asz = microgemm::packed_size<T>(p.Fg, p.CgK);
  // Output rows per item: the item's output stays in L2, and a small batch
  // still gives every thread a few items (any split gives the same sums).
  const int64_t run = p.Wo * S, per_row = ceil_div(run, nr), units = ceil_div(p.N, S) * p.G;
  const int64_t rows = std::clamp<int64_t>(std::min(kMicroTile / std::max<int64_t>(p.Fg * run, 1),
                                                    ceil_div(p.Ho * units, 4 * int64_t(get_num_threads()))),
                                           1, p.Ho);
  const int64_t tiles = ceil_div(p.Ho, rows);
  // The padded copy of one item: Cg planes of R rows of Wp columns (of S
  // samples each), covering every input element its windows reach (and the
  // zeros around them).
  const int64_t Wp = p.Wo + (p.kw - 1) * p.dw, R = (rows - 1) * p.sh + (p.kh - 1) * p.dh + 1;
  const int64_t pitch = Wp * S, plane = R * pitch, block = p.Cg * plane;
  std::vector<int64_t> off(size_t(p.CgK));
  for (int64_t c = 0; c < p.Cg; ++c)
    for (int64_t ki = 0; ki < p.kh; ++ki)
      for (int64_t kj = 0; kj < p.kw; ++kj)
        off[size_t((c * p.kh + ki) * p.kw + kj)] = c * plane + ki * p.dh * pitch + kj * p.dw * S;
  const int64_t u0 = std::clamp<int64_t>(p.pw, 0, Wp), u1 = std::clamp<int64_t>(p.W + p.pw, u0, Wp);
  const int64_t items = units * tiles;
  // Item i: output rows [oh0, oh1) of samples [n, n + nbk) of group gi.
  struct Item {
    int64_t gi, n, nbk, oh0, oh1;
  };
  const auto item = [&](int64_t i) {
    const int64_t tt = i % tiles, ng = i / tiles, n = ng / p.G * S;
    return Item{ng % p.G, n, std::min(S, p.N - n), tt * rows, std::min(p.Ho, tt * rows + rows)};
  };
  const auto fill_pad = [&](const Item& it, T* pad) {
    const T* xs = x + (it.n * p.C + it.gi * p.Cg) * p.H * p.W;
    if (it.nbk < S) std::fill(pad, pad + block, T(0));  // the missing samples' columns stay zero
    for (int64_t c = 0; c < p.Cg; ++c)
      for (int64_t r = 0; r < R; ++r) {
        T* d = pad + c * plane + r * pitch;
        const int64_t ih = it.oh0 * p.sh - p.ph + r;
        if (ih < 0 || ih >= p.H) {
          std::fill(d, d + pitch, T(0));
          continue;
        }
        std::fill(d, d + u0 * S, T(0));
        const T* src = xs + (c * p.H + ih) * p.W + (u0 - p.pw);
        if (S == 1) {
          std::memcpy(d + u0, src, sizeof(T) * size_t(u1 - u0));
        } else {
          for (int64_t j = 0; j < it.nbk; ++j) {
            const T* sj = src + j * p.C * p.H * p.W;
            for (int64_t u = u0; u < u1; ++u) d[u * S + j] = sj[u - u0];
          }
        }
        std::fill(d + u1 * S, d + pitch, T(0));
      }
  };
  const auto compute = [&](const Item& it, const T* pad) {
    T* dst = y + (it.n * p.F + it.gi * p.Fg) * p.P;
    // With several samples the output rows of the item are gathered in a
    // (Fg, rows * run) block first.
    const int64_t ld = S == 1 ? p.P : (it.oh1 - it.oh0) * run;
    T* out = S == 1 ? dst + it.oh0 * p.Wo : scratch<T>(size_t(p.Fg * ld), 1);
    const auto where = [&](int64_t s, const T*& bs, T*& cs, int64_t& nc) {
      const int64_t r = s / per_row, w0 = s % per_row * nr;
      bs = pad + r * p.sh * pitch + w0;
      cs = out + r * run + w0;
      nc = std::min(nr, run - w0);
    };
    microgemm::gemm_offsets<T>(p.Fg, p.CgK, ap + it.gi * asz, off.data(), (it.oh1 - it.oh0) * per_row, where, T(0), ld);
    const T* bg = b ? b + it.gi * p.Fg : nullptr;
    const int64_t len = (it.oh1 - it.oh0) * p.Wo;
    if (S == 1) return add_bias(out, bg, len, p);
    for (int64_t j = 0; j < it.nbk; ++j)
      for (int64_t f = 0; f < p.Fg; ++f) {
        const T bias = bg ? bg[f] : T(0);
        const T* src = out + f * ld + j;
        T* row = dst + j * p.F * p.P + f * p.P + it.oh0 * p.Wo;
        for (int64_t q = 0; q < len; ++q) row[q] = src[q * S] + bias;
      }
  };
  parallel_for(0, items, 1, [&](int64_t i0, int64_t i1) {
    // A sliver narrower than nr reads up to nr - 1 elements past the end of
    // the last row: the slack keeps that inside the block (and zero).
    T* pad = scratch<T>(size_t(block + nr), 0);
    std::fill(pad + block, pad + block + nr, T(0));
    for (int64_t i = i0; i < i1; ++i) {
      const Item it = item(i);
      fill_pad(it, pad);
      compute(it, pad);
    }
  });
}

// y = conv(x) + b with `ap` the packed weights of every group (packed_size(Fg, CgK) each).
template <typename T>
void conv_micro(const T* x, const T* ap, const T* b, T* y, const Plan& p) {
  if (const int64_t S = in_place_samples<T>(p)) return conv_in_place(x, ap, b, y, p, S);
  const int64_t nr = microgemm::sliver_cols<T>(), asz = microgemm::packed_size<T>(p.Fg, p.CgK);
  const int64_t span = std::min(p.P, std::max(nr, kMicroTile / std::max<int64_t>(p.Fg, 1) / nr * nr));
  const int64_t tiles = ceil_div(p.P, span);
  const ColumnRanges ranges(p);
#ifdef KORVI_MICROGEMM_X86
  const bool wide = p.sw == 1 && microgemm::detail::isa() == microgemm::detail::Isa::Avx512;
#else
  const bool wide = false;
#endif
  // Small planes: an item takes several samples, so each slice of the
  // weights it brings into cache meets more slivers. Slivers then never
  // straddle two samples (P is a multiple of nr) and the item's output goes
  // through a scratch block. Any split gives the same sums; it only keeps
  // every thread busy.
  const int64_t per_item =
      tiles == 1 && p.P % nr == 0
          ? std::clamp<int64_t>(std::min(kMicroBlock / std::max<int64_t>(p.Fg * p.P, 1),
                                         p.N * p.G / (4 * int64_t(get_num_threads()))),
                                1, p.N)
          : 1;
  const int64_t blocks = ceil_div(p.N, per_item);
  parallel_for(0, blocks * p.G * tiles, 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t tt = i % tiles, ng = i / tiles, gi = ng % p.G, n = ng / p.G * per_item;
      const int64_t q0 = tt * span, len = std::min(span, p.P - q0);
      const T* xg = x + (n * p.C + gi * p.Cg) * p.H * p.W;
      T* dst = y + (n * p.F + gi * p.Fg) * p.P + q0;
      if (per_item == 1) {
        const Unfold<T> fill{xg, &p, &ranges, q0, nr, wide};
        microgemm::gemm_prepacked<T>(p.Fg, len, p.CgK, ap + gi * asz, fill, T(0), dst, p.P);
        add_bias(dst, b ? b + gi * p.Fg : nullptr, len, p);
        continue;
      }
      const int64_t nbk = std::min(per_item, p.N - n), ld = nbk * p.P;
      const auto fill = [&](int64_t k0, int64_t kc, int64_t j0, int64_t nc, T* Bp) {
        const int64_t j = j0 / p.P;
        Unfold<T>{xg + j * p.C * p.H * p.W, &p, &ranges, 0, nr, wide}(k0, kc, j0 - j * p.P, nc, Bp);
      };
      T* out = scratch<T>(size_t(p.Fg * ld), 0);
      microgemm::gemm_prepacked<T>(p.Fg, ld, p.CgK, ap + gi * asz, fill, T(0), out, ld);
      for (int64_t j = 0; j < nbk; ++j)
        for (int64_t f = 0; f < p.Fg; ++f) {
          const T bias = b ? b[gi * p.Fg + f] : T(0);
          const T* src = out + f * ld + j * p.P;
          T* row = dst + j * p.F * p.P + f * p.P;
          for (int64_t q = 0; q < p.P; ++q) row[q] = src[q] + bias;
        }
    }
  });
}

template <typename T>
void forward_micro(const T* x, const T* w, const T* b, T* y, const Plan& p) {
  const int64_t asz = microgemm::packed_size<T>(p.Fg, p.CgK);
  std::vector<T> ap(size_t(p.G * asz));
  for (int64_t gi = 0; gi < p.G; ++gi)
    microgemm::pack_panels<T>(p.Fg, p.CgK, w + gi * p.Fg * p.CgK, p.CgK, 1, ap.data() + gi * asz);
  conv_micro<T>(x, ap.data(), b, y, p);
}

// At stride 1 the input gradient is itself a convolution: of the output
// gradient, with each group's weights transposed (filters <-> channels) and
// flipped, and the padding mirrored to (extent of the dilated kernel - 1 -
// padding), negative where the padding reaches past the kernel (that only
// shifts the window). It runs on the forward's micro-GEMM, so neither the
// column matrix nor col2im's scattered adds are needed.
// Below kMinTransposedRows channels per group the transposed product has too
// few rows to repay unfolding the wide output gradient and the column path
// does better; from a handful of channels on, this beats col2im's short
// scattered adds.
constexpr int64_t kMinTransposedRows = 4;
// Channels per group from which the weight gradient's shifted copies fill the
// kernel's panels well enough.
constexpr int64_t kMinPanelRows = 16;

Plan transposed_plan(const Plan& p) {
  Plan t = p;
  t.C = p.F, t.F = p.C, t.Cg = p.Fg, t.Fg = p.Cg;
  t.H = p.Ho, t.W = p.Wo, t.Ho = p.H, t.Wo = p.W;
  t.ph = (p.kh - 1) * p.dh - p.ph, t.pw = (p.kw - 1) * p.dw - p.pw;
  t.P = t.Ho * t.Wo, t.CgK = t.Cg * t.K;
  t.pointwise = t.K == 1 && t.ph == 0 && t.pw == 0 && t.Ho == t.H && t.Wo == t.W;
  return t;
}

template <typename T>
void input_grad_micro(const T* gy, const T* w, T* gx, const Plan& p) {
  const Plan t = transposed_plan(p);
  const int64_t asz = microgemm::packed_size<T>(t.Fg, t.CgK);
  std::vector<T> wt(size_t(t.Fg * t.CgK)), ap(size_t(p.G * asz));
  for (int64_t gi = 0; gi < p.G; ++gi) {
    // wt[c, f, ki, kj] = w[f, c, kh - 1 - ki, kw - 1 - kj] within the group
    const T* wg = w + gi * p.Fg * p.CgK;
    for (int64_t c = 0; c < p.Cg; ++c)
      for (int64_t f = 0; f < p.Fg; ++f)
        for (int64_t k = 0; k < p.K; ++k) wt[size_t((c * p.Fg + f) * p.K + k)] = wg[(f * p.Cg + c) * p.K + p.K - 1 - k];
    microgemm::pack_panels<T>(t.Fg, t.CgK, wt.data(), t.CgK, 1, ap.data() + gi * asz);
  }
  conv_micro<T>(gy, ap.data(), nullptr, gx, t);
}

// One work item per (sample, group): the item owns that sample's input
// gradient planes of the group, so col2im never races.
template <typename T>
void input_grad_batched(const T* gy, const T* w, T* gx, const Plan& p) {
  const Tiling t = tiling(p, 1);
  nn::SingleThreadBlas one;
  parallel_for(0, p.N * p.G, 1, [&](int64_t i0, int64_t i1) {
    std::vector<T> cols(p.pointwise ? 0 : size_t(p.CgK * t.rows * p.Wo));
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t gi = i % p.G, n = i / p.G;
      const T* a = w + gi * p.Fg * p.CgK;
      const T* g = gy + (n * p.F + gi * p.Fg) * p.P;
      T* gp = gx + (n * p.C + gi * p.Cg) * p.H * p.W;
      if (p.pointwise) {
        nn::gemm_local<T>(true, false, p.Cg, p.P, p.Fg, T(1), a, p.CgK, g, p.P, T(0), gp, p.P);
        continue;
      }
      std::fill(gp, gp + p.Cg * p.H * p.W, T(0));
      for (int64_t rt = 0; rt < t.row_tiles; ++rt) {
        const int64_t oh0 = rt * t.rows, oh1 = std::min(p.Ho, oh0 + t.rows), span = (oh1 - oh0) * p.Wo;
        nn::gemm_local<T>(true, false, p.CgK, span, p.Fg, T(1), a, p.CgK, g + oh0 * p.Wo, p.P, T(0), cols.data(),
                          span);
        for (int64_t c = 0; c < p.Cg; ++c) col2im_plane(gp + c * p.H * p.W, cols.data() + c * p.K * span, span, p, oh0, oh1);
      }
    }
  });
}

// The batch is cut into slices (their count from the shapes); each (slice,
// group) item accumulates its samples' products into its own partial sum,
// and the partial sums are added in slice order. The products run on the
// micro-GEMM as gw^T = columns x gy^T: the column tile is read in place as
// the wide left operand and only gy's slivers are packed (transposed), so
// the partial sums are kept transposed, (CgK, Fg) per group.
int64_t weight_slices(const Plan& p) {
  return std::clamp<int64_t>(kPartialBudget / std::max<int64_t>(p.F * p.CgK, 1), 1, std::min(p.N, kMaxSlices));
}

// gw = the sum of the S partial sums (each (CgK, Fg) per group), added in slice order.
template <typename T>
void add_partials(const T* partial, int64_t S, T* gw, const Plan& p) {
  const int64_t wsize = p.F * p.CgK;
  // Transposed back in kSum x kSum blocks: a block's cache lines of gw stay
  // in L1 while the partial sums are added into them in slice order.
  constexpr int64_t kSum = 16;
  const int64_t jblocks = ceil_div(p.CgK, kSum), fblocks = ceil_div(p.Fg, kSum);
  parallel_for(0, p.G * jblocks, grain_for(S * p.Fg * kSum), [&](int64_t b0, int64_t b1) {
    for (int64_t bi = b0; bi < b1; ++bi) {
      const int64_t gi = bi / jblocks, j0 = bi % jblocks * kSum, j1 = std::min(p.CgK, j0 + kSum);
      T* out = gw + gi * p.Fg * p.CgK;
      for (int64_t fb = 0; fb < fblocks; ++fb) {
        const int64_t f0 = fb * kSum, f1 = std::min(p.Fg, f0 + kSum);
        for (int64_t s = 0; s < S; ++s) {
          const T* part = partial + s * wsize + gi * p.Fg * p.CgK;
          for (int64_t j = j0; j < j1; ++j)
            for (int64_t f = f0; f < f1; ++f) {
              const T v = part[j * p.Fg + f];
              out[f * p.CgK + j] = s == 0 ? v : out[f * p.CgK + j] + v;
            }
        }
      }
    }
  });
}

// Filters per group up to which the weight gradient's products run as dot
// products along the pixels (row_dots.h): the micro-GEMM would pad so few
// columns out to its 32-wide tile.
constexpr int64_t kFewFilters = 16;

bool few_filters(const Plan& p) { return p.Fg <= kFewFilters; }

// dst (rows, Fg) = or += (when !first) the product of one tile: columns src
// (rows x kk, row stride ldb) against gy's g (Fg x kk, row stride lda). Each
// element's sum runs along kk in an order set by kk alone, whatever rows is.
template <typename T>
void tile_product(int64_t rows, int64_t kk, const T* src, int64_t ldb, const T* g, int64_t lda, bool first, T* dst,
                  const Plan& p) {
  if (few_filters(p)) {
    row_dots::row_dots<T>(rows, p.Fg, kk, src, ldb, g, lda, !first, dst, p.Fg);
    return;
  }
  // Blocks of rows so that the part of the column tile one slice of the
  // inner dimension reads stays in L2 while every sliver of gy meets it.
  const int64_t mb = std::max<int64_t>(8, kColumnBlock / std::min(kk, microgemm::detail::kKC) / 8 * 8);
  for (int64_t m0 = 0; m0 < rows; m0 += mb)
    microgemm::gemm<T>(std::min(mb, rows - m0), p.Fg, kk, T(1), src + m0 * ldb, ldb, 1, g, 1, lda,
                       first ? T(0) : T(1), dst + m0 * p.Fg, p.Fg);
}

template <typename T>
void weight_grad_batched(const T* x, const T* gy, T* gw, const Plan& p) {
  const int64_t wsize = p.F * p.CgK, S = weight_slices(p);
  // Every element of these buffers is written before it is read.
  const std::unique_ptr<T[]> partial(new T[size_t(S * wsize)]);
  parallel_for(0, S * p.G, 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t gi = i % p.G, s = i / p.G, na = s * p.N / S, nb = (s + 1) * p.N / S;
      const Tiling t = tiling(p, nb - na);
      const std::unique_ptr<T[]> cols(new T[p.pointwise && t.samples == 1 ? 0 : size_t(p.CgK * t.samples * t.rows * p.Wo)]);
      const std::unique_ptr<T[]> gbuf(new T[t.samples > 1 ? size_t(p.Fg * t.samples * p.P) : 0]);
      T* dst = partial.get() + s * wsize + gi * p.Fg * p.CgK;
      bool first = true;
      for (int64_t n = na; n < nb; n += t.samples) {
        const int64_t nbk = std::min(t.samples, nb - n);
        for (int64_t rt = 0; rt < t.row_tiles; ++rt) {
          const int64_t oh0 = rt * t.rows, oh1 = std::min(p.Ho, oh0 + t.rows), span = (oh1 - oh0) * p.Wo;
          const int64_t kk = nbk * span;
          const T* src;
          int64_t ldb;
          if (p.pointwise && nbk == 1) {
            src = x + (n * p.C + gi * p.Cg) * p.P + oh0 * p.Wo, ldb = p.P;
          } else {
            unfold_tile(x, cols.get(), n, nbk, oh0, oh1, gi, p);
            src = cols.get(), ldb = kk;
          }
          const T* g;
          int64_t lda;
          if (nbk == 1) {
            g = gy + (n * p.F + gi * p.Fg) * p.P + oh0 * p.Wo, lda = p.P;
          } else {
            for (int64_t f = 0; f < p.Fg; ++f)
              for (int64_t j = 0; j < nbk; ++j)
                std::memcpy(gbuf.get() + f * kk + j * p.P, gy + ((n + j) * p.F + gi * p.Fg + f) * p.P,
                            sizeof(T) * size_t(p.P));
            g = gbuf.get(), lda = kk;
          }
          tile_product<T>(p.CgK, kk, src, ldb, g, lda, first, dst, p);
          first = false;
        }
      }
    }
  });
  add_partials(partial.get(), S, gw, p);
}

// Too few (sample, group) pairs for the batched path: the reduced axis,
// samples x output rows, is cut into slices of whole row tiles, their count
// and bounds from the shapes alone; each slice sums its tiles in order into
// its own partial sum, and the partial sums are added in slice order. Items
// are (slice, group, channel block): the channel blocks, sized from the
// pool, only share the work, as each row of the product is its own sum.
template <typename T>
void weight_grad_rows(const T* x, const T* gy, T* gw, const Plan& p) {
  const Tiling t = tiling(p, 1);
  const int64_t wsize = p.F * p.CgK, units = p.N * t.row_tiles;
  const int64_t S = std::clamp<int64_t>(kPartialBudget / std::max<int64_t>(wsize, 1), 1, std::min(units, kMaxSlices));
  const int64_t want = 2 * int64_t(get_num_threads());
  const int64_t cblocks = std::clamp<int64_t>(ceil_div(want, S * p.G), 1, ceil_div(p.Cg, kMinPanelRows));
  const int64_t cb = ceil_div(p.Cg, cblocks);
  const std::unique_ptr<T[]> partial(new T[size_t(S * wsize)]);  // every element written before it is read
  parallel_for(0, S * p.G * cblocks, 1, [&](int64_t i0, int64_t i1) {
    const std::unique_ptr<T[]> cols(new T[p.pointwise ? 0 : size_t(cb * p.K * t.rows * p.Wo)]);
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t cbi = i % cblocks, gi = i / cblocks % p.G, s = i / cblocks / p.G;
      const int64_t c0 = cbi * cb, c1 = std::min(p.Cg, c0 + cb), rows = (c1 - c0) * p.K;
      if (rows <= 0) continue;
      const int64_t u0 = s * units / S, u1 = (s + 1) * units / S;
      T* dst = partial.get() + s * wsize + gi * p.Fg * p.CgK + c0 * p.K * p.Fg;
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t n = u / t.row_tiles, oh0 = u % t.row_tiles * t.rows, oh1 = std::min(p.Ho, oh0 + t.rows);
        const int64_t span = (oh1 - oh0) * p.Wo;
        const T* xs = x + (n * p.C + gi * p.Cg + c0) * p.H * p.W;
        const T* src = xs + oh0 * p.Wo;
        int64_t ldb = p.P;
        if (!p.pointwise) {
          for (int64_t c = 0; c < c1 - c0; ++c)
            im2col_plane(xs + c * p.H * p.W, cols.get() + c * p.K * span, span, p, oh0, oh1);
          src = cols.get(), ldb = span;
        }
        tile_product<T>(rows, span, src, ldb, gy + (n * p.F + gi * p.Fg) * p.P + oh0 * p.Wo, p.P, u == u0, dst, p);
      }
    }
  });
  add_partials(partial.get(), S, gw, p);
}

// dst[j * ldd + i] = src[i * lds + j] for i < rows, j < cols: a transpose in
// 8 x 8 blocks, float blocks through AVX registers where the processor has them.
#ifdef KORVI_MICROGEMM_X86
KORVI_MICROGEMM_TARGET_AVX2 inline void transpose8x8_avx2(const float* src, int64_t lds, float* dst, int64_t ldd) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * ldd, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + (i + 4) * ldd, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}
#endif

template <typename T>
void transpose(const T* src, int64_t lds, T* dst, int64_t ldd, int64_t rows, int64_t cols) {
  int64_t i0 = 0;
#ifdef KORVI_MICROGEMM_X86
  if constexpr (std::is_same_v<T, float>) {
    if (microgemm::detail::isa() != microgemm::detail::Isa::Portable) {
      for (; i0 + 8 <= rows; i0 += 8) {
        int64_t j = 0;
        for (; j + 8 <= cols; j += 8) transpose8x8_avx2(src + i0 * lds + j, lds, dst + j * ldd + i0, ldd);
        for (; j < cols; ++j)
          for (int64_t i = i0; i < i0 + 8; ++i) dst[j * ldd + i] = src[i * lds + j];
      }
    }
  }
#endif
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t i = i0; i < rows; ++i) dst[j * ldd + i] = src[i * lds + j];
}

// At stride 1 a row (c, ki, kj) of the unfolded input is, over the pixels of
// a tile of samples, one contiguous run of a copy of the input shifted by kj
// columns, starting ki rows down. The copy is kept in the micro-GEMM's panel
// layout (mr channels side by side), so each (ki, kj) is one product that
// reads a window of those panels in place, against the tile's output
// gradient laid out once as the kernel's B slivers; it writes rows
// (c, ki, kj) of the transposed partial sum. Work items are (slice, group,
// channel block); the slices and the order of every sum follow from the
// shapes, the channel blocks only share the work. Pixels of a tile run
// (oh, sample, ow).
constexpr int64_t kShiftedPixels = 256;  // pixels per tile: the products' inner dimension

// Slices of the batch: the channel blocks already give the pool work, so
// only groups with few channels split the batch (each slice costs a partial
// sum to add up), and never more than the partial sums' budget allows.
constexpr int64_t kShiftedItems = 16;

int64_t shifted_slices(const Plan& p) {
  const int64_t items = p.G * ceil_div(p.Cg, kMinPanelRows);
  return std::clamp<int64_t>(ceil_div(kShiftedItems, items), 1, weight_slices(p));
}

// Channels of one block, or 0 where the shifted copy does not pay: too few
// channels to fill one of the kernel's panels, or planes so large that a
// panel's worth of them would not stay in L2.
template <typename T>
int64_t shifted_block(const Plan& p) {
  const int64_t mr = microgemm::panel_rows<T>(), Rp = p.Ho + (p.kh - 1) * p.dh;
  if (p.sh != 1 || p.sw != 1 || p.Cg < mr) return 0;
  const int64_t fit = kTileBudget / std::max<int64_t>(p.kw * Rp * p.Wo, 1) / mr * mr;
  if (fit < mr) return 0;
  const int64_t items = shifted_slices(p) * p.G, want = 2 * int64_t(get_num_threads());
  const int64_t blocks = std::clamp<int64_t>(ceil_div(want, items), 1, ceil_div(p.Cg, kMinPanelRows));
  return std::min(fit, ceil_div(ceil_div(p.Cg, blocks), mr) * mr);
}

template <typename T>
void weight_grad_shifted(const T* x, const T* gy, T* gw, const Plan& p, int64_t cb) {
  const int64_t wsize = p.F * p.CgK, S = shifted_slices(p), cblocks = ceil_div(p.Cg, cb);
  const int64_t mr = microgemm::panel_rows<T>(), nr = microgemm::sliver_cols<T>(), slivers = ceil_div(p.Fg, nr);
  const int64_t Rp = p.Ho + (p.kh - 1) * p.dh;
  const ColumnRanges ranges(p);
  const std::unique_ptr<T[]> partial(new T[size_t(S * wsize)]);  // every element written before it is read
  parallel_for(0, S * p.G * cblocks, 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t cbi = i % cblocks, gi = i / cblocks % p.G, s = i / cblocks / p.G;
      const int64_t na = s * p.N / S, nb = (s + 1) * p.N / S;
      const int64_t c0 = cbi * cb, nc = std::min(cb, p.Cg - c0), panels = ceil_div(nc, mr);
      const int64_t per_tile = std::clamp<int64_t>(kShiftedPixels / std::max<int64_t>(p.P, 1), 1, nb - na);
      const int64_t pstride = p.kw * Rp * per_tile * p.Wo * mr;  // one panel: kw shifted copies
      T* xk = scratch<T>(size_t(panels * pstride), 0);
      T* gt = scratch<T>(size_t(slivers * per_tile * p.P * nr), 1);
      std::vector<int64_t> off(size_t(per_tile * p.P));
      for (size_t k = 0; k < off.size(); ++k) off[k] = int64_t(k) * nr;
      T* dst = partial.get() + s * wsize + gi * p.Fg * p.CgK + c0 * p.K * p.Fg;
      for (int64_t n = na; n < nb; n += per_tile) {
        const int64_t nbk = std::min(per_tile, nb - n), L = nbk * p.Wo, Kt = p.Ho * L;
        // xk[((panel * kw + kj) * Rp * L + (r * L + j * Wo + ow)) * mr + row], written in
        // order; rows past nc and the padding are zero.
        T* d = xk;
        for (int64_t cp = 0; cp < panels; ++cp) {
          const int64_t rows = std::min(mr, nc - cp * mr);
          for (int64_t kj = 0; kj < p.kw; ++kj) {
            const int64_t ow0 = ranges.ow0[size_t(kj)], ow1 = ranges.ow1[size_t(kj)], shift = kj * p.dw - p.pw;
            for (int64_t r = 0; r < Rp; ++r) {
              const int64_t ih = r - p.ph;
              if (ih < 0 || ih >= p.H) {
                d = std::fill_n(d, L * mr, T(0));
                continue;
              }
              for (int64_t j = 0; j < nbk; ++j) {
                const T* src = x + (((n + j) * p.C + gi * p.Cg + c0 + cp * mr) * p.H + ih) * p.W + shift;
                d = std::fill_n(d, ow0 * mr, T(0));
                transpose(src + ow0, p.H * p.W, d, mr, rows, ow1 - ow0);
                for (int64_t ow = ow0; ow < ow1; ++ow, d += mr) std::fill(d + rows, d + mr, T(0));
                d = std::fill_n(d, (p.Wo - ow1) * mr, T(0));
              }
            }
          }
        }
        // gt[(sliver * Kt + k) * nr + q] = gy[n + j, sliver * nr + q, oh, ow] with k = (oh, j, ow)
        if (p.Fg % nr) std::fill(gt, gt + slivers * Kt * nr, T(0));
        for (int64_t j = 0; j < nbk; ++j)
          for (int64_t sv = 0; sv < slivers; ++sv) {
            const T* src = gy + ((n + j) * p.F + gi * p.Fg + sv * nr) * p.P;
            for (int64_t oh = 0; oh < p.Ho; ++oh)
              transpose(src + oh * p.Wo, p.P, gt + (sv * Kt + oh * L + j * p.Wo) * nr, nr, std::min(nr, p.Fg - sv * nr),
                        p.Wo);
          }
        for (int64_t ki = 0; ki < p.kh; ++ki)
          for (int64_t kj = 0; kj < p.kw; ++kj) {
            T* c = dst + (ki * p.kw + kj) * p.Fg;
            const auto where = [&](int64_t sv, const T*& bs, T*& cs, int64_t& ncols) {
              bs = gt + sv * Kt * nr;
              cs = c + sv * nr;
              ncols = std::min(nr, p.Fg - sv * nr);
            };
            microgemm::gemm_offsets<T>(nc, Kt, xk + (kj * Rp + ki * p.dh) * L * mr, p.kw * Rp * L * mr, off.data(),
                                       slivers, where, n == na ? T(0) : T(1), p.K * p.Fg);
          }
      }
    }
  });
  add_partials(partial.get(), S, gw, p);
}

}  // namespace

template <typename T>
void forward(const T* x, const T* w, const T* b, T* y, const Plan& p) {
  if (batched(p)) forward_micro<T>(x, w, b, y, p);
  else forward_impl<T>(x, w, b, y, p);
}

template <typename T>
void input_grad(const T* gy, const T* w, T* gx, const Plan& p) {
  if (batched(p) && p.sh == 1 && p.sw == 1 && p.Cg >= kMinTransposedRows) input_grad_micro<T>(gy, w, gx, p);
  else if (batched(p)) input_grad_batched<T>(gy, w, gx, p);
  else input_grad_impl<T>(gy, w, gx, p);
}

template <typename T>
void weight_grad(const T* x, const T* gy, T* gw, const Plan& p) {
  const int64_t cb = batched(p) ? shifted_block<T>(p) : 0;
  if (cb) weight_grad_shifted<T>(x, gy, gw, p, cb);
  else if (batched(p)) weight_grad_batched<T>(x, gy, gw, p);
  else weight_grad_rows<T>(x, gy, gw, p);
}

}  // namespace korvi::conv_kernels

#define KORVI_DTYPE_UNIT(T)                                                                                \
  template void korvi::conv_kernels::forward<T>(const T*, const T*, const T*, T*, const korvi::conv_kernels::Plan&); \
  template void korvi::conv_kernels::input_grad<T>(const T*, const T*, T*, const korvi::conv_kernels::Plan&);       \
  template void korvi::conv_kernels::weight_grad<T>(const T*, const T*, T*, const korvi::conv_kernels::Plan&);
