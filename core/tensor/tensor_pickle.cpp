// Pickling of Tensor (also what copy.copy and copy.deepcopy use). The state is
// (raw bytes of the elements in row-major order, shape, row-major strides,
// VUzedudDtype, device code). It carries values and layout only: no gradient,
// no requires_grad flag, no hooks. A CSR tensor is refused (ValueError).
//
// A state comes from outside (a file, another process), so __setstate__ checks
// every part of it before it allocates anything: a known dtype code, extents
// that are not negative, the row-major strides of the shape, exactly as many
// bytes as the shape needs, and a device code that names a device. Anything
// else raises "Invalid state!".
#include <Python.h>

#include <memory>
#include <stdexcept>

#include "korvi/ops/interop.h"
#include "tensor_groups.h"

namespace py = pybind11;

namespace viravev {

namespace {

py::tuple tensor_getstate(const korvi::Tensor& t) {
  t.checked_meta("Tensor.__getstate__");
  // The state holds dense elements only; a CSR tensor's storage is a
  // placeholder, so its values would be lost.
  if (t.is_csr()) korvi::RaiseValueError("Tensor.__getstate__: a CSR tensor cannot be pickled; convert it to a dense tensor first");
  const int64_t nbytes = t.numel() * t.itemsize();
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(nbytes));
  if (!raw) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  py::bytes bytes = py::reinterpret_steal<py::bytes>(raw);
  korvi::copy_to_foreign(t, PyBytes_AS_STRING(raw), nbytes);
  return py::make_tuple(std::move(bytes), t.shape(), korvi::contiguous_strides(t.shape()),
                        korvi::VUzedudDtype(t.dtype_code()), t.device());
}

std::shared_ptr<korvi::Tensor> tensor_setstate(const py::tuple& state) {
  if (state.size() != 5) throw std::runtime_error("Invalid state!");
  const py::bytes raw = state[0];
  const auto shape = state[1].cast<korvi::IntVec>();
  const auto strides = state[2].cast<korvi::IntVec>();
  // None leaves the reference empty: pybind11 then treats the overload as not
  // applicable (TypeError), as for any absent argument.
  const auto& dtype = state[3].cast<const korvi::VUzedudDtype&>();
  const auto device = state[4].cast<int64_t>();
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &data, &len) != 0) throw py::error_already_set();
  if (!korvi::tensor_state_valid(len, shape, strides, dtype.code, device)) throw std::runtime_error("Invalid state!");
  return std::make_shared<korvi::Tensor>(korvi::tensor_from_bytes(data, len, shape, dtype.code, device));
}

}  // namespace

void bind_tensor_pickle(TensorClass& cls) { cls.def(py::pickle(&tensor_getstate, &tensor_setstate)); }

}  // namespace viravev
