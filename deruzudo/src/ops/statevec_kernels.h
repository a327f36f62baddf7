// The loops behind korvi/ops/statevec.h, shared by the portable unit
// (statevec.cpp) and the AVX2 unit (statevec_avx2.cpp). Everything here works
// on bits of the flat index of the whole buffer: row r, amplitude j of the row
// is index r * 2^n + j, and slot q is bit n - 1 - q. Arguments arrive checked.
#pragma once
#include <complex>
#include <cstdint>

namespace korvi::statevec_detail {

// How a 2x2 matrix acts, chosen once per call from every row's matrix: the
// less a pass computes and touches, the closer it stays to the memory floor.
enum class Kind : int {
  Full,   // a general matrix
  Diag,   // diagonal
  Diag1,  // diagonal with u00 == 1: the 0-half is not touched
  Perm,   // anti-diagonal
  Move,   // anti-diagonal with ones: a pure exchange
};

// One pass of a one-qubit matrix on bit `target`, on the amplitudes whose bit
// `control` is 1 (control < 0: all of them). The SWAP pass exchanges the
// amplitudes with bits (target, control) = (1, 0) and (0, 1) and reads no
// matrix.
struct Pass {
  int64_t batch = 0;
  int n = 0;
  int target = 0;
  int control = -1;
  bool swap = false;
  Kind kind = Kind::Full;
  // Row-major u00 u01 u10 u11, one matrix for every row (per_row false) or
  // one per row.
  const std::complex<double>* mats = nullptr;
  bool per_row = false;
};

// The portable loops: any n, any processor.
void apply_portable(std::complex<float>* data, const Pass& pass);
void apply_portable(std::complex<double>* data, const Pass& pass);

// Whether the AVX2 loops exist and this processor runs them.
bool avx2_usable();
// The AVX2 loops; they need rows of at least one vector (n >= 2 for
// complex64, n >= 1 for complex128) and return false, doing nothing,
// otherwise.
bool apply_avx2(std::complex<float>* data, const Pass& pass);
bool apply_avx2(std::complex<double>* data, const Pass& pass);

// The sums of one block of a row for a Pauli expectation: over the
// amplitudes j in [start, start + block) of `row`, sign(j) * conj(x_j) *
// x_{j ^ flip} with sign(j) = (-1)^popcount(j & signs), added in tiles of
// `tile` amplitudes (a power of two, at most 64) in a fixed order. False
// (nothing done) when a tile is shorter than a vector.
bool block_sum_avx2(const std::complex<float>* row, int64_t start, int64_t block, int64_t tile, uint64_t flip,
                    uint64_t signs, double* re, double* im);
bool block_sum_avx2(const std::complex<double>* row, int64_t start, int64_t block, int64_t tile, uint64_t flip,
                    uint64_t signs, double* re, double* im);

// One fused step of the adjoint sweep for a rotation on bit `pass.target`
// whose generator is `pauli` ('X', 'Y' or 'Z'): row_terms[r] = the sum over
// row r of Im(conj(lam_i) (P psi)_i), then the row's matrix (pass.mats, as
// for a gate pass; no control, no swap) on psi and on lam. Each row is cut
// into blocks of a fixed size summed by one thread in a fixed order and
// added in block order. The AVX2 version returns false (nothing done) for
// rows shorter than two vectors.
void adjoint_rotation_portable(std::complex<float>* psi, std::complex<float>* lam, const Pass& pass, char pauli,
                               double* row_terms);
void adjoint_rotation_portable(std::complex<double>* psi, std::complex<double>* lam, const Pass& pass, char pauli,
                               double* row_terms);
bool adjoint_rotation_avx2(std::complex<float>* psi, std::complex<float>* lam, const Pass& pass, char pauli,
                           double* row_terms);
bool adjoint_rotation_avx2(std::complex<double>* psi, std::complex<double>* lam, const Pass& pass, char pauli,
                           double* row_terms);

// Inserts a zero bit at position `bit` of `x` (bits at and above it move up).
inline uint64_t insert_zero(uint64_t x, int bit) {
  const uint64_t low = x & ((uint64_t{1} << bit) - 1);
  return ((x >> bit) << (bit + 1)) | low;
}

// Inserts zero bits at positions lo < hi.
inline uint64_t insert_zeros(uint64_t x, int lo, int hi) { return insert_zero(insert_zero(x, lo), hi); }

}  // namespace korvi::statevec_detail
