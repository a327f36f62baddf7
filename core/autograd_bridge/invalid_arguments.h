// The TypeError message of an entry point that got arguments of the wrong
// types: what it got, the signatures it takes, and which argument misfits.
//
// A signature ("option") is a short text such as "(bool)", "(int x, float y)",
// "(tuple[int,int] size)", "([int x or None])", "(int ... sizes)",
// "(int x, #int out)" or "no arguments". Argument marks are colour escapes when
// both standard output and standard error are terminals (tested on every
// call), "!" around a misfit otherwise.
#pragma once
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

namespace korvi::python {

namespace invalid_args {

// Type matchers: one per parameter of an option.
struct Type {
  virtual bool is_matching(PyObject* object) = 0;
  virtual ~Type() = default;
};

struct SimpleType : Type {
  explicit SimpleType(std::string n) : name(std::move(n)) {}
  bool is_matching(PyObject* object) override;
  std::string name;
};

struct MultiType : Type {
  explicit MultiType(std::vector<std::string> t) : types(std::move(t)) {}
  bool is_matching(PyObject* object) override;
  std::vector<std::string> types;
};

struct NullableType : Type {
  explicit NullableType(std::unique_ptr<Type> t) : type(std::move(t)) {}
  bool is_matching(PyObject* object) override;
  std::unique_ptr<Type> type;
};

struct TupleType : Type {
  explicit TupleType(std::vector<std::unique_ptr<Type>> t) : types(std::move(t)) {}
  bool is_matching(PyObject* object) override;
  std::vector<std::unique_ptr<Type>> types;
};

struct SequenceType : Type {
  explicit SequenceType(std::unique_ptr<Type> t) : type(std::move(t)) {}
  bool is_matching(PyObject* object) override;
  std::unique_ptr<Type> type;
};

struct SignatureArgument {
  std::string name;
  std::unique_ptr<Type> type;
};

struct SignatureOption {
  std::vector<SignatureArgument> arguments;
  bool is_variadic = false;
  bool has_out = false;
  std::string printable;

  // Arguments a caller passes positionally (the out argument never is).
  size_t expected_count() const { return arguments.size() - (has_out ? 1 : 0); }
  bool fits_count(size_t given) const {
    return given == expected_count() || (is_variadic && given > expected_count());
  }
};

std::vector<std::string> split_string(const std::string& text, const std::string& delimiter);
std::unique_ptr<Type> build_type_matcher(const std::string& type_name, bool nullable);
SignatureOption parse_option(const std::string& text);
std::string describe_arguments(const std::vector<PyObject*>& args);
std::string describe_arguments_marked(const SignatureOption& option, const std::vector<PyObject*>& args);

}  // namespace invalid_args

// Sets the pending Python TypeError for `function_name` called with the
// positional arguments `given_args` (a tuple; anything else counts as none).
void format_invalid_args(PyObject* given_args, const std::string& function_name,
                         const std::vector<std::string>& options);
void format_invalid_args(PyObject* given_args, const std::string& function_name, const std::string& option);

}  // namespace korvi::python
