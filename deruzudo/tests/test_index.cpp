// Index texts (parser and resolution), block indexing, broadcasting, diagonal
// views and CSR structure checks. Numbers against numpy live in the Python
// tests; these cover what must never touch memory out of range.
#include <cstdio>
#include <string>
#include <vector>

#include "korvi/ops/creation.h"
#include "korvi/ops/elementwise.h"
#include "korvi/ops/index.h"
#include "korvi/ops/linalg.h"
#include "korvi/ops/sparse.h"
#include "korvi/tensor.h"
#include "test_harness.h"
#include "test_tensors.h"

using namespace korvi;
using Texts = std::vector<std::string>;

// Rows with kind 0 expect ValueError and rows with kind 1 expect IndexError, all on a 3x4 tensor.
// For example, "-4" falls below -3 on the first axis, "[0, 3]" reaches past its extent of 3, and
// "[4]" reaches past the second axis's extent of 4.
static void test_texts_refused() {
  Tensor x = iota({3, 4});
  struct Row {
    Texts texts;
    bool nb;
    int kind;  // 0 ValueError, 1 IndexError
  };
  const Row rows[] = {
      {{""}, false, 0},         {{"1.5"}, false, 0},       {{"+1"}, false, 0},        {{"1:2:3:4"}, false, 0},
      {{"::0"}, false, 0},      {{"a"}, false, 0},         {{"[0,1]"}, false, 0},     {{"[0,]"}, true, 0},
      {{"[[0],[1,2]]"}, true, 0}, {{"[0,[1]]"}, true, 0},  {{"[0"}, true, 0},         {{"[0] x"}, true, 0},
      {{"99999999999999999999"}, false, 0},
      {{"3"}, false, 1},        {{"-4"}, false, 1},        {{"0", "4"}, false, 1},    {{"0", "0", "0"}, false, 1},
      {{"...", "..."}, false, 1}, {{"[0, 3]"}, true, 1},   {{":", "[4]"}, true, 1},   {{"[-5]", ":"}, true, 1},
  };
  for (const Row& r : rows) {
    // throws returns false for any other exception type or for no exception, so a row raising the
    // wrong error also fails.
    bool ok = r.kind == 0 ? throws<ValueError>([&] { select_ndim(x, r.texts, r.nb); })
                          : throws<IndexError>([&] { select_ndim(x, r.texts, r.nb); });
    // EXPECT prints only the condition text, so the row's first text is printed to tell failing
    // rows apart.
    if (!ok) std::fprintf(stderr, "texts starting with \"%s\" not refused as expected\n", r.texts[0].c_str());
    EXPECT(ok);
  }
}

// The expected first values treat each element of iota as its flat row-major index. For example,
// {" -1 ", "1:3"} picks x[2, 1:3] with surrounding spaces ignored, giving shape {2, 5} and first
// value 2*20 + 1*5 = 45.
static void test_texts_resolved() {
  Tensor x = iota({3, 4, 5});
  struct Row {
    Texts texts;
    bool nb;
    IntVec shape;
    double first;
  };
  // With "[0, 2]", ":", "[1, 3]" the two arrays pair up into a leading axis of 2, so the first
  // element is x[0, 0, 1] = 1. With "[[1], [2]]" beside "[0, 4]" the arrays broadcast to {2, 2} in
  // place, and the first element is x[0, 1, 0] = 5.
  const Row rows[] = {
      {{}, false, {3, 4, 5}, 0},
      {{"1"}, false, {4, 5}, 20},
      {{" -1 ", "1:3"}, false, {2, 5}, 45},
      {{"...", "2"}, false, {3, 4}, 2},
      {{"None", "::2", "...", "None"}, false, {1, 2, 4, 5, 1}, 0},
      {{"::-1"}, false, {3, 4, 5}, 40},
      {{"10:", ":"}, false, {0, 4, 5}, -1},
      {{"-100:1"}, false, {1, 4, 5}, 0},
      {{"[2, 0]"}, true, {2, 4, 5}, 40},
      {{":", "[[1], [2]]", "[0, 4]"}, true, {3, 2, 2}, 5},   // adjacent arrays stay in place
      {{"[0, 2]", ":", "[1, 3]"}, true, {2, 4}, 1},           // separated arrays go first
      {{"1", ":", "[1, 3]"}, true, {2, 4}, 21},               // an integer counts as an array
      {{"[]"}, true, {0, 4, 5}, -1},
      {{"1"}, true, {4, 5}, 20},                              // copy of a basic selection
  };
  for (const Row& r : rows) {
    Tensor y = select_ndim(x, r.texts, r.nb);
    EXPECT(y.shape() == r.shape);
    // A first value of -1 marks empty results, which have no element to read.
    if (r.first >= 0) EXPECT(y.item<double>(IntVec(r.shape.size(), 0)) == r.first);
  }
  // Basic selections are views, advanced ones copies.
  Tensor v = select_ndim(x, {"1"}, false);
  // Sharing the storage object is how a view is told apart from a copy.
  EXPECT(v.getStorage() == x.getStorage());
  EXPECT(select_ndim(x, {"1"}, true).getStorage() != x.getStorage());
}

