// The autograd engine with toy nodes and with the recorded arithmetic: order by
// dependency counts, one gradient per input, checks of returned gradients,
// keep-graph, reentrant passes, error hand-over, freeing of graphs, gradient
// mode on the worker, double backward and restricted passes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvi/autograd/accumulate_grad.h"
#include "korvi/autograd/custom_function.h"
#include "korvi/autograd/engine.h"
#include "korvi/autograd/functions.h"
#include "korvi/autograd/recorder.h"
#include "korvi/autograd/variable.h"
#include "korvi/ops/elementwise.h"
#include "test_harness.h"

using namespace korvi;
using namespace korvi::autograd;

namespace {

Tensor full(const IntVec& shape, double v, DType dt = DType::Float64) { return Tensor::full(shape, Scalar(v), dt); }
Tensor leaf(const IntVec& shape, double v, DType dt = DType::Float64) {
  Tensor t = full(shape, v, dt);
  t.set_requires_grad(true);
  return t;
}
double at(const Tensor& t, const IntVec& idx = {}) {
  return t.dtype() == DType::Float32 ? t.item<float>(idx) : t.item<double>(idx);
}
bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (1 + std::fabs(b)); }

// A node whose backward is a callable; logs its name when it runs.
struct Toy : Node {
  using Fn = std::function<variable_list(variable_list&&)>;
  Toy(std::string n, edge_list edges, Fn f, std::vector<std::string>* log = nullptr)
      : Node(std::move(edges)), name_(std::move(n)), f_(std::move(f)), log_(log) {}
  std::string name() const override { return name_; }
  variable_list apply(variable_list&& in) override {
    if (log_) log_->push_back(name_);
    return f_(std::move(in));
  }
  std::string name_;
  Fn f_;
  std::vector<std::string>* log_;
};

std::shared_ptr<Toy> toy(std::string n, edge_list edges, Toy::Fn f, std::vector<std::string>* log = nullptr,
                          const std::vector<Tensor>& input_like = {}) {
  auto node = make_node<Toy>(std::move(n), std::move(edges), std::move(f), log);
  for (const Tensor& t : input_like) node->add_input_metadata(t);
  return node;
}

variable_list run(Engine& e, const Tensor& root, const Tensor& grad, bool keep = false, bool create = false) {
  return e.execute({impl::gradient_edge(root)}, {grad}, keep, create, true);
}

// Root gets ones and splits into B (x2) and C (x3), both feeding D, which feeds
// the leaf: D must run once, last, with the sum of both.
void test_dependency_order() {
  Engine engine;
  std::vector<std::string> log;
  Tensor x = leaf({2}, 1.0);
  Tensor like = full({2}, 0.0);
  std::vector<size_t> d_inputs;
  auto d = toy("D", {impl::gradient_edge(x)},
               [&](variable_list&& in) {
                 d_inputs.push_back(in.size());
                 return variable_list{in[0]};
               },
               &log, {like});
  auto b = toy("B", {Edge(d, 0)}, [](variable_list&& in) { return variable_list{functions::mul(in[0], Scalar(2.0))}; },
               &log, {like});
  auto c = toy("C", {Edge(d, 0)}, [](variable_list&& in) { return variable_list{functions::mul(in[0], Scalar(3.0))}; },
               &log, {like});
  auto a = toy("A", {Edge(b, 0), Edge(c, 0)}, [](variable_list&& in) { return variable_list{in[0], in[0]}; }, &log,
               {like});
  engine.execute({Edge(a, 0)}, {full({2}, 1.0)}, false, false, true);
  EXPECT(log.size() == 4 && log.front() == "A" && log.back() == "D");
  EXPECT(d_inputs.size() == 1 && d_inputs[0] == 1);
  EXPECT(x.grad().defined() && near(at(x.grad(), {0}), 5.0) && near(at(x.grad(), {1}), 5.0));
}

