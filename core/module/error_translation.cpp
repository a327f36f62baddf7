#include "error_translation.h"

#include <pybind11/pybind11.h>

#include "korvi/error.h"

namespace py = pybind11;

namespace viravev {

namespace {

void python_warning(const std::string& message, const std::string& location) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  py::gil_scoped_acquire gil;
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace

void install_error_translation() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const korvi::TypeError& e) {
      py::set_error(PyExc_TypeError, e.what());
    }
  });
  korvi::set_warning_handler(&python_warning);
}

}  // namespace viravev
