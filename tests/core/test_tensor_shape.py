"""Fill, shape and view methods of Tensor against numpy: values over
contiguous and strided inputs, which results share memory, and the checks on
extents, strides and offsets that come from outside."""
import numpy as np
import pytest


def strided(core, a):
    """A non-contiguous Tensor holding the values of `a` (every other element
    of a wider buffer along the last axis)."""
    base = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    base[..., ::2] = a
    strides = [int(s) // a.itemsize for s in base.strides]
    strides[-1] = 2
    return core.Tensor(base).as_strided(list(a.shape), strides, 0), base


def shares(x, y):
    return np.shares_memory(np.asarray(x), np.asarray(y))


# fill_ value -> (tensor dtype, stored value). Values reach the kernel at full
# precision (a float64 tensor gets the exact double) and are cast to the dtype.
FILLS = [
    (True, np.int32, 1),
    (200, np.uint8, 200),
    (-1, np.uint8, 255),
    (300, np.int16, 300),
    (2**20, np.float32, 2.0**20),
    (2**40, np.int64, 2**40),
    (0.1, np.float64, 0.1),
    (0.1, np.float32, np.float32(0.1)),
    (1 + 2j, np.complex128, 1 + 2j),
    (1 + 2j, np.float64, 1.0),
    (np.float32(0.5), np.float64, 0.5),
    (np.bool_(True), np.float32, 1.0),
    (2.7, np.int32, 2),
    (-0.0, np.bool_, False),
]


@pytest.mark.parametrize("value, dtype, stored", FILLS, ids=[repr(f[0]) for f in FILLS])
def test_fill(core, value, dtype, stored):
    t = core.Tensor(np.zeros((2, 3), dtype))
    assert t.fill_(value) is None
    np.testing.assert_array_equal(np.asarray(t), np.full((2, 3), stored, dtype))


@pytest.mark.parametrize("value", [2**70, None, "1", [1], object()])
def test_fill_refuses(core, value):
    t = core.Tensor(np.zeros(3))
    with pytest.raises(TypeError):
        t.fill_(value)
    np.testing.assert_array_equal(np.asarray(t), np.zeros(3))


def test_fill_strided_view_touches_only_its_elements(core):
    t = core.Tensor(np.zeros((3, 4)))
    t.transpose().as_strided([2], [5], 1).fill_(7.0)  # elements 1 and 6
    want = np.zeros(12)
    want[[1, 6]] = 7
    np.testing.assert_array_equal(np.asarray(t).ravel(), want)


# (name, args, numpy reference); results are views exactly where numpy's are,
# except permute and clone, which always copy.
SHAPE_OPS = [
    ("swapaxis", (0, 2), lambda a: np.swapaxes(a, 0, 2)),
    ("swapaxis", (-1, 1), lambda a: np.swapaxes(a, -1, 1)),
    ("flatten", (), lambda a: a.reshape(-1)),
    ("flatten", (1,), lambda a: a.reshape(2, -1)),
    ("flatten", (0, 1), lambda a: a.reshape(6, 4)),
    ("transpose", ([1, 0, 2],), lambda a: np.transpose(a, (1, 0, 2))),
    ("transpose", ([2, -3, 1],), lambda a: np.transpose(a, (2, 0, 1))),
    ("transpose", (), lambda a: a.T),
    ("permute", ([2, 0, 1],), lambda a: np.transpose(a, (2, 0, 1))),
    ("reshape", ([4, 6],), lambda a: a.reshape(4, 6)),
    ("reshape", ([-1, 3, 2],), lambda a: a.reshape(-1, 3, 2)),
    ("reshape", ([24],), lambda a: a.reshape(24)),
    ("unsqueeze", (), lambda a: a[None]),
    ("unsqueeze", (-1,), lambda a: a[..., None]),
    ("unsqueeze", (2,), lambda a: a[:, :, None]),
    ("squeeze", (), lambda a: a),
    ("clone", (), lambda a: a),
]


@pytest.mark.parametrize("layout", ["contiguous", "strided", "transposed"])
@pytest.mark.parametrize("name, args, ref", SHAPE_OPS, ids=[f"{s[0]}{s[1]}" for s in SHAPE_OPS])
def test_shape_ops(core, layout, name, args, ref):
    a = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    if layout == "contiguous":
        t, mirror = core.Tensor(a), a.copy()
    elif layout == "strided":
        t, base = strided(core, a)
        mirror = base[..., ::2]
    else:
        t, mirror = core.Tensor(np.ascontiguousarray(a.T)).transpose(), np.ascontiguousarray(a.T).T
    r = getattr(t, name)(*args)
    np.testing.assert_array_equal(np.asarray(r), ref(a))
    expect_view = name not in ("permute", "clone") and np.shares_memory(ref(mirror), mirror)
    assert shares(r, t) == expect_view
    if expect_view:  # a write through the view shows in the source
        out = np.asarray(r)
        out[(-1,) * out.ndim] = -5
        assert np.asarray(t).min() == -5


def test_view_and_reshape_in_place(core):
    a = np.arange(24.0).reshape(2, 3, 4)
    t = core.Tensor(a)
    v = t.view([6, 4])
    assert shares(v, t) and v.shape == [6, 4]
    tt = t.transpose([1, 0, 2])  # (3, 2, 4): the last axis stays contiguous
    assert shares(tt.view([3, 2, 2, 2]), t)
    with pytest.raises(ValueError, match="reshape"):
        tt.view([6, 4])
    np.testing.assert_array_equal(np.asarray(tt.reshape([6, 4])), np.transpose(a, (1, 0, 2)).reshape(6, 4))
    for bad in ([5, 5], [-1, -1], [-2, 12], [2, -3, -4]):
        with pytest.raises(ValueError):
            t.view(bad)
        with pytest.raises(ValueError):
            t.reshape_(bad)
    assert t.shape == [2, 3, 4]
    assert t.reshape_([4, -1]) is None
    assert t.shape == [4, 6] and shares(t, v)
    # A layout that cannot be viewed: the tensor takes a copy.
    tt.reshape_([6, 4])
    assert tt.shape == [6, 4] and tt.is_contiguous() and not shares(tt, v)
    np.testing.assert_array_equal(np.asarray(tt), np.transpose(a, (1, 0, 2)).reshape(6, 4))


def test_as_strided(core):
    t = core.Tensor(np.arange(12.0))
    w = t.as_strided([3, 2], [4, 1], 1)
    np.testing.assert_array_equal(np.asarray(w), [[1, 2], [5, 6], [9, 10]])
    assert shares(w, t)
    # The offset counts from the start of the storage, also for views.
    np.testing.assert_array_equal(np.asarray(t.as_strided([6], [1], 6).as_strided([2], [1])), [0, 1])
    np.testing.assert_array_equal(np.asarray(t.as_strided([3], [-2], 11)), [11, 9, 7])
    np.testing.assert_array_equal(np.asarray(t.as_strided([2, 2], [0, 1])), [[0, 1], [0, 1]])


@pytest.mark.parametrize("shape, strides, offset, error", [
    ([13], [1], 0, IndexError),             # one element past the storage
    ([3, 2], [4, 1], 7, IndexError),        # last element at 13
    ([2], [-1], 0, IndexError),             # before the start
    ([2], [1], -1, ValueError),
    ([-1], [1], 0, ValueError),
    ([2, 2], [1], 0, ValueError),           # strides of the wrong length
    ([2**62, 4], [4, 1], 0, ValueError),    # too many elements
    ([2, 2**40], [2**62, 1], 0, IndexError),
    ([2**63], [1], 0, TypeError),           # does not fit 64 bits
])
def test_as_strided_checks(core, shape, strides, offset, error):
    t = core.Tensor(np.arange(12.0))
    with pytest.raises(error):
        t.as_strided(shape, strides, offset)


def test_squeeze(core):
    a = np.zeros((3, 1, 4, 1))
    t = core.Tensor(a)
    assert t.squeeze().shape == [3, 4]
    assert t.squeeze(1).shape == [3, 4, 1]
    assert t.squeeze(axis=-1).shape == [3, 1, 4]
    assert t.squeeze([1, 3]).shape == [3, 4]
    assert t.squeeze(axis=[1]).shape == [3, 4, 1]
    assert t.squeeze(0).shape == [3, 1, 4, 1]  # extent 3: stays
    assert shares(t.squeeze(), t)
    with pytest.raises(IndexError):
        t.squeeze(4)
    with pytest.raises(ValueError):
        t.squeeze([1, 1])
    with pytest.raises(IndexError):
        t.unsqueeze(5)


@pytest.mark.parametrize("k", range(-4, 5))
@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_triangles(core, k, layout):
    a = np.arange(1, 2 * 3 * 4 + 1, dtype=np.int16).reshape(2, 3, 4)
    t = core.Tensor(a) if layout == "contiguous" else strided(core, a)[0]
    np.testing.assert_array_equal(np.asarray(t.triu(k)), np.triu(a, k))
    np.testing.assert_array_equal(np.asarray(t.tril(axis=k)), np.tril(a, k))
    assert not shares(t.triu(k), t)


def test_triangle_defaults_and_errors(core):
    a = np.arange(9.0).reshape(3, 3)
    t = core.Tensor(a)
    np.testing.assert_array_equal(np.asarray(t.triu()), np.triu(a))
    np.testing.assert_array_equal(np.asarray(t.tril()), np.tril(a))
    with pytest.raises(ValueError):
        core.Tensor(np.arange(3.0)).triu()


@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.complex64])
@pytest.mark.parametrize("k", [-3, -1, 0, 1, 2, 4])
def test_trace(core, dtype, k):
    a = np.arange(12).reshape(3, 4).astype(dtype)
    for t, ref in ((core.Tensor(a), a), (core.Tensor(a).transpose(), a.T)):
        got = np.asarray(t.trace(k))
        assert got.shape == ()
        assert got == np.trace(ref, offset=k)
    g = np.asarray(core.Tensor.trace_grad(core.Tensor(np.array(2.5, np.float32)), [3, 4], k))
    want = np.zeros((3, 4), np.float32)
    rows = np.arange(3)
    cols = rows + k
    keep = (cols >= 0) & (cols < 4)
    want[rows[keep], cols[keep]] = 2.5
    np.testing.assert_array_equal(g, want)


