"""The gradient of `std` where a group's variance is 0: zero (torch's choice),
so one constant feature cannot turn every parameter upstream into NaN.
Elsewhere it is checked against central differences of our own forward."""
import numpy as np
import pytest

import gradcheck

CONST = np.array([[2.0, 2.0, 2.0, 2.0], [1.0, -3.0, 0.5, 4.0], [7.0, 7.0, 7.0, 7.0]])

# (axes, keepdims, unbiased, dtype): the rows 0 and 2 of CONST are constant.
CASES = [
    ([1], False, True, np.float64),
    ([1], True, False, np.float64),
    ([-1], False, True, np.float32),
]


@pytest.mark.parametrize("axes, keepdims, unbiased, dtype", CASES)
def test_constant_groups_get_zero_and_the_others_the_true_gradient(core, axes, keepdims, unbiased, dtype):
    ag = core.korvi.autograd
    x = gradcheck.tensor(CONST.astype(dtype), requires_grad=True)
    y = ag.std(x, axes, keepdims, unbiased)
    g = np.full(gradcheck.to_numpy(y).shape, 1.5, dtype)
    gradcheck.backward([y], [gradcheck.tensor(g)])
    grad = gradcheck.to_numpy(x.grad())
    assert np.isfinite(grad).all()
    np.testing.assert_array_equal(grad[[0, 2]], 0.0)
    # The varying row: central differences of std itself.
    fn = lambda a: ag.std(a, axes, keepdims, unbiased)
    ref = gradcheck.numeric_gradients(fn, [CONST[1:2].astype(np.float64)], [0], g[1:2].astype(np.float64))[0]
    np.testing.assert_allclose(grad[1], ref[0], rtol=1e-5 if dtype == np.float32 else 1e-7)


def test_whole_constant_tensor_and_a_model_behind_it(core):
    """A constant feature through a linear map: the weight's gradient stays
    finite (0 for the constant input)."""
    ag = core.korvi.autograd
    w = gradcheck.tensor(np.array([0.5, -2.0]), requires_grad=True)
    x = gradcheck.tensor(np.ones((5, 2)))
    y = ag.std(x * w, [0], False, True)  # each feature constant: variance 0
    np.testing.assert_array_equal(gradcheck.to_numpy(y), [0.0, 0.0])
    gradcheck.backward([y], [gradcheck.tensor(np.ones(2))])
    np.testing.assert_array_equal(gradcheck.to_numpy(w.grad()), [0.0, 0.0])


def test_double_backward_away_from_zero(core):
    ag = core.korvi.autograd
    rng = np.random.default_rng(5)
    gradcheck.check_double_backward(lambda a: ag.std(a, [0], False, True), [rng.standard_normal((4, 3))], [0], rng)


# Values whose mean does not round back to the value itself: a centre taken
# from the rounded mean leaves about 1e-16 on each of them (and a gradient of
# about g / sqrt(n (n - 1)) on every element).
EQUAL_VALUES = [(0.1, 3), (0.1, 7), (0.1, 100), (0.1, 1001), (1 / 3, 10), (-2.7, 33), (1e8 + 0.3, 12)]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("value, n", EQUAL_VALUES)
@pytest.mark.parametrize("fn", ["var", "std"])
def test_equal_values_give_exactly_zero_and_a_zero_gradient(core, fn, value, n, dtype):
    ag = core.korvi.autograd
    for unbiased in (True, False):
        x = gradcheck.tensor(np.full(n, value, dtype), requires_grad=True)
        y = getattr(ag, fn)(x, [0], False, unbiased)
        assert gradcheck.to_numpy(y) == 0
        gradcheck.backward([y], [gradcheck.tensor(np.array(1.5, dtype))])
        grad = gradcheck.to_numpy(x.grad())
        np.testing.assert_array_equal(grad, np.zeros(n, dtype))
    # The plain kernels (the Tensor methods) give the same exact zero.
    t = gradcheck.tensor(np.full(n, value, dtype))
    assert float(np.asarray(getattr(t, fn)())) == 0


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("fn", ["var", "std"])
def test_equal_groups_beside_varying_ones(core, fn, dtype):
    """Groups over axis 0 of a (rows, columns) array: the equal columns give 0
    and a zero gradient, the varying one the central differences of the
    forward."""
    ag = core.korvi.autograd
    rng = np.random.default_rng(7)
    a = np.full((9, 4), 0.1)
    a[:, 1] = rng.standard_normal(9)
    a[:, 3] = 0.7
    a = a.astype(dtype)
    x = gradcheck.tensor(a, requires_grad=True)
    y = getattr(ag, fn)(x, [0], False, True)
    out = gradcheck.to_numpy(y)
    np.testing.assert_array_equal(out[[0, 2, 3]], 0)
    g = np.array([0.5, 1.5, -1.0, 2.0], dtype)
    gradcheck.backward([y], [gradcheck.tensor(g)])
    grad = gradcheck.to_numpy(x.grad())
    np.testing.assert_array_equal(grad[:, [0, 2, 3]], 0)
    f = lambda b: getattr(ag, fn)(b, [0], False, True)
    ref = gradcheck.numeric_gradients(f, [a[:, 1:2].astype(np.float64)], [0], g[1:2].astype(np.float64))[0]
    np.testing.assert_allclose(grad[:, 1], ref[:, 0], rtol=1e-4 if dtype == np.float32 else 1e-7)


def test_shifted_centre_keeps_precision_far_from_zero(core):
    """Values around 1e8 with a spread of 1: the shift by a group's own value
    keeps the variance as exact as numpy's two-pass float64 result."""
    ag = core.korvi.autograd
    a = 1e8 + np.array([0.25, -0.5, 1.0, 0.0, 0.75, -1.25])
    y = gradcheck.to_numpy(ag.var(gradcheck.tensor(a), [0], False, True))
    np.testing.assert_allclose(y, np.var(a - 1e8, ddof=1), rtol=1e-12)


@pytest.mark.parametrize("unbiased", [True, False])
@pytest.mark.parametrize("entry", ["ag", "method"])
def test_bfloat16_std_rounds_once(core, entry, unbiased):
    """The square root of the variance before the one rounding to bfloat16:
    within half a unit in the last place of the float64 std of the same
    values (the root of a variance already rounded reached 0.61)."""
    rng = np.random.default_rng(9)
    x = gradcheck.tensor(rng.standard_normal((4000, 8)).astype(np.float32)).astype(10)  # bfloat16
    if entry == "ag":
        got = core.korvi.autograd.std(x, [1], False, unbiased)
    else:
        got = x.std([1], False, unbiased)
    got = np.asarray(got.astype(7))
    want = np.asarray(x.astype(7)).std(axis=1, ddof=1 if unbiased else 0)
    ulp = 2.0 ** (np.floor(np.log2(want)) - 7)  # bfloat16 keeps 8 significant bits
    # (a hair above 0.5: the float32 root itself is rounded once before)
    assert np.max(np.abs(got - want) / ulp) <= 0.501
