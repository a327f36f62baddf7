// Unit tests of the optimizer kernels' checks and of the allocator's byte
// counters. The update rules themselves are checked against torch.optim in
// tests/core/test_optim.py.
#include <cmath>
#include <vector>

#include "korvi/memory_stats.h"
#include "korvi/ops/optim.h"
#include "korvi/runtime_info.h"
#include "korvi/tensor.h"
#include "test_harness.h"

using namespace korvi;

static Tensor filled(const IntVec& shape, double v, DType dt = DType::Float32) {
  return Tensor::full(shape, Scalar(v), dt);
}

static std::vector<float> values(const Tensor& t) {
  const float* p = static_cast<const float*>(t.getRawData());
  return std::vector<float>(p, p + t.numel());
}

static void test_refused_step_writes_nothing() {
  Tensor p = filled({5}, 1.0), g = filled({5}, 0.5), m = filled({5}, 0.25), v = filled({5}, 0.125);
  Tensor short_v = filled({4}, 0.125);
  const auto p0 = values(p), m0 = values(m);
  // The shape of vT is checked before mT (checked first) could be written.
  EXPECT(throws<ValueError>([&] { adam_step(&p, &g, 0.1f, 0.9f, 0.999f, 1e-8f, 1, &m, &short_v, nullptr, false); }));
  EXPECT(throws<ValueError>([&] { adam_step(&p, &g, 0.1f, 0.9f, 0.999f, 1e-8f, 0, &m, &v, nullptr, false); }));
  EXPECT(throws<ValueError>([&] { adam_step(&p, &g, 0.1f, 0.9f, 0.999f, 1e-8f, 1, &m, &v, nullptr, true); }));
  EXPECT(values(p) == p0 && values(m) == m0);
  Tensor m_zero = filled({5}, 0.0), v_zero = filled({5}, 0.0);
  adam_step(&p, &g, 0.1f, 0.9f, 0.999f, 1e-8f, 1, &m_zero, &v_zero, nullptr, false);
  // First bias-corrected step: m/(1-b1) = g and v/(1-b2) = g^2, so p moves by lr.
  for (float x : values(p)) EXPECT(std::fabs(x - 0.9f) < 1e-6f);
}

static void test_allocator_counters() {
  const int64_t before = memory_stats::current_bytes();
  {
    Tensor t = Tensor::empty({1000}, DType::Float64);
    EXPECT(memory_stats::current_bytes() == before + 8000);
    EXPECT(memory_stats::peak_bytes() >= before + 8000);
    Tensor shared = t;  // one block, counted once
    EXPECT(memory_stats::current_bytes() == before + 8000);
  }
  EXPECT(memory_stats::current_bytes() == before);
  std::vector<char> foreign(64);
  {
    auto wrapped = Storage::wrap(foreign.data(), 64, DEV_CPU, nullptr);
    EXPECT(memory_stats::current_bytes() == before);  // not ours
  }
  EXPECT(memory_stats::current_bytes() == before);
  EXPECT(ConfigDumpCpuMemInfo());
}

static void test_grad_mode_switch() {
  EXPECT(is_grad_enabled());
  set_grad_enabled(false);
  EXPECT(!is_grad_enabled());
  set_grad_enabled(true);
  EXPECT(is_grad_enabled());
}

int main() {
  test_refused_step_writes_nothing();
  test_allocator_counters();
  test_grad_mode_switch();
  return test_exit_code("test_optim");
}
