// Shortcuts for Tensor methods called with tensors only. pybind11 tries the
// overloads of a chain in order and sets up a full call record (two vectors,
// a list of failed attempts) for each: `t.add(t2)` meets the bool, int, float
// and two complex overloads before the tensor one, and that set-up was most
// of the cost of a small operation.
//
// A shortcut changes no chain: the same function object with the same
// overloads, order and docstring stays on the class. Its entry point is
// replaced by one that, for a call whose arguments are exactly the tensors of
// the chain's first all-tensor overload (instances of the Tensor class itself,
// holding a tensor, no keywords), calls that overload directly with a call
// record kept from the last call, and hands every other call to pybind11's
// dispatcher unchanged.
//
// That overload is also the one pybind11 would choose: it is installed only
// when every earlier overload of the chain has a bool, int, float or complex
// parameter where the call has a tensor. Those casters refuse a Tensor in the
// first (no conversion) pass: the value-position scalars of casters.h always,
// pybind11's own ones because Tensor has no __index__ and is neither a Python
// bool, float nor complex (checked again at each call, the class being
// mutable). And the chosen overload accepts these arguments in that same first
// pass, with the same conversion flags, so pybind11 would stop there. Should
// it still decline, the call goes to pybind11's dispatcher.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "tensor_groups.h"

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace viravev {

namespace {

struct Shortcut {
  PyObject* capsule = nullptr;  // the chain's record capsule: the method's `self`
  const pyd::function_record* target = nullptr;
  size_t nargs = 0;
  std::vector<bool> convert;  // the conversion flag of each argument
};

// Few chains qualify: a linear scan of pointers beats hashing.
std::vector<Shortcut> shortcuts;
PyCFunctionWithKeywords pybind11_dispatcher = nullptr;
PyTypeObject* tensor_type = nullptr;

// The parameter types of a record's signature, "(a: T, b: U = 1) -> R";
// false when the text does not have that form.
bool parameter_types(const char* signature, std::vector<std::string>& types) {
  types.clear();
  const std::string sig = signature ? signature : "";
  if (sig.empty() || sig[0] != '(') return false;
  int depth = 0;
  size_t start = 1;
  for (size_t i = 1; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      const std::string param = sig.substr(start, i - start);
      if (!param.empty()) {
        const size_t colon = param.find(": ");
        if (colon == std::string::npos) return false;
        std::string type = param.substr(colon + 2);
        const size_t dflt = type.find(" = ");
        if (dflt != std::string::npos) type.resize(dflt);
        types.push_back(type);
      }
      if (c == ')') return true;
      start = i + 1;
      while (start < sig.size() && sig[start] == ' ') ++start;
    }
  }
  return false;
}

bool refuses_tensor_in_first_pass(const std::string& type) {
  return type == "bool" || type == "int" || type == "float" || type == "complex";
}

// The shortcut of one chain, or none.
bool find_shortcut(const pyd::function_record* head, const std::string& tensor_name, Shortcut& out) {
  std::vector<std::string> types;
  std::vector<const pyd::function_record*> before;
  for (const pyd::function_record* rec = head; rec; rec = rec->next) {
    if (rec->is_constructor || !parameter_types(rec->signature, types)) return false;
    const bool all_tensors = !types.empty() && !rec->has_args && !rec->has_kwargs && rec->nargs == types.size() &&
                             rec->nargs_pos == rec->nargs &&
                             std::all_of(types.begin(), types.end(), [&](const std::string& t) { return t == tensor_name; });
    if (!all_tensors) {
      before.push_back(rec);
      continue;
    }
    const size_t n = types.size();
    for (const pyd::function_record* earlier : before) {
      if (!earlier->has_args && earlier->nargs_pos < n) continue;  // never takes n positional arguments
      std::vector<std::string> earlier_types;
      parameter_types(earlier->signature, earlier_types);
      bool refused = false;
      for (size_t i = 0; i < n && i < earlier_types.size() && i < earlier->nargs_pos; ++i)
        refused = refused || refuses_tensor_in_first_pass(earlier_types[i]);
      if (!refused) return false;
    }
    out.target = rec;
    out.nargs = n;
    // pybind11 gives a lone overload its own conversion flags at once; an
    // overloaded chain starts with a pass that converts nothing.
    out.convert.assign(n, false);
    if (!head->next)
      for (size_t i = 0; i < n; ++i) out.convert[i] = i >= rec->args.size() || rec->args[i].convert;
    return true;
  }
  return false;
}

// True when `o` is an instance of Tensor itself that holds a tensor.
bool plain_tensor(PyObject* o) {
  if (Py_TYPE(o) != tensor_type) return false;
  auto* inst = reinterpret_cast<pyd::instance*>(o);
  return inst->get_value_and_holder(nullptr, false).holder_constructed();
}

// The call record of each shortcut, kept per thread: building one costs two
// allocations. A call re-entering the same shortcut (from a hook, say) builds
// its own.
struct CallSlot {
  std::unique_ptr<pyd::function_call> call;
  bool busy = false;
};
thread_local std::vector<CallSlot> call_slots;

class SlotLease {
 public:
  SlotLease(const Shortcut& s, size_t index, py::handle parent) {
    if (call_slots.size() < shortcuts.size()) call_slots.resize(shortcuts.size());
    CallSlot& slot = call_slots[index];
    if (!slot.busy) {
      if (!slot.call) slot.call = std::make_unique<pyd::function_call>(*s.target, parent);
      slot_ = &slot;
      slot.busy = true;
      call_ = slot.call.get();
      call_->args.clear();
      call_->args_convert.clear();
      call_->parent = parent;
    } else {
      own_ = std::make_unique<pyd::function_call>(*s.target, parent);
      call_ = own_.get();
    }
  }
  ~SlotLease() {
    if (slot_) slot_->busy = false;
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  pyd::function_call& call() { return *call_; }

 private:
  CallSlot* slot_ = nullptr;
  pyd::function_call* call_ = nullptr;
  std::unique_ptr<pyd::function_call> own_;
};

// One overload run as pybind11's dispatcher runs it. invoke_impl calls impl
// under a loader life-support frame; a failed reference cast means the next
// overload. run_overload runs `call_impl` (which builds the call and returns
// invoke_impl's result); a Python error or a translated C++ exception becomes
// the current error and gives false.
py::handle invoke_impl(const pyd::function_record& f, pyd::function_call& call) {
  try {
    pyd::loader_life_support guard{};
    return f.impl(call);
  } catch (py::reference_cast_error&) {
    return PYBIND11_TRY_NEXT_OVERLOAD;
  }
}

template <typename CallImpl>
bool run_overload(CallImpl&& call_impl, py::handle& result) {
  try {
    result = call_impl();
  } catch (py::error_already_set& e) {
    e.restore();
    return false;
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    pyd::try_translate_exceptions();
    return false;
  }
  return true;
}

PyObject* shortcut_entry(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  const auto it = std::lower_bound(shortcuts.begin(), shortcuts.end(), capsule,
                                   [](const Shortcut& c, PyObject* key) { return c.capsule < key; });
  if (it == shortcuts.end() || it->capsule != capsule) return pybind11_dispatcher(capsule, args, kwargs);
  const Shortcut* s = &*it;
  if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || static_cast<size_t>(PyTuple_GET_SIZE(args)) != s->nargs ||
      tensor_type->tp_as_number->nb_index)
    return pybind11_dispatcher(capsule, args, kwargs);
  for (size_t i = 0; i < s->nargs; ++i)
    if (!plain_tensor(PyTuple_GET_ITEM(args, i))) return pybind11_dispatcher(capsule, args, kwargs);

  py::handle result;
  const bool ran = run_overload(
      [&] {
        SlotLease lease(*s, static_cast<size_t>(it - shortcuts.begin()), PyTuple_GET_ITEM(args, 0));
        pyd::function_call& call = lease.call();
        for (size_t i = 0; i < s->nargs; ++i) {
          call.args.emplace_back(PyTuple_GET_ITEM(args, i));
          call.args_convert.push_back(s->convert[i]);
        }
        return invoke_impl(*s->target, call);
      },
      result);
  if (!ran) return nullptr;
  if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD) return pybind11_dispatcher(capsule, args, kwargs);
  if (!result && !PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, (std::string("Unable to convert function return value to a Python type! "
                                                  "The signature was\n\t") +
                                      s->target->signature)
                                         .c_str());
  return result.ptr();
}

