// The custom-function base type korvi::autograd::_Function. Its instances
// carry the native state of a Python-defined differentiable function.
#include <Python.h>

#include "../module/binding_pieces.h"

struct THPFunction {
  PyObject_HEAD
  PyObject* to_save;
  PyObject* non_differentiable;
  PyObject* dirty_tensors;
  PyObject* saved_for_forward;
};

static int THPFunction_traverse(THPFunction* self, visitproc visit, void* arg) {
  Py_VISIT(self->to_save);
  Py_VISIT(self->non_differentiable);
  Py_VISIT(self->dirty_tensors);
  Py_VISIT(self->saved_for_forward);
  return 0;
}

static int THPFunction_clear(THPFunction* self) {
  Py_CLEAR(self->to_save);
  Py_CLEAR(self->non_differentiable);
  Py_CLEAR(self->dirty_tensors);
  Py_CLEAR(self->saved_for_forward);
  return 0;
}

static void THPFunction_dealloc(THPFunction* self) {
  PyObject_GC_UnTrack(self);
  THPFunction_clear(self);
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

static PyObject* THPFunction_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* obj = type->tp_alloc(type, 0);
  return obj;
}

PyTypeObject THPFunctionType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "korvi::autograd::_Function";
  t.tp_basicsize = sizeof(THPFunction);
  t.tp_dealloc = reinterpret_cast<destructor>(THPFunction_dealloc);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = reinterpret_cast<traverseproc>(THPFunction_traverse);
  t.tp_clear = reinterpret_cast<inquiry>(THPFunction_clear);
  t.tp_new = THPFunction_new;
  return t;
}();

bool THPFunction_initModule(PyObject* module) {
  if (PyType_Ready(&THPFunctionType) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Failed to initialize THPFunctionType");
    return false;
  }
  Py_INCREF(&THPFunctionType);
  // A failure here leaves its error pending; the module entry fails the import with it.
  PyModule_AddObject(module, "_Function", reinterpret_cast<PyObject*>(&THPFunctionType));
  return true;
}
