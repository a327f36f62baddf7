// Optimizer step kernels (docs/optim.md). Each rule is one fused pass over the
// parameter, its gradient and its state: the update is bound by memory
// traffic, so reading every array once matters more than anything else.
//
// Rules that take a square root work in blocks that stay in L1: one loop
// updates the state and gathers the values to root, a SIMD square root runs
// over the block, and one loop applies the update. The square root goes
// through the vector instructions directly because this file is built with
// errno-setting maths, under which the compiler leaves sqrt loops scalar.
#include "korvi/ops/optim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "korvi/parallel.h"
#include "korvi/size_check.h"
#include "op_plan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvi {

namespace {

constexpr int64_t kBlock = 512;

inline void sqrt_block(float* x, int64_t n) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_sqrt_ps(_mm_loadu_ps(x + i)));
#endif
  for (; i < n; ++i) x[i] = std::sqrt(x[i]);
}

inline void sqrt_block(double* x, int64_t n) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(x + i, _mm_sqrt_pd(_mm_loadu_pd(x + i)));
#endif
  for (; i < n; ++i) x[i] = std::sqrt(x[i]);
}

// The larger of a and b, NaN when either is NaN (as a maximum of tensors is).
template <typename T>
inline T nan_max(T a, T b) {
  const T larger = a < b ? b : a;  // a when a is NaN
  return b != b ? b : larger;
}

// ---- checks ----------------------------------------------------------------

// One tensor argument of a step: its keyword name, whether the step writes it,
// and whether this call needs it (a null pointer is refused then).
struct Slot {
  const char* name;
  Tensor* tensor;
  bool written;
  bool needed;
  const char* why_needed = nullptr;  // added to the message when it is missing
};

std::string prefix(const char* op) { return std::string(op) + ": "; }

// Checks every tensor of a step before anything is written; returns the
// element type. A slot that is absent and not needed is skipped.
template <size_t N>
DType check_step(const char* op, const std::array<Slot, N>& slots) {
  const Slot& param = slots[0];
  for (const Slot& s : slots) {
    if (!s.tensor) {
      if (!s.needed) continue;
      RaiseValueError(prefix(op) + s.name + " is missing (None)" + (s.why_needed ? s.why_needed : ""));
    }
    korvi::op::check_dense(*s.tensor, op, s.name);
    if (&s != &param) korvi::op::check_same_device(*param.tensor, *s.tensor, op);
  }
  const DType dt = param.tensor->dtype();
  if (dt != DType::Float32 && dt != DType::Float64)
    RaiseValueError(prefix(op) + param.name + " has dtype " + dtype_name(static_cast<int64_t>(dt)) +
                    "; optimizer steps take float32 or float64");
  for (const Slot& s : slots) {
    if (!s.tensor || &s == &param) continue;
    if (s.tensor->dtype() != dt)
      RaiseValueError(prefix(op) + s.name + " has dtype " + dtype_name(static_cast<int64_t>(s.tensor->dtype())) +
                      " but " + param.name + " has dtype " + dtype_name(static_cast<int64_t>(dt)));
    if (s.tensor->shape() != param.tensor->shape())
      RaiseValueError(prefix(op) + s.name + " has shape " + shape_to_string(s.tensor->shape()) + " but " +
                      param.name + " has shape " + shape_to_string(param.tensor->shape()));
  }
  for (const Slot& s : slots) {
    if (s.tensor && s.written && view_elements_overlap(s.tensor->shape(), s.tensor->strides()))
      RaiseValueError(prefix(op) + s.name + " has elements that share memory (a broadcast view) and cannot be updated in place");
  }
  // Every pair with a written tensor: a written element that another tensor
  // also reads or writes would make the result depend on the order of the
  // loops and on the number of threads.
  for (size_t i = 0; i < N; ++i) {
    const Slot& s = slots[i];
    if (!s.tensor) continue;
    for (size_t j = i + 1; j < N; ++j) {
      const Slot& o = slots[j];
      if (!o.tensor || !(s.written || o.written) || !korvi::op::elements_overlap(*s.tensor, *o.tensor)) continue;
      const Slot& w = s.written ? s : o;
      const Slot& other = &w == &s ? o : s;
      if (korvi::op::same_elements(*s.tensor, *o.tensor))
        RaiseValueError(prefix(op) + w.name + " and " + other.name + " are the same memory; each needs its own tensor");
      RaiseValueError(prefix(op) + w.name + " and " + other.name +
                      " overlap in memory; each needs its own tensor");
    }
  }
  return dt;
}

