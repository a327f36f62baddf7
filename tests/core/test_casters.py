"""The shared conversions of the binding layer: scalar values in overload
chains, flags, tensor pointers and tensor lists."""
import decimal
import fractions

import numpy as np
import pytest

# Operand -> (overload that takes it, value it carries) in the value chain of
# the tensor operators and in the reflected-subtraction chain. TypeError where
# nothing may take it.
CASES = [
    (2, ("int32", 2), ("int32", 2)),
    (-(2**31), ("int32", -(2**31)), ("int32", -(2**31))),
    (True, ("int32", 1), ("bool", True)),
    (np.bool_(False), ("bool", False), ("bool", False)),
    (2**40, ("int64", 2**40), ("float32", float(2**40))),
    (-(2**63), ("int64", -(2**63)), ("float32", float(-(2**63)))),
    (2**63, TypeError, TypeError),
    (2**70, TypeError, TypeError),
    (-(2**70), TypeError, TypeError),
    (0.1, ("float32", 0.1), ("float32", 0.1)),  # carried at double precision
    (np.float64(0.1), ("float32", 0.1), ("float32", 0.1)),
    (np.float32(0.5), ("float32", 0.5), ("float32", 0.5)),
    (np.int64(7), ("int32", 7), ("int32", 7)),
    (np.uint8(200), ("int32", 200), ("int32", 200)),
    (np.int64(2**40), ("int64", 2**40), ("float32", float(2**40))),
    (decimal.Decimal("2.5"), ("float32", 2.5), ("float32", 2.5)),
    (fractions.Fraction(1, 4), ("float32", 0.25), ("float32", 0.25)),
    (1j, ("complex64", 1j), ("complex64", 1j)),
    (complex(0.1, -0.2), ("complex64", complex(0.1, -0.2)), ("complex64", complex(0.1, -0.2))),
    (np.complex64(1 + 2j), ("complex64", 1 + 2j), ("complex64", 1 + 2j)),
    (None, TypeError, TypeError),
    ("1", TypeError, TypeError),
    ([1], TypeError, TypeError),
    ({}, TypeError, TypeError),
]


@pytest.mark.parametrize("operand, value_chain, rsub_chain", CASES, ids=[repr(c[0]) for c in CASES])
def test_scalar_chains(testing, operand, value_chain, rsub_chain):
    for fn, expected in ((testing.value_chain, value_chain), (testing.rsub_chain, rsub_chain)):
        if expected is TypeError:
            with pytest.raises(TypeError):
                fn(operand)
        else:
            kind, value = fn(operand)
            assert (kind, value) == expected
            assert type(value) is type(expected[1])


def test_tensor_goes_to_tensor_overload(core, testing):
    assert testing.value_chain(core.Tensor())[0] == "Tensor"


def test_flag_keeps_the_standard_bool_rule(testing):
    assert testing.flag(True) is True and testing.flag(np.bool_(True)) is True
    assert testing.flag(1) is True and testing.flag(None) is False
    with pytest.raises(TypeError):
        testing.flag([])


def test_tensor_parameters(core, testing):
    t = core.Tensor()
    assert testing.tensor_pointer(t) is True
    assert testing.tensor_pointer(None) is False  # single overload: conversion pass
    with pytest.raises(TypeError):
        testing.tensor_needed(None)  # refused before any core call
    with pytest.raises(TypeError):
        testing.tensor_reference(None)
    with pytest.raises(TypeError):
        testing.tensor_pointer(3)

    class Sub(core.Tensor):
        pass

    s = Sub()
    s.extra = 1  # a Python subclass may carry attributes
    assert testing.tensor_reference(s) is False  # an undefined tensor, accepted
    with pytest.raises(AttributeError):
        t.extra = 1


def test_tensor_lists(core, testing):
    t = core.Tensor()
    assert testing.tensor_list([t, None, t]) == [True, False, True]
    assert testing.tensor_list((t,)) == [True]
    with pytest.raises(TypeError):
        testing.tensor_list("ab")
    with pytest.raises(TypeError):
        testing.tensor_list([t, 1])


def test_unconstructed_instance_is_an_absent_tensor(core, testing):
    bare = core.Tensor.__new__(core.Tensor)
    assert testing.tensor_pointer(bare) is False
    with pytest.raises(TypeError):
        testing.tensor_reference(bare)
    for read in (lambda: bare.shape, lambda: bare.ndim, lambda: bare.is_contiguous(), lambda: bare.__getstate__()):
        with pytest.raises(TypeError):
            read()
