// State-vector gates and Pauli expectations (korvi/ops/statevec.h).
//
// A gate is one in-place pass over the buffer on the pool. Every gate is a
// 2x2 matrix on a target bit, optionally restricted to the amplitudes whose
// control bit is 1 (CNOT, CZ), or the SWAP exchange; the pass touches only
// the amplitudes the gate changes (Z on a high bit streams half the buffer).
// The AVX2 unit runs the pass when the processor has it and rows hold at least
// one vector; the portable loops below run it otherwise.
//
// Expectations sum conj(a_i) * (P a)_i per row in double: (P a)_i is a phase
// times a_{i ^ F}, F the bits of the word's X and Y factors, the phase
// (-i)^(number of Y) * (-1)^popcount(i & bits of Y and Z). Rows are cut into
// blocks of a fixed size, each summed by one thread in a fixed order, and the
// blocks of a row are added in block order, so the result is the same on any
// number of threads.
#include "korvi/ops/statevec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "korvi/device.h"
#include "korvi/error.h"
#include "korvi/parallel.h"
#include "op_plan.h"
#include "statevec_kernels.h"

namespace korvi {

using statevec_detail::insert_zero;
using statevec_detail::insert_zeros;
using statevec_detail::Kind;
using statevec_detail::Pass;

namespace statevec_detail {

using cd = std::complex<double>;

// Every multiply in the portable gate and adjoint loops goes through this helper, so float and
// double states share one formula.
template <typename T>
inline std::complex<T> mul(std::complex<T> a, std::complex<T> b) {
  // Plain arithmetic: std::complex's operator* takes a slow path for
  // infinities that a normalised state never meets.
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Each index q names one amplitude pair (i0, i1 = i0 | tbit), with the target bit clear in i0. The
// pair is read once and written back according to p.kind, so a pass needs no second buffer. A SWAP
// pass instead walks quadruples and exchanges the two mixed amplitudes.
template <typename T>
void apply_portable_typed(std::complex<T>* a, const Pass& p) {
  using C = std::complex<T>;
  // Rows lie back to back, 2^n amplitudes each, so the row number sits in the bits above n. For
  // example, batch 3 with n = 4 gives 48 amplitudes, and amplitude 37 is in row 37 >> 4 = 2.
  const int64_t total = p.batch << p.n;
  const int t = p.target, c = p.control;
  // SWAP uses no matrix. The amplitudes whose two bits are equal (00 and 11) are unchanged, so
  // only the 01 and 10 pair of each quadruple is exchanged.
  if (p.swap) {
    const int lo = std::min(t, c), hi = std::max(t, c);
    // There is one index per quadruple, a quarter of the amplitudes. Each index is charged the
    // bytes of four amplitude accesses: two loads and two stores.
    parallel_for_cost(0, total >> 2, 4 * int64_t(sizeof(C)), Cost::Memory, [&](int64_t b, int64_t e) {
      for (int64_t q = b; q < e; ++q) {
        const uint64_t base = insert_zeros(uint64_t(q), lo, hi);
        // base has both bits clear, so setting t alone and c alone gives the two amplitudes that
        // trade places.
        std::swap(a[base | (uint64_t{1} << t)], a[base | (uint64_t{1} << c)]);
      }
    });
    return;
  }
  // With a control, only pairs whose control bit is 1 change, which is a quarter of the
  // amplitudes. Without one, every pair changes, which is half. For example, batch 1 and n = 3
  // gives 2 or 4 indices.
  const int64_t count = total >> (c >= 0 ? 2 : 1);
  const uint64_t tbit = uint64_t{1} << t;
  parallel_for_cost(0, count, 4 * int64_t(sizeof(C)), Cost::Memory, [&](int64_t b, int64_t e) {
    // row starts at -1, so the first index always loads a matrix. After that the matrix is
    // reloaded only when an index falls in a different row. When per_row is false, r stays 0 and
    // row 0's matrix serves every row.
    int64_t row = -1;
    C u00{}, u01{}, u10{}, u11{};
    for (int64_t q = b; q < e; ++q) {
      uint64_t i0;
      if (c >= 0)
        i0 = insert_zeros(uint64_t(q), std::min(t, c), std::max(t, c)) | (uint64_t{1} << c);
      else
        i0 = insert_zero(uint64_t(q), t);
      const uint64_t i1 = i0 | tbit;
      // Because t and c are below n, the row bits of i0 are those of the pair, and i0 >> n is its
      // row.
      const int64_t r = p.per_row ? int64_t(i0 >> p.n) : 0;
      if (r != row) {
        const cd* m = p.mats + 4 * r;
        u00 = C(m[0]), u01 = C(m[1]), u10 = C(m[2]), u11 = C(m[3]);
        row = r;
      }
      const C x0 = a[i0], x1 = a[i1];
      // kind_of chose the kind from every row's matrix, so these shortcuts match the full product
      // exactly. Diag1 means u00 is 1, so a[i0] keeps its value. Move means u01 = u10 = 1, so a
      // plain exchange is enough.
      switch (p.kind) {
        case Kind::Diag1:
          a[i1] = mul(x1, u11);
          break;
        case Kind::Diag:
          a[i0] = mul(x0, u00);
          a[i1] = mul(x1, u11);
          break;
        case Kind::Move:
          a[i0] = x1;
          a[i1] = x0;
          break;
        case Kind::Perm:
          a[i0] = mul(x1, u01);
          a[i1] = mul(x0, u10);
          break;
        case Kind::Full:
          a[i0] = mul(x0, u00) + mul(x1, u01);
          a[i1] = mul(x0, u10) + mul(x1, u11);
          break;
      }
    }
  });
}

// The float and double overloads forward to the one template, for callers outside this unit.
void apply_portable(std::complex<float>* data, const Pass& pass) { apply_portable_typed(data, pass); }
void apply_portable(std::complex<double>* data, const Pass& pass) { apply_portable_typed(data, pass); }

// Pairs per block of the adjoint sums (fixed: results do not depend on threads).
constexpr int64_t kAdjointBlock = 2048;

// For each target pair, the loop first adds Im<lam|P psi>, using the values from before this step.
// It then applies the pass matrix to both psi and lam. The caller passes the inverse rotation, so
// both states are moved back one gate in a single sweep. Block sums go to partial, and are then
// added in block order into row_terms[row].
template <typename T>
void adjoint_rotation_portable_typed(std::complex<T>* psi, std::complex<T>* lam, const Pass& p, char pauli,
                                     double* row_terms) {
  using C = std::complex<T>;
  // Rotations reach this only after check_gate_args, which needs a wire below n. So n is at least
  // 1 and the shift is not negative.
  const int64_t pairs_per_row = int64_t{1} << (p.n - 1);
  // Both numbers are powers of two, so the blocks tile a row exactly and no block spans two rows.
  // For example, n = 20 gives 2^19 pairs, which is 256 blocks of 2048. n = 5 gives a single block
  // of 16 pairs.
  const int64_t block = std::min(pairs_per_row, kAdjointBlock);
  const int64_t blocks_per_row = pairs_per_row / block;
  const int64_t n_blocks = p.batch * blocks_per_row;
  const int t = p.target;
  const uint64_t tb = uint64_t{1} << t;
  std::vector<double> partial(static_cast<size_t>(n_blocks));
  // Im(conj(a) b) and Re(conj(a) b) in double
  const auto im = [](C a, C b) { return double(a.real()) * b.imag() - double(a.imag()) * b.real(); };
  const auto re = [](C a, C b) { return double(a.real()) * b.real() + double(a.imag()) * b.imag(); };
  // One block is the unit of work. Each block's sum is made in q order by a single thread.
  parallel_for(0, n_blocks, 1, [&](int64_t b, int64_t e) {
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t row = blk / blocks_per_row;
      // The rows of a block all use one matrix: its own row's matrix when per_row is set, and
      // matrix 0 otherwise.
      const cd* m = p.mats + (p.per_row ? 4 * row : 0);
      const C u00(m[0]), u01(m[1]), u10(m[2]), u11(m[3]);
      double acc = 0;
      // q counts pairs across the whole batch. Pair q of block blk is in row blk / blocks_per_row,
      // because each row holds pairs_per_row pairs.
      for (int64_t q = blk * block; q < (blk + 1) * block; ++q) {
        const uint64_t i0 = insert_zero(uint64_t(q), t), i1 = i0 | tb;
        const C x0 = psi[i0], x1 = psi[i1], l0 = lam[i0], l1 = lam[i1];
        // Im<lam|P psi> over the pair: (X psi) = (x1, x0), (Y psi) = (-i x1, i x0),
        // (Z psi) = (x0, -x1)
        if (pauli == 'X')
          acc += im(l0, x1) + im(l1, x0);
        else if (pauli == 'Y')
          acc += re(l1, x0) - re(l0, x1);
        else
          acc += im(l0, x0) - im(l1, x1);
        // The four amplitudes were read before any write, so the term above sees unrotated values
        // and the two updates do not feed each other.
        psi[i0] = mul(x0, u00) + mul(x1, u01);
        psi[i1] = mul(x0, u10) + mul(x1, u11);
        lam[i0] = mul(l0, u00) + mul(l1, u01);
        lam[i1] = mul(l0, u10) + mul(l1, u11);
      }
      partial[size_t(blk)] = acc;
    }
  });
  // The blocks are added in block order, not thread order, so row_terms does not depend on the
  // thread count.
  for (int64_t r = 0; r < p.batch; ++r) {
    double sum = 0;
    for (int64_t k = 0; k < blocks_per_row; ++k) sum += partial[size_t(r * blocks_per_row + k)];
    row_terms[r] = sum;
  }
}

void adjoint_rotation_portable(std::complex<float>* psi, std::complex<float>* lam, const Pass& pass, char pauli,
                               double* row_terms) {
  adjoint_rotation_portable_typed(psi, lam, pass, pauli, row_terms);
}
void adjoint_rotation_portable(std::complex<double>* psi, std::complex<double>* lam, const Pass& pass, char pauli,
                               double* row_terms) {
  adjoint_rotation_portable_typed(psi, lam, pass, pauli, row_terms);
}

}  // namespace statevec_detail

namespace {

// Entry g is the name of gate code g. Name lookup and error messages both index this array, so its
// order follows SvGate.
constexpr std::array<const char*, kNumSvGates> kGateNames = {"H",  "X",  "Y",  "Z",    "S",  "T",
                                                            "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"};

using cd = std::complex<double>;

// These are the facts about one checked state that the kernels need: batch = shape[0], n = rank -
// 1 wires, and the start of its contiguous data.
struct StateInfo {
  DType dtype;
  int64_t batch;
  int n;
  void* data;
};

// The one check of a state argument.
StateInfo check_state(const Tensor& states, const char* op, bool written) {
  // The tensor is checked for being defined first, before any accessor is used on it.
  if (!states.defined()) RaiseValueError(std::string(op) + ": states is an undefined tensor");
  op::check_dense(states, op, "states");
  if (!states.is_cpu())
    RaiseValueError(std::string(op) + ": states must live in host memory, got device " +
                    std::to_string(states.device()));
  const DType dt = states.dtype();
  if (dt != DType::Complex64 && dt != DType::Complex128)
    RaiseTypeError(std::string(op) + ": states must be complex64 or complex128, got " +
                   dtype_name(static_cast<int64_t>(dt)));
  const IntVec& shape = states.shape();
  // A 0-d tensor has no batch dimension, so the state is rejected.
  if (shape.empty())
    RaiseValueError(std::string(op) + ": states must have shape [B, 2, ..., 2], got a 0-d tensor");
  for (size_t d = 1; d < shape.size(); ++d)
    if (shape[d] != 2)
      RaiseValueError(std::string(op) + ": states must have shape [B, 2, ..., 2], got " + shape_to_string(shape));
  // The limit keeps 1 << n and the masks built from it within 63 bits.
  if (shape.size() - 1 > 62)
    RaiseValueError(std::string(op) + ": states has " + std::to_string(shape.size() - 1) +
                    " wires; at most 62 are supported");
  if (!states.is_contiguous())
    RaiseValueError(std::string(op) + ": states must be contiguous (the gates work in its memory)");
  // Only ops that write the state ask for the in-place check.
  if (written) check_in_place_target(states, op);
  // For example, shape [4, 2, 2, 2] gives batch 4 and n = 3.
  return StateInfo{dt, shape[0], static_cast<int>(shape.size()) - 1, states.getRawData()};
}


// apply_avx2 returns false when it does not take a pass. The portable loop then runs it, so every
// pass is applied exactly once.
template <typename T>
void run_pass(void* data, const Pass& p) {
  auto* a = static_cast<std::complex<T>*>(data);
  if (statevec_detail::avx2_usable() && statevec_detail::apply_avx2(a, p)) return;
  statevec_detail::apply_portable(a, p);
}

// The matrix of a one-qubit gate (or of the target part of a controlled one).
std::array<cd, 4> gate_matrix(SvGate g, double theta) {
  const double s2 = std::sqrt(0.5);
  const cd i(0, 1);
  const double c = std::cos(theta / 2), s = std::sin(theta / 2);
  switch (g) {
    case SvGate::H: return {s2, s2, s2, -s2};
    case SvGate::X:
    case SvGate::CNOT: return {0, 1, 1, 0};
    case SvGate::Y: return {0, -i, i, 0};
    case SvGate::Z:
    case SvGate::CZ: return {1, 0, 0, -1};
    case SvGate::S: return {1, 0, 0, i};
    case SvGate::T: return {1, 0, 0, std::exp(i * (M_PI / 4))};
    case SvGate::RX: return {c, -i * s, -i * s, c};
    case SvGate::RY: return {c, -s, s, c};
    case SvGate::RZ: return {cd(c, -s), 0, 0, cd(c, s)};
    case SvGate::SWAP: break;
  }
  // SWAP reaches this identity, which gate_pass never asks for because it returns SWAP before
  // building matrices.
  return {1, 0, 0, 1};
}

// A kind is chosen only if every row's matrix fits it, and the comparisons are exact. For example,
// X gives Move, Y gives Perm, and Z, S, T and RZ(0) give Diag1. H gives Full, and so does RX(pi),
// because cos(pi/2) is not exactly 0. The narrower kinds are tested first, because Diag1 implies
// Diag and Move implies Perm.
Kind kind_of(const std::vector<cd>& mats) {
  bool diag = true, diag1 = true, perm = true, move = true;
  for (size_t r = 0; r < mats.size(); r += 4) {
    const cd u00 = mats[r], u01 = mats[r + 1], u10 = mats[r + 2], u11 = mats[r + 3];
    diag = diag && u01 == 0.0 && u10 == 0.0;
    diag1 = diag1 && u01 == 0.0 && u10 == 0.0 && u00 == 1.0;
    perm = perm && u00 == 0.0 && u11 == 0.0;
    move = move && u00 == 0.0 && u11 == 0.0 && u01 == 1.0 && u10 == 1.0;
  }
  if (diag1) return Kind::Diag1;
  if (diag) return Kind::Diag;
  if (move) return Kind::Move;
  if (perm) return Kind::Perm;
  return Kind::Full;
}

// ---- expectations ------------------------------------------------------------

constexpr int64_t kSumBlock = 4096;  // amplitudes per partial sum (fixed: results do not depend on threads)
// The sign (-1)^popcount(i & signs) splits into a part from the low 6 bits of i, which sign_of
// looks up per tile slot, and a part from the high bits, which is constant over a tile.
constexpr int64_t kTile = 64;

// A GCC/Clang builtin: 1 when x has an odd number of set bits.
inline int parity(uint64_t x) { return __builtin_parityll(x); }

// The function writes, for each row, Re of (-i)^n_y times the sum over i of (-1)^popcount(i &
// signs) conj(a_i) a_{i ^ flip}. It sums per block, with the AVX2 unit or the tiled loop below.
// The blocks of a row are then added in block order.
template <typename T>
void expval_word(const std::complex<T>* a, int64_t batch, int n, uint64_t flip, uint64_t signs, int n_y,
                 double* out, int64_t out_stride) {
  const int64_t row_len = int64_t{1} << n;
  const int64_t block = std::min(row_len, kSumBlock);
  const int64_t tile = std::min(block, kTile);
  // row_len is a power of two, so blocks never span rows. For example, n = 3 gives a single block
  // and tile of 8, and only sign_of[0..7] is used.
  const int64_t blocks_per_row = row_len / block;
  const int64_t n_blocks = batch * blocks_per_row;
  const uint64_t low = uint64_t(tile - 1);
  double sign_of[kTile];
  for (int64_t j = 0; j < tile; ++j) sign_of[j] = parity(uint64_t(j) & signs & low) ? -1.0 : 1.0;
  std::vector<cd> partial(static_cast<size_t>(n_blocks));
  // For i = o | j, with o a multiple of tile and j < tile, i ^ flip equals (o ^ flip_high) | (j ^
  // flip_low). For example, with flip = 65, o = 128 and j = 3, the partner is 192 + (3 ^ 1) = 194,
  // which equals 131 ^ 65.
  const uint64_t flip_low = flip & low, flip_high = flip & ~low;
  const bool use_avx2 = statevec_detail::avx2_usable();
  // The count passed scales with 1 / block, so one grain covers 4 * kSumBlock = 16384 amplitudes.
  // That is 4 full blocks, or 2048 blocks of 8 when n = 3.
  parallel_for(0, n_blocks, std::max<int64_t>(1, 4 * kSumBlock / block), [&](int64_t b, int64_t e) {
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t row = blk / blocks_per_row;
      const std::complex<T>* base = a + row * row_len;
      const int64_t start = (blk % blocks_per_row) * block;
      double re = 0, im = 0;
      // The AVX2 sum may decline a block. The tiled loop then sums it instead.
      if (use_avx2 && statevec_detail::block_sum_avx2(base, start, block, tile, flip, signs, &re, &im)) {
        partial[size_t(blk)] = cd(re, im);
        continue;
      }
      for (int64_t o = start; o < start + block; o += tile) {
        const double hs = parity(uint64_t(o) & signs & ~low) ? -1.0 : 1.0;
        const std::complex<T>* x = base + o;
        // Eight lanes are added in a fixed tree, so a block's sum depends only on its data.
        double acc_re[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // With no X or Y factor, the partner is the amplitude itself. Each term is then a signed
        // |x|^2, and the imaginary part stays 0.
        if (flip == 0) {
          for (int64_t j0 = 0; j0 < tile; j0 += 8)
            for (int64_t k = 0; k < 8 && j0 + k < tile; ++k) {
              const double xr = x[j0 + k].real(), xi = x[j0 + k].imag();
              acc_re[k] += sign_of[j0 + k] * (xr * xr + xi * xi);
            }
          re += hs * (((acc_re[0] + acc_re[1]) + (acc_re[2] + acc_re[3])) +
                      ((acc_re[4] + acc_re[5]) + (acc_re[6] + acc_re[7])));
        } else {
          // y points at the partner tile, and j ^ flip_low picks the slot within it.
          const std::complex<T>* y = base + ((uint64_t(o) ^ flip_high) & ~low);
          double acc_im[8] = {0, 0, 0, 0, 0, 0, 0, 0};
          for (int64_t j0 = 0; j0 < tile; j0 += 8)
            for (int64_t k = 0; k < 8 && j0 + k < tile; ++k) {
              const int64_t j = j0 + k;
              const double xr = x[j].real(), xi = x[j].imag();
              const std::complex<T> v = y[uint64_t(j) ^ flip_low];
              const double yr = v.real(), yi = v.imag();
              // conj(x) * y
              acc_re[k] += sign_of[j] * (xr * yr + xi * yi);
              acc_im[k] += sign_of[j] * (xr * yi - xi * yr);
            }
          re += hs * (((acc_re[0] + acc_re[1]) + (acc_re[2] + acc_re[3])) +
                      ((acc_re[4] + acc_re[5]) + (acc_re[6] + acc_re[7])));
          im += hs * (((acc_im[0] + acc_im[1]) + (acc_im[2] + acc_im[3])) +
                      ((acc_im[4] + acc_im[5]) + (acc_im[6] + acc_im[7])));
        }
      }
      partial[size_t(blk)] = cd(re, im);
    }
  });
  for (int64_t r = 0; r < batch; ++r) {
    cd s = 0;
    for (int64_t k = 0; k < blocks_per_row; ++k) s += partial[size_t(r * blocks_per_row + k)];
    // times (-i)^n_y; the imaginary part is zero for a Hermitian word
    double v;
    // The phase is applied by rotating s. For example, s(-i) has real part s.imag, and s(i) has
    // real part -s.imag.
    switch (n_y & 3) {
      case 0: v = s.real(); break;
      case 1: v = s.imag(); break;
      case 2: v = -s.real(); break;
      default: v = -s.imag(); break;
    }
    // out holds the words of a row side by side. The caller passes out + w and stride k, so row r,
    // word w lands at r * k + w.
    out[r * out_stride] = v;
  }
}

}  // namespace

// Codes outside the table give "unknown" rather than reading past it.
const char* statevec_gate_name(SvGate gate) {
  const int g = static_cast<int>(gate);
  return g >= 0 && g < kNumSvGates ? kGateNames[size_t(g)] : "unknown";
}

// The match ignores case, so "cnot" and "Cnot" both give CNOT. An unknown name raises an error
// that lists every known name.
SvGate statevec_gate(const std::string& name) {
  std::string key;
  for (char ch : name) key += char(std::toupper(static_cast<unsigned char>(ch)));
  for (int g = 0; g < kNumSvGates; ++g)
    if (key == kGateNames[size_t(g)]) return static_cast<SvGate>(g);
  std::string known;
  for (const char* k : kGateNames) known += std::string(known.empty() ? "" : " ") + k;
  RaiseValueError("unknown gate '" + name + "'; known: " + known);
}

// CNOT and CZ take (control, target). SWAP takes its two wires in either order.
int statevec_gate_slots(SvGate gate) {
  return gate == SvGate::CNOT || gate == SvGate::CZ || gate == SvGate::SWAP ? 2 : 1;
}

bool statevec_gate_rotates(SvGate gate) {
  return gate == SvGate::RX || gate == SvGate::RY || gate == SvGate::RZ;
}

namespace {

// The checks of one gate's arguments against a state of `st`.
void check_gate_args(const char* op, const StateInfo& st, SvGate gate, const std::vector<int64_t>& slots,
                     const double* angles, int64_t n_angles) {
  const int g = static_cast<int>(gate);
  // The code is range-checked before it indexes kGateNames.
  if (g < 0 || g >= kNumSvGates) RaiseValueError(std::string(op) + ": unknown gate code " + std::to_string(g));
  const std::string name = kGateNames[size_t(g)];
  const size_t want = size_t(statevec_gate_slots(gate));
  if (slots.size() != want)
    RaiseValueError(std::string(op) + ": gate " + name + " takes " + std::to_string(want) + " wire(s), got " +
                    std::to_string(slots.size()));
  for (size_t k = 0; k < slots.size(); ++k) {
    if (slots[k] < 0 || slots[k] >= st.n)
      RaiseValueError(std::string(op) + ": wire " + std::to_string(slots[k]) + " out of range for " +
                      std::to_string(st.n) + " wires");
    // Repeated wires are caught here, because a controlled gate or SWAP with equal bits would not
    // name distinct pairs.
    for (size_t j = 0; j < k; ++j)
      if (slots[j] == slots[k])
        RaiseValueError(std::string(op) + ": repeated wire " + std::to_string(slots[k]) + " for gate " + name);
  }
  if (statevec_gate_rotates(gate)) {
    // A rotation takes either one angle shared by all rows or one angle per row. The count is
    // checked before the pointer.
    if (n_angles != 1 && n_angles != st.batch)
      RaiseValueError(std::string(op) + ": gate " + name + " takes one angle or one per row (" +
                      std::to_string(st.batch) + "), got " + std::to_string(n_angles));
    if (angles == nullptr) RaiseValueError(std::string(op) + ": gate " + name + " needs an angle");
  } else if (n_angles != 0) {
    RaiseValueError(std::string(op) + ": gate " + name + " takes no angle, got " + std::to_string(n_angles));
  }
}

// The pass of a checked gate, or of its inverse (`inverse`: the conjugate
// transpose of every row's matrix); `mats` keeps the matrices it points to.
Pass gate_pass(const StateInfo& st, SvGate gate, const std::vector<int64_t>& slots, const double* angles,
               int64_t n_angles, bool inverse, std::vector<cd>& mats) {
  Pass p;
  p.batch = st.batch;
  p.n = st.n;
  // Wire 0 is the most significant bit of the row index. For example, with n = 3, wire 0 maps to
  // bit 2 and wire 2 to bit 0.
  const auto bit = [&](int64_t slot) { return st.n - 1 - int(slot); };
  if (gate == SvGate::SWAP) {
    p.swap = true;
    p.target = bit(slots[0]);
    p.control = bit(slots[1]);
    return p;
  }
  const bool two = statevec_gate_slots(gate) == 2;
  // For CNOT and CZ, slots[0] is the control and slots[1] the target.
  p.target = bit(slots[two ? 1 : 0]);
  p.control = two ? bit(slots[0]) : -1;
  const int64_t rows = statevec_gate_rotates(gate) ? n_angles : 1;
  mats.resize(size_t(4 * rows));
  for (int64_t r = 0; r < rows; ++r) {
    auto m = gate_matrix(gate, statevec_gate_rotates(gate) ? angles[r] : 0.0);
    // The conjugate transpose swaps the off-diagonal entries and conjugates every entry. For
    // example, the inverse of RY(theta) comes out as RY(-theta).
    if (inverse) m = {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])};
    std::copy(m.begin(), m.end(), mats.begin() + 4 * r);
  }
  // p.mats points into mats, so mats must not be resized or freed while the pass is used.
  p.mats = mats.data();
  // A single angle gives one matrix even when batch is larger, and that matrix is shared by every
  // row.
  p.per_row = rows > 1;
  p.kind = kind_of(mats);
  return p;
}

