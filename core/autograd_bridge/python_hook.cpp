#include "python_hook.h"

#include <pybind11/pybind11.h>

#include <sstream>
#include <unordered_map>

#include "korvi/autograd/accumulate_grad.h"
#include "korvi/autograd/recorder.h"
#include "python_function.h"

#include "../module/casters.h"
#include "korvi/autograd/variable.h"

namespace py = pybind11;

namespace korvi::autograd {

namespace {

bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// Holder of a Python object stored in the core library. The last holder may
// go on any thread (a leaf freed with its graph on the engine's worker), so the
// release takes the lock itself; after shutdown the object is left alone.
std::shared_ptr<void> hold_python_object(PyObject* obj) {
  Py_INCREF(obj);
  return std::shared_ptr<void>(obj, [](void* p) {
    if (!interpreter_alive()) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(p));
  });
}

// The defined tensor a Python Tensor holds, or null (made by __new__ alone, or
// without data). Valid while the object lives.
const Tensor* held_tensor(PyObject* obj) {
  py::detail::make_caster<Tensor> caster;
  if (!caster.load(py::handle(obj), false)) return nullptr;
  const auto* t = static_cast<const Tensor*>(caster.value);
  return t && t->defined() ? t : nullptr;
}

}  // namespace

PyFunctionTensorPostAccGradHooks::PyFunctionTensorPostAccGradHooks(PyObject* d) : dict(d) { Py_INCREF(dict); }

PyFunctionTensorPostAccGradHooks::~PyFunctionTensorPostAccGradHooks() {
  if (!interpreter_alive()) return;
  py::gil_scoped_acquire gil;
  Py_DECREF(dict);
}

void PyFunctionTensorPostAccGradHooks::operator()(const Tensor& tensor) {
  py::gil_scoped_acquire gil;
  OwnedPyObject args(PyTuple_New(1));
  if (!args) throw python_error();
  PyObject* wrapped = THPVariable_Wrap(tensor);
  if (!wrapped) throw python_error();
  PyTuple_SET_ITEM(args.get(), 0, wrapped);
  // A snapshot of the hooks: one that removes itself or another from the
  // dictionary does not free a callable still to be called.
  OwnedPyObject hooks(PyDict_Values(dict));
  if (!hooks) throw python_error();
  bool replaced = false;
  const Py_ssize_t n = PyList_GET_SIZE(hooks.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* hook = PyList_GET_ITEM(hooks.get(), i);
    OwnedPyObject result(PyObject_CallObject(hook, args.get()));
    if (!result) throw python_error();
    if (result.get() == Py_None) continue;
    PyObject* current = PyTuple_GET_ITEM(args.get(), 0);
    if (result.get() == current) continue;
    check_result_value(current, result.get(), hook);
    PyTuple_SetItem(args.get(), 0, result.release());
    replaced = true;
  }
  if (replaced)
    ErrorMsg("Tensor post accumulate grad hooks should return None.",
             source_location_text(__FILE__, 214, "operator()"), true);
}

int set_post_accumulate_grad_hooks(Tensor* tensor, PyObject* hooks) {
  if (!tensor) throw py::type_error("set_post_accumulate_grad_hooks: no tensor");
  tensor_meta::TensorMeta& meta = tensor->checked_meta("Tensor::set_post_accumulate_grad_hooks");
  // The hook calls read the dictionary's values; anything else could only fail
  // then, on whatever thread accumulates.
  if (hooks != Py_None && !PyDict_Check(hooks))
    throw py::type_error(std::string("post accumulate grad hooks must be a dict, not ") + Py_TYPE(hooks)->tp_name);
  std::shared_ptr<void> incoming = hooks == Py_None ? nullptr : hold_python_object(hooks);
  meta.post_acc_hooks_object_.swap(incoming);
  incoming.reset();  // the previous object (we hold the lock)
  // None removes the installed hook too: it holds the old dictionary, and a
  // dictionary whose hooks refer to this tensor would otherwise keep it alive.
  std::unique_ptr<PostAccumulateGradHook> hook;
  if (hooks != Py_None)
    hook = std::make_unique<PyFunctionTensorPostAccGradHooks>(static_cast<PyObject*>(meta.post_acc_hooks_object_.get()));
  impl::set_post_acc_grad_hooks(*tensor, std::move(hook));
  return 0;
}

namespace {

class GraphWalk {
 public:
  GraphWalk(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}

  void offer(const std::shared_ptr<tensor_meta::TensorMeta>& meta) {
    if (meta && owners_found(meta.get(), meta.use_count())) metas_.push_back(&meta);
  }
  void offer(const std::shared_ptr<Node>& node) {
    if (node && owners_found(node.get(), node.use_count())) nodes_.push_back(node.get());
  }

  int run() {
    while (!metas_.empty() || !nodes_.empty()) {
      if (!metas_.empty()) {
        const std::shared_ptr<tensor_meta::TensorMeta>* meta = metas_.back();
        metas_.pop_back();
        if (int r = enter(*meta)) return r;
      } else {
        Node* node = nodes_.back();
        nodes_.pop_back();
        if (int r = enter(*node)) return r;
      }
    }
    return 0;
  }

 private:
  // True once all `use_count` owners of the object have been offered.
  bool owners_found(const void* p, long use_count) {
    if (use_count == 1) return true;
    return ++found_[p] == use_count;
  }

