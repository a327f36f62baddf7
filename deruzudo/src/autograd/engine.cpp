// The backward engine: dependency counting, the ready queue, the worker
// thread, reentrant passes and error hand-over (see engine.h).
#include "korvi/autograd/engine.h"

#include <pthread.h>

#include <unordered_set>

#include "korvi/autograd/functions.h"
#include "korvi/autograd/recorder.h"
#include "korvi/autograd/variable.h"

namespace korvi::autograd {

namespace {

constexpr int kNoDevice = -2;

// Set on a thread while it serves an engine's queue (the worker).
thread_local int t_worker_device = kNoDevice;
thread_local std::shared_ptr<ReadyQueue> t_local_ready_queue;
// Nesting of reentrant passes on this thread.
thread_local int t_reentrant_depth = 0;

bool is_expandable_to(const IntVec& shape, const IntVec& desired) {
  if (shape.size() > desired.size()) return false;
  const size_t off = desired.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != desired[off + i] && shape[i] != 1) return false;
  return true;
}

// A gradient is about to flow into `next`, a node that is going to run. Its
// formula describes the output it made; when the consumer at the other end of
// the edge (or the caller, for a root) read that output after an in-place
// write, the gradient belongs to other values and is refused.
void check_edge_version(const Edge& next) {
  if (next.input_version == Edge::kUnknownVersion) return;
  const InputMetadata& meta = next.function->input_metadata(next.input_nr);
  if (!meta.watches_version() || meta.version() == next.input_version) return;
  const std::string name = next.function->name();
  RaiseError("a tensor that " + name + " needs for its gradient (its output " + std::to_string(next.input_nr) +
             ", " + dtype_name(static_cast<int32_t>(meta.dtype())) + " of shape " + shape_to_string(meta.shape()) +
             ") was written in place after it was recorded (version " + std::to_string(next.input_version) +
             ", expected " + std::to_string(meta.version()) +
             "); write it with the recorded function (y = y * 2, not y.mul_(2)) or take it out of the graph "
             "with detach() or under no_grad");
}

}  // namespace

AnomalyMetadata::~AnomalyMetadata() = default;

// ---- ready queue -------------------------------------------------------------

bool ReadyQueue::CompareNodeTaskTime::operator()(const NodeTask& t1, const NodeTask& t2) const {
  // true when t1 comes after t2
  if (t2.is_shutdown_task_) return true;
  if (t1.is_shutdown_task_) return false;
  if (!t1.fn_) return false;
  if (!t2.fn_) return true;
  if (t1.reentrant_depth_ != t2.reentrant_depth_) return t1.reentrant_depth_ < t2.reentrant_depth_;
  return t1.fn_->sequence_nr() < t2.fn_->sequence_nr();
}

void ReadyQueue::push(NodeTask item, bool increment_outstanding_tasks) {
  if (increment_outstanding_tasks) {
    if (auto task = item.base_.lock()) {
      ++task->outstanding_tasks_;
      item.reentrant_depth_ = task->reentrant_depth_;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heap_.push(std::move(item));
  }
  not_empty_.notify_one();
}

void ReadyQueue::push_shutdown_task() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heap_.push(NodeTask({}, nullptr, InputBuffer(0), true));
  }
  not_empty_.notify_one();
}

NodeTask ReadyQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  not_empty_.wait(lock, [this] { return !heap_.empty(); });
  // The top is moved out and the moved-from shell popped; nothing that owns a
  // tensor or a node is destroyed under the lock.
  NodeTask task = std::move(const_cast<NodeTask&>(heap_.top()));
  heap_.pop();
  return task;
}

bool ReadyQueue::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heap_.empty();
}

size_t ReadyQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heap_.size();
}

// ---- graph task ------------------------------------------------------------------

GraphTask::GraphTask(bool keep_graph, bool grad_mode, int reentrant_depth, std::shared_ptr<ReadyQueue> cpu_ready_queue)
    : keep_graph_(keep_graph),
      grad_mode_(grad_mode),
      reentrant_depth_(reentrant_depth),
      cpu_ready_queue_(std::move(cpu_ready_queue)) {}

GraphTask::~GraphTask() = default;

