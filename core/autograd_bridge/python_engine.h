// The engine subclass that lets the core engine's worker run Python, and the
// backward entry point that Python calls.
#pragma once
#include <vector>

#include "exceptions.h"
#include "korvi/autograd/engine.h"

namespace korvi::python {

class PythonEngine : public korvi::autograd::Engine {
 public:
  PythonEngine() = default;
  ~PythonEngine() override;

  // Refuses to run while the calling thread holds the interpreter lock (the
  // worker could never take it); restores a carried Python error on the way out.
  korvi::autograd::variable_list execute(const korvi::autograd::edge_list& roots,
                                         const korvi::autograd::variable_list& inputs, bool keep_graph,
                                         bool create_graph, bool accumulate_grad,
                                         const korvi::autograd::edge_list& outputs = {}) override;
  korvi::autograd::variable_list execute_with_graph_task(
      const std::shared_ptr<korvi::autograd::GraphTask>& graph_task,
      std::shared_ptr<korvi::autograd::Node> graph_root, korvi::autograd::InputBuffer&& input_buffer) override;
  std::unique_ptr<korvi::autograd::AnomalyMetadata> make_anomaly_metadata() override { return nullptr; }
  // Takes the pending Python error into the carrier on the thread that raised it.
  void thread_on_exception(std::shared_ptr<korvi::autograd::GraphTask> graph_task,
                           const std::shared_ptr<korvi::autograd::Node>& fn, std::exception& error) override;
  // Gives the worker its Python thread state once, for all later lock takes.
  void thread_init(int device, const std::shared_ptr<korvi::autograd::ReadyQueue>& ready_queue,
                   bool should_increment = true) override;
};

// Runs backward from `tensors` with `grad_tensors` (empty: implicit ones),
// accumulating into the leaves, or into `inputs` only when given. Called with
// the interpreter lock, which it releases while the engine runs.
VIRAVEV_EXPORT void python_backward(const std::vector<korvi::Tensor>& tensors,
                                    const std::vector<korvi::Tensor>& grad_tensors, bool keep_graph,
                                    bool create_graph, const std::vector<korvi::Tensor>& inputs);

}  // namespace korvi::python
