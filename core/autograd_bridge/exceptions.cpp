/*
 * Carries a pending Python error through native code as a python_error that owns counted
 * references to its type, value and traceback, and converts between core tensors and
 * pybind11-registered Python Tensor objects. fetch_current moves the interpreter's pending error
 * into an empty carrier and builds its message from the value's str. restore_current hands new
 * references back to the interpreter, so one carrier can restore the same error more than once.
 * Every reference count change takes the GIL, and none happens once the interpreter is gone or
 * finalizing. register_python_error_translation turns a carrier escaping into pybind11 into a
 * RuntimeError chained from the restored error.
 */
#include "exceptions.h"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstring>

// The Tensor caster of every other binding file: one made by __new__ alone
// loads as absent here too.
#include "../module/casters.h"
#include "korvi/error.h"

namespace py = pybind11;

namespace {

// Guards every reference count change in this file: no lock is taken and no count touched once the
// interpreter is down or shutting down.
bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

}  // namespace

// Each copy shares the held objects, so it takes its own reference to each; copying an empty
// carrier never takes the lock.
python_error::python_error(const python_error& other)
    : type(other.type), value(other.value), traceback(other.traceback), message(other.message) {
  // After shutdown the references are neither counted nor ever released.
  if ((type || value || traceback) && interpreter_alive()) {
    py::gil_scoped_acquire gil;
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
  }
}

// A move steals the references without touching their counts, so it needs no lock and can be
// noexcept; the source is left empty, and its destructor then does nothing.
python_error::python_error(python_error&& other) noexcept
    : type(other.type), value(other.value), traceback(other.traceback), message(std::move(other.message)) {
  other.type = other.value = other.traceback = nullptr;
}

// May run on any thread, so the lock is taken here rather than assumed.
python_error::~python_error() {
  if ((type || value || traceback) && interpreter_alive()) {
    py::gil_scoped_acquire gil;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
}

void python_error::fetch_current() {
  if (type) return;  // an error the carrier holds is never replaced
  if (!interpreter_alive()) return;
  py::gil_scoped_acquire gil;
  // type is known null at this point, so these clears only drop a value or traceback left without
  // a type before PyErr_Fetch overwrites the fields.
  Py_CLEAR(type);
  Py_CLEAR(value);
  Py_CLEAR(traceback);
  // PyErr_Fetch moves the pending error's references into the three fields and clears it; with
  // nothing pending all three stay null and the message stays "python_error".
  PyErr_Fetch(&type, &value, &traceback);
  build_message();
}

void python_error::build_message() {
  py::gil_scoped_acquire gil;
  if (PyErr_Occurred())
    korvi::ErrorMsg("", korvi::source_location_text(__FILE__, 59, "build_message"), true);
  message = "python_error";
  if (value) {
    if (Py_REFCNT(value) < 1)
      korvi::ErrorMsg("", korvi::source_location_text(__FILE__, 67, "build_message"), true);
    // str(value) encoded as strict UTF-8; if either step fails the default message stays, and the
    // clear below drops the error that step raised.
    if (PyObject* text = PyObject_Str(value)) {
      if (PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "strict")) {
        message = std::string(PyBytes_AS_STRING(encoded));  // up to the first NUL
        Py_DECREF(encoded);
      }
      Py_DECREF(text);
    }
  }
  PyErr_Clear();
}

void python_error::restore_current() {
  // PyErr_Restore steals its three references, so new ones are taken first and the carrier keeps
  // its own.
  if (!type || !interpreter_alive()) return;
  py::gil_scoped_acquire gil;
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  PyErr_Restore(type, value, traceback);
}

std::string unpackString(PyObject* obj) {
  // Bytes are copied with their explicit size, so embedded NULs survive.
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) {
      // Not left pending: the caller may be an engine thread that goes on
      // running Python code for other work.
      PyErr_Clear();
      throw std::runtime_error("error unpacking string as utf-8");
    }
    return std::string(data, static_cast<size_t>(size));
  }
  throw std::runtime_error("unpackString: expected bytes or unicode object");
}

PyObject* THPVariable_Wrap(korvi::Tensor tensor) {
  if (!tensor.defined()) Py_RETURN_NONE;
  // The tensor goes into a shared_ptr that pybind11 takes as the Python object's holder; the two
  // pybind11 failures below become a pending error and a null return.
  auto held = std::make_shared<korvi::Tensor>(std::move(tensor));
  try {
    return py::cast(held, py::return_value_policy::take_ownership).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const py::cast_error&) {
    PyErr_SetString(PyExc_TypeError, "Unregistered type : korvi::Tensor");
    return nullptr;
  }
}

const korvi::Tensor& THPVariable_AsTensor(PyObject* obj, const std::string& where) {
  // The caster is the one shared by the binding files: a non-Tensor fails to load and throws
  // cast_error after printing to stderr, while a Tensor object with no C++ value loads but leaves
  // value null.
  py::detail::make_caster<korvi::Tensor> caster;
  if (!caster.load(py::handle(obj), true)) {
    py::cast_error err("Unable to cast Python instance of type " +
                       py::str(py::type::handle_of(py::handle(obj))).cast<std::string>() +
                       " to C++ type 'korvi::Tensor'");
    std::fprintf(stderr, "Casting to const korvi::Tensor& failed: %s\n", err.what());
    std::fflush(stderr);
    throw err;
  }
  auto* t = static_cast<korvi::Tensor*>(caster.value);
  if (!t) throw py::type_error(where + " is a Tensor that holds no tensor (made by Tensor.__new__ alone)");
  return *t;
}

namespace viravev {

void register_python_error_translation() {
  // Only python_error is caught; any other exception leaves the lambda, so pybind11 passes it on
  // to its other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (python_error& e) {
      e.restore_current();
      // An empty carrier restores nothing, so a plain RuntimeError with its message is set instead
      // of a chained one.
      if (PyErr_Occurred())
        py::raise_from(PyExc_RuntimeError, e.what());
      else
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace viravev
