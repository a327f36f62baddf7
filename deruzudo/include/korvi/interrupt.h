// Interrupting long kernels. The core library knows nothing of Python: the
// binding module registers a checker at import, and long loops call
// interrupt_point() between blocks of work. The checker is only ever asked on
// the thread that started the operation (never inside a parallel region), so
// a pool worker never needs the interpreter lock, and the loop's own workers
// simply finish their current block.
#pragma once
#include <cstdint>
#include <functional>

#include "korvi/error.h"

namespace korvi {

// Thrown by interrupt_point(); the binding layer turns it into the pending
// Python exception (KeyboardInterrupt for Ctrl-C).
struct Interrupted : Error {
  Interrupted() : Error("interrupted") {}
};

// Returns true when the calling thread should stop. Must be cheap and must
// not block; it is called at most once per block of kInterruptBlock elements.
using InterruptChecker = bool (*)();
// Installs the checker; returns the previous one. nullptr: never interrupt.
InterruptChecker set_interrupt_checker(InterruptChecker checker);

// Throws Interrupted when the checker reports a pending interrupt. A no-op
// inside a parallel region and when no checker is installed.
void interrupt_point();

// Elements of work between two interrupt points. Loops no longer than this
// run as before, unchecked; longer ones are cut into blocks of this size.
constexpr int64_t kInterruptBlock = int64_t(1) << 24;

// parallel_for over [begin, end) in blocks of `block` indices, with an
// interrupt point after each block. One block covers the whole range when it
// is short, so short loops pay nothing.
void parallel_for_interruptible(int64_t begin, int64_t end, int64_t grain, int64_t block,
                                const std::function<void(int64_t, int64_t)>& f);

}  // namespace korvi