// A node with two inputs of which only one receives a gradient gets an
// undefined tensor for the other.
void test_undefined_gradient_slot() {
  Engine engine;
  Tensor like = full({}, 0.0);
  std::vector<bool> seen;
  auto sink = toy("Sink", {}, [&](variable_list&& in) {
    for (const Tensor& t : in) seen.push_back(t.defined());
    return variable_list{};
  }, nullptr, {like, like});
  auto a = toy("A", {Edge(sink, 1)}, [](variable_list&& in) { return variable_list{in[0]}; }, nullptr, {like});
  engine.execute({Edge(a, 0)}, {full({}, 1.0)}, false, false, true);
  EXPECT(seen.size() == 2 && !seen[0] && seen[1]);
}

// Returned gradients are checked against the input they flow into.
void test_output_validation() {
  struct Case {
    IntVec grad_shape;
    DType grad_dtype;
    bool ok;
    double expect;  // value of x.grad[0] when ok
  };
  const Case cases[] = {
      {{2}, DType::Float64, true, 1.0},
      {{3, 2}, DType::Float64, true, 3.0},  // summed over the broadcast dimension
      {{1, 2}, DType::Float64, true, 1.0},
      {{2}, DType::Float32, true, 1.0},     // cast to the leaf's dtype
      {{3}, DType::Float64, false, 0.0},    // not broadcastable
      {{2, 3}, DType::Float64, false, 0.0},
  };
  for (const Case& c : cases) {
    Engine engine;
    Tensor x = leaf({2}, 0.0);
    auto a = toy("Bad", {impl::gradient_edge(x)},
                 [&](variable_list&&) { return variable_list{full(c.grad_shape, 1.0, c.grad_dtype)}; }, nullptr,
                 {full({}, 0.0)});
    std::string msg;
    try {
      engine.execute({Edge(a, 0)}, {full({}, 1.0)}, false, false, true);
    } catch (const std::exception& e) {
      msg = e.what();
    }
    if (c.ok) {
      EXPECT(msg.empty() && x.grad().defined() && x.grad().dtype() == DType::Float64 && x.grad().shape() == IntVec{2});
      EXPECT(x.grad().defined() && near(at(x.grad(), {0}), c.expect));
    } else {
      EXPECT(msg.find("invalid gradient at index 0") != std::string::npos);
      EXPECT(!x.grad().defined());
    }
  }
  // A node must return one gradient per next edge.
  Engine engine;
  Tensor x = leaf({}, 0.0);
  auto a = toy("Two", {impl::gradient_edge(x)}, [](variable_list&&) { return variable_list{full({}, 1.0), full({}, 1.0)}; },
               nullptr, {full({}, 0.0)});
  std::string msg;
  try {
    engine.execute({Edge(a, 0)}, {full({}, 1.0)}, false, false, true);
  } catch (const std::exception& e) {
    msg = e.what();
  }
  EXPECT(msg == "function Two returned an incorrect number of gradients (expected 1, got 2)");
}

// Without keep-graph the saved tensors go after the pass; a second pass fails.
void test_keep_graph() {
  for (bool keep : {false, true}) {
    Engine engine;
    Tensor x = leaf({}, 3.0);
    Tensor y = x * x;
    run(engine, y, full({}, 1.0), keep);
    std::string msg;
    try {
      run(engine, y, full({}, 1.0), keep);
    } catch (const std::exception& e) {
      msg = e.what();
    }
    if (keep) {
      EXPECT(msg.empty() && near(at(x.grad()), 12.0));
    } else {
      EXPECT(msg.find("Trying to backward through the graph a second time") == 0);
      EXPECT(near(at(x.grad()), 6.0));
    }
  }
}

