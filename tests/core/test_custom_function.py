"""Differentiable functions written in Python (viravev.autograd.Function over
_core.korvi.autograd._Function): forward and output processing, the Python
graph node on the engine's worker, the ctx type, and the invalid-argument
formatter. Gradients are checked against central differences of the core's own
forward (tests/gradcheck.py)."""
import gc
import os
import pty
import subprocess
import sys
import textwrap
import threading
import warnings
import weakref

import numpy as np
import pytest

import gradcheck as gc_check
from gradcheck import backward, tensor, to_numpy
from viravev.autograd import Function

from custom_functions import Cube

RNG = np.random.default_rng(12)


def leaf(array):
    return tensor(np.asarray(array, dtype=np.float64), requires_grad=True)


def ones_like(t):
    return tensor(np.ones_like(to_numpy(t)))


# ---- functions used across the tests ---------------------------------------------


class MulAndSum(Function):
    """(a * b, a + b) with the second output marked non-differentiable."""

    received = []

    @staticmethod
    def forward(ctx, a, b):
        ctx.save_for_backward(a, b)
        s = a + b
        ctx.mark_non_differentiable(s)
        return a * b, s

    @staticmethod
    def backward(ctx, g_prod, g_sum):
        MulAndSum.received.append(g_sum)
        a, b = ctx.saved_tensors
        return g_prod * b, g_prod * a


class SquareSavingOutput(Function):
    """x * x, whose backward uses the saved output: d/dx = 2 y / x."""

    ctxs = []

    @staticmethod
    def forward(ctx, x):
        y = x * x
        ctx.save_for_backward(x, y, None)
        SquareSavingOutput.ctxs.append(ctx)
        return y

    @staticmethod
    def backward(ctx, g):
        x, y, none = ctx.saved_tensors
        assert none is None and not y.is_leaf and x.is_leaf
        return g * 2 * y / x


class Identity(Function):
    @staticmethod
    def forward(ctx, x):
        return x

    @staticmethod
    def backward(ctx, g):
        return g


def make_function(forward, backward):
    return type("Custom", (Function,), {"forward": staticmethod(forward), "backward": staticmethod(backward)})


# ---- gradients -----------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cube_gradient_is_3x2g(dtype):
    x_np = RNG.uniform(-2, 2, size=(3, 4)).astype(dtype)
    g_np = RNG.uniform(-1, 1, size=(3, 4)).astype(dtype)
    x = tensor(x_np, requires_grad=True)
    y = Cube.apply(x)
    assert not y.is_leaf and y.requires_grad
    np.testing.assert_allclose(to_numpy(y), x_np**3, rtol=1e-6)
    backward([y], [tensor(g_np)])
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(to_numpy(x.grad()), 3 * x_np**2 * g_np, rtol=tol, atol=tol)
    gc_check.check_gradients(Cube.apply, [x_np.astype(np.float64)], [0], RNG, rtol=1e-6, atol=1e-8)


def test_two_inputs_two_outputs_one_non_differentiable():
    a_np, b_np = RNG.uniform(-1, 1, (2, 3)), RNG.uniform(-1, 1, (2, 3))
    a, b = leaf(a_np), leaf(b_np)
    prod, s = MulAndSum.apply(a, b)
    assert s.is_leaf and not s.requires_grad
    np.testing.assert_allclose(to_numpy(s), a_np + b_np)
    MulAndSum.received.clear()
    backward([prod], [ones_like(prod)])
    # The non-differentiable output's gradient is materialised as zeros.
    (g_sum,) = MulAndSum.received
    np.testing.assert_array_equal(to_numpy(g_sum), np.zeros((2, 3)))
    gc_check.check_gradients(lambda x, y: MulAndSum.apply(x, y)[0], [a_np, b_np], [0, 1], RNG, 1e-6, 1e-8)


