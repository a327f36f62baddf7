// Moving element data between tensors and memory owned elsewhere: numpy
// buffers on the way in, byte strings of pickled tensors both ways.
//
// Foreign memory is described by its exporter (data pointer, shape, byte
// strides). We trust that description to name memory the exporter owns, and
// read exactly the elements it reaches, never the gaps between them.
#pragma once
#include <cstdint>

#include "korvi/tensor.h"

namespace korvi {

// A strided block of host memory that another library owns.
struct ForeignBlock {
  const void* data = nullptr;
  IntVec shape;
  IntVec byte_strides;  // may be negative, zero or not a multiple of the item size
  DType dtype = DType::Float32;
};

// The device a tensor built from host data lands on: GPU codes are checked
// (check_device) and kept, 1 stays pinned host memory, every other code below
// the GPU range means the CPU (0).
int64_t host_array_device(int64_t requested);

// New tensor holding a copy of the block's elements, cast to `dtype` (-1 keeps
// the block's own dtype), on host_array_device(device).
// A block whose elements fill one gap-free run with positive strides keeps its
// layout (a column-major block gives column-major strides); any other block is
// read element by element into a row-major tensor. Empty blocks keep their
// shape.
Tensor tensor_from_foreign(const ForeignBlock& src, int64_t dtype, int64_t device);

// Writes t's elements in row-major order into dst, which must hold exactly
// numel * itemsize bytes (`nbytes`); throws otherwise.
void copy_to_foreign(const Tensor& t, void* dst, int64_t nbytes);

// New uninitialised tensor of `dtype` with the given element strides on
// `device` (any device check_device accepts). Strides must be non-negative.
Tensor new_tensor(const IntVec& shape, const IntVec& strides, int64_t device, DType dtype);

// The layout of a pickled tensor: a known dtype code (0..10), non-negative
// extents, row-major strides, exactly numel * itemsize bytes and a device code
// that names a device (host codes or GPU 0..7, whether present or not).
bool tensor_state_valid(int64_t nbytes, const IntVec& shape, const IntVec& strides, int64_t dtype,
                        int64_t device);
// A row-major tensor of `dtype` on `device` filled from nbytes raw bytes; the
// arguments must pass tensor_state_valid (checked again here).
Tensor tensor_from_bytes(const void* data, int64_t nbytes, const IntVec& shape, int64_t dtype, int64_t device);

// Layout tests on element strides. Extents of 1 never matter; a tensor
// without elements is contiguous in every order.
bool is_c_contiguous(const IntVec& shape, const IntVec& strides);
bool is_f_contiguous(const IntVec& shape, const IntVec& strides);
// True when the elements, reached through byte strides, fill exactly one run
// of numel * itemsize bytes that starts at the first element: positive strides
// that are multiples of the item size, no gaps, no element reached twice.
bool is_dense_block(const IntVec& shape, const IntVec& byte_strides, int64_t itemsize);

}  // namespace korvi
