// Element types: codes, names, sizes, C++ types and promotion.
#pragma once
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "korvi/bfloat16.h"

// The complex value type of the public interface: a std::complex with its own
// name, so bindings can register it as a class of its own.
namespace c10 {
template <typename T>
struct complex : std::complex<T> {
  using std::complex<T>::complex;
  complex(const std::complex<T>& c) : std::complex<T>(c) {}  // NOLINT
};
}  // namespace c10

namespace korvi {

enum class DType : int32_t {
  Bool = 0,
  UInt8 = 1,
  Int8 = 2,
  Int16 = 3,
  Int32 = 4,
  Int64 = 5,
  Float32 = 6,
  Float64 = 7,
  Complex64 = 8,
  Complex128 = 9,
  BFloat16 = 10,
};
constexpr int kNumDTypes = 11;

// Names of the codes 0..10; every other code is "unknown".
const char* dtype_name(int64_t code);
inline bool dtype_valid(int64_t code) { return code >= 0 && code < kNumDTypes; }
// Element size in bytes; throws ValueError for a code outside 0..10.
int64_t dtype_size(int64_t code);
// Checks a code and returns it as DType (ValueError otherwise).
DType to_dtype(int64_t code);

inline bool is_complex(DType d) { return d == DType::Complex64 || d == DType::Complex128; }
inline bool is_floating(DType d) {
  return d == DType::Float32 || d == DType::Float64 || d == DType::BFloat16;
}
inline bool is_integral(DType d, bool include_bool = true) {
  return (include_bool && d == DType::Bool) || d == DType::UInt8 || d == DType::Int8 ||
         d == DType::Int16 || d == DType::Int32 || d == DType::Int64;
}
// Promotion of two tensor dtypes (docs/dtypes.md).
DType promote_types(DType a, DType b);
// The real dtype of a complex one (complex64 -> float32), else the dtype itself.
DType real_dtype(DType d);
// The complex dtype matching a real floating one (float64 -> complex128).
DType complex_dtype(DType d);
// The dtype a floating function computes in for an input dtype: integers and bool
// go to float32, everything else stays.
DType floating_result_dtype(DType d);

template <typename T>
struct dtype_of;
#define KORVI_DTYPE_OF(T, D) \
  template <>                \
  struct dtype_of<T> { static constexpr DType value = DType::D; };
KORVI_DTYPE_OF(bool, Bool)
KORVI_DTYPE_OF(uint8_t, UInt8)
KORVI_DTYPE_OF(int8_t, Int8)
KORVI_DTYPE_OF(int16_t, Int16)
KORVI_DTYPE_OF(int32_t, Int32)
KORVI_DTYPE_OF(int64_t, Int64)
KORVI_DTYPE_OF(float, Float32)
KORVI_DTYPE_OF(double, Float64)
KORVI_DTYPE_OF(std::complex<float>, Complex64)
KORVI_DTYPE_OF(std::complex<double>, Complex128)
KORVI_DTYPE_OF(bfloat16, BFloat16)
#undef KORVI_DTYPE_OF
template <typename T>
inline constexpr DType dtype_v = dtype_of<T>::value;

template <typename T>
struct is_complex_t : std::false_type {};
template <typename T>
struct is_complex_t<std::complex<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_complex_v = is_complex_t<T>::value;

// The type arithmetic on T is carried out in: bfloat16 computes in float.
template <typename T>
struct compute_type {
  using type = T;
};
template <>
struct compute_type<bfloat16> {
  using type = float;
};
template <typename T>
using compute_t = typename compute_type<T>::type;

// Conversion of one value between element types (docs/dtypes.md, "Casts"):
// complex to real keeps the real part; real to bool is "nonzero"; floating to
// integer truncates toward zero, NaN gives 0 and out-of-range values saturate.
template <typename To, typename From>
inline To cast_value(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (is_complex_v<From>) {
    if constexpr (is_complex_v<To>) {
      using P = typename To::value_type;
      return To(static_cast<P>(v.real()), static_cast<P>(v.imag()));
    } else if constexpr (std::is_same_v<To, bool>) {
      return v.real() != 0 || v.imag() != 0;
    } else {
      return cast_value<To>(v.real());
    }
  } else if constexpr (std::is_same_v<From, bfloat16>) {
    return cast_value<To>(static_cast<float>(v));
  } else if constexpr (is_complex_v<To>) {
    using P = typename To::value_type;
    return To(cast_value<P>(v), P(0));
  } else if constexpr (std::is_same_v<To, bfloat16>) {
    return bfloat16(static_cast<float>(v));
  } else if constexpr (std::is_same_v<To, bool>) {
    return v != From(0);
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    if (v != v) return To(0);
    // Compare in long double to avoid rounding of the bounds (2^63 is exact).
    const long double x = static_cast<long double>(v);
    if (x <= static_cast<long double>(std::numeric_limits<To>::min()))
      return std::numeric_limits<To>::min();
    if (x >= static_cast<long double>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// The dtype value type of the core library: one signed 64-bit code.
struct VUzedudDtype {
  int64_t code = 0;
  VUzedudDtype() = default;
  explicit VUzedudDtype(int64_t c) : code(c) {}
  std::string to_string() const { return dtype_name(code); }
};

}  // namespace korvi
