"""Long kernels stop on Ctrl-C: a child process runs a reduction over a huge
broadcast view (about 2**62 steps), the test sends it SIGINT and expects
KeyboardInterrupt (or the exception the program's own SIGINT handler raises)
within a few seconds."""
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The child restores Python's own SIGINT handler first: a pytest started with
# SIGINT ignored (a background job of a non-interactive shell) hands the
# ignoring on through exec, and the interpreter then installs no handler.
CHILD = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import sys
import numpy as np
from viravev import _core
T = _core.Tensor
one = T(np.ones(1))
big = T.broadcast_to(one, [2**62])
rows = T.broadcast_to(one, [2**31, 2**31])
cols = T.broadcast_to(T(np.arange(8.0)), [2**59, 8])
{setup}
print("ready", flush=True)
try:
    {expr}
    print("finished", flush=True)
except BaseException as e:
    print("raised", type(e).__name__, flush=True)
"""

# Sums are absent: a sum folds the broadcast axes of such views into one
# multiplication and finishes at once (tests/test_error_messages.py).
LONG_WORK = [
    "big.mean()",
    "big.max()",
    "big.any()",
    "big.var()",
    "big.l2_norm()",
    "big.is_nonzero()",
    "rows.mean([1], False)",   # many long outputs
    "rows.mean([0], False)",
    "cols.mean([0], False)",   # rows of a contiguous kept dimension
]


def interrupt_child(expr, setup="", prefix=(), wait=0.5, timeout=20):
    code = CHILD.format(setup=setup, expr=expr)
    p = subprocess.Popen([*prefix, sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        time.sleep(wait)  # let the kernel start
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail(f"{expr} ignored SIGINT for {timeout} s")
    return out.strip(), err


@pytest.mark.parametrize("expr", LONG_WORK)
def test_sigint_stops_long_reductions(expr):
    out, err = interrupt_child(expr)
    assert out == "raised KeyboardInterrupt", (out, err[-2000:])


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
@pytest.mark.parametrize("expr", ["big.mean()", "rows.mean([1], False)", "cols.mean([0], False)"])
def test_sigint_stops_long_reductions_on_one_core(expr):
    # One core: the pool has one thread and every loop runs on the caller.
    out, err = interrupt_child(expr, prefix=("taskset", "-c", "0"))
    assert out == "raised KeyboardInterrupt", (out, err[-2000:])


def test_the_programs_own_sigint_handler_decides_the_exception():
    setup = textwrap.dedent("""
    import signal
    class Stop(Exception):
        pass
    def handler(signum, frame):
        raise Stop()
    signal.signal(signal.SIGINT, handler)
    """)
    out, err = interrupt_child("big.mean()", setup=setup)
    assert out == "raised Stop", (out, err[-2000:])


def test_interpreter_is_usable_after_an_interrupt():
    code = CHILD.format(setup="", expr="big.mean()").replace(
        'print("finished", flush=True)', 'pass').rstrip() + textwrap.dedent("""
    r = T(np.arange(6.0)).sum()
    print("after", np.asarray(memoryview(r)).item(), flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=20)
    assert out.split() == ["raised", "KeyboardInterrupt", "after", "15.0"], (out, err[-2000:])
