// The generated docstring form: the free text (may be empty), a blank line,
// optionally a result block (a line of two blanks, the result type after
// blanks, a blank line), and the signature line of the core member.
#pragma once
#include <string>

namespace viravev {

inline std::string generated_doc(const std::string& free_text, const std::string& signature,
                                 const std::string& result_line = std::string()) {
  std::string doc = free_text + "\n\n";
  if (!result_line.empty()) doc += "  \n" + result_line + "\n\n";
  return doc + "Core signature: " + signature;
}

}  // namespace viravev