void check_step_count(const char* op, int t) {
  if (t < 1) RaiseValueError(prefix(op) + "the step count t must be at least 1, got " + std::to_string(t));
}

// Runs kernel(ptrs, begin, end) over all elements, threaded. Tensors that all
// share one dense layout are used in place; otherwise the kernel runs on
// contiguous copies and the written ones are copied back.
template <size_t N, typename Kernel>
void run_step(const char* op, const std::array<Slot, N>& slots, Kernel kernel) {
  // Every check has passed: from here on the call writes. Each written tensor
  // goes through the in-place prologue, so a graph that saved it sees the write.
  for (const Slot& s : slots)
    if (s.tensor && s.written) korvi::op::check_writable(*s.tensor, op);
  const Tensor& param = *slots[0].tensor;
  const int64_t n = param.numel();
  if (n == 0) return;
  bool in_place = true;
  for (const Slot& s : slots) {
    if (!s.tensor) continue;
    if (s.tensor->strides() != param.strides() || !s.tensor->is_non_overlapping_and_dense()) in_place = false;
  }
  std::array<Tensor, N> work;
  std::array<void*, N> ptrs{};
  for (size_t i = 0; i < N; ++i) {
    if (!slots[i].tensor) continue;
    if (in_place) {
      ptrs[i] = slots[i].tensor->getRawData();
    } else {
      work[i] = slots[i].written ? slots[i].tensor->clone_raii() : slots[i].tensor->contiguous_raii();
      ptrs[i] = work[i].getRawData();
    }
  }
  parallel_for(0, n, kParallelGrain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; i += kBlock) kernel(ptrs, i, std::min(e, i + kBlock));
  });
  if (!in_place)
    for (size_t i = 0; i < N; ++i)
      if (slots[i].tensor && slots[i].written) slots[i].tensor->copy_(work[i]);
}

// The two element types of the steps (checked before).
template <typename F>
void dispatch_step_dtype(DType dt, F&& f) {
  if (dt == DType::Float32) {
    f(float{});
  } else {
    f(double{});
  }
}

template <typename T>
T* at(void* p) {
  return static_cast<T*>(p);
}

// ---- rules -------------------------------------------------------------------

// Adam and AdamW over [b, e), at most kBlock elements. decay is 1 - lr * wd
// (1 for Adam).
template <typename T>
void adam_block(T* p, const T* g, T* m, T* v, T* vmax, int64_t b, int64_t e, T beta1, T beta2, T eps,
                T step_size, T inv_bc2_sqrt, T decay, bool amsgrad) {
  T d[kBlock];
  const int64_t len = e - b;
  p += b, g += b, m += b, v += b;
  const T one_m_b1 = T(1) - beta1, one_m_b2 = T(1) - beta2;
  for (int64_t i = 0; i < len; ++i) {
    const T gi = g[i];
    m[i] = beta1 * m[i] + one_m_b1 * gi;
    const T vi = beta2 * v[i] + one_m_b2 * gi * gi;
    v[i] = vi;
    d[i] = vi;
  }
  if (amsgrad) {
    vmax += b;
    for (int64_t i = 0; i < len; ++i) {
      const T mx = nan_max(vmax[i], d[i]);
      vmax[i] = mx;
      d[i] = mx;
    }
  }
  sqrt_block(d, len);
  for (int64_t i = 0; i < len; ++i) p[i] = p[i] * decay - step_size * (m[i] / (d[i] * inv_bc2_sqrt + eps));
}

template <typename T>
void adam_max_block(T* p, const T* g, T* m, T* u, int64_t b, int64_t e, T beta1, T one_m_b1, T beta2, T eps,
                    T clr) {
  for (int64_t i = b; i < e; ++i) {
    const T gi = g[i];
    const T mi = beta1 * m[i] + one_m_b1 * gi;
    const T ui = nan_max(beta2 * u[i], std::abs(gi) + eps);
    m[i] = mi;
    u[i] = ui;
    p[i] -= clr * (mi / ui);
  }
}

