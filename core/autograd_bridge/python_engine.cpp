/*
 * Adapts the core autograd engine to Python: PythonEngine lets the engine's worker threads run
 * Python backward code and carry its errors back, and python_backward builds root and output edges
 * from Python-side tensors and runs one process-wide engine. An error raised on a worker is
 * fetched into a python_error on that thread in thread_on_exception, and restored as the pending
 * Python error when execute or execute_with_graph_task unwinds. Callers of execute must not hold
 * the GIL; python_backward releases it first.
 */
#include "python_engine.h"

#include <pybind11/pybind11.h>

#include <new>

#include "korvi/autograd/variable.h"

namespace py = pybind11;

namespace korvi::python {

using namespace korvi::autograd;

PythonEngine::~PythonEngine() { stop(); }

variable_list PythonEngine::execute(const edge_list& roots, const variable_list& inputs, bool keep_graph,
                                    bool create_graph, bool accumulate_grad, const edge_list& outputs) {
  if (PyGILState_Check())
    ErrorMsg("The autograd engine was called while holding the GIL.  ",
             source_location_text(__FILE__, 118, "execute"), true);
  try {
    return Engine::execute(roots, inputs, keep_graph, create_graph, accumulate_grad, outputs);
  } catch (python_error& e) {
    // Rethrown after restoring, so the binding layer sees the exception with its Python error
    // already pending.
    e.restore_current();
    throw;
  }
}

variable_list PythonEngine::execute_with_graph_task(const std::shared_ptr<GraphTask>& graph_task,
                                                    std::shared_ptr<Node> graph_root, InputBuffer&& input_buffer) {
  try {
    return Engine::execute_with_graph_task(graph_task, std::move(graph_root), std::move(input_buffer));
  } catch (python_error& e) {
    // Restoring touches the interpreter, so the lock is taken; an error already pending stays as
    // it is.
    py::gil_scoped_acquire gil;
    if (!PyErr_Occurred()) e.restore_current();
    throw;
  }
}

void PythonEngine::thread_on_exception(std::shared_ptr<GraphTask> graph_task, const std::shared_ptr<Node>& fn,
                                       std::exception& error) {
  // The fetch has to happen here, on the thread where the Python call failed, before the base
  // handler passes the exception on; other exception types reach the base unchanged.
  if (auto* python_err = dynamic_cast<python_error*>(&error)) python_err->fetch_current();
  Engine::thread_on_exception(std::move(graph_task), fn, error);
}

void PythonEngine::thread_init(int device, const std::shared_ptr<ReadyQueue>& ready_queue, bool should_increment) {
  if (should_increment) increment_non_reentrant_thread_count();
  // The acquire makes this thread's Python thread state; the release keeps it
  // bound to the thread while the lock is given up.
  auto* acquire = new py::gil_scoped_acquire();
  auto* release = new py::gil_scoped_release();
  Engine::thread_init(device, ready_queue, false);
  if (should_increment) decrement_non_reentrant_thread_count();
  if (!Py_IsInitialized() || _Py_IsFinalizing()) {
    // The interpreter is gone: its thread states went with it. Neither take
    // the lock again nor touch the state; only free the objects' storage.
    release->disarm();
    delete release;
    ::operator delete(static_cast<void*>(acquire));
  } else {
    delete release;  // takes the lock again
    delete acquire;  // drops the thread state and the lock
  }
}

void python_backward(const std::vector<Tensor>& tensors, const std::vector<Tensor>& grad_tensors, bool keep_graph,
                     bool create_graph, const std::vector<Tensor>& inputs) {
  variable_list grads = make_grads(tensors, grad_tensors);

  edge_list roots;
  roots.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    // Each root needs a graph node; the message names its position, element 0 for the first
    // tensor.
    Edge edge = impl::gradient_edge(tensors[i]);
    if (!edge.function)
      ErrorMsg("element " + std::to_string(i) + " of tensors does not require grad and does not have a grad_fn",
               source_location_text(__FILE__, 163, "python_run_backward"), true);
    roots.push_back(std::move(edge));
  }

  edge_list output_edges;
  output_edges.reserve(inputs.size());
  // Each requested input becomes an output edge of the run: its grad_fn, else its existing grad
  // accumulator, else a fresh Identity node with no edges at slot 0; retain_grad runs before the
  // requires_grad check.
  for (const Tensor& input : inputs) {
    const uint32_t output_nr = input.output_nr();
    std::shared_ptr<Node> grad_fn = input.grad_fn();
    if (!grad_fn) grad_fn = impl::try_get_grad_accumulator(input);
    input.retain_grad();
    if (!input.requires_grad())
      ErrorMsg("One of the differentiated Tensors does not require grad",
               source_location_text(__FILE__, 183, "python_run_backward"), true);
    if (grad_fn)
      output_edges.emplace_back(std::move(grad_fn), output_nr);
    else
      output_edges.emplace_back(make_node<Identity>(sequence_number::get_and_increment(), edge_list()), 0);
  }

  // The lock is released before the engine starts, as execute requires; the engine is built on
  // first use and shared by every later call.
  py::gil_scoped_release no_gil;
  static PythonEngine engine;
  // keep_graph is forced on when create_graph is set, so a graph built for higher-order gradients
  // is kept.
  engine.execute(roots, grads, keep_graph || create_graph, create_graph, true, output_edges);
}

}  // namespace korvi::python
