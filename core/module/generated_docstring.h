// Docstrings that the registrations of _core.korvi mark as generated: a fixed
// four-character marker ending in a colon, one blank, then the text.
#pragma once
#include <string>

namespace viravev {

inline constexpr char kGeneratedDocMarker[] = "Gen:";

inline std::string generated_docstring(const char* text) {
  return std::string(kGeneratedDocMarker) + " " + text;
}

}  // namespace viravev
