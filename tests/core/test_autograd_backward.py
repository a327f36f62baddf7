"""The backward entry point and the engine: implicit gradients, restricted
inputs, keep-graph, errors, hooks, threads and freeing of graphs. The gradients
of each differentiable op are checked in test_functional_ops.py."""
import gc
import threading
import weakref

import numpy as np
import pytest

import gradcheck
from viravev.autograd import Function


def backward(core, tensors, grads=(), keep=False, create=False, inputs=()):
    return core.korvi.autograd.backward(list(tensors), list(grads), keep, create, list(inputs))


def leaf(core, array):
    t = core.Tensor(np.array(array, order="C"))
    t.requires_grad = True
    return t


def grad_np(t):
    g = t.grad()
    return None if g is None else np.asarray(g)


def test_implicit_gradient_of_a_scalar_root(core):
    x = leaf(core, np.array(3.0))
    y = x * x * x
    backward(core, [y])
    assert np.asarray(x.grad()) == pytest.approx(27.0)


def test_retained_non_leaf_and_restricted_inputs(core):
    a = leaf(core, np.array([1.0, 2.0]))
    b = leaf(core, np.array([3.0, 4.0]))
    h = a * b
    y = h * h
    g = core.Tensor(np.ones(2))
    backward(core, [y], [g], keep=True, inputs=[h])
    np.testing.assert_allclose(grad_np(h), 2 * np.array([3.0, 8.0]))
    assert a.grad() is None and b.grad() is None
    backward(core, [y], [g], inputs=[a])
    np.testing.assert_allclose(grad_np(a), 2 * np.array([3.0, 8.0]) * np.array([3.0, 4.0]))
    assert b.grad() is None


def test_keep_graph_and_its_refusal(core):
    a = leaf(core, np.array([2.0]))
    y = a * a / a * a  # saves inputs and an output
    g = core.Tensor(np.ones(1))
    backward(core, [y], [g], keep=True)
    backward(core, [y], [g])
    np.testing.assert_allclose(grad_np(a), [8.0])
    with pytest.raises(RuntimeError, match="Trying to backward through the graph a second time"):
        backward(core, [y], [g])
    # create_graph keeps the graph as well
    z = a * a
    backward(core, [z], [g], create=True)
    backward(core, [z], [g])


def test_errors_of_the_entry_point(core):
    a = leaf(core, np.array(1.0))
    plain = core.Tensor(np.array(1.0))
    assert backward(core, []) is None
    with pytest.raises(RuntimeError, match="^element 2 of tensors does not require grad and does not have a grad_fn$"):
        backward(core, [a * 2, a * 3, plain])
    with pytest.raises(RuntimeError, match="^One of the differentiated Tensors does not require grad$"):
        backward(core, [a * 2], inputs=[plain])
    with pytest.raises(RuntimeError, match="implicitly created only for scalar outputs"):
        backward(core, [leaf(core, np.ones(3)) * 2])
    with pytest.raises(RuntimeError, match="Mismatch in shape"):
        backward(core, [a * 2], [core.Tensor(np.ones(2))])
    # A leaf that requires grad but was never used still counts as an input.
    unused = leaf(core, np.array(5.0))
    backward(core, [a * 2], inputs=[unused])
    assert unused.grad() is None and a.grad() is None


def test_reentrant_backward_from_a_hook(core):
    w = leaf(core, np.array(3.0))
    z = w * w  # built here: the worker runs hooks with recording off
    x = leaf(core, np.array(1.0))
    seen = {}

    def hook(t):
        seen["thread"] = threading.get_ident()
        backward(core, [z])

    x.set_post_accumulate_grad_hooks({"h": hook})
    backward(core, [x * 2])
    assert seen["thread"] != threading.get_ident()
    np.testing.assert_allclose(grad_np(w), 6.0)
    np.testing.assert_allclose(grad_np(x), 2.0)