// Writes run in index order, so x[1] takes 1, then 2. The gradient scatters with addition, so
// position 1 gathers two ones.
static void test_set_and_grad() {
  Tensor x = zeros({4}, 0, 7);
  set_select_ndim(x, {"[1, 1, 3]"}, arange(1, 4, 1, 0, 7), true);  // repeated 1: last wins
  EXPECT(x.item<double>({1}) == 2 && x.item<double>({3}) == 3 && x.item<double>({0}) == 0);
  Tensor g = select_ndim_grad(x, {"[1, 1, 3]"}, ones({3}, 0, 7), true);  // repeats accumulate
  EXPECT(g.item<double>({1}) == 2 && g.item<double>({3}) == 1 && g.item<double>({0}) == 0);
  Tensor m = zeros({2, 3}, 0, 4);
  // A 0-d source broadcasts over the {2, 2} selection m[:, 1:]. The {3} source on the next line
  // cannot broadcast to it and is refused.
  set_select_ndim(m, {":", "1:"}, full({}, Scalar(int64_t{7}), 0, 4, DType::Int32), false);
  EXPECT(m.item<int32_t>({1, 2}) == 7 && m.item<int32_t>({1, 0}) == 0);
  EXPECT(throws<ValueError>([&] { set_select_ndim(m, {":", "1:"}, ones({3}, 0, 4), false); }));
}

// Each output element takes y[n, j, k] = x[n, idx[j], k].
static void test_block_indexing() {
  // x as [N, M, K] = [2, 3, 2]; pick rows m = 2, 0, 2.
  Tensor x = iota({2, 3, 2});
  Tensor idx = arange(0, 3, 1, 0, 5);
  int64_t* ip = static_cast<int64_t*>(idx.getRawData());
  ip[0] = 2;
  ip[1] = 0;
  // -1 counts from the end of M and resolves to 2, the same row as ip[0]. For example, y[0, 0, 1]
  // = x[0, 2, 1] = 5.
  ip[2] = -1;
  Tensor y = adv_indexing(x, 2, 3, 2, {3}, {1}, idx, {2, 3, 2});
  EXPECT(y.item<double>({0, 0, 1}) == 5 && y.item<double>({0, 1, 0}) == 0 && y.item<double>({1, 2, 1}) == 11);
  Tensor g = adv_indexing_grad(ones({2, 3, 2}, 0, 7), 2, 3, 2, {3}, {1}, idx, {2, 3, 2});
  EXPECT(g.item<double>({0, 2, 0}) == 2 && g.item<double>({0, 1, 0}) == 0 && g.item<double>({1, 0, 1}) == 1);
  // Rows 2 and 0 become -1 in both blocks, while row 1 keeps values such as x[1, 1, 1] = 9.
  set_adv_indexing(x, 2, 3, 2, {3}, {1}, idx, full({}, Scalar(-1.0), 0, 7, DType::Float64));
  EXPECT(x.item<double>({1, 2, 1}) == -1 && x.item<double>({1, 1, 1}) == 9);
  // Each tuple's value gradient reads the upstream at its target row.
  Tensor vg = set_adv_indexing_grad(iota({2, 3, 2}), 2, 3, 2, {3}, {1}, idx, {2, 3, 2});
  // Tuple 0 writes row 2 first, tuple 2 overwrites it: only tuple 2 keeps a gradient.
  EXPECT(vg.item<double>({0, 0, 0}) == 0 && vg.item<double>({0, 2, 0}) == 4 && vg.item<double>({1, 1, 1}) == 7);
  // An output shape of {1} sums every surviving value gradient: rows 2 and 0 of both blocks of the
  // upstream.
  Tensor sum = set_adv_indexing_grad(iota({2, 3, 2}), 2, 3, 2, {3}, {1}, idx, {1});
  EXPECT(sum.item<double>({0}) == 4 + 5 + 0 + 1 + 10 + 11 + 6 + 7);

  struct Bad {
    int64_t N, M, K;
    IntVec mshape, strides;
    int64_t idx0;
    IntVec out;
    int kind;  // 0 ValueError, 1 IndexError
  };
  const Bad bad[] = {
      {2, 3, 2, {3}, {1}, 3, {2, 3, 2}, 1},   // index beyond its extent
      {2, 3, 2, {3}, {1}, -4, {2, 3, 2}, 1},
      {2, 3, 2, {3}, {2}, 2, {2, 3, 2}, 1},   // stride reaches past M
      {2, 3, 2, {4}, {1}, 0, {2, 3, 2}, 0},   // mshape does not hold M
      {2, 4, 2, {4}, {1}, 0, {2, 3, 2}, 0},   // x is not [N, M, K]
      {2, 3, 2, {3}, {1}, 0, {5}, 0},         // output shape of the wrong size
      {-1, 3, 2, {3}, {1}, 0, {2, 3, 2}, 0},
      {2, 3, 2, {3}, {1, 1}, 0, {2, 3, 2}, 0},
  };
  // Each case starts from a fresh x and a copy of idx with only the first index replaced. 3 and -4
  // lie outside -3..2 for M = 3.
  for (const Bad& b : bad) {
    Tensor xx = iota({2, 3, 2});
    Tensor i2 = idx.clone_raii();
    static_cast<int64_t*>(i2.getRawData())[0] = b.idx0;
    auto call = [&] { adv_indexing(xx, b.N, b.M, b.K, b.mshape, b.strides, i2, b.out); };
    EXPECT(b.kind == 0 ? throws<ValueError>(call) : throws<IndexError>(call));
  }
  EXPECT(throws<TypeError>([&] { adv_indexing(x, 2, 3, 2, {3}, {1}, ones({3}, 0, 6), {2, 3, 2}); }));
}