// A pass started inside a node runs inline on the worker.
void test_reentrant() {
  Engine engine;
  Tensor w = leaf({}, 2.0);
  Tensor x = leaf({}, 1.0);
  std::thread::id outer_thread, inner_thread;
  auto inner_probe = toy("Probe", {impl::gradient_edge(w)}, [&](variable_list&& in) {
    inner_thread = std::this_thread::get_id();
    return variable_list{in[0]};
  }, nullptr, {full({}, 0.0)});
  auto outer = toy("Outer", {impl::gradient_edge(x)}, [&](variable_list&& in) {
    outer_thread = std::this_thread::get_id();
    c10::AutoGradMode record(true);  // the worker runs this pass with recording off
    Tensor z = w * w;                 // a graph of its own, run from inside this node
    engine.execute({impl::gradient_edge(z)}, {full({}, 1.0)}, false, false, true);
    engine.execute({Edge(inner_probe, 0)}, {full({}, 1.0)}, false, false, true);
    return variable_list{in[0]};
  }, nullptr, {full({}, 0.0)});
  engine.execute({Edge(outer, 0)}, {full({}, 1.0)}, false, false, true);
  EXPECT(outer_thread != std::this_thread::get_id());
  EXPECT(inner_thread == outer_thread);
  EXPECT(near(at(w.grad()), 5.0));  // 2w from z, then 1 from the probe
  EXPECT(near(at(x.grad()), 1.0));
}

struct NodeFailure : std::runtime_error {
  explicit NodeFailure(int c) : std::runtime_error("node failed"), code(c) {}
  int code;
};

struct WatchingEngine : Engine {
  ~WatchingEngine() override { stop(); }
  void thread_on_exception(std::shared_ptr<GraphTask> task, const std::shared_ptr<Node>& fn,
                           std::exception& error) override {
    handler_thread = std::this_thread::get_id();
    seen_error = &error;
    Engine::thread_on_exception(std::move(task), fn, error);
  }
  std::thread::id handler_thread;
  const std::exception* seen_error = nullptr;
};

// The error object reaches the caller; the handler runs where the node threw;
// the rest of the pass is dropped.
void test_error_handover() {
  WatchingEngine engine;
  Tensor x = leaf({}, 1.0);
  std::thread::id node_thread;
  bool later_ran = false;
  auto later = toy("Later", {impl::gradient_edge(x)}, [&](variable_list&& in) {
    later_ran = true;
    return variable_list{in[0]};
  }, nullptr, {full({}, 0.0)});
  // Made after `later`, so it has the higher sequence number and runs first.
  auto thrower = toy("Thrower", {}, [&](variable_list&&) -> variable_list {
    node_thread = std::this_thread::get_id();
    throw NodeFailure(42);
  }, nullptr, {full({}, 0.0)});
  const std::exception* caught = nullptr;
  int code = 0;
  try {
    engine.execute({Edge(later, 0), Edge(thrower, 0)}, {full({}, 1.0), full({}, 1.0)}, false, false, true);
  } catch (const NodeFailure& e) {
    caught = &e;
    code = e.code;
  }
  EXPECT(code == 42 && caught == engine.seen_error);
  EXPECT(engine.handler_thread == node_thread && node_thread != std::this_thread::get_id());
  EXPECT(!later_ran && !x.grad().defined());
  // The engine still works after a failed pass.
  Tensor y = x * 2.0;
  run(engine, y, full({}, 1.0));
  EXPECT(near(at(x.grad()), 2.0));
}

// Gradient mode on the worker follows create-graph.
void test_grad_mode_on_worker() {
  EXPECT(c10::GradMode::is_enabled());
  for (bool create : {false, true}) {
    Engine engine;
    bool mode = !create;
    Tensor x = leaf({}, 1.0);
    auto a = toy("Mode", {impl::gradient_edge(x)}, [&](variable_list&& in) {
      mode = c10::GradMode::is_enabled();
      return variable_list{in[0]};
    }, nullptr, {full({}, 0.0)});
    engine.execute({Edge(a, 0)}, {full({}, 1.0)}, create, create, true);
    EXPECT(mode == create);
  }
  {
    c10::NoGradGuard no_grad;
    Tensor x = leaf({}, 1.0);
    EXPECT(!(x * 2.0).grad_fn());
  }
  EXPECT(c10::GradMode::is_enabled());
}

