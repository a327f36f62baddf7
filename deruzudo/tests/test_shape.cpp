// Shape and view operations: values in C order, storage sharing, and the
// bounds checks of views made from outside extents.
#include <cstdio>
#include <vector>

#include "korvi/ops/shape.h"
#include "korvi/tensor.h"
#include "test_harness.h"
#include "test_tensors.h"

using namespace korvi;

// Each row builds an iota tensor and takes a permuted view of it. The row then checks four things:
// reshape keeps the C-order values; it shares the base's storage exactly when the row is marked
// viewable; view either matches it or throws ValueError; and reshape_ rewrites the handle in
// place.
static void test_reshape_and_view() {
  struct Row {
    IntVec shape;
    IntVec perm;  // applied (as a view) before reshaping
    IntVec target;
    bool viewable;
  };
  // Worked cases: {4,-1,2} on 24 elements infers 24/(4*2)=3. Perm {1,0,2} gives a (3,2,4) view, so
  // {6,4} must merge two axes whose memory order is swapped and copies, while {3,2,2,2} only
  // splits the contiguous last axis and stays a view.
  const Row rows[] = {
      {{2, 3, 4}, {0, 1, 2}, {6, 4}, true},    {{2, 3, 4}, {0, 1, 2}, {-1}, true},
      {{2, 3, 4}, {0, 1, 2}, {4, -1, 2}, true}, {{2, 3, 4}, {1, 0, 2}, {6, 4}, false},
      {{2, 3, 4}, {1, 0, 2}, {3, 2, 2, 2}, true}, {{2, 3, 4}, {0, 2, 1}, {2, 12}, false},
      {{2, 3, 4}, {2, 1, 0}, {4, 3, 2, 1}, true}, {{1, 5}, {1, 0}, {5}, true},
      {{3, 1, 4}, {0, 1, 2}, {1, 3, 4, 1}, true}, {{0, 3}, {1, 0}, {0, 5}, true},
  };
  for (const Row& r : rows) {
    Tensor base = iota(r.shape);
    Tensor src = transpose(base, r.perm);
    // Taken before any reshape, because reshape_ below changes src itself.
    const std::vector<double> want = values<double>(src);
    Tensor re = reshape(src, r.target);
    EXPECT(values<double>(re) == want);
    EXPECT((re.getStorage() == base.getStorage()) == r.viewable);
    if (r.viewable) {
      Tensor v = view(src, r.target);
      EXPECT(values<double>(v) == want && v.getStorage() == base.getStorage());
    } else {
      EXPECT(throws<ValueError>([&] { view(src, r.target); }));
    }
    // In place: the same handle now has the new shape and the same values.
    Tensor inplace = src;
    // Runs last in the loop because it changes src's shape, which the reshape and view above still
    // read.
    reshape_(inplace, r.target);
    EXPECT(src.shape() == re.shape());  // copies of a Tensor share metadata
    EXPECT(values<double>(src) == want);
  }
  // For a 2x3 tensor, 6 elements cannot fill 4x2, two -1 extents are ambiguous, and negative
  // extents other than -1 are refused.
  Tensor t = iota({2, 3});
  EXPECT(throws<ValueError>([&] { reshape(t, {4, 2}); }));
  EXPECT(throws<ValueError>([&] { reshape(t, {-1, -1}); }));
  EXPECT(throws<ValueError>([&] { view(t, {-2, -3}); }));
  EXPECT(throws<ValueError>([&] { reshape_(t, {7}); }));
  EXPECT(t.shape() == (IntVec{2, 3}));
  // flatten merges axes start through end inclusive, counting negatives from the end: axes 1..2 of
  // (2,3,4) give 3*4=12 and axes 0..1 give 2*3=6. A 0-d tensor flattens to one element, and start
  // after end is refused.
  EXPECT(flatten(iota({2, 3, 4}), 1, -1).shape() == (IntVec{2, 12}));
  EXPECT(flatten(iota({2, 3, 4}), 0, 1).shape() == (IntVec{6, 4}));
  EXPECT(flatten(Tensor::full({}, Scalar(1.0), DType::Float64), 0, -1).shape() == IntVec{1});
  EXPECT(throws<ValueError>([&] { flatten(t, 1, 0); }));
}

