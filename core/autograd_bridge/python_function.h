// Custom differentiable functions defined in Python.
//
// `_Function.apply(*args)` (a class method) makes one ctx (a THPFunction, the
// instance of the class's `_backward_cls`) and one PyNode, runs the class's
// `forward(ctx, *args)` with gradient mode off, and attaches the tensor outputs
// to the node. During a backward pass the engine's worker calls the node, which
// takes the interpreter lock, calls `ctx.apply(*grads)` and hands the gradients
// of the tensor arguments on.
//
// Ownership runs one way: the node owns its ctx; the ctx sees the node only
// through the weak `cdata`. Saved outputs of the node are kept without history
// (they get it back from the node when unpacked), so no node -> ctx -> saved
// tensor -> node cycle forms and the whole graph dies with its outputs.
#pragma once
#include <Python.h>

#include <memory>
#include <vector>

#include "exceptions.h"
#include "korvi/autograd/function.h"
#include "korvi/autograd/saved_variable.h"

namespace korvi::python {
struct PyNode;
}

struct THPFunction {
  PyObject_HEAD
  PyObject* needs_input_grad;
  PyObject* to_save;
  PyObject* non_differentiable;
  PyObject* dirty_tensors;
  bool materialize_grads;
  bool materialize_non_diff_grads;
  std::vector<korvi::autograd::VariableInfo> output_var_infos;
  std::vector<korvi::autograd::VariableInfo> input_var_infos;
  std::vector<korvi::autograd::SavedVariable> saved_vars;
  std::vector<bool> is_tensor_input;
  bool saved_freed;
  std::weak_ptr<korvi::python::PyNode> cdata;
};

extern PyTypeObject THPFunctionType;

bool THPFunction_initModule(PyObject* module);
PyObject* THPFunction_apply(PyObject* cls, PyObject* inputs);

namespace korvi::python {

struct PyNode : korvi::autograd::Node {
  // Takes over the reference to `ctx`.
  explicit PyNode(PyObject* ctx);
  ~PyNode() override;

  std::string name() const override { return "PyNode"; }
  void release_saved_variables() override;
  bool is_traceable() override;
  korvi::autograd::variable_list apply(korvi::autograd::variable_list&& inputs) override;

  PyObject* ctx_object;
};

}  // namespace korvi::python
