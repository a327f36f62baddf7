// The custom-function type korvi::autograd::_Function (the ctx of one call of a
// Python-defined differentiable function), its class method `apply`, the
// processing of what `forward` returned, and the graph node PyNode that calls
// the Python backward on the engine's worker (see python_function.h).
#include "python_function.h"

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstdio>
#include <optional>
#include <unordered_set>

#include "invalid_arguments.h"
#include "python_hook.h"
#include "korvi/autograd/custom_function.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/autograd/variable.h"
#include "korvi/error.h"

namespace py = pybind11;
using korvi::Tensor;
using korvi::autograd::Edge;
using korvi::autograd::edge_list;
using korvi::autograd::SavedVariable;
using korvi::autograd::variable_list;
using korvi::autograd::VariableInfo;
using korvi::python::PyNode;

namespace {

bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// pybind11's isinstance against the registered Tensor class, so subclasses of Tensor count as
// tensors too.
bool is_tensor(PyObject* obj) { return py::isinstance<Tensor>(py::handle(obj)); }

// A Python call failed: take its error into a carrier on this thread and throw
// it, so that no stale error is left pending on an engine thread.
[[noreturn]] void throw_fetched_python_error() {
  python_error err;
  err.fetch_current();
  throw err;
}

VariableInfo info_of(const Tensor& t) { return t.defined() ? VariableInfo(t) : VariableInfo(); }

// obj.<method>(*args), a single result packed into a 1-tuple so callers read
// every result the same way.
OwnedPyObject call_as_tuple(PyObject* obj, const char* method, PyObject* args) {
  OwnedPyObject fn(PyObject_GetAttrString(obj, method));
  if (!fn) throw_fetched_python_error();
  OwnedPyObject result(PyObject_CallObject(fn.get(), args));
  if (!result) throw_fetched_python_error();
  if (!PyTuple_Check(result.get())) {
    PyObject* packed = PyTuple_Pack(1, result.get());
    if (!packed) throw python_error();
    result = OwnedPyObject(packed);
  }
  return result;
}

// Entry points the interpreter calls directly never let a native exception
// through: a carried Python error is restored, anything else is RuntimeError.
void set_python_error_from_current_exception() {
  // Must be called inside a catch block: it rethrows the exception being handled to sort it by
  // type.
  try {
    throw;
  } catch (python_error& e) {
    e.restore_current();
    // An empty carrier restores nothing, so its message becomes a RuntimeError instead.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();  // TypeError and the like keep their type
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
  }
}

// The pair wraps the body of an entry point the interpreter calls; FUNCTION_EXIT closes the try
// and, after setting the Python error, returns the failure value given (nullptr or -1).
#define FUNCTION_ENTRY try {
#define FUNCTION_EXIT(failure)                 \
  }                                            \
  catch (...) {                                \
    set_python_error_from_current_exception(); \
    return failure;                            \
  }

}  // namespace

// ---- the _Function type --------------------------------------------------------

static int THPFunction_traverse(THPFunction* self, visitproc visit, void* arg) {
  Py_VISIT(self->to_save);
  Py_VISIT(self->non_differentiable);
  Py_VISIT(self->dirty_tensors);
  // The saved tensors are this object's own handles: what Python can reach
  // through them (hooks of a saved leaf, ...) is reported as well.
  std::vector<const Tensor*> saved;
  saved.reserve(self->saved_vars.size());
  for (const SavedVariable& s : self->saved_vars) saved.push_back(&s.held());
  return korvi::autograd::traverse_graph(saved, visit, arg);
}

// Drops every Python reference and empties the native vectors, leaving the object valid but empty;
// the collector calls it to break cycles, and dealloc reuses it.
static int THPFunction_clear(THPFunction* self) {
  Py_CLEAR(self->needs_input_grad);
  Py_CLEAR(self->to_save);
  Py_CLEAR(self->non_differentiable);
  Py_CLEAR(self->dirty_tensors);
  // Swapped out first: freeing the saved tensors may run arbitrary code that
  // looks at this object again.
  std::vector<VariableInfo>().swap(self->output_var_infos);
  std::vector<VariableInfo>().swap(self->input_var_infos);
  std::vector<SavedVariable>().swap(self->saved_vars);
  std::vector<bool>().swap(self->is_tensor_input);
  return 0;
}

