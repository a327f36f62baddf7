// Post-accumulate-grad hooks: a dictionary of Python callables stored on a
// tensor, run after each accumulation of a gradient into it.
#pragma once
#include <Python.h>

#include <string>
#include <vector>

#include "exceptions.h"
#include "korvi/autograd/function.h"

namespace korvi::autograd {

class PyFunctionTensorPostAccGradHooks : public PostAccumulateGradHook {
 public:
  explicit PyFunctionTensorPostAccGradHooks(PyObject* dict);
  ~PyFunctionTensorPostAccGradHooks() override;
  // Calls each hook with the tensor, on whatever thread accumulates; takes the
  // interpreter lock itself.
  void operator()(const Tensor& tensor) override;

  PyObject* dict;
};

// Stores `hooks` (None: nothing) on the tensor and, for a dictionary, installs
// a hook object over it in place of the tensor's previous one. Returns 0.
VIRAVEV_EXPORT int set_post_accumulate_grad_hooks(Tensor* tensor, PyObject* hooks);
// The stored hooks object (a new reference), or None.
PyObject* get_post_accumulate_grad_hooks(const Tensor& tensor);

// Empties a tensor's hook slots for the Tensor class's clear slot, when no
// other handle shares its record.
void clear_post_accumulate_grad_hooks(const Tensor& tensor);

// The collector's view through the graph: every Python object that `roots`
// (handles owned by one Python object) hold through records and nodes that
// nothing else holds. Starting from the roots' records, a record or node is
// entered once every one of its owners has been found among the entered ones
// (its use count reached), so the part walked is owned by the roots alone;
// inside it the hooks dictionaries of records and the ctx of Python-defined
// nodes are reported. Cycles through a graph (a ctx that keeps its own output,
// a leaf's hook that holds an output of the leaf's graph) are then collected.
// Something the walk cannot see (a handle held by native code, a node the
// engine is running) keeps its part unreported, which only leaves it alive.
int traverse_graph(const std::vector<const Tensor*>& roots, visitproc visit, void* arg);

std::string get_hook_name(PyObject* hook);
void check_result_value(PyObject* previous, PyObject* result, PyObject* hook);

}  // namespace korvi::autograd