static void test_views_share_and_check() {
  Tensor t = iota({3, 4});
  // Without an axis list transpose reverses the axes; iota holds the flat index, so tr(3,1) is
  // t(1,3)=1*4+3=7.
  Tensor tr = transpose(t);
  EXPECT(tr.shape() == (IntVec{4, 3}) && tr.getStorage() == t.getStorage());
  EXPECT(tr.item<double>({3, 1}) == 7.0);
  Tensor sw = swapaxis(t, 0, -1);
  EXPECT(sw.item<double>({3, 1}) == 7.0 && sw.getStorage() == t.getStorage());
  Tensor pe = permute(t, {1, 0});
  // Unlike transpose and swapaxis, permute is expected to return a fresh contiguous copy.
  EXPECT(pe.item<double>({3, 1}) == 7.0 && pe.getStorage() != t.getStorage() && pe.is_contiguous());
  EXPECT(throws<ValueError>([&] { transpose(t, {0, 0}); }));
  EXPECT(throws<ValueError>([&] { transpose(t, {0}); }));
  EXPECT(throws<IndexError>([&] { swapaxis(t, 0, 2); }));

  // as_strided: inside the storage is fine, one element past it is not.
  Tensor a = as_strided(t, {2, 2}, {4, 1}, 6);
  EXPECT(a.item<double>({1, 1}) == 11.0 && a.getStorage() == t.getStorage());
  EXPECT(throws<IndexError>([&] { as_strided(t, {2, 2}, {4, 1}, 7); }));
  // Thirteen unit steps reach index 12, and a negative stride reaches index -1, so both are
  // refused.
  EXPECT(throws<IndexError>([&] { as_strided(t, {13}, {1}, 0); }));
  EXPECT(throws<IndexError>([&] { as_strided(t, {2}, {-1}, 0); }));
  EXPECT(throws<ValueError>([&] { as_strided(t, {2}, {1, 1}, 0); }));
  EXPECT(throws<ValueError>([&] { as_strided(t, {-2}, {1}, 0); }));
  EXPECT(throws<ValueError>([&] { as_strided(t, {2}, {1}, -1); }));
  // The far element is at (INT64_MAX/2) + (INT64_MAX/2 - 1), still inside int64 but far past the
  // storage.
  EXPECT(throws<IndexError>([&] { as_strided(t, {2, INT64_MAX / 2}, {INT64_MAX / 2, 1}, 0); }));
  // With a zero extent no element is addressed, so any strides pass.
  EXPECT(as_strided(t, {0, 100}, {1000, 1000}, 0).numel() == 0);

  Tensor u = iota({3, 1, 4, 1});
  // Without an axis, every extent-1 axis goes. Given axes are dropped only if their extent is 1,
  // and naming one axis twice is refused.
  EXPECT(squeeze(u).shape() == (IntVec{3, 4}));
  EXPECT(squeeze(u, 1).shape() == (IntVec{3, 4, 1}));
  EXPECT(squeeze(u, 0).shape() == u.shape());  // not of extent 1: stays
  EXPECT(squeeze(u, IntVec{1, -1}).shape() == (IntVec{3, 4}));
  EXPECT(throws<ValueError>([&] { squeeze(u, IntVec{1, 1}); }));
  // unsqueeze takes positions 0..ndim, with -1 meaning the end; for a 2-D tensor 3 is out of
  // range.
  EXPECT(unsqueeze(t, 0).shape() == (IntVec{1, 3, 4}));
  EXPECT(unsqueeze(t, -1).shape() == (IntVec{3, 4, 1}));
  EXPECT(unsqueeze(t, 2).shape() == (IntVec{3, 4, 1}));
  EXPECT(throws<IndexError>([&] { unsqueeze(t, 3); }));
  EXPECT(unsqueeze(t, 1).getStorage() == t.getStorage());
}