using Holder = std::shared_ptr<korvi::Tensor>;
pyd::type_info* tensor_record = nullptr;

// What pybind11's class_::init_instance does for this class: register the
// instance, then set up its holder from the one given (a copy), or own the
// value when the instance owns it.
void init_tensor_instance(pyd::instance* inst, const void* holder) {
  pyd::value_and_holder v_h = inst->get_value_and_holder(tensor_record);
  if (!v_h.instance_registered()) {
    pyd::register_instance(inst, v_h.value_ptr(), v_h.type);
    v_h.set_instance_registered();
  }
  if (holder) {
    new (std::addressof(v_h.holder<Holder>())) Holder(*static_cast<const Holder*>(holder));
    v_h.set_holder_constructed();
  } else if (inst->owned) {
    new (std::addressof(v_h.holder<Holder>())) Holder(v_h.value_ptr<korvi::Tensor>());
    v_h.set_holder_constructed();
  }
}

// ---- Tensor(array) -----------------------------------------------------------
//
// The array constructors come as rows per element type, tried in order:
// float32 is the 16th of 23 overloads. A call with one numpy array carrying
// numpy's own descriptor of a row's element type, and no other argument, goes
// to the first row of that type with its defaults. The rows before it refuse
// that array in the first pass (their casters take only an array whose element
// type is theirs, and no two row types are equivalent), and it accepts it.
struct ArrayRow {
  PyObject* descr = nullptr;  // numpy's descriptor of the row's element type
  const pyd::function_record* target = nullptr;
};
std::vector<ArrayRow> array_rows;
PyObject* init_capsule = nullptr;

