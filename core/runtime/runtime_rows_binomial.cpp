// The private row behind viravev.tensor.binomial: seeded binomial counts
// (docs/random.md). The package keeps the seed and the draw counter and
// passes both, so each call is one pure function of its arguments.
#include "korvi/error.h"
#include "korvi/ops/binomial_counts.h"
#include "runtime_rows.h"

namespace viravev::runtime::rows {

void rows_binomial(const ModuleForNamespace& mfn) {
  row(mfn, "_binomial_counts",
      [](int64_t trials, Tensor* probs, uint64_t seed, uint64_t stream) {
        if (probs == nullptr) korvi::RaiseTypeError("binomial: probs must be a tensor, got None");
        return new Tensor(korvi::binomial_counts(trials, *probs, seed, stream));
      },
      py::arg("trials"), py::arg("probs"), py::arg("seed"), py::arg("stream"), kAuto);
}

}  // namespace viravev::runtime::rows