void GraphTask::init_to_execute(Node& graph_root, const edge_list& outputs, bool accumulate_grad) {
  exec_info_[&graph_root].needed_ = true;
  uint32_t output_idx = 0;
  for (const Edge& output_edge : outputs) {
    Node* output = output_edge.function.get();
    if (!output) {  // nothing can reach it: its captured gradient stays undefined
      ++output_idx;
      continue;
    }
    ExecInfo& info = exec_info_[output];
    if (accumulate_grad) {
      info.needed_ = true;
    } else {
      if (!info.captures_) info.captures_ = std::make_unique<std::vector<ExecInfo::Capture>>();
      info.captures_->push_back({output_edge.input_nr, output_idx});
    }
    ++output_idx;
  }
  captured_vars_.resize(output_idx);

  // Depth-first from the root: a node must run when one of its children must.
  struct Frame {
    Node* fn;
    size_t next = 0;
    Node* next_child() {
      const edge_list& edges = fn->next_edges();
      while (next < edges.size()) {
        Node* c = edges[next++].function.get();
        if (c) return c;
      }
      return nullptr;
    }
  };
  auto should_execute = [this](Node* fn) {
    auto it = exec_info_.find(fn);
    return it != exec_info_.end() && it->second.should_execute();
  };
  std::unordered_set<Node*> seen;
  std::vector<Frame> stack;
  stack.push_back({&graph_root});
  seen.insert(&graph_root);
  while (!stack.empty()) {
    Node* fn = stack.back().fn;
    Node* child = nullptr;
    while ((child = stack.back().next_child()) && !seen.insert(child).second) {
      if (should_execute(child)) exec_info_[fn].needed_ = true;
    }
    if (child) {
      stack.push_back({child});
    } else {
      stack.pop_back();
      if (should_execute(fn) && !stack.empty()) exec_info_[stack.back().fn].needed_ = true;
    }
  }
}

void GraphTask::mark_as_completed() {
  if (future_completed_.exchange(true)) return;
  // Notified under the lock: once the waiter sees done_ it may destroy the
  // task, condition variable included.
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  completed_cv_.notify_all();
}

void GraphTask::set_exception(std::exception_ptr eptr, const std::shared_ptr<Node>& /*fn*/) {
  std::unordered_map<Node*, InputBuffer> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_error_.exchange(true)) exception_ = std::move(eptr);
    dropped.swap(not_ready_);
  }
  // `dropped` (gradients of nodes that will not run) dies here, unlocked.
}

// ---- validation -------------------------------------------------------------------

void validate_outputs(const edge_list& edges, variable_list& grads, const std::string& fn_name) {
  if (grads.size() != edges.size())
    RaiseError("function " + fn_name + " returned an incorrect number of gradients (expected " +
               std::to_string(edges.size()) + ", got " + std::to_string(grads.size()) + ")");
  for (size_t i = 0; i < grads.size(); ++i) {
    const Edge& edge = edges[i];
    if (!edge.is_valid()) continue;
    Tensor& grad = grads[i];
    if (!grad.defined()) continue;
    const InputMetadata& metadata = edge.function->input_metadata(edge.input_nr);
    if (metadata.is_default()) continue;
    if (grad.shape() != metadata.shape()) {
      if (!is_expandable_to(metadata.shape(), grad.shape()))
        RaiseError("Function " + fn_name + " returned an invalid gradient at index " + std::to_string(i) +
                   " - got " + shape_to_string(grad.shape()) + " but expected shape compatible with " +
                   shape_to_string(metadata.shape()));
      grad = functions::sum_to_shape(grad, metadata.shape());
    }
    const bool same_device = grad.device() == metadata.device() ||
                             (is_host_device(grad.device()) && is_host_device(metadata.device()));
    if (grad.dtype() != metadata.dtype() || !same_device)
      grad = functions::to(grad, metadata.dtype(), same_device ? grad.device() : metadata.device());
  }
}

// ---- engine ---------------------------------------------------------------------------

Engine::Engine() = default;

Engine::~Engine() { stop(); }

namespace {

// Counts fork() children: a worker started under another count belongs to a
// parent process and does not run here.
std::atomic<uint64_t> g_fork_generation{0};
const int g_atfork_registered = pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });

}  // namespace

