"""A race fuzz of the autograd state shared between threads.

Eight threads run for VIRAVEV_FUZZ_SECONDS seconds (the test is skipped when it
is not set) over a few shared leaves: backward passes through recorded
operators, through a function defined in Python and into leaves with
post-accumulate hooks, reads of .grad, zero_grad, set_grad, hooks replaced
while passes run, in-place writes into shared tensors, and optimizer steps on
a parameter that others differentiate. Meant for the sanitizer builds:

    VIRAVEV_FUZZ_SECONDS=60 VIRAVEV_SANITIZE=thread ./scripts/test.sh tests/core/test_race_fuzz.py

The fuzz runs in a child interpreter, so a crash or a sanitizer report (which
makes the child exit with an error status) fails the test, and a hang is cut
off by the timeout. Every error a thread may legitimately meet (a saved tensor
written in place, a gradient set by hand that does not fit) is expected; any
other exception fails the run.

Element memory is never written by one thread while another reads it: that is
a data race of the caller's making (as with any array library), not of the
library. So the in-place writes into a saved tensor may land between a forward
and its pass (the pass then refuses the stale value) but not during the pass,
and the optimizer steps a parameter through graphs that save none of it.
"""
import os
import subprocess
import sys
import textwrap

import pytest

FUZZ = r"""
import os, random, sys, threading, time, traceback
import numpy as np
from viravev import _core as core
from viravev.autograd import Function

K = core.korvi
bw = K.autograd.backward
seconds = float(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from custom_functions import Cube
N = 32


def leaf(values):
    t = core.Tensor(np.array(values, dtype=np.float64))
    t.requires_grad = True
    return t


class ScaleTwice(Function):
    # A backward that itself starts a backward pass (reentrant) on a graph of
    # its own.
    @staticmethod
    def forward(ctx, x):
        return x * 2.0

    @staticmethod
    def backward(ctx, g):
        w = leaf(np.ones(N))
        was = K.is_grad_enabled()
        K.set_grad_enabled(True)  # off in a pass that records no graph
        try:
            y = w * 3.0
        finally:
            K.set_grad_enabled(was)
        bw([y], [core.Tensor(np.ones(N))], False, False, [])
        return g * 2.0


shared = [leaf(np.linspace(0.5, 1.5, N)) for _ in range(3)]  # differentiated, never written
written = leaf(np.linspace(1.0, 2.0, N))  # saved by products and written in place
written_lock = threading.Lock()
param = leaf(np.zeros(N))  # stepped by the optimizer
ones = core.Tensor(np.ones(N))
hook_calls = [0]


def counting_hook(t):
    hook_calls[0] += 1
    g = t.grad()
    if g is not None:
        np.asarray(g).sum()


def hook_joining_a_pass(t):
    def inner():
        try:
            bw([shared[2] * 2.0], [ones], False, False, [])
        except Exception as e:
            if not expected(e):
                failures.append(f"pass from a hook: {e!r}")

    th = threading.Thread(target=inner)
    th.start()
    th.join()


EXPECTED = (
    "modified by an inplace operation",
    "cannot accumulate a gradient into .grad",
)


def expected(e):
    text = str(e) + " " + str(getattr(e, "__cause__", "") or "")
    return isinstance(e, RuntimeError) and any(s in text for s in EXPECTED)


def backward_linear(rng):
    a, b, c = shared
    y = a * 2.0 + b * 3.0 - c
    bw([y], [ones], False, False, [])


def backward_saved(rng):
    a, _, _ = shared
    y = a * written + written * 0.5
    time.sleep(0)  # lets a write slip in between the forward and the pass
    with written_lock:  # the pass reads the saved values: no write meanwhile
        bw([y], [ones], False, False, [])


def backward_custom(rng):
    a, b, _ = shared
    y = Cube.apply(a) + ScaleTwice.apply(b)
    bw([y], [ones], rng.random() < 0.5, False, [])


def backward_inputs(rng):
    a, b, _ = shared
    mid = a * 3.0
    y = mid * 2.0 + b
    bw([y], [ones], False, False, [mid] if rng.random() < 0.5 else [a])


def backward_param(rng):
    y = param * 2.0 + shared[0]
    bw([y], [ones], False, False, [])


def double_backward(rng):
    a = shared[1]
    y = a * a
    bw([y], [ones], True, True, [])


def read_grads(rng):
    for x in shared + [written, param]:
        g = x.grad()
        if g is not None:
            v = np.asarray(g)
            assert v.shape in ((N,), (N + 1,)), v.shape  # (N + 1,): set by hand


def zero_grads(rng):
    rng.choice(shared + [written, param]).zero_grad()


def set_grads(rng):
    x = rng.choice(shared + [written])
    if rng.random() < 0.1:
        x.set_grad(core.Tensor(np.ones(N + 1)))  # does not fit: later accumulation refuses
    else:
        x.set_grad(core.Tensor(np.full(N, 7.0)))


def swap_hooks(rng):
    x = rng.choice(shared)
    r = rng.random()
    if r < 0.4:
        x.set_post_accumulate_grad_hooks({"count": counting_hook})
    elif r < 0.5:
        x.set_post_accumulate_grad_hooks({"join": hook_joining_a_pass}) if x is not shared[2] else None
    else:
        x.set_post_accumulate_grad_hooks(None)


def write_in_place(rng):
    with written_lock:
        write_written(rng)


def write_written(rng):
    r = rng.random()
    if r < 0.4:
        written.detach().mul_(1.0)
    elif r < 0.7:
        written.detach().add_(0.0)
    else:
        written.detach().copy_(core.Tensor(np.linspace(1.0, 2.0, N)))


def optimizer_step(rng):
    g = param.grad()
    if g is None:
        return
    if rng.random() < 0.5:
        K.SGDstep(param.detach(), g, 0.01, None, 0.0, False)
    else:
        K.SGDstep(param.detach(), g, 0.01, core.Tensor(np.zeros(N)), 0.9, True)


ACTIONS = [a for a in [
    backward_linear, backward_saved, backward_custom, backward_inputs, backward_param, double_backward,
    read_grads, zero_grads, set_grads, swap_hooks, write_in_place, optimizer_step,
] if a.__name__ in os.environ.get("FUZZ_ONLY", a.__name__)]
failures = []
counts = [0] * 8
stop = time.monotonic() + seconds


def run(i):
    rng = random.Random(1000 + i)
    try:
        while time.monotonic() < stop:
            action = rng.choice(ACTIONS)
            try:
                action(rng)
            except Exception as e:
                if not expected(e):
                    raise
            counts[i] += 1
    except BaseException as e:
        failures.append(f"{action.__name__}: {e!r}\n" + traceback.format_exc())


threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for x in shared:
    x.set_post_accumulate_grad_hooks(None)
print("actions", sum(counts), "hooks", hook_calls[0])
print("ok" if not failures else "failures: " + "; ".join(failures[:5]))
"""

SECONDS = os.environ.get("VIRAVEV_FUZZ_SECONDS")
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.skipif(not SECONDS, reason="slow: set VIRAVEV_FUZZ_SECONDS to run the race fuzz")
def test_eight_threads_share_autograd_state():
    seconds = float(SECONDS)
    result = subprocess.run(
        [sys.executable, "-c", FUZZ, str(seconds), HERE],
        capture_output=True,
        text=True,
        timeout=seconds * 3 + 300,
    )
    report = f"exit status {result.returncode}\n{result.stdout}\n{result.stderr[-20000:]}"
    assert result.returncode == 0, report
    assert "ThreadSanitizer" not in result.stderr and "AddressSanitizer" not in result.stderr, report
    assert result.stdout.strip().endswith("ok"), report


if __name__ == "__main__":
    sys.exit(subprocess.call([sys.executable, "-c", FUZZ, sys.argv[1] if len(sys.argv) > 1 else "10", HERE]))
