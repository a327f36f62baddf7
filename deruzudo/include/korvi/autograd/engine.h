// The backward engine.
//
// A pass (GraphTask) starts at a GraphRoot that hands the initial gradients to
// the roots. Dependency counts, taken over the graph before the pass, decide
// when a node is ready: once every edge into it has delivered its gradient. A
// ready node goes into a ReadyQueue with the gradients gathered for it
// (InputBuffer); a worker pops it, runs it and hands its results on.
//
// Threads. Passes run on the engine's workers, started on demand (never in the
// constructor, so a derived engine's thread_init is the one that runs, and
// again in a child process made by fork()). A pass started on a thread that is
// not a worker is handed to an idle worker, or to a new one when every worker
// is busy, and the caller waits; each pass has a queue of its own, so it never
// waits behind another pass (a hook that starts a thread which runs backward
// and joins it makes progress). Passes on different workers run at once: what
// nodes share between passes (saved tensors, gradient slots) is guarded. A pass
// started on a worker itself, from inside a node or a hook (reentrant), runs
// inline on that worker with its own queue.
//
// Errors. An exception in a node or a hook is handed to thread_on_exception
// on the thread where it arose; the pass drops its remaining work and the
// caller of execute gets the original exception object rethrown.
//
// Locks. The engine holds none of its own locks while it calls nodes, hooks or
// destructors: buffers and tasks are moved out under a lock and used or
// destroyed after it is released.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvi/autograd/edge.h"
#include "korvi/autograd/function.h"
#include "korvi/autograd/input_buffer.h"

namespace korvi::autograd {

struct GraphTask;

// Per-node debugging data a derived engine may attach; the base makes none.
struct AnomalyMetadata {
  virtual ~AnomalyMetadata();
};

struct NodeTask {
  NodeTask(std::weak_ptr<GraphTask> base, std::shared_ptr<Node> fn, InputBuffer inputs,
           bool is_shutdown_task = false)
      : base_(std::move(base)), fn_(std::move(fn)), inputs_(std::move(inputs)), is_shutdown_task_(is_shutdown_task) {}

  std::weak_ptr<GraphTask> base_;
  std::shared_ptr<Node> fn_;
  InputBuffer inputs_;
  bool is_shutdown_task_;
  int reentrant_depth_ = 0;
};

// Ready nodes, the shutdown request first, then deeper reentrant passes, then
// the most recently created node.
class ReadyQueue {
 public:
  void push(NodeTask item, bool increment_outstanding_tasks = true);
  void push_shutdown_task();
  NodeTask pop();
  bool empty() const;
  size_t size() const;

 private:
  struct CompareNodeTaskTime {
    bool operator()(const NodeTask& t1, const NodeTask& t2) const;
  };
  std::priority_queue<NodeTask, std::vector<NodeTask>, CompareNodeTaskTime> heap_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
};

struct GraphTask : std::enable_shared_from_this<GraphTask> {
  GraphTask(bool keep_graph, bool grad_mode, int reentrant_depth, std::shared_ptr<ReadyQueue> cpu_ready_queue);
  ~GraphTask();

  // Which nodes must run when only the gradients of `outputs` are wanted.
  struct ExecInfo {
    struct Capture {
      uint32_t input_idx_;
      uint32_t output_idx_;
    };
    bool should_execute() const { return needed_ || captures_; }
    bool needed_ = false;
    std::unique_ptr<std::vector<Capture>> captures_;
  };

  // Marks the nodes between the root and `outputs`. With accumulate_grad the
  // output nodes run (and accumulate); without it their incoming gradients are
  // captured and returned by execute instead.
  void init_to_execute(Node& graph_root, const edge_list& outputs, bool accumulate_grad);
  // True once every queued node of the pass has been handled.
  bool completed() const { return outstanding_tasks_.load() == 0; }
  void mark_as_completed();
  // Keeps the first error; drops the gradients gathered for nodes not yet run.
  void set_exception(std::exception_ptr eptr, const std::shared_ptr<Node>& fn);
  bool has_error() const { return has_error_.load(); }

