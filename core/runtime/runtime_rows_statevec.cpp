// The state-vector rows of _core.korvi: private helpers of the package's
// quantum machines (viravev/qnn/vqc/qmachine.py), which check wires and
// angles in their own terms first; the core checks everything again before it
// touches memory.
#include <pybind11/numpy.h>

#include "korvi/ops/statevec.h"
#include "runtime_rows.h"

namespace viravev::runtime::rows {

namespace {

using Angles = py::array_t<double, py::array::c_style | py::array::forcecast>;

}  // namespace

void rows_statevec(const ModuleForNamespace& mfn) {
  // _sv_apply(states, gate, slots, angles=None): the gate in place; angles
  // is None, one value or one per row.
  row(mfn, "_sv_apply",
      [](Tensor* states, const std::string& gate, std::vector<int64_t> slots, py::object angles) {
        if (!states) throw py::value_error("_sv_apply: states is None");
        const korvi::SvGate g = korvi::statevec_gate(gate);
        Angles theta;
        if (!angles.is_none()) {
          theta = Angles::ensure(angles);
          if (!theta) throw py::type_error("_sv_apply: angles must be numbers");
          if (theta.ndim() > 1)
            throw py::value_error("_sv_apply: angles must be one value or a 1-d array, got " +
                                  std::to_string(theta.ndim()) + " dimensions");
        }
        const double* data = theta ? theta.data() : nullptr;
        const int64_t count = theta ? int64_t(theta.size()) : 0;
        py::gil_scoped_release unlocked;
        korvi::statevec_apply(*states, g, slots, data, count);
      },
      py::arg("states"), py::arg("gate"), py::arg("slots"), py::arg("angles") = py::none(),
      "apply a state-vector gate in place", kAuto);
  // _sv_expval(states, words): numpy [B, len(words)] of <psi|P|psi>; a word
  // is a list of (slot, letter) pairs.
  row(mfn, "_sv_expval",
      [](Tensor* states, std::vector<korvi::PauliWord> words) {
        if (!states) throw py::value_error("_sv_expval: states is None");
        std::vector<double> values;
        {
          py::gil_scoped_release unlocked;
          values = korvi::statevec_expval(*states, words);
        }
        const auto batch = py::ssize_t(words.empty() ? states->shape().at(0) : values.size() / words.size());
        py::array_t<double> out({batch, py::ssize_t(words.size())});
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
      },
      py::arg("states"), py::arg("words"), "Pauli expectations of a state's rows", kAuto);
}

}  // namespace viravev::runtime::rows