static void THPFunction_dealloc(THPFunction* self) {
  // Deallocation must not raise: a throw here would end the process.
  if (!self->cdata.expired())
    std::fprintf(stderr, "korvi::autograd::_Function: deallocated while its graph node is alive\n");
  // Untracked before clearing, so the collector never visits a half-cleared object.
  PyObject_GC_UnTrack(self);
  THPFunction_clear(self);
  // These members were built with placement new in THPFunction_new, so they are destroyed by hand
  // before tp_free releases the memory.
  self->cdata.~weak_ptr();
  self->output_var_infos.~vector();
  self->input_var_infos.~vector();
  self->saved_vars.~vector();
  self->is_tensor_input.~vector();
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

static PyObject* THPFunction_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  // The allocation is zero-filled: the object fields start empty. The native
  // members need their constructors.
  auto* self = reinterpret_cast<THPFunction*>(obj);
  new (&self->output_var_infos) std::vector<VariableInfo>();
  new (&self->input_var_infos) std::vector<VariableInfo>();
  new (&self->saved_vars) std::vector<SavedVariable>();
  new (&self->is_tensor_input) std::vector<bool>();
  new (&self->cdata) std::weak_ptr<PyNode>();
  // Both flags default on, so missing gradients reach the Python backward as zeros unless turned
  // off.
  self->saved_freed = false;
  self->materialize_grads = true;
  self->materialize_non_diff_grads = true;
  return obj;
}

// Builds the saved_tensors tuple: each saved variable is unpacked through the live node and
// converted, and an undefined tensor becomes None; once release_saved_variables has run it fails
// instead.
static PyObject* unpack_saved_variables(THPFunction* self, PyObject* (*convert)(Tensor)) {
  if (self->saved_freed)
    korvi::ErrorMsg(korvi::autograd::kBackwardTwiceMessage,
                    korvi::source_location_text(__FILE__, 104, "unpack_saved_variables"), true);
  const auto& saved = self->saved_vars;
  // Nothing saved gives an empty tuple without looking for the node, so such a ctx reads () even
  // when no node is alive.
  if (saved.empty()) return PyTuple_New(0);
  const Py_ssize_t n = static_cast<Py_ssize_t>(saved.size());
  OwnedPyObject result(PyTuple_New(n));
  if (!result) return nullptr;
  // The node is needed because an output saved without its history is rebuilt from it.
  std::shared_ptr<PyNode> node = self->cdata.lock();
  if (!node)
    korvi::ErrorMsg("saved_for", korvi::source_location_text(__FILE__, 121, "unpack_saved_variables"), true);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Tensor t = saved[static_cast<size_t>(i)].unpack(node);
    PyObject* item;
    if (!t.defined()) {
      Py_INCREF(Py_None);
      item = Py_None;
    } else {
      item = convert(std::move(t));
      // result owns the tuple, so the items set so far are released with it on this early return.
      if (!item) return nullptr;
    }
    PyTuple_SET_ITEM(result.get(), i, item);
  }
  return result.release();
}

static PyObject* THPFunction_saved_tensors(THPFunction* self, void*) {
  FUNCTION_ENTRY
  return unpack_saved_variables(self, &THPVariable_Wrap);
  FUNCTION_EXIT(nullptr)
}

static PyObject* THPFunction_saved_variables(THPFunction* self, void*) {
  // When warnings are turned into errors WarnEx fails, and the error it set is returned as is.
  FUNCTION_ENTRY
  if (PyErr_WarnEx(PyExc_DeprecationWarning, "'saved_variables' is deprecated; use 'saved_tensors'", 0) < 0)
    return nullptr;
  return unpack_saved_variables(self, &THPVariable_Wrap);
  FUNCTION_EXIT(nullptr)
}

// One getter and setter pair per PyObject* field of THPFunction, chosen by member pointer at
// compile time; a null field reads as None.
template <PyObject* THPFunction::*field>
static PyObject* get_object_field(THPFunction* self, void*) {
  PyObject* value = self->*field;
  if (!value) Py_RETURN_NONE;
  Py_INCREF(value);
  return value;
}

template <PyObject* THPFunction::*field>
static int set_object_field(THPFunction* self, PyObject* value, void*) {
  // Assigning None or deleting the attribute (value null) both store null, which the getter reads
  // back as None and output processing takes as nothing set.
  PyObject* incoming = value == Py_None ? nullptr : value;
  Py_XINCREF(incoming);
  // The previous object goes last: its release may run code that reads this field.
  PyObject* previous = self->*field;
  self->*field = incoming;
  Py_XDECREF(previous);
  return 0;
}

// Only exact bool objects are accepted. Since value is not a tuple, the message lists no
// arguments: assigning 1 gives "set_materialize_grads received an invalid combination of arguments
// - got (), but expected (bool)".
static int set_materialize_flag(THPFunction* self, PyObject* value, bool THPFunction::*flag, const char* name,
                                const char* attribute) {
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", attribute);
    return -1;
  }
  if (Py_IS_TYPE(value, &PyBool_Type)) {
    self->*flag = value == Py_True;
    return 0;
  }
  korvi::python::format_invalid_args(value, name, "(bool)");
  return -1;
}

