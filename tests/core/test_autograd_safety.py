"""Autograd under misuse: tensors written in place after they were saved,
gradient slots shared between threads, hooks that return empty tensors, start
passes from other threads or refer to their own tensor, and gradients set by
hand that do not fit their tensor."""
import gc
import os
import subprocess
import sys
import textwrap
import re
import weakref

import numpy as np
import pytest

import gradcheck


def backward(core, tensors, grads=(), keep=False, create=False, inputs=()):
    return core.korvi.autograd.backward(list(tensors), list(grads), keep, create, list(inputs))


def leaf(core, values):
    t = core.Tensor(np.array(values, dtype=np.float64))
    t.requires_grad = True
    return t


def run_python(code, timeout=60):
    """Runs code in a fresh interpreter: a crash or a hang fails the test
    instead of ending the test run."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


# ---- saved tensors written in place ---------------------------------------------

# Every kind of in-place write into `a` (shape [2, 2]), the tensor saved by
# the product.
WRITES = {
    "add_ scalar": lambda core, a: a.add_(10),
    "sub_ tensor": lambda core, a: a.sub_(core.Tensor(np.ones(2))),
    "mul_": lambda core, a: a.mul_(2.0),
    "div_": lambda core, a: a.div_(2.0),
    "neg_": lambda core, a: a.neg_(),
    "sqrt_": lambda core, a: a.sqrt_(),
    "reciprocal_": lambda core, a: a.reciprocal_(),
    "clamp_": lambda core, a: a.clamp_(0.0, 1.0),
    "copy_": lambda core, a: a.copy_(core.Tensor(np.zeros((2, 2)))),
    "fill_": lambda core, a: a.fill_(0.5),
    "random fill": lambda core, a: a.fill_rand_uniform_(1.0),
    "set_select": lambda core, a: a.set_select(["0"], core.Tensor(np.array(7.0)), False),
    "advanced set_select": lambda core, a: a.set_select(["[0, 1]"], core.Tensor(np.array(7.0)), True),
    "bool_mask_select_set": lambda core, a: a.bool_mask_select_set(
        core.Tensor(np.array([True, False])), core.Tensor(np.array(3.0))
    ),
    "through a view": lambda core, a: a.as_strided([2], [3], 0).add_(1.0),
    "through a detached handle": lambda core, a: a.detach().mul_(3.0),
    # A new shape under the saved handle itself: the formula would read it.
    "reshape_": lambda core, a: a.reshape_([4]),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_writing_a_saved_input_fails_backward(core, write):
    a = leaf(core, [[1.0, 2.0], [3.0, 4.0]])
    y = a * a
    write(core, a)
    with pytest.raises(RuntimeError, match=r"modified by an inplace operation.*saved by MulBackward0 is at version"):
        backward(core, [y], [core.Tensor(np.ones((2, 2)))])


def test_writing_a_saved_output_fails_backward(core):
    a = leaf(core, [1.0, 2.0])
    y = core.korvi.autograd.exp(a)  # saves its own result
    y.add_(1.0)
    with pytest.raises(RuntimeError, match="ExpBackward0"):
        backward(core, [y], [core.Tensor(np.ones(2))])


def test_reshape_that_moves_the_saved_tensor_to_new_memory_fails_backward(core):
    # A transposed view cannot take the new shape as a view: its elements go
    # to memory of their own, which must not start a fresh count.
    a = leaf(core, [[1.0, 2.0], [3.0, 4.0]])
    at = a.as_strided([2, 2], [1, 2], 0) * 1.0  # non-leaf, contiguous
    t = at.as_strided([2, 2], [1, 2], 0)
    y = a * t
    t.reshape_([4])
    with pytest.raises(RuntimeError, match=r"saved by MulBackward0 is at version 1; expected version 0"):
        backward(core, [y], [core.Tensor(np.ones((2, 2)))])


def test_version_is_shared_by_views_and_read_only(core):
    a = core.Tensor(np.zeros((2, 3)))
    view, detached, other = a.as_strided([3], [1], 3), a.detach(), core.Tensor(np.zeros(2))
    start = a._version
    a.exp()  # a plain op reads only
    assert a._version == start
    view.add_(1.0)
    assert a._version == detached._version == view._version > start
    assert other._version == 0
    with pytest.raises(AttributeError):
        a._version = 0


# ---- outputs written in place after their node was made -----------------------
#
# Nothing records these writes, so the node that made the tensor would hand
# on a gradient for values it did not make: y = x + 1; y.mul_(2) gave x the
# gradient 1 where the values used are 2 (x + 1). Each case builds a graph
# from the leaf x and returns the tensor backward starts from; the node
# named must be refused.
OUTPUT_WRITES = {
    "mul_": (lambda core, x: _written(x + 1.0, lambda y: y.mul_(2.0)), "AddBackward"),
    "add_": (lambda core, x: _written(x * 3.0, lambda y: y.add_(1.0)), "MulBackward"),
    "index write": (
        lambda core, x: _written(x * 3.0, lambda y: y.set_select(["0"], core.Tensor(np.array(7.0)), False)),
        "MulBackward",
    ),
    "copy_": (lambda core, x: _written(x * 3.0, lambda y: y.copy_(core.Tensor(np.zeros(2)))), "MulBackward"),
    "fill_": (lambda core, x: _written(x * 3.0, lambda y: y.fill_(0.5)), "MulBackward"),
    "reshape_": (lambda core, x: _written(x + 1.0, lambda y: y.reshape_([2, 1])), "AddBackward"),
    "a view of the output written": (
        lambda core, x: _written(x + 1.0, lambda y: y.as_strided([1], [1], 1).mul_(2.0)),
        "AddBackward",
    ),
    "through a detached handle": (lambda core, x: _written(x + 1.0, lambda y: y.detach().neg_()), "AddBackward"),
    "before a later op reads it": (lambda core, x: _written(x + 1.0, lambda y: y.mul_(2.0)) * 3.0, "AddBackward"),
    "before a recorded view reads it": (
        lambda core, x: core.korvi.autograd.reshape(_written(x + 1.0, lambda y: y.mul_(2.0)), [2, 1]),
        "AddBackward",
    ),
    "between two passes over a kept graph": (
        lambda core, x: _written(_passed(core, x + 1.0), lambda y: y.mul_(2.0)),
        "AddBackward",
    ),
    "the output of a recorded view": (
        lambda core, x: _written(core.korvi.autograd.reshape(x * 2.0, [1, 2]), lambda y: y.mul_(2.0)),
        "ReshapeBackward",
    ),
}


def _written(y, write):
    write(y)
    return y


def _passed(core, y):
    backward(core, [y], [core.Tensor(np.ones(y.shape))], keep=True)
    return y


@pytest.mark.parametrize("case", OUTPUT_WRITES.values(), ids=OUTPUT_WRITES.keys())
def test_a_node_whose_output_was_written_refuses_backward(core, case):
    build, node = case
    end = build(core, leaf(core, [1.0, 2.0]))
    with pytest.raises(RuntimeError) as info:
        backward(core, [end], [core.Tensor(np.ones(end.shape))])
    message = str(info.value)
    assert re.search(rf"a tensor that ({node})\w* needs for its gradient \(its output 0, float64 of shape", message)
    assert re.search(r"was written in place after it was recorded \(version [1-9]\d*, expected 0\)", message)
    assert "write it with the recorded function" in message and "detach() or under no_grad" in message
    assert "\n" not in message


def test_a_write_into_a_consumed_tensor_can_be_retried_as_a_recorded_op(core):
    # What the message asks for: the same values through the recorded product.
    x = leaf(core, [1.0, 2.0])
    y = x + 1.0
    y = y * 2.0
    backward(core, [y], [core.Tensor(np.ones(2))])
    np.testing.assert_array_equal(np.asarray(x.grad()), [2.0, 2.0])


def _view_of_a_stepped_leaf(core, x):
    # A view recorded before an optimizer-like step into its leaf: the view
    # still is the leaf's values, as the leaf now is.
    v = core.korvi.autograd.reshape(x, [2, 1])
    x.add_(1.0)
    return v * v


def _step(core, w):
    """An optimizer step in place: w -= 0.5 * 2."""
    core.korvi.SGDstep(w, core.Tensor(np.full(w.shape, 2.0)), 0.5, None, 0.0, False)


def _views_read_after_a_step(views):
    # A chain of views of the leaf, made once before the step and read after
    # it: every level still is the leaf as it now is.
    def build(core, x):
        u = views(core.korvi.autograd, x)
        _step(core, x)
        return u * u

    return build


def _product_then_step(product):
    # The leaf is stepped after a product whose other operands are
    # constants: no gradient that will be computed reads the leaf.
    def build(core, x):
        y = product(core.korvi.autograd, x, lambda a: core.Tensor(np.array(a, dtype=np.float64)))
        _step(core, x)
        return y

    return build


# Writes that leave every gradient right: each function is the whole forward,
# write included, and its gradient must equal central differences of it.
HARMLESS_WRITES = {
    "after the last read": lambda core, x: _then(x + 1.0, lambda y: y * 3.0, lambda y: y.mul_(2.0)),
    "before the node is made": lambda core, x: x * _written(core.Tensor(np.array([1.0, 2.0])), lambda c: c.mul_(3.0)),
    "into a detached handle of another graph": lambda core, x: _written(
        (leaf(core, [3.0, 4.0]) * 1.0).detach(), lambda d: d.mul_(2.0)
    )
    * x,
    "into a clone": lambda core, x: _then(x * 2.0, lambda y: y * y, lambda y: y.clone().fill_(0.0)),
    "into a leaf a recorded view reads": _view_of_a_stepped_leaf,
    "a step into a leaf two recorded views read": _views_read_after_a_step(
        lambda ag, x: ag.select_ndim(ag.unsqueeze(x, 0), ["0"], False)
    ),
    "a step into a leaf four recorded views read": _views_read_after_a_step(
        lambda ag, x: ag.reshape(ag.select_ndim(ag.swapaxis(ag.unsqueeze(x, 1), 0, 1), ["0", "::-1"], False), [2, 1])
    ),
    "a step into a factor beside a constant": _product_then_step(lambda ag, x, c: x * c([3.0, -2.0])),
    "a step into the weights of matmul with a constant": _product_then_step(
        lambda ag, x, c: ag.matmul(c([[1.0, 2.0], [3.0, -1.0], [0.5, 0.0]]), x)
    ),
    "a step into the weights of bmm with a constant": _product_then_step(
        lambda ag, x, c: ag.bmm(c([[[1.0, 2.0], [3.0, -1.0]]]), ag.reshape(x, [1, 2, 1]))
    ),
    "a step into the weights and bias of linear with a constant input": _product_then_step(
        lambda ag, x, c: ag.linear(c([[1.0], [-2.0], [0.5]]), ag.reshape(x, [2, 1]), x)
    ),
    "a step into the weights and bias of conv1d with a constant input": _product_then_step(
        lambda ag, x, c: ag.conv1d(
            c([[[1.0, -2.0, 0.5, 3.0, 1.5]]]), ag.reshape(x, [1, 1, 2]), ag.select_ndim(x, ["1:"], False),
            1, [2], [1], [0], 1, [1],
        )
    ),
    "a step into a Kronecker factor beside a constant": _product_then_step(
        lambda ag, x, c: ag.kron(x, c([1.0, -2.0, 0.5]))
    ),
    "a step into a numerator over a constant divisor": _product_then_step(lambda ag, x, c: x / c([3.0, -2.0])),
    # a quotient keeps its operands, never itself: written after its last
    # read, whichever of them is trained
    "into a quotient by a constant after its last read": lambda core, x: _then(
        x / core.Tensor(np.array([4.0, -2.0])), lambda y: y * 3.0, lambda y: y.mul_(2.0)
    ),
    "into a quotient by x after its last read": lambda core, x: _then(
        core.Tensor(np.array([4.0, -2.0])) / x, lambda y: y * 3.0, lambda y: y.fill_(0.0)
    ),
    # a number over a tensor is its reciprocal times the number: the
    # reciprocal is kept, not the divisor
    "into the divisor of a number over it": lambda core, x: _then(
        x * 1.0, lambda y: core.korvi.autograd.reciprocal(y) * 1.5, lambda y: y.mul_(0.5)
    ),
    "into a quotient of two trained operands after its last read": lambda core, x: _then(
        x / (x * x + 1.0), lambda y: y * 3.0, lambda y: y.add_(1.0)
    ),
    "recorded": lambda core, x: _written(
        x * 2.0, lambda y: core.korvi.autograd.set_select_ndim(y, ["0"], core.Tensor(np.array(5.0)), False)
    )
    * x,
    "recorded, through a recorded view": lambda core, x: _written(
        core.korvi.autograd.reshape(x * x, [2, 1]),
        lambda v: core.korvi.autograd.set_select_ndim(v, ["1", "0"], core.Tensor(np.array(5.0)), False),
    ),
}


def _then(y, use, write):
    z = use(y)
    write(y)
    return z


@pytest.mark.parametrize("fn", HARMLESS_WRITES.values(), ids=HARMLESS_WRITES.keys())
def test_writes_that_leave_the_gradient_right_pass(core, fn):
    x0 = np.array([0.5, -1.5])

    def forward(x):
        return np.asarray(fn(core, x)).reshape(-1)

    x = leaf(core, x0)
    end = fn(core, x)
    g = np.linspace(1.0, -2.0, int(np.prod(end.shape))).reshape(end.shape)
    backward(core, [end], [core.Tensor(g)])
    expected = gradcheck.central_differences(
        lambda arrs: float(np.sum(g.reshape(-1) * forward(core.Tensor(arrs[0].copy())))), [x0.copy()], [0]
    )[0]
    np.testing.assert_allclose(np.asarray(x.grad()), expected, rtol=1e-6, atol=1e-8)


# Writes that a gradient which will be computed reads: the node keeps the
# tensor and refuses the pass. Each case builds from a trained leaf `w` and
# returns (the end of the graph, the tensor to step); the node named refuses.
READ_WRITES = {
    "the factor of a square": (lambda ag, w, c: (ag.sum(w * w), w), "MulBackward0"),
    "the constant beside a trained factor": (lambda ag, w, c: (w * c([1.0, 2.0]), None), "MulBackward0"),
    "the weights of linear with a trained input": (
        lambda ag, w, c: (ag.linear(ag.reshape(w, [1, 2]), c([[1.0, 2.0]]), c([0.5])), None), "MmBackward0"
    ),
    "the constant input of matmul with trained weights": (
        lambda ag, w, c: (ag.matmul(c([[1.0, 2.0]]), w), None), "MmBackward0"
    ),
    "the weights of conv1d with a trained input": (
        lambda ag, w, c: (ag.conv1d(ag.reshape(w, [1, 1, 2]), c([[[1.0, -1.0]]]), c([0.5]), 1, [2], [1], [0], 1, [1]),
                          None),
        "ConvolutionBackward0",
    ),
    "the constant factor of kron with a trained one": (lambda ag, w, c: (ag.kron(w, c([1.0, 3.0])), None),
                                                       "KronBackward0"),
    "the constant divisor of a trained numerator": (lambda ag, w, c: (w / c([2.0, 4.0]), None), "DivBackward0"),
    "the constant numerator of a trained divisor": (lambda ag, w, c: (c([1.0, 3.0]) / w, None), "DivBackward0"),
    "a trained divisor": (lambda ag, w, c: (ag.sum(c([1.0, 3.0]) / w), w), "DivBackward0"),
}


@pytest.mark.parametrize("case", READ_WRITES.values(), ids=READ_WRITES.keys())
def test_a_step_into_a_tensor_a_computed_gradient_reads_fails_backward(core, case):
    build, node = case
    w = leaf(core, [1.0, 2.0])
    constants = []

    def c(values):
        constants.append(core.Tensor(np.array(values, dtype=np.float64)))
        return constants[-1]

    end, stepped = build(core.korvi.autograd, w, c)
    _step(core, constants[0] if stepped is None else stepped)
    with pytest.raises(RuntimeError, match=rf"saved by {node} is at version 1; expected version 0"):
        backward(core, [end], [core.Tensor(np.ones(end.shape))])


def test_in_place_writes_stay_usable(core):
    # Tensors no node saved, and leaves after their pass: an optimizer step.
    a, b = leaf(core, [1.0, 2.0]), leaf(core, [3.0, 4.0])
    y = a + b  # saves nothing
    a.add_(1.0)
    backward(core, [y], [core.Tensor(np.ones(2))])
    np.testing.assert_array_equal(np.asarray(a.grad()), [1.0, 1.0])
    y = a * b
    backward(core, [y], [core.Tensor(np.ones(2))])
    a.sub_(a.grad())  # the step, in place on the leaf
    np.testing.assert_array_equal(np.asarray(a), [2.0 - 4.0, 3.0 - 5.0])
    # A new graph over the updated leaf runs.
    a.zero_grad()
    backward(core, [a * a], [core.Tensor(np.ones(2))])
    np.testing.assert_allclose(np.asarray(a.grad()), 2 * np.asarray(a))


def test_a_kept_graph_fails_after_a_write_between_passes(core):
    a = leaf(core, [1.0, 2.0])
    y = a * a
    backward(core, [y], [core.Tensor(np.ones(2))], keep=True)
    a.fill_(0.0)
    with pytest.raises(RuntimeError, match="saved by MulBackward0 is at version 1; expected version 0"):
        backward(core, [y], [core.Tensor(np.ones(2))])


# ---- hook results that hold no tensor ---------------------------------------------


@pytest.mark.parametrize(
    "make", [lambda core: core.Tensor.__new__(core.Tensor), lambda core: core.Tensor()], ids=["__new__", "undefined"]
)
def test_hook_result_without_a_tensor_is_refused(core, make):
    x = leaf(core, 1.0)
    x.set_post_accumulate_grad_hooks({"h": lambda t: make(core)})
    with pytest.raises(RuntimeError, match="holds no tensor") as info:
        backward(core, [x * 2])
    assert isinstance(info.value.__cause__, TypeError)


# ---- gradients set by hand that do not fit ------------------------------------------


@pytest.mark.parametrize(
    "grad, message",
    [
        (lambda core: core.Tensor(np.ones(3)), r"it has shape \[3\] but its tensor has shape \[2\]"),
        (lambda core: core.Tensor(np.ones(2, dtype=np.complex128)), "it is complex128 but its tensor is float64"),
        (lambda core: core.Tensor(np.ones(2, dtype=np.int64)), "it is int64 but its tensor is float64"),
        (lambda core: core.Tensor(np.ones(2)).GPU(), "it is on device 1000 but its tensor is on device 0"),
    ],
    ids=["shape", "complex", "integer", "device"],
)
def test_accumulating_into_a_gradient_that_does_not_fit_is_refused(core, simulated_gpu, grad, message):
    x = leaf(core, [1.0, 2.0])
    x.set_grad(grad(core))  # taken as given
    with pytest.raises(RuntimeError, match="cannot accumulate a gradient into .grad: " + message):
        backward(core, [x * 2], [core.Tensor(np.ones(2))])
    # A retained non-leaf gradient is checked the same way.
    y = x * 1.0
    z = y * 2
    backward(core, [z], [core.Tensor(np.ones(2))], keep=True, inputs=[y])  # y retains its gradient
    y.set_grad(grad(core))
    with pytest.raises(RuntimeError, match="cannot accumulate a gradient into .grad: " + message):
        backward(core, [z], [core.Tensor(np.ones(2))], inputs=[y])


def test_a_fitting_gradient_of_another_width_accumulates(core):
    x = leaf(core, [1.0, 2.0])
    x.set_grad(core.Tensor(np.ones(2, dtype=np.float32)))
    backward(core, [x * 2], [core.Tensor(np.ones(2))])
    np.testing.assert_array_equal(np.asarray(x.grad()), [3.0, 3.0])


# ---- hooks that refer to their own tensor -----------------------------------------


class Probe:
    def __call__(self, t):
        return None


@pytest.mark.parametrize("release", ["collector", "None"])
def test_hooks_that_refer_to_their_tensor_are_freed(core, release):
    x = leaf(core, np.ones(256))
    probe = Probe()
    probe.tensor = x  # the cycle: tensor -> hooks -> probe -> tensor
    x.set_post_accumulate_grad_hooks({"probe": probe})
    backward(core, [x * 2], [core.Tensor(np.ones(256))])
    assert x.grad() is not None
    refs = weakref.ref(x), weakref.ref(probe)
    if release == "None":
        x.set_post_accumulate_grad_hooks(None)
        del x, probe
    else:
        del x, probe
        gc.collect()
    assert all(r() is None for r in refs)


def test_a_tensor_shared_elsewhere_keeps_its_hooks(core):
    x = leaf(core, [1.0])
    calls = []
    x.set_post_accumulate_grad_hooks({"h": lambda t: calls.append(1)})
    y = x * 3  # the graph holds x's record: not garbage
    del x
    gc.collect()
    backward(core, [y], [core.Tensor(np.ones(1))])
    assert calls == [1]


# ---- threads ------------------------------------------------------------------------------


def test_backward_from_a_thread_a_hook_joins_makes_progress():
    result = run_python(
        """
        import threading, numpy as np
        from viravev import _core as core
        bw = core.korvi.autograd.backward
        w = core.Tensor(np.array(3.0)); w.requires_grad = True
        z = w * w
        x = core.Tensor(np.array(1.0)); x.requires_grad = True
        errors = []
        def inner():
            try:
                bw([z], [], False, False, [])
            except Exception as e:
                errors.append(e)
        def hook(t):
            th = threading.Thread(target=inner)
            th.start()
            th.join()
        x.set_post_accumulate_grad_hooks({"h": hook})
        bw([x * 2], [], False, False, [])
        print(float(np.asarray(w.grad())), float(np.asarray(x.grad())), errors)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["6.0", "2.0", "[]"]


