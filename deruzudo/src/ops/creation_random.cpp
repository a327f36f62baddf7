// Random creation: uniform and normal tensors, binomial counts and multinomial
// indices, all drawn from the process-wide generator (korvi/ops/random.h), so
// set_random_seed reproduces them whatever the thread count.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/ops/creation.h"
#include "korvi/ops/index.h"
#include "korvi/ops/random.h"
#include "korvi/parallel.h"
#include "op_plan.h"

namespace korvi {

namespace {

// Uniform draws on [0, 1) from the process-wide generator, n of them.
Tensor uniform_draws(int64_t n, int64_t dev) {
  // The tensor is float64 whatever the callers' dtypes, so binomial and multinomial read it
  // through a double pointer; one call consumes n values of the process-wide generator before any
  // parallel work starts.
  Tensor u = Tensor::empty({n}, DType::Float64, dev, false);
  fill_rand_uniform_(u, 1.0);
  return u;
}

// A small engine for the samplers that need a variable number of draws
// (binomial rejection): seeded per element from one generator draw, so each
// element's stream is fixed by the seed and independent of the threads.
struct SplitMix64 {
  using result_type = uint64_t;
  // The only state: each call advances it by a fixed increment and returns a mix of the new value,
  // so the sequence depends on the seed alone.
  uint64_t state;
  explicit SplitMix64(uint64_t s) : state(s) {}
  // min, max and result_type make the struct a uniform random bit generator, which
  // std::binomial_distribution requires of its engine.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~uint64_t{0}; }
  result_type operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Contiguous float64 copy of t broadcast to shape.
Tensor as_float64(const Tensor& t, const IntVec& shape) {
  // The output is contiguous, so the raw double pointers taken from it index element i directly.
  Tensor out = Tensor::empty(shape, DType::Float64, t.device(), false);
  out.copy_(t);
  return out;
}

// Largest trial count handled: every count up to it is exact in float64.
constexpr double kMaxTrials = 9007199254740992.0;  // 2^53

}  // namespace

Tensor randu(const IntVec& shape, double low, double high, int64_t dev, int64_t dtype) {
  Tensor t = Tensor::empty(shape, creation_dtype(dtype, "randu"), dev, false);
  fill_rand_uniform_withbound_(t, low, high);
  return t;
}

Tensor randn(const IntVec& shape, double mean, double std, int64_t dev, int64_t dtype) {
  Tensor t = Tensor::empty(shape, creation_dtype(dtype, "randn"), dev, false);
  fill_rand_normal_(t, mean, std, false);
  return t;
}

Tensor binomial(const Tensor& total_counts, const Tensor& probs) {
  const char* op = "binomial";
  op::check_dense(total_counts, op, "total_counts");
  op::check_dense(probs, op, "probs");
  if (!is_floating(probs.dtype()))
    RaiseTypeError(std::string(op) + ": probs must have a floating dtype, got " + dtype_name(probs.dtype_code()));
  if (is_complex(total_counts.dtype()))
    RaiseTypeError(std::string(op) + ": total_counts must be real, got " + dtype_name(total_counts.dtype_code()));
  if (total_counts.device() != probs.device())
    RaiseValueError(std::string(op) + ": total_counts and probs live on different devices");
  // Both operands are broadcast to one shape, so index i of n and p names the same element; counts
  // of shape {3} with probs of shape {2, 1} give {2, 3}.
  const IntVec shape = broadcast_shapes(total_counts.shape(), probs.shape());
  const Tensor n = as_float64(total_counts, shape);
  const Tensor p = as_float64(probs, shape);
  const int64_t count = shape_numel(shape);
  const double* np_ = static_cast<const double*>(n.getRawData());
  const double* pp = static_cast<const double*>(p.getRawData());
  for (int64_t i = 0; i < count; ++i) {
    // The negated range test also rejects NaN, since every comparison with NaN is false; 3.5 fails
    // the floor test and -1 the range test.
    if (!(np_[i] >= 0 && np_[i] <= kMaxTrials) || np_[i] != std::floor(np_[i]))
      RaiseValueError(std::string(op) + ": total_counts must hold whole numbers from 0 to 2^53, got " +
                      std::to_string(np_[i]));
    if (!(pp[i] >= 0 && pp[i] <= 1))
      RaiseValueError(std::string(op) + ": probs must lie in [0, 1], got " + std::to_string(pp[i]));
  }
  // One seed per element is drawn before the parallel loop, even for elements that never use it,
  // so the generator advances by count whatever the values or the thread split.
  const Tensor seeds = uniform_draws(count, probs.device());
  const double* sp = static_cast<const double*>(seeds.getRawData());
  Tensor drawn = Tensor::empty(shape, DType::Float64, probs.device(), false);
  double* out = static_cast<double*>(drawn.getRawData());
  parallel_for(0, count, 1024, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      // The checks above keep the count whole and at most 2^53, so it converts to int64 exactly.
      const auto trials = static_cast<int64_t>(np_[i]);
      // Zero trials, p of 0 and p of 1 have fixed results and skip the engine.
      if (trials == 0 || pp[i] == 0) {
        out[i] = 0;
      } else if (pp[i] == 1) {
        out[i] = static_cast<double>(trials);
      } else {
        // The [0, 1) seed is scaled by 2^53 to an integer, so each element's count depends only on
        // its own seed draw.
        SplitMix64 engine(static_cast<uint64_t>(sp[i] * 0x1.0p53));
        out[i] = static_cast<double>(std::binomial_distribution<int64_t>(trials, pp[i])(engine));
      }
    }
  });
  // Counts come back in the dtype of probs.
  return probs.dtype() == DType::Float64 ? drawn : drawn.to_dtype_raii(probs.dtype());
}

