// The layer base: every operation refuses, naming the layer and what it does
// support; the layer classes override the overloads they implement.
#include "korvi/nn/layer.h"

#include "korvi/error.h"

namespace korvi {

// name and kind prefix every error message the layer raises.
Layer::Layer(std::string name_, std::string kind_) : name(std::move(name_)), kind(std::move(kind_)) {}
Layer::~Layer() = default;

// RaiseError always throws, so every overload below that calls this never returns normally. The
// message names the overload that was called and what supported_overloads reports for the
// subclass.
void Layer::unsupported(const char* overload) const {
  RaiseError(kind + " layer '" + name + "' has no " + overload + "; it supports " + supported_overloads());
}

const char* Layer::supported_overloads() const { return "no operation (the base Layer computes nothing)"; }

// Base overloads all refuse; a subclass overrides only the ones it implements.
Tensor* Layer::backward(Tensor*, Tensor*, Tensor*, Tensor*, std::vector<Tensor*>&, int) {
  unsupported("backward(w, b, x, y_grad, fwd_cache, node)");
}
Tensor* Layer::backward(Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, std::vector<Tensor*>&, int, bool, bool,
                        bool) {
  unsupported("backward(w, b, x, y_grad, rm, rv, fwd_cache, node, m1, m2, m3)");
}
// Returns new heap handles that the caller owns, with nullptr for undefined entries. If an
// allocation throws partway, the handles already made are deleted before rethrowing, so none leak.
std::vector<Tensor*> Layer::get_fwd_cache() {
  std::vector<Tensor*> out;
  out.reserve(fwd_cache.size());
  try {
    for (const Tensor& t : fwd_cache) out.push_back(new_handle(t));
  } catch (...) {
    for (Tensor* t : out) delete t;
    throw;
  }
  return out;
}
Tensor* Layer::forward(Tensor*, Tensor*, Tensor*) { unsupported("forward(w, b, x)"); }
Tensor* Layer::forward(Tensor*, Tensor*, Tensor*, bool, Tensor*, Tensor*) {
  unsupported("forward(w, b, x, mode, global_mean, global_variance)");
}
Tensor* Layer::forward(Tensor*, Tensor*, Tensor*, bool) { unsupported("forward(w, b, x, mode)"); }
Tensor* Layer::backward(Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, int) {
  unsupported("backward(w, b, x, y_grad, opa, var, node)");
}
Tensor* Layer::backward(Tensor*, Tensor*, Tensor*, Tensor*, int) { unsupported("backward(w, b, x, y_grad, node)"); }
Tensor* Layer::forward(Tensor*) { unsupported("forward(x)"); }
Tensor* Layer::backward(Tensor*) { unsupported("backward(y_grad)"); }
Tensor* Layer::backward(Tensor*, Tensor*, std::vector<Tensor*>&) { unsupported("backward(y_grad, x, mp_cache_indice)"); }
Tensor* Layer::backward(Tensor*, Tensor*, Tensor*) { unsupported("backward(y_grad, y, x)"); }

// An undefined tensor yields nullptr instead of a heap object.
Tensor* new_handle(const Tensor& t) { return t.defined() ? new Tensor(t) : nullptr; }

// A null pointer and a pointer to an undefined tensor get the same error.
const Tensor& required(const Tensor* t, const Layer& layer, const char* what) {
  if (t == nullptr || !t->defined())
    RaiseValueError(layer.kind + " layer '" + layer.name + "': " + what + " is required, got None");
  return *t;
}

// Null becomes an undefined Tensor; a pointer to an undefined tensor stays undefined.
Tensor optional(const Tensor* t) { return t ? *t : Tensor(); }

}  // namespace korvi