// Saved outputs do not keep their node alive; dropping the result frees the
// graph.
void test_graph_freed() {
  Tensor x = leaf({3}, 2.0);
  Tensor z = leaf({3}, 4.0);
  std::weak_ptr<Node> div_node, mul_node;
  {
    Tensor y = (x * z) / z;  // div saves its own output
    div_node = y.grad_fn();
    mul_node = y.grad_fn()->next_edge(0).function;
    EXPECT(!div_node.expired() && !mul_node.expired());
    Engine engine;
    run(engine, y, full({3}, 1.0), true);
    EXPECT(near(at(x.grad(), {1}), 1.0) && near(at(z.grad(), {1}), 0.0));
  }
  EXPECT(div_node.expired() && mul_node.expired());
}

// A chain of 100,000 nodes runs backward and is freed without deep recursion.
void test_long_chain() {
  const int n = 100000;
  Tensor x = leaf({}, 1.0);
  Tensor c = full({}, 1.0);
  std::weak_ptr<Node> first;
  {
    Tensor y = x;
    for (int i = 0; i < n; ++i) {
      y = y * c + 1.0;  // mul saves y, which holds the previous node
      if (i == 0) first = y.grad_fn();
    }
    Engine engine;
    run(engine, y, full({}, 1.0));
    EXPECT(near(at(x.grad()), 1.0));
  }
  EXPECT(first.expired());
}

// Double backward: d/dx of x^3 with a graph, then its own gradient.
void test_double_backward() {
  Engine engine;
  Tensor x = leaf({}, 2.0);
  Tensor y = x * x * x;
  variable_list g = engine.execute({impl::gradient_edge(y)}, {full({}, 1.0)}, true, true, false,
                                   {impl::gradient_edge(x)});
  EXPECT(g.size() == 1 && g[0].defined() && near(at(g[0]), 12.0));
  EXPECT(g[0].grad_fn() != nullptr && !x.grad().defined());
  run(engine, g[0], full({}, 1.0));
  EXPECT(near(at(x.grad()), 12.0));  // 6x
}

// Restricting a pass to some leaves accumulates into those only.
void test_restricted_outputs() {
  Engine engine;
  Tensor a = leaf({}, 2.0), b = leaf({}, 3.0);
  Tensor y = a * b;
  engine.execute({impl::gradient_edge(y)}, {full({}, 1.0)}, false, false, true, {impl::gradient_edge(a)});
  EXPECT(a.grad().defined() && near(at(a.grad()), 3.0));
  EXPECT(!b.grad().defined());
}

