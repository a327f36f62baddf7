#pragma once

namespace viravev {
// Maps the core library's TypeError to Python's TypeError (the other core
// exception classes derive from the standard ones pybind11 already maps) and
// routes the core's warnings into Python's warnings module. Also lets long
// kernels see Ctrl-C: a pending signal stops them with KeyboardInterrupt (or
// whatever the Python signal handler raised).
void install_error_translation();
}
