"""The arithmetic operators of Tensor: which overload a right operand selects
(seen through the result's value and dtype), the scalar mends, refusals, and
that results are new objects that record history."""
import decimal

import numpy as np
import pytest


def T(core, values, dtype=np.float64):
    return core.Tensor(np.array(values, dtype=dtype))


@pytest.mark.parametrize(
    "expr, values, dtype, expected, result_dtype",
    [
        # t + True takes the int overload (a bool is an int): a bool tensor
        # becomes int64, as with any int.
        (lambda t: t + True, [True, False], np.bool_, [2, 1], np.int64),
        (lambda t: t + 2, [True, False], np.bool_, [3, 2], np.int64),
        # numpy's bool reaches the bool overload: bool stays bool.
        (lambda t: t * np.True_, [True, False], np.bool_, [True, False], np.bool_),
        # True - t takes the bool overload of the reflected subtraction.
        (lambda t: True - t, [0.25, 2.0], np.float64, [0.75, -1.0], np.float64),
        (lambda t: 2 - t, [0.25, 2.0], np.float32, [1.75, 0.0], np.float32),
        # Ints beyond 32 bits: exact 64-bit operand, and the reflected form
        # computed with the double value on a float64 tensor.
        (lambda t: t + 2**40, [1, 2], np.int64, [2**40 + 1, 2**40 + 2], np.int64),
        (lambda t: 2**40 - t, [0.5, 1.5], np.float64, [2**40 - 0.5, 2**40 - 1.5], np.float64),
        # A Python float reaches a float64 tensor at double precision.
        (lambda t: t + 0.1, [0.0, 1.0], np.float64, [0.1, 1.1], np.float64),
        (lambda t: t * 0.1, [3.0], np.float64, [3.0 * 0.1], np.float64),
        (lambda t: t / 0.1, [1.0], np.float64, [1.0 / 0.1], np.float64),
        (lambda t: t - 0.1, [1.0], np.float64, [1.0 - 0.1], np.float64),
        (lambda t: 0.1 - t, [1.0], np.float64, [0.1 - 1.0], np.float64),
        (lambda t: t + 0.1, [0.0], np.float32, [np.float32(0.1)], np.float32),
        (lambda t: t + 1j, [1.0], np.float32, [1 + 1j], np.complex64),
        (lambda t: 1j - t, [1.0], np.float64, [-1 + 1j], np.complex128),
        (lambda t: t / 2, [1, 3], np.int32, [0.5, 1.5], np.float32),
        # Objects that only convert to a number arrive in the conversion pass.
        (lambda t: t + decimal.Decimal("2.5"), [1.0], np.float64, [3.5], np.float64),
        (lambda t: decimal.Decimal("2.5") - t, [1.0], np.float64, [1.5], np.float64),
        (lambda t: t + np.float32(0.5), [1.0], np.float64, [1.5], np.float64),
        (lambda t: t * np.int8(3), [1.0], np.float64, [3.0], np.float64),
    ],
)
def test_scalar_operands(core, expr, values, dtype, expected, result_dtype):
    out = np.asarray(expr(T(core, values, dtype)))
    assert out.dtype == result_dtype
    np.testing.assert_array_equal(out, np.array(expected, dtype=result_dtype))


@pytest.mark.parametrize(
    "expr",
    [
        lambda t: t + None,
        lambda t: None - t,
        lambda t: t + "a",
        lambda t: t * [1],
        lambda t: t + 2**70,
        lambda t: 2**70 - t,
        lambda t: 2 + t,
        lambda t: 2 * t,
        lambda t: 2 / t,
    ],
)
def test_refused_operands(core, expr):
    with pytest.raises(TypeError):
        expr(T(core, [1.0]))


def test_tensor_operands_and_new_objects(core):
    a = T(core, [[1.0], [2.0]])
    b = T(core, [10.0, 20.0, 30.0])
    np.testing.assert_array_equal(np.asarray(a + b), np.array([[1.0], [2.0]]) + np.array([10.0, 20.0, 30.0]))
    np.testing.assert_array_equal(np.asarray(a - b), np.array([[1.0], [2.0]]) - np.array([10.0, 20.0, 30.0]))
    np.testing.assert_array_equal(np.asarray(a * b), np.array([[1.0], [2.0]]) * np.array([10.0, 20.0, 30.0]))
    np.testing.assert_array_equal(np.asarray(a / b), np.array([[1.0], [2.0]]) / np.array([10.0, 20.0, 30.0]))
    assert (a + 0) is not a and (a * 1) is not a and (a + b) is not (a + b)
    c = a
    c += b  # no in-place method: c is rebound to a new tensor, a is unchanged
    np.testing.assert_array_equal(np.asarray(a), [[1.0], [2.0]])
    with pytest.raises((RuntimeError, ValueError)):
        b + T(core, [1.0, 2.0, 3.0, 4.0])


def test_operators_record_history(core):
    x = T(core, [1.0])
    plain = T(core, [2.0])
    assert (x * plain).is_leaf
    x.requires_grad = True
    for y in (x + plain, x - 1, 1.0 - x, x * 2, x / plain, True - x):
        assert not y.is_leaf and y.requires_grad
