// One dtype dispatch for every kernel: the callable receives a type tag and
// reads the element type as `typename decltype(tag)::type`.
#pragma once
#include <string>

#include "korvi/dtype.h"
#include "korvi/error.h"

namespace korvi {

template <typename T>
struct type_tag {
  using type = T;
};

template <typename F>
decltype(auto) dispatch_all(DType d, F&& f) {
  switch (d) {
    case DType::Bool: return f(type_tag<bool>{});
    case DType::UInt8: return f(type_tag<uint8_t>{});
    case DType::Int8: return f(type_tag<int8_t>{});
    case DType::Int16: return f(type_tag<int16_t>{});
    case DType::Int32: return f(type_tag<int32_t>{});
    case DType::Int64: return f(type_tag<int64_t>{});
    case DType::Float32: return f(type_tag<float>{});
    case DType::Float64: return f(type_tag<double>{});
    case DType::Complex64: return f(type_tag<std::complex<float>>{});
    case DType::Complex128: return f(type_tag<std::complex<double>>{});
    case DType::BFloat16: return f(type_tag<bfloat16>{});
  }
  RaiseValueError("unknown dtype code " + std::to_string(static_cast<int>(d)));
}

// Real (non-complex) dtypes only; complex raises with the operation's name.
template <typename F>
decltype(auto) dispatch_real(DType d, const char* op, F&& f) {
  if (is_complex(d)) RaiseTypeError(std::string(op) + " is not defined for complex tensors");
  return dispatch_all(d, std::forward<F>(f));
}

// Floating and complex dtypes only (callers promote integers first).
template <typename F>
decltype(auto) dispatch_floating(DType d, const char* op, F&& f) {
  switch (d) {
    case DType::Float32: return f(type_tag<float>{});
    case DType::Float64: return f(type_tag<double>{});
    case DType::Complex64: return f(type_tag<std::complex<float>>{});
    case DType::Complex128: return f(type_tag<std::complex<double>>{});
    case DType::BFloat16: return f(type_tag<bfloat16>{});
    default: break;
  }
  RaiseTypeError(std::string(op) + " needs a floating or complex tensor, got " + dtype_name(static_cast<int64_t>(d)));
}

}  // namespace korvi
