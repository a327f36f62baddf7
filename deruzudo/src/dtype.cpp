/*
 * Maps dtype codes to names and byte sizes, converts between real, complex and floating
 * counterparts, and picks the result dtype when two tensors, or a tensor and a scalar, are
 * combined. Promotion ranks each dtype by category: bool, then integer, then floating, then
 * complex. A higher category wins. Within one category the wider type wins, with fixed rules for
 * uint8 mixed with a signed type and for float32 mixed with bfloat16.
 */
#include "korvi/dtype.h"

#include "korvi/error.h"
#include "korvi/scalar.h"

namespace korvi {

namespace {
// Both tables are indexed by the dtype code, so their order must follow the DType enumeration;
// dtype_valid guards every lookup.
constexpr const char* kNames[kNumDTypes] = {"bool",    "uint8",     "int8",       "int16",
                                            "int32",   "int64",     "float32",    "float64",
                                            "complex64", "complex128", "bfloat16"};
constexpr int64_t kSizes[kNumDTypes] = {1, 1, 1, 2, 4, 8, 4, 8, 8, 16, 2};

// UInt8 and Int8 share rank 1 because promote_types handles uint8 mixes before comparing ranks;
// non-integer types get -1.
int rank_int(DType d) {  // widths of the integer types, bool lowest
  switch (d) {
    case DType::Bool: return 0;
    case DType::UInt8: return 1;
    case DType::Int8: return 1;
    case DType::Int16: return 2;
    case DType::Int32: return 3;
    case DType::Int64: return 4;
    default: return -1;
  }
}
int category(DType d) {
  if (d == DType::Bool) return 0;
  if (is_integral(d, false)) return 1;
  if (is_floating(d)) return 2;
  return 3;
}
}  // namespace

const char* dtype_name(int64_t code) { return dtype_valid(code) ? kNames[code] : "unknown"; }

int64_t dtype_size(int64_t code) {
  if (!dtype_valid(code)) throw ValueError("Invalid data type for elementSize");
  return kSizes[code];
}

DType to_dtype(int64_t code) {
  if (!dtype_valid(code)) throw ValueError("invalid dtype code " + std::to_string(code));
  return static_cast<DType>(code);
}

DType real_dtype(DType d) {
  if (d == DType::Complex64) return DType::Float32;
  if (d == DType::Complex128) return DType::Float64;
  return d;
}

DType complex_dtype(DType d) {
  if (is_complex(d)) return d;
  return d == DType::Float64 ? DType::Complex128 : DType::Complex64;
}

DType floating_result_dtype(DType d) { return is_integral(d) ? DType::Float32 : d; }

DType promote_types(DType a, DType b) {
  if (a == b) return a;
  const int ca = category(a), cb = category(b);
  if (ca != cb) {
    const DType hi = ca > cb ? a : b, lo = ca > cb ? b : a;
    // Complex64 with float64 becomes complex128 so float64 precision is kept; a complex type with
    // any other lower type keeps the complex type.
    if (is_complex(hi) && lo == DType::Float64) return DType::Complex128;
    return hi;
  }
  switch (ca) {
    case 1: {
      const bool ua = a == DType::UInt8, ub = b == DType::UInt8;
      if (ua || ub) {  // uint8 with a signed type
        const DType s = ua ? b : a;
        // Example: uint8 with int8 gives int16, the narrowest type that holds both ranges; uint8
        // with int32 stays int32.
        return s == DType::Int8 ? DType::Int16 : s;
      }
      return rank_int(a) > rank_int(b) ? a : b;
    }
    case 2:
      if (a == DType::Float64 || b == DType::Float64) return DType::Float64;
      return DType::Float32;  // float32 with bfloat16
    // Equal types already returned above, so two different complex types can only be complex64 and
    // complex128.
    case 3: return DType::Complex128;
    default: return a;
  }
}

DType promote_with_scalar(DType t, const Scalar& s) {
  const int ct = category(t);
  const int cs = s.is_bool() ? 0 : s.is_integral() ? 1 : s.is_floating() ? 2 : 3;
  // A scalar changes the dtype only when its category is strictly higher: an int32 tensor with 2.5
  // gives float32, while a float64 tensor with an integer scalar stays float64.
  if (cs <= ct) return t;
  switch (cs) {
    case 1: return DType::Int64;
    case 2: return DType::Float32;
    default: return t == DType::Float64 ? DType::Complex128 : DType::Complex64;
  }
}

}  // namespace korvi
