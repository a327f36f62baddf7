// Node: one operation of the recorded graph, seen from the backward pass.
//
// A node receives one gradient per input (one per output of the forward op it
// stands for) and returns one gradient per next edge (one per input of that op).
// It records, for each of its inputs, what a gradient arriving there must look
// like (InputMetadata); the engine casts and reduces what a node returns to the
// record of the node it flows into.
//
// Nodes live in shared ownership with deleteNode as the deleter (make_node), so
// that tearing down a long chain never recurses once per node.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvi/autograd/edge.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/error.h"
#include "korvi/tensor.h"

namespace korvi::autograd {

// What a gradient arriving at one input of a node must look like. A default
// record stands for an input that has no tensor behind it.
//
// For an output of a recorded op (watch_version) it also keeps the version
// the output had when the op made it: a gradient arriving through an edge
// made at another version was computed from values this node did not make
// (an in-place write in between), and the pass refuses it.
struct InputMetadata {
  InputMetadata() = default;
  explicit InputMetadata(const Tensor& t, bool watch_version = false);

  bool is_default() const { return is_default_; }
  DType dtype() const { return dtype_; }
  const IntVec& shape() const { return shape_; }
  int64_t device() const { return device_; }
  bool watches_version() const { return watch_version_; }
  uint64_t version() const { return version_; }