  std::atomic<uint64_t> outstanding_tasks_{0};
  std::atomic<bool> has_error_{false};
  std::atomic<bool> future_completed_{false};
  bool keep_graph_;
  bool grad_mode_;
  int reentrant_depth_;
  std::shared_ptr<ReadyQueue> cpu_ready_queue_;

  std::mutex mutex_;
  std::condition_variable completed_cv_;
  bool done_ = false;  // under mutex_
  std::exception_ptr exception_;
  std::unordered_map<Node*, InputBuffer> not_ready_;
  std::unordered_map<Node*, int> dependencies_;
  std::unordered_map<Node*, ExecInfo> exec_info_;
  variable_list captured_vars_;
};

class Engine {
 public:
  Engine();
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs a backward pass from `roots` with the initial gradients `inputs`.
  // Without keep_graph the nodes release their saved tensors as they run.
  // With create_graph the backward formulas record a graph (double backward).
  // `outputs` restricts the pass to what those edges need; with accumulate_grad
  // their nodes run, otherwise their incoming gradients are returned.
  virtual variable_list execute(const edge_list& roots, const variable_list& inputs, bool keep_graph,
                                bool create_graph, bool accumulate_grad, const edge_list& outputs = {});
  // Runs a prepared pass to its end (on the worker, or inline when called on the
  // worker) and returns the captured gradients; rethrows the pass's error.
  virtual variable_list execute_with_graph_task(const std::shared_ptr<GraphTask>& graph_task,
                                                std::shared_ptr<Node> graph_root, InputBuffer&& input_buffer);
  virtual std::unique_ptr<AnomalyMetadata> make_anomaly_metadata() { return nullptr; }
  // Called on the thread where a node or hook of `graph_task` threw, inside the
  // handler, so the current exception is `error`.
  virtual void thread_on_exception(std::shared_ptr<GraphTask> graph_task, const std::shared_ptr<Node>& fn,
                                   std::exception& error);
  // Body of a worker thread: serves `ready_queue` until stop().
  virtual void thread_init(int device, const std::shared_ptr<ReadyQueue>& ready_queue, bool should_increment = true);
  // Runs the nodes of `graph_task` from its queue until it completes, or, for a
  // null task (a worker's loop), takes whole passes from the engine's queue and
  // runs each to its end until the shutdown request.
  virtual void thread_main(const std::shared_ptr<GraphTask>& graph_task);

  // Ends the worker; idempotent. Derived engines call it in their destructor,
  // while their own thread_init is still valid.
  void stop();

  void increment_non_reentrant_thread_count() { ++non_reentrant_thread_count_; }
  void decrement_non_reentrant_thread_count() { --non_reentrant_thread_count_; }
  int non_reentrant_thread_count() const { return non_reentrant_thread_count_.load(); }

  // Deepest nesting of reentrant passes on one thread.
  static constexpr int kMaxReentrantDepth = 100;

 protected:
  void evaluate_function(const std::shared_ptr<GraphTask>& graph_task, Node* func, InputBuffer& inputs,
                         const std::shared_ptr<ReadyQueue>& cpu_ready_queue);
  // The queue through which passes reach the workers, with one idle worker
  // reserved for the pass about to be queued (a new worker when none is idle).
  // Starts over in a child process made by fork(), where the parent's workers
  // do not exist.
  std::shared_ptr<ReadyQueue> worker_queue();

 private:
  // Gives up the parent's workers and queue in a forked child: those threads
  // are gone, and the queue's lock may have been held by one of them.
  void abandon_workers_of_parent();

  std::mutex worker_mutex_;
  bool stopped_ = false;
  uint64_t worker_generation_ = 0;
  std::shared_ptr<ReadyQueue> worker_queue_;
  std::vector<std::thread> workers_;
  // Workers not running a pass, less the passes queued for them (under
  // worker_mutex_): never negative, so every queued pass has a free worker.
  int idle_workers_ = 0;
  std::atomic<int> non_reentrant_thread_count_{0};
};

// Checks the gradients a node returned against the inputs they flow into:
// one per edge; reduced over broadcast dimensions, cast to the input's dtype and
// moved to its device. `fn_name` names the node in the messages.
void validate_outputs(const edge_list& edges, variable_list& grads, const std::string& fn_name);

}  // namespace korvi::autograd
