// Masks, comparisons, sorting and the random generator: the checks on outside
// extents, NaN placement and tie order, and determinism of the random fills.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "korvi/ops/logic.h"
#include "korvi/ops/random.h"
#include "korvi/ops/shape.h"
#include "korvi/parallel.h"
#include "korvi/tensor.h"
#include "test_harness.h"
#include "test_tensors.h"

using namespace korvi;

// The mask has shape (3) against t's (2, 3), so it broadcasts over both rows and picks columns 0
// and 2 of each, in row-major order: 0, 2, 3, 5.
static void test_masks() {
  Tensor t = from<float>({2, 3}, {0, 1, 2, 3, 4, 5});
  Tensor m = from<uint8_t>({3}, {1, 0, 1}).to_dtype_raii(DType::Bool);  // broadcast over rows
  EXPECT(values<float>(bool_mask_select(t, m)) == (std::vector<float>{0, 2, 3, 5}));
  // The transposed t is (3, 2) [[0,3],[1,4],[2,5]] and the transposed mask is [[1,0],[1,0],[0,1]],
  // so selection follows the view's logical order and gives 0, 1, 5, not t's memory order.
  EXPECT(values<float>(bool_mask_select(transpose(t), transpose(from<uint8_t>({2, 3}, {1, 1, 0, 0, 0, 1}).to_dtype_raii(DType::Bool)))) ==
         (std::vector<float>{0, 1, 5}));
  // float64 values go into the float32 target, filling the four selected places in the same order
  // a select reads them.
  bool_mask_select_set(t, m, from<double>({4}, {10, 20, 30, 40}));
  EXPECT(values<float>(t) == (std::vector<float>{10, 1, 20, 30, 4, 40}));
  // A 0-d int32 value broadcasts to every selected place.
  bool_mask_select_set(t, m, Tensor::full({}, Scalar(7), DType::Int32));
  EXPECT(values<float>(t) == (std::vector<float>{7, 1, 7, 7, 4, 7}));
  // A strided target: the transposed view writes through to t.
  Tensor tt = transpose(t);  // (3, 2)
  // In t's terms this mask picks t[1,0] (tt[0,1]) and t[0,2] (tt[2,0]), so -1 lands at t[1,0] and
  // -2 at t[0,2].
  Tensor mt = from<uint8_t>({3, 2}, {0, 1, 0, 0, 1, 0}).to_dtype_raii(DType::Bool);
  bool_mask_select_set(tt, mt, from<float>({2}, {-1, -2}));
  EXPECT(values<float>(t) == (std::vector<float>{7, 1, -2, -1, 4, 7}));
  // Wrong counts, dtypes and shapes raise and leave t alone.
  EXPECT(throws<ValueError>([&] { bool_mask_select_set(t, m, from<float>({3}, {1, 2, 3})); }));
  // The mask selects four places, so three or five values are both rejected.
  EXPECT(throws<ValueError>([&] { bool_mask_select_set(t, m, from<float>({5}, {1, 2, 3, 4, 5})); }));
  EXPECT(throws<TypeError>([&] { bool_mask_select(t, from<float>({3}, {1, 0, 1})); }));
  // A (2) mask cannot broadcast against t's trailing extent of 3.
  EXPECT(throws<ValueError>([&] { bool_mask_select(t, Tensor::full({2}, Scalar(true), DType::Bool)); }));
  EXPECT(throws<ValueError>([&] { bool_mask_select(t, Tensor::full({1, 2, 3}, Scalar(true), DType::Bool)); }));
  EXPECT(values<float>(t) == (std::vector<float>{7, 1, -2, -1, 4, 7}));
  // Values that alias the target are read before anything is written.
  Tensor a = from<float>({4}, {1, 2, 3, 4});
  // The values are a[0..2] seen through a view of a. Writing in place without reading first would
  // copy a[1] = 1 onward and give 1, 1, 1, 1. Reading first gives 1, 1, 2, 3.
  bool_mask_select_set(a, from<uint8_t>({4}, {0, 1, 1, 1}).to_dtype_raii(DType::Bool),
                       as_strided(a, {3}, {1}, 0));
  EXPECT(values<float>(a) == (std::vector<float>{1, 1, 2, 3}));
}

static void test_compare_and_logic() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Tensor a = from<double>({2, 1}, {1, nan});
  Tensor b = from<int32_t>({3}, {0, 1, 2});
  // a (2, 1) against b (3) broadcasts to (2, 3). Every comparison with the NaN row is false,
  // except not_equal, where it is true.
  Tensor g = greater(a, b);
  EXPECT(g.shape() == (IntVec{2, 3}) && g.dtype() == DType::Bool);
  EXPECT(values<bool>(g) == (std::vector<bool>{true, false, false, false, false, false}));
  EXPECT(values<bool>(not_equal(a, b)) == (std::vector<bool>{true, false, true, true, true, true}));
  EXPECT(values<bool>(less_equal(a, b)) == (std::vector<bool>{false, true, true, false, false, false}));
  // uint8 255 against int8 -1: compared in int16, not wrapped.
  EXPECT(values<bool>(greater(from<uint8_t>({1}, {255}), from<int8_t>({1}, {-1}))) == std::vector<bool>{true});
  // A complex64 tensor and a complex128 tensor can be tested for equality, but ordering complex
  // values raises TypeError.
  Tensor c = Tensor::full({2}, Scalar(std::complex<double>(1, 2)), DType::Complex64);
  EXPECT(values<bool>(equal(c, Tensor::full({1}, Scalar(std::complex<double>(1, 2)), DType::Complex128))) ==
         (std::vector<bool>{true, true}));
  EXPECT(throws<TypeError>([&] { less(c, c); }));
  EXPECT(throws<ValueError>([&] { equal(from<float>({2}, {1, 2}), from<float>({3}, {1, 2, 3})); }));
  // -1 & 3 = 3 and 6 & 3 = 2. The uint8 operand broadcasts, and the result stays int32.
  EXPECT(values<int32_t>(bitwise_and(from<int32_t>({2}, {6, -1}), from<uint8_t>({1}, {3}))) ==
         (std::vector<int32_t>{2, 3}));
  EXPECT(throws<TypeError>([&] { bitwise_and(a, a); }));
  // Any nonzero value counts as true, NaN included, so NaN xor 1 is false.
  EXPECT(values<bool>(logical_xor(from<float>({3}, {0, 2, float(nan)}), from<int8_t>({1}, {1}))) ==
         (std::vector<bool>{true, false, false}));
  EXPECT(values<bool>(logical_not(c)) == (std::vector<bool>{false, false}));
  // On an empty tensor, all is true and any is false.
  EXPECT(all(Tensor::empty({0}, DType::Float32)) && !any(Tensor::empty({0}, DType::Float32)));
  EXPECT(any(from<double>({2}, {0, nan})) && !all(from<int16_t>({2}, {3, 0})));
}