static int THPFunction_set_materialize_grads(THPFunction* self, PyObject* value, void*) {
  FUNCTION_ENTRY
  return set_materialize_flag(self, value, &THPFunction::materialize_grads, "set_materialize_grads",
                              "materialize_grads");
  FUNCTION_EXIT(-1)
}

static PyObject* THPFunction_materialize_non_diff_grads(THPFunction* self, void*) {
  return PyBool_FromLong(self->materialize_non_diff_grads);
}

static int THPFunction_set_materialize_non_diff_grads(THPFunction* self, PyObject* value, void*) {
  FUNCTION_ENTRY
  return set_materialize_flag(self, value, &THPFunction::materialize_non_diff_grads,
                              "set_materialize_non_diff_grads", "_materialize_non_diff_grads");
  FUNCTION_EXIT(-1)
}

// The ctx refers to its node only weakly; a ctx never applied, or whose node is gone, has none and
// the named method raises.
static std::shared_ptr<PyNode> live_node(THPFunction* self, const char* method) {
  std::shared_ptr<PyNode> node = self->cdata.lock();
  if (!node)
    throw korvi::Error(std::string(method) +
                       ": this function has no graph node (it was never applied, or its graph is gone)");
  return node;
}

static PyObject* THPFunction_sequence_nr(THPFunction* self, PyObject*) {
  FUNCTION_ENTRY
  return PyLong_FromUnsignedLongLong(live_node(self, "_sequence_nr")->sequence_nr());
  FUNCTION_EXIT(nullptr)
}

static PyObject* THPFunction_set_sequence_nr(THPFunction* self, PyObject* value) {
  FUNCTION_ENTRY
  const unsigned long long nr = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred()) return nullptr;
  live_node(self, "_set_sequence_nr")->set_sequence_nr(nr);
  Py_RETURN_NONE;
  FUNCTION_EXIT(nullptr)
}

