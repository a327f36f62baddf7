// Shared pieces of the pointer-calling functions of korvi/runtime.h.
#pragma once
#include <string>
#include <vector>

#include "korvi/autograd/functional.h"
#include "korvi/autograd/grad_mode.h"
#include "korvi/runtime.h"

namespace korvi::runtime_detail {

// The tensor behind a pointer argument; None (null) or an undefined tensor is
// ValueError naming the function and the argument.
inline const Tensor& need(const Tensor* t, const char* op, const char* name) {
  if (!t || !t->defined()) RaiseValueError(std::string(op) + ": the tensor `" + name + "` is None");
  return *t;
}

inline std::vector<Tensor> need_all(const std::vector<Tensor*>& ts, const char* op) {
  std::vector<Tensor> out;
  out.reserve(ts.size());
  for (size_t i = 0; i < ts.size(); ++i) {
    if (!ts[i] || !ts[i]->defined())
      RaiseValueError(std::string(op) + ": item " + std::to_string(i) + " of the tensor list is None");
    out.push_back(*ts[i]);
  }
  return out;
}

inline Tensor* owned(Tensor t) { return new Tensor(std::move(t)); }

// Every function here is a plain kernel: the differentiable functions it
// reuses must record nothing, whatever the caller's gradient mode.
using Plain = c10::NoGradGuard;

// conj(t) for complex tensors, t itself otherwise.
Tensor cj(const Tensor& t);

}  // namespace korvi::runtime_detail
