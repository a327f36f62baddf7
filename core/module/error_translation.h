#pragma once

namespace viravev {
// Maps the core library's TypeError to Python's TypeError (the other core
// exception classes derive from the standard ones pybind11 already maps) and
// routes the core's warnings into Python's warnings module.
void install_error_translation();
}
