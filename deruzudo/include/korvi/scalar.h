// A scalar operand as the bindings hand it over: exact for integers, double
// precision for floats, complex<double> for complex numbers. Kernels convert it
// to the element type of the tensor they run on, so a float64 tensor is always
// computed with the double value.
#pragma once
#include <complex>
#include <cstdint>

#include "korvi/dtype.h"

namespace korvi {

struct Scalar {
  enum class Kind : uint8_t { Bool, Int, Float, Complex };
  Kind kind = Kind::Int;
  int64_t i = 0;
  double d = 0.0;
  std::complex<double> c{};

  Scalar() = default;
  Scalar(bool v) : kind(Kind::Bool), i(v ? 1 : 0) {}           // NOLINT
  Scalar(int v) : kind(Kind::Int), i(v) {}                       // NOLINT
  Scalar(int64_t v) : kind(Kind::Int), i(v) {}                   // NOLINT
  Scalar(uint8_t v) : kind(Kind::Int), i(v) {}                   // NOLINT
  Scalar(int8_t v) : kind(Kind::Int), i(v) {}                    // NOLINT
  Scalar(int16_t v) : kind(Kind::Int), i(v) {}                   // NOLINT
  Scalar(float v) : kind(Kind::Float), d(v) {}                   // NOLINT
  Scalar(double v) : kind(Kind::Float), d(v) {}                  // NOLINT
  Scalar(std::complex<float> v) : kind(Kind::Complex), c(v) {}   // NOLINT
  Scalar(std::complex<double> v) : kind(Kind::Complex), c(v) {}  // NOLINT

  bool is_bool() const { return kind == Kind::Bool; }
  bool is_integral() const { return kind == Kind::Bool || kind == Kind::Int; }
  bool is_floating() const { return kind == Kind::Float; }
  bool is_complex() const { return kind == Kind::Complex; }

  template <typename T>
  T to() const {
    switch (kind) {
      case Kind::Bool: return cast_value<T>(i != 0);
      case Kind::Int: return cast_value<T>(i);
      case Kind::Float: return cast_value<T>(d);
      case Kind::Complex: return cast_value<T>(c);
    }
    return T{};
  }
  // The dtype of this scalar on its own (bool, int64, float64, complex128).
  DType natural_dtype() const {
    switch (kind) {
      case Kind::Bool: return DType::Bool;
      case Kind::Int: return DType::Int64;
      case Kind::Float: return DType::Float64;
      case Kind::Complex: return DType::Complex128;
    }
    return DType::Int64;
  }
};

// Result dtype of tensor-with-scalar arithmetic: the scalar decides only the
// category (bool < integer < floating < complex); within the tensor's category
// the tensor's dtype wins (docs/dtypes.md).
DType promote_with_scalar(DType tensor, const Scalar& s);

}  // namespace korvi
