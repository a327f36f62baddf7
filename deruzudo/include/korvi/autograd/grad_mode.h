// The gradient-mode switch and the node sequence counter.
//
// Gradient mode is per thread and on by default: an op records history only
// on a thread whose mode is on. The engine sets the mode of its worker to the
// create-graph flag of the pass it runs, so backward formulas record a graph
// exactly when a higher-order gradient is wanted.
#pragma once
#include <cstdint>

namespace c10 {

struct GradMode {
  static bool is_enabled();
  static void set_enabled(bool enabled);
};

// Sets the mode for a scope and puts the previous one back.
class AutoGradMode {
 public:
  explicit AutoGradMode(bool enabled) : prev_(GradMode::is_enabled()) { GradMode::set_enabled(enabled); }
  ~AutoGradMode() { GradMode::set_enabled(prev_); }
  AutoGradMode(const AutoGradMode&) = delete;
  AutoGradMode& operator=(const AutoGradMode&) = delete;

 private:
  bool prev_;
};

struct NoGradGuard : AutoGradMode {
  NoGradGuard() : AutoGradMode(false) {}
};

}  // namespace c10

namespace korvi::sequence_number {

// Per-thread counter that orders the nodes created on a thread: a node made
// later gets a higher number and runs earlier among ready nodes.
uint64_t peek();
uint64_t get_and_increment();

}  // namespace korvi::sequence_number
