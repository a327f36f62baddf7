// Arguments of the neural-network kernels (convolution, pooling,
// normalisation, embedding, interpolation, the LSTM cell): list arguments,
// padding, shapes and the compute dtype. Their operands go through the
// prologue's check_dense and common_device (op_plan.h).
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "korvi/dispatch.h"
#include "korvi/tensor.h"
#include "op_plan.h"

namespace korvi::nn {

inline std::string list_text(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// The before/after padding of dimension `i` from a "custom" list: one value
// per dimension (both sides) or a (before, after) pair per dimension.
inline void custom_padding(const char* op, const std::vector<int>& padding, int dims, int i, int64_t& before,
                           int64_t& after) {
  if (padding.size() == size_t(dims)) {
    before = after = padding[i];
  } else if (padding.size() == size_t(2 * dims)) {
    before = padding[2 * i];
    after = padding[2 * i + 1];
  } else {
    RaiseValueError(std::string(op) + ": padding needs " + std::to_string(dims) + " values (or " +
                    std::to_string(2 * dims) + " as before/after pairs), got " + list_text(padding));
  }
}

// "<op>: <role> has shape [..], expected [..]" unless t has the shape `want`.
inline void check_shape(const Tensor& t, const IntVec& want, const char* op, const char* role) {
  if (t.shape() != want)
    RaiseValueError(std::string(op) + ": " + role + " has shape " + shape_to_string(t.shape()) + ", expected " +
                    shape_to_string(want));
}

// The floating dtype the kernels compute in: float32 or float64. bfloat16
// computes in float32 (the caller casts the result back); integers, bool and
// complex are refused.
inline DType compute_dtype(DType d, const char* op) {
  if (d == DType::Float32 || d == DType::Float64) return d;
  if (d == DType::BFloat16) return DType::Float32;
  RaiseTypeError(std::string(op) + " needs a floating tensor (float32, float64 or bfloat16), got " +
                 dtype_name(static_cast<int64_t>(d)));
}

// A contiguous copy of t in `dtype` (t itself when it already is one).
inline Tensor dense_as(const Tensor& t, DType dtype) {
  Tensor c = t.dtype() == dtype ? t : t.to_dtype_raii(dtype);
  return c.is_contiguous() ? c : c.contiguous_raii();
}

template <typename F>
void dispatch_compute(DType d, F&& f) {
  if (d == DType::Float64) f(type_tag<double>{});
  else f(type_tag<float>{});
}

// Per-dimension list argument: `n` values from a list of n values, or of one
// value repeated; an empty list takes `fallback`.
inline std::vector<int64_t> per_dim(const std::vector<int>& v, size_t n, const std::vector<int64_t>& fallback,
                                    const char* op, const char* what) {
  if (v.empty()) return fallback;
  if (v.size() != n && v.size() != 1)
    RaiseValueError(std::string(op) + ": " + what + " needs " + std::to_string(n) + " values (or one), got " +
                    list_text(v));
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = v.size() == 1 ? v[0] : v[i];
  return out;
}

}  // namespace korvi::nn