def test_python_error_in_a_hook_reaches_the_caller(core):
    x = leaf(core, np.array(1.0))

    def hook(t):
        raise ValueError("boom from the hook")

    x.set_post_accumulate_grad_hooks({"h": hook})
    with pytest.raises(RuntimeError, match="^boom from the hook$") as info:
        backward(core, [x * 2])
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "boom from the hook"
    # The engine keeps working afterwards.
    x.set_post_accumulate_grad_hooks({})
    backward(core, [x * 2])


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "error, message",
    [(Unprintable(), "python_error"), (ValueError("a\0b"), "a"), (RuntimeError("plain"), "plain")],
    ids=["str-raises", "nul-cut", "plain"],
)
def test_carried_error_messages(core, error, message):
    x = leaf(core, np.array(1.0))

    def hook(t):
        raise error

    x.set_post_accumulate_grad_hooks({"h": hook})
    with pytest.raises(RuntimeError) as info:
        backward(core, [x * 2])
    assert str(info.value) == message and info.value.__cause__ is error


def test_other_threads_run_during_backward(core):
    x = leaf(core, np.array(1.0))
    started, go = threading.Event(), threading.Event()
    state = {}

    def other():
        started.wait(10)
        state["other"] = threading.get_ident()
        go.set()

    def hook(t):
        started.set()
        state["released"] = go.wait(10)

    thread = threading.Thread(target=other)
    thread.start()
    x.set_post_accumulate_grad_hooks({"h": hook})
    backward(core, [x * 2])
    thread.join()
    assert state["released"] is True


class Probe:
    """A hook whose deallocation is observable."""

    deaths = []

    def __call__(self, t):
        return None

    def __del__(self):
        Probe.deaths.append(threading.get_ident())


def test_graph_and_hooks_are_freed(core):
    a = leaf(core, np.array([1.0, 2.0]))
    b = leaf(core, np.array([3.0, 4.0]))
    probe = Probe()
    ref = weakref.ref(probe)
    a.set_post_accumulate_grad_hooks({"probe": probe})
    del probe
    y = (a * b) / b + a
    backward(core, [y], [core.Tensor(np.ones(2))])
    assert a.get_use_counts() == 2  # held by Python and by the graph's accumulator
    del y
    gc.collect()
    assert a.get_use_counts() == 1
    del a
    gc.collect()
    assert ref() is None


def test_hooks_dropped_on_the_worker_take_the_lock(core):
    Probe.deaths.clear()
    a = leaf(core, np.array([1.0, 2.0]))
    h = a * 2.0
    h.set_post_accumulate_grad_hooks({"probe": Probe()})
    y = h * a  # saves h; after `del h` the saved copy is its last holder
    del h
    backward(core, [y], [core.Tensor(np.ones(2))])
    assert len(Probe.deaths) == 1 and Probe.deaths[0] != threading.get_ident()


def test_long_chain(core):
    x = leaf(core, np.array(1.0))
    y = x
    for _ in range(100_000):
        y = y * 1.0
    backward(core, [y])
    np.testing.assert_allclose(grad_np(x), 1.0)
    assert x.get_use_counts() == 2
    del y
    assert x.get_use_counts() == 1


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork")
def test_backward_in_a_forked_child(core):
    import os
    import time

    x = leaf(core, np.array(2.0))
    backward(core, [x * 3])  # the parent's worker is running
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            y = leaf(core, np.array(5.0))
            backward(core, [y * y])
            code = 0 if float(np.asarray(y.grad())) == 10.0 else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("backward in the forked child did not finish")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0


