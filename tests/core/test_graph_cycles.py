"""Cycles that Python code can make through the autograd graph are collected:
a custom function whose forward keeps its output on the ctx, and a leaf whose
post-accumulate hook holds an output of that leaf's own graph. Each case is
checked with weak references after gc.collect() and with the process's
resident memory over a few hundred rounds of 1e5-element tensors."""
import gc
import weakref

import numpy as np
import pytest

import gradcheck
from viravev.autograd import Function

N = 100_000  # 0.8 MB per float64 tensor: a leak shows in the RSS at once
ROUNDS = 300


class KeepOutput(Function):
    made = []  # weak references to each ctx

    @staticmethod
    def forward(ctx, x):
        KeepOutput.made.append(weakref.ref(ctx))
        y = x * 2.0
        ctx.y = y
        return y

    @staticmethod
    def backward(ctx, g):
        return g * 2.0


class KeepSavedInput(Function):
    made = []

    @staticmethod
    def forward(ctx, x):
        KeepSavedInput.made.append(weakref.ref(ctx))
        ctx.save_for_backward(x)
        y = x * x
        ctx.out = y
        return y

    @staticmethod
    def backward(ctx, g):
        (x,) = ctx.saved_tensors
        return g * 2.0 * x


def leaf():
    x = gradcheck.tensor(np.ones(N))
    x.requires_grad = True
    return x


def ctx_keeps_output():
    y = KeepOutput.apply(leaf())
    y * 3.0  # a use downstream, dropped with y
    return KeepOutput.made[-1], None


def ctx_keeps_output_and_saves_input():
    x = leaf()
    y = KeepSavedInput.apply(x)
    return KeepSavedInput.made[-1], None


def hook_holds_output(expr):
    def build():
        x = leaf()
        hook = lambda t, y=expr(x): None  # noqa: E731
        x.set_post_accumulate_grad_hooks({"h": hook})
        return weakref.ref(hook), None

    return build


def hook_and_ctx():
    """A hook on the leaf holds a custom function's output, whose ctx holds it too."""
    x = leaf()
    y = KeepOutput.apply(x)
    hook = lambda t, y=y: None  # noqa: E731
    x.set_post_accumulate_grad_hooks({"h": hook})
    return weakref.ref(hook), None


CYCLES = {
    "ctx keeps its output": ctx_keeps_output,
    "ctx keeps output, saves input": ctx_keeps_output_and_saves_input,
    "hook holds x * 2": hook_holds_output(lambda x: x * 2.0),
    "hook holds x * x (x saved twice)": hook_holds_output(lambda x: x * x),
    "hook holds a longer chain": hook_holds_output(lambda x: ((x * 2.0 + 1.0) * x).exp()),
    "hook and ctx": hook_and_ctx,
}


def under_address_sanitizer():
    """AddressSanitizer keeps freed blocks in its quarantine (256 MB by
    default) to catch late uses: they stay resident, so the process's memory
    says nothing about leaks there, while a smaller quarantine would weaken
    what that build is for."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.parametrize("build", list(CYCLES.values()), ids=list(CYCLES))
def test_cycles_through_the_graph_are_collected(core, build):
    gc.collect()
    ref, _ = build()
    gc.collect()
    assert ref() is None, "the cycle outlived gc.collect()"
    if under_address_sanitizer():
        return
    start = rss_bytes()
    for i in range(ROUNDS):
        build()
        if i % 10 == 9:
            gc.collect()
    grown = rss_bytes() - start
    # A leak keeps every round's 1e5 elements: ROUNDS * 0.8 MB at least.
    assert grown < ROUNDS * N * 8 // 4, f"resident memory grew by {grown / 1e6:.0f} MB over {ROUNDS} rounds"


def test_shared_parts_stay_alive(core):
    """What another Python object still reaches is never reported: a graph
    kept by a live output keeps the hook and ctx that the cycle holds."""
    x = leaf()
    y = KeepOutput.apply(x)
    z = y * 3.0
    hook_ran = []
    x.set_post_accumulate_grad_hooks({"h": lambda t, keep=y: hook_ran.append(1)})
    ctx = KeepOutput.made[-1]
    del x, y
    gc.collect()
    assert ctx() is not None
    gradcheck.backward([z], [gradcheck.tensor(np.ones(N))])
    assert hook_ran == [1]