// apply is a class method that takes the call's positional arguments as one tuple.
static PyMethodDef THPFunction_methods[] = {
    {"_sequence_nr", reinterpret_cast<PyCFunction>(THPFunction_sequence_nr), METH_NOARGS, nullptr},
    {"_set_sequence_nr", reinterpret_cast<PyCFunction>(THPFunction_set_sequence_nr), METH_O, nullptr},
    {"apply", reinterpret_cast<PyCFunction>(THPFunction_apply), METH_CLASS | METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using getter_t = getter;
using setter_t = setter;

// materialize_grads has a setter and no getter, so it can be assigned but not read.
static PyGetSetDef THPFunction_properties[] = {
    {"saved_tensors", reinterpret_cast<getter_t>(THPFunction_saved_tensors), nullptr, nullptr, nullptr},
    {"saved_variables", reinterpret_cast<getter_t>(THPFunction_saved_variables), nullptr, nullptr, nullptr},
    {"to_save", reinterpret_cast<getter_t>(&get_object_field<&THPFunction::to_save>),
     reinterpret_cast<setter_t>(&set_object_field<&THPFunction::to_save>), nullptr, nullptr},
    {"non_differentiable", reinterpret_cast<getter_t>(&get_object_field<&THPFunction::non_differentiable>),
     reinterpret_cast<setter_t>(&set_object_field<&THPFunction::non_differentiable>), nullptr, nullptr},
    {"dirty_tensors", reinterpret_cast<getter_t>(&get_object_field<&THPFunction::dirty_tensors>),
     reinterpret_cast<setter_t>(&set_object_field<&THPFunction::dirty_tensors>), nullptr, nullptr},
    {"needs_input_grad", reinterpret_cast<getter_t>(&get_object_field<&THPFunction::needs_input_grad>), nullptr,
     nullptr, nullptr},
    {"materialize_grads", nullptr, reinterpret_cast<setter_t>(THPFunction_set_materialize_grads), nullptr, nullptr},
    {"_materialize_non_diff_grads", reinterpret_cast<getter_t>(THPFunction_materialize_non_diff_grads),
     reinterpret_cast<setter_t>(THPFunction_set_materialize_non_diff_grads), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built once during static initialisation by a lambda so its fields can be set by name; GC support
// lets the collector see cycles through a ctx's saved tensors and fields.
PyTypeObject THPFunctionType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "korvi::autograd::_Function";
  t.tp_basicsize = sizeof(THPFunction);
  t.tp_dealloc = reinterpret_cast<destructor>(THPFunction_dealloc);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = reinterpret_cast<traverseproc>(THPFunction_traverse);
  t.tp_clear = reinterpret_cast<inquiry>(THPFunction_clear);
  t.tp_methods = THPFunction_methods;
  t.tp_getset = THPFunction_properties;
  t.tp_new = THPFunction_new;
  return t;
}();

// PyModule_AddObject steals the reference only on success, hence the reference taken before and
// dropped again on failure.
bool THPFunction_initModule(PyObject* module) {
  if (PyType_Ready(&THPFunctionType) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Failed to initialize THPFunctionType");
    return false;
  }
  Py_INCREF(&THPFunctionType);
  if (PyModule_AddObject(module, "_Function", reinterpret_cast<PyObject*>(&THPFunctionType)) < 0) {
    Py_DECREF(&THPFunctionType);
    return false;
  }
  return true;
}

// ---- apply: the forward call ---------------------------------------------------------

namespace {

// What apply gathers before forward runs: a copy of the argument tuple, the core tensors among the
// arguments, whether a graph node is built, one edge per tensor argument, and per-argument
// needs_input_grad flags and tensor marks.
struct UnpackedInput {
  OwnedPyObject input_tuple;
  variable_list input_tensors;
  bool executable = false;
  edge_list input_edges;
  OwnedPyObject needs_input_grad;
  std::vector<bool> is_tensor_input;
};

// Returns false with the interpreter's error pending when a tuple cannot be made.
bool unpack_input(PyObject* args, UnpackedInput& unpacked) {
  // args is apply's tuple of positional arguments, so the unchecked tuple macros hold.
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  unpacked.input_tuple = OwnedPyObject(PyTuple_New(n));
  unpacked.needs_input_grad = OwnedPyObject(PyTuple_New(n));
  if (!unpacked.input_tuple || !unpacked.needs_input_grad) return false;
  unpacked.is_tensor_input.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* arg = PyTuple_GET_ITEM(args, i);
    const bool tensor = is_tensor(arg);
    unpacked.is_tensor_input.push_back(tensor);
    bool requires_grad = false;
    if (tensor) {
      const Tensor& t = THPVariable_AsTensor(arg, "apply: argument " + std::to_string(i + 1));
      unpacked.input_tensors.push_back(t);
      // A Tensor without data has no autograd state: it never needs a gradient.
      requires_grad = t.defined() && t.requires_grad();
    }
    PyObject* flag = requires_grad ? Py_True : Py_False;
    Py_INCREF(flag);
    PyTuple_SET_ITEM(unpacked.needs_input_grad.get(), i, flag);
    Py_INCREF(arg);
    PyTuple_SET_ITEM(unpacked.input_tuple.get(), i, arg);
  }
  // A node is built only when grad mode is on and some tensor argument requires grad. Example:
  // apply(x, 2) with x requiring grad gives needs_input_grad (True, False), is_tensor_input {true,
  // false} and one edge.
  if (c10::GradMode::is_enabled()) {
    for (const Tensor& t : unpacked.input_tensors) {
      if (t.defined() && t.requires_grad()) {
        unpacked.executable = true;
        break;
      }
    }
  }
  if (unpacked.executable) {
    unpacked.input_edges.reserve(unpacked.input_tensors.size());
    for (const Tensor& t : unpacked.input_tensors)
      unpacked.input_edges.push_back(t.defined() ? korvi::autograd::impl::gradient_edge(t) : Edge());
  }
  return true;
}

// forward is called as forward(ctx, *args): the ctx first, then each argument with a new reference
// of its own.
PyObject* make_ctx_input_tuple(THPFunction* ctx, const UnpackedInput& unpacked, Py_ssize_t n) {
  PyObject* tuple = PyTuple_New(n + 1);
  if (!tuple) return nullptr;
  Py_INCREF(ctx);
  PyTuple_SET_ITEM(tuple, 0, reinterpret_cast<PyObject*>(ctx));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(unpacked.input_tuple.get(), i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(tuple, i + 1, item);
  }
  return tuple;
}

// ---- output processing ------------------------------------------------------------------

std::vector<std::optional<Tensor>> get_tensors_to_save(THPFunction* self, bool executable) {
  // Nothing saved gives an empty list. Without a node, tensors are skipped and other values pass
  // unchecked; with one, each tensor is kept in order and any other non-None value raises.
  std::vector<std::optional<Tensor>> save_list;
  if (!self->to_save) return save_list;
  if (!PyTuple_Check(self->to_save))
    korvi::ErrorMsg("autograd internal error: to_save attribute is expected to be a tuple",
                    korvi::source_location_text(__FILE__, 280, "_get_tensors_to_save"), true);
  const Py_ssize_t n = PyTuple_GET_SIZE(self->to_save);
  save_list.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* obj = PyTuple_GET_ITEM(self->to_save, i);
    if (obj == Py_None) {
      save_list.emplace_back(Tensor(true));
    } else if (is_tensor(obj)) {
      const Tensor& t = THPVariable_AsTensor(obj, "save_for_backward: argument " + std::to_string(i + 1));
      if (executable) save_list.emplace_back(t);
    } else if (executable) {
      throw korvi::Error("save_for_backward can only save variables, but argument " + std::to_string(i) +
                         " is of type " + Py_TYPE(obj)->tp_name);
    }
  }
  return save_list;
}

// Marked tensors are collected by their core metadata pointer, so identity is by record rather
// than by Python object; the field is cleared once read.
std::unordered_set<korvi::tensor_meta::TensorMeta*> parse_non_differentiable(THPFunction* self) {
  std::unordered_set<korvi::tensor_meta::TensorMeta*> set;
  if (!self->non_differentiable) return set;
  if (!PyTuple_Check(self->non_differentiable))
    korvi::ErrorMsg(std::string("autograd internal error: non_differentiable attribute is expected to be a tuple "
                                "but is ") +
                        Py_TYPE(self->non_differentiable)->tp_name,
                    korvi::source_location_text(__FILE__, 323, "_parse_non_differentiable"), true);
  const Py_ssize_t n = PyTuple_GET_SIZE(self->non_differentiable);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* obj = PyTuple_GET_ITEM(self->non_differentiable, i);
    if (!is_tensor(obj))
      korvi::ErrorMsg(std::string("mark_non_differentiable only accepts variable arguments, but got ") +
                          Py_TYPE(obj)->tp_name,
                      korvi::source_location_text(__FILE__, 332, "_parse_non_differentiable"), true);
    set.insert(THPVariable_AsTensor(obj, "mark_non_differentiable: argument " + std::to_string(i + 1)).meta().get());
  }
  Py_CLEAR(self->non_differentiable);
  return set;
}

// Forward-mode gradients through the ctx's Python `apply_jvp`. The core calls
// it only if it wants tangents; it holds the ctx without owning it.
korvi::autograd::jvp_function_t make_jvp_function(THPFunction* self) {
  return [self](variable_list inputs, variable_list grad_inputs) -> variable_list {
    py::gil_scoped_acquire gil;
    const Py_ssize_t n = static_cast<Py_ssize_t>(self->is_tensor_input.size());
    OwnedPyObject args(PyTuple_New(n));
    if (!args) throw_fetched_python_error();
    size_t k = 0;
    // Tangents line up with tensor arguments only: k advances only on tensors. With
    // is_tensor_input {true, false, true} and tangents t0, t1, apply_jvp gets (t0, None, t1).
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item;
      if (!self->is_tensor_input[static_cast<size_t>(i)]) {
        Py_INCREF(Py_None);
        item = Py_None;
      } else {
        if (k >= grad_inputs.size() || k >= inputs.size())
          throw korvi::Error("forward-mode gradient: fewer tangents than tensor arguments");
        const Tensor& tangent = grad_inputs[k];
        const Tensor& input = inputs[k];
        // A missing tangent of a floating or complex input is replaced, when materialize_grads is
        // on, by a new Tensor::empty of the input's shape, dtype and device; otherwise the
        // undefined tangent wraps to None.
        if (!tangent.defined() && self->materialize_grads && input.defined() &&
            (korvi::is_floating(input.dtype()) || korvi::is_complex(input.dtype())))
          item = THPVariable_Wrap(Tensor::empty(input.shape(), input.dtype(), input.device(), true));
        else
          item = THPVariable_Wrap(tangent);
        ++k;
      }
      if (!item) throw_fetched_python_error();
      PyTuple_SET_ITEM(args.get(), i, item);
    }
    const OwnedPyObject result = call_as_tuple(reinterpret_cast<PyObject*>(self), "apply_jvp", args.get());
    variable_list out;
    const Py_ssize_t m = PyTuple_GET_SIZE(result.get());
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* item = PyTuple_GET_ITEM(result.get(), j);
      // Each returned tangent must be a Tensor or None; None becomes an undefined tensor.
      if (item == Py_None)
        out.emplace_back();
      else if (is_tensor(item))
        out.push_back(THPVariable_AsTensor(item, "apply_jvp: tangent " + std::to_string(j + 1)));
      else
        korvi::ErrorMsg(std::string("expected Variable or None (got ") + Py_TYPE(item)->tp_name +
                            ") for grad output " + std::to_string(j) + ".",
                        korvi::source_location_text(__FILE__, 440, "operator()"), true);
    }
    return out;
  };
}

