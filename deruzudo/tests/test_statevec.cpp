// The state-vector kernels: the AVX2 passes against the portable loops on
// every gate, bit position and control placement (lane bits and vector bits
// differ in the AVX2 code), against a plain per-row matrix product, results
// independent of the thread count, and refusals that leave the state alone.
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "../src/ops/statevec_kernels.h"
#include "korvi/ops/shape.h"
#include "korvi/ops/statevec.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;
using cd = std::complex<double>;

// Builds a contiguous state of shape (batch, 2, ..., 2) with n wire axes, each amplitude's real
// and imaginary parts drawn from a normal distribution. The state is not normalized, and a given
// seed gives the same state on each call.
template <typename T>
static Tensor random_state(int64_t batch, int n, uint32_t seed) {
  IntVec shape{batch};
  for (int k = 0; k < n; ++k) shape.push_back(2);
  Tensor t = Tensor::empty(shape, dtype_v<std::complex<T>>);
  std::mt19937 gen(seed);
  std::normal_distribution<double> d;
  auto* p = static_cast<std::complex<T>*>(t.getRawData());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = std::complex<T>(T(d(gen)), T(d(gen)));
  return t;
}

// Copies numel amplitudes in memory order, which is the logical order only for contiguous tensors.
template <typename T>
static std::vector<std::complex<T>> values(const Tensor& t) {
  const auto* p = static_cast<const std::complex<T>*>(t.getRawData());
  return {p, p + t.numel()};
}

template <typename T>
static double max_diff(const std::vector<std::complex<T>>& a, const std::vector<std::complex<T>>& b) {
  // A length mismatch starts at 1e300, so any tolerance check fails.
  double m = a.size() == b.size() ? 0 : 1e300;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, double(std::abs(a[i] - b[i])));
  return m;
}

// The gate as a 4x4 (two wires) or 2x2 matrix times each row, the plain way.
static std::vector<cd> reference(const std::vector<cd>& psi, int64_t batch, int n, SvGate g,
                                 const std::vector<int64_t>& slots, const std::vector<double>& th) {
  // Reads only from psi and writes only to out, so each amplitude's update sees the old value of
  // its partner.
  std::vector<cd> out = psi;
  const cd i(0, 1);
  const int64_t len = int64_t{1} << n;
  for (int64_t r = 0; r < batch; ++r) {
    // Non-rotating gates pass no angles and use 0; one angle is shared by all rows, otherwise row
    // r takes th[r].
    const double a = th.empty() ? 0 : th[th.size() == 1 ? 0 : size_t(r)];
    const double c = std::cos(a / 2), s = std::sin(a / 2), h = std::sqrt(0.5);
    // The 2x2 matrix acting on the target wire. CNOT and CZ reuse X and Z and are gated by the
    // control bit below, and SWAP leaves it unset.
    cd u[2][2];
    switch (g) {
      case SvGate::H: u[0][0] = h, u[0][1] = h, u[1][0] = h, u[1][1] = -h; break;
      case SvGate::X: case SvGate::CNOT: u[0][0] = 0, u[0][1] = 1, u[1][0] = 1, u[1][1] = 0; break;
      case SvGate::Y: u[0][0] = 0, u[0][1] = -i, u[1][0] = i, u[1][1] = 0; break;
      case SvGate::Z: case SvGate::CZ: u[0][0] = 1, u[0][1] = 0, u[1][0] = 0, u[1][1] = -1; break;
      case SvGate::S: u[0][0] = 1, u[0][1] = 0, u[1][0] = 0, u[1][1] = i; break;
      case SvGate::T: u[0][0] = 1, u[0][1] = 0, u[1][0] = 0, u[1][1] = std::exp(i * (M_PI / 4)); break;
      case SvGate::RX: u[0][0] = c, u[0][1] = -i * s, u[1][0] = -i * s, u[1][1] = c; break;
      case SvGate::RY: u[0][0] = c, u[0][1] = -s, u[1][0] = s, u[1][1] = c; break;
      case SvGate::RZ: u[0][0] = std::exp(-i * (a / 2)), u[0][1] = 0, u[1][0] = 0, u[1][1] = std::exp(i * (a / 2)); break;
      case SvGate::SWAP: break;
    }
    for (int64_t j = 0; j < len; ++j) {
      // Slot 0 is the most significant bit of the index: with n=3, slot 0 is the bit of value 4,
      // so j=5 (binary 101) has bits 1, 0, 1 on slots 0, 1, 2.
      const auto bit_of = [&](int64_t slot) { return (j >> (n - 1 - slot)) & 1; };
      const auto flip = [&](int64_t slot) { return j ^ (int64_t{1} << (n - 1 - slot)); };
      cd v = psi[size_t(r * len + j)];
      if (g == SvGate::SWAP) {
        // When the two bits differ, the amplitude comes from the index with both bits flipped: for
        // n=2 and slots {0,1}, j=1 (01) takes psi[2] (10). Equal bits stay put.
        if (bit_of(slots[0]) != bit_of(slots[1])) v = psi[size_t(r * len + (flip(slots[0]) ^ (int64_t{1} << (n - 1 - slots[1]))))];
      } else {
        // The target is the last slot; in a two-slot gate slots[0] is the control.
        const int64_t t = slots.back();
        if (slots.size() == 1 || bit_of(slots[0])) {
          // This is row b of u. For a target bit of 0 the new value is u00*psi[j] + u01*psi[j with
          // the target flipped]; for 1 it is u11*psi[j] + u10*psi[flipped].
          const int b = int(bit_of(t));
          v = u[b][b] * psi[size_t(r * len + j)] + u[b][1 - b] * psi[size_t(r * len + flip(t))];
        }
      }
      out[size_t(r * len + j)] = v;
    }
  }
  return out;
}

