// The namespace registry of the module entry: namespace keys ("" for _core,
// "korvi", "korvi::autograd") mapped to their module objects while the entry
// runs, and the lookup that the binding pieces receive.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace viravev {

using ModuleForNamespace = std::function<pybind11::module_&(const std::string&)>;

class NamespaceRegistry {
 public:
  explicit NamespaceRegistry(pybind11::module_ root);

  // Builds (or reuses from the interpreter's module table) the submodule
  // `child` of the module registered under `parent_key`.
  void add_submodule(const std::string& parent_key, const std::string& child);
  // The stored handle for `key`; raises the namespace error for unknown keys.
  pybind11::module_& lookup(const std::string& key);
  ModuleForNamespace lookup_function();

  // The fixed list of submodules of _core, parents first.
  static const std::vector<std::pair<std::string, std::string>>& submodule_list();
  static std::string child_key(const std::string& parent_key, const std::string& child);

 private:
  std::map<std::string, pybind11::module_> modules_;
};

// Accepts the version text of an interpreter this module was built for: it
// begins with "3.11" and the next character is not an ASCII digit.
bool version_text_accepted(const char* version_text);

}  // namespace viravev
