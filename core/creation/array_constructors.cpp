// Tensor(arr, dev=0, dtype=-1): tensors built from numpy arrays.
//
// Eleven element types (int8 first, then bool, uint8, int8 again, int16,
// int32, int64, float32, float64, complex64, complex128), each with the dtype
// given as a VUzedudDtype and as an int: 22 overloads appended to __init__.
//
// In the exact pass an overload takes only an array of its own element type.
// In the conversion pass the int8 overloads, tried first, take anything numpy
// can turn into an array, and keep the element type numpy gives it instead of
// forcing int8: a list of floats becomes float64, a list of ints int64. Types
// no tensor dtype holds exactly are widened (float16 -> float32, uint16 ->
// int32, uint32 -> int64); types that cannot be widened without loss (uint64,
// long double) and non-numeric ones (object, str, datetime...) are refused
// with TypeError.
//
// The elements are always copied. Layouts that are one dense block keep their
// strides; anything else (gaps, negative or zero strides) is gathered into a
// row-major tensor element by element.
#include <pybind11/numpy.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "../tensor/tensor_groups.h"
#include "korvi/ops/interop.h"

namespace py = pybind11;

namespace viravev {

// The `arr` parameter of one overload row: an array of element type T.
template <typename T>
struct NumpyArg {
  py::array array;
};

py::array numpy_natural_array(py::handle src);

}  // namespace viravev

namespace pybind11::detail {

// The descriptor of a numpy array, or null when `src` is none.
inline PyObject* array_descr(handle src) {
  if (!npy_api::get().PyArray_Check_(src.ptr())) return nullptr;
  return reinterpret_cast<PyObject*>(array_proxy(src.ptr())->descr);
}

// Exact pass: an array whose element type numpy treats as T. Conversion pass:
// the int8 rows, tried first, take any object numpy can make an array of.
template <typename T>
struct type_caster<viravev::NumpyArg<T>> {
  PYBIND11_TYPE_CASTER(viravev::NumpyArg<T>, handle_type_name<array_t<T>>::name);
  bool load(handle src, bool convert) {
    if (!src) return false;
    // Most attempts meet an array of another kind (the rows are tried in
    // order): reject those from the descriptor's kind alone, and take an array
    // that carries numpy's own descriptor of T without asking numpy.
    if (PyObject* descr = array_descr(src)) {
      static const handle own = dtype::of<T>().release();
      if (descr == own.ptr()) {
        value.array = reinterpret_borrow<array>(src);
        return true;
      }
      if (array_descriptor_proxy(descr)->kind != array_descriptor_proxy(own.ptr())->kind && !convert) return false;
    }
    if (array_t<T>::check_(src)) {
      value.array = reinterpret_borrow<array>(src);
      return true;
    }
    if (!convert || !std::is_same_v<T, int8_t>) return false;
    value.array = viravev::numpy_natural_array(src);
    return true;
  }
  static handle cast(const viravev::NumpyArg<T>& v, return_value_policy, handle) { return v.array.inc_ref(); }
};

}  // namespace pybind11::detail

