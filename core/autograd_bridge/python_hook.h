// Post-accumulate-grad hooks: a dictionary of Python callables stored on a
// tensor, run after each accumulation of a gradient into it.
#pragma once
#include <Python.h>

#include <string>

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

// The garbage collector's view of the Python objects a tensor stores (the
// hooks dictionary, and the one the installed hook holds), for the Tensor
// class's traverse and clear slots. Only a record that no other handle shares
// is reported or cleared: a shared one is reachable from outside Python's view.
int traverse_post_accumulate_grad_hooks(const Tensor& tensor, visitproc visit, void* arg);
void clear_post_accumulate_grad_hooks(const Tensor& tensor);

std::string get_hook_name(PyObject* hook);
void check_result_value(PyObject* previous, PyObject* result, PyObject* hook);

}  // namespace korvi::autograd
