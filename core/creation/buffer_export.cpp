// The buffer protocol of Tensor: a writable, zero-copy view of the element
// memory of a dense CPU tensor, exported with the tensor's own strides.
//
// pybind11's stock hook keeps only the Tensor object alive while a view lives.
// An in-place operation may give that tensor new storage, which would free
// the memory a numpy array still points at. Our hook therefore also holds the
// storage itself until the consumer releases the view.
//
// Consumers that ask for a contiguous buffer (no strides, or one of the
// contiguity flags) get BufferError when the tensor lacks that layout, rather
// than a description of memory the tensor does not cover.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "../tensor/tensor_groups.h"
#include "korvi/ops/interop.h"

namespace py = pybind11;

namespace viravev {

namespace {

struct FormatOfDtype {
  const char* format;
  py::ssize_t itemsize;
};

// Indexed by dtype code 0..9 (bfloat16 has no buffer format).
constexpr FormatOfDtype kFormats[] = {
    {"?", 1}, {"B", 1}, {"b", 1}, {"h", 2}, {"i", 4}, {"q", 8}, {"f", 4}, {"d", 8}, {"Zf", 8}, {"Zd", 16},
};

py::buffer_info tensor_buffer_info(korvi::Tensor& t) {
  if (!t.is_cpu())
    throw korvi::ValueError("old tensor is on " + std::to_string(t.device()) + " , toCPU() first.");
  const int32_t code = t.dtype_code();
  if (code < 0 || code > 9) korvi::ErrorMsg("Not valid dtype for VUzedud to convert to numpy.array.", "", true);
  if (!t.defined()) {
    py::buffer_info empty(nullptr, 4, "f", 1, {py::ssize_t{0}}, {py::ssize_t{4}}, false);
    korvi::WarningMsg("Created an empty numpy.ndarray from not defined Tensor.", "");
    return empty;
  }
  const FormatOfDtype& f = kFormats[code];
  std::vector<py::ssize_t> byte_strides;
  byte_strides.reserve(t.strides().size());
  if (!t.is_dense()) korvi::ErrorMsg("Not dense VUzedud,can not convert to numpy.", "", true);
  // The same checked arithmetic as the view checks: byte strides that fit,
  // and a byte length (view->len) that fits even for a broadcast view.
  for (int64_t s : t.strides()) byte_strides.push_back(static_cast<py::ssize_t>(korvi::byte_stride(s, f.itemsize)));
  korvi::checked_nbytes(t.numel(), f.itemsize);
  std::vector<py::ssize_t> shape(t.shape().begin(), t.shape().end());
  const auto ndim = static_cast<py::ssize_t>(shape.size());
  return py::buffer_info(t.getRawData(), f.itemsize, f.format, ndim, std::move(shape), std::move(byte_strides),
                         false);
}

// Live exports per storage: the package's in-place refusals name a numpy
// array over the memory apart from other tensors over it. An entry's storage
// is held by the exports it counts, so its address is not reused while the
// entry stands. Never destroyed: a view may be released at exit after
// static destructors have run.
struct ExportCounts {
  std::mutex mutex;
  std::unordered_map<const korvi::Storage*, int64_t> counts;
};
ExportCounts& export_counts() {
  static auto* counts = new ExportCounts;
  return *counts;
}

void count_export(const korvi::Storage* s, int64_t delta) {
  if (s == nullptr) return;
  ExportCounts& e = export_counts();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.counts.try_emplace(s, 0).first;
  if ((it->second += delta) <= 0) e.counts.erase(it);
}

// What a live view owns: the description it points into, and the storage.
struct ExportedView {
  py::buffer_info info;
  std::shared_ptr<korvi::Storage> storage;
  ExportedView(py::buffer_info i, std::shared_ptr<korvi::Storage> s) : info(std::move(i)), storage(std::move(s)) {
    count_export(storage.get(), 1);
  }
  ~ExportedView() { count_export(storage.get(), -1); }
  ExportedView(const ExportedView&) = delete;
  ExportedView& operator=(const ExportedView&) = delete;
};

// The contiguity the request needs and the view lacks, or nullptr.
const char* missing_contiguity(const py::buffer_info& info, int flags) {
  korvi::IntVec shape(info.shape.begin(), info.shape.end());
  korvi::IntVec strides(info.strides.size());
  for (size_t i = 0; i < strides.size(); ++i) strides[i] = info.strides[i] / info.itemsize;
  const bool c = korvi::is_c_contiguous(shape, strides);
  const bool f = korvi::is_f_contiguous(shape, strides);
  if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c) return "row-major (C) contiguous";
  if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c) return "row-major (C) contiguous";
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f) return "column-major (Fortran) contiguous";
  if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c && !f) return "contiguous";
  return nullptr;
}

