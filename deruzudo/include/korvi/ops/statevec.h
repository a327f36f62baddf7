// State-vector kernels of the quantum machines (docs/quantum.md).
//
// A state is a dense, contiguous complex64 or complex128 host tensor of shape
// [B, 2, ..., 2]: B rows of 2^n amplitudes, slot q (axis q + 1) the bit
// n - 1 - q of a row's index. Gates change the tensor's memory in place in
// one pass: each output amplitude is written by one thread from the same
// inputs with the same arithmetic, so results never depend on the thread
// count. Everything that comes from outside (dtype, layout, slots, the number
// of angles, the Pauli letters) is checked before memory is touched; a
// refused call leaves the state as it was.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvi/tensor.h"

namespace korvi {

// The gates; the order is the one of `statevec_gate_name`.
enum class SvGate : int { H, X, Y, Z, S, T, RX, RY, RZ, CNOT, CZ, SWAP };
constexpr int kNumSvGates = 12;

// "H", "X", ..., "SWAP".
const char* statevec_gate_name(SvGate gate);
// The gate of a name, case-insensitive; ValueError naming the known gates
// otherwise.
SvGate statevec_gate(const std::string& name);
// Slots a gate acts on (1 or 2) and whether it takes an angle.
int statevec_gate_slots(SvGate gate);
bool statevec_gate_rotates(SvGate gate);

// Applies `gate` on `slots` (for CNOT the control first) of `states`, in
// place. A rotation R_P(theta) = exp(-i theta P / 2) takes `n_angles` == 1
// (one angle for every row) or == B (one per row); other gates take none.
void statevec_apply(const Tensor& states, SvGate gate, const std::vector<int64_t>& slots,
                    const double* angles, int64_t n_angles);

// One factor of a Pauli word: a slot and one of 'X', 'Y', 'Z', 'I'.
using PauliFactor = std::pair<int64_t, char>;
using PauliWord = std::vector<PauliFactor>;

// <psi|P|psi> of every row for each word: B x words.size() values, row-major.
// The empty word is the identity (each row's squared norm). Sums run in double
// over fixed blocks of each row, combined in block order.
std::vector<double> statevec_expval(const Tensor& states, const std::vector<PauliWord>& words);

// ---- gradients by the adjoint method --------------------------------------
//
// For L = sum_b <psi_b|O_b|psi_b> after gates G_1 .. G_K, the derivative by
// the angle of a rotation G_k = exp(-i theta P / 2) is
// 2 Re<lam_k|dG_k G_k^-1|psi_k> = Im<lam_k|P|psi_k>, with psi_k the state
// after G_k and lam_k = G_{k+1}^-1 ... G_K^-1 O psi_K. The sweep walks the gates
// backwards from psi_K and lam_K = O psi_K, adds each rotation's term and
// undoes the gate on both, so it needs two states per row whatever the
// number of gates.

// One gate of a recorded run: `angles` is empty (a fixed gate), one angle
// for every row or one per row, as the run used them.
struct SvOp {
  SvGate gate = SvGate::H;
  std::vector<int64_t> slots;
  std::vector<double> angles;
};

// lam_b = sum_w weights[b * words.size() + w] * P_w psi_b for every row b,
// written into `lam` (not added): `lam` and `psi` have the same dtype and
// shape and do not overlap, `n_weights` == B * words.size().
void statevec_apply_observable(const Tensor& lam, const Tensor& psi, const std::vector<PauliWord>& words,
                               const double* weights, int64_t n_weights);

// The reverse sweep over `ops` (the gates of the run, first to last) from the
// final states `psi` and `lam` = O psi (same dtype and shape, not
// overlapping). Both are consumed: they end as the states before the first
// gate. Returns B x ops.size() values, row-major: the derivative of row b's
// <O_b> by the angle op k used on row b (for an angle shared by all rows,
// the caller adds the rows up); 0 for gates without an angle. Every op is
// checked before memory is touched. Sums run in double over fixed blocks of
// each row, combined in block order: the result does not depend on the
// thread count.
std::vector<double> statevec_adjoint(const Tensor& psi, const Tensor& lam, const std::vector<SvOp>& ops);

}  // namespace korvi
