// Autograd state of tensors: history, leaves and their accumulators, retained
// gradients, post-accumulate hooks, the initial gradients of a pass and the
// walk to the leaves of a graph.
#include "korvi/autograd/variable.h"

#include <array>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "korvi/autograd/accumulate_grad.h"
#include "korvi/autograd/functions.h"
#include "korvi/autograd/grad_mode.h"

namespace korvi {

using tensor_meta::TensorMeta;

namespace {

// Guards the creation of accumulators and the post-accumulate hook slots. Held
// only for a pointer swap: nothing is called and nothing dies under it.
std::mutex& autograd_state_mutex() {
  static std::mutex m;
  return m;
}

// Guards the gradient slots: one lock of a small set, picked by the record's
// address. Held for reading or replacing a handle and for the sum of an
// accumulation; never while Python or a hook runs, and never two at once.
std::mutex& grad_slot_mutex(const TensorMeta& m) {
  static std::array<std::mutex, 64> locks;
  return locks[(reinterpret_cast<uintptr_t>(&m) >> 4) % locks.size()];
}

const char* const kNonLeafGradWarning =
    "The .grad attribute of a Tensor that is not a leaf Tensor is being accessed. Its .grad attribute won't be "
    "populated during autograd.backward().";

std::shared_ptr<TensorMeta> meta_without_history(const TensorMeta& m) {
  auto d = std::make_shared<TensorMeta>();
  d->storage = m.storage;
  d->shape = m.shape;
  d->strides = m.strides;
  d->offset = m.offset;
  d->dtype = m.dtype;
  d->device = m.device;
  d->layout = m.layout;
  d->shared = m.shared;
  d->csr_members = m.csr_members;
  return d;
}

}  // namespace

const std::shared_ptr<autograd::Node>& Tensor::grad_fn() const {
  static const std::shared_ptr<autograd::Node> none;
  return meta_ ? meta_->grad_fn_ : none;
}

uint32_t Tensor::output_nr() const { return meta_ ? meta_->output_nr_ : 0; }

bool Tensor::is_leaf() const { return checked_meta("Tensor::is_leaf").grad_fn_ == nullptr; }

bool Tensor::retains_grad() const { return checked_meta("Tensor::retains_grad").retains_grad_; }

const Tensor& Tensor::grad() const {
  static const Tensor empty_tensor(true);
  if (!meta_) return empty_tensor;
  const Tensor& g = meta_->grad_;
  bool defined;
  {
    std::lock_guard<std::mutex> lock(grad_slot_mutex(*meta_));
    defined = g.defined();
  }
  if (is_leaf() || meta_->retains_grad_ || defined) return g;
  WarningMsg(kNonLeafGradWarning, "");
  return g;
}

Tensor Tensor::detach() const { return Tensor(meta_without_history(checked_meta("Tensor::detach"))); }

Tensor Tensor::variable_data() const { return Tensor(meta_without_history(checked_meta("Tensor::variable_data"))); }

void Tensor::set_data(const Tensor& new_data) const {
  TensorMeta& m = checked_meta("Tensor::set_data");
  const TensorMeta& src = new_data.checked_meta("Tensor::set_data");
  if (&m == &src) return;
  const bool changed = m.shape != src.shape || m.dtype != src.dtype || m.device != src.device;
  m.storage = src.storage;
  m.shape = src.shape;
  m.strides = src.strides;
  m.offset = src.offset;
  m.dtype = src.dtype;
  m.device = src.device;
  m.layout = src.layout;
  m.shared = src.shared;
  m.csr_members = src.csr_members;
  // An accumulator records the shape and dtype its gradients must have; a leaf
  // whose data changed kind gets a new one on its next use.
  if (changed) {
    std::lock_guard<std::mutex> lock(autograd_state_mutex());
    m.grad_accumulator_.reset();
  }
}

namespace autograd {

namespace {

// The dtype kinds an accumulation keeps apart.
int dtype_kind(DType d) {
  if (d == DType::Bool) return 0;
  if (is_complex(d)) return 3;
  return is_floating(d) ? 2 : 1;
}

// A gradient stored with set_grad may be anything; adding a gradient to one of
// another shape, kind or device would broadcast or cast it silently.
void check_stored_grad_fits(const TensorMeta& m, const Tensor& stored) {
  const char* head = "cannot accumulate a gradient into .grad: ";
  if (stored.shape() != m.shape)
    RaiseError(std::string(head) + "it has shape " + shape_to_string(stored.shape()) + " but its tensor has shape " +
               shape_to_string(m.shape));
  if (dtype_kind(stored.dtype()) != dtype_kind(static_cast<DType>(m.dtype)))
    RaiseError(std::string(head) + "it is " + dtype_name(stored.dtype_code()) + " but its tensor is " +
               dtype_name(m.dtype));
  const int64_t dev = stored.device();
  if (dev != m.device && !(is_host_device(dev) && is_host_device(m.device)))
    RaiseError(std::string(head) + "it is on device " + std::to_string(dev) + " but its tensor is on device " +
               std::to_string(m.device));
}

Tensor take_gradient(Tensor&& g);

// Adds `g` into the slot of `m`, or makes it the slot's first gradient (taken
// over for a leaf when no one else sees it, else a copy). The sum is out of
// place, so a gradient handed out before keeps its value. The handle that is
// replaced dies after the lock: its release may run Python.
void accumulate_into_slot(TensorMeta& m, Tensor&& g, bool leaf) {
  Tensor previous;
  {
    std::lock_guard<std::mutex> lock(grad_slot_mutex(m));
    if (!m.grad_.defined()) {
      if (leaf)
        m.grad_ = take_gradient(std::move(g));
      else
        m.grad_ = c10::GradMode::is_enabled() ? functions::copy(g) : g.clone_raii();
    } else {
      check_stored_grad_fits(m, m.grad_);
      Tensor sum = functions::add(m.grad_, g);
      previous = std::move(m.grad_);
      m.grad_ = std::move(sum);
    }
  }
}

// Stores the gradient that reaches a non-leaf which retains it.
class RetainGradHook : public FunctionPreHook {
 public:
  RetainGradHook(std::weak_ptr<TensorMeta> meta, uint32_t index) : meta_(std::move(meta)), index_(index) {}
  variable_list operator()(const variable_list& grads) override {
    if (index_ >= grads.size() || !grads[index_].defined()) return grads;
    std::shared_ptr<TensorMeta> m = meta_.lock();
    if (!m) return grads;
    accumulate_into_slot(*m, Tensor(grads[index_]), false);
    return grads;
  }

