// Conversions shared by every binding piece of _core.
//
// Tensors: the Python class Tensor holds its korvi::Tensor through a
// std::shared_ptr. Pointer parameters receive nullptr for None in the
// conversion pass; a reference parameter given None makes the overload not
// apply (TypeError when no other one does).
//
// Scalars in the value position of an overload chain (operators, arithmetic
// methods, fills, full) use the Arg* types below instead of plain C++ numbers:
//  - integer kinds accept Python ints and objects with __index__ that fit the
//    width, never floats and never objects that only have __float__/__int__;
//  - float kinds accept Python floats in the exact pass and, in the conversion
//    pass, any real number (ints within 64 bits, numpy scalars, Decimal...),
//    carried at double precision whatever the C++ width in the signature;
//  - the bool kind accepts True, False and numpy booleans only, in both passes;
//  - complex kinds accept Python complex numbers in the exact pass and any
//    number in the conversion pass, carried as complex<double>.
// An int that fits no 64-bit integer is refused by every kind.
// Flag parameters (keepdims and the like) keep pybind11's standard bool rule.
#pragma once
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "korvi/dtype.h"
#include "korvi/nn/layer.h"
#include "korvi/nn/loss.h"
#include "korvi/nn/lstm_cell.h"
#include "korvi/scalar.h"
#include "korvi/tensor.h"

namespace viravev {

using TensorClass = pybind11::class_<korvi::Tensor, std::shared_ptr<korvi::Tensor>>;

template <typename T, int Kind>
struct ScalarArg {
  T value{};
};
// Kind tags keep the C++ width of the registered signature distinct.
enum : int { kI32, kF32, kF64, kU8, kBool, kI8, kI16, kI64, kC64, kC128 };
using ArgI32 = ScalarArg<int64_t, kI32>;
using ArgF32 = ScalarArg<double, kF32>;
using ArgF64 = ScalarArg<double, kF64>;
using ArgU8 = ScalarArg<int64_t, kU8>;
using ArgBool = ScalarArg<bool, kBool>;
using ArgI8 = ScalarArg<int64_t, kI8>;
using ArgI16 = ScalarArg<int64_t, kI16>;
using ArgI64 = ScalarArg<int64_t, kI64>;
using ArgC64 = ScalarArg<std::complex<double>, kC64>;
using ArgC128 = ScalarArg<std::complex<double>, kC128>;

template <typename T, int K>
korvi::Scalar to_scalar(const ScalarArg<T, K>& a) {
  return korvi::Scalar(a.value);
}

namespace detail {

// True for Tensor instances (subclasses included). Scalar casters reject them
// first: a tensor argument meets the scalar overloads of every operator chain
// before its Tensor overload, and none of them could take it.
inline bool is_tensor(PyObject* src) {
  static PyTypeObject* tensor_type = nullptr;
  if (!tensor_type) {
    const auto* info = pybind11::detail::get_type_info(typeid(korvi::Tensor));
    if (!info) return false;  // the class is not registered yet
    tensor_type = info->type;
  }
  return PyObject_TypeCheck(src, tensor_type) != 0;
}

// Reads a Python int (or __index__ object) as int64; false when it is none or
// does not fit. Clears any error it causes.
inline bool read_index(PyObject* src, int64_t& out) {
  if (PyFloat_Check(src) || PyComplex_Check(src)) return false;
  if (!PyLong_Check(src) && !PyIndex_Check(src)) return false;
  PyObject* idx = PyNumber_Index(src);
  if (!idx) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  Py_DECREF(idx);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

inline bool is_numpy_complex(PyObject* src) {
  return std::strncmp(Py_TYPE(src)->tp_name, "numpy.complex", 13) == 0;
}

inline bool is_numpy_bool(PyObject* src) {
  const char* name = Py_TYPE(src)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

template <int K>
constexpr int64_t int_min() {
  if constexpr (K == kI32) return std::numeric_limits<int32_t>::min();
  else if constexpr (K == kU8) return 0;
  else if constexpr (K == kI8) return std::numeric_limits<int8_t>::min();
  else if constexpr (K == kI16) return std::numeric_limits<int16_t>::min();
  else return std::numeric_limits<int64_t>::min();
}
template <int K>
constexpr int64_t int_max() {
  if constexpr (K == kI32) return std::numeric_limits<int32_t>::max();
  else if constexpr (K == kU8) return std::numeric_limits<uint8_t>::max();
  else if constexpr (K == kI8) return std::numeric_limits<int8_t>::max();
  else if constexpr (K == kI16) return std::numeric_limits<int16_t>::max();
  else return std::numeric_limits<int64_t>::max();
}

}  // namespace detail

}  // namespace viravev

namespace pybind11::detail {

// The Tensor casters. Every Tensor parameter of every overload attempt builds
// one, and pybind11's standard caster base looks the class up in its type maps
// by name each time (a string hash per attempt): this base keeps the class
// record found once. It serves the holder caster of std::shared_ptr<Tensor>
// as well, which pybind11 derives from this base.
//
// Results returned by value or copied get their shared holder and the tensor
// handle in one allocation.
template <>
class type_caster_base<korvi::Tensor> : public type_caster_generic {
 public:
  static constexpr auto name = const_name<korvi::Tensor>();