// Twelve gates; random_ops picks from them by gen() % 12, so this count must stay in step.
static const SvGate kAll[] = {SvGate::H, SvGate::X,  SvGate::Y,    SvGate::Z,  SvGate::S,   SvGate::T,
                              SvGate::RX, SvGate::RY, SvGate::RZ, SvGate::CNOT, SvGate::CZ, SvGate::SWAP};

// Runs every one-wire gate on each wire and every two-wire gate on each ordered pair of distinct
// wires, against reference in complex<double>. Rotations run once with one shared angle and once
// with an angle per row.
template <typename T>
static void test_gates_against_reference(int n, int64_t batch, double tol) {
  std::vector<std::vector<int64_t>> one, two;
  for (int a = 0; a < n; ++a) {
    one.push_back({a});
    for (int b = 0; b < n; ++b)
      if (a != b) two.push_back({a, b});
  }
  uint32_t seed = 1;
  for (SvGate g : kAll) {
    const auto& sets = statevec_gate_slots(g) == 2 ? two : one;
    for (const auto& slots : sets) {
      for (int per_row = 0; per_row < (statevec_gate_rotates(g) ? 2 : 1); ++per_row) {
        std::vector<double> th;
        if (statevec_gate_rotates(g))
          for (int64_t r = 0; r < (per_row ? batch : 1); ++r) th.push_back(0.3 + 0.7 * double(r) - 0.1 * double(seed % 7));
        // A fresh seed per case gives each run its own state.
        Tensor s = random_state<T>(batch, n, seed++);
        const auto before = values<T>(s);
        std::vector<cd> psi(before.begin(), before.end());
        // Applied in place; a null pointer with count 0 passes no angles.
        statevec_apply(s, g, slots, th.empty() ? nullptr : th.data(), int64_t(th.size()));
        const auto want = reference(psi, batch, n, g, slots, th);
        const auto got = values<T>(s);
        double diff = 0;
        for (size_t k = 0; k < got.size(); ++k) diff = std::max(diff, std::abs(cd(got[k]) - want[k]));
        if (diff > tol)
          std::fprintf(stderr, "gate %s n=%d batch=%ld slots %ld,%ld per_row %d: diff %g\n", statevec_gate_name(g), n,
                       long(batch), long(slots[0]), long(slots.back()), per_row, diff);
        EXPECT(diff <= tol);
      }
    }
  }
}