 private:
  std::weak_ptr<TensorMeta> meta_;  // weak: the tensor holds the node that holds this hook
  uint32_t index_;
};

// The gradient as the new .grad of a leaf: taken over when nothing else can
// see its memory, else copied, so that .grad never aliases a tensor the caller
// or another leaf still holds.
Tensor take_gradient(Tensor&& g) {
  const bool sole_owner = g.meta().use_count() == 1 && g.getStorage().use_count() == 1 &&
                          g.is_non_overlapping_and_dense();
  if (c10::GradMode::is_enabled()) return sole_owner ? std::move(g) : functions::copy(g);
  if (!sole_owner) return g.clone_raii();
  if (g.grad_fn() || g.requires_grad()) return g.detach();
  return std::move(g);
}

}  // namespace

AccumulateGrad::AccumulateGrad(Tensor variable_)
    : Node(std::numeric_limits<uint64_t>::max()), variable(std::move(variable_)) {
  add_input_metadata(variable);
}

std::shared_ptr<PostAccumulateGradHook> AccumulateGrad::tensor_post_acc_grad_hooks() const noexcept {
  std::lock_guard<std::mutex> lock(autograd_state_mutex());
  return variable.meta()->post_acc_hook_;
}

variable_list AccumulateGrad::apply(variable_list&& grads) {
  if (grads.size() != 1)
    RaiseError("AccumulateGrad: expected 1 gradient, got " + std::to_string(grads.size()));
  Tensor new_grad = std::move(grads[0]);
  if (!new_grad.defined()) return {};
  TensorMeta& m = *variable.meta();
  if (!m.requires_grad_) return {};
  accumulate_into_slot(m, std::move(new_grad), true);
  if (std::shared_ptr<PostAccumulateGradHook> hook = tensor_post_acc_grad_hooks()) (*hook)(variable);
  return {};
}

namespace impl {

std::shared_ptr<Node> grad_accumulator(const Tensor& t) {
  if (!t.defined()) return nullptr;
  TensorMeta& m = *t.meta();
  if (m.grad_fn_ || !m.requires_grad_) return nullptr;
  std::lock_guard<std::mutex> lock(autograd_state_mutex());
  if (std::shared_ptr<Node> acc = m.grad_accumulator_.lock()) return acc;
  std::shared_ptr<Node> acc = make_node<AccumulateGrad>(t);
  m.grad_accumulator_ = acc;
  return acc;
}

std::shared_ptr<Node> try_get_grad_accumulator(const Tensor& t) {
  if (!t.defined()) return nullptr;
  std::lock_guard<std::mutex> lock(autograd_state_mutex());
  return t.meta()->grad_accumulator_.lock();
}

Edge gradient_edge(const Tensor& t) {
  if (!t.defined()) return Edge();
  if (const auto& fn = t.grad_fn()) return Edge(fn, t.output_nr(), tensor_version(t));
  return Edge(grad_accumulator(t), 0);
}

void set_post_acc_grad_hooks(const Tensor& t, std::unique_ptr<PostAccumulateGradHook> hook) {
  TensorMeta& m = t.checked_meta("set_post_acc_grad_hooks");
  std::shared_ptr<PostAccumulateGradHook> incoming(std::move(hook));
  {
    std::lock_guard<std::mutex> lock(autograd_state_mutex());
    m.post_acc_hook_.swap(incoming);
  }
  // `incoming` now holds the previous hook, destroyed here without the lock.
}

std::shared_ptr<PostAccumulateGradHook> post_acc_grad_hook(const Tensor& t) {
  const TensorMeta& m = t.checked_meta("post_acc_grad_hook");
  std::lock_guard<std::mutex> lock(autograd_state_mutex());
  return m.post_acc_hook_;
}

std::vector<FunctionPreHook*> retains_grad_hooks(Node& fn) {
  std::vector<FunctionPreHook*> hooks;
  std::lock_guard<std::mutex> lock(autograd_state_mutex());
  for (auto& entry : fn.retains_grad_hooks()) hooks.push_back(entry.second.get());
  return hooks;
}

Tensor get_grad(const Tensor& t) {
  const TensorMeta& m = t.checked_meta("Tensor::grad");
  std::lock_guard<std::mutex> lock(grad_slot_mutex(m));
  return m.grad_;
}

Tensor get_grad_or_warn(const Tensor& t) {
  const TensorMeta& m = t.checked_meta("Tensor::grad");
  Tensor g = get_grad(t);
  if (!g.defined() && m.grad_fn_ && !m.retains_grad_) WarningMsg(kNonLeafGradWarning, "");
  return g;
}

void set_grad(const Tensor& t, Tensor g) {
  TensorMeta& m = t.checked_meta("Tensor::set_grad");
  {
    std::lock_guard<std::mutex> lock(grad_slot_mutex(m));
    std::swap(m.grad_, g);
  }
  // `g` holds the previous gradient, released here without the lock.
}

void set_history(const Tensor& t, const std::shared_ptr<Node>& fn, bool watch_version) {
  TensorMeta& m = t.checked_meta("set_history");
  m.output_nr_ = fn->add_input_metadata(t, watch_version);
  m.grad_fn_ = fn;
  m.requires_grad_ = true;
}

namespace {

// `t` is a leaf, or an output its node does not watch: one whose memory is a
// leaf's. By induction a view of a view of ... of a leaf is the latter, at any
// depth, in one look at the node that made `t`.
bool is_memory_of_leaf(const Tensor& t) {
  const std::shared_ptr<Node>& fn = t.grad_fn();
  if (!fn) return true;
  const uint32_t nr = t.output_nr();
  return nr < fn->num_inputs() && !fn->input_metadata(nr).watches_version();
}

}  // namespace

bool output_needs_watch(const Tensor& out, const std::vector<Tensor>& inputs) {
  const Storage* memory = out.defined() ? out.meta()->storage.get() : nullptr;
  if (!memory) return true;
  for (const Tensor& in : inputs)
    if (in.defined() && in.meta()->storage.get() == memory && is_memory_of_leaf(in)) return false;
  return true;
}

}  // namespace impl

edge_list collect_next_edges(const std::vector<Tensor>& tensors) {
  edge_list edges;
  edges.reserve(tensors.size());
  for (const Tensor& t : tensors) edges.push_back(impl::gradient_edge(t));
  return edges;
}

bool compute_requires_grad(const std::vector<Tensor>& tensors) {
  if (!c10::GradMode::is_enabled()) return false;
  for (const Tensor& t : tensors)
    if (t.defined() && t.requires_grad()) return true;
  return false;
}

variable_list make_grads(const variable_list& tensors, const variable_list& grad_tensors) {
  if (!grad_tensors.empty() && grad_tensors.size() != tensors.size())
    RaiseValueError("backward: " + std::to_string(grad_tensors.size()) + " gradients given for " +
                    std::to_string(tensors.size()) + " tensors");
  variable_list grads;
  grads.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    const std::string idx = std::to_string(i);
    if (!t.defined()) RaiseError("element " + idx + " of tensors is undefined");
    const Tensor* g = grad_tensors.empty() ? nullptr : &grad_tensors[i];
    if (g && g->defined()) {
      if (g->shape() != t.shape())
        RaiseError("Mismatch in shape: grad_output[" + idx + "] has a shape of " + shape_to_string(g->shape()) +
                   " and output[" + idx + "] has a shape of " + shape_to_string(t.shape()) + ".");
      if (is_complex(g->dtype()) != is_complex(t.dtype()))
        RaiseError("For complex Tensors, both grad_output and output are required to have the same dtype. "
                   "Mismatch in dtype: grad_output[" + idx + "] has a dtype of " +
                   dtype_name(static_cast<int64_t>(g->dtype())) + " and output[" + idx + "] has a dtype of " +
                   dtype_name(static_cast<int64_t>(t.dtype())) + ".");
      grads.push_back(*g);
    } else if (t.requires_grad()) {
      if (t.numel() != 1) RaiseError("grad can be implicitly created only for scalar outputs");
      if (is_complex(t.dtype()))
        RaiseError(std::string("grad can be implicitly created only for real scalar outputs but got ") +
                   dtype_name(static_cast<int64_t>(t.dtype())));
      grads.push_back(Tensor::full(t.shape(), Scalar(1.0), t.dtype(), t.device()));
    } else {
      // Left undefined: the root check names this tensor.
      grads.emplace_back();
    }
  }
  return grads;
}

std::vector<Tensor*> find_leaf_tensors(const Tensor& t, bool only_requiring_grad) {
  std::vector<Tensor*> leaves;
  const TensorMeta& m = t.checked_meta("find_leaf_tensors");
  if (!m.grad_fn_) {
    if (!only_requiring_grad || m.requires_grad_) leaves.push_back(const_cast<Tensor*>(&t));
    return leaves;
  }
  std::unordered_set<Node*> seen{m.grad_fn_.get()};
  std::vector<Node*> stack{m.grad_fn_.get()};
  while (!stack.empty()) {
    Node* fn = stack.back();
    stack.pop_back();
    if (auto* acc = dynamic_cast<AccumulateGrad*>(fn)) {
      if (!only_requiring_grad || acc->variable.requires_grad()) leaves.push_back(&acc->variable);
      continue;
    }
    const edge_list& edges = fn->next_edges();
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
      Node* child = it->function.get();
      if (child && seen.insert(child).second) stack.push_back(child);
    }
  }
  return leaves;
}

std::vector<Tensor> find_leaf_tensors_owned(const Tensor& t, bool only_requiring_grad) {
  std::vector<Tensor> owned;
  for (Tensor* leaf : find_leaf_tensors(t, only_requiring_grad)) owned.push_back(*leaf);
  return owned;
}

}  // namespace autograd

void Tensor::retain_grad() const {
  TensorMeta& m = checked_meta("Tensor::retain_grad");
  if (!m.grad_fn_ || !m.requires_grad_ || m.retains_grad_) return;
  auto hook = std::make_unique<autograd::RetainGradHook>(std::weak_ptr<TensorMeta>(meta_), m.output_nr_);
  {
    std::lock_guard<std::mutex> lock(autograd_state_mutex());
    m.grad_fn_->retains_grad_hooks().emplace(m.output_nr_, std::move(hook));
  }
  m.retains_grad_ = true;
}

}  // namespace korvi