  type_caster_base() : type_caster_generic(tensor_type_info()) {}
  explicit type_caster_base(const std::type_info& info) : type_caster_generic(info) {}

  static handle cast(const korvi::Tensor& src, return_value_policy policy, handle parent) {
    if (policy == return_value_policy::automatic || policy == return_value_policy::automatic_reference ||
        policy == return_value_policy::copy)
      return cast_shared(std::make_shared<korvi::Tensor>(src));
    return cast(&src, policy, parent);
  }
  static handle cast(korvi::Tensor&& src, return_value_policy, handle) {
    return cast_shared(std::make_shared<korvi::Tensor>(std::move(src)));
  }
  static handle cast(const korvi::Tensor* src, return_value_policy policy, handle parent) {
    auto st = src_and_type(src);
    return type_caster_generic::cast(st.first, policy, parent, st.second, &copy_tensor, &move_tensor);
  }
  static handle cast_holder(const korvi::Tensor* src, const void* holder) {
    auto st = src_and_type(src);
    return type_caster_generic::cast(st.first, return_value_policy::take_ownership, {}, st.second, nullptr,
                                     nullptr, holder);
  }
  static std::pair<const void*, const type_info*> src_and_type(const korvi::Tensor* src) {
    if (const type_info* info = tensor_type_info()) return {src, info};
    // Not registered: pybind11's own path reports it.
    return type_caster_generic::src_and_type(src, typeid(korvi::Tensor), nullptr);
  }

  template <typename T>
  using cast_op_type = detail::cast_op_type<T>;
  operator korvi::Tensor*() { return static_cast<korvi::Tensor*>(value); }
  operator korvi::Tensor&() {
    if (!value) throw reference_cast_error();
    return *static_cast<korvi::Tensor*>(value);
  }

 protected:
  // The class record, once the class is registered (null before).
  static const type_info* tensor_type_info() {
    static const type_info* cached = nullptr;
    if (!cached) cached = get_type_info(typeid(korvi::Tensor));
    return cached;
  }