// The AVX2 pass and the portable loop on the same Pass: same numbers up to
// the rounding of fused multiply-adds.
template <typename T>
static void test_avx2_matches_portable(int n, int64_t batch, double tol) {
  // Without AVX2 on this processor there is nothing to compare.
  if (!statevec_detail::avx2_usable()) return;
  using statevec_detail::Kind;
  const Kind kinds[] = {Kind::Full, Kind::Diag, Kind::Diag1, Kind::Perm, Kind::Move};
  // Per-row matrices of the shape each kind promises.
  const auto matrices = [&](Kind kind) {
    std::vector<cd> m;
    for (int64_t r = 0; r < batch; ++r) {
      const double a = 0.4 + double(r);
      cd u00(std::cos(a), 0.1), u01(0.2, -std::sin(a)), u10(-0.3, 0.5), u11(0.6, std::cos(a));
      // Diag zeroes the off-diagonal, Diag1 also fixes u00 to 1, Perm zeroes the diagonal, and
      // Move is the plain exchange with both off-diagonal entries 1.
      if (kind == Kind::Diag || kind == Kind::Diag1) u01 = u10 = 0;
      if (kind == Kind::Diag1) u00 = 1;
      if (kind == Kind::Perm || kind == Kind::Move) u00 = u11 = 0;
      if (kind == Kind::Move) u01 = u10 = 1;
      m.insert(m.end(), {u00, u01, u10, u11});
    }
    return m;
  };
  for (int t = 0; t < n; ++t)
    for (int c = -1; c < n; ++c) {
      if (c == t) continue;
      // The swap flag is only exercised when a control exists.
      for (int swap = 0; swap < (c >= 0 ? 2 : 1); ++swap)
        for (auto kind : kinds)
          for (int per_row = 0; per_row < 2; ++per_row) {
            const std::vector<cd> mats = matrices(kind);
            statevec_detail::Pass p;
            p.batch = batch, p.n = n, p.target = t, p.control = c, p.swap = swap, p.kind = kind;
            p.mats = mats.data(), p.per_row = per_row;
            Tensor a = random_state<T>(batch, n, uint32_t(7 * t + c + 3));
            // An independent copy, so both passes start from the same amplitudes.
            Tensor b = a.clone_raii();
            statevec_detail::apply_portable(static_cast<std::complex<T>*>(a.getRawData()), p);
            // apply_avx2 reports whether it took the pass; with AVX2 usable it must.
            EXPECT(statevec_detail::apply_avx2(static_cast<std::complex<T>*>(b.getRawData()), p));
            const double d = max_diff(values<T>(a), values<T>(b));
            if (d > tol)
              std::fprintf(stderr, "avx2 vs portable n=%d t=%d c=%d swap=%d kind=%d per_row=%d: %g\n", n, t, c, swap,
                           int(kind), per_row, d);
            EXPECT(d <= tol);
          }
    }
}

// Runs a 16-wire, batch-2 circuit of H, RY, CNOT and SWAP layers on every wire with the given
// thread count, returns the final amplitudes and fills expvals.
template <typename T>
static std::vector<std::complex<T>> circuit(int threads, std::vector<double>* expvals) {
  set_num_threads(threads);
  const int n = 16;
  Tensor s = random_state<T>(2, n, 11);
  // One RY angle per row of the batch of 2.
  const double th[2] = {0.3, -1.1};
  for (int w = 0; w < n; ++w) {
    statevec_apply(s, SvGate::H, {w}, nullptr, 0);
    statevec_apply(s, SvGate::RY, {w}, th, 2);
    // The partner wires (w+5)%16 and (w+3)%16 wrap around and never equal w.
    statevec_apply(s, SvGate::CNOT, {w, (w + 5) % n}, nullptr, 0);
    statevec_apply(s, SvGate::SWAP, {w, (w + 3) % n}, nullptr, 0);
  }
  *expvals = statevec_expval(s, {{}, {{0, 'Z'}, {15, 'Z'}}, {{1, 'X'}, {14, 'Y'}}, {{0, 'Y'}}});
  return values<T>(s);
}

template <typename T>
static void test_thread_count_independence() {
  const int all = std::max(get_num_threads(), 4);
  std::vector<double> e1, en;
  const auto one = circuit<T>(1, &e1);
  const auto many = circuit<T>(all, &en);
  // Bitwise equality with memcmp, not a tolerance: the thread count must not change the order of
  // any rounding.
  EXPECT(one.size() == many.size() && std::memcmp(one.data(), many.data(), one.size() * sizeof(one[0])) == 0);
  EXPECT(e1 == en);
  // Leaves the pool at all threads for the tests that follow.
  set_num_threads(all);
}

