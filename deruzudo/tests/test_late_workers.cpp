// Products whose workers the system stops in the middle of a piece: the
// caller takes their pieces back and returns before they finish, with the
// same bits as when every worker is on time; a late worker never writes into
// the result after the call and holds the operands' memory until it is done
// (freed right after the call, which AddressSanitizer checks); foreign memory,
// which nobody can hold past the call, is waited for; a fork while a late
// worker still runs gives a child whose products work, and a process may
// end while one runs.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/memory_stats.h"
#include "korvi/ops/linalg.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;

static std::mt19937_64 rng(11);

static Tensor random_tensor(const IntVec& shape, DType dt) {
  Tensor t = Tensor::empty(shape, dt);
  std::uniform_real_distribution<double> u(-1, 1);
  dispatch_all(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = static_cast<T*>(t.getRawData());
    for (int64_t i = 0; i < t.numel(); ++i) {
      if constexpr (is_complex_v<T>) p[i] = T(u(rng), u(rng));
      else p[i] = cast_value<T>(u(rng));
    }
  });
  return t;
}

static std::vector<unsigned char> bytes_of(const Tensor& t) {
  const auto* p = static_cast<const unsigned char*>(t.getRawData());
  return std::vector<unsigned char>(p, p + t.numel() * t.itemsize());
}

static double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int64_t kDelayUs = 100'000;  // a late worker: far longer than any product here

struct Case {
  const char* name;
  IntVec a, b;
  bool ta, tb, add;
  DType dt;
};

// One of every cut: bands of a tall product, the even grid of a small one,
// inner parts summed at the end, whole batch items, both vector shapes, a
// sum into C, transposed operands, complex. Every result fits a worker's
// scratch whole, so on any thread count no piece is one a worker writes
// straight into C (which the caller waits for): on two threads the even
// grid of a 4096 x 96 result gave pieces of 768 KiB.
static const std::vector<Case> kCases = {
    {"tall", {4096, 1100}, {1100, 8}, false, false, false, DType::Float64},
    {"grid", {160, 160}, {160, 160}, false, true, false, DType::Float64},
    {"inner parts", {48, 8192}, {8192, 40}, false, false, false, DType::Float64},
    {"batch", {64, 40, 40}, {64, 40, 40}, true, false, false, DType::Float64},
    {"matrix-vector", {4096, 300}, {300, 1}, false, false, false, DType::Float64},
    {"vector-matrix", {1, 300}, {4096, 300}, false, true, false, DType::Complex128},
    {"sum into C", {2048, 64}, {64, 16}, false, false, true, DType::Float64},
    {"sum, inner parts", {32, 8192}, {8192, 32}, false, false, true, DType::Complex128},
    {"complex64", {128, 1024}, {128, 96}, true, false, false, DType::Complex64},
};

// The product into a fresh C (a sum into a copy of `start`).
static Tensor product(const Case& c, const Tensor& a, const Tensor& b, const Tensor& start = Tensor()) {
  Tensor out = Tensor::empty(matmul_result_shape(a.shape(), c.ta, b.shape(), c.tb), c.dt);
  if (!c.add) {
    matmul_out(a, c.ta, b, c.tb, out);
    return out;
  }
  std::memcpy(out.getRawData(), start.getRawData(), static_cast<size_t>(out.numel() * out.itemsize()));
  matmul_add_out(a, c.ta, b, c.tb, out);
  return out;
}