// flip holds the bits of X and Y factors, signs the bits of Y and Z factors, and n_y counts the Y
// factors.
struct WordMasks {
  uint64_t flip = 0, signs = 0;
  int n_y = 0;
};

// The masks of each word on a state of `st`, every factor checked.
std::vector<WordMasks> word_masks(const char* op, const StateInfo& st, const std::vector<PauliWord>& words) {
  std::vector<WordMasks> masks(words.size());
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t seen = 0;
    for (const auto& [slot, letter] : words[w]) {
      if (slot < 0 || slot >= st.n)
        RaiseValueError(std::string(op) + ": wire " + std::to_string(slot) + " out of range for " +
                        std::to_string(st.n) + " wires");
      // For example, the word {(0, Y), (2, Z)} on n = 3 gives flip = 4, signs = 5 and n_y = 1.
      const uint64_t b = uint64_t{1} << (st.n - 1 - int(slot));
      if (seen & b) RaiseValueError(std::string(op) + ": wire " + std::to_string(slot) + " repeated in a Pauli word");
      seen |= b;
      switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'X': masks[w].flip |= b; break;
        case 'Y': masks[w].flip |= b, masks[w].signs |= b, ++masks[w].n_y; break;
        case 'Z': masks[w].signs |= b; break;
        case 'I': break;
        default:
          RaiseValueError(std::string(op) + ": Pauli letter '" + std::string(1, letter) +
                          "' is not X, Y, Z or I");
      }
    }
  }
  return masks;
}