void Engine::abandon_workers_of_parent() {
  // Neither joined nor destroyed: both would touch a thread or lock that only
  // existed in the parent.
  new std::vector<std::thread>(std::move(workers_));
  workers_.clear();
  new std::shared_ptr<ReadyQueue>(std::move(worker_queue_));
  idle_workers_ = 0;
  non_reentrant_thread_count_ = 0;
}

std::shared_ptr<ReadyQueue> Engine::worker_queue() {
  (void)g_atfork_registered;
  const uint64_t generation = g_fork_generation.load();
  std::lock_guard<std::mutex> lock(worker_mutex_);
  if (stopped_) RaiseError("the autograd engine has been stopped");
  if (worker_queue_ && worker_generation_ != generation) abandon_workers_of_parent();
  if (!worker_queue_) {
    worker_queue_ = std::make_shared<ReadyQueue>();
    worker_generation_ = generation;
  }
  if (idle_workers_ == 0) {
    // Every worker is running a pass, which may wait for this one (a hook
    // that joins a thread running backward): a new worker takes it.
    auto queue = worker_queue_;
    workers_.emplace_back([this, queue] { thread_init(0, queue, true); });
    ++idle_workers_;
  }
  --idle_workers_;
  return worker_queue_;
}

void Engine::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (!worker_queue_) return;
    if (worker_generation_ != g_fork_generation.load()) {
      abandon_workers_of_parent();
      return;
    }
    for (size_t i = 0; i < workers_.size(); ++i) worker_queue_->push_shutdown_task();
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();  // stopped from its own worker: it ends after this task
    else
      worker.join();
  }
}

void Engine::thread_init(int device, const std::shared_ptr<ReadyQueue>& ready_queue, bool should_increment) {
  if (should_increment) increment_non_reentrant_thread_count();
  t_worker_device = device;
  t_local_ready_queue = ready_queue;
  thread_main(nullptr);
  t_local_ready_queue.reset();
  t_worker_device = kNoDevice;
  if (should_increment) decrement_non_reentrant_thread_count();
}

void Engine::thread_on_exception(std::shared_ptr<GraphTask> graph_task, const std::shared_ptr<Node>& fn,
                                 std::exception& /*error*/) {
  // Called inside the handler: the current exception is the original object.
  graph_task->set_exception(std::current_exception(), fn);
}

void Engine::thread_main(const std::shared_ptr<GraphTask>& graph_task) {
  if (!graph_task) {
    // A worker's loop: each task on the engine's queue is the root of a pass,
    // run here to its end on the pass's own queue.
    const std::shared_ptr<ReadyQueue> queue = t_local_ready_queue;
    for (;;) {
      {
        NodeTask task = queue->pop();
        if (task.is_shutdown_task_) break;
        if (std::shared_ptr<GraphTask> pass = task.base_.lock()) {
          const std::shared_ptr<ReadyQueue> own = pass->cpu_ready_queue_;
          own->push(std::move(task), false);  // already counted as outstanding
          thread_main(pass);
        }
      }
      std::lock_guard<std::mutex> lock(worker_mutex_);
      ++idle_workers_;
    }
    return;
  }
  const std::shared_ptr<ReadyQueue> queue = graph_task->cpu_ready_queue_;
  while (!graph_task->future_completed_.load()) {
    std::shared_ptr<GraphTask> local_graph_task;
    {
      NodeTask task = queue->pop();
      if (task.is_shutdown_task_) break;
      local_graph_task = task.base_.lock();
      if (!local_graph_task) continue;  // its pass is gone: drop the work
      if (task.fn_ && !local_graph_task->has_error()) {
        c10::AutoGradMode grad_mode(local_graph_task->grad_mode_);
        try {
          evaluate_function(local_graph_task, task.fn_.get(), task.inputs_, local_graph_task->cpu_ready_queue_);
        } catch (std::exception& e) {
          try {
            thread_on_exception(local_graph_task, task.fn_, e);
          } catch (...) {
            // Keeps the first error; a failing handler must not end the worker.
            local_graph_task->set_exception(std::current_exception(), task.fn_);
          }
        } catch (...) {
          local_graph_task->set_exception(std::current_exception(), task.fn_);
        }
      }
      // The task's node and gradients die here, before the pass can be seen
      // as complete: after backward returns, the engine holds nothing of it.
    }
    if (--local_graph_task->outstanding_tasks_ == 0) local_graph_task->mark_as_completed();
  }
}

