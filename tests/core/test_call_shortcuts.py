"""Arithmetic methods called with a tensor skip their scalar overloads: the
same overload runs as through the full overload search, and every call the
shortcut does not cover (keywords, subclasses, empty instances, scalars,
errors) behaves as before."""
import operator

import numpy as np
import pytest

# name -> (numpy function, in place)
METHODS = {
    "add": (np.add, False),
    "sub": (np.subtract, False),
    "mul": (np.multiply, False),
    "mult": (np.multiply, False),
    "div": (np.divide, False),
    "add_": (np.add, True),
    "sub_": (np.subtract, True),
    "mul_": (np.multiply, True),
    "mult_": (np.multiply, True),
    "div_": (np.divide, True),
}


@pytest.fixture
def operands():
    x = np.linspace(-2, 3, 12).reshape(3, 4).astype(np.float64)
    y = np.linspace(1, 2, 4).astype(np.float64)  # broadcasts along the rows
    return x, y


def call(t, name, arg, keyword):
    method = getattr(t, name)
    return method(A=arg) if keyword else method(arg)


@pytest.mark.parametrize("keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("name", sorted(METHODS))
def test_tensor_argument(core, operands, name, keyword):
    x, y = operands
    ref, in_place = METHODS[name]
    t, u = core.Tensor(x), core.Tensor(y)
    out = call(t, name, u, keyword)
    got = np.asarray(t if in_place else out)
    assert out is None if in_place else out is not t
    np.testing.assert_allclose(got, ref(x, y), rtol=1e-15)
    if not in_place:
        np.testing.assert_array_equal(np.asarray(t), x)  # the operand is left alone


@pytest.mark.parametrize("name", ["add", "sub", "mul", "mult", "div"])
def test_scalar_arguments_keep_their_overloads(core, operands, name):
    x, _ = operands
    ref, _ = METHODS[name]
    t = core.Tensor(x.astype(np.int32))
    # An int keeps the integer dtype; a float promotes; a complex goes complex.
    for scalar in (True, 3, 2.5, 1 + 2j):
        out = np.asarray(getattr(t, name)(scalar))
        expected = np.asarray(getattr(core.Tensor(x.astype(np.int32)), name)(scalar))
        np.testing.assert_array_equal(out, expected)
    assert np.asarray(getattr(t, name)(3.0)).dtype == np.float32
    np.testing.assert_allclose(np.asarray(getattr(t, name)(2.5)), ref(x.astype(np.int32), 2.5).astype(np.float32))


def test_subclass_instances_take_the_full_search(core, operands):
    class Sub(core.Tensor):
        pass

    x, y = operands
    s, u = Sub(x), core.Tensor(y)
    for a, b in ((s, u), (u, s), (s, s)):
        np.testing.assert_allclose(np.asarray(a.add(b)), np.asarray(a) + np.asarray(b))


@pytest.mark.parametrize("name", ["add", "mul_", "div"])
def test_empty_instances_are_refused(core, operands, name):
    empty = core.Tensor.__new__(core.Tensor)
    t = core.Tensor(operands[0])
    for a, b in ((t, empty), (empty, t)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(a, name)(b)


@pytest.mark.parametrize("name", ["add", "sub_", "mult"])
def test_errors_match_the_full_search(core, name):
    t = core.Tensor(np.ones((2, 3)))
    bad = core.Tensor(np.ones(4))
    caught = []
    for keyword in (False, True):
        with pytest.raises(Exception) as info:
            call(t, name, bad, keyword)
        caught.append((type(info.value), str(info.value)))
    assert caught[0] == caught[1]
    assert caught[0][0] is ValueError


def test_wrong_argument_counts_are_refused(core, operands):
    t = core.Tensor(operands[0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.add(t, t)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.add(None)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        core.Tensor.add(t)


def test_operators_agree_with_methods(core, operands):
    x, y = operands
    t, u = core.Tensor(x), core.Tensor(y)
    for op, name in ((operator.add, "add"), (operator.sub, "sub"), (operator.mul, "mul"), (operator.truediv, "div")):
        np.testing.assert_array_equal(np.asarray(op(t, u)), np.asarray(getattr(t, name)(u)))


ARRAY_DTYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64, np.complex64, np.complex128]


@pytest.mark.parametrize("dtype", ARRAY_DTYPES)
def test_array_constructor_keeps_the_element_type(core, dtype):
    a = (np.arange(12) % 3).astype(dtype).reshape(3, 4)
    for t in (core.Tensor(a), core.Tensor(a, 0), core.Tensor(arr=a)):
        got = np.asarray(t)
        assert got.dtype == a.dtype
        np.testing.assert_array_equal(got, a)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(5.0).astype(">f8"),  # foreign byte order
        lambda: np.arange(5, dtype=np.longlong),  # an equivalent but distinct descriptor
        lambda: np.ma.masked_array(np.arange(5.0)),  # an ndarray subclass
        lambda: [0.0, 1.0, 2.0, 3.0, 4.0],  # not an array at all
    ],
    ids=["byte-order", "longlong", "subclass", "list"],
)
def test_array_constructor_other_inputs(core, make):
    src = make()
    np.testing.assert_array_equal(np.asarray(core.Tensor(src)), np.arange(5))


def test_array_constructor_on_subclasses_and_twice(core):
    class Sub(core.Tensor):
        pass

    a = np.arange(3, dtype=np.float32)
    np.testing.assert_array_equal(np.asarray(Sub(a)), a)
    t = core.Tensor(a)
    assert t.__init__(np.zeros(3, np.float32)) is None  # a second __init__ changes nothing
    np.testing.assert_array_equal(np.asarray(t), a)
    with pytest.raises(TypeError):
        core.Tensor(np.array(["x"]))
