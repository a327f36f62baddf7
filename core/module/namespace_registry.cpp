/*
 * Maps namespace keys to module handles, starting with the root under the empty key. add_submodule
 * creates or reuses a child module by its dotted name, sets its doc, attaches it to its parent and
 * stores it under the parent::child key, so a parent must be added before its children. lookup,
 * and the function lookup_function wraps, return references into that map.
 */
#include "namespace_registry.h"

#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace viravev {

NamespaceRegistry::NamespaceRegistry(py::module_ root) { modules_.emplace("", std::move(root)); }

const std::vector<std::pair<std::string, std::string>>& NamespaceRegistry::submodule_list() {
  static const std::vector<std::pair<std::string, std::string>> list = {{"", "korvi"}, {"korvi", "autograd"}};
  return list;
}

// Example: ("", "korvi") gives "korvi"; ("korvi", "autograd") gives "korvi::autograd".
std::string NamespaceRegistry::child_key(const std::string& parent_key, const std::string& child) {
  return parent_key.empty() ? child : parent_key + "::" + child;
}

void NamespaceRegistry::add_submodule(const std::string& parent_key, const std::string& child) {
  py::module_& parent = lookup(parent_key);
  const std::string doc = "Bindings for " + parent_key + "::" + child + " namespace";
  const char* parent_name = PyModule_GetName(parent.ptr());
  if (!parent_name) throw py::error_already_set();
  const std::string full_name = std::string(parent_name) + "." + child;
  PyObject* sub = PyImport_AddModule(full_name.c_str());  // borrowed; reused when present
  if (!sub) throw py::error_already_set();
  auto handle = py::reinterpret_borrow<py::module_>(sub);
  if (PyObject_SetAttrString(sub, "__doc__", py::str(doc).ptr()) != 0) throw py::error_already_set();
  if (PyObject_SetAttrString(parent.ptr(), child.c_str(), sub) != 0) throw py::error_already_set();
  // Assigning by key replaces any handle stored earlier, so adding the same child twice keeps one
  // entry.
  modules_[child_key(parent_key, child)] = std::move(handle);
}

py::module_& NamespaceRegistry::lookup(const std::string& key) {
  auto it = modules_.find(key);
  if (it == modules_.end())
    throw std::runtime_error("Attempt to access pybind11::module for namespace " + key + " before it was created!!!");
  return it->second;
}

ModuleForNamespace NamespaceRegistry::lookup_function() {
  return [this](const std::string& key) -> py::module_& { return lookup(key); };
}

bool version_text_accepted(const char* text) {
  // Example: "3.11.2" and "3.11" pass; "3.110" fails on the digit after the prefix; null fails.
  if (!text || std::strncmp(text, "3.11", 4) != 0) return false;
  const char next = text[4];
  return !(next >= '0' && next <= '9');
}

}  // namespace viravev