def test_saved_inputs_and_outputs_and_their_release():
    SquareSavingOutput.ctxs.clear()
    x_np = np.array([1.5, -2.0, 0.5])
    gc_check.check_gradients(SquareSavingOutput.apply, [x_np], [0], RNG, 1e-6, 1e-8)

    x = leaf(x_np)
    y = SquareSavingOutput.apply(x)
    ctx = SquareSavingOutput.ctxs[-1]
    assert ctx.to_save is None  # consumed by apply
    saved_x, saved_y, none = ctx.saved_tensors
    np.testing.assert_array_equal(to_numpy(saved_y), x_np**2)
    assert none is None and not saved_y.is_leaf
    backward([y], [ones_like(y)], keep=True)
    backward([y], [ones_like(y)])
    np.testing.assert_allclose(to_numpy(x.grad()), 2 * 2 * x_np)
    with pytest.raises(RuntimeError, match="^Trying to backward through the graph a second time"):
        ctx.saved_tensors
    with pytest.raises(RuntimeError, match="^Trying to backward through the graph a second time"):
        backward([y], [ones_like(y)])


def test_saved_tensors_of_a_ctx_whose_graph_is_gone():
    SquareSavingOutput.ctxs.clear()
    y = SquareSavingOutput.apply(leaf([2.0]))
    ctx = SquareSavingOutput.ctxs.pop()
    del y
    with pytest.raises(RuntimeError, match="^saved_for$"):
        ctx.saved_tensors
    with pytest.raises(RuntimeError, match="no graph node"):
        ctx._sequence_nr()


def test_forward_returning_its_input_keeps_the_input_history():
    a, b = leaf([1.0, 2.0]), leaf([3.0, -1.0])
    h = a * b
    y = Identity.apply(h)
    x = leaf([4.0])
    z = Identity.apply(x)
    assert x.is_leaf and not z.is_leaf and not h.is_leaf
    # Both the direct use of h and the path through the custom node reach a and b once each.
    loss = y * 2.0 + h
    backward([loss], [ones_like(loss)])
    np.testing.assert_allclose(to_numpy(a.grad()), 3 * np.array([3.0, -1.0]))
    np.testing.assert_allclose(to_numpy(b.grad()), 3 * np.array([1.0, 2.0]))
    backward([z], [ones_like(z)])
    np.testing.assert_allclose(to_numpy(x.grad()), [1.0])


def test_custom_functions_mixed_with_operators():
    def fn(a, b, c):
        h = a * b - c
        return Cube.apply(h) / (b + 3.0) + MulAndSum.apply(h, a)[0]

    arrays = [RNG.uniform(-1, 1, (2, 3)), RNG.uniform(-1, 1, (2, 3)), RNG.uniform(-1, 1, (3,))]
    gc_check.check_gradients(fn, arrays, [0, 1, 2], RNG, 1e-6, 1e-8)


def test_inputs_restrict_and_non_leaf_retains_its_gradient():
    a_np, b_np = np.array([0.5, -1.5]), np.array([2.0, 0.25])
    a, b = leaf(a_np), leaf(b_np)
    h = a * b
    y = Cube.apply(h) + a
    backward([y], [ones_like(y)], keep=True, inputs=[h])
    np.testing.assert_allclose(to_numpy(h.grad()), 3 * (a_np * b_np) ** 2)
    assert a.grad() is None and b.grad() is None
    backward([y], [ones_like(y)], inputs=[b])
    np.testing.assert_allclose(to_numpy(b.grad()), 3 * (a_np * b_np) ** 2 * a_np)
    assert a.grad() is None


def test_double_backward_through_a_custom_function():
    def fn(x, w):
        return Cube.apply(x * w) * w

    gc_check.check_double_backward(fn, [np.array([0.7, -1.2]), np.array([1.3, 0.4])], [0, 1], RNG)


# ---- apply -------------------------------------------------------------------------------