int tensor_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
  if (!view) {
    PyErr_SetString(PyExc_BufferError, "Tensor: a buffer request without a view to fill");
    return -1;
  }
  std::memset(view, 0, sizeof(Py_buffer));
  std::unique_ptr<ExportedView> exported;
  try {
    // The shared Tensor caster: an instance made by __new__ alone loads as an
    // absent tensor, and the reference cast refuses it.
    py::detail::make_caster<korvi::Tensor> caster;
    if (!caster.load(obj, false)) throw py::reference_cast_error();
    korvi::Tensor& t = py::detail::cast_op<korvi::Tensor&>(caster);
    py::buffer_info info = tensor_buffer_info(t);
    exported.reset(new ExportedView{std::move(info), t.defined() ? t.getStorage() : nullptr});
  } catch (...) {
    py::detail::try_translate_exceptions();
    py::raise_from(PyExc_BufferError, "Error getting buffer");
    return -1;
  }
  const py::buffer_info& info = exported->info;
  if (const char* need = missing_contiguity(info, flags)) {
    const korvi::IntVec strides(info.strides.begin(), info.strides.end());
    PyErr_Format(PyExc_BufferError,
                 "Tensor: a %s buffer was requested, but the tensor's byte strides %s are not; call contiguous() first",
                 need, korvi::shape_to_string(strides).c_str());
    return -1;
  }
  view->buf = info.ptr;
  view->itemsize = info.itemsize;
  // An empty tensor's other axes may multiply past the range of ssize_t:
  // a zero axis makes the length zero before any product is taken.
  view->len = 0;
  if (std::find(info.shape.begin(), info.shape.end(), 0) == info.shape.end()) {
    view->len = info.itemsize;
    for (py::ssize_t s : info.shape) view->len *= s;
  }
  view->readonly = 0;
  if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) view->format = const_cast<char*>(info.format.c_str());
  if ((flags & PyBUF_ND) == PyBUF_ND) {
    view->ndim = static_cast<int>(info.ndim);
    view->shape = const_cast<py::ssize_t*>(info.shape.data());
    if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) view->strides = const_cast<py::ssize_t*>(info.strides.data());
  } else {
    view->ndim = 1;
  }
  view->internal = exported.release();
  view->obj = obj;
  Py_INCREF(obj);
  return 0;
}

void tensor_releasebuffer(PyObject*, Py_buffer* view) {
  delete static_cast<ExportedView*>(view->internal);
  view->internal = nullptr;
}

}  // namespace

int64_t live_exports(const korvi::Tensor& t) {
  if (!t.defined() || !t.getStorage()) return 0;
  ExportCounts& e = export_counts();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.counts.find(t.getStorage().get());
  return it == e.counts.end() ? 0 : it->second;
}

void bind_buffer_export(TensorClass& cls) {
  cls.def_buffer([](korvi::Tensor& t) { return tensor_buffer_info(t); });
  // The stock hooks stay registered for pybind11's own lookups; the type's
  // slots get ours, which also hold the storage (see the top of this file).
  auto* heap = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  heap->as_buffer.bf_getbuffer = tensor_getbuffer;
  heap->as_buffer.bf_releasebuffer = tensor_releasebuffer;
  PyType_Modified(&heap->ht_type);
}

}  // namespace viravev