# Threads sharing leaves: backward passes accumulating into them while others
# read, clear, replace and write gradients in place. The process must survive
# and every gradient seen must be whole (a finite multiple of the expected
# per-pass gradient, or a value set by hand).
RACE = """
import threading, time, numpy as np
from viravev import _core as core
bw = core.korvi.autograd.backward
leaves = []
for _ in range(2):
    t = core.Tensor(np.ones(64)); t.requires_grad = True
    leaves.append(t)
stop = time.monotonic() + {seconds}
failures = []

def guard(fn):
    def run():
        try:
            while time.monotonic() < stop:
                fn()
        except Exception as e:
            failures.append(repr(e))
    return run

def do_backward():
    a, b = leaves
    bw([a * 2.0 + b * 3.0], [core.Tensor(np.ones(64))], False, False, [])

def do_grad():
    for x in leaves:
        g = x.grad()
        if g is not None:
            v = np.asarray(g)
            assert v.shape == (64,) and np.isfinite(v).all()

def do_zero():
    for x in leaves:
        x.zero_grad()

def do_set():
    for x in leaves:
        x.set_grad(core.Tensor(np.full(64, 7.0)))

def do_in_place():
    for x in leaves:
        g = x.grad()
        if g is not None and {write_grads}:
            g.mul_(0.5)  # written in place: later sums are out of place
        x.detach().add_(0.0)

workers = [do_backward, do_backward, do_backward, do_grad, do_zero, do_set, do_in_place, do_backward]
threads = [threading.Thread(target=guard(f)) for f in workers]
for t in threads: t.start()
for t in threads: t.join()
print("ok" if not failures else failures[:3])
"""