def test_needs_input_grad_and_non_tensor_arguments():
    seen = {}

    def forward(ctx, *args):
        seen["args"] = args
        seen["needs"] = ctx.needs_input_grad
        seen["nr"] = ctx._sequence_nr()  # the node exists already
        probe = args[0] * args[0] if args else None
        seen["recorded"] = None if probe is None else probe.requires_grad
        return args[0] * 2.0 if args else tensor(np.zeros(1))

    Fn = make_function(forward, lambda ctx, g, *rest: (g * 2.0,) + (None,) * 2)
    x, k = leaf([1.0]), tensor(np.array([2.0]))
    y = Fn.apply(x, 5, k)
    assert seen["args"][1] == 5 and seen["args"][0] is x and seen["args"][2] is k
    assert seen["needs"] == (True, False, False)
    assert isinstance(seen["nr"], int)
    assert seen["recorded"] is False  # gradient mode is off inside forward
    assert (x * x).requires_grad  # and back on afterwards
    backward([y], [ones_like(y)])
    np.testing.assert_allclose(to_numpy(x.grad()), [2.0])

    Fn.apply()
    assert seen["args"] == () and seen["needs"] == ()


def test_gradient_mode_comes_back_after_forward_raises():
    def forward(ctx, x):
        raise ValueError("boom")

    Fn = make_function(forward, lambda ctx, g: g)
    x = leaf([1.0])
    with pytest.raises(ValueError, match="boom"):
        Fn.apply(x)
    assert (x * x).requires_grad


def test_apply_with_gradient_mode_off_is_not_executable():
    inner_ctx = []

    def inner_forward(ctx, x):
        inner_ctx.append(ctx)
        ctx.save_for_backward(x, 5)  # dropped without error: not executable
        return x * 2.0

    Inner = make_function(inner_forward, lambda ctx, g: g * 2.0)

    def outer_forward(ctx, x):
        y = Inner.apply(x)  # gradient mode is off here
        assert not y.requires_grad
        return y

    Outer = make_function(outer_forward, lambda ctx, g: g * 2.0)
    x = leaf([1.0])
    y = Outer.apply(x)
    ctx = inner_ctx[0]
    assert ctx.needs_input_grad == (True,)
    assert ctx.saved_tensors == () and ctx.to_save is None
    backward([y], [ones_like(y)])
    np.testing.assert_allclose(to_numpy(x.grad()), [2.0])


def test_output_structure_is_kept():
    obj = object()
    One = make_function(lambda ctx, x: (x * 2.0,), lambda ctx, g: g * 2.0)
    Many = make_function(lambda ctx, x: (x * 2.0, 3, obj), lambda ctx, g, a, b: g * 2.0)
    x = leaf([1.0])
    (y,) = One.apply(x)
    assert isinstance(One.apply(x), tuple)
    assert not isinstance(Cube.apply(x), tuple)
    y2, three, same = Many.apply(x)
    assert three == 3 and same is obj and not y2.is_leaf
    backward([y2], [ones_like(y2)])
    np.testing.assert_allclose(to_numpy(x.grad()), [2.0])


def test_backward_cls_must_make_a_function_ctx():
    from viravev._core.korvi.autograd import _Function

    class NoCls(_Function):
        @staticmethod
        def forward(ctx, x):
            raise AssertionError("forward must not run")

    class WrongCls(NoCls):
        _backward_cls = object

    with pytest.raises(AttributeError, match="_backward_cls"):
        NoCls.apply(leaf([1.0]))
    with pytest.raises(TypeError, match="_backward_cls"):
        WrongCls.apply(leaf([1.0]))


# ---- output-processing errors -----------------------------------------------------------


def _forward_setting(attr, value_of):
    def forward(ctx, x):
        setattr(ctx, attr, value_of(x))
        return x * 2.0

    return forward