// With offset 1 on 3x4, the diagonal is x[0,1], x[1,2], x[2,3], ending at 11. Offsets of 5 or -5
// lie beyond the matrix and give empty results rather than errors.
static void test_views_and_pow() {
  Tensor x = iota({3, 4});
  Tensor d = diagonal(x, 1, 0, 1);
  EXPECT((d.shape() == IntVec{3}) && d.item<double>({2}) == 11);
  EXPECT(diagonal(x, 5, 0, 1).shape() == IntVec{0});
  EXPECT(diagonal(x, -5, 1, 0).shape() == IntVec{0});
  EXPECT(throws<ValueError>([&] { diagonal(iota({3}), 0, 0, 1); }));
  EXPECT(throws<IndexError>([&] { diagonal(x, 0, 0, 2); }));
  EXPECT(throws<ValueError>([&] { diagonal(x, 0, 1, -1); }));
  // The {4} operand gains a leading axis with stride 0 to reach {3, 4}.
  auto bc = broadcast(iota({3, 1}), iota({4}));
  EXPECT(bc[0].shape() == (IntVec{3, 4}) && bc[1].strides() == (IntVec{0, 1}));
  EXPECT(throws<ValueError>([&] { broadcast_to(x, {4, 4}); }));
  // 3**41 exceeds the int64 range, and the product wraps modulo 2**64.
  Tensor p = element_pow(full({2}, Scalar(int64_t{3}), 0, 5, DType::Int64), full({2}, Scalar(int64_t{41}), 0, 5, DType::Int64));
  EXPECT(p.item<int64_t>({0}) == -420491770248316829LL);  // 3**41 wraps like numpy
  EXPECT(throws<ValueError>([&] { element_pow(ones({2}, 0, 4), full({2}, Scalar(int64_t{-1}), 0, 4, DType::Int32)); }));
}

// Zeroing element 5 leaves 10 nonzeros out of 12 (element 0 is already zero), so the third member
// holds 10 values.
static void test_csr_checked() {
  Tensor dense = iota({3, 4});
  static_cast<double*>(dense.getRawData())[5] = 0;
  Tensor csr = dense_to_csr(dense);
  EXPECT(csr.is_csr() && csr.meta()->csr_members.size() == 3);
  EXPECT(csr.meta()->csr_members[2]->numel() == 10);
  Tensor back = csr_to_dense(csr);
  EXPECT(back.item<double>({2, 3}) == 11 && back.item<double>({1, 1}) == 0);
  // A member changed by its holder: the readers notice before indexing.
  Tensor col = *csr.meta()->csr_members[1];
  // Column 4 is past the last column of a 4-column matrix.
  static_cast<int64_t*>(col.getRawData())[0] = 4;
  EXPECT(throws<IndexError>([&] { csr_to_dense(csr); }));
  EXPECT(throws<IndexError>([&] { dense_sparse_matmul(iota({2, 3}), csr, 0, 0); }));
  // The column is restored so that only the corrupted row pointer causes the next refusal.
  static_cast<int64_t*>(col.getRawData())[0] = 1;
  Tensor crow = *csr.meta()->csr_members[0];
  static_cast<int64_t*>(crow.getRawData())[1] = 99;
  EXPECT(throws<ValueError>([&] { csr_to_dense(csr); }));
  // Dense kernels refuse a CSR tensor instead of reading its placeholder.
  EXPECT(throws<ValueError>([&] { Tensor c = dense_to_csr(dense); c.clone_raii(); }));
}

// Every test runs even after failures, because EXPECT only counts them. The exit code is nonzero
// if any were counted.
int main() {
  test_texts_refused();
  test_texts_resolved();
  test_set_and_grad();
  test_block_indexing();
  test_views_and_pow();
  test_csr_checked();
  return test_exit_code("test_index");
}