// For the 3x4 matrices j-i runs from -2 to 3, so k from -3 to 4 covers both the all-kept and
// all-zeroed ends of triu and tril, each matrix of the batch taken separately.
static void test_triangles_trace_nonzero() {
  Tensor t = iota({2, 3, 4});
  for (int64_t k = -3; k <= 4; ++k) {
    Tensor up = triu(t, k), lo = tril(t, k);
    bool ok = true;
    for (int64_t b = 0; b < 2; ++b)
      for (int64_t i = 0; i < 3; ++i)
        for (int64_t j = 0; j < 4; ++j) {
          const double v = t.item<double>({b, i, j});
          ok = ok && up.item<double>({b, i, j}) == (j - i >= k ? v : 0.0);
          ok = ok && lo.item<double>({b, i, j}) == (j - i <= k ? v : 0.0);
        }
    EXPECT(ok);
  }
  EXPECT(throws<ValueError>([&] { triu(iota({3}), 0); }));

  Tensor m = iota({3, 4});
  // trace(m, k) sums m(i, i+k): k=1 gives 1+6+11, k=-2 gives only m(2,0)=8, and offsets past the
  // columns (4) or rows (-3) give 0.
  EXPECT(trace(m, 0).item<double>({}) == 0 + 5 + 10);
  EXPECT(trace(m, 1).item<double>({}) == 1 + 6 + 11);
  EXPECT(trace(m, -2).item<double>({}) == 8);
  EXPECT(trace(m, 4).item<double>({}) == 0);
  EXPECT(trace(m, -3).item<double>({}) == 0);
  // The 4x3 transpose holds m(j,i) at (i,j); offset 1 reaches (0,1)=m(1,0)=4 and (1,2)=m(2,1)=9
  // before running out of columns.
  EXPECT(trace(transpose(m), 1).item<double>({}) == 4 + 9);
  EXPECT(throws<ValueError>([&] { trace(t, 0); }));
  // trace_grad places the one-element gradient on diagonal k of a zero matrix of the given shape;
  // offset 1 in 3x4 fills (0,1), (1,2) and (2,3).
  Tensor g = trace_grad(Tensor::full({}, Scalar(2.5), DType::Float32), {3, 4}, 1);
  EXPECT(g.item<float>({0, 1}) == 2.5f && g.item<float>({2, 3}) == 2.5f && g.item<float>({1, 1}) == 0.0f);
  EXPECT(trace_grad(Tensor::full({1, 1}, Scalar(1.0), DType::Float64), {3, 3}, -1).item<double>({2, 1}) == 1.0);
  EXPECT(trace_grad(Tensor::full({1}, Scalar(1.0), DType::Float64), {2, 2}, 5).item<double>({0, 1}) == 0.0);
  // A gradient of more than one element, a shape that is not 2-D, or a negative extent is refused.
  EXPECT(throws<ValueError>([&] { trace_grad(Tensor::full({2}, Scalar(1.0), DType::Float64), {2, 2}, 0); }));
  EXPECT(throws<ValueError>([&] { trace_grad(Tensor::full({1}, Scalar(1.0), DType::Float64), {2}, 0); }));
  EXPECT(throws<ValueError>([&] { trace_grad(Tensor::full({1}, Scalar(1.0), DType::Float64), {2, -2}, 0); }));

  Tensor z = Tensor::full({2, 3}, Scalar(0.0), DType::Float32);
  // Raw writes go in memory order: flat 1 is (0,1) and flat 5 is (1,2) of the 2x3 tensor.
  static_cast<float*>(z.getRawData())[1] = 1.0f;
  static_cast<float*>(z.getRawData())[5] = -2.0f;
  // nonzero follows the logical order of its input, not the memory order, with one Int64 row of
  // coordinates per nonzero element.
  Tensor nz = nonzero(transpose(z));  // logical (3, 2): (1, 0) and (2, 1)
  EXPECT(nz.shape() == (IntVec{2, 2}) && nz.dtype() == DType::Int64);
  EXPECT(nz.item<int64_t>({0, 0}) == 1 && nz.item<int64_t>({0, 1}) == 0);
  EXPECT(nz.item<int64_t>({1, 0}) == 2 && nz.item<int64_t>({1, 1}) == 1);
  // A 0-d tensor yields one row with no coordinates, and an all-zero 1-D tensor yields zero rows
  // of one coordinate.
  EXPECT(nonzero(Tensor::full({}, Scalar(3), DType::Int32)).shape() == (IntVec{1, 0}));
  EXPECT(nonzero(Tensor::full({4}, Scalar(0), DType::Int32)).shape() == (IntVec{0, 1}));
}

int main() {
  test_reshape_and_view();
  test_views_share_and_check();
  test_triangles_trace_nonzero();
  return test_exit_code("test_shape");
}
