#include "error_translation.h"

#include <pybind11/pybind11.h>

#include "korvi/error.h"
#include "korvi/interrupt.h"

namespace py = pybind11;

namespace viravev {

namespace {

void python_warning(const std::string& message, const std::string& location) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  py::gil_scoped_acquire gil;
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// The exception a signal handler raised while a kernel ran (KeyboardInterrupt
// for Ctrl-C), held from the check until the kernel's Interrupted error
// reaches the binding layer. Only threads holding the interpreter lock touch it.
struct PendingInterrupt {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
PendingInterrupt g_pending;

void drop_pending() {
  Py_CLEAR(g_pending.type);
  Py_CLEAR(g_pending.value);
  Py_CLEAR(g_pending.traceback);
}

// Asked by long kernels between blocks of work. Runs Python's signal handlers
// only on a thread that holds the interpreter lock already (the lock is never
// taken here: a pool worker or an engine thread asking would deadlock against
// its caller); Python itself runs them only on the main thread.
bool python_interrupt_pending() {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return false;
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  if (holder == nullptr || holder != PyGILState_GetThisThreadState()) return false;
  if (PyErr_CheckSignals() == 0) return false;
  drop_pending();
  PyErr_Fetch(&g_pending.type, &g_pending.value, &g_pending.traceback);
  return true;
}

}  // namespace

void install_error_translation() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const korvi::Interrupted&) {
      if (g_pending.type) {
        PyErr_Restore(g_pending.type, g_pending.value, g_pending.traceback);
        g_pending = PendingInterrupt{};
      } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      }
    } catch (const korvi::TypeError& e) {
      py::set_error(PyExc_TypeError, e.what());
    }
  });
  korvi::set_warning_handler(&python_warning);
  korvi::set_interrupt_checker(&python_interrupt_pending);
}

}  // namespace viravev