void adam_common(const char* op, Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps,
                 float weight_decay, bool decoupled, int t, Tensor* mT, Tensor* vT, Tensor* maxvcap,
                 bool amsgrad) {
  const std::array<Slot, 5> slots{{{"params", param, true, true},
                                   {"grad", grad, false, true},
                                   {"mT", mT, true, true},
                                   {"vT", vT, true, true},
                                   {"maxvcap", amsgrad ? maxvcap : nullptr, true, amsgrad,
                                    "; amsgrad keeps the running maximum of vT there"}}};
  const DType dt = check_step(op, slots);
  check_step_count(op, t);
  const double bc1 = 1.0 - std::pow(static_cast<double>(beta1), t);
  const double bc2 = 1.0 - std::pow(static_cast<double>(beta2), t);
  const double step_size = static_cast<double>(lr) / bc1;
  const double inv_bc2_sqrt = 1.0 / std::sqrt(bc2);
  const double decay = decoupled ? 1.0 - static_cast<double>(lr) * static_cast<double>(weight_decay) : 1.0;
  dispatch_step_dtype(dt, [&](auto zero) {
    using T = decltype(zero);
    run_step(op, slots, [&](const std::array<void*, 5>& q, int64_t b, int64_t e) {
      adam_block<T>(at<T>(q[0]), at<T>(q[1]), at<T>(q[2]), at<T>(q[3]), at<T>(q[4]), b, e, T(beta1), T(beta2),
                    T(eps), T(step_size), T(inv_bc2_sqrt), T(decay), amsgrad);
    });
  });
}

}  // namespace

void adam_step(Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps, int t, Tensor* mT,
               Tensor* vT, Tensor* maxvcap, bool amsgrad) {
  adam_common("adam_step", param, grad, lr, beta1, beta2, eps, 0.0f, false, t, mT, vT, maxvcap, amsgrad);
}

void adamw_step(Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps, float weight_decay,
                int t, Tensor* mT, Tensor* vT, Tensor* maxvcap, bool amsgrad) {
  adam_common("adamw_step", param, grad, lr, beta1, beta2, eps, weight_decay, true, t, mT, vT, maxvcap, amsgrad);
}

void sgd_step(Tensor* param, Tensor* grad, float lr, Tensor* mT, float momentum, bool nesterov) {
  const bool with_buffer = momentum != 0.0f;
  const std::array<Slot, 3> slots{{{"param", param, true, true},
                                   {"grad", grad, false, true},
                                   {"mT", with_buffer ? mT : nullptr, true, with_buffer,
                                    "; a non-zero momentum keeps its buffer there"}}};
  const DType dt = check_step("sgd_step", slots);
  dispatch_step_dtype(dt, [&](auto zero) {
    using T = decltype(zero);
    const T lr_t = T(lr), mu = T(momentum);
    run_step("sgd_step", slots, [&](const std::array<void*, 3>& q, int64_t b, int64_t e) {
      T* p = at<T>(q[0]);
      const T* g = at<T>(q[1]);
      if (!with_buffer) {
        for (int64_t i = b; i < e; ++i) p[i] -= lr_t * g[i];
        return;
      }
      T* buf = at<T>(q[2]);
      if (nesterov) {
        for (int64_t i = b; i < e; ++i) {
          const T bi = mu * buf[i] + g[i];
          buf[i] = bi;
          p[i] -= lr_t * (g[i] + mu * bi);
        }
      } else {
        for (int64_t i = b; i < e; ++i) {
          const T bi = mu * buf[i] + g[i];
          buf[i] = bi;
          p[i] -= lr_t * bi;
        }
      }
    });
  });
}

void adam_delta_step(Tensor* param, Tensor* grad, float lr, float beta, float eps, Tensor* mT, Tensor* aT) {
  const std::array<Slot, 4> slots{{{"param", param, true, true},
                                   {"grad", grad, false, true},
                                   {"mT", mT, true, true},
                                   {"aT", aT, true, true}}};
  const DType dt = check_step("adam_delta_step", slots);
  dispatch_step_dtype(dt, [&](auto zero) {
    using T = decltype(zero);
    const T lr_t = T(lr), rho = T(beta), one_m_rho = T(1) - T(beta), eps_t = T(eps);
    run_step("adam_delta_step", slots, [&](const std::array<void*, 4>& q, int64_t b, int64_t e) {
      T* p = at<T>(q[0]) + b;
      const T* g = at<T>(q[1]) + b;
      T* sq = at<T>(q[2]) + b;
      T* acc = at<T>(q[3]) + b;
      const int64_t len = e - b;
      T std_dev[kBlock], rms_delta[kBlock];
      for (int64_t i = 0; i < len; ++i) {
        const T s = rho * sq[i] + one_m_rho * g[i] * g[i];
        sq[i] = s;
        std_dev[i] = s + eps_t;
        rms_delta[i] = acc[i] + eps_t;
      }
      sqrt_block(std_dev, len);
      sqrt_block(rms_delta, len);
      for (int64_t i = 0; i < len; ++i) {
        const T delta = rms_delta[i] / std_dev[i] * g[i];
        acc[i] = rho * acc[i] + one_m_rho * delta * delta;
        p[i] -= lr_t * delta;
      }
    });
  });
}

