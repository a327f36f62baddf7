"""Errors with their cause: a Tensor made by __new__ alone given to a custom
function, empty inputs of bce_loss, einsum's non-ASCII subscripts and huge
broadcasts, and a broadcast gradient summed back at the cost of its storage."""
import numpy as np
import pytest

import gradcheck
from viravev.autograd import Function


def hollow(core):
    return core.Tensor.__new__(core.Tensor)


def custom(forward, backward=lambda ctx, g: g):
    return type("Custom", (Function,), {"forward": staticmethod(forward), "backward": staticmethod(backward)})


CASES = {
    "backward result": (lambda C: custom(lambda ctx, x: x * 2.0, lambda ctx, g: hollow(C)), "x",
                        "the gradient at position 1 is a Tensor that holds no tensor"),
    "forward output": (lambda C: custom(lambda ctx, x: hollow(C)), "x", "forward: output 1 is a Tensor that holds no tensor"),
    "second forward output": (lambda C: custom(lambda ctx, x: (x * 1.0, hollow(C))), "x",
                              "forward: output 2 is a Tensor that holds no tensor"),
    "saved tensor": (lambda C: custom(lambda ctx, x: (ctx.save_for_backward(x, hollow(C)), x * 1.0)[1]), "x",
                     "save_for_backward: argument 2 is a Tensor that holds no tensor"),
    "argument": (lambda C: custom(lambda ctx, x, y: x * 1.0), "x, hollow", "apply: argument 2 is a Tensor that holds no tensor"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_tensor_holding_nothing_is_named_by_position(core, case):
    make, args, match = CASES[case]
    fn = make(core)
    x = gradcheck.tensor(np.ones(3), requires_grad=True)
    call = (lambda: fn.apply(x, hollow(core))) if args == "x, hollow" else (lambda: fn.apply(x))
    with pytest.raises(TypeError, match=match):
        y = call()
        gradcheck.backward([y], [gradcheck.tensor(np.ones(3))])


@pytest.mark.parametrize("shape", [(0,), (0, 3)])
def test_bce_loss_on_an_empty_input_is_nan_as_torch_gives(core, shape):
    ag = core.korvi.autograd
    p = gradcheck.tensor(np.zeros(shape), requires_grad=True)
    loss = ag.bce_loss(p, gradcheck.tensor(np.zeros(shape)))
    assert np.isnan(gradcheck.to_numpy(loss))
    gradcheck.backward([loss])
    assert gradcheck.to_numpy(p.grad()).shape == shape


@pytest.mark.parametrize("equation, shown", [("ié,j->i", "é"), ("ij,j->€", "€"), ("i😀,j", "😀")])
def test_einsum_names_a_non_ascii_subscript(core, equation, shown):
    a = gradcheck.tensor(np.ones((2, 2)))
    with pytest.raises(ValueError, match=f"invalid subscript '{shown}'"):
        core.korvi.autograd.einsum(equation, [a, gradcheck.tensor(np.ones(2))], [])


def broadcast(core, shape):
    return core.Tensor(np.ones([1] * len(shape))).as_strided(list(shape), [0] * len(shape), 0)


@pytest.mark.parametrize("equation, shapes", [
    ("ij,jk->ik", [(2, 2**60), (2**60, 2)]),
    ("i,i->", [(2**62,), (2**62,)]),
    ("ij,ij->", [(2**31, 2**31), (2**31, 2**31)]),
])
def test_einsum_over_a_huge_broadcast_goes_through_the_checked_allocation(core, equation, shapes):
    with pytest.raises(RuntimeError, match=r"cannot allocate \d+ bytes"):
        core.korvi.autograd.einsum(equation, [broadcast(core, s) for s in shapes], [])


@pytest.mark.parametrize("target", [[3, 4], [1, 3, 4]])
def test_grad_accum_of_a_huge_broadcast_costs_its_storage(core, target):
    g = core.Tensor(np.arange(12.0).reshape(3, 4)).as_strided([2**40, 3, 4], [0, 4, 1], 0)
    out = core.korvi.grad_accum(True, target, [], 0, 7, None, g)
    np.testing.assert_array_equal(np.asarray(out).reshape(3, 4), 2.0**40 * np.arange(12.0).reshape(3, 4))


def test_sums_fold_broadcast_axes_exactly(core):
    """A broadcast axis sums to extent times value: ints exactly, floats as
    the product (the sum of equal values), other axes as before."""
    ag = core.korvi.autograd
    base = np.arange(6, dtype=np.int64).reshape(2, 1, 3)
    x = core.Tensor(base).as_strided([2, 5, 3], [3, 0, 1], 0)
    ref = np.broadcast_to(base, (2, 5, 3))
    for axes in ([1], [0, 1], [1, 2], []):
        np.testing.assert_array_equal(np.asarray(ag.sum(x, axes, True)), ref.sum(axis=tuple(axes) or None, keepdims=True))
    xf = core.Tensor(base.astype(np.float64) + 0.1).as_strided([2, 7, 3], [3, 0, 1], 0)
    np.testing.assert_allclose(np.asarray(ag.sum(xf, [1], False)), 7 * (base[:, 0] + 0.1), rtol=1e-15)