  // `owner` is the shared pointer through which the record was offered (a
  // member of an entered record or node, or a root), so it outlives the walk.
  int enter(const std::shared_ptr<tensor_meta::TensorMeta>& owner) {
    const tensor_meta::TensorMeta& meta = *owner;
    if (meta.post_acc_hooks_object_ && meta.post_acc_hooks_object_.use_count() == 1)
      if (int r = visit_(static_cast<PyObject*>(meta.post_acc_hooks_object_.get()), arg_)) return r;
    // Held by the record and by this copy alone: a hook the engine is about
    // to run is not reported in this collection.
    const std::shared_ptr<PostAccumulateGradHook> hook = impl::post_acc_grad_hook(Tensor(owner));
    if (auto* py_hook = dynamic_cast<PyFunctionTensorPostAccGradHooks*>(hook.get()); py_hook && hook.use_count() == 2)
      if (int r = visit_(py_hook->dict, arg_)) return r;
    offer(meta.grad_fn_);
    return 0;
  }

  int enter(Node& node) {
    if (auto* py_node = dynamic_cast<python::PyNode*>(&node); py_node && py_node->ctx_object)
      if (int r = visit_(py_node->ctx_object, arg_)) return r;
    for (const Edge& edge : node.next_edges()) offer(edge.function);
    if (auto* acc = dynamic_cast<AccumulateGrad*>(&node)) offer(acc->variable.meta());
    if (auto* formula = dynamic_cast<FormulaNode*>(&node))
      for (const SavedVariable& saved : formula->saved_variables) offer(saved.held().meta());
    return 0;
  }

  visitproc visit_;
  void* arg_;
  std::vector<const std::shared_ptr<tensor_meta::TensorMeta>*> metas_;
  std::vector<Node*> nodes_;
  std::unordered_map<const void*, long> found_;
};

}  // namespace

int traverse_graph(const std::vector<const Tensor*>& roots, visitproc visit, void* arg) {
  GraphWalk walk(visit, arg);
  for (const Tensor* t : roots)
    if (t && t->defined()) walk.offer(t->meta());
  return walk.run();
}

void clear_post_accumulate_grad_hooks(const Tensor& tensor) {
  if (!tensor.defined() || tensor.meta().use_count() != 1) return;
  std::shared_ptr<void> stored;
  stored.swap(tensor.meta()->post_acc_hooks_object_);
  impl::set_post_acc_grad_hooks(tensor, nullptr);
  // `stored` is released here, after the slots are empty.
}

PyObject* get_post_accumulate_grad_hooks(const Tensor& tensor) {
  const tensor_meta::TensorMeta& meta = tensor.checked_meta("Tensor::get_post_accumulate_grad_hooks");
  PyObject* obj = meta.post_acc_hooks_object_ ? static_cast<PyObject*>(meta.post_acc_hooks_object_.get()) : Py_None;
  Py_INCREF(obj);
  return obj;
}

std::string get_hook_name(PyObject* hook) {
  if (PyObject_HasAttrString(hook, "__name__")) {
    OwnedPyObject name(PyObject_GetAttrString(hook, "__name__"));
    if (!name) throw python_error();
    if (PyUnicode_Check(name.get()) || PyBytes_Check(name.get())) return unpackString(name.get());
  }
  return "<unknown>";
}

void check_result_value(PyObject* previous, PyObject* result, PyObject* hook) {
  if (result == Py_None) return;
  if (previous == Py_None) throw std::runtime_error("can't replace a None gradient with a non-None value");
  PyObject* tensor_type = reinterpret_cast<PyObject*>(py::detail::get_type_info(typeid(Tensor))->type);
  const int is_tensor = PyObject_IsInstance(result, tensor_type);
  if (is_tensor < 0) throw python_error();
  if (is_tensor == 0) {
    PyErr_Format(PyExc_TypeError, "expected Variable, but hook returned '%s'", Py_TYPE(result)->tp_name);
    throw python_error();
  }
  // A Tensor made by __new__ alone, or one without data, holds nothing to
  // compare or pass on.
  const Tensor* res_ptr = held_tensor(result);
  if (!res_ptr) {
    PyErr_Format(PyExc_TypeError, "expected Variable, but hook returned a '%s' that holds no tensor",
                 Py_TYPE(result)->tp_name);
    throw python_error();
  }
  const Tensor* prev_ptr = held_tensor(previous);
  if (!prev_ptr) throw std::runtime_error("can't replace a gradient that holds no tensor");
  const Tensor& prev = *prev_ptr;
  const Tensor& res = *res_ptr;
  if (prev.dtype_code() != res.dtype_code()) {
    std::stringstream ss;
    ss << "hook '" << get_hook_name(hook) << "' has changed the type of value ";
    throw std::runtime_error(ss.str());
  }
  const bool prev_gpu = is_gpu_device(prev.device()), res_gpu = is_gpu_device(res.device());
  if (prev_gpu != res_gpu) {
    std::stringstream ss;
    ss << "hook '" << get_hook_name(hook) << "' has changed the type of value";
    ss << (prev_gpu ? " (was CUDA tensor got CPU tensor)" : " (was CPU tensor got CUDA tensor)");
    throw std::runtime_error(ss.str());
  }
  if (prev.shape() != res.shape()) {
    std::stringstream ss;
    ss << "hook '" << get_hook_name(hook) << "' has changed the size of value";
    throw std::runtime_error(ss.str());
  }
}

}  // namespace korvi::autograd
