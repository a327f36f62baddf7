// Carrying Python errors through native code, owned Python references, and the
// conversions between core tensors and Python Tensor objects.
//
// python_error: native code that sees a failed interpreter call throws an empty
// carrier and leaves the error pending; fetch_current() takes it into the
// carrier on the thread where it arose (the engine does that in its exception
// hook), and restore_current() puts it back where control returns to Python.
// The carrier keeps its references, so it can restore the same error again.
#pragma once
#include <Python.h>

#include <exception>
#include <string>

#include "korvi/tensor.h"

#define VIRAVEV_EXPORT __attribute__((visibility("default")))

struct python_error : public std::exception {
  python_error() = default;
  python_error(const python_error& other);
  python_error(python_error&& other) noexcept;
  python_error& operator=(const python_error&) = delete;
  ~python_error() override;

  const char* what() const noexcept override { return message.c_str(); }

  // Takes the pending Python error into the carrier unless it holds one.
  void fetch_current();
  // Sets `message` from `value` ("python_error" when there is none or its text
  // cannot be had); never leaves a Python error pending.
  void build_message();
  // Makes the held error the interpreter's pending error again.
  void restore_current();

  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  std::string message;
};

// One owned Python reference. Released without taking the lock: owners drop it
// while they hold the lock, or after interpreter shutdown, when it does nothing.
class OwnedPyObject {
 public:
  OwnedPyObject() = default;
  explicit OwnedPyObject(PyObject* obj) : obj_(obj) {}
  OwnedPyObject(const OwnedPyObject&) = delete;
  OwnedPyObject& operator=(const OwnedPyObject&) = delete;
  OwnedPyObject(OwnedPyObject&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
  OwnedPyObject& operator=(OwnedPyObject&& o) noexcept {
    if (this != &o) {
      release_ref();
      obj_ = o.obj_;
      o.obj_ = nullptr;
    }
    return *this;
  }
  ~OwnedPyObject() { release_ref(); }

  PyObject* get() const { return obj_; }
  PyObject* release() {
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  void release_ref() {
    if (obj_ && Py_IsInitialized()) Py_DECREF(obj_);
    obj_ = nullptr;
  }
  PyObject* obj_ = nullptr;
};

// Text of a str (as UTF-8) or bytes object (every byte, NULs included).
std::string unpackString(PyObject* obj);

// A new Python Tensor over a copy of `tensor` (sharing its record); None for an
// undefined tensor; null with TypeError set when the class is not registered.
VIRAVEV_EXPORT PyObject* THPVariable_Wrap(korvi::Tensor tensor);
// The core tensor inside a Python Tensor; cast errors for anything else. A
// Tensor made by __new__ alone holds none: TypeError "<where> is a Tensor that
// holds no tensor ...", `where` naming the role and position of the object.
const korvi::Tensor& THPVariable_AsTensor(PyObject* obj, const std::string& where = "the argument");

namespace viravev {
// python_error -> RuntimeError with the carrier's message, raised from the
// restored Python error.
void register_python_error_translation();
}  // namespace viravev