// Two states of one sweep: the same dtype and shape, and memory that does
// not overlap (each pass reads both before it writes either).
void check_pair(const char* op, const Tensor& a, const StateInfo& sa, const char* na, const Tensor& b,
                const StateInfo& sb, const char* nb) {
  if (sa.dtype != sb.dtype)
    RaiseTypeError(std::string(op) + ": " + na + " and " + nb + " must have the same dtype, got " +
                   dtype_name(static_cast<int64_t>(sa.dtype)) + " and " + dtype_name(static_cast<int64_t>(sb.dtype)));
  if (a.shape() != b.shape())
    RaiseValueError(std::string(op) + ": " + na + " and " + nb + " must have the same shape, got " +
                    shape_to_string(a.shape()) + " and " + shape_to_string(b.shape()));
  // Complex64 takes 8 bytes and Complex128 takes 16 bytes per amplitude.
  const size_t bytes = size_t(a.numel()) * (sa.dtype == DType::Complex64 ? 8 : 16);
  const auto* pa = static_cast<const char*>(sa.data);
  const auto* pb = static_cast<const char*>(sb.data);
  // The two byte ranges are treated as half-open intervals, and they overlap when each starts
  // before the other ends. Empty tensors skip the test.
  if (bytes && pa < pb + bytes && pb < pa + bytes)
    RaiseValueError(std::string(op) + ": " + na + " and " + nb + " must not share memory");
}

}  // namespace

