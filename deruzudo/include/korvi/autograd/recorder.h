// Recording of differentiable ops.
//
// An op computes its result with plain kernels, then, when should_record()
// says so (gradient mode on and an input that requires grad), hands the result
// to record() with its differentiable inputs, what its backward formula needs
// saved, and the formula. record() makes one FormulaNode whose next edges are
// the inputs' gradient edges and attaches the outputs to it.
//
// A backward formula receives the saved tensors (the saved inputs in the order
// given, then the outputs when they were saved), one gradient per output of the
// op (undefined where none flowed) and, per input, whether its gradient is
// wanted; it returns one gradient per input (undefined where none). Formulas
// are written with the differentiable functions, so they record a graph of
// their own when the pass creates one (double backward). Broadcasting and dtype
// promotion need no care in a formula: the engine reduces and casts each
// returned gradient to its input.
//
// Complex numbers: the gradient of a holomorphic op is the output gradient
// times the conjugate derivative (docs/autograd.md).
#pragma once
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "korvi/autograd/function.h"
#include "korvi/autograd/saved_variable.h"

namespace korvi::autograd {

using BackwardFormula = std::function<variable_list(const variable_list& saved, const variable_list& grads,
                                                    const std::vector<bool>& needs_input_grad)>;

class FormulaNode : public Node {
 public:
  FormulaNode(std::string name, BackwardFormula formula, edge_list&& next_edges);
  std::string name() const override { return name_; }
  void release_saved_variables() override;
  variable_list apply(variable_list&& grads) override;

  std::vector<SavedVariable> saved_variables;

 private:
  // Passes on different threads may run the same node of a kept graph while
  // another releases it: unpacking and releasing the saved tensors take turns.
  std::mutex saved_mutex_;
  std::string name_;
  BackwardFormula formula_;
};

// Running sums a formula may add its gradients to itself. While the engine
// runs a node in a pass that builds no graph, it offers, per input of the
// node, the sum that input's gradient is going to be added to, when only the
// engine holds that memory (the conditions of the in-place sum of
// InputBuffer). A formula that can add there directly (a matrix product with
// beta 1) does so and returns an undefined gradient for that input. Offers
// are per thread and per node; a nested pass offers its own and restores
// these after.
class OfferedSums {
 public:
  OfferedSums(const Node* node, variable_list sums);
  ~OfferedSums();
  OfferedSums(const OfferedSums&) = delete;
  OfferedSums& operator=(const OfferedSums&) = delete;

 private:
  friend Tensor offered_sum(size_t input);
  const Node* node_;
  variable_list sums_;
  OfferedSums* previous_;
};

// The sum offered for input `input` of the formula running on this thread,
// or an undefined tensor.
Tensor offered_sum(size_t input);

// Gradient mode is on and one of the tensors requires grad.
bool should_record(std::initializer_list<const Tensor*> inputs);

// Attaches history to `outputs` (each a new handle: a kernel result that shares
// its record with an input is re-wrapped first) and returns them.
std::vector<Tensor> record(const char* name, const std::vector<Tensor>& inputs, std::vector<Tensor> outputs,
                           const std::vector<Tensor>& saved_inputs, bool save_outputs, BackwardFormula formula);
Tensor record(const char* name, const std::vector<Tensor>& inputs, Tensor output,
              const std::vector<Tensor>& saved_inputs, bool save_output, BackwardFormula formula);

}  // namespace korvi::autograd
