// The typed kernels of the convolutions: conv_kernels.inl, compiled by
// deruzudo/CMakeLists.txt in one unit per compute dtype (float, double);
// conv.cpp checks the arguments and picks the dtype.
#pragma once

#include <cstdint>

#include "korvi/ops/conv.h"

namespace korvi::conv_kernels {

struct Plan {
  int64_t N, C, F, G, Cg, Fg, H, W, Ho, Wo, kh, kw, sh, sw, dh, dw, ph, pw, P, K, CgK, nb;
  bool pointwise;  // 1x1, stride 1, no padding: the input is its own column matrix
};

Plan make_plan(const ConvGeometry& g);

inline int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// With enough (sample, group) pairs the pool's work items run their own
// unfold and micro-GEMM (the batched paths of conv_kernels.inl).
inline bool batched(const Plan& p) { return p.N * p.G >= 4; }

template <typename T>
void forward(const T* x, const T* w, const T* b, T* y, const Plan& p);
template <typename T>
void input_grad(const T* gy, const T* w, T* gx, const Plan& p);
template <typename T>
void weight_grad(const T* x, const T* gy, T* gw, const Plan& p);

}  // namespace korvi::conv_kernels