// x.view_as(x) on the Python side, for a core that asks for a view of an output.
Tensor view_as_self(const Tensor& x) {
  py::gil_scoped_acquire gil;
  OwnedPyObject wrapped(THPVariable_Wrap(x));
  if (!wrapped) throw python_error();
  OwnedPyObject fn(PyObject_GetAttrString(wrapped.get(), "view_as"));
  if (!fn) throw python_error();
  OwnedPyObject args(PyTuple_Pack(1, wrapped.get()));
  if (!args) throw python_error();
  OwnedPyObject result(PyObject_CallObject(fn.get(), args.get()));
  if (!result) throw python_error();
  return THPVariable_AsTensor(result.get(), "view_as: the result");
}

void wrap_outputs(const std::shared_ptr<PyNode>& cdata, THPFunction* self, const variable_list& input_vars,
                  PyObject* raw_output, PyObject* outputs, bool executable) {
  // Without a node, outputs are wrapped with a null node, so they get no history from this call.
  const std::shared_ptr<korvi::autograd::Node> node =
      executable ? std::static_pointer_cast<korvi::autograd::Node>(cdata) : nullptr;
  const Py_ssize_t num_outputs = PyTuple_GET_SIZE(raw_output);
  if (executable) {
    self->output_var_infos.clear();
    self->output_var_infos.reserve(static_cast<size_t>(num_outputs));
  }
  // parse_non_differentiable reads and empties its field before any output is wrapped;
  // dirty_tensors being set ends the call with an error here.
  const auto non_differentiable = parse_non_differentiable(self);
  if (self->dirty_tensors) throw korvi::Error("dirty_inputs\n ");

  korvi::autograd::optional_variable_list raw_output_tensors;
  raw_output_tensors.reserve(static_cast<size_t>(num_outputs));
  // Non-tensor outputs become empty optionals, so positions in raw_output_tensors match positions
  // in raw_output.
  for (Py_ssize_t i = 0; i < num_outputs; ++i) {
    PyObject* obj = PyTuple_GET_ITEM(raw_output, i);
    if (is_tensor(obj))
      raw_output_tensors.emplace_back(THPVariable_AsTensor(obj, "forward: output " + std::to_string(i + 1)));
    else
      raw_output_tensors.emplace_back(std::nullopt);
  }
  const std::unordered_set<korvi::tensor_meta::TensorMeta*> no_dirty_inputs;
  const korvi::autograd::optional_variable_list wrapped = korvi::autograd::_wrap_outputs(
      input_vars, non_differentiable, no_dirty_inputs, raw_output_tensors, node, make_jvp_function(self),
      &view_as_self);

  for (Py_ssize_t i = 0; i < num_outputs; ++i) {
    // Each position of outputs gets exactly one new reference; a non-tensor passes through
    // unchanged and adds an empty entry to output_var_infos, so its positions match the outputs
    // that PyNode::apply later indexes.
    PyObject* obj = PyTuple_GetItem(raw_output, i);
    if (!obj) throw python_error();
    if (!is_tensor(obj)) {
      if (executable) self->output_var_infos.emplace_back();
      Py_INCREF(obj);
      PyTuple_SET_ITEM(outputs, i, obj);
      continue;
    }
    const size_t k = static_cast<size_t>(i);
    if (k >= wrapped.size() || !wrapped[k].has_value()) korvi::ErrorMsg("optional has no value", "", true);
    const Tensor& out = *wrapped[k];
    if (executable) self->output_var_infos.push_back(info_of(out));
    // An output that kept its record is handed back as the very object
    // forward returned: one Python object per record, so a ctx that keeps
    // its output forms a cycle the collector sees whole.
    PyObject* item;
    if (raw_output_tensors[k] && raw_output_tensors[k]->meta() == out.meta()) {
      Py_INCREF(obj);
      item = obj;
    } else {
      item = THPVariable_Wrap(out);
    }
    if (!item) throw python_error();
    PyTuple_SET_ITEM(outputs, i, item);
  }
}