def test_summed_gradients_leave_visible_tensors_alone(core):
    """Gradients meeting at one node are summed, in the memory of one of them
    only when nothing else can see it: the caller's upstream gradients and a
    gradient handed out by an earlier pass stay as they were."""
    x = leaf(core, [1.0, 2.0, 3.0])
    g1, g2 = core.Tensor(np.array([1.0, 1.0, 1.0])), core.Tensor(np.array([10.0, 20.0, 30.0]))
    y = x * 2.0
    backward(core, [y, y], [g1, g2])  # the root's two gradients meet at y's node
    np.testing.assert_array_equal(np.asarray(g1), [1.0, 1.0, 1.0])
    np.testing.assert_array_equal(np.asarray(g2), [10.0, 20.0, 30.0])
    first = x.grad()
    np.testing.assert_array_equal(np.asarray(first), [22.0, 42.0, 62.0])

    # six fresh gradients meet at x's accumulator
    total = x * 1.0
    for k in range(2, 7):
        total = total + x * float(k)
    g = core.Tensor(np.ones(3))
    backward(core, [total], [g])
    np.testing.assert_array_equal(grad_np(x), [43.0, 63.0, 83.0])
    np.testing.assert_array_equal(np.asarray(first), [22.0, 42.0, 62.0])
    np.testing.assert_array_equal(np.asarray(g), [1.0, 1.0, 1.0])


# ---- products that add straight into a weight's running sum --------------------------
#
# Every step of an unrolled recurrence gives the shared weight one product
# gradient; a product's backward adds its own into the sum the pass holds
# when nothing else can see that memory. Each situation below puts something
# else in that place first, or needs the sum recorded; the weight's gradient
# must still match central differences, and no visible tensor may change.


class _KeepsItsGradient(Function):
    """x * 1, whose backward hands on a gradient it also keeps."""

    kept = []

    @staticmethod
    def forward(ctx, x):
        return x * 1.0

    @staticmethod
    def backward(ctx, g):
        out = g * 1.0
        _KeepsItsGradient.kept.append((out, np.array(out)))
        return out


def _recurrence(core, x, w):
    ag = core.korvi.autograd
    h = x
    for _ in range(4):
        h = ag.tanh(ag.matmul(h, w) + ag.matmul(x, w))
    return h


@pytest.mark.parametrize("situation", ["plain", "callers_gradient_first", "function_keeps_the_first",
                                       "retain_graph_twice", "create_graph", "restricted_inputs"])
def test_products_adding_into_a_shared_weights_sum(core, situation):
    rng = np.random.default_rng(7)
    xa, wa = rng.uniform(-1, 1, (2, 3)), rng.uniform(-1, 1, (3, 3))
    g, extra = rng.uniform(-1, 1, (2, 3)), rng.uniform(-1, 1, (3, 3))
    (expected,) = gradcheck.numeric_gradients(lambda x, w: _recurrence(core, x, w), [xa, wa], [1], g)
    x, w = gradcheck.tensor(xa), leaf(core, wa)
    h = _recurrence(core, x, w)
    G, E = core.Tensor(g), core.Tensor(extra)
    if situation == "plain":
        backward(core, [h], [G])
    elif situation == "callers_gradient_first":
        # the leaf is a root: the caller's tensor is the first in its sum
        backward(core, [h, w], [G, E])
        expected = expected + extra
    elif situation == "function_keeps_the_first":
        _KeepsItsGradient.kept.clear()
        v = _KeepsItsGradient.apply(w)  # recorded last, so its gradient arrives first
        backward(core, [h, v], [G, E])
        expected = expected + extra
        ((out, snapshot),) = _KeepsItsGradient.kept
        np.testing.assert_array_equal(np.asarray(out), snapshot)
    elif situation == "retain_graph_twice":
        backward(core, [h], [G], keep=True)
        first = w.grad()
        snapshot = np.array(first)
        backward(core, [h], [G])
        np.testing.assert_array_equal(np.asarray(first), snapshot)
        np.testing.assert_allclose(snapshot, expected, rtol=1e-6, atol=1e-8)
        expected = 2 * expected
    elif situation == "create_graph":
        backward(core, [h], [G], create=True)
        assert w.grad().requires_grad  # recorded, so differentiable once more
    else:
        backward(core, [h], [G], inputs=[w])
    np.testing.assert_array_equal(np.asarray(G), g)
    np.testing.assert_array_equal(np.asarray(E), extra)
    np.testing.assert_allclose(grad_np(w), expected, rtol=1e-6, atol=1e-8)