@pytest.mark.parametrize(
    "attr, value_of, message",
    [
        ("to_save", lambda x: (x, 5), "save_for_backward can only save variables, but argument 1 is of type int"),
        ("to_save", lambda x: [x], "autograd internal error: to_save attribute is expected to be a tuple"),
        ("non_differentiable", lambda x: (5,), "mark_non_differentiable only accepts variable arguments, but got int"),
        (
            "non_differentiable",
            lambda x: [x],
            "autograd internal error: non_differentiable attribute is expected to be a tuple but is list",
        ),
        ("dirty_tensors", lambda x: (x,), "dirty_inputs\n "),
        ("dirty_tensors", lambda x: (), "dirty_inputs\n "),
    ],
)
def test_output_processing_errors(attr, value_of, message):
    Fn = make_function(_forward_setting(attr, value_of), lambda ctx, g: g)
    with pytest.raises(RuntimeError) as info:
        Fn.apply(leaf([1.0]))
    assert str(info.value) == message


def test_mark_dirty_is_refused():
    class Dirty(Function):
        @staticmethod
        def forward(ctx, x):
            ctx.mark_dirty(x)
            return x

        @staticmethod
        def backward(ctx, g):
            return g

    with pytest.raises(RuntimeError) as info:
        Dirty.apply(leaf([1.0]))
    assert str(info.value) == "dirty_inputs\n "


# ---- the Python node: materialising, counts and checks -----------------------------


class ThreeOutputs(Function):
    """Outputs: 0 and 1 differentiable, 2 marked non-differentiable, 3 not a tensor."""

    received = None
    flags = (True, True)

    @staticmethod
    def forward(ctx, x):
        ctx.set_materialize_grads(ThreeOutputs.flags[0])
        ctx._materialize_non_diff_grads = ThreeOutputs.flags[1]
        nd = x * 4.0
        ctx.mark_non_differentiable(nd)
        return x * 2.0, x * 3.0, nd, 7

    @staticmethod
    def backward(ctx, g0, g1, g2, g3):
        ThreeOutputs.received = (g0, g1, g2, g3)
        return g0 * 2.0


def describe(g, shape):
    if g is None:
        return None
    a = to_numpy(g)
    if a.shape == shape and not a.any():
        return "zeros"
    return "grad"


# (materialize_grads, materialize_non_diff_grads) -> what backward receives for
# the used output, an unused differentiable one, the non-differentiable one
# and the non-tensor one.
@pytest.mark.parametrize(
    "materialize, non_diff, expected",
    [
        (True, True, ("grad", "zeros", "zeros", "zeros")),
        (True, False, ("grad", "zeros", None, None)),
        (False, True, ("grad", None, None, None)),
        (False, False, ("grad", None, None, None)),
    ],
)
def test_materialize_table(materialize, non_diff, expected):
    ThreeOutputs.flags = (materialize, non_diff)
    x = leaf([1.0, 2.0])
    y0, _, _, _ = ThreeOutputs.apply(x)
    backward([y0], [ones_like(y0)])
    g = ThreeOutputs.received
    got = tuple(describe(gi, s) for gi, s in zip(g, [(2,), (2,), (2,), ()]))
    assert got == expected
    if expected[3] == "zeros":  # a non-tensor output: a 0-d float32 zero
        assert to_numpy(g[3]).dtype == np.float32
    np.testing.assert_allclose(to_numpy(x.grad()), [2.0, 2.0])


@pytest.mark.parametrize(
    "args, result, message",
    [
        ("t", lambda g: (g, g), "function PyNode returned an incorrect number of gradients (expected 1, got 2)"),
        ("tt", lambda g: None, "function PyNode returned an incorrect number of gradients (expected 2, got 1)"),
        (
            "t5",
            lambda g: (g, g),
            "function PyNode returned a gradient different than None at position 2, but the corresponding "
            "forward input was not a Variable",
        ),
        ("t", lambda g: "abc", "expected Variable or None (got str)"),
        ("t", lambda g: (g, None, None), None),
        ("t5", lambda g: (g, None), None),
        ("t", lambda g: g, None),
    ],
)
def test_backward_result_checks(args, result, message):
    Fn = make_function(lambda ctx, *xs: xs[0] * 1.0, lambda ctx, g: result(g))
    x = leaf([1.0])
    values = [x if c == "t" else 5 for c in args]
    y = Fn.apply(*values)
    if message is None:
        backward([y], [ones_like(y)])
        np.testing.assert_allclose(to_numpy(x.grad()), [1.0])
    else:
        with pytest.raises(RuntimeError) as info:
            backward([y], [ones_like(y)])
        assert str(info.value) == message


