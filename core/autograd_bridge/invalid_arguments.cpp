/*
 * Builds the TypeError text for a call whose arguments fit none of an entry point's signatures.
 * parse_option turns each signature text into a SignatureOption whose arguments carry a tree of
 * Type matchers from build_type_matcher; the matchers compare Python tp_name strings, so an
 * argument fits when its type name equals an accepted name. format_invalid_args lists the argument
 * types and, for each option whose argument count fits, marks each argument as fitting or
 * misfitting. Errors raised while reading sequences are cleared, so only the final TypeError is
 * left pending.
 */
#include "invalid_arguments.h"

#include <unistd.h>

namespace korvi::python {

namespace invalid_args {

namespace {

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// The item as a new reference, or null with no error left pending.
PyObject* sequence_item(PyObject* seq, Py_ssize_t i) {
  PyObject* item = PySequence_GetItem(seq, i);
  if (!item) PyErr_Clear();
  return item;
}

}  // namespace

// Exact name comparison: a bool has tp_name "bool", so it does not match a parameter typed "int".
bool SimpleType::is_matching(PyObject* object) { return name == type_name(object); }

bool MultiType::is_matching(PyObject* object) {
  const std::string name = type_name(object);
  for (const std::string& t : types)
    if (t == name) return true;
  return false;
}

bool NullableType::is_matching(PyObject* object) { return object == Py_None || type->is_matching(object); }

// Only real tuples of exactly the declared length match; a list holding the right items does not.
bool TupleType::is_matching(PyObject* object) {
  if (!PyTuple_Check(object)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(object);
  if (static_cast<size_t>(n) != types.size()) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!types[static_cast<size_t>(i)]->is_matching(PyTuple_GET_ITEM(object, i))) return false;
  return true;
}

// Any sequence fits when every item does, so an empty one always fits; a failure to read the
// length or an item counts as a misfit, with its error cleared.
bool SequenceType::is_matching(PyObject* object) {
  if (!PySequence_Check(object)) return false;
  const Py_ssize_t n = PySequence_Size(object);
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = sequence_item(object, i);
    if (!item) return false;
    const bool ok = type->is_matching(item);
    Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

// Every delimiter splits and empty pieces are kept: "a,,b" split by "," gives "a", "", "b", and an
// empty text gives one empty piece.
std::vector<std::string> split_string(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t pos;
  while ((pos = text.find(delimiter, start)) != std::string::npos) {
    pieces.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Example: "tuple[int,float]" keeps the inner "int,float" (dropping the 6-character prefix and the
// closing bracket) and gives a TupleType of MultiType{int,long} and MultiType{float,int,long};
// only the outermost matcher is wrapped as nullable.
std::unique_ptr<Type> build_type_matcher(const std::string& type_name, bool nullable) {
  std::unique_ptr<Type> result;
  // A float parameter also accepts Python ints, so int and long names fit it too.
  if (type_name == "float") {
    result = std::make_unique<MultiType>(std::vector<std::string>{"float", "int", "long"});
  } else if (type_name == "int") {
    result = std::make_unique<MultiType>(std::vector<std::string>{"int", "long"});
  } else if (type_name.rfind("tuple[", 0) == 0) {
    const std::string inner = type_name.substr(6, type_name.size() >= 7 ? type_name.size() - 7 : 0);
    std::vector<std::unique_ptr<Type>> types;
    for (const std::string& piece : split_string(inner, ",")) types.push_back(build_type_matcher(piece, false));
    result = std::make_unique<TupleType>(std::move(types));
  } else if (type_name.rfind("sequence[", 0) == 0) {
    const std::string inner = type_name.substr(9, type_name.size() >= 10 ? type_name.size() - 10 : 0);
    result = std::make_unique<SequenceType>(build_type_matcher(inner, false));
  } else {
    result = std::make_unique<SimpleType>(type_name);
  }
  if (nullable) result = std::make_unique<NullableType>(std::move(result));
  return result;
}

// Example: "([int x or None], #int out)" sets has_out, cuts printable from two characters before
// the '#' and closes it, giving "([int x or None])", and parses x as a nullable int and out as an
// int.
SignatureOption parse_option(const std::string& text) {
  SignatureOption option;
  if (text == "no arguments") {
    option.printable = text;
    return option;
  }
  option.printable = text;
  // Option texts are constants of the calling code, always at least "()".
  const std::string inner = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
  const size_t hash = option.printable.find('#');
  if (hash != std::string::npos) {
    option.has_out = true;
    // The out keyword never reaches here: hide it and the separator before it.
    option.printable.erase(hash < 2 ? hash : hash - 2);
    option.printable += ")";
  }
  for (const std::string& piece : split_string(inner, ", ")) {
    size_t start = 0;
    size_t end = piece.size();
    // A leading '#' marks the out argument; a bracketed piece drops its '[' and the 9 characters
    // of " or None]", so "[int x or None]" leaves the body "int x".
    if (start < end && piece[start] == '#') ++start;
    bool nullable = false;
    if (start < end && piece[start] == '[') {
      nullable = true;
      ++start;
      end = end >= start + 9 ? end - 9 : start;
    }
    const std::string body = piece.substr(start, end - start);
    const size_t blank = body.rfind(' ');
    std::string name;
    std::string type;
    if (blank == std::string::npos) {
      // A piece with no name, such as "bool", uses its type text as the name as well.
      name = type = body;
    } else {
      name = body.substr(blank + 1);
      size_t type_end = blank;
      // For "int ... sizes" the text before the last blank is "int ..."; cutting 4 characters
      // leaves "int".
      if (piece.find("...") != std::string::npos) type_end = type_end >= 4 ? type_end - 4 : 0;
      type = body.substr(0, type_end);
    }
    option.arguments.push_back({name, build_type_matcher(type, nullable)});
  }
  option.is_variadic = inner.find("...") != std::string::npos;
  return option;
}

// Unmarked type names in order, such as "(int, str)", used where no per-argument check is shown.
std::string describe_arguments(const std::vector<PyObject*>& args) {
  std::string out = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += type_name(args[i]);
  }
  return out + ")";
}

namespace {

// Lists and tuples also show their item types: a one-item tuple of an int reads "tuple of (int,)",
// with Python's trailing comma, and an unreadable item shows as "?".
std::string describe_one(PyObject* object) {
  const bool is_list = PyList_Check(object);
  const bool is_tuple = PyTuple_Check(object);
  std::string out = type_name(object);
  if (!is_list && !is_tuple) return out;
  out += " of ";
  out += is_list ? "[" : "(";
  const Py_ssize_t n = PySequence_Size(object);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    PyObject* item = sequence_item(object, i);
    out += item ? type_name(item) : "?";
    Py_XDECREF(item);
  }
  if (n < 0) PyErr_Clear();
  if (is_tuple && n == 1) out += ",";
  out += is_list ? "]" : ")";
  return out;
}

}  // namespace

std::string describe_arguments_marked(const SignatureOption& option, const std::vector<PyObject*>& args) {
  const bool colour = isatty(1) && isatty(2);
  const char* fit_open = colour ? "\033[32;1m" : "";
  const char* fit_close = colour ? "\033[0m" : "";
  const char* misfit_open = colour ? "\033[31;1m" : "!";
  const char* misfit_close = colour ? "\033[0m" : "!";
  std::string out = "(";
  // Arguments past the listed parameters are checked against the last parameter of a variadic
  // option; an argument with no matcher counts as a misfit.
  for (size_t i = 0; i < args.size(); ++i) {
    Type* matcher = nullptr;
    if (i < option.arguments.size())
      matcher = option.arguments[i].type.get();
    else if (option.is_variadic && !option.arguments.empty())
      matcher = option.arguments.back().type.get();
    const bool fits = matcher && matcher->is_matching(args[i]);
    out += fits ? fit_open : misfit_open;
    out += describe_one(args[i]);
    out += fits ? fit_close : misfit_close;
    out += ", ";
  }
  // Drops the ", " left after the last argument.
  if (!args.empty()) out.erase(out.size() - 2);
  return out + ")";
}

}  // namespace invalid_args

// Only positional arguments from a tuple are described; the given tuple's items are borrowed, not
// owned.
void format_invalid_args(PyObject* given_args, const std::string& function_name,
                         const std::vector<std::string>& options) {
  using namespace invalid_args;
  std::string message;
  message.reserve(2000);
  message += function_name + " received an invalid combination of arguments - ";
  std::vector<PyObject*> args;  // borrowed from the tuple
  if (given_args && PyTuple_Check(given_args)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(given_args);
    for (Py_ssize_t i = 0; i < n; ++i) args.push_back(PyTuple_GET_ITEM(given_args, i));
  }
  // Example without colour: f(1.5) against the one option "(bool)" gives "f received an invalid
  // combination of arguments - got (!float!), but expected (bool)"; with several options each is
  // listed and those whose count fits get a marked line.
  if (options.size() == 1) {
    const SignatureOption option = parse_option(options[0]);
    message += "got ";
    message += option.fits_count(args.size()) ? describe_arguments_marked(option, args) : describe_arguments(args);
    message += ", but expected " + option.printable;
  } else {
    message += "got " + describe_arguments(args) + ", but expected one of:\n";
    for (const std::string& text : options) {
      const SignatureOption option = parse_option(text);
      message += " * " + option.printable + "\n";
      if (option.fits_count(args.size()))
        message += "      didn't match because some of the arguments have invalid types: " +
                   describe_arguments_marked(option, args) + "\n";
    }
  }
  // The only error this file sets; the helpers clear any they cause, so this TypeError is what the
  // caller sees.
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

void format_invalid_args(PyObject* given_args, const std::string& function_name, const std::string& option) {
  format_invalid_args(given_args, function_name, std::vector<std::string>{option});
}

}  // namespace korvi::python
