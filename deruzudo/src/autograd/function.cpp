// Nodes: construction, input records, edges, deletion, and the two nodes every
// pass needs (Identity, GraphRoot).
#include "korvi/autograd/function.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace korvi::autograd {

// Copies the tensor's dtype, shape and device; the version is read only when watch_version is set
// and is 0 otherwise.
InputMetadata::InputMetadata(const Tensor& t, bool watch_version)
    : is_default_(false),
      watch_version_(watch_version),
      dtype_(t.dtype()),
      shape_(t.shape()),
      device_(t.device()),
      version_(watch_version ? tensor_version(t) : 0) {}

FunctionPreHook::~FunctionPreHook() = default;
FunctionPostHook::~FunctionPostHook() = default;
PostAccumulateGradHook::~PostAccumulateGradHook() = default;

// The edges go through set_next_edges so that each of them updates the topological number, the
// same as edges added later one at a time.
Node::Node(uint64_t sequence_nr, edge_list&& next_edges) : sequence_nr_(sequence_nr) {
  set_next_edges(std::move(next_edges));
}

Node::~Node() = default;

// Returns the index of the new record, which is the count of records before the push: the first
// call returns 0, the second 1, and so on.
uint32_t Node::add_input_metadata(const Tensor& t, bool watch_version) {
  input_metadata_.emplace_back(t, watch_version);
  return static_cast<uint32_t>(input_metadata_.size() - 1);
}

uint32_t Node::add_default_input_metadata() {
  input_metadata_.emplace_back();
  return static_cast<uint32_t>(input_metadata_.size() - 1);
}

// Checks the index against the records and raises an index error naming the node and the count
// instead of reading past the end.
const InputMetadata& Node::input_metadata(size_t index) const {
  if (index >= input_metadata_.size())
    RaiseIndexError(name() + ": input " + std::to_string(index) + " is out of range for a node of " +
                    std::to_string(input_metadata_.size()) + " inputs");
  return input_metadata_[index];
}

const Edge& Node::next_edge(size_t index) const {
  if (index >= next_edges_.size())
    RaiseIndexError(name() + ": next edge " + std::to_string(index) + " is out of range for a node of " +
                    std::to_string(next_edges_.size()) + " next edges");
  return next_edges_[index];
}

// The topological number is updated before the push, because the edge is moved into the list and
// must be read before the move.
void Node::add_next_edge(Edge edge) {
  update_topological_nr(edge);
  next_edges_.push_back(std::move(edge));
}

// Replaces every edge at once, then updates the topological number from each new edge in turn.
void Node::set_next_edges(edge_list&& next_edges) {
  next_edges_ = std::move(next_edges);
  for (const Edge& e : next_edges_) update_topological_nr(e);
}

// False for an index past the last edge and for an invalid edge, so a formula can skip the
// gradient of an input that has no valid edge.
bool Node::should_compute_output(size_t index) const {
  return index < next_edges_.size() && next_edges_[index].is_valid();
}

// typeid on *this gives the dynamic type, so a subclass reports its own name; the raw mangled name
// is used when demangling fails or returns null.
std::string Node::name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  // The demangled buffer is heap memory owned by the caller; free of a null pointer does nothing.
  std::free(demangled);
  return out;
}

namespace {
// Nodes waiting to be deleted by the outermost deleteNode of this thread.
thread_local std::vector<Node*>* t_pending_deletions = nullptr;
}  // namespace

// Only the outermost call on a thread owns the pending list; nested calls made by destructors
// inside its loop just queue their node, so a long chain is freed by iteration and the stack depth
// does not grow with the chain.
void deleteNode(Node* function) {
  if (t_pending_deletions) {
    // Deleting a node drops its edges and saved tensors, which may drop the
    // last reference to further nodes: queue them instead of recursing.
    t_pending_deletions->push_back(function);
    return;
  }
  std::vector<Node*> pending{function};
  t_pending_deletions = &pending;
  // Nodes queued by the delete just done are popped next, last in first out, until no destructor
  // queues any more.
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    delete n;
  }
  // Cleared after the loop, so the next top-level call on this thread starts a new list.
  t_pending_deletions = nullptr;
}

// Passes each gradient through unchanged; the count of gradients must equal num_outputs.
variable_list Identity::apply(variable_list&& inputs) {
  if (inputs.size() != num_outputs())
    RaiseError("function Identity returned an incorrect number of gradients (expected " +
               std::to_string(num_outputs()) + ", got " + std::to_string(inputs.size()) + ")");
  return std::move(inputs);
}

// Each root edge takes the initial gradient at the same position, so the two lists must have equal
// length.
GraphRoot::GraphRoot(edge_list&& roots, variable_list inputs) : Node(std::move(roots)), outputs_(std::move(inputs)) {
  if (outputs_.size() != next_edges_.size())
    RaiseValueError("GraphRoot: " + std::to_string(next_edges_.size()) + " roots but " +
                    std::to_string(outputs_.size()) + " initial gradients");
}

// Ignores its inputs and returns a copy of the stored gradient list on each call.
variable_list GraphRoot::apply(variable_list&& /*inputs*/) { return outputs_; }

}  // namespace korvi::autograd