def test_threads_sharing_gradient_slots():
    # Scaling a gradient in place while a pass sums it into a new one is a race
    # on its elements of the caller's making (the process survives it, which
    # is what this test checks); ThreadSanitizer rightly reports it, so its
    # runs leave that write out and check the rest.
    write_grads = not os.environ.get("VIRAVEV_TSAN")
    result = run_python(RACE.format(seconds=3, write_grads=write_grads), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_threads_recording_over_a_shared_leaf():
    # A pass that records its own graph (create_graph) links new nodes to the
    # leaf's accumulator on an engine thread while other threads link theirs
    # to it: under ThreadSanitizer any unguarded node field they share fails
    # the child.
    result = run_python(
        """
        import threading, time, numpy as np
        from viravev import _core as core
        bw = core.korvi.autograd.backward
        a = core.Tensor(np.linspace(1.0, 2.0, 16)); a.requires_grad = True
        ones = core.Tensor(np.ones(16))
        stop = time.monotonic() + 1.0
        failures = []
        def double_backward():
            while time.monotonic() < stop:
                bw([a * a], [ones], True, True, [])
        def record():
            while time.monotonic() < stop:
                a * 2.0 + a
        def guard(fn):
            def run():
                try:
                    fn()
                except Exception as e:
                    failures.append(repr(e))
            return run
        threads = [threading.Thread(target=guard(f)) for f in (double_backward, double_backward, record, record)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("ok" if not failures else failures[:3])
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("write", [
    lambda T, t: t.set_select(["5"], T(np.ones(4)), False),
    lambda T, t: t.set_select([":"], T(np.ones(5)), False),
    lambda T, t: t.set_select(["[0, 9]"], T(np.ones((2, 4))), False),
    lambda T, t: t.set_select(["[0, 1]"], T(np.ones((3, 4))), True),
    lambda T, t: t.copy_(T(np.ones(5))),
])
def test_a_refused_write_is_not_counted(core, write):
    # A node that kept this memory would otherwise refuse its backward after
    # a write that never happened.
    T = core.Tensor
    t = T(np.zeros((3, 4)))
    before = t._version
    with pytest.raises((IndexError, ValueError, RuntimeError)):
        write(T, t)
    assert t._version == before
    np.testing.assert_array_equal(np.asarray(t), np.zeros((3, 4)))


@pytest.mark.parametrize("index, not_basic", [(["1"], False), (["[0, 2]"], True)])
def test_a_selection_write_counts_once(core, index, not_basic):
    T = core.Tensor
    t = T(np.zeros((3, 4)))
    before = t._version
    t.set_select(index, T(np.ones(4)), not_basic)
    assert t._version == before + 1