// Computes each word's expectation as the unnormalized sum over j of conj(psi_j) times (P psi)_j,
// built one amplitude at a time.
static void test_expval_against_dense_sum() {
  const int n = 7;
  const int64_t batch = 3;
  Tensor s = random_state<double>(batch, n, 5);
  const auto psi = values<double>(s);
  // Covers an empty word, single letters, letters on distant wires, three letters, and 'I', which
  // acts as the identity.
  const std::vector<PauliWord> words = {{}, {{2, 'Z'}}, {{0, 'X'}, {6, 'Y'}}, {{1, 'Y'}, {3, 'Z'}, {5, 'X'}}, {{4, 'I'}}};
  const auto got = statevec_expval(s, words);
  // There is one value per row and word, laid out row by row: the value of word w on row r is at r
  // * words.size() + w.
  EXPECT(got.size() == size_t(batch) * words.size());
  const int64_t len = int64_t{1} << n;
  for (size_t w = 0; w < words.size(); ++w)
    for (int64_t r = 0; r < batch; ++r) {
      cd sum = 0;
      for (int64_t j = 0; j < len; ++j) {
        // (P psi)_j, factor by factor
        int64_t src = j;
        cd ph = 1;
        for (auto [slot, letter] : words[w]) {
          // X flips the bit, so (X psi)_j is psi at j with that bit flipped. Y also flips and
          // multiplies by i when j's bit is 1 and by -i when it is 0. Z negates when the bit is 1.
          const int64_t b = int64_t{1} << (n - 1 - slot);
          const bool one = j & b;
          if (letter == 'X') src ^= b;
          if (letter == 'Y') src ^= b, ph *= one ? cd(0, 1) : cd(0, -1);
          if (letter == 'Z' && one) ph = -ph;
        }
        sum += std::conj(psi[size_t(r * len + j)]) * ph * psi[size_t(r * len + src)];
      }
      // Only the real part of the dense sum is compared.
      EXPECT(std::abs(got[size_t(r) * words.size() + w] - sum.real()) < 1e-9);
    }
}

// Each call is malformed in one way: a wire outside 0..2, repeated or missing slots, 3 angles for
// 2 rows, a missing or an extra angle, an out-of-range gate, an unknown letter, a wire named twice
// in one word, or a word on wire 5. None may touch the amplitudes.
static void test_refusals_leave_the_state_alone() {
  Tensor s = random_state<float>(2, 3, 9);
  const auto before = values<float>(s);
  const double th[3] = {0.1, 0.2, 0.3};
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::H, {3}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::H, {-1}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::CNOT, {1, 1}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::CNOT, {1}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::RX, {0}, th, 3); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::RX, {0}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, SvGate::X, {0}, th, 1); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(s, static_cast<SvGate>(12), {0}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_expval(s, {{{0, 'Q'}}}); }));
  EXPECT(throws<ValueError>([&] { statevec_expval(s, {{{0, 'Z'}, {0, 'X'}}}); }));
  EXPECT(throws<ValueError>([&] { statevec_expval(s, {{{5, 'Z'}}}); }));
  EXPECT(values<float>(s) == before);
  // statevec_gate parses a gate name, accepting lower case and refusing unknown names.
  EXPECT(throws<ValueError>([&] { statevec_gate("U3"); }));
  EXPECT(statevec_gate("cnot") == SvGate::CNOT);
  // A real dtype is a TypeError; a trailing extent of 3 is not a wire and is a ValueError.
  Tensor real = Tensor::empty({2, 2, 2}, DType::Float32);
  EXPECT(throws<TypeError>([&] { statevec_apply(real, SvGate::H, {0}, nullptr, 0); }));
  Tensor odd = Tensor::empty({2, 3}, DType::Complex64);
  EXPECT(throws<ValueError>([&] { statevec_apply(odd, SvGate::H, {0}, nullptr, 0); }));
  // A transposed view: the gates work in memory order, which it does not have.
  Tensor t = transpose(random_state<float>(2, 2, 3), {0, 2, 1});
  // The batch axis is moved behind the wire axis; the kernels need batch-major memory order and
  // refuse it.
  Tensor batch_last = transpose(random_state<float>(2, 1, 3), {1, 0});
  EXPECT(throws<ValueError>([&] { statevec_apply(t, SvGate::H, {0}, nullptr, 0); }));
  EXPECT(throws<ValueError>([&] { statevec_apply(batch_last, SvGate::H, {0}, nullptr, 0); }));
}

// ---- adjoint sweep ------------------------------------------------------------