void statevec_apply(const Tensor& states, SvGate gate, const std::vector<int64_t>& slots, const double* angles,
                    int64_t n_angles) {
  const char* op = "statevec_apply";
  // Every check runs before bump_version, so a call that raises leaves the state and its version
  // unchanged.
  const StateInfo st = check_state(states, op, true);
  check_gate_args(op, st, gate, slots, angles, n_angles);
  // An empty batch has nothing to change, so the function returns without touching the version.
  if (st.batch == 0) return;
  bump_version(states);
  // mats owns the matrices that p points to, so it is declared before p and lives as long as p
  // does.
  std::vector<cd> mats;
  const Pass p = gate_pass(st, gate, slots, angles, n_angles, false, mats);
  if (st.dtype == DType::Complex64)
    run_pass<float>(st.data, p);
  else
    run_pass<double>(st.data, p);
}

// The result is laid out [batch][words]. It is empty when there are no words or no rows.
std::vector<double> statevec_expval(const Tensor& states, const std::vector<PauliWord>& words) {
  const char* op = "statevec_expval";
  const StateInfo st = check_state(states, op, false);
  const std::vector<WordMasks> masks = word_masks(op, st, words);
  const int64_t k = int64_t(words.size());
  std::vector<double> out(size_t(st.batch * k));
  if (st.batch == 0) return out;
  for (int64_t w = 0; w < k; ++w) {
    const WordMasks& m = masks[size_t(w)];
    if (st.dtype == DType::Complex64)
      expval_word(static_cast<const std::complex<float>*>(st.data), st.batch, st.n, m.flip, m.signs, m.n_y,
                  out.data() + w, k);
    else
      expval_word(static_cast<const std::complex<double>*>(st.data), st.batch, st.n, m.flip, m.signs, m.n_y,
                  out.data() + w, k);
  }
  return out;
}

