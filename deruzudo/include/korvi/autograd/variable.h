// Autograd operations on tensors: edges into the graph, the gradient
// accumulator of a leaf, attaching an op's outputs to its node, the initial
// gradients of a pass, post-accumulate hooks and the leaves of a graph.
#pragma once
#include <memory>
#include <vector>

#include "korvi/autograd/edge.h"
#include "korvi/autograd/function.h"

namespace korvi::autograd {

namespace impl {

// The edge through which a gradient for `t` enters the graph: its grad_fn at
// its output number, or for a leaf that requires grad its gradient accumulator
// (made on first use), or an empty edge. An edge into a grad_fn carries `t`'s
// version now.
Edge gradient_edge(const Tensor& t);
// The leaf's accumulator, made if it does not exist yet; null for a tensor that
// does not require grad or is not a leaf.
std::shared_ptr<Node> grad_accumulator(const Tensor& t);
// The leaf's accumulator if one exists now, else null; never makes one.
std::shared_ptr<Node> try_get_grad_accumulator(const Tensor& t);
// Replaces the tensor's post-accumulate hook (null removes it). The previous
// hook is destroyed after the slot is updated, outside any lock.
void set_post_acc_grad_hooks(const Tensor& t, std::unique_ptr<PostAccumulateGradHook> hook);
// The tensor's post-accumulate hook, or null.
std::shared_ptr<PostAccumulateGradHook> post_acc_grad_hook(const Tensor& t);
// The gradient slot (.grad) is shared by the threads that run Python and the
// engine's workers. These read and replace it under the slot's lock, so no one
// sees a half-written handle; a gradient that is replaced is released after the
// lock. Tensor::grad() hands out a reference into the slot and suits only a
// thread that knows no one else writes it.
//
// A copy of the gradient handle (undefined when there is none).
Tensor get_grad(const Tensor& t);
// The same, warning like Tensor::grad() when a non-leaf that does not retain
// its gradient has none.
Tensor get_grad_or_warn(const Tensor& t);
// Stores `g` as the gradient (an undefined `g` clears it). Any tensor is
// taken; the accumulator refuses to add into one that does not fit later.
void set_grad(const Tensor& t, Tensor g);

// The retain-grad hooks of `fn` as they are now: retain_grad() on another
// thread may add one while a pass runs the node. The hooks live as long as
// the node (one is never replaced).
std::vector<FunctionPreHook*> retains_grad_hooks(Node& fn);

// Attaches `t` as the next output of `fn`: records its input metadata (with
// its version now when `watch_version`) on the node, sets its history and
// marks it as requiring grad.
void set_history(const Tensor& t, const std::shared_ptr<Node>& fn, bool watch_version = true);

// Whether a node must watch its output `out` for in-place writes: not when
// `out` is memory of a leaf, that is memory of an input that is a leaf or is
// itself an unwatched output (a view of a view ... of a leaf, at any depth).
// A write there changes the leaf and its views alike, so each view still is
// what its node made of the leaf as it is now, and an optimizer step into a
// leaf leaves a chain of views recorded before it usable.
bool output_needs_watch(const Tensor& out, const std::vector<Tensor>& inputs);

}  // namespace impl

// One edge per tensor, for the next edges of a node made from them.
edge_list collect_next_edges(const std::vector<Tensor>& tensors);
// Whether gradient mode is on and any of the tensors requires grad.
bool compute_requires_grad(const std::vector<Tensor>& tensors);

// The initial gradients of a pass: grad_tensors[i] where given (defined), else
// ones for a real one-element root that requires grad. grad_tensors may be empty
// (all implicit) or as long as tensors.
variable_list make_grads(const variable_list& tensors, const variable_list& grad_tensors);

// Leaves whose accumulators are reachable from `t`'s history, in the order a
// depth-first walk first meets them; `t` itself when it is a leaf. With
// `only_requiring_grad`, leaves whose flag is off are left out. The pointers
// refer to tensors held by the graph (or to `t`): valid while it lives.
std::vector<Tensor*> find_leaf_tensors(const Tensor& t, bool only_requiring_grad);
// The same leaves as owning handles: each shares the leaf's storage, gradient
// and autograd identity, and stays valid after the graph is gone. Bindings hand
// these out (a reference to a tensor inside a node would dangle).
std::vector<Tensor> find_leaf_tensors_owned(const Tensor& t, bool only_requiring_grad);

}  // namespace korvi::autograd