void store_saved_variables(const std::shared_ptr<PyNode>& cdata, THPFunction* self,
                           const std::vector<std::optional<Tensor>>& save_list) {
  // One SavedVariable per entry, in to_save order; to_save is cleared afterwards.
  self->saved_vars.clear();
  self->saved_vars.reserve(save_list.size());
  for (const std::optional<Tensor>& entry : save_list) {
    // Only reached when a node is built, where get_tensors_to_save filled every entry.
    const Tensor& t = *entry;
    // An output of this very call is saved without its history (it holds this
    // node); unpacking gives it back from the node.
    const bool is_output = t.defined() && t.grad_fn().get() == cdata.get();
    self->saved_vars.emplace_back(t, is_output, false);
  }
  Py_CLEAR(self->to_save);
}

PyObject* process_outputs(const std::shared_ptr<PyNode>& cdata, THPFunction* self, const UnpackedInput& unpacked,
                          PyObject* forward_result, bool executable) {
  // A forward returning one non-tuple value has it packed into a 1-tuple here and unpacked at the
  // end, so the caller gets back a single value, not a tuple.
  const bool unpack_output = !PyTuple_Check(forward_result);
  OwnedPyObject raw_output(unpack_output ? PyTuple_Pack(1, forward_result) : (Py_INCREF(forward_result), forward_result));
  if (!raw_output) throw python_error();
  OwnedPyObject outputs(PyTuple_New(PyTuple_GET_SIZE(raw_output.get())));
  if (!outputs) throw python_error();

  cdata->clear_input_metadata();
  if (executable) {
    self->input_var_infos.clear();
    self->input_var_infos.reserve(unpacked.input_tensors.size());
    for (const Tensor& t : unpacked.input_tensors) self->input_var_infos.push_back(info_of(t));
  }
  // The save list is read before wrap_outputs but stored after it, once outputs have been attached
  // to this node, which is what store_saved_variables tests for.
  const std::vector<std::optional<Tensor>> save_list = get_tensors_to_save(self, executable);
  wrap_outputs(cdata, self, unpacked.input_tensors, raw_output.get(), outputs.get(), executable);
  // Without a node nothing is kept: to_save and non_differentiable are dropped.
  if (!executable) {
    Py_CLEAR(self->to_save);
    Py_CLEAR(self->non_differentiable);
  } else if (self->to_save) {
    store_saved_variables(cdata, self, save_list);
  }
  if (unpack_output) {
    PyObject* single = PyTuple_GET_ITEM(outputs.get(), 0);
    Py_INCREF(single);
    return single;
  }
  return outputs.release();
}

}  // namespace

