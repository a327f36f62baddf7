// The generated docstring form: the free text, a blank line, an optional
// result block, then one line naming the core function and its signature.
#pragma once
#include <string>

namespace viravev {

inline std::string signature_doc(const std::string& free_text, const std::string& result_type,
                                 const std::string& core_signature) {
  std::string doc = free_text + "\n\n";
  if (!result_type.empty()) doc += "  \n    " + result_type + "\n\n";
  return doc + "Core function: " + core_signature;
}

}  // namespace viravev
