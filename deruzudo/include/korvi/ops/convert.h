// Device moves and dtype conversion (docs/devices.md, docs/dtypes.md).
//
// The "CPU" functions take a host device code (0 or 1), the "GPU" functions a
// GPU code (1000 + k); any other code is refused before anything is copied.
#pragma once
#include <string>

#include "korvi/tensor.h"

namespace korvi {

// Moves t's elements to `dev` in place: every handle of t sees the move (views
// made earlier keep the old memory). A CSR tensor moves its members.
void to_cpu_(const Tensor& t, int64_t dev);
void to_gpu_(const Tensor& t, int64_t dev);
// A new tensor with t's elements on `dev` (always new memory).
Tensor cpu_clone(const Tensor& t, int64_t dev);
Tensor gpu_clone(const Tensor& t, int64_t dev);
// t itself when it already lives on `dev`, else a copy there.
Tensor cpu_raii(const Tensor& t, int64_t dev);
Tensor gpu_raii(const Tensor& t, int64_t dev);

int32_t is_cpu(const Tensor& t);  // 1 or 0
int32_t is_gpu(const Tensor& t);
// "shape [2, 3], device 0 (CPU), size 6"
std::string info_text(const Tensor& t);
// The GPU number of a GPU code, -1 for a host code; other codes are refused.
int32_t device_id(int64_t dev);

// t converted to the dtype code (-1: t's own). With the same dtype and
// if_new false, t itself comes back.
Tensor convert_dtype(const Tensor& t, int64_t dtype, bool if_new);
// Always a new tensor.
Tensor astype(const Tensor& t, int64_t dtype);

}  // namespace korvi
