// Errors and warnings of the core library.
//
// ErrorMsg throws; the binding layer maps the exception classes to Python:
//   korvi::Error (std::runtime_error)      -> RuntimeError
//   korvi::ValueError (std::invalid_argument) -> ValueError
//   korvi::TypeError                        -> TypeError
//   korvi::IndexError (std::out_of_range)   -> IndexError
// WarningMsg hands the text to the installed warning handler (stderr by default).
#pragma once
#include <stdexcept>
#include <string>

namespace korvi {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct IndexError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// Raise (do_raise == true) or only report (false) an error. The location is a
// qualified operation name ("Tensor::bmm"), a FILE/LINE/FUNC triple, or empty.
void ErrorMsg(const std::string& message, const std::string& location, bool do_raise = true);
[[noreturn]] void RaiseError(const std::string& message);
[[noreturn]] void RaiseValueError(const std::string& message);
[[noreturn]] void RaiseTypeError(const std::string& message);
[[noreturn]] void RaiseIndexError(const std::string& message);

using WarningHandler = void (*)(const std::string& message, const std::string& location);
void WarningMsg(const std::string& message, const std::string& location);
// Installs a handler for warnings; returns the previous one. nullptr restores stderr.
WarningHandler set_warning_handler(WarningHandler handler);

std::string source_location_text(const char* file, int line, const char* func);

}  // namespace korvi

#define KORVI_LOCATION() ::korvi::source_location_text(__FILE__, __LINE__, __func__)
#define KORVI_CHECK(cond, msg)                          \
  do {                                                  \
    if (!(cond)) ::korvi::ErrorMsg((msg), KORVI_LOCATION(), true); \
  } while (0)
#define KORVI_CHECK_ARG(cond, msg)                      \
  do {                                                  \
    if (!(cond)) ::korvi::RaiseValueError(msg);         \
  } while (0)