namespace {

// The sums that this node's results are going to be added to and that only
// this pass holds (see OfferedSums): slots of buffers still waiting for
// other gradients. Post hooks see a node's results, so a node with any is
// offered nothing (the caller checks).
variable_list running_sums(GraphTask& task, Node& func) {
  variable_list sums;
  std::lock_guard<std::mutex> lock(task.mutex_);
  if (task.not_ready_.empty()) return sums;
  for (size_t i = 0; i < func.num_outputs(); ++i) {
    const Edge& next = func.next_edge(i);
    if (!next.is_valid()) continue;
    auto nr = task.not_ready_.find(next.function.get());
    if (nr == task.not_ready_.end()) continue;
    const InputMetadata& meta = next.function->input_metadata(next.input_nr);
    if (meta.is_default() || !nr->second.summable_in_place(next.input_nr, meta.shape(), meta.dtype(), meta.device()))
      continue;
    if (sums.empty()) sums.resize(func.num_outputs());
    sums[i] = nr->second[next.input_nr];
  }
  return sums;
}

}  // namespace

void Engine::evaluate_function(const std::shared_ptr<GraphTask>& graph_task, Node* func, InputBuffer& inputs,
                               const std::shared_ptr<ReadyQueue>& cpu_ready_queue) {
  auto& exec_info = graph_task->exec_info_;
  if (!exec_info.empty()) {
    auto it = exec_info.find(func);
    if (it == exec_info.end()) return;
    GraphTask::ExecInfo& fn_info = it->second;
    if (fn_info.captures_) {
      std::lock_guard<std::mutex> lock(graph_task->mutex_);
      for (const auto& capture : *fn_info.captures_)
        graph_task->captured_vars_.at(capture.output_idx_) = inputs[capture.input_idx_];
    }
    if (!fn_info.needed_) return;
  }

  // Hooks and the node itself.
  variable_list grads = InputBuffer::variables(std::move(inputs));
  for (auto& hook : func->tensor_pre_hooks()) grads = (*hook)(grads);
  for (FunctionPreHook* hook : impl::retains_grad_hooks(*func)) grads = (*hook)(grads);
  for (auto& hook : func->pre_hooks()) grads = (*hook)(grads);
  if (!graph_task->keep_graph_) func->will_release_variables();
  variable_list outputs;
  if (func->post_hooks().empty()) {
    const OfferedSums offered(func, graph_task->grad_mode_ ? variable_list() : running_sums(*graph_task, *func));
    outputs = (*func)(std::move(grads));
  } else {
    variable_list grads_copy = grads;
    outputs = (*func)(std::move(grads_copy));
    for (auto& hook : func->post_hooks()) outputs = (*hook)(outputs, grads);
  }
  // Before the shapes: a gradient for values a node did not make would
  // otherwise show up as a shape that does not fit (after reshape_).
  for (size_t i = 0; i < outputs.size() && i < func->num_outputs(); ++i) {
    const Edge& next = func->next_edge(i);
    if (!next.is_valid() || !outputs[i].defined()) continue;
    // A node that only hands its incoming gradient to the caller (grad()'s
    // inputs) does not use the values it made.
    bool runs = exec_info.empty();
    if (!runs) {
      auto info = exec_info.find(next.function.get());
      runs = info != exec_info.end() && info->second.needed_;
    }
    if (runs) check_edge_version(next);
  }
  validate_outputs(func->next_edges(), outputs, func->name());
  if (!graph_task->keep_graph_) func->release_saved_variables();

  for (size_t i = 0; i < outputs.size(); ++i) {
    const Edge& next = func->next_edge(i);
    if (!next.is_valid()) continue;
    Node* next_fn = next.function.get();

    bool is_ready = false;
    bool skip = false;
    InputBuffer buffer(0);
    {
      std::lock_guard<std::mutex> lock(graph_task->mutex_);
      auto dep = graph_task->dependencies_.find(next_fn);
      if (dep == graph_task->dependencies_.end())
        RaiseError("dependency not found for " + next_fn->name());
      if (--dep->second == 0) {
        graph_task->dependencies_.erase(dep);
        is_ready = true;
      }
      auto nr = graph_task->not_ready_.find(next_fn);
      if (nr != graph_task->not_ready_.end()) {
        buffer = std::move(nr->second);
        graph_task->not_ready_.erase(nr);
      } else if (!exec_info.empty()) {
        auto info = exec_info.find(next_fn);
        skip = info == exec_info.end() || !info->second.should_execute();
      }
    }
    if (skip) continue;
    if (buffer.size() == 0) buffer = InputBuffer(next_fn->num_inputs());
    // Summing into the buffer runs kernels: done without the lock. Only this
    // thread runs nodes of this pass, so no one else touches this buffer.
    buffer.add(next.input_nr, std::move(outputs[i]));
    if (is_ready) {
      cpu_ready_queue->push(NodeTask(graph_task, next.function, std::move(buffer)));
    } else {
      std::lock_guard<std::mutex> lock(graph_task->mutex_);
      graph_task->not_ready_.emplace(next_fn, std::move(buffer));
    }
  }
}

