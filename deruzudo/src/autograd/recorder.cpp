/*
 * Records differentiable operations as FormulaNodes and runs their backward formulas. record()
 * creates a node only when grad mode is on and some input requires grad, links it to the inputs'
 * gradient edges, gives each defined output that node as history and saves the chosen inputs and
 * outputs. FormulaNode::apply unpacks the saved tensors under a mutex, marks itself as this
 * thread's running formula and calls the formula with the grads and a per-output need mask.
 * OfferedSums scopes nest per thread, and offered_sum() hands a tensor to the running formula only
 * if the innermost scope was opened for that same node and grad mode is off.
 */
#include "korvi/autograd/recorder.h"

#include "korvi/autograd/grad_mode.h"
#include "korvi/autograd/variable.h"

namespace korvi::autograd {

namespace {

thread_local OfferedSums* t_offered = nullptr;
// The FormulaNode whose formula runs on this thread.
thread_local const Node* t_running_formula = nullptr;

}  // namespace

OfferedSums::OfferedSums(const Node* node, variable_list sums)
    : node_(node), sums_(std::move(sums)), previous_(t_offered) {
  // The constructor pushes and the destructor pops back to previous_, so scopes must end in
  // reverse order of creation.
  t_offered = this;
}

OfferedSums::~OfferedSums() { t_offered = previous_; }

Tensor offered_sum(size_t input) {
  const OfferedSums* o = t_offered;
  if (!o || !t_running_formula || o->node_ != t_running_formula || input >= o->sums_.size() ||
      c10::GradMode::is_enabled())
    return Tensor();
  return o->sums_[input];
}

FormulaNode::FormulaNode(std::string name, BackwardFormula formula, edge_list&& next_edges)
    : Node(std::move(next_edges)), name_(std::move(name)), formula_(std::move(formula)) {}

void FormulaNode::release_saved_variables() {
  std::vector<SavedVariable> released;
  {
    std::lock_guard<std::mutex> lock(saved_mutex_);
    released = saved_variables;  // the handles die after the lock
    for (SavedVariable& v : saved_variables) v.reset_data();
  }
}

variable_list FormulaNode::apply(variable_list&& grads) {
  bool any = false;
  for (const Tensor& g : grads) any = any || g.defined();
  // With no defined gradient the formula is skipped and every output gradient is undefined.
  if (!any) return variable_list(num_outputs());
  variable_list saved;
  saved.reserve(saved_variables.size());
  std::shared_ptr<Node> self = getptr();
  {
    std::lock_guard<std::mutex> lock(saved_mutex_);
    for (const SavedVariable& v : saved_variables) saved.push_back(v.unpack(self));
  }
  std::vector<bool> needs(num_outputs());
  for (size_t i = 0; i < needs.size(); ++i) needs[i] = should_compute_output(i);
  variable_list out;
  {
    const Node* outer = t_running_formula;
    t_running_formula = this;
    // Restores the outer formula even if the formula throws, so nested apply calls on one thread
    // unwind correctly.
    struct Restore {
      const Node* outer;
      ~Restore() { t_running_formula = outer; }
    } restore{outer};
    out = formula_(saved, grads, needs);
  }
  if (out.size() != num_outputs())
    RaiseError("function " + name_ + " returned an incorrect number of gradients (expected " +
               std::to_string(num_outputs()) + ", got " + std::to_string(out.size()) + ")");
  // Outputs the engine did not ask for are dropped even if the formula computed them.
  for (size_t i = 0; i < out.size(); ++i)
    if (!needs[i]) out[i].reset();
  return out;
}

bool should_record(std::initializer_list<const Tensor*> inputs) {
  if (!c10::GradMode::is_enabled()) return false;
  for (const Tensor* t : inputs)
    if (t && t->defined() && t->requires_grad()) return true;
  return false;
}

std::vector<Tensor> record(const char* name, const std::vector<Tensor>& inputs, std::vector<Tensor> outputs,
                           const std::vector<Tensor>& saved_inputs, bool save_outputs, BackwardFormula formula) {
  // Without grad mode or an input requiring grad, the outputs come back untouched and no node is
  // made.
  if (!compute_requires_grad(inputs)) return outputs;
  for (Tensor& out : outputs) {
    // A kernel may hand back one of its inputs as its result; that record must
    // keep its own history, so the output gets a handle of its own.
    for (const Tensor& in : inputs)
      if (out.defined() && out.meta() == in.meta()) out = out.variable_data();
  }
  auto node = make_node<FormulaNode>(name, std::move(formula), collect_next_edges(inputs));
  node->saved_variables.reserve(saved_inputs.size() + (save_outputs ? outputs.size() : 0));
  for (const Tensor& t : saved_inputs) node->saved_variables.emplace_back(t, false);
  for (Tensor& out : outputs) {
    if (out.defined())
      impl::set_history(out, node, impl::output_needs_watch(out, inputs));
    else
      node->add_default_input_metadata();
  }
  if (save_outputs)
    for (const Tensor& out : outputs) node->saved_variables.emplace_back(out, true);
  return outputs;
}

Tensor record(const char* name, const std::vector<Tensor>& inputs, Tensor output,
              const std::vector<Tensor>& saved_inputs, bool save_output, BackwardFormula formula) {
  std::vector<Tensor> outs;
  outs.push_back(std::move(output));
  // Wraps the single output in a vector and returns its sole recorded element.
  return std::move(record(name, inputs, std::move(outs), saved_inputs, save_output, std::move(formula))[0]);
}

}  // namespace korvi::autograd
