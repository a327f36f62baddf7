// The one builder of generated docstrings: the free text (may be empty), a
// blank line, optionally a result block (a line of two blanks, the result line
// as given, with its leading blanks, and a blank line), then the signature
// line: the fixed label and the core member with its parameter types, " --> "
// and its result type.
#pragma once
#include <string>

namespace viravev {

inline constexpr const char* kSignatureLabel = "Core signature: ";

inline std::string generated_doc(const std::string& free_text, const std::string& signature,
                                 const std::string& result_line = std::string()) {
  std::string doc = free_text + "\n\n";
  if (!result_line.empty()) doc += "  \n" + result_line + "\n\n";
  return doc + kSignatureLabel + signature;
}

}  // namespace viravev
