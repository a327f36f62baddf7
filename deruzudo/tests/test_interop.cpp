// Tensors from and to foreign memory: layout tests, strided reads of foreign
// blocks (with and without casts), writes into foreign buffers fenced by guard
// bytes, the checks of pickled states, and device choice for host data.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvi/ops/interop.h"
#include "test_harness.h"
#include "test_tensors.h"

using namespace korvi;

static IntVec scaled_for_test(IntVec strides) {
  for (auto& s : strides) s *= 8;
  return strides;
}

static void test_layout_predicates() {
  struct Row {
    IntVec shape, strides;
    bool c, f, dense;
  };
  const Row rows[] = {
      {{2, 3}, {3, 1}, true, false, true},
      {{2, 3}, {1, 2}, false, true, true},
      {{2, 1, 3}, {3, 99, 1}, true, false, true},  // extents of 1 never matter
      {{2, 3}, {6, 1}, false, false, false},       // gap between rows
      {{2, 3}, {3, -1}, false, false, false},      // negative stride
      {{2, 3}, {0, 1}, false, false, false},       // broadcast
      {{0, 3}, {7, -5}, true, true, true},         // no elements
      {{}, {}, true, true, true},                  // 0-d
      {{4, 2, 3}, {1, 12, 4}, false, false, true}, // a permutation of a dense block
      {{2, 2}, {1, 1}, false, false, false},       // overlapping
  };
  for (const Row& r : rows) {
    EXPECT(is_c_contiguous(r.shape, r.strides) == r.c);
    EXPECT(is_f_contiguous(r.shape, r.strides) == r.f);
    EXPECT(is_dense_block(r.shape, scaled_for_test(r.strides), 8) == r.dense);
  }
  EXPECT(!is_dense_block({2, 3}, {12, 4}, 8));  // strides not a multiple of the item size
}

// Foreign blocks over one buffer of doubles 0..23, by byte strides and offset.
static void test_from_foreign_layouts() {
  std::vector<double> buf(24);
  for (int i = 0; i < 24; ++i) buf[i] = i;
  struct Row {
    const char* name;
    int64_t first;  // element index of the block's first element
    IntVec shape, byte_strides, want_strides;
    std::vector<double> want;
  };
  const Row rows[] = {
      {"row-major", 0, {2, 3}, {24, 8}, {3, 1}, {0, 1, 2, 3, 4, 5}},
      {"column-major", 0, {2, 3}, {8, 16}, {1, 2}, {0, 2, 4, 1, 3, 5}},
      {"gaps", 1, {2, 2}, {96, 16}, {2, 1}, {1, 3, 13, 15}},
      {"negative", 23, {2, 3}, {-96, -8}, {3, 1}, {23, 22, 21, 11, 10, 9}},
      {"broadcast", 4, {2, 3}, {0, 8}, {3, 1}, {4, 5, 6, 4, 5, 6}},
      {"0-d", 7, {}, {}, {}, {7}},
  };
  for (const Row& r : rows) {
    ForeignBlock b{buf.data() + r.first, r.shape, r.byte_strides, DType::Float64};
    Tensor t = tensor_from_foreign(b, -1, 0);
    EXPECT(t.shape() == r.shape);
    EXPECT(t.strides() == r.want_strides);
    EXPECT(values<double>(t) == r.want);
    EXPECT(t.device() == DEV_CPU && t.dtype() == DType::Float64);
    // The same block cast to float32 and back gives the same values.
    Tensor f = tensor_from_foreign(b, static_cast<int64_t>(DType::Float32), 0);
    EXPECT(f.dtype() == DType::Float32);
    EXPECT(values<double>(f.to_dtype_raii(DType::Float64)) == r.want);
  }
}