void adam_grad_step(Tensor* param, Tensor* grad, float lr, float eps, Tensor* mT) {
  const std::array<Slot, 3> slots{{{"param", param, true, true},
                                   {"grad", grad, false, true},
                                   {"mT", mT, true, true}}};
  const DType dt = check_step("adam_grad_step", slots);
  dispatch_step_dtype(dt, [&](auto zero) {
    using T = decltype(zero);
    const T lr_t = T(lr), eps_t = T(eps);
    run_step("adam_grad_step", slots, [&](const std::array<void*, 3>& q, int64_t b, int64_t e) {
      T* p = at<T>(q[0]) + b;
      const T* g = at<T>(q[1]) + b;
      T* sum = at<T>(q[2]) + b;
      const int64_t len = e - b;
      T d[kBlock];
      for (int64_t i = 0; i < len; ++i) {
        const T s = sum[i] + g[i] * g[i];
        sum[i] = s;
        d[i] = s;
      }
      sqrt_block(d, len);
      for (int64_t i = 0; i < len; ++i) p[i] -= lr_t * (g[i] / (d[i] + eps_t));
    });
  });
}

void adam_max_step(Tensor* param, Tensor* grad, float lr, float beta1, float beta2, float eps, int t, Tensor* mT,
                   Tensor* vT) {
  const std::array<Slot, 4> slots{{{"param", param, true, true},
                                   {"grad", grad, false, true},
                                   {"mT", mT, true, true},
                                   {"vT", vT, true, true}}};
  const DType dt = check_step("adam_max_step", slots);
  check_step_count("adam_max_step", t);
  const double clr = static_cast<double>(lr) / (1.0 - std::pow(static_cast<double>(beta1), t));
  dispatch_step_dtype(dt, [&](auto zero) {
    using T = decltype(zero);
    const T b1 = T(beta1), one_m_b1 = T(1) - T(beta1), b2 = T(beta2), eps_t = T(eps), clr_t = T(clr);
    run_step("adam_max_step", slots, [&](const std::array<void*, 4>& q, int64_t b, int64_t e) {
      adam_max_block<T>(at<T>(q[0]), at<T>(q[1]), at<T>(q[2]), at<T>(q[3]), b, e, b1, one_m_b1, b2, eps_t, clr_t);
    });
  });
}

void rmsprop_step(Tensor* param, Tensor* grad, float lr, float beta, float eps, Tensor* mT) {
  const std::array<Slot, 3> slots{{{"param", param, true, true},
                                   {"grad", grad, false, true},
                                   {"mT", mT, true, true}}};
  const DType dt = check_step("rmsprop_step", slots);
  dispatch_step_dtype(dt, [&](auto zero) {
    using T = decltype(zero);
    const T lr_t = T(lr), alpha = T(beta), one_m_alpha = T(1) - T(beta), eps_t = T(eps);
    run_step("rmsprop_step", slots, [&](const std::array<void*, 3>& q, int64_t b, int64_t e) {
      T* p = at<T>(q[0]) + b;
      const T* g = at<T>(q[1]) + b;
      T* sq = at<T>(q[2]) + b;
      const int64_t len = e - b;
      T d[kBlock];
      for (int64_t i = 0; i < len; ++i) {
        const T s = alpha * sq[i] + one_m_alpha * g[i] * g[i];
        sq[i] = s;
        d[i] = s;
      }
      sqrt_block(d, len);
      for (int64_t i = 0; i < len; ++i) p[i] -= lr_t * (g[i] / (d[i] + eps_t));
    });
  });
}

}  // namespace korvi