def test_exception_in_backward_is_the_cause():
    class Boom(Exception):
        pass

    def bad_backward(ctx, g):
        raise Boom("from backward")

    Fn = make_function(lambda ctx, x: x * 1.0, bad_backward)
    y = Fn.apply(leaf([1.0]))
    with pytest.raises(RuntimeError, match="^from backward$") as info:
        backward([y], [ones_like(y)])
    assert isinstance(info.value.__cause__, Boom)
    # The worker is fine afterwards.
    x = leaf([2.0])
    y = Cube.apply(x)
    backward([y], [ones_like(y)])
    np.testing.assert_allclose(to_numpy(x.grad()), [12.0])


def test_reentrant_backward_inside_python_backward():
    inner = {}

    def reentrant_backward(ctx, g):
        z = inner["z"]
        backward([z], [ones_like(z)])  # a pass started on the worker itself
        return g * 5.0

    Fn = make_function(lambda ctx, x: x * 5.0, reentrant_backward)
    # Built before the outer pass: the worker runs with gradient mode equal to
    # the pass's create-graph flag.
    inner["w"] = leaf([3.0])
    inner["z"] = Cube.apply(inner["w"]) * 2.0
    x = leaf([1.0])
    y = Fn.apply(x)
    backward([y], [ones_like(y)])
    np.testing.assert_allclose(to_numpy(x.grad()), [5.0])
    np.testing.assert_allclose(to_numpy(inner["w"].grad()), [54.0])


def test_python_backward_waits_on_another_python_thread():
    event = threading.Event()
    started = threading.Event()

    def waiting_backward(ctx, g):
        started.set()
        assert event.wait(timeout=30), "the setter thread never ran: the interpreter lock was held"
        return g * 2.0

    Fn = make_function(lambda ctx, x: x * 2.0, waiting_backward)
    x = leaf([1.0])
    y = Fn.apply(x)

    def setter():
        started.wait(timeout=30)
        event.set()

    t = threading.Thread(target=setter)
    t.start()
    backward([y], [ones_like(y)])
    t.join()
    np.testing.assert_allclose(to_numpy(x.grad()), [2.0])


def test_backward_from_several_python_threads():
    errors = []

    def work():
        try:
            for _ in range(20):
                x = leaf([1.0, -2.0])
                y = Cube.apply(Cube.apply(x))
                backward([y], [ones_like(y)])
                np.testing.assert_allclose(to_numpy(x.grad()), 9 * np.array([1.0, -2.0]) ** 8)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


# ---- lifetime ----------------------------------------------------------------------------


def test_ctx_dies_with_the_outputs():
    refs = []

    class Keeper(Function):
        @staticmethod
        def forward(ctx, x):
            y = x * x
            ctx.save_for_backward(x, y)  # a saved output must not hold its own node
            ctx.me = ctx  # a cycle through the ctx's own dictionary
            refs.append(weakref.ref(ctx))
            return y

        @staticmethod
        def backward(ctx, g):
            x, _ = ctx.saved_tensors
            return g * 2.0 * x

    x = leaf([1.0, 2.0])
    y = Keeper.apply(x)
    z = y * 3.0
    gc.collect()
    assert refs[0]() is not None
    del y, z
    gc.collect()
    assert refs[0]() is None

    # After a backward pass as well.
    y = Keeper.apply(x)
    backward([y], [ones_like(y)])
    del y
    gc.collect()
    assert refs[1]() is None