// Blocks that end exactly where a page without access begins: any read past
// the block's last byte (or before its first) would fault.
static void test_from_foreign_reads_only_the_block() {
  const long page = sysconf(_SC_PAGESIZE);
  char* map = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  EXPECT(map != MAP_FAILED);
  if (map == MAP_FAILED) return;
  mprotect(map, page, PROT_NONE);
  mprotect(map + 2 * page, page, PROT_NONE);
  double* vals = reinterpret_cast<double*>(map + 2 * page) - 6;  // the last six doubles of the open page
  for (int i = 0; i < 6; ++i) vals[i] = i;
  struct Row {
    double* first;
    IntVec shape, byte_strides;
    std::vector<double> want;
  };
  const Row rows[] = {
      {vals + 5, {6}, {-8}, {5, 4, 3, 2, 1, 0}},  // starts at the very last element
      {vals + 5, {2, 3}, {-24, -8}, {5, 4, 3, 2, 1, 0}},
      {vals, {2, 2}, {24, 16}, {0, 2, 3, 5}},  // gaps, ending at the last element
      {vals + 5, {3, 2}, {-16, 0}, {5, 5, 3, 3, 1, 1}},  // broadcast and reversed
  };
  for (const Row& r : rows) {
    for (int64_t dtype : {int64_t{-1}, int64_t{6}}) {
      ForeignBlock b{r.first, r.shape, r.byte_strides, DType::Float64};
      Tensor t = tensor_from_foreign(b, dtype, 0).to_dtype_raii(DType::Float64);
      EXPECT(values<double>(t) == r.want);
    }
  }
  munmap(map, 3 * page);
}

static void test_from_foreign_misaligned() {
  // Doubles at odd addresses and with a 9-byte stride (a field of a packed record).
  std::vector<unsigned char> raw(9 * 4 + 1);
  for (int i = 0; i < 4; ++i) {
    const double v = 1.5 * i;
    std::memcpy(raw.data() + 1 + 9 * i, &v, sizeof v);
  }
  ForeignBlock b{raw.data() + 1, {4}, {9}, DType::Float64};
  for (int64_t dtype : {int64_t{-1}, int64_t{6}, int64_t{9}}) {
    Tensor t = tensor_from_foreign(b, dtype, 0).to_dtype_raii(DType::Float64);
    EXPECT((values<double>(t) == std::vector<double>{0, 1.5, 3, 4.5}));
  }
}

static void test_from_foreign_empty_and_devices() {
  ForeignBlock empty{nullptr, {0, 3}, {24, 8}, DType::Float64};
  Tensor t = tensor_from_foreign(empty, -1, 0);
  EXPECT(t.shape() == (IntVec{0, 3}) && t.numel() == 0 && t.strides() == (IntVec{3, 1}));
  struct Row {
    int64_t requested, want;
  };
  for (Row r : {Row{0, 0}, Row{1, 1}, Row{999, 0}, Row{-5, 0}, Row{2, 0}}) EXPECT(host_array_device(r.requested) == r.want);
  EXPECT(throws<Error>([] { host_array_device(1000); }));
  EXPECT(throws<ValueError>([] { host_array_device(1008); }));
  double one = 1;
  ForeignBlock b{&one, {1}, {8}, DType::Float64};
  EXPECT(tensor_from_foreign(b, -1, 1).device() == DEV_CPU_PinnedMemory);
  EXPECT(throws<Error>([&] { tensor_from_foreign(b, -1, 1000); }));
  testing::set_simulated_gpu_count(1);
  EXPECT(tensor_from_foreign(b, 6, 1000).device() == 1000);
  testing::set_simulated_gpu_count(0);
  EXPECT(throws<ValueError>([&] { tensor_from_foreign(b, 11, 0); }));
  ForeignBlock mismatched{&one, {1, 1}, {8}, DType::Float64};
  EXPECT(throws<ValueError>([&] { tensor_from_foreign(mismatched, -1, 0); }));
  ForeignBlock negative{&one, {-1}, {8}, DType::Float64};
  EXPECT(throws<ValueError>([&] { tensor_from_foreign(negative, -1, 0); }));
}

