// Data-loader worker supervision.
//
// In a worker: signal handlers that leave a line on standard error before a
// fatal signal kills the process, and that end the worker quietly when its
// parent terminates it. They run asynchronously, so they call only write,
// sigaction, sigemptyset, raise, _exit and getppid.
//
// In the parent: a registry of each loader iterator's worker pids and a poll
// that turns a dead worker into a RuntimeError. The poll passes WNOWAIT, so it
// reaps nothing: the multiprocessing objects that own the children still get
// their exit status. The registry is touched only with the interpreter lock
// held, which is all the locking it needs.
#include <pybind11/pybind11.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime_functions.h"

namespace py = pybind11;

namespace viravev::runtime {

namespace {

// Loader iterator id -> its worker pids; both visited in ascending order.
std::map<int64_t, std::set<pid_t>> worker_pids;

// ---- worker side -------------------------------------------------------------

void write_stderr(const char* text, size_t length) {
  ssize_t written = write(STDERR_FILENO, text, length);
  (void)written;  // nothing sensible is left to do in a dying process
}

// Puts the default action back and sends the signal again, so the process dies
// of it as if no handler had been there.
void die_of(int signal) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = 0;
  if (sigemptyset(&sa.sa_mask) != 0 || sigaction(signal, &sa, nullptr) != 0) _exit(1);
  raise(signal);
}

#define KORVI_FATAL_SIGNAL_HANDLER(HANDLER, SIGNAL, TEXT)        \
  void HANDLER(int, siginfo_t*, void*) {                         \
    static const char message[] = TEXT;                          \
    write_stderr(message, sizeof(message) - 1);                  \
    die_of(SIGNAL);                                              \
  }

KORVI_FATAL_SIGNAL_HANDLER(handle_bus_error, SIGBUS,
                           "ERROR: Unexpected bus error encountered in worker. This might be caused by "
                           "insufficient shared memory (shm).\n")
KORVI_FATAL_SIGNAL_HANDLER(handle_segfault, SIGSEGV,
                           "ERROR: Unexpected segmentation fault encountered in worker.\n")
KORVI_FATAL_SIGNAL_HANDLER(handle_fpe, SIGFPE,
                           "ERROR: Unexpected floating-point exception encountered in worker.\n")
#undef KORVI_FATAL_SIGNAL_HANDLER

// The parent terminating its worker is the normal way a loader shuts down.
void handle_terminate(int, siginfo_t* info, void*) {
  if (info && info->si_pid == getppid()) _exit(0);
  die_of(SIGTERM);
}

void set_signal_handler(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP | SA_NODEFER | SA_SIGINFO;
  if (sigemptyset(&sa.sa_mask) != 0 || sigaction(signal, &sa, nullptr) != 0)
    throw std::runtime_error("An error occurred while setting handler for " + std::string(strsignal(signal)) + ".");
}

void set_worker_signal_handlers() {
  set_signal_handler(SIGBUS, &handle_bus_error);
  set_signal_handler(SIGSEGV, &handle_segfault);
  set_signal_handler(SIGTERM, &handle_terminate);
  set_signal_handler(SIGFPE, &handle_fpe);
}

// ---- parent side -------------------------------------------------------------

int64_t unpack_long(PyObject* object) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error("");
  }
  if (overflow != 0) throw std::runtime_error("Overflow when unpacking long");
  return value;
}

void set_worker_pids(py::args args) {
  if (args.size() != 2) throw py::type_error("_set_worker_pids expects exactly 2 arguments.");
  const int64_t key = unpack_long(args[0].ptr());
  if (worker_pids.count(key) != 0)
    throw py::value_error("_set_worker_pids should be called only once for each _BaseDataLoaderIter.");
  PyObject* child_pids = args[1].ptr();
  if (!PyTuple_Check(child_pids)) {
    py::print("_set_worker_pids expects a tuple for child_pids, but got: ", Py_TYPE(child_pids)->tp_name);
    throw py::type_error("_set_worker_pids expects a tuple for child_pids");
  }
  std::set<pid_t> pids;
  const Py_ssize_t count = PyTuple_GET_SIZE(child_pids);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const int64_t pid = unpack_long(PyTuple_GET_ITEM(child_pids, i));
    // A pid outside this range cut to its low 32 bits could name an unrelated
    // process, and 0 or a negative one makes waitid ask about process groups.
    if (pid < 1 || pid > std::numeric_limits<int32_t>::max())
      throw py::value_error("_set_worker_pids expects process ids from 1 to 2147483647, but got: " +
                            std::to_string(pid));
    pids.insert(static_cast<pid_t>(pid));
  }
  worker_pids[key] = std::move(pids);
}

void remove_worker_pids(py::args args) {
  if (args.size() == 0) throw py::type_error("_remove_worker_pids expects the id of a _BaseDataLoaderIter");
  const int64_t key = unpack_long(args[0].ptr());
  auto entry = worker_pids.find(key);
  if (entry == worker_pids.end()) {
    py::print("Cannot find worker information for _BaseDataLoaderIter with id :", key);
    throw py::value_error("Cannot find worker information for _BaseDataLoaderIter");
  }
  worker_pids.erase(entry);
}

// The failure message for one worker's reported state, empty when the state
// is no failure (still running, exited with 0, stopped, continued).
std::string worker_failure(pid_t pid, const siginfo_t& info) {
  const int32_t id = static_cast<int32_t>(pid);
  const int32_t status = static_cast<int32_t>(info.si_status);
  if (info.si_code == CLD_EXITED && status != 0)
    return "DataLoader worker (pid " + std::to_string(id) + ") exited " + "unexpectedly with exit code " +
           std::to_string(status) + ". " + "Details are lost due to multiprocessing. Rerunning with " +
           "num_workers=0 may give better error trace.";
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    std::string message = "DataLoader worker (pid " + std::to_string(id) + ") is killed " + "by signal: " +
                          strsignal(status) + ". ";
    if (status == SIGBUS)
      message += std::string("It is possible that dataloader's workers are out of shared memory. ") +
                 "Please try to raise your shared memory limit.";
    return message;
  }
  return std::string();
}

void error_if_any_worker_fails() {
  if (worker_pids.empty()) return;
  for (auto& [key, pids] : worker_pids) {
    for (const pid_t pid : pids) {
      siginfo_t info;
      std::memset(&info, 0, sizeof(info));
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
      if (info.si_pid == 0) continue;  // nothing to report yet
      const std::string message = worker_failure(pid, info);
      if (message.empty()) continue;
      // One report per loader iterator: its workers are not polled again.
      pids.clear();
      throw std::runtime_error(message);
    }
  }
}

void def_without_arguments(const ModuleForNamespace& module_for_namespace, const char* name, void (*f)()) {
  module_for_namespace("korvi").def(name, f);
}

void def_with_argument_tuple(const ModuleForNamespace& module_for_namespace, const char* name,
                             void (*f)(py::args)) {
  module_for_namespace("korvi").def(name, f);
}

}  // namespace

void bind_worker_supervision(const ModuleForNamespace& module_for_namespace) {
  def_without_arguments(module_for_namespace, "_set_worker_signal_handlers", &set_worker_signal_handlers);
  def_with_argument_tuple(module_for_namespace, "_set_worker_pids", &set_worker_pids);
  def_with_argument_tuple(module_for_namespace, "_remove_worker_pids", &remove_worker_pids);
  def_without_arguments(module_for_namespace, "_error_if_any_worker_fails", &error_if_any_worker_fails);
}

}  // namespace viravev::runtime
