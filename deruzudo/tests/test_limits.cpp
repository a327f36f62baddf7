// Internals of the size checks and of interrupting long loops that the
// Python side cannot reach cheaply: which layouts count as overlapping, and
// that only loops longer than one interrupt block ask the checker.
#include <atomic>

#include "korvi/interrupt.h"
#include "korvi/ops/reduce.h"
#include "korvi/size_check.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;

static void test_overlap_detection() {
  EXPECT(!view_elements_overlap({4, 6}, {6, 1}));
  EXPECT(!view_elements_overlap({6, 4}, {1, 6}));      // transposed
  EXPECT(!view_elements_overlap({3, 2}, {2, 3}));      // interleaved, all distinct
  EXPECT(!view_elements_overlap({4}, {-1}));
  EXPECT(!view_elements_overlap({1, 5}, {0, 1}));      // stride 0 in an extent of 1
  EXPECT(!view_elements_overlap({0, 5}, {0, 0}));      // no element at all
  EXPECT(view_elements_overlap({2, 3}, {0, 1}));       // broadcast
  EXPECT(view_elements_overlap({3, 3}, {2, 4}));       // interleaved, one shared
  EXPECT(view_elements_overlap({12, 12}, {1, 1}));     // more elements than addresses
  EXPECT(view_elements_overlap({2, 2}, {-3, 3}));
}

static void test_checked_sizes() {
  EXPECT(checked_nbytes(int64_t(1) << 58, 16) == int64_t(1) << 62);
  EXPECT(throws<Error>([] { checked_nbytes(int64_t(1) << 60, 16); }));
  EXPECT(throws<ValueError>([] { shape_numel({int64_t(1) << 32, int64_t(1) << 32}); }));
  EXPECT(u128_to_string(static_cast<unsigned __int128>(1) << 64) == "18446744073709551616");
  EXPECT(throws<IndexError>([] { view_extent({int64_t(1) << 62 | 1}, {int64_t(1) << 62 | 1}, 8, "t"); }));
  EXPECT(throws<ValueError>([] { view_extent({1}, {int64_t(1) << 61}, 8, "t"); }));
  const ViewExtent e = view_extent({3, 4}, {-4, 1}, 8, "t");
  EXPECT(e.lo == -8 && e.hi == 3 && !e.empty);
}

std::atomic<int> g_asked{0};
std::atomic<int> g_stop_after{-1};

static bool counting_checker() {
  const int n = ++g_asked;
  return g_stop_after >= 0 && n > g_stop_after;
}

static void test_interrupt_points() {
  set_interrupt_checker(&counting_checker);
  // One block or less: never asked.
  Tensor small = Tensor::empty({kInterruptBlock}, DType::UInt8, DEV_CPU, false);
  small.fill_(Scalar(int64_t{1}));
  EXPECT(g_asked == 0);
  // Longer: asked between blocks, and a pending interrupt stops the loop.
  Tensor big = Tensor::empty({3 * kInterruptBlock}, DType::UInt8, DEV_CPU, false);
  big.fill_(Scalar(int64_t{2}));
  EXPECT(g_asked == 2);
  g_asked = 0;
  g_stop_after = 0;
  EXPECT(throws<Interrupted>([&] { big.fill_(Scalar(int64_t{3})); }));
  EXPECT(g_asked == 1);
  // A reduction over a broadcast view of 2^62 elements stops as well (a sum
  // folds the broadcast axis instead: one multiplication, never asked).
  Tensor one = Tensor::full({1}, Scalar(1.0), DType::Float64);
  Tensor huge = Tensor::from_storage(one.getStorage(), {int64_t(1) << 62}, {0}, 0, DType::Float64);
  g_asked = 0;
  g_stop_after = 3;
  EXPECT(throws<Interrupted>([&] { mean(huge); }));
  EXPECT(g_asked == 4);
  g_asked = 0;
  EXPECT(sum(huge).item<double>({}) == 4611686018427387904.0);
  EXPECT(g_asked == 0);
  set_interrupt_checker(nullptr);
}

int main() {
  test_overlap_detection();
  test_checked_sizes();
  test_interrupt_points();
  return test_exit_code("test_limits");
}