 private:
  bool is_default_ = true;
  bool watch_version_ = false;
  DType dtype_ = DType::Float32;
  IntVec shape_;
  int64_t device_ = DEV_CPU;
  uint64_t version_ = 0;
};

// Runs on a node's incoming gradients before the node; may replace them.
struct FunctionPreHook {
  virtual ~FunctionPreHook();
  virtual variable_list operator()(const variable_list& grads) = 0;
};

// Runs on a node's results after the node; may replace them.
struct FunctionPostHook {
  virtual ~FunctionPostHook();
  virtual variable_list operator()(const variable_list& outputs, const variable_list& inputs) = 0;
};

// Runs after a gradient has been accumulated into a leaf, with the leaf.
struct PostAccumulateGradHook {
  virtual ~PostAccumulateGradHook();
  virtual void operator()(const Tensor& tensor) = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(uint64_t sequence_nr, edge_list&& next_edges = edge_list());
  explicit Node(edge_list&& next_edges = edge_list())
      : Node(sequence_number::get_and_increment(), std::move(next_edges)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  virtual ~Node();

  // The gradients of this node's inputs in, one gradient per next edge out.
  variable_list operator()(variable_list&& inputs) { return apply(std::move(inputs)); }

  // ---- input records --------------------------------------------------------
  // `watch_version`: `t` is an output of the op this node stands for (see
  // InputMetadata); an accumulator's leaf is not (optimizers write leaves).
  uint32_t add_input_metadata(const Tensor& t, bool watch_version = false);
  uint32_t add_default_input_metadata();
  const InputMetadata& input_metadata(size_t index) const;  // checked
  size_t num_inputs() const noexcept { return input_metadata_.size(); }
  void clear_input_metadata() { input_metadata_.clear(); }

  // ---- next edges -------------------------------------------------------------
  const Edge& next_edge(size_t index) const;  // checked
  const edge_list& next_edges() const noexcept { return next_edges_; }
  edge_list& next_edges() noexcept { return next_edges_; }
  uint32_t num_outputs() const noexcept { return static_cast<uint32_t>(next_edges_.size()); }
  void add_next_edge(Edge edge);
  void set_next_edges(edge_list&& next_edges);
  // Whether the gradient for next edge `index` is wanted at all.
  bool should_compute_output(size_t index) const;

  // ---- ordering -------------------------------------------------------------
  uint64_t sequence_nr() const noexcept { return sequence_nr_; }
  void set_sequence_nr(uint64_t nr) noexcept { sequence_nr_ = nr; }
  // One more than the largest topological number among the children; 0 for a
  // node without children. A node that is already someone's child can take no
  // further edges, so a parent's number always exceeds its children's.
  uint64_t topological_nr() const noexcept { return topological_nr_; }
  bool has_parent() const noexcept { return has_parent_.load(std::memory_order_relaxed); }
  inline void update_topological_nr(const Edge& edge);

  std::shared_ptr<Node> getptr() { return shared_from_this(); }

  // ---- hooks -------------------------------------------------------------------
  void add_pre_hook(std::unique_ptr<FunctionPreHook> hook) { pre_hooks_.push_back(std::move(hook)); }
  void add_post_hook(std::unique_ptr<FunctionPostHook> hook) { post_hooks_.push_back(std::move(hook)); }
  std::vector<std::unique_ptr<FunctionPreHook>>& pre_hooks() noexcept { return pre_hooks_; }
  std::vector<std::unique_ptr<FunctionPostHook>>& post_hooks() noexcept { return post_hooks_; }
  // Hooks that store the gradient of a non-leaf that retains it, by the input
  // (forward output) number of this node; they run after the tensor pre-hooks.
  std::unordered_map<uint32_t, std::unique_ptr<FunctionPreHook>>& retains_grad_hooks() noexcept {
    return retains_grad_hooks_;
  }

  // ---- overridable operations -------------------------------------------------
  virtual std::string name() const;
  virtual std::vector<std::unique_ptr<FunctionPreHook>>& tensor_pre_hooks() noexcept { return tensor_pre_hooks_; }
  // The hook to run after an accumulation into the leaf this node feeds; none
  // for every node but the gradient accumulator.
  virtual std::shared_ptr<PostAccumulateGradHook> tensor_post_acc_grad_hooks() const noexcept { return nullptr; }
  // Frees what the node saved for its backward formula (after a pass that does
  // not keep the graph).
  virtual void release_saved_variables() {}
  // Told before the node runs in a pass that will release its saved variables.
  virtual void will_release_variables() {}
  virtual bool is_traceable() { return false; }
  virtual bool passes_state_transparently() { return false; }
  virtual variable_list apply(variable_list&& inputs) = 0;

 protected:
  uint64_t sequence_nr_;
  uint64_t topological_nr_ = 0;
  // Set by every parent that takes this node as a child, and those may be
  // recorded on several threads at once (a leaf's accumulator is shared).
  std::atomic<bool> has_parent_{false};
  edge_list next_edges_;
  std::vector<InputMetadata> input_metadata_;
  std::vector<std::unique_ptr<FunctionPreHook>> pre_hooks_;
  std::vector<std::unique_ptr<FunctionPreHook>> tensor_pre_hooks_;
  std::unordered_map<uint32_t, std::unique_ptr<FunctionPreHook>> retains_grad_hooks_;
  std::vector<std::unique_ptr<FunctionPostHook>> post_hooks_;
};

inline void Node::update_topological_nr(const Edge& edge) {
  if (has_parent_.load(std::memory_order_relaxed))
    ErrorMsg("Cannot update a node's topological_nr after it already has a parent. If we allow this, we can no "
             "longer guarantee that a parent's topo_nr is always greater than those of all its children",
             source_location_text(__FILE__, 194, "update_topological_nr"), true);
  Node* child = edge.function.get();
  if (child) {
    child->has_parent_.store(true, std::memory_order_relaxed);
    if (topological_nr_ <= child->topological_nr_) topological_nr_ = child->topological_nr_ + 1;
  }
}

// Deleter of every node. Nodes that die while a deletion is under way on the
// same thread are queued and deleted by the outermost call, so freeing a graph
// of any depth takes constant stack.
void deleteNode(Node* function);

template <typename T, typename... Args>
std::shared_ptr<T> make_node(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), deleteNode);
}

// Passes its gradients through unchanged.
class Identity : public Node {
 public:
  using Node::Node;
  std::string name() const override { return "Identity"; }
  variable_list apply(variable_list&& inputs) override;
};

// The start of a backward pass: hands the initial gradients to the roots.
class GraphRoot : public Node {
 public:
  GraphRoot(edge_list&& roots, variable_list inputs);
  std::string name() const override { return "GraphRoot"; }
  variable_list apply(variable_list&& inputs) override;

 private:
  variable_list outputs_;
};

}  // namespace korvi::autograd