namespace {

// row_len and this chunk size are both powers of two, so a chunk never spans two rows.
constexpr int64_t kObservableChunk = 1024;  // amplitudes of one row a task writes

// Each amplitude i of a chunk is set to the sum over words of weight[row][w] (-i)^n_y
// (-1)^popcount(i & signs) psi[i ^ flip]. The sum is built in double, in word order, and written
// to lam once. lam is written while psi is read at other indices, which is why the caller rejects
// overlapping memory.
template <typename T>
void observable_typed(std::complex<T>* lam, const std::complex<T>* psi, int64_t batch, int n,
                      const std::vector<WordMasks>& masks, const double* weights) {
  const int64_t row_len = int64_t{1} << n;
  const int64_t chunk = std::min(row_len, kObservableChunk);
  const int64_t k = int64_t(masks.size());
  // (-i)^n_y of each word
  std::vector<cd> phase(masks.size());
  for (size_t w = 0; w < masks.size(); ++w) {
    // Index k holds (-i)^k.
    static const cd powers[4] = {cd(1, 0), cd(0, -1), cd(-1, 0), cd(0, 1)};
    phase[w] = powers[masks[w].n_y & 3];
  }
  parallel_for(0, batch * row_len / chunk, std::max<int64_t>(1, 4 * kObservableChunk / chunk), [&](int64_t b, int64_t e) {
    std::vector<cd> acc(static_cast<size_t>(chunk));
    for (int64_t c = b; c < e; ++c) {
      const int64_t start = c * chunk, row = start / row_len;
      std::fill(acc.begin(), acc.end(), cd(0, 0));
      for (int64_t w = 0; w < k; ++w) {
        const double weight = weights[row * k + w];
        // Words with zero weight are skipped. The chunk is still written, with zeros if every
        // weight is zero.
        if (weight == 0.0) continue;
        const cd f = phase[size_t(w)] * weight;
        const uint64_t flip = masks[size_t(w)].flip, signs = masks[size_t(w)].signs;
        for (int64_t j = 0; j < chunk; ++j) {
          const uint64_t i = uint64_t(start + j);
          // flip has only bits below n, so the partner index stays in the same row.
          const std::complex<T> x = psi[i ^ flip];
          const cd v = f * cd(double(x.real()), double(x.imag()));
          acc[size_t(j)] += __builtin_parityll(i & signs) ? -v : v;
        }
      }
      for (int64_t j = 0; j < chunk; ++j)
        lam[start + j] = std::complex<T>(T(acc[size_t(j)].real()), T(acc[size_t(j)].imag()));
    }
  });
}

// The AVX2 unit may decline a pass. The portable sweep then runs it.
template <typename T>
void adjoint_rotation(void* psi, void* lam, const Pass& p, char pauli, double* row_terms) {
  auto* a = static_cast<std::complex<T>*>(psi);
  auto* l = static_cast<std::complex<T>*>(lam);
  if (statevec_detail::avx2_usable() && statevec_detail::adjoint_rotation_avx2(a, l, p, pauli, row_terms)) return;
  statevec_detail::adjoint_rotation_portable(a, l, p, pauli, row_terms);
}

}  // namespace