// A random circuit of every gate on random slots; rotations take one angle
// or one per row.
static std::vector<SvOp> random_ops(int n, int64_t batch, int count, uint32_t seed) {
  // Gates are drawn from kAll. The second slot (a + 1 + r % (n-1)) % n always differs from a: for
  // n=5, a=3, r%4=2 it gives 1.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> angle(-3, 3);
  std::vector<SvOp> ops;
  for (int k = 0; k < count; ++k) {
    SvOp o;
    o.gate = kAll[gen() % 12];
    // With one wire there is no second slot, and this replacement also keeps n-1 from being a zero
    // modulus below.
    if (n < 2 && statevec_gate_slots(o.gate) == 2) o.gate = SvGate::RY;
    const int a = int(gen() % uint32_t(n));
    o.slots = {a};
    if (statevec_gate_slots(o.gate) == 2) o.slots.push_back((a + 1 + int(gen() % uint32_t(n - 1))) % n);
    if (statevec_gate_rotates(o.gate)) {
      // Half the rotations get one shared angle, half get one per row.
      const int64_t m = gen() % 2 ? batch : 1;
      for (int64_t r = 0; r < m; ++r) o.angles.push_back(angle(gen));
    }
    ops.push_back(o);
  }
  return ops;
}

// The loss the adjoint sweep differentiates: a clone is run through ops, then each expectation is
// multiplied by its weight, both in the (row, word) layout.
static double weighted_loss(const Tensor& start, const std::vector<SvOp>& ops, const std::vector<PauliWord>& words,
                            const std::vector<double>& weights) {
  Tensor s = start.clone_raii();
  for (const auto& o : ops) statevec_apply(s, o.gate, o.slots, o.angles.data(), int64_t(o.angles.size()));
  const auto e = statevec_expval(s, words);
  double sum = 0;
  for (size_t i = 0; i < e.size(); ++i) sum += weights[i] * e[i];
  return sum;
}

// The sweep's derivatives against central differences of the gates and
// expectations themselves (in complex128), every angle of every rotation;
// the sweep ends at the start state.
template <typename T>
static void test_adjoint_against_finite_differences(int n, int64_t batch, double tol) {
  // The mixed word is only added for n > 1, since one wire named twice in a word is refused.
  std::vector<PauliWord> words = {{}, {{0, 'Z'}}, {{n - 1, 'X'}}, {{n / 2, 'Y'}}};
  if (n > 1) words.push_back({{0, 'Y'}, {n - 1, 'Z'}});
  std::mt19937 gen(uint32_t(n * 10 + batch));
  std::normal_distribution<double> d;
  // One weight per (row, word) pair.
  std::vector<double> weights(size_t(batch) * words.size());
  for (auto& w : weights) w = d(gen);
  Tensor start = random_state<T>(batch, n, uint32_t(n + 17));
  auto ops = random_ops(n, batch, 24, uint32_t(3 * n + int(batch)));
  Tensor psi = start.clone_raii();
  for (const auto& o : ops) statevec_apply(psi, o.gate, o.slots, o.angles.data(), int64_t(o.angles.size()));
  // lam becomes the weighted observable applied to psi, which starts the backward sweep.
  Tensor lam = Tensor::empty(psi.shape(), psi.dtype());
  statevec_apply_observable(lam, psi, words, weights.data(), int64_t(weights.size()));
  const auto grads = statevec_adjoint(psi, lam, ops);
  EXPECT(grads.size() == size_t(batch) * ops.size());
  // The slack of 100*tol covers undoing 24 gates in T precision.
  EXPECT(max_diff(values<T>(psi), values<T>(start)) < 100 * tol);

  // the references in complex128
  Tensor wide = Tensor::empty(start.shape(), DType::Complex128);
  const auto sv = values<T>(start);
  auto* w = static_cast<cd*>(wide.getRawData());
  for (size_t i = 0; i < sv.size(); ++i) w[i] = cd(sv[i]);
  const double h = 1e-6;
  double worst = 0;
  for (size_t k = 0; k < ops.size(); ++k) {
    for (size_t j = 0; j < ops[k].angles.size(); ++j) {
      auto up = ops, down = ops;
      up[k].angles[j] += h;
      down[k].angles[j] -= h;
      const double fd = (weighted_loss(wide, up, words, weights) - weighted_loss(wide, down, words, weights)) / (2 * h);
      double got = 0;
      // A shared angle's derivative is the sum of its per-row entries. A per-row angle j belongs
      // to row j, so its entry is grads[j * ops.size() + k].
      if (ops[k].angles.size() == 1)
        for (int64_t r = 0; r < batch; ++r) got += grads[size_t(r) * ops.size() + k];
      else
        got = grads[j * ops.size() + k];
      worst = std::max(worst, std::abs(got - fd));
    }
    // Gates without angles must report zero.
    if (ops[k].angles.empty())
      for (int64_t r = 0; r < batch; ++r) EXPECT(grads[size_t(r) * ops.size() + k] == 0.0);
  }
  if (worst > tol) std::fprintf(stderr, "adjoint n=%d batch=%ld: worst %g\n", n, long(batch), worst);
  EXPECT(worst <= tol);
}