// An output written in place after its node was made: a pass that would run
// the node through an edge of the written version is refused, naming it; a
// pass that only captures the gradient of that output does not run the node
// and stays allowed.
void test_written_output() {
  Engine engine;
  Tensor x = leaf({2}, 1.0);
  Tensor y = x + 1.0;
  mul_(y, Scalar(2.0));
  Tensor z = y * y;
  variable_list g = engine.execute({impl::gradient_edge(z)}, {full({2}, 1.0)}, true, false, false,
                                   {impl::gradient_edge(y)});
  EXPECT(g.size() == 1 && g[0].defined() && near(at(g[0], {0}), 8.0));  // 2y, y = 4
  std::string message;
  try {
    run(engine, z, full({2}, 1.0));
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT(message.find("a tensor that AddBackward") == 0);
  EXPECT(message.find("(version 1, expected 0)") != std::string::npos);
  EXPECT(!x.grad().defined());
}

void test_retain_grad_and_hooks() {
  Engine engine;
  Tensor x = leaf({}, 3.0);
  Tensor h = x * 2.0;
  h.retain_grad();
  Tensor y = h * h;
  struct CountHook : PostAccumulateGradHook {
    explicit CountHook(int* n) : n_(n) {}
    void operator()(const Tensor& t) override { *n_ += t.grad().defined() ? 1 : 100; }
    int* n_;
  };
  int calls = 0;
  impl::set_post_acc_grad_hooks(x, std::make_unique<CountHook>(&calls));
  run(engine, y, full({}, 1.0));
  EXPECT(h.retains_grad() && h.grad().defined() && near(at(h.grad()), 12.0));
  EXPECT(near(at(x.grad()), 24.0) && calls == 1);
}

void test_complex_mul() {
  using C = std::complex<double>;
  Engine engine;
  Tensor a = Tensor::full({}, Scalar(C(1, 2)), DType::Complex128);
  Tensor b = Tensor::full({}, Scalar(C(3, -1)), DType::Complex128);
  a.set_requires_grad(true);
  Tensor y = a * b;
  run(engine, y, Tensor::full({}, Scalar(C(1, 1)), DType::Complex128));
  const C g = a.grad().item<C>({});
  EXPECT(std::abs(g - C(1, 1) * std::conj(C(3, -1))) < 1e-12);
}

void test_node_contract() {
  Tensor x = leaf({}, 1.0);
  auto child = toy("Child", {}, [](variable_list&&) { return variable_list{}; });
  auto parent = toy("Parent", {Edge(child, 0)}, [](variable_list&& in) { return in; });
  EXPECT(child->has_parent() && parent->topological_nr() == child->topological_nr() + 1);
  std::string msg;
  try {
    child->add_next_edge(impl::gradient_edge(x));
  } catch (const std::exception& e) {
    msg = e.what();
  }
  EXPECT(msg.find("Cannot update a node's topological_nr after it already has a parent") == 0);
  EXPECT(throws<IndexError>([&] { child->input_metadata(0); }));
  // Roots must have nodes; gradients must match the roots.
  Engine engine;
  EXPECT(throws<ValueError>([&] { engine.execute({Edge()}, {full({}, 1.0)}, false, false, true); }));
  EXPECT(throws<ValueError>([&] { engine.execute({Edge(parent, 0)}, {}, false, false, true); }));
  EXPECT(engine.execute({}, {}, false, false, true).empty());
}

void test_make_grads() {
  Tensor s = leaf({}, 1.0), v = leaf({3}, 1.0);
  variable_list g = make_grads({s}, {});
  EXPECT(g.size() == 1 && near(at(g[0]), 1.0));
  EXPECT(throws<Error>([&] { make_grads({v}, {}); }));
  EXPECT(throws<Error>([&] { make_grads({v}, {full({2}, 1.0)}); }));
  EXPECT(throws<ValueError>([&] { make_grads({v, s}, {full({3}, 1.0)}); }));
  Tensor c = Tensor::full({}, Scalar(std::complex<double>(1, 0)), DType::Complex128);
  c.set_requires_grad(true);
  EXPECT(throws<Error>([&] { make_grads({c}, {}); }));
}

void test_undefined_tensor_accessors() {
  Tensor u;
  EXPECT(throws<Error>([&] { u.requires_grad(); }));
  EXPECT(throws<Error>([&] { u.set_requires_grad(true); }));
  EXPECT(throws<Error>([&] { u.is_leaf(); }));
  EXPECT(throws<Error>([&] { u.detach(); }));
  EXPECT(throws<Error>([&] { u.retain_grad(); }));
  EXPECT(!u.grad().defined() && !u.grad_fn());
}

// Outputs of a function whose forward ran elsewhere are attached to its node.
void test_wrap_outputs() {
  Tensor x = leaf({2}, 1.0);
  Tensor fresh = full({2}, 2.0);
  Tensor ints = Tensor::full({2}, Scalar(int64_t(1)), DType::Int64);
  Tensor marked = full({2}, 3.0);
  auto node = toy("Custom", collect_next_edges({x}), [](variable_list&& in) { return variable_list{in[0]}; });
  optional_variable_list out = _wrap_outputs({x}, {marked.meta().get()}, {},
                                             {x, fresh, ints, std::nullopt, marked}, node, {}, {});
  EXPECT(out.size() == 5 && node->num_inputs() == 5);
  EXPECT(out[0]->meta() != x.meta() && out[0]->grad_fn() == node && out[0]->output_nr() == 0);
  EXPECT(x.is_leaf() && x.requires_grad());
  EXPECT(out[1]->meta() == fresh.meta() && out[1]->grad_fn() == node && out[1]->output_nr() == 1);
  EXPECT(!out[2]->grad_fn() && node->input_metadata(2).is_default());
  EXPECT(!out[3].has_value() && node->input_metadata(3).is_default());
  EXPECT(!out[4]->grad_fn() && node->input_metadata(4).is_default());
  EXPECT(!node->input_metadata(1).is_default() && node->input_metadata(1).shape() == IntVec{2});
  // Not executable: no node; an input comes back as a detached alias.
  optional_variable_list plain = _wrap_outputs({x}, {}, {}, {x}, nullptr, {}, {});
  EXPECT(plain[0]->meta() != x.meta() && !plain[0]->requires_grad() && plain[0]->getRawData() == x.getRawData());
  EXPECT(throws<Error>([&] { _wrap_outputs({x}, {}, {x.meta().get()}, {x}, nullptr, {}, {}); }));
  // The wrapped outputs run backward through the node.
  Engine engine;
  run(engine, *out[0], full({2}, 1.0));
  EXPECT(x.grad().defined() && near(at(x.grad(), {1}), 1.0));
}

// A child made by fork() gets a worker of its own: the parent's does not exist
// there, so a pass queued to it would wait forever.
void test_backward_after_fork() {
  Engine engine;
  Tensor x = leaf({}, 2.0);
  run(engine, x * 3.0, full({}, 1.0));
  const pid_t pid = fork();
  if (pid == 0) {
    Tensor y = leaf({}, 5.0);
    run(engine, y * y, full({}, 1.0));
    _exit(y.grad().defined() && near(at(y.grad()), 10.0) ? 0 : 1);
  }
  EXPECT(pid > 0);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  run(engine, x * 3.0, full({}, 1.0));  // the parent's worker still serves
  EXPECT(near(at(x.grad()), 6.0));
}

void test_owned_leaf_tensors() {
  Tensor a = leaf({2}, 1.0);
  Tensor b = leaf({2}, 2.0);
  Tensor c = full({2}, 3.0);
  std::vector<Tensor> leaves;
  {
    Tensor y = a * b * c;
    leaves = find_leaf_tensors_owned(y, true);
  }  // the graph is gone; the handles still own their leaves
  EXPECT(leaves.size() == 2);
  if (leaves.size() == 2) {
    EXPECT(leaves[0].meta() == a.meta() && leaves[1].meta() == b.meta());
    a.meta()->mutable_grad() = full({2}, 5.0);
    EXPECT(near(at(leaves[0].grad(), {1}), 5.0));  // the same gradient slot
  }
}

}  // namespace

int main() {
  test_dependency_order();
  test_undefined_gradient_slot();
  test_output_validation();
  test_keep_graph();
  test_reentrant();
  test_error_handover();
  test_grad_mode_on_worker();
  test_graph_freed();
  test_long_chain();
  test_double_backward();
  test_restricted_outputs();
  test_written_output();
  test_retain_grad_and_hooks();
  test_complex_mul();
  test_node_contract();
  test_make_grads();
  test_undefined_tensor_accessors();
  test_wrap_outputs();
  test_backward_after_fork();
  test_owned_leaf_tensors();
  return test_exit_code("test_autograd");
}
