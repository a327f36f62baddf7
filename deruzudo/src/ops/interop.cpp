/*
 * Moves tensor data to and from foreign memory blocks, each described by a shape, byte strides and
 * a dtype, and builds tensors from raw bytes. tensor_from_foreign picks one of four copy paths.
 * When the dtypes match and the block is dense, it does one memcpy. When the dtypes match
 * otherwise, it does a strided byte copy. When the dtypes differ and the block is aligned with
 * whole-element strides, it does a typed copy_ from a read-only view. Otherwise it gathers the
 * bytes into an aligned row-major staging tensor first. GPU results are always filled on the host
 * and then moved. copy_to_foreign and tensor_from_bytes accept only exact byte counts over
 * row-major layouts.
 */
#include "korvi/ops/interop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "korvi/dispatch.h"
#include "korvi/iterator.h"
#include "korvi/size_check.h"
#include "op_plan.h"

namespace korvi {

namespace {

// Alignment is alignof of the C++ type the dtype dispatches to; regular_block tests the block's
// data pointer against it.
int64_t dtype_alignment(DType d) {
  return dispatch_all(d, [](auto tag) { return static_cast<int64_t>(alignof(typename decltype(tag)::type)); });
}

// Turns element strides into the byte strides ElementLoop walks, e.g. {3,1} with item size 4
// becomes {12,4}.
IntVec scaled(const IntVec& v, int64_t factor) {
  IntVec out(v);
  for (auto& x : out) x *= factor;
  return out;
}

// Element-sized byte moves: no alignment or stride assumptions, so it serves
// foreign blocks whatever their strides.
template <int64_t N>
void byte_copy_fixed(const ElementLoop& loop) {
  // p[0] is the destination and p[1] the source, and s holds their byte strides for one inner run
  // of n elements. When both strides equal the item size, both sides are packed and one memcpy of
  // n*N bytes covers the run.
  loop.run([](char** p, const int64_t* s, int64_t n) {
    char* o = p[0];
    const char* a = p[1];
    if (s[0] == N && s[1] == N) {
      std::memcpy(o, a, static_cast<size_t>(n * N));
      return;
    }
    // Otherwise one N-byte memcpy per element, which tolerates unaligned addresses on either side.
    for (int64_t i = 0; i < n; ++i, o += s[0], a += s[1]) std::memcpy(o, a, N);
  });
}

// Maps the runtime item size onto a fixed-size template so each memcpy has a constant length; any
// size other than 1, 2, 4, 8 or 16 raises ValueError.
void byte_copy(const ElementLoop& loop, int64_t itemsize) {
  switch (itemsize) {
    case 1: return byte_copy_fixed<1>(loop);
    case 2: return byte_copy_fixed<2>(loop);
    case 4: return byte_copy_fixed<4>(loop);
    case 8: return byte_copy_fixed<8>(loop);
    case 16: return byte_copy_fixed<16>(loop);
    default: RaiseValueError("byte_copy: unsupported item size " + std::to_string(itemsize));
  }
}

// The block's elements sit at aligned addresses and every stride that is
// walked is a whole number of elements, so typed loads are sound.
bool regular_block(const ForeignBlock& src, int64_t itemsize) {
  if (reinterpret_cast<uintptr_t>(src.data) % static_cast<uintptr_t>(dtype_alignment(src.dtype)) != 0) return false;
  // Dimensions of extent 0 or 1 never step, so their stride is not checked.
  for (size_t d = 0; d < src.shape.size(); ++d)
    if (src.shape[d] > 1 && src.byte_strides[d] % itemsize != 0) return false;
  return true;
}

// A read-only tensor view over a regular, non-empty foreign block. The storage
// spans exactly the bytes the elements reach and releases nothing.
Tensor view_of_foreign(const ForeignBlock& src, int64_t itemsize) {
  const size_t nd = src.shape.size();
  // lo and hi collect the most negative and most positive byte offsets reachable from the first
  // element. For shape {3,2}, byte strides {-16,4} and item size 4: lo=-32 and hi=4, so the
  // storage starts 32 bytes below data and spans 40 bytes.
  int64_t lo = 0, hi = 0;
  IntVec strides(nd, 0);
  for (size_t d = 0; d < nd; ++d) {
    if (src.shape[d] == 1) continue;
    // The division is exact because regular_block already checked each walked stride.
    strides[d] = src.byte_strides[d] / itemsize;
    // The product is formed in 128 bits so that extent times stride cannot overflow before the
    // range check.
    const __int128 span = static_cast<__int128>(src.shape[d] - 1) * src.byte_strides[d];
    if (span > std::numeric_limits<int64_t>::max() || span < std::numeric_limits<int64_t>::min())
      RaiseValueError("foreign block: strides reach beyond the address space");
    if (span < 0) lo += static_cast<int64_t>(span); else hi += static_cast<int64_t>(span);
  }
  char* first = const_cast<char*>(static_cast<const char*>(src.data));
  // The storage begins at the lowest reachable address and adds itemsize so the last element's
  // bytes are included.
  auto storage = Storage::wrap(first + lo, hi - lo + itemsize, DEV_CPU, nullptr);
  // An offset of -lo/itemsize places element zero back at src.data (8 in the example above); lo is
  // a whole number of elements because each stride is.
  return Tensor::from_storage(std::move(storage), src.shape, strides, -lo / itemsize, src.dtype);
}

// Element strides a dense block keeps; extents of 1 get row-major strides
// (the block's value there is arbitrary and never walked).
IntVec dense_element_strides(const IntVec& shape, const IntVec& byte_strides, int64_t itemsize) {
  // For shape {2,3}, byte strides {4,8} and item size 4, the result is {1,2}, which keeps the
  // block's column-major order.
  IntVec out = contiguous_strides(shape);
  for (size_t d = 0; d < shape.size(); ++d)
    if (shape[d] > 1) out[d] = byte_strides[d] / itemsize;
  return out;
}

}  // namespace

static bool has_no_elements(const IntVec& shape) {
  return std::find(shape.begin(), shape.end(), 0) != shape.end();
}

// Walks from the last dimension, where the expected stride is the product of the later extents.
// Extent-1 dimensions are skipped, so shape {2,1,3} with strides {3,99,1} passes.
bool is_c_contiguous(const IntVec& shape, const IntVec& strides) {
  if (has_no_elements(shape)) return true;
  int64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 1) continue;
    if (strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

// Same test from the first dimension (Fortran order).
bool is_f_contiguous(const IntVec& shape, const IntVec& strides) {
  if (has_no_elements(shape)) return true;
  int64_t expected = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

// Dense means the walked byte strides, sorted ascending, nest without gaps: the smallest equals
// itemsize and each later one equals the previous stride times its extent. Any axis order
// qualifies, but zero, negative or repeated strides do not. Shape {2,3} with byte strides {4,8}
// and item size 4 sorts to (4,2),(8,3) and passes.
bool is_dense_block(const IntVec& shape, const IntVec& byte_strides, int64_t itemsize) {
  if (shape.size() != byte_strides.size() || itemsize <= 0) return false;
  if (has_no_elements(shape)) return true;
  std::vector<std::pair<int64_t, int64_t>> dims;  // (byte stride, extent)
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (byte_strides[d] <= 0 || byte_strides[d] % itemsize != 0) return false;
    dims.emplace_back(byte_strides[d], shape[d]);
  }
  std::sort(dims.begin(), dims.end());
  // The expected stride is held in 128 bits so multiplying extents cannot wrap.
  __int128 expected = itemsize;
  for (const auto& [stride, extent] : dims) {
    if (stride != expected) return false;
    expected *= extent;
  }
  return true;
}

// GPU ids are validated and kept, pinned memory is kept, and every other value becomes DEV_CPU.
int64_t host_array_device(int64_t requested) {
  if (is_gpu_device(requested)) {
    check_device(requested);
    return requested;
  }
  return requested == DEV_CPU_PinnedMemory ? DEV_CPU_PinnedMemory : DEV_CPU;
}

Tensor new_tensor(const IntVec& shape, const IntVec& strides, int64_t device, DType dtype) {
  if (shape.size() != strides.size())
    RaiseValueError("new_tensor: shape " + shape_to_string(shape) + " and strides " + shape_to_string(strides) +
                    " differ in length");
  const int64_t itemsize = dtype_size(static_cast<int64_t>(dtype));
  // The storage is sized from the strides at offset 0, then converted to bytes with an overflow
  // check.
  const int64_t elems = strided_storage_elements(shape, strides, 0, itemsize, "new_tensor");
  const int64_t nbytes = checked_nbytes(elems, itemsize);
  return Tensor::from_storage(Storage::allocate(nbytes, device, false), shape, strides, 0, dtype);
}

Tensor tensor_from_foreign(const ForeignBlock& src, int64_t dtype, int64_t device) {
  if (src.byte_strides.size() != src.shape.size())
    RaiseValueError("foreign block: shape " + shape_to_string(src.shape) + " and strides " +
                    shape_to_string(src.byte_strides) + " differ in length");
  const DType sdt = src.dtype;
  const int64_t itemsize = dtype_size(static_cast<int64_t>(sdt));
  // A dtype of -1 keeps the block's own dtype.
  const DType ddt = dtype == -1 ? sdt : to_dtype(dtype);
  const int64_t dev = host_array_device(device);
  // GPU destinations are built on the host and moved at the end.
  const int64_t host_dev = is_gpu_device(dev) ? DEV_CPU : dev;
  const int64_t n = shape_numel(src.shape);
  // new_tensor sizes the destination through the checked byte count.
  const IntVec row_major = contiguous_strides(src.shape);

  Tensor out;
  // An empty block reads no data, so a null data pointer is accepted here.
  if (n == 0) {
    out = new_tensor(src.shape, row_major, host_dev, ddt);
  } else {
    if (!src.data) RaiseValueError("foreign block: no data for " + std::to_string(n) + " elements");
    const bool dense = is_dense_block(src.shape, src.byte_strides, itemsize);
    // A dense block keeps its own element order, so the matching-dtype path below can copy its
    // bytes unchanged; any other block is written row-major.
    const IntVec strides = dense ? dense_element_strides(src.shape, src.byte_strides, itemsize) : row_major;
    out = new_tensor(src.shape, strides, host_dev, ddt);
    char* dst = static_cast<char*>(out.getRawData());
    char* from = const_cast<char*>(static_cast<const char*>(src.data));
    // Dense blocks have only positive walked strides, so data is their lowest address.
    if (ddt == sdt && dense) {
      // Same layout on both sides: the block is one run starting at its first element.
      std::memcpy(dst, from, static_cast<size_t>(n * itemsize));
    } else if (ddt == sdt) {
      // The destination byte strides come from the chosen element strides; the source strides are
      // the block's own.
      ElementLoop loop(src.shape, {dst, from}, {scaled(strides, itemsize), src.byte_strides});
      byte_copy(loop, itemsize);
    } else if (regular_block(src, itemsize)) {
      // The dtype conversion happens inside copy_, from a zero-copy view into out, whose dtype is
      // ddt.
      out.copy_(view_of_foreign(src, itemsize));
    } else {
      // Misaligned elements: gather them into an aligned row-major block first.
      Tensor staged = new_tensor(src.shape, row_major, DEV_CPU, sdt);
      ElementLoop loop(src.shape, {static_cast<char*>(staged.getRawData()), from},
                       {scaled(row_major, itemsize), src.byte_strides});
      byte_copy(loop, itemsize);
      out.copy_(staged);
    }
  }
  return is_gpu_device(dev) ? out.to_device_raii(dev) : out;
}

void copy_to_foreign(const Tensor& t, void* dst, int64_t nbytes) {
  op::check_dense(t, "copy_to_foreign");
  // GPU tensors are first copied to the host.
  const Tensor src = is_host_device(t.device()) ? t : t.to_device_raii(DEV_CPU);
  const int64_t n = src.numel();
  const int64_t itemsize = src.itemsize();
  // The division guards n*itemsize against overflow before the exact comparison; 6 float32
  // elements need exactly 24 bytes.
  if (n > std::numeric_limits<int64_t>::max() / itemsize || n * itemsize != nbytes)
    RaiseValueError("copy_to_foreign: the destination holds " + std::to_string(nbytes) + " bytes, the tensor " +
                    std::to_string(n) + " elements of " + std::to_string(itemsize) + " bytes");
  // This returns before the null check, so a null destination is accepted when nbytes is 0.
  if (n == 0) return;
  if (!dst) RaiseValueError("copy_to_foreign: no destination");
  if (src.is_contiguous()) {
    std::memcpy(dst, src.getRawData(), static_cast<size_t>(nbytes));
    return;
  }
  // Writes the tensor's strided elements into the destination in row-major order.
  ElementLoop loop(src.shape(), {static_cast<char*>(dst), static_cast<char*>(src.getRawData())},
                   {scaled(contiguous_strides(src.shape()), itemsize), scaled(src.strides(), itemsize)});
  byte_copy(loop, itemsize);
}

// Reports a bad layout by returning false, never by raising.
bool tensor_state_valid(int64_t nbytes, const IntVec& shape, const IntVec& strides, int64_t dtype,
                        int64_t device) {
  if (!dtype_valid(dtype)) return false;
  // A GPU id counts only below kMaxGPUs.
  const bool known_gpu = is_gpu_device(device) && device - DEV_GPU_BASE < kMaxGPUs;
  if (!is_host_device(device) && !known_gpu) return false;
  // Extents are multiplied in 128 bits; a negative extent or a product past int64 rejects the
  // state.
  __int128 n = 1;
  for (int64_t e : shape) {
    if (e < 0) return false;
    n *= e;
    if (n > std::numeric_limits<int64_t>::max()) return false;
  }
  // Only row-major strides are accepted.
  if (strides != contiguous_strides(shape)) return false;
  return n * dtype_size(dtype) == nbytes;
}

Tensor tensor_from_bytes(const void* data, int64_t nbytes, const IntVec& shape, int64_t dtype, int64_t device) {
  // The strides are built here as row-major, so this call in effect validates dtype, device,
  // extents and byte count.
  if (!tensor_state_valid(nbytes, shape, contiguous_strides(shape), dtype, device))
    RaiseValueError("tensor_from_bytes: " + std::to_string(nbytes) + " bytes do not describe a tensor of shape " +
                    shape_to_string(shape) + " and dtype " + dtype_name(dtype) + " on device " +
                    std::to_string(device));
  check_device(device);
  const int64_t host_dev = is_gpu_device(device) ? DEV_CPU : device;
  Tensor out = new_tensor(shape, contiguous_strides(shape), host_dev, to_dtype(dtype));
  // With zero bytes nothing is read, so a null data pointer is accepted.
  if (nbytes > 0) {
    if (!data) RaiseValueError("tensor_from_bytes: no data");
    std::memcpy(out.getRawData(), data, static_cast<size_t>(nbytes));
  }
  return is_gpu_device(device) ? out.to_device_raii(device) : out;
}

}  // namespace korvi