static void test_late_workers_taken_back() {
  // (A caller that finds no worker joined yet does every piece itself.)
  const int64_t taken_before = detail::products_taken_back();
  for (const Case& c : kCases) {
    const Tensor a0 = random_tensor(c.a, c.dt), b0 = random_tensor(c.b, c.dt);
    const Tensor start = random_tensor(matmul_result_shape(c.a, c.ta, c.b, c.tb), c.dt);
    // Every worker on time, writing straight into C.
    detail::set_product_knobs(2, 0);
    const auto expected = bytes_of(product(c, a0, b0, start));
    // Through the workers' scratch, on time: the same bits.
    detail::set_product_knobs(1, 0);
    for (int repeat = 0; repeat < 3; ++repeat) EXPECT(bytes_of(product(c, a0, b0, start)) == expected);

    // Every worker stops in the middle of its pieces: the caller takes them
    // back, returns long before they wake, and nothing writes into C after.
    const int64_t bytes_before = memory_stats::current_bytes();
    detail::set_product_knobs(1, kDelayUs);
    {
      Tensor a = a0.clone_raii(), b = b0.clone_raii();
      const int64_t operand_bytes = memory_stats::current_bytes() - bytes_before;
      const int64_t taken = detail::products_taken_back();
      const auto t0 = std::chrono::steady_clock::now();
      const Tensor out = product(c, a, b, start);
      const double ms = ms_since(t0);
      if (ms >= kDelayUs / 2000.0) std::fprintf(stderr, "%s: the product took %.1f ms\n", c.name, ms);
      EXPECT(ms < kDelayUs / 2000.0);
      EXPECT(bytes_of(out) == expected);
      // The operands go away at once; a worker whose piece was taken back
      // still sleeps in it and holds their memory (BLAS reads it, where
      // AddressSanitizer does not look).
      a = Tensor();
      b = Tensor();
      if (detail::products_taken_back() > taken)
        EXPECT(memory_stats::current_bytes() - bytes_before >= operand_bytes + out.numel() * out.itemsize());
      detail::wait_detached();
      EXPECT(bytes_of(out) == expected);
    }
    // The late workers let the operands' memory go when they were done.
    EXPECT(memory_stats::current_bytes() == bytes_before);

    // Freed right after the call, result included (AddressSanitizer sees a
    // late read or write).
    {
      Tensor a = a0.clone_raii(), b = b0.clone_raii();
      product(c, a, b, start);
    }
    detail::wait_detached();
    detail::set_product_knobs(0, 0);
  }
  EXPECT(detail::products_taken_back() > taken_before);
}

// Memory lent from outside (a numpy array's) cannot be held past the call:
// there the caller waits for its workers, late or not.
static void test_foreign_memory_waited_for() {
  const Case& c = kCases[0];
  Tensor a0 = random_tensor(c.a, c.dt), b0 = random_tensor(c.b, c.dt);
  std::vector<double> lent(static_cast<size_t>(a0.numel()));
  std::memcpy(lent.data(), a0.getRawData(), lent.size() * sizeof(double));
  const Tensor a = Tensor::from_storage(Storage::wrap(lent.data(), static_cast<int64_t>(lent.size() * sizeof(double)),
                                                      DEV_CPU, nullptr),
                                        c.a, {c.a[1], 1}, 0, DType::Float64);
  detail::set_product_knobs(2, 0);
  const auto expected = bytes_of(product(c, a0, b0));
  const int64_t delay_us = 30'000;
  detail::set_product_knobs(1, delay_us);
  const auto t0 = std::chrono::steady_clock::now();
  const Tensor out = product(c, a, b0);
  EXPECT(ms_since(t0) >= delay_us / 1000.0);
  EXPECT(bytes_of(out) == expected);
  detail::set_product_knobs(0, 0);
}

// A fork while late workers still run: the fork waits for them (one may hold
// a lock the child needs), and the child's own products work.
static void test_fork_with_late_workers() {
  const Case& c = kCases[0];
  const Tensor a0 = random_tensor(c.a, c.dt), b0 = random_tensor(c.b, c.dt);
  detail::set_product_knobs(2, 0);
  const auto expected = bytes_of(product(c, a0, b0));
  detail::set_product_knobs(1, kDelayUs);
  product(c, a0.clone_raii(), b0.clone_raii());
  const pid_t pid = fork();
  if (pid == 0) {
    detail::set_product_knobs(1, 0);
    bool ok = true;
    for (int repeat = 0; repeat < 3; ++repeat) ok = ok && bytes_of(product(c, a0, b0)) == expected;
    // And the process ends (static destructors and all) while a late worker
    // of its own still runs.
    detail::set_product_knobs(1, kDelayUs);
    product(c, a0.clone_raii(), b0.clone_raii());
    std::exit(ok ? 0 : 1);
  }
  EXPECT(pid > 0);
  int status = 0;
  EXPECT(waitpid(pid, &status, 0) == pid);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  detail::set_product_knobs(0, 0);
}

int main() {
  if (get_num_threads() < 2) {
    std::printf("test_late_workers: one CPU, nothing to take back\n");
    return 0;
  }
  test_late_workers_taken_back();
  test_foreign_memory_waited_for();
  test_fork_with_late_workers();
  return test_exit_code("test_late_workers");
}