static void test_sort() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor t = from<float>({6}, {3, nan, -1, 3, -0.0f, 0.0f});
  // Ascending: NaN last; stable keeps -0.0 before 0.0 and the two 3s in order.
  EXPECT(values<int64_t>(argsort(t, 0, false, true)) == (std::vector<int64_t>{2, 4, 5, 0, 3, 1}));
  // Descending: NaN first; ties still in their original order.
  EXPECT(values<int64_t>(argsort(t, -1, true, true)) == (std::vector<int64_t>{1, 0, 3, 4, 5, 2}));
  // Without stability only the values are checked, not which of the equal elements comes first.
  std::vector<float> s = values<float>(sort(t, 0, false, false));
  EXPECT(s[0] == -1 && s[3] == 3 && s[4] == 3 && std::isnan(s[5]));
  // Along axis 0 of a transposed view.
  Tensor m = transpose(from<int32_t>({2, 3}, {5, 1, 4, 2, 6, 0}));  // (3, 2): rows (5,2) (1,6) (4,0)
  // Each column is sorted on its own: (5,1,4) becomes (1,4,5) and (2,6,0) becomes (0,2,6), which
  // read back row-major as 1,0,4,2,5,6.
  EXPECT(values<int32_t>(sort(m, 0, false, true)) == (std::vector<int32_t>{1, 0, 4, 2, 5, 6}));
  EXPECT(values<int64_t>(argsort(m, 1, true, true)) == (std::vector<int64_t>{0, 1, 1, 0, 0, 1}));
  // Axis 2 is out of range for a 2-D view.
  EXPECT(throws<IndexError>([&] { sort(m, 2, false, true); }));
  EXPECT(throws<TypeError>([&] { sort(Tensor::empty({2}, DType::Complex64), 0, false, true); }));
  // A 0-d tensor takes axis 0 and stays 0-d.
  EXPECT(sort(Tensor::full({}, Scalar(2), DType::Int8), 0, false, true).ndim() == 0);
}

static void test_random() {
  Tensor a = Tensor::empty({1000, 37}, DType::Float32);
  set_random_seed(123);
  EXPECT(get_random_seed() == 123);
  fill_rand_uniform_withbound_(a, -2.0, 3.0);
  const std::vector<float> first = values<float>(a);
  // The same seed gives the same values, also with one thread and through a
  // strided target.
  const int threads = get_num_threads();
  set_num_threads(1);
  set_random_seed(123);
  Tensor b = Tensor::empty({37, 1000}, DType::Float32);
  Tensor bt = transpose(b);
  // The transposed (37, 1000) buffer has the same logical shape as a. Equal values mean the draws
  // follow the logical index, whatever the layout or thread count.
  fill_rand_uniform_withbound_(bt, -2.0, 3.0);
  set_num_threads(threads);
  EXPECT(values<float>(bt) == first);
  fill_rand_uniform_withbound_(bt, -2.0, 3.0);
  EXPECT(values<float>(bt) != first);  // the sequence moves on
  double lo = 1e9, hi = -1e9;
  for (float v : first) {
    lo = std::min<double>(lo, v);
    hi = std::max<double>(hi, v);
  }
  // With 37000 draws, the extremes must come near both ends of [-2, 3) without reaching 3.
  EXPECT(lo >= -2.0 && hi < 3.0 && lo < -1.99 && hi > 2.99);
  // A bound that float32 rounding would reach is still excluded.
  Tensor narrow = Tensor::empty({100000}, DType::Float32);
  fill_rand_uniform_withbound_(narrow, 1.0, 1.0000001);
  for (float v : values<float>(narrow)) EXPECT(v >= 1.0f && double(v) < 1.0000001);
  // Each of these argument sets raises ValueError: low above high, a negative second parameter, a
  // probability over 1, and an infinite bound.
  EXPECT(throws<ValueError>([&] { fill_rand_uniform_withbound_(a, 2.0, 1.0); }));
  EXPECT(throws<ValueError>([&] { fill_rand_normal_(a, 0.0, -1.0, false); }));
  EXPECT(throws<ValueError>([&] { fill_rand_binary_(a, 1.5); }));
  EXPECT(throws<ValueError>([&] { fill_rand_uniform_(a, std::numeric_limits<double>::infinity()); }));
}

int main() {
  test_masks();
  test_compare_and_logic();
  test_sort();
  test_random();
  return test_exit_code("test_logic");
}