// Order: unpack the arguments, make the ctx with cls._backward_cls(), bind it to a new PyNode with
// the input edges, run forward with grad mode off, then process the outputs with the node.
PyObject* THPFunction_apply(PyObject* cls, PyObject* inputs) {
  FUNCTION_ENTRY
  UnpackedInput unpacked;
  if (!unpack_input(inputs, unpacked)) return nullptr;

  OwnedPyObject backward_cls(PyObject_GetAttrString(cls, "_backward_cls"));
  if (!backward_cls) return nullptr;
  std::shared_ptr<PyNode> cdata;  // released first on every way out
  {
    OwnedPyObject ctx_obj(PyObject_CallNoArgs(backward_cls.get()));
    if (!ctx_obj) return nullptr;
    // Everything below reads the ctx as a THPFunction, so any other type is refused.
    if (!PyObject_TypeCheck(ctx_obj.get(), &THPFunctionType)) {
      PyErr_Format(PyExc_TypeError, "_backward_cls() must return a %s instance, not %s", THPFunctionType.tp_name,
                   Py_TYPE(ctx_obj.get())->tp_name);
      return nullptr;
    }
    // release() passes the ctx reference to the node, which drops it in ~PyNode.
    PyNode* node = new PyNode(ctx_obj.release());
    cdata = std::shared_ptr<PyNode>(node, korvi::autograd::deleteNode);
  }
  auto* ctx = reinterpret_cast<THPFunction*>(cdata->ctx_object);
  // The ctx points back at its node only weakly, so the node owns the ctx and no reference cycle
  // forms between them.
  ctx->cdata = cdata;
  cdata->set_next_edges(std::move(unpacked.input_edges));
  Py_XSETREF(ctx->needs_input_grad, unpacked.needs_input_grad.release());
  ctx->is_tensor_input = std::move(unpacked.is_tensor_input);
  const bool executable = unpacked.executable;

  OwnedPyObject result;
  {
    // Grad mode is off for the forward body only, so its operations record no graph; the mode
    // outside, read in unpack_input, decides whether this call builds a node.
    c10::AutoGradMode forward_mode(false);
    OwnedPyObject forward_fn(PyObject_GetAttrString(cls, "forward"));
    if (!forward_fn) return nullptr;
    OwnedPyObject ctx_input_tuple(make_ctx_input_tuple(ctx, unpacked, PyTuple_GET_SIZE(inputs)));
    if (!ctx_input_tuple) return nullptr;
    result = OwnedPyObject(PyObject_CallObject(forward_fn.get(), ctx_input_tuple.get()));
  }
  // On failure cdata is released as apply returns, and the node's destructor drops the ctx.
  if (!result) return nullptr;
  return process_outputs(cdata, ctx, unpacked, result.get(), executable);
  FUNCTION_EXIT(nullptr)
}

// ---- the graph node ------------------------------------------------------------------------