def test_ctx_cycles_through_its_attributes_are_collected():
    from viravev._core.korvi.autograd import _Function

    class Ctx(_Function):
        pass

    for attr in ("to_save", "non_differentiable", "dirty_tensors"):
        ctx = Ctx()
        setattr(ctx, attr, (ctx,))
        ref = weakref.ref(ctx)
        del ctx
        gc.collect()
        assert ref() is None, attr


# ---- the ctx type -----------------------------------------------------------------------


@pytest.fixture
def fresh_ctx():
    from viravev._core.korvi.autograd import _Function

    return _Function()


def test_fresh_ctx(fresh_ctx):
    from viravev._core.korvi.autograd import _Function

    assert _Function.__name__ == "korvi::autograd::_Function"
    for attr in ("needs_input_grad", "to_save", "non_differentiable", "dirty_tensors"):
        assert getattr(fresh_ctx, attr) is None
    assert fresh_ctx._materialize_non_diff_grads is True
    assert fresh_ctx.saved_tensors == ()
    with pytest.raises(AttributeError):
        fresh_ctx.materialize_grads
    fresh_ctx.materialize_grads = False
    fresh_ctx.materialize_grads = True
    t = tensor(np.zeros(1))
    fresh_ctx.to_save = (t,)
    assert fresh_ctx.to_save == (t,)
    fresh_ctx.to_save = None
    assert fresh_ctx.to_save is None
    fresh_ctx.dirty_tensors = (t,)
    del fresh_ctx.dirty_tensors
    assert fresh_ctx.dirty_tensors is None
    with pytest.raises(AttributeError):
        fresh_ctx.needs_input_grad = (True,)
    with pytest.raises(AttributeError):
        fresh_ctx.saved_tensors = ()


@pytest.mark.parametrize(
    "attr, name", [("materialize_grads", "set_materialize_grads"), ("_materialize_non_diff_grads", "set_materialize_non_diff_grads")]
)
@pytest.mark.parametrize("value", [1, 0, None, "yes", np.True_])
def test_materialize_setters_take_only_bool(fresh_ctx, attr, name, value):
    fresh_ctx._materialize_non_diff_grads = False
    with pytest.raises(TypeError) as info:
        setattr(fresh_ctx, attr, value)
    assert str(info.value) == name + " received an invalid combination of arguments - got (), but expected (bool)"
    assert fresh_ctx._materialize_non_diff_grads is False
    with pytest.raises(AttributeError):
        delattr(fresh_ctx, attr)


def test_saved_variables_is_deprecated(fresh_ctx):
    with pytest.warns(DeprecationWarning, match="'saved_variables' is deprecated; use 'saved_tensors'"):
        assert fresh_ctx.saved_variables == ()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            fresh_ctx.saved_variables


def test_sequence_numbers(fresh_ctx):
    with pytest.raises(RuntimeError, match="no graph node"):
        fresh_ctx._sequence_nr()
    with pytest.raises(RuntimeError, match="no graph node"):
        fresh_ctx._set_sequence_nr(3)
    ctxs = []

    def forward(ctx, x):
        ctxs.append(ctx)
        return x * 1.0

    Fn = make_function(forward, lambda ctx, g: g)
    y1 = Fn.apply(leaf([1.0]))
    y2 = Fn.apply(leaf([1.0]))
    a, b = ctxs
    assert b._sequence_nr() > a._sequence_nr()
    before = a._sequence_nr()
    with pytest.raises(OverflowError):
        a._set_sequence_nr(-1)
    with pytest.raises(TypeError):
        a._set_sequence_nr("1")
    assert a._sequence_nr() == before
    a._set_sequence_nr(2**64 - 1)
    assert a._sequence_nr() == 2**64 - 1
    del y1, y2


# ---- the invalid-argument formatter ----------------------------------------------------------


def formatted(testing, args, options, name="f"):
    with pytest.raises(TypeError) as info:
        testing.format_invalid_args(args, name, list(options))
    prefix = name + " received an invalid combination of arguments - "
    text = str(info.value)
    assert text.startswith(prefix)
    return text[len(prefix):]


