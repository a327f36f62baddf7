// Tensors the core library's C++ tests build from values and read back.
#pragma once
#include <vector>

#include "korvi/tensor.h"

// A new row-major tensor of `shape` holding v (in C order).
template <typename T>
korvi::Tensor from(const korvi::IntVec& shape, const std::vector<T>& v) {
  korvi::Tensor t = korvi::Tensor::empty(shape, korvi::dtype_v<T>);
  T* p = static_cast<T*>(t.getRawData());
  for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
  return t;
}

// float64 0, 1, 2, ... in a new row-major tensor of `shape`.
inline korvi::Tensor iota(const korvi::IntVec& shape) {
  korvi::Tensor t = korvi::Tensor::empty(shape, korvi::DType::Float64);
  double* p = static_cast<double*>(t.getRawData());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<double>(i);
  return t;
}

// The elements of t (of dtype T) in C order of its shape, whatever its strides.
template <typename T>
std::vector<T> values(const korvi::Tensor& t) {
  std::vector<T> out;
  const korvi::IntVec& sh = t.shape();
  korvi::IntVec idx(sh.size(), 0);
  for (int64_t n = 0; n < t.numel(); ++n) {
    out.push_back(t.item<T>(idx));
    for (int d = static_cast<int>(sh.size()) - 1; d >= 0; --d) {
      if (++idx[d] < sh[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}
