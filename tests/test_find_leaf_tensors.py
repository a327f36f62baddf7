"""find_leaf_tensors: the live Python object of each leaf, in the walk's order;
a new owning Tensor only where Python holds no object for the leaf."""
import gc

import numpy as np
import pytest

import gradcheck


@pytest.fixture
def leaves(core):
    a = gradcheck.tensor(np.ones(2), requires_grad=True)
    b = gradcheck.tensor(np.full(2, 2.0), requires_grad=True)
    c = gradcheck.tensor(np.full(2, 3.0))  # requires no grad
    return a, b, c


# (expression, names expected with the flag, names expected without)
CASES = [
    (lambda a, b, c: a * 2.0, "a", "a"),
    (lambda a, b, c: a * b, "ab", "ab"),
    (lambda a, b, c: a * b + a, "ba", "ba"),
    (lambda a, b, c: (a + c) * b, "ab", "ab"),
    (lambda a, b, c: a, "a", "a"),
    (lambda a, b, c: c, "", "c"),
]


@pytest.mark.parametrize("expr, with_flag, without_flag", CASES)
def test_the_live_objects_in_walk_order(core, leaves, expr, with_flag, without_flag):
    ag = core.korvi.autograd
    named = dict(zip("abc", leaves))
    y = expr(*leaves)
    for flag, names in ((True, with_flag), (False, without_flag)):
        got = ag.find_leaf_tensors(y, flag)
        assert len(got) == len(names)
        for obj, name in zip(got, names):
            assert obj is named[name], (flag, names)


def test_a_leaf_python_no_longer_holds_comes_back_owned(core):
    ag = core.korvi.autograd
    a = gradcheck.tensor(np.ones(2), requires_grad=True)
    b = gradcheck.tensor(np.ones(2), requires_grad=True)
    y = ag.exp(a * b)
    del a
    gc.collect()
    got = ag.find_leaf_tensors(y, True)
    assert got[1] is b
    del y
    gc.collect()
    # The new object owns its handle: valid after the graph is gone, and the
    # same leaf (a gradient set through it is the leaf's).
    assert got[0].requires_grad and got[0].is_leaf
    np.testing.assert_array_equal(gradcheck.to_numpy(got[0]), [1.0, 1.0])