// lam is overwritten with the weighted sum of Pauli words applied to psi, and psi is only read.
// weights is laid out [batch][words].
void statevec_apply_observable(const Tensor& lam, const Tensor& psi, const std::vector<PauliWord>& words,
                               const double* weights, int64_t n_weights) {
  const char* op = "statevec_apply_observable";
  const StateInfo sl = check_state(lam, op, true);
  const StateInfo sp = check_state(psi, op, false);
  check_pair(op, lam, sl, "lam", psi, sp, "psi");
  // Words are checked against psi's wire count, and check_pair has already made lam the same
  // shape.
  const std::vector<WordMasks> masks = word_masks(op, sp, words);
  const int64_t want = sp.batch * int64_t(words.size());
  if (n_weights != want)
    RaiseValueError(std::string(op) + ": weights must hold B x words = " + std::to_string(sp.batch) + " x " +
                    std::to_string(words.size()) + " values, got " + std::to_string(n_weights));
  if (want > 0 && weights == nullptr) RaiseValueError(std::string(op) + ": weights is missing");
  if (sp.batch == 0) return;
  bump_version(lam);
  if (sp.dtype == DType::Complex64)
    observable_typed(static_cast<std::complex<float>*>(sl.data), static_cast<const std::complex<float>*>(sp.data),
                     sp.batch, sp.n, masks, weights);
  else
    observable_typed(static_cast<std::complex<double>*>(sl.data),
                     static_cast<const std::complex<double>*>(sp.data), sp.batch, sp.n, masks, weights);
}