static void test_copy_to_foreign_stays_inside() {
  // A transposed view written into a buffer fenced by guard bytes.
  Tensor base = Tensor::empty({2, 3}, DType::Int16);
  auto* p = static_cast<int16_t*>(base.getRawData());
  for (int i = 0; i < 6; ++i) p[i] = static_cast<int16_t>(i);
  Tensor view = base.as_strided_raii({3, 2}, {1, 3}, 0);
  const int kGuard = 16;
  std::vector<unsigned char> out(12 + 2 * kGuard, 0xAB);
  copy_to_foreign(view, out.data() + kGuard, 12);
  int16_t got[6];
  std::memcpy(got, out.data() + kGuard, 12);
  const int16_t want[6] = {0, 3, 1, 4, 2, 5};
  EXPECT(std::memcmp(got, want, 12) == 0);
  for (int i = 0; i < kGuard; ++i) EXPECT(out[i] == 0xAB && out[out.size() - 1 - i] == 0xAB);
  EXPECT(throws<ValueError>([&] { copy_to_foreign(view, out.data(), 11); }));
  EXPECT(throws<ValueError>([&] { copy_to_foreign(view, out.data(), 13); }));
  EXPECT(throws<Error>([&] { copy_to_foreign(Tensor(), out.data(), 0); }));
}

static void test_state_checks() {
  struct Row {
    int64_t nbytes;
    IntVec shape, strides;
    int64_t dtype, device;
    bool valid;
  };
  const Row rows[] = {
      {24, {2, 3}, {3, 1}, 6, 0, true},
      {24, {2, 3}, {3, 1}, 6, 1, true},
      {24, {2, 3}, {3, 1}, 6, 1007, true},  // a GPU code; presence is checked later
      {12, {2, 3}, {3, 1}, 10, 0, true},
      {0, {0, 3}, {3, 1}, 9, 0, true},
      {8, {}, {}, 7, 0, true},
      {24, {2, 3}, {1, 2}, 6, 0, false},
      {24, {2, 3}, {3}, 6, 0, false},
      {23, {2, 3}, {3, 1}, 6, 0, false},
      {25, {2, 3}, {3, 1}, 6, 0, false},
      {24, {2, 3}, {3, 1}, 11, 0, false},
      {24, {2, 3}, {3, 1}, -1, 0, false},
      {24, {2, 3}, {3, 1}, 6, 2, false},
      {24, {2, 3}, {3, 1}, 6, -1, false},
      {24, {2, 3}, {3, 1}, 6, 1008, false},
      {0, {-1, 0}, {0, 1}, 6, 0, false},
      {0, {int64_t{1} << 62, int64_t{1} << 62}, {int64_t{1} << 62, 1}, 6, 0, false},
  };
  for (const Row& r : rows) EXPECT(tensor_state_valid(r.nbytes, r.shape, r.strides, r.dtype, r.device) == r.valid);
  const float data[3] = {1, 2, 3};
  Tensor t = tensor_from_bytes(data, 12, {3}, 6, 1);
  EXPECT(t.device() == 1 && t.item<float>({2}) == 3.0f);
  EXPECT(throws<ValueError>([&] { tensor_from_bytes(data, 11, {3}, 6, 0); }));
  EXPECT(throws<Error>([&] { tensor_from_bytes(data, 12, {3}, 6, 1000); }));
}

static void test_new_tensor_and_shape_access() {
  Tensor t = new_tensor({2, 3}, {1, 2}, DEV_CPU, DType::Int32);
  EXPECT(t.strides() == (IntVec{1, 2}) && t.getStorage()->nbytes == 24);
  EXPECT(throws<ValueError>([] { new_tensor({2}, {-1}, DEV_CPU, DType::Int32); }));
  EXPECT(throws<ValueError>([] { new_tensor({2}, {1, 1}, DEV_CPU, DType::Int32); }));
  EXPECT(throws<Error>([] { new_tensor({int64_t{1} << 61}, {4}, DEV_CPU, DType::Int32); }));
  EXPECT(t.Shape(0) == 2 && t.Shape(-1) == 3 && t.Shape(-2) == 2);
  EXPECT(throws<IndexError>([&] { t.Shape(2); }));
  EXPECT(throws<IndexError>([&] { t.Shape(-3); }));
  EXPECT(throws<IndexError>([] { Tensor().Shape(0); }));
}

int main() {
  test_layout_predicates();
  test_from_foreign_layouts();
  test_from_foreign_reads_only_the_block();
  test_from_foreign_misaligned();
  test_from_foreign_empty_and_devices();
  test_copy_to_foreign_stays_inside();
  test_state_checks();
  test_new_tensor_and_shape_access();
  return test_exit_code("test_interop");
}
