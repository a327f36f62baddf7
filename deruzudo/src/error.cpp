/*
 * Reporting helpers. ErrorMsg either throws or prints to stderr, and the Raise functions always
 * throw their named error type. WarningMsg goes to an installed process-wide handler, or to stderr
 * when none is set. The handler is held in an atomic, so set_warning_handler can swap it while
 * other threads warn; it returns the previous handler.
 */
#include "korvi/error.h"

#include <atomic>
#include <cstdio>

namespace korvi {

namespace {
std::atomic<WarningHandler> g_warning_handler{nullptr};
}

void ErrorMsg(const std::string& message, const std::string& location, bool do_raise) {
  if (do_raise) throw Error(message);
  // The location is preceded by a space only when it is non-empty, so an empty location leaves no
  // trailing blank.
  std::fprintf(stderr, "ERROR: %s%s%s\n", message.c_str(), location.empty() ? "" : " ", location.c_str());
}

void RaiseError(const std::string& message) { throw Error(message); }
void RaiseValueError(const std::string& message) { throw ValueError(message); }
void RaiseTypeError(const std::string& message) { throw TypeError(message); }
void RaiseIndexError(const std::string& message) { throw IndexError(message); }

void WarningMsg(const std::string& message, const std::string& location) {
  WarningHandler h = g_warning_handler.load();
  if (h) {
    h(message, location);
    return;
  }
  std::fprintf(stderr, "WARNING: %s%s%s\n", message.c_str(), location.empty() ? "" : " ", location.c_str());
}

// Installing nullptr restores printing to stderr.
WarningHandler set_warning_handler(WarningHandler handler) { return g_warning_handler.exchange(handler); }

std::string source_location_text(const char* file, int line, const char* func) {
  return std::string(" FILE: ") + file + "  LINE: " + std::to_string(line) + "  FUNC: " + func + "\n";
}

}  // namespace korvi