Tensor multinomial(const Tensor& weights, int64_t num_samples) {
  const char* op = "multinomial";
  op::check_dense(weights, op, "the weights");
  if (is_complex(weights.dtype()))
    RaiseTypeError(std::string(op) + ": the weights must be real, got " + dtype_name(weights.dtype_code()));
  const int64_t nd = weights.ndim();
  if (nd != 1 && nd != 2)
    RaiseValueError(std::string(op) + ": the weights must have 1 or 2 dimensions, got shape " +
                    shape_to_string(weights.shape()));
  if (num_samples < 0)
    RaiseValueError(std::string(op) + ": num_samples must not be negative, got " + std::to_string(num_samples));
  const int64_t rows = nd == 2 ? weights.shape()[0] : 1;
  const int64_t cats = weights.shape()[nd - 1];
  const Tensor w = as_float64(weights, weights.shape());
  const double* wp = static_cast<const double*>(w.getRawData());
  // Cumulative weights per row, checked.
  std::vector<double> cum(static_cast<size_t>(rows * cats));
  // The fallback of the sampling loop; it stays -1 only for a row with no positive weight, which
  // the sum check then rejects.
  std::vector<int64_t> last_positive(static_cast<size_t>(rows), -1);
  for (int64_t r = 0; r < rows; ++r) {
    double s = 0;
    for (int64_t c = 0; c < cats; ++c) {
      const double v = wp[r * cats + c];
      // The negated test catches NaN and negatives, isfinite catches infinities.
      if (!(v >= 0) || !std::isfinite(v))
        RaiseValueError(std::string(op) + ": weights must be finite and not negative, got " + std::to_string(v));
      if (v > 0) last_positive[r] = c;
      s += v;
      cum[r * cats + c] = s;
    }
    // An all-zero row sums to 0 and is rejected; finite weights can still sum to infinity, such as
    // two of 1e308, which is rejected too.
    if (!(s > 0) || !std::isfinite(s))
      RaiseValueError(std::string(op) + ": every row of weights needs a positive, finite sum");
  }
  const IntVec shape = nd == 2 ? IntVec{rows, num_samples} : IntVec{num_samples};
  Tensor out = Tensor::empty(shape, DType::Int64, weights.device(), false);
  // One draw per output in row-major order; with num_samples 0 nothing is drawn and the parallel
  // range below is empty.
  const Tensor u = uniform_draws(rows * num_samples, weights.device());
  const double* up = static_cast<const double*>(u.getRawData());
  int64_t* op_ = static_cast<int64_t*>(out.getRawData());
  parallel_for(0, rows * num_samples, 4096, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t r = i / num_samples;
      const double* c = cum.data() + r * cats;
      // Scaling the draw by the row total maps it onto the cumulative weights: weights {1, 0, 3}
      // give cum {1, 1, 4}, and a draw of 0.3 gives target 1.2 and category 2.
      const double target = up[i] * c[cats - 1];
      // The first category whose cumulative weight exceeds the target: a
      // category of weight zero is never chosen.
      int64_t k = std::upper_bound(c, c + cats, target) - c;
      // Rounding can make the target equal the row total, and upper_bound then returns cats;
      // weights {2, 0} with target 2 fall back to category 0.
      if (k >= cats) k = last_positive[r];
      op_[i] = k;
    }
  });
  return out;
}

}  // namespace korvi