// The first row of each element type, or false when the chain has overloads
// of any other form.
bool find_array_rows(const pyd::function_record* head, std::vector<ArrayRow>& rows) {
  std::vector<std::string> types;
  const std::string prefix = "numpy.ndarray[";
  for (const pyd::function_record* rec = head; rec; rec = rec->next) {
    if (!rec->is_new_style_constructor || !parameter_types(rec->signature, types)) return false;
    if (!rec->has_args && rec->nargs_pos < 2) continue;  // never takes an array
    if (rec->has_args || rec->has_kwargs || types.size() < 2 || rec->args.size() != rec->nargs ||
        types[1].compare(0, prefix.size(), prefix) != 0 || types[1].back() != ']')
      return false;
    for (size_t i = 2; i < rec->nargs; ++i)
      if (!rec->args[i].value) return false;
    std::string element = types[1].substr(prefix.size(), types[1].size() - prefix.size() - 1);
    if (element.compare(0, 6, "numpy.") == 0) element.erase(0, 6);
    py::object descr = py::reinterpret_steal<py::object>(PyObject_CallOneArg(
        reinterpret_cast<PyObject*>(pyd::npy_api::get().PyArrayDescr_Type_), py::str(element).ptr()));
    if (!descr) {
      PyErr_Clear();
      return false;
    }
    const bool known = std::any_of(rows.begin(), rows.end(), [&](const ArrayRow& r) { return r.descr == descr.ptr(); });
    if (!known) rows.push_back({descr.release().ptr(), rec});  // kept for the life of the module
  }
  return !rows.empty();
}