// The same sweep on 1 thread and on many: the same bits.
template <typename T>
static void test_adjoint_thread_count_independence() {
  const int all = std::max(get_num_threads(), 4);
  // Uses 15 wires, 40 gates, and weights for 2 rows times 2 words; each pass rebuilds psi from the
  // same seed.
  const int n = 15;
  const int64_t batch = 2;
  const auto ops = random_ops(n, batch, 40, 5);
  const std::vector<PauliWord> words = {{{0, 'Z'}}, {{3, 'X'}, {14, 'Y'}}};
  const std::vector<double> weights = {0.5, -1.5, 2.0, 0.25};
  std::vector<double> runs[2];
  for (int pass = 0; pass < 2; ++pass) {
    set_num_threads(pass ? all : 1);
    Tensor psi = random_state<T>(batch, n, 8);
    for (const auto& o : ops) statevec_apply(psi, o.gate, o.slots, o.angles.data(), int64_t(o.angles.size()));
    Tensor lam = Tensor::empty(psi.shape(), psi.dtype());
    statevec_apply_observable(lam, psi, words, weights.data(), 4);
    runs[pass] = statevec_adjoint(psi, lam, ops);
  }
  set_num_threads(all);
  // The derivatives must be exactly equal on 1 thread and on many.
  EXPECT(runs[0] == runs[1]);
}

// The AVX2 rotation step against the portable one on every target bit,
// generator and matrix layout: the same states and row terms up to rounding.
template <typename T>
static void test_adjoint_avx2_matches_portable(int n, int64_t batch, double tol) {
  if (!statevec_detail::avx2_usable()) return;
  // Covers each target wire, each Pauli generator, and both shared and per-row matrices; the Pass
  // leaves its other fields at their defaults.
  for (int t = 0; t < n; ++t)
    for (char pauli : {'X', 'Y', 'Z'})
      for (int per_row = 0; per_row < 2; ++per_row) {
        std::vector<cd> mats;
        for (int64_t r = 0; r < batch; ++r) {
          const double a = 0.3 + double(r);
          mats.insert(mats.end(), {cd(std::cos(a), 0.1), cd(0.2, -std::sin(a)), cd(-0.3, 0.5), cd(0.6, std::cos(a))});
        }
        statevec_detail::Pass p;
        p.batch = batch, p.n = n, p.target = t, p.mats = mats.data(), p.per_row = per_row;
        // Uses different seeds for the state and lam, each copied so both kernels start equal.
        Tensor a = random_state<T>(batch, n, uint32_t(t + 1)), l = random_state<T>(batch, n, uint32_t(t + 50));
        Tensor b = a.clone_raii(), m = l.clone_raii();
        std::vector<double> want(static_cast<size_t>(batch)), got(static_cast<size_t>(batch));
        auto* pa = static_cast<std::complex<T>*>(a.getRawData());
        auto* pl = static_cast<std::complex<T>*>(l.getRawData());
        auto* pb = static_cast<std::complex<T>*>(b.getRawData());
        auto* pm = static_cast<std::complex<T>*>(m.getRawData());
        statevec_detail::adjoint_rotation_portable(pa, pl, p, pauli, want.data());
        EXPECT(statevec_detail::adjoint_rotation_avx2(pb, pm, p, pauli, got.data()));
        double d = std::max(max_diff(values<T>(a), values<T>(b)), max_diff(values<T>(l), values<T>(m)));
        // Row terms are compared after dividing by 2^n, the number of amplitudes in a row.
        for (int64_t r = 0; r < batch; ++r) d = std::max(d, std::abs(want[size_t(r)] - got[size_t(r)]) / double(1 << n));
        if (d > tol) std::fprintf(stderr, "adjoint avx2 n=%d t=%d %c per_row=%d: %g\n", n, t, pauli, per_row, d);
        EXPECT(d <= tol);
      }
}