namespace korvi::python {

// Takes the next sequence number and starts with no edges; apply sets the edges after the ctx is
// bound.
PyNode::PyNode(PyObject* ctx)
    : korvi::autograd::Node(korvi::sequence_number::get_and_increment(), edge_list()), ctx_object(ctx) {}

PyNode::~PyNode() {
  // Safe on any thread; after interpreter shutdown the ctx is left alone.
  if (!ctx_object || !interpreter_alive()) return;
  py::gil_scoped_acquire gil;
  Py_DECREF(ctx_object);
}

// The saved variables are swapped out and saved_freed is set before they are destroyed, so code
// that runs during their release finds the ctx already empty.
void PyNode::release_saved_variables() {
  if (!interpreter_alive()) return;
  py::gil_scoped_acquire gil;
  auto* ctx = reinterpret_cast<THPFunction*>(ctx_object);
  std::vector<SavedVariable> released;
  released.swap(ctx->saved_vars);
  ctx->saved_freed = true;
  released.clear();
}

bool PyNode::is_traceable() {
  py::gil_scoped_acquire gil;
  return true;
}

// Runs the Python backward on an engine thread: wraps each incoming gradient, calls
// ctx.apply(*grads), then maps the results to one gradient per tensor argument of forward.
variable_list PyNode::apply(variable_list&& inputs) {
  py::gil_scoped_acquire gil;
  auto* ctx = reinterpret_cast<THPFunction*>(ctx_object);
  const size_t n = inputs.size();
  // Every position below indexes the input records and the output infos.
  if (n != num_inputs() || n != ctx->output_var_infos.size())
    throw korvi::Error("function " + name() + " received " + std::to_string(n) + " gradients but has " +
                       std::to_string(num_inputs()) + " inputs and " +
                       std::to_string(ctx->output_var_infos.size()) + " recorded outputs");
  int64_t device = korvi::DEV_CPU;
  // Missing gradients are built on the device of the first gradient, or on the CPU when it is
  // undefined.
  if (n >= 1 && inputs[0].defined()) device = inputs[0].device();

  OwnedPyObject args(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!args) throw_fetched_python_error();
  for (size_t i = 0; i < n; ++i) {
    PyObject* item;
    // A missing gradient becomes zeros shaped as the recorded output when materialize_grads is on
    // and either this input slot has non-default metadata or _materialize_non_diff_grads is set;
    // otherwise it reaches backward as None.
    const bool make_zeros = !inputs[i].defined() && ctx->materialize_grads &&
                            (!input_metadata(i).is_default() || ctx->materialize_non_diff_grads);
    if (make_zeros) {
      const VariableInfo info = ctx->output_var_infos[i];
      Tensor zeros;
      {
        // The lock is let go while the zeros are built, so other threads can run Python meanwhile.
        py::gil_scoped_release no_gil;
        zeros = info.zeros(device);
      }
      item = THPVariable_Wrap(std::move(zeros));
    } else {
      item = THPVariable_Wrap(inputs[i]);
    }
    if (!item) throw_fetched_python_error();
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), item);
  }

  OwnedPyObject result = call_as_tuple(ctx_object, "apply", args.get());

  // A copy: the checks below may run Python code that could touch the ctx.
  const std::vector<bool> is_tensor_input = ctx->is_tensor_input;
  const Py_ssize_t e = static_cast<Py_ssize_t>(is_tensor_input.size());
  const Py_ssize_t got = PyTuple_GET_SIZE(result.get());
  Py_ssize_t m = got;
  // Extra trailing Nones are dropped: for forward inputs (x, 2), a backward returning (g, None,
  // None) is read as (g, None); a non-None extra keeps the count and fails below.
  if (m > e) {
    bool trailing_none = true;
    for (Py_ssize_t i = e; i < m && trailing_none; ++i) trailing_none = PyTuple_GET_ITEM(result.get(), i) == Py_None;
    if (trailing_none) {
      PyObject* cut = PyTuple_GetSlice(result.get(), 0, e);
      if (!cut) throw_fetched_python_error();
      result = OwnedPyObject(cut);
      m = e;
    }
  }
  if (m != e)
    throw korvi::Error("function " + name() + " returned an incorrect number of gradients (expected " +
                       std::to_string(e) + ", got " + std::to_string(got) + ")");

  variable_list grads;
  grads.reserve(num_outputs());
  for (Py_ssize_t i = 0; i < e; ++i) {
    PyObject* obj = PyTuple_GET_ITEM(result.get(), i);
    // Positions of non-tensor arguments must hold None and add nothing, so grads ends with one
    // entry per tensor argument, matching the edges set in apply.
    if (!is_tensor_input[static_cast<size_t>(i)]) {
      if (obj != Py_None)
        throw korvi::Error("function " + name() + " returned a gradient different than None at position " +
                           std::to_string(i + 1) + ", but the corresponding forward input was not a Variable");
      continue;
    }
    // None gives an undefined gradient for that edge.
    if (obj == Py_None)
      grads.emplace_back();
    else if (is_tensor(obj))
      grads.push_back(THPVariable_AsTensor(obj, "function " + name() + ": the gradient at position " + std::to_string(i + 1)));
    else
      throw korvi::Error(std::string("expected Variable or None (got ") + Py_TYPE(obj)->tp_name + ")");
  }
  return grads;
}

}  // namespace korvi::python