PyObject* init_entry(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  if (capsule != init_capsule || (kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 2)
    return pybind11_dispatcher(capsule, args, kwargs);
  PyObject* self = PyTuple_GET_ITEM(args, 0);
  PyObject* arr = PyTuple_GET_ITEM(args, 1);
  if (Py_TYPE(self) != tensor_type || !pyd::npy_api::get().PyArray_Check_(arr))
    return pybind11_dispatcher(capsule, args, kwargs);
  PyObject* descr = reinterpret_cast<PyObject*>(pyd::array_proxy(arr)->descr);
  const ArrayRow* row = nullptr;
  for (const ArrayRow& r : array_rows)
    if (r.descr == descr) row = &r;
  if (!row) return pybind11_dispatcher(capsule, args, kwargs);

  auto* inst = reinterpret_cast<pyd::instance*>(self);
  pyd::value_and_holder v_h = inst->get_value_and_holder(tensor_record, true);
  if (v_h.instance_registered()) return py::none().release().ptr();  // pybind11 ignores a second __init__
  const pyd::function_record& f = *row->target;
  py::handle result;
  const bool ran = run_overload(
      [&] {
        v_h.type->dealloc(v_h);  // as before each constructor attempt: drops a value left by an earlier one
        pyd::function_call call(f, self);
        call.init_self = self;
        call.args.emplace_back(reinterpret_cast<PyObject*>(&v_h));
        call.args.emplace_back(arr);
        for (size_t i = 2; i < f.nargs; ++i) call.args.emplace_back(f.args[i].value);
        call.args_convert.assign(f.nargs, false);
        return invoke_impl(f, call);
      },
      result);
  if (!ran) return nullptr;
  if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD) return pybind11_dispatcher(capsule, args, kwargs);
  if (!result) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Unable to convert function return value to a Python type!");
    return nullptr;
  }
  if (!v_h.holder_constructed()) v_h.type->init_instance(inst, nullptr);
  return result.ptr();
}

}  // namespace

void install_tensor_shortcuts(TensorClass& cls) {
  tensor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  const std::string tensor_name =
      py::str(cls.attr("__module__")).cast<std::string>() + "." + py::str(cls.attr("__qualname__")).cast<std::string>();
  py::dict members = cls.attr("__dict__");
  for (auto item : members) {
    // Through the class a static method gives its function; a method its
    // instancemethod wrapper.
    py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), item.first.ptr()));
    if (!fn) {
      PyErr_Clear();
      continue;
    }
    if (PyInstanceMethod_Check(fn.ptr())) fn = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(fn.ptr()));
    if (!PyCFunction_Check(fn.ptr())) continue;
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    if (!self || !PyCapsule_CheckExact(self) ||
        !pyd::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self)))
      continue;
    auto* head = static_cast<const pyd::function_record*>(
        PyCapsule_GetPointer(self, pyd::get_function_record_capsule_name()));
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
    if (!head || !def || reinterpret_cast<void (*)()>(def->ml_meth) == reinterpret_cast<void (*)()>(&shortcut_entry)) continue;
    Shortcut s;
    if (!find_shortcut(head, tensor_name, s)) continue;
    s.capsule = self;
    // pybind11 registers its dispatcher with keywords: the entry keeps that form.
    const auto entry = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
    if (!pybind11_dispatcher) pybind11_dispatcher = entry;
    if (entry != pybind11_dispatcher || !(def->ml_flags & METH_KEYWORDS)) continue;
    shortcuts.push_back(s);
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&shortcut_entry));
  }
  std::sort(shortcuts.begin(), shortcuts.end(), [](const Shortcut& a, const Shortcut& b) { return a.capsule < b.capsule; });

  // Every new Python Tensor gets its holder through the class record's
  // init_instance, which looks the record up again by type name; this one
  // is given the record.
  auto* info = pyd::get_type_info(typeid(korvi::Tensor));
  if (info && !tensor_record) {
    tensor_record = info;
    info->init_instance = &init_tensor_instance;
  }

  // The constructor chain.
  py::object init = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "__init__"));
  if (init && PyInstanceMethod_Check(init.ptr())) init = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(init.ptr()));
  if (!init) PyErr_Clear();
  if (init && PyCFunction_Check(init.ptr()) && !init_capsule && tensor_record) {
    PyObject* self = PyCFunction_GET_SELF(init.ptr());
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(init.ptr())->m_ml;
    if (self && PyCapsule_CheckExact(self) && pyd::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self)) &&
        def && (def->ml_flags & METH_KEYWORDS) &&
        reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth)) == pybind11_dispatcher) {
      auto* head = static_cast<const pyd::function_record*>(
          PyCapsule_GetPointer(self, pyd::get_function_record_capsule_name()));
      if (head && find_array_rows(head, array_rows)) {
        init_capsule = self;
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_entry));
      }
    }
  }

}

}  // namespace viravev