static void test_adjoint_refusals_leave_the_states_alone() {
  Tensor psi = random_state<double>(2, 3, 1), lam = random_state<double>(2, 3, 2);
  const auto keep_psi = values<double>(psi), keep_lam = values<double>(lam);
  const double th[3] = {0.1, 0.2, 0.3};
  const std::vector<double> w = {1, 2};
  // The bad op sits between two good ones, so the final check shows nothing ran before the
  // refusal.
  SvOp good{SvGate::RX, {0}, {0.3}};
  const auto sweep = [&](SvOp bad) { statevec_adjoint(psi, lam, {good, bad, good}); };
  EXPECT(throws<ValueError>([&] { sweep({SvGate::RX, {3}, {0.1}}); }));
  EXPECT(throws<ValueError>([&] { sweep({SvGate::RX, {0}, {}}); }));
  EXPECT(throws<ValueError>([&] { sweep({SvGate::RX, {0}, {th[0], th[1], th[2]}}); }));
  EXPECT(throws<ValueError>([&] { sweep({SvGate::H, {0}, {0.5}}); }));
  EXPECT(throws<ValueError>([&] { sweep({SvGate::CNOT, {1, 1}, {}}); }));
  EXPECT(throws<ValueError>([&] { sweep({static_cast<SvGate>(40), {0}, {}}); }));
  // lam may not be psi itself, and must share its complex type (complex64 is a TypeError) and its
  // batch.
  EXPECT(throws<ValueError>([&] { statevec_adjoint(psi, psi, {good}); }));
  Tensor narrow = random_state<float>(2, 3, 3), short_ = random_state<double>(1, 3, 3);
  EXPECT(throws<TypeError>([&] { statevec_adjoint(psi, narrow, {good}); }));
  EXPECT(throws<ValueError>([&] { statevec_adjoint(psi, short_, {good}); }));
  // apply_observable needs one weight per row and word (2 here), known letters, wires inside 0..2,
  // and an output other than its input.
  EXPECT(throws<ValueError>([&] { statevec_apply_observable(lam, psi, {{{0, 'Z'}}}, w.data(), 1); }));
  EXPECT(throws<ValueError>([&] { statevec_apply_observable(lam, psi, {{{0, 'Q'}}}, w.data(), 2); }));
  EXPECT(throws<ValueError>([&] { statevec_apply_observable(lam, psi, {{{4, 'Z'}}}, w.data(), 2); }));
  EXPECT(throws<ValueError>([&] { statevec_apply_observable(psi, psi, {{{0, 'Z'}}}, w.data(), 2); }));
  EXPECT(values<double>(psi) == keep_psi && values<double>(lam) == keep_lam);
}

int main() {
  // At n=1 only one-wire gates run, since the pair list is empty.
  for (int n : {1, 2, 3, 5}) {
    test_gates_against_reference<float>(n, 3, 2e-6);
    test_gates_against_reference<double>(n, 3, 1e-13);
  }
  for (int n : {2, 3, 5}) test_avx2_matches_portable<float>(n, 3, 2e-6);
  for (int n : {1, 2, 4}) test_avx2_matches_portable<double>(n, 3, 1e-13);
  test_thread_count_independence<float>();
  test_thread_count_independence<double>();
  test_expval_against_dense_sum();
  test_refusals_leave_the_state_alone();
  for (int n : {1, 2, 3, 4, 6})
    for (int64_t batch : {1, 3}) {
      test_adjoint_against_finite_differences<float>(n, batch, 2e-5);
      test_adjoint_against_finite_differences<double>(n, batch, 2e-7);  // the differences' own rounding
    }
  for (int n : {3, 5, 13}) test_adjoint_avx2_matches_portable<float>(n, 2, 2e-6);
  for (int n : {2, 4, 12}) test_adjoint_avx2_matches_portable<double>(n, 2, 1e-13);
  test_adjoint_thread_count_independence<float>();
  test_adjoint_thread_count_independence<double>();
  test_adjoint_refusals_leave_the_states_alone();
  return test_exit_code("test_statevec");
}
