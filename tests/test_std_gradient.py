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
