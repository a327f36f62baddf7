// Helpers shared by the indexing kernels.
#pragma once
#include <cstdint>
#include <string>

#include "korvi/dispatch.h"
#include "korvi/tensor.h"
#include "op_plan.h"

namespace korvi::detail {

using op::check_dense;

// Index operations move elements without looking at them: dispatch on the
// element size only.
template <typename F>
void dispatch_itemsize(int64_t size, F&& f) {
  struct Bytes16 {
    unsigned char b[16];
  };
  switch (size) {
    case 1: f(type_tag<uint8_t>{}); return;
    case 2: f(type_tag<uint16_t>{}); return;
    case 4: f(type_tag<uint32_t>{}); return;
    case 8: f(type_tag<uint64_t>{}); return;
    case 16: f(type_tag<Bytes16>{}); return;
  }
  RaiseValueError("unsupported element size " + std::to_string(size));
}

}  // namespace korvi::detail