namespace {

// Counts, for every node reachable from the root, the edges that lead into it.
void compute_dependencies(Node* root, GraphTask& task) {
  std::unordered_set<Node*> seen;
  std::vector<Node*> stack{root};
  seen.insert(root);
  auto& deps = task.dependencies_;
  while (!stack.empty()) {
    Node* fn = stack.back();
    stack.pop_back();
    for (const Edge& e : fn->next_edges()) {
      Node* child = e.function.get();
      if (!child) continue;
      ++deps[child];
      if (seen.insert(child).second) stack.push_back(child);
    }
  }
}

}  // namespace

variable_list Engine::execute(const edge_list& roots, const variable_list& inputs, bool keep_graph,
                              bool create_graph, bool accumulate_grad, const edge_list& outputs) {
  if (roots.size() != inputs.size())
    RaiseValueError("backward: " + std::to_string(roots.size()) + " roots but " + std::to_string(inputs.size()) +
                    " initial gradients");
  for (size_t i = 0; i < roots.size(); ++i)
    if (!roots[i].is_valid()) RaiseValueError("backward: root " + std::to_string(i) + " has no node");

  const bool on_worker = t_worker_device != kNoDevice;
  // Every pass has a queue of its own; a reentrant one runs inline with it.
  auto graph_task = std::make_shared<GraphTask>(keep_graph, create_graph, on_worker ? t_reentrant_depth + 1 : 0,
                                                std::make_shared<ReadyQueue>());

  auto graph_root = make_node<GraphRoot>(edge_list(roots), inputs);
  compute_dependencies(graph_root.get(), *graph_task);
  if (!outputs.empty()) graph_task->init_to_execute(*graph_root, outputs, accumulate_grad);
  return execute_with_graph_task(graph_task, std::move(graph_root), InputBuffer(0));
}

variable_list Engine::execute_with_graph_task(const std::shared_ptr<GraphTask>& graph_task,
                                              std::shared_ptr<Node> graph_root, InputBuffer&& input_buffer) {
  const bool on_worker = t_worker_device != kNoDevice;
  if (on_worker && t_reentrant_depth >= kMaxReentrantDepth)
    RaiseError("backward passes started from inside backward passes are nested more than " +
               std::to_string(kMaxReentrantDepth) + " deep");
  NodeTask root_task(graph_task, std::move(graph_root), std::move(input_buffer));
  if (on_worker)
    graph_task->cpu_ready_queue_->push(std::move(root_task));
  else
    worker_queue()->push(std::move(root_task));  // a worker takes the whole pass

  if (on_worker) {
    ++t_reentrant_depth;
    struct DepthGuard {
      ~DepthGuard() { --t_reentrant_depth; }
    } guard;
    thread_main(graph_task);
  } else {
    std::unique_lock<std::mutex> lock(graph_task->mutex_);
    graph_task->completed_cv_.wait(lock, [&] { return graph_task->done_; });
  }

  // Everything the pass still holds is taken out here, on the caller's thread.
  std::exception_ptr error;
  variable_list captured;
  std::unordered_map<Node*, InputBuffer> leftover;
  {
    std::lock_guard<std::mutex> lock(graph_task->mutex_);
    error = graph_task->exception_;
    graph_task->exception_ = nullptr;
    captured.swap(graph_task->captured_vars_);
    leftover.swap(graph_task->not_ready_);
  }
  leftover.clear();
  if (error) std::rethrow_exception(error);
  return captured;
}

}  // namespace korvi::autograd