def test_trace_errors(core):
    t = core.Tensor(np.eye(3))
    with pytest.raises(TypeError):
        t.trace()
    with pytest.raises(ValueError):
        core.Tensor(np.zeros((2, 2, 2))).trace(0)
    with pytest.raises(ValueError):
        core.Tensor.trace_grad(core.Tensor(np.ones(2)), [3, 3], 0)
    with pytest.raises(ValueError):
        core.Tensor.trace_grad(core.Tensor(np.ones(1)), [3], 0)
    with pytest.raises(TypeError):
        core.Tensor.trace_grad(None, [3, 3], 0)


@pytest.mark.parametrize("a", [
    np.array([[0, 1.5, 0], [-2, 0, np.nan]]),
    np.array([[True, False], [False, True]]).T,
    np.array([0j, 1j, 0, 2]),
    np.array(3),
    np.array(0),
    np.zeros((2, 0)),
], ids=["float", "bool-transposed", "complex", "0d", "0d-zero", "empty"])
def test_nonzero(core, a):
    got = np.asarray(core.Tensor(a).nonzero())
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, np.argwhere(a))
    assert got.shape == (np.count_nonzero(a), a.ndim)


def test_clone(core):
    a = np.arange(6.0).reshape(2, 3)
    t, _ = strided(core, a)
    c = t.clone()
    assert c.is_contiguous() and not shares(c, t)
    np.testing.assert_array_equal(np.asarray(c), a)


def test_registration_order(core):
    """The reduction, shape and logic groups appear on the class in their
    registration order, clone between argsort and the random fills."""
    names = list(core.Tensor.__dict__)
    order = ("max argmax min argmin sum l2_norm l2_norm_grad flip mean median std var "
             "fill_ swapaxis flatten transpose permute reshape view as_strided reshape_ squeeze unsqueeze "
             "triu tril trace trace_grad nonzero "
             "bool_mask_select bool_mask_select_set all any is_nonzero isfinite isinf isnan isneginf isposinf "
             "bitwise_and logical_and logical_or logical_not logical_xor greater greater_equal less less_equal "
             "equal not_equal sort argsort clone fill_rand_uniform_withbound_ fill_rand_uniform_ "
             "fill_rand_signed_uniform_ fill_rand_normal_ fill_rand_binary_").split()
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert core.Tensor.trace_grad.__doc__ and isinstance(core.Tensor.__dict__["trace_grad"], staticmethod)