 private:
  static handle cast_shared(const std::shared_ptr<korvi::Tensor>& holder) {
    return cast_holder(holder.get(), &holder);
  }
  static void* copy_tensor(const void* p) { return new korvi::Tensor(*static_cast<const korvi::Tensor*>(p)); }
  static void* move_tensor(const void* p) {
    return new korvi::Tensor(std::move(*const_cast<korvi::Tensor*>(static_cast<const korvi::Tensor*>(p))));
  }
};

// An instance of the class itself loads straight from its slot; subclasses,
// None and the conversion rules go through pybind11's own path.
//
// A Tensor instance made by __new__ alone holds no constructed tensor; it
// loads as an absent tensor (a null pointer, or an inapplicable overload for
// reference and value parameters) instead of exposing uninitialised memory.
template <>
class type_caster<korvi::Tensor> : public type_caster_base<korvi::Tensor> {
 public:
  bool load(handle src, bool convert) {
    if (typeinfo && src && Py_TYPE(src.ptr()) == typeinfo->type) {
      load_value(reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(typeinfo, false));
      return true;
    }
    return load_impl<type_caster<korvi::Tensor>>(src, convert);
  }
  void load_value(value_and_holder&& v_h) { value = v_h.holder_constructed() ? v_h.value_ptr() : nullptr; }
};

// Every other bound class. pybind11 hands a method the memory of an instance
// made by __new__ alone (never initialised) as a freshly allocated, unconstructed
// object, so a call would read garbage or jump through no vtable. This caster
// refuses such an instance instead: every method and property then refuses
// it with TypeError, as no overload applies. An object Python does
// not own (getLoss's) has a value but no holder, and loads as usual.
template <typename T>
class constructed_only_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    if (!this->template load_impl<constructed_only_caster<T>>(src, convert)) return false;
    // A pointer parameter (a method bound from a member function) would
    // otherwise receive the absent object as null.
    return this->value != nullptr || src.is_none();
  }
  void load_value(value_and_holder&& v_h) {
    if (v_h.value_ptr() == nullptr) {
      this->value = nullptr;
      return;
    }
    type_caster_base<T>::load_value(std::move(v_h));
  }
};

template <>
class type_caster<korvi::VUzedudDtype> : public constructed_only_caster<korvi::VUzedudDtype> {};
template <>
class type_caster<korvi::Layer> : public constructed_only_caster<korvi::Layer> {};
template <>
class type_caster<korvi::Loss> : public constructed_only_caster<korvi::Loss> {};
template <>
class type_caster<korvi::LSTM_CELL> : public constructed_only_caster<korvi::LSTM_CELL> {};
template <>
class type_caster<c10::complex<float>> : public constructed_only_caster<c10::complex<float>> {};
template <>
class type_caster<c10::complex<double>> : public constructed_only_caster<c10::complex<double>> {};

// Integer kinds.
template <int K>
struct type_caster<viravev::ScalarArg<int64_t, K>> {
  using Value = viravev::ScalarArg<int64_t, K>;
  PYBIND11_TYPE_CASTER(Value, const_name("int"));
  bool load(handle src, bool /*convert*/) {
    int64_t v = 0;
    if (!src || viravev::detail::is_tensor(src.ptr()) || !viravev::detail::read_index(src.ptr(), v)) return false;
    if (v < viravev::detail::int_min<K>() || v > viravev::detail::int_max<K>()) return false;
    value.value = v;
    return true;
  }
  static handle cast(const Value& v, return_value_policy, handle) { return PyLong_FromLongLong(v.value); }
};

// Float kinds: always carried as double.
template <int K>
struct type_caster<viravev::ScalarArg<double, K>> {
  using Value = viravev::ScalarArg<double, K>;
  PYBIND11_TYPE_CASTER(Value, const_name("float"));
  bool load(handle src, bool convert) {
    if (!src) return false;
    PyObject* o = src.ptr();
    if (PyFloat_Check(o)) {
      value.value = PyFloat_AsDouble(o);
      return true;
    }
    if (!convert || PyComplex_Check(o) || o == Py_None || viravev::detail::is_tensor(o)) return false;
    if (PyLong_Check(o) || PyIndex_Check(o)) {
      int64_t v = 0;
      if (!viravev::detail::read_index(o, v)) return false;  // beyond 64 bits: refused
      value.value = static_cast<double>(v);
      return true;
    }
    if (!Py_TYPE(o)->tp_as_number || !Py_TYPE(o)->tp_as_number->nb_float) return false;
    if (viravev::detail::is_numpy_complex(o)) return false;  // its float would drop the imaginary part
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    value.value = d;
    return true;
  }
  static handle cast(const Value& v, return_value_policy, handle) { return PyFloat_FromDouble(v.value); }
};

// The bool kind of a value position: True, False and numpy booleans only.
template <>
struct type_caster<viravev::ArgBool> {
  PYBIND11_TYPE_CASTER(viravev::ArgBool, const_name("bool"));
  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    if (src.ptr() == Py_True || src.ptr() == Py_False) {
      value.value = src.ptr() == Py_True;
      return true;
    }
    if (!viravev::detail::is_tensor(src.ptr()) && viravev::detail::is_numpy_bool(src.ptr())) {
      const int r = PyObject_IsTrue(src.ptr());
      if (r < 0) {
        PyErr_Clear();
        return false;
      }
      value.value = r != 0;
      return true;
    }
    return false;
  }
  static handle cast(const viravev::ArgBool& v, return_value_policy, handle) {
    return handle(v.value ? Py_True : Py_False).inc_ref();
  }
};

// Complex kinds: always carried as complex<double>.
template <int K>
struct type_caster<viravev::ScalarArg<std::complex<double>, K>> {
  using Value = viravev::ScalarArg<std::complex<double>, K>;
  PYBIND11_TYPE_CASTER(Value, const_name("complex"));
  bool load(handle src, bool convert) {
    if (!src) return false;
    PyObject* o = src.ptr();
    if (!PyComplex_Check(o)) {
      if (!convert || o == Py_None || viravev::detail::is_tensor(o)) return false;
      if (PyLong_Check(o) || PyIndex_Check(o)) {
        int64_t v = 0;
        if (!viravev::detail::read_index(o, v)) return false;
        value.value = std::complex<double>(static_cast<double>(v), 0.0);
        return true;
      }
    }
    Py_complex c = PyComplex_AsCComplex(o);
    if (c.real == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    value.value = std::complex<double>(c.real, c.imag);
    return true;
  }
  static handle cast(const Value& v, return_value_policy, handle) {
    return PyComplex_FromDoubles(v.value.real(), v.value.imag());
  }
};

}  // namespace pybind11::detail
