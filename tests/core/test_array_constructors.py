"""Tensor(arr, dev, dtype): tensors built from numpy arrays, checked against
numpy through the buffer export (np.asarray)."""
import numpy as np
import pytest

from layout import row_major

# numpy element type -> dtype code
CODES = {
    np.bool_: 0, np.uint8: 1, np.int8: 2, np.int16: 3, np.int32: 4, np.int64: 5,
    np.float32: 6, np.float64: 7, np.complex64: 8, np.complex128: 9,
}
TYPES = list(CODES)
BF16 = 10


def values(dtype, shape, seed=0):
    """Values every dtype holds exactly: multiples of 1/4 in [0, 25)."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    q = rng.integers(0, 100, size=n)
    if dtype is np.bool_:
        v = q % 2 == 1
    elif np.issubdtype(dtype, np.integer):
        v = q
    elif np.issubdtype(dtype, np.complexfloating):
        v = q / 4 + 1j * rng.integers(0, 100, size=n) / 4
    else:
        v = q / 4
    return np.asarray(v).astype(dtype).reshape(shape)


# name -> (array maker over a dtype, whether the tensor keeps the array's strides)
LAYOUTS = {
    "0d": (lambda d: values(d, ()), True),
    "empty": (lambda d: values(d, (0, 3)), True),
    "1d": (lambda d: values(d, (7,)), True),
    "2d": (lambda d: values(d, (3, 4)), True),
    "3d": (lambda d: values(d, (2, 3, 4)), True),
    "4d": (lambda d: values(d, (2, 1, 3, 2)), True),
    "5d": (lambda d: values(d, (2, 2, 1, 3, 2)), True),
    "fortran": (lambda d: np.asfortranarray(values(d, (3, 4))), True),
    "transposed": (lambda d: values(d, (3, 4, 5)).transpose(2, 0, 1), True),
    "sliced": (lambda d: values(d, (6, 8))[1:5:2, ::3], False),
    "negative": (lambda d: values(d, (5, 6))[::-1, ::-2], False),
    "broadcast": (lambda d: np.broadcast_to(values(d, (1, 4)), (3, 4)), False),
}


def bf16_to_f32(t):
    """The float32 values of a bfloat16 tensor, read from its pickle state."""
    raw = np.frombuffer(t.__getstate__()[0], dtype=np.uint16)
    return (raw.astype(np.uint32) << 16).view(np.float32).reshape(t.shape)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", TYPES, ids=lambda d: d.__name__)
def test_round_trip(core, dtype, layout):
    make, keeps_strides = LAYOUTS[layout]
    a = make(dtype)
    t = core.Tensor(a)
    assert (t.dtype, t.device, t.shape, t.size) == (CODES[dtype], 0, list(a.shape), a.size)
    if keeps_strides:
        assert t.stride == [s // a.itemsize if n > 1 else r
                            for s, n, r in zip(a.strides, a.shape, row_major(a.shape))]
    else:
        assert t.stride == row_major(a.shape)
    back = np.asarray(t)
    assert back.dtype == a.dtype and back.shape == a.shape
    np.testing.assert_array_equal(back, a)
    assert not np.shares_memory(back, a)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("src", TYPES, ids=lambda d: d.__name__)
def test_requested_dtype(core, src, layout):
    a = LAYOUTS[layout][0](src)
    for dst, code in list(CODES.items()) + [(None, BF16)]:
        for dtype in (code, core.VUzedudDtype(code)):
            t = core.Tensor(a, 0, dtype)
            assert (t.dtype, t.shape, t.device) == (code, list(a.shape), 0)
            if dst is None:
                np.testing.assert_array_equal(bf16_to_f32(t), np.real(a).astype(np.float32))
            else:
                if dst is np.bool_:
                    want = a != 0
                elif np.iscomplexobj(a) and not np.iscomplexobj(dst()):
                    want = a.real.astype(dst)  # complex to real keeps the real part
                else:
                    want = a.astype(dst)
                np.testing.assert_array_equal(np.asarray(t), want)


def test_default_and_same_dtype_agree(core):
    a = values(np.float32, (2, 3))
    for dtype in (-1, 6, core.VUzedudDtype(-1), core.VUzedudDtype(6)):
        t = core.Tensor(a, 0, dtype)
        assert (t.dtype, t.stride) == (6, [3, 1])
        np.testing.assert_array_equal(np.asarray(t), a)


# Inputs that are not arrays of the ten types: numpy picks the element type,
# types outside the ten are widened, and what cannot be held exactly is refused.
CONVERSIONS = [
    ([1.5, 2.5], 7, np.array([1.5, 2.5])),
    ([1, 2], 5, np.array([1, 2])),
    ([True, False], 0, np.array([True, False])),
    ([[1, 2], [3, 4]], 5, np.array([[1, 2], [3, 4]])),
    (3, 5, np.array(3)),
    (2.5, 7, np.array(2.5)),
    (1 + 2j, 9, np.array(1 + 2j)),
    (np.float32(2.5), 6, np.array(2.5, np.float32)),
    (np.array([1.5, -2.25], np.float16), 6, np.array([1.5, -2.25], np.float32)),
    (np.array([0, 65535], np.uint16), 4, np.array([0, 65535], np.int32)),
    (np.array([0, 2**32 - 1], np.uint32), 5, np.array([0, 2**32 - 1], np.int64)),
    (np.array([1, -2], ">i4"), 4, np.array([1, -2], np.int32)),
    (np.array([1.5, 2], ">f8"), 7, np.array([1.5, 2.0])),
    (np.array([1, -2], np.intc), 4, np.array([1, -2], np.int32)),
    (np.array([1, -2], np.longlong), 5, np.array([1, -2], np.int64)),
]


@pytest.mark.parametrize("obj,code,want", CONVERSIONS, ids=[repr(c[0])[:30] for c in CONVERSIONS])
def test_conversions(core, obj, code, want):
    t = core.Tensor(obj)
    assert t.dtype == code
    back = np.asarray(t)
    assert back.dtype == want.dtype
    np.testing.assert_array_equal(back, want)


@pytest.mark.parametrize("obj,match", [
    (np.array([1], np.uint64), "uint64"),
    (np.array([None, 1]), "object"),
    (None, "object"),
    ("abc", "<U3"),
    (np.array(["2020-01-01"], "datetime64[D]"), "datetime64"),
    (np.array([1], np.longdouble), "float128|longdouble"),
])
def test_refused_element_types(core, obj, match):
    if isinstance(obj, np.ndarray) and obj.dtype == np.longdouble and np.longdouble == np.float64:
        pytest.skip("long double is float64 here")
    with pytest.raises(TypeError, match=match):
        core.Tensor(obj)


def test_ragged_input_reports_numpy_error(core):
    with pytest.raises(ValueError):
        core.Tensor([[1, 2], [3]])


@pytest.mark.parametrize("dtype", [11, -2, 100])
def test_unknown_dtype_code(core, dtype):
    msg = "UNKNOWN_SCALAR Not valid data type for VUzedud creation."
    for arr in (np.zeros(2, np.int8), np.zeros((0, 2)), np.zeros(1, np.float16)):
        for d in (dtype, core.VUzedudDtype(dtype)):
            with pytest.raises(RuntimeError) as e:
                core.Tensor(arr, 0, d)
            assert str(e.value) == msg


@pytest.mark.parametrize("dev,want", [(0, 0), (1, 1), (999, 0), (-5, 0), (2, 0)])
@pytest.mark.parametrize("dtype", TYPES, ids=lambda d: d.__name__)
def test_host_device_codes(core, dtype, dev, want):
    a = values(dtype, (2, 2))
    for requested in (-1, 7):
        t = core.Tensor(a, dev, requested)
        assert t.device == want
        assert np.asarray(t).shape == (2, 2)


def test_gpu_codes_without_gpu(core):
    a = values(np.float32, (2,))
    for requested in (-1, 7):
        with pytest.raises(RuntimeError, match="device 1003 .*no GPU support"):
            core.Tensor(a, 1003, requested)
    with pytest.raises(ValueError, match="invalid device code 1008"):
        core.Tensor(a, 1008)


def test_gpu_codes_with_simulated_gpu(core, simulated_gpu):
    a = values(np.float32, (2, 3))
    for requested, code in ((-1, 6), (7, 7)):
        t = core.Tensor(a, 1001, requested)
        assert (t.device, t.dtype, t.shape) == (1001, code, [2, 3])
        state = t.__getstate__()
        np.testing.assert_array_equal(np.frombuffer(state[0], dtype=np.float32 if code == 6 else np.float64),
                                      a.ravel())


def test_exact_pass_chooses_by_element_type(core):
    # A Python int dtype and a VUzedudDtype reach the same converter.
    a = np.arange(6, dtype=np.int8).reshape(2, 3)
    t = core.Tensor(a)
    assert (t.dtype, t.shape, t.stride, t.device) == (2, [2, 3], [3, 1], 0)
    assert np.asarray(t).tobytes() == a.tobytes()
    assert core.Tensor(arr=a, dev=0, dtype=core.VUzedudDtype(6)).dtype == 6
    assert core.Tensor(a, dtype=7).dtype == 7


@pytest.mark.parametrize("args", [
    (np.zeros(2), "x"),
    (np.zeros(2), 0, 1.5),
    (np.zeros(2), 0.0),
    (np.zeros(2), 0, 6, 1),
    (np.zeros(2), 0, None),
])
def test_incompatible_arguments(core, args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        core.Tensor(*args)


# Layouts no dense block describes, and elements that are not aligned: each
# with and without a cast. Their values must equal numpy's.
def odd_layouts():
    rec = np.zeros(5, dtype=[("a", "i1"), ("b", "<f8")])
    rec["b"] = np.arange(5) * 1.5
    raw = bytearray(8 * 6 + 1)
    unaligned = np.frombuffer(raw, dtype=np.float64, offset=1, count=6)
    unaligned[:] = np.arange(6) / 4
    return {
        "strides-not-multiple": rec["b"],
        "unaligned": unaligned,
        "unaligned-reversed": unaligned[::-1],
        "zero-stride": np.broadcast_to(np.float64(2.5), (3, 2)),
        "gap-and-negative": np.arange(24.0).reshape(4, 6)[::-2, 1::2],
    }


@pytest.mark.parametrize("name", list(odd_layouts()))
def test_odd_layouts(core, name):
    a = odd_layouts()[name]
    for requested, dst in ((-1, np.float64), (6, np.float32), (5, np.int64), (9, np.complex128)):
        t = core.Tensor(a, 0, requested)
        assert t.stride == row_major(a.shape)
        np.testing.assert_array_equal(np.asarray(t), a.astype(dst))


def test_read_only_input_and_copy(core):
    a = np.arange(4.0)
    a.flags.writeable = False
    t = core.Tensor(a)
    view = np.asarray(t)
    view[0] = 9
    assert a[0] == 0  # the tensor owns a copy
