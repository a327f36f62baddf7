"""Pickling of Tensor: the state tuple, round trips through pickle and the copy
module, and the refusal of malformed states before anything is allocated."""
import copy
import pickle

import numpy as np
import pytest

from layout import row_major

TYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64,
         np.float32, np.float64, np.complex64, np.complex128]

LAYOUTS = {
    "row-major": lambda d: (np.arange(12) % 5).astype(d).reshape(3, 4),
    "column-major": lambda d: np.asfortranarray((np.arange(12) % 5).astype(d).reshape(3, 4)),
    "empty": lambda d: np.zeros((0, 3), d),
    "0d": lambda d: np.array(3, d),
}
ROUND_TRIPS = {
    "pickle": lambda t: pickle.loads(pickle.dumps(t)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", TYPES, ids=lambda d: d.__name__)
def test_round_trip(core, dtype, layout, how):
    a = LAYOUTS[layout](dtype)
    t = core.Tensor(a)
    r = ROUND_TRIPS[how](t)
    assert r is not t
    assert (r.shape, r.stride, r.dtype, r.device) == (t.shape, row_major(a.shape), t.dtype, 0)
    back = np.asarray(r)
    np.testing.assert_array_equal(back, a)
    if a.size:
        back.flat[0] = 0 if a.flat[0] else 1  # the copy has memory of its own
        assert np.asarray(t).flat[0] == a.flat[0]


def test_state_of_a_transposed_tensor(core):
    a = np.arange(6, dtype=np.int16).reshape(2, 3).T
    t = core.Tensor(a)
    assert t.stride == [1, 3]
    raw, shape, strides, dtype, device = t.__getstate__()
    assert (raw, shape, strides, device) == (a.tobytes(order="C"), [3, 2], [2, 1], 0)
    assert type(dtype) is core.VUzedudDtype and dtype == 3


def test_bfloat16_and_pinned_round_trip(core):
    t = core.Tensor(np.array([1.5, -2.0, 3.25], np.float32), 1, 10)
    assert (t.dtype, t.device) == (10, 1)
    r = pickle.loads(pickle.dumps(t))
    assert (r.dtype, r.device) == (10, 1)
    assert r.__getstate__()[0] == t.__getstate__()[0] == np.array([1.5, -2.0, 3.25], np.float32).view(
        np.uint16)[1::2].tobytes()


def test_gpu_round_trip_with_simulated_gpu(core, simulated_gpu):
    a = np.arange(6.0).reshape(2, 3)
    t = core.Tensor(a, 1001)
    state = t.__getstate__()
    assert state[4] == 1001 and state[0] == a.tobytes()
    r = pickle.loads(pickle.dumps(t))
    assert (r.device, r.shape, r.stride) == (1001, [2, 3], [3, 1])
    np.testing.assert_array_equal(np.frombuffer(r.__getstate__()[0]), a.ravel())


def test_gpu_state_without_gpu(core):
    state = (np.zeros(2).tobytes(), [2], [1], core.VUzedudDtype(7), 1000)
    with pytest.raises(RuntimeError, match="no GPU support"):
        core.Tensor.__new__(core.Tensor).__setstate__(state)


def test_setstate_on_a_live_tensor_changes_nothing(core):
    t = core.Tensor(np.arange(3.0))
    assert t.__setstate__((b"", [0], [1], core.VUzedudDtype(6), 0)) is None
    assert t.__setstate__(("bad",)) is None
    np.testing.assert_array_equal(np.asarray(t), [0.0, 1.0, 2.0])


def good(D):
    return (np.arange(6, dtype=np.float32).tobytes(), [2, 3], [3, 1], D(6), 0)


def with_item(index, value):
    """A good state with one item replaced; `value` may depend on VUzedudDtype."""
    def make(D):
        s = list(good(D))
        s[index] = value(D) if callable(value) else value
        return tuple(s)
    return make


INVALID = "^Invalid state!$"
# name -> (state maker over VUzedudDtype, error, message pattern)
BAD_STATES = {
    "four items": (lambda D: good(D)[:4], RuntimeError, INVALID),
    "six items": (lambda D: good(D) + (0,), RuntimeError, INVALID),
    "a list": (lambda D: list(good(D)), TypeError, "incompatible"),
    "str bytes": (with_item(0, "abc"), TypeError, "^Object of type 'str' is not an instance of 'bytes'$"),
    "shape not a list": (with_item(1, "ab"), RuntimeError, "cast"),
    "strides not ints": (with_item(2, [1.5, 1]), RuntimeError, "cast"),
    "dtype None": (with_item(3, None), TypeError, "incompatible"),
    "dtype int": (with_item(3, 6), RuntimeError, "cast"),
    "device str": (with_item(4, "cpu"), RuntimeError, "cast"),
    "dtype 11": (with_item(3, lambda D: D(11)), RuntimeError, INVALID),
    "dtype -1": (with_item(3, lambda D: D(-1)), RuntimeError, INVALID),
    "negative extents": (with_item(1, [-2, -3]), RuntimeError, INVALID),
    "strides of another layout": (with_item(2, [1, 2]), RuntimeError, INVALID),
    "strides too short": (with_item(2, [1]), RuntimeError, INVALID),
    "bytes too short": (with_item(0, b"\0" * 23), RuntimeError, INVALID),
    "bytes too long": (with_item(0, b"\0" * 25), RuntimeError, INVALID),
    "overflowing shape": (lambda D: (b"", [2**62, 2**62], [2**62, 1], D(6), 0), RuntimeError, INVALID),
    "device 2": (with_item(4, 2), RuntimeError, INVALID),
    "device 999": (with_item(4, 999), RuntimeError, INVALID),
    "device -1": (with_item(4, -1), RuntimeError, INVALID),
    "device 1008": (with_item(4, 1008), RuntimeError, INVALID),
}


@pytest.mark.parametrize("case", BAD_STATES)
def test_malformed_states(core, case):
    make, error, match = BAD_STATES[case]
    fresh = core.Tensor.__new__(core.Tensor)
    with pytest.raises(error, match=match):
        fresh.__setstate__(make(core.VUzedudDtype))


def test_good_state_restores(core):
    fresh = core.Tensor.__new__(core.Tensor)
    assert fresh.__setstate__(good(core.VUzedudDtype)) is None
    np.testing.assert_array_equal(np.asarray(fresh), np.arange(6, dtype=np.float32).reshape(2, 3))