namespace viravev {

// The array numpy makes of `src`, with its element type mapped onto one of
// the ten that a tensor can be built from.
py::array numpy_natural_array(py::handle src) {
  py::module_ np = py::module_::import("numpy");
  py::object arr = py::isinstance<py::array>(src) ? py::reinterpret_borrow<py::object>(src)
                                                   : np.attr("asarray")(src);
  py::dtype dt = arr.attr("dtype");
  const char kind = dt.kind();
  const py::ssize_t size = dt.itemsize();
  const char* target = nullptr;
  switch (kind) {
    case 'b': target = "bool"; break;
    case 'u': target = size == 1 ? "uint8" : size == 2 ? "int32" : size == 4 ? "int64" : nullptr; break;
    case 'i': target = size == 1 ? "int8" : size == 2 ? "int16" : size == 4 ? "int32" : size == 8 ? "int64" : nullptr; break;
    case 'f': target = size <= 4 ? "float32" : size == 8 ? "float64" : nullptr; break;
    case 'c': target = size == 8 ? "complex64" : size == 16 ? "complex128" : nullptr; break;
    default: break;
  }
  if (!target) {
    const std::string name = py::str(dt);
    std::string why = " has no tensor dtype";
    if (kind == 'u' && size == 8) why = " holds values beyond int64; convert it explicitly (e.g. arr.astype(numpy.int64))";
    else if (kind == 'O') why = " holds Python objects, not numbers";
    else if (kind == 'f' || kind == 'c') why = " is wider than float64/complex128";
    throw py::type_error("Tensor(): numpy arrays of dtype " + name + " cannot become a tensor: dtype " + name + why);
  }
  py::dtype want(target);
  // Also turns byte-swapped arrays of a supported type into native order.
  if (!dt.equal(want)) arr = np.attr("asarray")(arr, want);
  return py::reinterpret_borrow<py::array>(arr);
}

namespace {

struct FormatRow {
  const char* format;
  py::ssize_t itemsize;  // 0: any
  korvi::DType dtype;
};

// Buffer formats of the ten element types, compared as whole strings after a
// native byte-order prefix is dropped; a foreign byte order never matches.
constexpr FormatRow kFormats[] = {
    {"b", 0, korvi::DType::Int8},       {"h", 0, korvi::DType::Int16},
    {"?", 0, korvi::DType::Bool},       {"B", 0, korvi::DType::UInt8},
    {"Zf", 0, korvi::DType::Complex64}, {"Zd", 0, korvi::DType::Complex128},
    {"l", 4, korvi::DType::Int32},      {"i", 4, korvi::DType::Int32},
    {"l", 8, korvi::DType::Int64},      {"q", 8, korvi::DType::Int64},
    {"f", 0, korvi::DType::Float32},    {"d", 0, korvi::DType::Float64},
};

// True when `c` is a byte-order prefix that means this machine's order.
bool native_order_prefix(char c) {
  const uint16_t probe = 1;
  const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  return c == '@' || c == '=' || (little ? c == '<' : c == '>');
}

korvi::DType dtype_of_format(const std::string& format, py::ssize_t itemsize) {
  // numpy marks unaligned arrays with '='; the item size check below keeps
  // the standard sizes that prefix implies honest.
  const std::string bare =
      format.size() > 1 && native_order_prefix(format[0]) ? format.substr(1) : format;
  for (const FormatRow& row : kFormats)
    if (bare == row.format && (row.itemsize == 0 || row.itemsize == itemsize)) return row.dtype;
  korvi::ErrorMsg("numpy buffer format '" + format + "' with item size " + std::to_string(itemsize) +
                      " has no tensor dtype",
                  "", true);
  return korvi::DType::Float32;  // not reached: ErrorMsg raises
}

std::shared_ptr<korvi::Tensor> tensor_from_numpy(const py::array& arr, int64_t dev, int64_t dtype) {
  const py::buffer_info view = arr.request();
  if (dtype < -1 || dtype > 10)
    korvi::ErrorMsg(std::string("UNKNOWN_SCALAR") + " Not valid data type for VUzedud creation.", "", true);
  korvi::ForeignBlock block;
  block.data = view.ptr;
  block.shape.assign(view.shape.begin(), view.shape.end());
  block.byte_strides.assign(view.strides.begin(), view.strides.end());
  block.dtype = dtype_of_format(view.format, view.itemsize);
  if (korvi::dtype_size(static_cast<int64_t>(block.dtype)) != view.itemsize)
    korvi::ErrorMsg("numpy buffer format '" + view.format + "' has item size " + std::to_string(view.itemsize) +
                        ", expected " + std::to_string(korvi::dtype_size(static_cast<int64_t>(block.dtype))),
                    "", true);
  return std::make_shared<korvi::Tensor>(korvi::tensor_from_foreign(block, dtype, dev));
}

template <typename T>
void add_rows(TensorClass& cls) {
  cls.def(py::init([](const NumpyArg<T>& arr, int64_t dev, const korvi::VUzedudDtype& dtype) {
            return tensor_from_numpy(arr.array, dev, dtype.code);
          }),
          py::arg("arr"), py::arg("dev") = int64_t{0}, py::arg("dtype") = korvi::VUzedudDtype(-1));
  cls.def(py::init([](const NumpyArg<T>& arr, int64_t dev, int64_t dtype) {
            return tensor_from_numpy(arr.array, dev, dtype);
          }),
          py::arg("arr"), py::arg("dev") = int64_t{0}, py::arg("dtype") = int64_t{-1});
}

}  // namespace

void bind_array_constructors(TensorClass& cls) {
  add_rows<int8_t>(cls);
  add_rows<bool>(cls);
  add_rows<uint8_t>(cls);
  add_rows<int8_t>(cls);
  add_rows<int16_t>(cls);
  add_rows<int32_t>(cls);
  add_rows<int64_t>(cls);
  add_rows<float>(cls);
  add_rows<double>(cls);
  add_rows<std::complex<float>>(cls);
  add_rows<std::complex<double>>(cls);
}

}  // namespace viravev
