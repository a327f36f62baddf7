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
  // _sv_observable(lam, psi, words, weights): lam = sum_w weights[:, w] P_w
  // psi row by row, written into lam; weights is [B, len(words)].
  row(mfn, "_sv_observable",
      [](Tensor* lam, Tensor* psi, std::vector<korvi::PauliWord> words, py::object weights) {
        if (!lam || !psi) throw py::value_error("_sv_observable: lam and psi must be tensors");
        Angles w = Angles::ensure(weights);
        if (!w) throw py::type_error("_sv_observable: weights must be numbers");
        if (w.ndim() != 2)
          throw py::value_error("_sv_observable: weights must be [B, words], got " + std::to_string(w.ndim()) +
                                " dimensions");
        if (py::ssize_t(words.size()) != w.shape(1))
          throw py::value_error("_sv_observable: weights has " + std::to_string(w.shape(1)) + " columns for " +
                                std::to_string(words.size()) + " words");
        py::gil_scoped_release unlocked;
        korvi::statevec_apply_observable(*lam, *psi, words, w.data(), int64_t(w.size()));
      },
      py::arg("lam"), py::arg("psi"), py::arg("words"), py::arg("weights"),
      "a weighted sum of Pauli words applied to a state, into another", kAuto);
  // _sv_adjoint(psi, lam, ops): the reverse sweep over ops, a list of
  // (gate, slots, angles or None) first to last, from the final states psi
  // and lam = O psi (both consumed). numpy [B, len(ops)]: each row's
  // derivative by the angle of each op (0 for fixed gates).
  row(mfn, "_sv_adjoint",
      [](Tensor* psi, Tensor* lam, py::sequence ops) {
        if (!psi || !lam) throw py::value_error("_sv_adjoint: psi and lam must be tensors");
        std::vector<korvi::SvOp> list;
        list.reserve(size_t(py::len(ops)));
        for (py::handle item : ops) {
          const auto t = py::reinterpret_borrow<py::sequence>(item);
          if (py::len(t) != 3) throw py::value_error("_sv_adjoint: an op is (gate, slots, angles)");
          korvi::SvOp op;
          op.gate = korvi::statevec_gate(t[0].cast<std::string>());
          op.slots = t[1].cast<std::vector<int64_t>>();
          py::object angles = t[2];
          if (!angles.is_none()) {
            Angles theta = Angles::ensure(angles);
            if (!theta) throw py::type_error("_sv_adjoint: angles must be numbers");
            if (theta.ndim() > 1) throw py::value_error("_sv_adjoint: angles must be one value or a 1-d array");
            op.angles.assign(theta.data(), theta.data() + theta.size());
          }
          list.push_back(std::move(op));
        }
        std::vector<double> values;
        {
          py::gil_scoped_release unlocked;
          values = korvi::statevec_adjoint(*psi, *lam, list);
        }
        const auto batch = py::ssize_t(psi->shape().at(0));
        py::array_t<double> out({batch, py::ssize_t(list.size())});
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
      },
      py::arg("psi"), py::arg("lam"), py::arg("ops"), "the adjoint sweep of a recorded run", kAuto);
}

}  // namespace viravev::runtime::rows