@pytest.mark.parametrize(
    "args, option, expected",
    [
        (5, "(bool)", "got (), but expected (bool)"),
        ((1,), "(bool)", "got (!int!), but expected (bool)"),
        ((True,), "(bool)", "got (bool), but expected (bool)"),
        ((1, 2), "(bool)", "got (int, int), but expected (bool)"),
        ((1,), "(float x)", "got (int), but expected (float x)"),
        ((1.5,), "(int x)", "got (!float!), but expected (int x)"),
        (((1, 2),), "(tuple[int,int] size)", "got (tuple of (int, int)), but expected (tuple[int,int] size)"),
        (((1, 2.0),), "(tuple[int,int] size)", "got (!tuple of (int, float)!), but expected (tuple[int,int] size)"),
        (((1,),), "(tuple[int,int] size)", "got (!tuple of (int,)!), but expected (tuple[int,int] size)"),
        (((),), "(bool x)", "got (!tuple of ()!), but expected (bool x)"),
        (([1, 2.5],), "(sequence[float] xs)", "got (list of [int, float]), but expected (sequence[float] xs)"),
        (([1, "a"],), "(sequence[int] xs)", "got (!list of [int, str]!), but expected (sequence[int] xs)"),
        ((None,), "([int x or None])", "got (NoneType), but expected ([int x or None])"),
        ((1,), "([int x or None])", "got (int), but expected ([int x or None])"),
        (("a",), "([int x or None])", "got (!str!), but expected ([int x or None])"),
        ((), "no arguments", "got (), but expected no arguments"),
        ((1,), "no arguments", "got (int), but expected no arguments"),
        ((1,), "(int x, #int out)", "got (int), but expected (int x)"),
        ((1, 2), "(int x, #int out)", "got (int, int), but expected (int x)"),
        ((1, 2, "a"), "(int ... sizes)", "got (int, int, !str!), but expected (int ... sizes)"),
        ((1, 2), "(bool flag, int ... sizes)", "got (!int!, int), but expected (bool flag, int ... sizes)"),
    ],
)
def test_formatter_one_option(testing, args, option, expected):
    assert formatted(testing, args, [option]) == expected


def test_formatter_several_options(testing):
    text = formatted(testing, (1, "a"), ["(int x, int y)", "(bool b)", "(int x, str s)"], name="g")
    assert text == (
        "got (int, str), but expected one of:\n"
        " * (int x, int y)\n"
        "      didn't match because some of the arguments have invalid types: (int, !str!)\n"
        " * (bool b)\n"
        " * (int x, str s)\n"
        "      didn't match because some of the arguments have invalid types: (int, str)\n"
    )


CHILD = textwrap.dedent(
    """
    import sys
    from viravev import _testing
    try:
        _testing.format_invalid_args((1, True), "f", ["(bool a, bool b)"])
    except TypeError as e:
        with open(sys.argv[1], "w") as out:
            out.write(repr(str(e)))
    """
)


@pytest.mark.parametrize("stdout_tty, stderr_tty", [(True, True), (True, False), (False, True)])
def test_formatter_colour_only_on_two_terminals(tmp_path, stdout_tty, stderr_tty):
    master, slave = pty.openpty()
    result = tmp_path / "message"
    try:
        proc = subprocess.run(
            [sys.executable, "-c", CHILD, str(result)],
            stdin=subprocess.DEVNULL,
            stdout=slave if stdout_tty else subprocess.DEVNULL,
            stderr=slave if stderr_tty else subprocess.DEVNULL,
            timeout=120,
            env=dict(os.environ),
        )
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 0
    text = eval(result.read_text())  # the repr the child wrote
    tail = text.split(" - ", 1)[1]
    if stdout_tty and stderr_tty:
        assert tail == "got (\033[31;1mint\033[0m, \033[32;1mbool\033[0m), but expected (bool a, bool b)"
    else:
        assert tail == "got (!int!, bool), but expected (bool a, bool b)"