// The ops are walked from last to first. Each op's inverse is applied to both psi and lam. Before
// undoing each rotation, the function records Im<lam|P psi> per row, with P the rotation's Pauli,
// at out[r * n_ops + k]. Other ops add no term, so their entries stay 0.
std::vector<double> statevec_adjoint(const Tensor& psi, const Tensor& lam, const std::vector<SvOp>& ops) {
  const char* op = "statevec_adjoint";
  const StateInfo sp = check_state(psi, op, true);
  const StateInfo sl = check_state(lam, op, true);
  check_pair(op, psi, sp, "psi", lam, sl, "lam");
  for (size_t k = 0; k < ops.size(); ++k) {
    const SvOp& o = ops[k];
    // Each error from checking an op is raised again with that op's index appended.
    try {
      check_gate_args(op, sp, o.gate, o.slots, o.angles.empty() ? nullptr : o.angles.data(),
                      int64_t(o.angles.size()));
    } catch (const ValueError& e) {
      RaiseValueError(std::string(e.what()) + " (op " + std::to_string(k) + ")");
    }
  }
  const int64_t n_ops = int64_t(ops.size());
  std::vector<double> out(size_t(sp.batch * n_ops), 0.0);
  // Nothing is written in this case, so the versions are not bumped.
  if (sp.batch == 0 || ops.empty()) return out;
  bump_version(psi);
  bump_version(lam);
  const bool f32 = sp.dtype == DType::Complex64;
  std::vector<cd> mats;
  std::vector<double> terms(size_t(sp.batch));
  for (int64_t k = n_ops - 1; k >= 0; --k) {
    const SvOp& o = ops[size_t(k)];
    // mats is reused for every op. Each p is used up before the next gate_pass refills it.
    const Pass p = gate_pass(sp, o.gate, o.slots, o.angles.data(), int64_t(o.angles.size()), true, mats);
    if (statevec_gate_rotates(o.gate)) {
      // The letter is the Pauli that the rotation turns about, and it chooses which inner product
      // is summed.
      const char pauli = o.gate == SvGate::RX ? 'X' : o.gate == SvGate::RY ? 'Y' : 'Z';
      if (f32)
        adjoint_rotation<float>(sp.data, sl.data, p, pauli, terms.data());
      else
        adjoint_rotation<double>(sp.data, sl.data, p, pauli, terms.data());
      for (int64_t r = 0; r < sp.batch; ++r) out[size_t(r * n_ops + k)] = terms[size_t(r)];
    } else if (f32) {
      // A gate without an angle has no term. Its inverse is applied to psi and lam alike, keeping
      // the two states in step.
      run_pass<float>(sp.data, p);
      run_pass<float>(sl.data, p);
    } else {
      run_pass<double>(sp.data, p);
      run_pass<double>(sl.data, p);
    }
  }
  return out;
}

}  // namespace korvi
