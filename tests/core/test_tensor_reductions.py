"""Tensor reductions against numpy: every op over dtypes, axis lists and
memory layouts; NaN, ties and empty reductions; the overload rules of the
bindings."""
import numpy as np
import pytest

# numpy warns about the NaN it returns for a variance of one element.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

DTYPES = [np.float32, np.float64, np.int32, np.int64, np.uint8, np.int8, np.int16, np.bool_,
          np.complex64, np.complex128]

# (shape, axes, keepdims); an empty axis list reduces every axis.
AXES = [
    ((5,), [0], False),
    ((3, 4), [1], False),
    ((3, 4), [0], True),
    ((3, 4), [-1, 0], False),
    ((2, 3, 4), [0, 2], False),
    ((2, 3, 4), [2, 0], True),
    ((2, 3, 4), [-2], False),
    ((2, 3, 4), [], False),
    ((2, 3, 4), [], True),
    ((4, 1, 3), [1], False),
    ((33, 70), [0], False),
    ((3, 40000), [1], False),
]

LAYOUTS = ["contiguous", "transposed", "strided"]


def values(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.random(shape) < 0.4
    if np.issubdtype(dtype, np.complexfloating):
        return (rng.integers(-9, 10, shape) + 1j * rng.integers(-9, 10, shape)).astype(dtype)
    if np.issubdtype(dtype, np.unsignedinteger):
        return rng.integers(0, 20, shape).astype(dtype)
    if np.issubdtype(dtype, np.integer):
        return rng.integers(-20, 20, shape).astype(dtype)
    # Quarter steps: ties are common and float32 sums are exact.
    return (rng.integers(-40, 40, shape) / 4).astype(dtype)


def tensor(core, a, layout):
    """A Tensor holding the values of `a` in the given memory layout."""
    if layout == "contiguous" or a.ndim < 2:
        return core.Tensor(a)
    if layout == "transposed":
        return core.Tensor(np.ascontiguousarray(a.T)).transpose()
    base = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    base[..., ::2] = a
    strides = [int(s) // a.itemsize for s in base.strides]
    strides[-1] = 2
    return core.Tensor(base).as_strided(list(a.shape), strides, 0)


def np_axes(axes, ndim):
    return None if not axes else tuple(ax % ndim for ax in axes)


def move_reduced_last(a, axes):
    """a with the reduced axes flattened into the last one (C order)."""
    axes = sorted(np_axes(axes, a.ndim) or range(a.ndim))
    kept = [d for d in range(a.ndim) if d not in axes]
    moved = np.transpose(a, kept + axes)
    return moved.reshape(moved.shape[:len(kept)] + (-1,)), kept


def arg_reference(a, axes, keepdims, fn):
    flat, kept = move_reduced_last(a, axes)
    r = fn(flat, axis=-1)
    if keepdims:
        r = r.reshape([a.shape[d] if d in kept else 1 for d in range(a.ndim)])
    return r


def lower_median(a, axes, keepdims):
    def med(flat, axis):
        n = flat.shape[-1]
        s = np.sort(flat, axis=-1)[..., (n - 1) // 2]
        return np.where(np.isnan(flat).any(axis=-1), np.nan, s) if flat.dtype.kind == "f" else s
    return arg_reference(a, axes, keepdims, med)


def reference(op, a, axes, keepdims):
    ax = np_axes(axes, a.ndim)
    wide = a.astype(np.complex128 if a.dtype.kind == "c" else np.float64)
    if op == "sum":
        return np.sum(wide, axis=ax, keepdims=keepdims)
    if op == "mean":
        return np.mean(wide, axis=ax, keepdims=keepdims)
    if op in ("max", "min"):
        return getattr(np, op)(a, axis=ax, keepdims=keepdims)
    if op in ("argmax", "argmin"):
        return arg_reference(a, axes, keepdims, getattr(np, op))
    if op == "median":
        return lower_median(a, axes, keepdims)
    if op in ("var", "std"):
        return getattr(np, op)(wide, axis=ax, keepdims=keepdims, ddof=1)
    raise AssertionError(op)


def result_dtype(op, dtype):
    kind = np.dtype(dtype).kind
    if op == "sum":
        return np.int64 if kind in "biu" else dtype
    if op == "mean":
        return np.float32 if kind in "biu" else dtype
    if op in ("var", "std"):
        return {np.complex64: np.float32, np.complex128: np.float64, np.float64: np.float64}.get(dtype, np.float32)
    if op in ("argmax", "argmin"):
        return np.int64
    return dtype


def call(t, op, axes, keepdims):
    if op in ("var", "std"):
        return getattr(t, op)(axes, keepdims, True)
    return getattr(t, op)(axes, keepdims)


ORDERED_OPS = ["max", "min", "argmax", "argmin", "median"]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("op", ["sum", "mean", "var", "std"] + ORDERED_OPS)
def test_axis_reductions(core, op, dtype):
    if op in ORDERED_OPS and np.dtype(dtype).kind == "c":
        t = core.Tensor(values(dtype, (2, 3)))
        with pytest.raises(TypeError, match="complex"):
            getattr(t, op)([0], False)
        return
    for shape, axes, keepdims in AXES:
        a = values(dtype, shape)
        for layout in LAYOUTS:
            t = tensor(core, a, layout)
            got = np.asarray(call(t, op, axes, keepdims))
            want = reference(op, a, axes, keepdims)
            where = f"{op} {np.dtype(dtype).name} {shape} {axes} keepdims={keepdims} {layout}"
            assert got.dtype == np.dtype(result_dtype(op, dtype)), where
            assert got.shape == np.shape(want), where
            tol = 1e-12 if got.dtype in (np.float64, np.complex128) else 2e-6
            np.testing.assert_allclose(got, want, rtol=tol, atol=tol, err_msg=where)
            np.testing.assert_array_equal(np.asarray(t), a)  # the source is unchanged


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.uint8, np.bool_, np.complex64])
def test_whole_tensor_forms(core, dtype):
    a = values(dtype, (3, 5, 4), seed=3)
    t = tensor(core, a, "transposed")
    wide = a.astype(np.complex128 if a.dtype.kind == "c" else np.float64)
    checks = {
        "sum": (t.sum(), wide.sum()),
        "mean": (t.mean(), wide.mean()),
        "var": (t.var(), wide.var(ddof=1)),
        "std": (t.std(), wide.std(ddof=1)),
        "var biased": (t.var(False), wide.var()),
        "std biased": (t.std(unbiased=False), wide.std()),
        "l2_norm": (t.l2_norm(), np.sqrt(np.sum(np.abs(wide) ** 2))),
    }
    if a.dtype.kind != "c":
        checks.update({"max": (t.max(), a.max()), "min": (t.min(), a.min()),
                       "median": (t.median(), np.sort(a, axis=None)[(a.size - 1) // 2])})
        assert t.argmax() == int(np.argmax(a)) and type(t.argmax()) is int
        assert t.argmin() == int(np.argmin(a)) and type(t.argmin()) is int
    for name, (got, want) in checks.items():
        got = np.asarray(got)
        assert got.shape == (), name
        np.testing.assert_allclose(got, want, rtol=2e-6, err_msg=name)


NAN = np.nan
NAN_CASES = [
    # (values, axis, max, min, argmax, argmin, median)
    ([1.0, NAN, 3.0, NAN], [0], NAN, NAN, 1, 1, NAN),
    ([2.0, 5.0, 5.0, -1.0, -1.0], [0], 5.0, -1.0, 1, 3, 2.0),
    ([[4.0, 1.0, 3.0, 2.0]], [1], [4.0], [1.0], [0], [1], [2.0]),  # even count: lower middle
    ([-np.inf, np.inf, 0.0], [0], np.inf, -np.inf, 1, 0, 0.0),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("case", NAN_CASES, ids=range(len(NAN_CASES)))
def test_nan_ties_and_even_median(core, dtype, case):
    vals, axis, mx, mn, amx, amn, med = case
    t = core.Tensor(np.array(vals, dtype))
    for op, want in (("max", mx), ("min", mn), ("argmax", amx), ("argmin", amn), ("median", med)):
        np.testing.assert_array_equal(np.asarray(getattr(t, op)(axis, False)), np.array(want), err_msg=op)


def test_empty_reductions(core):
    t = core.Tensor(np.zeros((0, 3), np.float32))
    np.testing.assert_array_equal(np.asarray(t.sum([0], False)), np.zeros(3, np.float32))
    assert np.isnan(np.asarray(t.mean()))
    assert np.isnan(np.asarray(t.var()))
    for op in ("max", "min", "argmax", "argmin", "median"):
        with pytest.raises(ValueError, match="zero elements"):
            getattr(t, op)([0], False)
        assert np.asarray(getattr(t, op)([1], False)).shape == (0,)  # nothing to reduce into
    # n - 1 == 0: the unbiased variance of one element is NaN.
    assert np.isnan(np.asarray(core.Tensor(np.ones(1)).var()))
    assert np.asarray(core.Tensor(np.ones(1)).var(False)) == 0.0


def test_zero_dim_tensor(core):
    t = core.Tensor(np.array(2.5))
    for axes in ([], [0], [-1]):
        assert np.asarray(t.sum(axes, False)) == 2.5
        assert np.asarray(t.max(axes, True)).shape == ()
    with pytest.raises(IndexError):
        t.sum([1], False)


@pytest.mark.parametrize("bad, error", [([2], IndexError), ([-3], IndexError), ([0, -2], ValueError),
                                        ([1, 1], ValueError), ([2**31], TypeError), (["0"], TypeError)])
def test_bad_axes(core, bad, error):
    t = core.Tensor(np.zeros((2, 3)))
    for op in ("sum", "max", "mean", "argmin", "median", "var"):
        with pytest.raises(error):
            getattr(t, op)(bad, False)


def test_overload_rules(core):
    a = values(np.float64, (3, 4), seed=5)
    t = core.Tensor(a)
    for op in ("max", "sum"):  # keepdims is required for these two
        with pytest.raises(TypeError):
            getattr(t, op)([0])
    for op in ("min", "argmin", "argmax", "mean", "median"):
        assert np.asarray(getattr(t, op)([1])).shape == (3,)
    assert np.asarray(t.mean(axis=[1], keepdims=True)).shape == (3, 1)
    assert isinstance(t.argmax([0]), core.Tensor)
    # std/var: an integer first argument is taken as `unbiased` by the
    # whole-tensor form.
    np.testing.assert_allclose(np.asarray(t.std(0)), a.std())
    np.testing.assert_allclose(np.asarray(t.std(1)), a.std(ddof=1))
    np.testing.assert_allclose(np.asarray(t.std([0])), a.std(axis=0, ddof=1))
    np.testing.assert_allclose(np.asarray(t.var([0, 1], True, False)), a.var(keepdims=True))
    np.testing.assert_allclose(np.asarray(t.var(axis=[1], unbiased=False)), a.var(axis=1))
    with pytest.raises(TypeError):
        t.flip(0)
    with pytest.raises(TypeError):
        t.l2_norm([0])
    assert t.sum() is not t.sum()


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.complex128])
@pytest.mark.parametrize("axis, keepdims", [(0, False), (1, True), (-1, False)])
def test_l2_norm_and_gradient(core, dtype, axis, keepdims):
    a = values(dtype, (3, 4), seed=7)
    a[0] = 0  # a zero norm along axis 1
    t = tensor(core, a, "transposed")
    result = t.l2_norm(axis, keepdims)
    assert isinstance(result, list) and len(result) == 2
    norm, squares = (np.asarray(r) for r in result)
    wide = np.abs(a.astype(np.complex128))
    want_sq = np.sum(wide ** 2, axis=axis, keepdims=keepdims)
    np.testing.assert_allclose(squares, want_sq, rtol=1e-6)
    np.testing.assert_allclose(norm, np.sqrt(want_sq), rtol=1e-6)
    real = {np.complex128: np.float64, np.float64: np.float64}.get(dtype, np.float32)
    assert norm.dtype == real and squares.dtype == real

    g = values(np.float64 if dtype != np.float32 else np.float32, norm.shape, seed=8)
    grad = np.asarray(t.l2_norm_grad(core.Tensor(g), result[1], axis))
    n = np.sqrt(want_sq) if keepdims else np.expand_dims(np.sqrt(want_sq), axis)
    gk = g if keepdims else np.expand_dims(g, axis)
    with np.errstate(invalid="ignore", divide="ignore"):
        want = np.where(n > 0, gk * a / n, 0)
    np.testing.assert_allclose(grad, want, rtol=1e-5, atol=1e-6)


def test_l2_norm_grad_checks(core):
    t = core.Tensor(np.ones((3, 4)))
    norm, squares = t.l2_norm(1)
    with pytest.raises(ValueError, match="shape"):
        t.l2_norm_grad(core.Tensor(np.ones(4)), squares, 1)
    with pytest.raises(TypeError):
        t.l2_norm_grad(None, squares, 1)
    with pytest.raises(TypeError):
        t.l2_norm_grad(norm, squares)
    with pytest.raises(IndexError):
        t.l2_norm_grad(norm, squares, 2)


@pytest.mark.parametrize("axes", [[0], [1], [-1, 0], [], [2]])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_flip(core, axes, layout):
    a = values(np.int32, (2, 3, 4), seed=2)
    t = tensor(core, a, layout)
    f = t.flip(axes)
    np.testing.assert_array_equal(np.asarray(f), np.flip(a, axis=tuple(axes)) if axes else a)
    assert not np.shares_memory(np.asarray(f), np.asarray(t))
    with pytest.raises(ValueError):
        t.flip([0, 0])
    with pytest.raises(IndexError):
        t.flip([3])


def test_large_reductions_against_numpy(core):
    """Sizes that split one reduction over threads, and long column sums."""
    rng = np.random.default_rng(11)
    a = rng.standard_normal((7, 300001)).astype(np.float32)
    t = core.Tensor(a)
    wide = a.astype(np.float64)
    np.testing.assert_allclose(np.asarray(t.sum()), wide.sum(), rtol=1e-5)
    np.testing.assert_allclose(np.asarray(t.sum([1], False)), wide.sum(axis=1), rtol=1e-5, atol=1e-2)
    np.testing.assert_allclose(np.asarray(t.var()), wide.var(ddof=1), rtol=1e-5)
    assert t.argmax() == int(np.argmax(a))
    np.testing.assert_array_equal(np.asarray(t.max([1], False)), a.max(axis=1))
    b = rng.standard_normal((200003, 9))
    np.testing.assert_allclose(np.asarray(core.Tensor(b).mean([0], False)), b.mean(axis=0), rtol=1e-10, atol=1e-14)
    np.testing.assert_array_equal(np.asarray(core.Tensor(b).argmin([0], False)), b.argmin(axis=0))
