/*
 * Holds two per-thread states: the grad-mode flag, initially on, and a sequence counter starting
 * at zero.
 */
#include "korvi/autograd/grad_mode.h"

namespace c10 {

namespace {
thread_local bool t_grad_mode_enabled = true;
}

bool GradMode::is_enabled() { return t_grad_mode_enabled; }
void GradMode::set_enabled(bool enabled) { t_grad_mode_enabled = enabled; }

}  // namespace c10

namespace korvi::sequence_number {

namespace {
thread_local uint64_t t_sequence_nr = 0;
}

uint64_t peek() { return t_sequence_nr; }
// Post-increment: the first call returns 0, the next 1, and so on.
uint64_t get_and_increment() { return t_sequence_nr++; }

}  // namespace korvi::sequence_number
