import copy
import pickle

import pytest

NAMES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64",
         "complex64", "complex128", "bfloat16"]


@pytest.fixture
def D(core):
    return core.VUzedudDtype


@pytest.mark.parametrize("code", list(range(11)) + [11, -1, 2**40])
def test_names(D, code):
    d = D(code)
    name = NAMES[code] if 0 <= code < 11 else "unknown"
    assert str(d) == repr(d) == d.to_string() == name
    assert d.dtype() == code


def test_comparisons(D):
    d = D(6)
    assert d == 6 and d == D(6) and not (d != 6)
    assert (d == None) is False and (d != None) is True  # noqa: E711
    assert d < 7 and d <= 6 and d > 5 and d >= 6
    assert D(5) < d < D(7)
    for bad in (6.0, "float32", 2**40):
        with pytest.raises(TypeError):
            d == bad  # noqa: B015
    with pytest.raises(TypeError):
        d < None  # noqa: B015
    assert sorted([D(9), D(1), D(6)]) == [D(1), D(6), D(9)]
    with pytest.raises(TypeError):
        sorted([D(1), "a"])
    assert D(-1) == -1


def test_arithmetic_and_int(D):
    d = D(6)
    assert (d + 1).dtype() == 7 and (1 + d).dtype() == 7
    assert (10 - d).dtype() == 4
    neg = d - D(7)
    assert neg.dtype() == -1 and str(neg) == "unknown"
    assert (d + 2**40).dtype() == 6 + 2**40
    assert (D(10) + 1).to_string() == "unknown"
    assert int(D(-1)) == -1
    big = D(2**32 + 5)
    assert int(big) == 5 and big.dtype() == 2**32 + 5
    r = d + 1
    assert r is not d and d.dtype() == 6


def test_construction(D):
    assert D(D(6)).dtype() == 6  # through __int__ in the conversion pass
    with pytest.raises(TypeError):
        D(6.5)
    d = D(6)
    assert d.device(7) is None and d.dtype() == 7


def test_hash(D):
    assert hash(D(6)) == hash(6)
    assert hash(D(-1)) == hash(2**64 - 1)
    assert {D(3): "x"}[D(3)] == "x"


def test_unconstructed_instance_is_refused(D):
    bare = D.__new__(D)
    for use in (bare.dtype, bare.to_string, lambda: bare.device(3), lambda: bare == D(1), lambda: bare == 1,
                lambda: D(1) == bare, lambda: bare < 2, lambda: bare + 1, lambda: hash(bare), lambda: int(bare),
                lambda: str(bare), bare.__getstate__):
        with pytest.raises(TypeError):
            use()
    bare.__setstate__((4,))  # constructing it through the pickle path still works
    assert bare.dtype() == 4 and bare == D(4)


def test_pickle(D):
    for d in (D(9), D(-1)):
        r = pickle.loads(pickle.dumps(d))
        assert r == d and str(r) == str(d)
        assert copy.deepcopy(d) == d
    assert D(9).__getstate__() == (9,)
    fresh = D.__new__(D)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        fresh.__setstate__((1, 2))
    with pytest.raises(TypeError):
        fresh.__setstate__([1])
    with pytest.raises(RuntimeError):
        fresh.__setstate__(("x",))
    fresh.__setstate__((9,))
    assert fresh == 9
    d = D(1)
    d.__setstate__((5,))  # an initialised object stays as it is
    assert d == 1
