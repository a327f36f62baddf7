"""Masks, truth and element tests, bitwise and logical operations,
comparisons with broadcasting, and sort/argsort with ties and NaN, against
numpy."""
import math

import numpy as np
import pytest

NAN, INF = np.nan, np.inf


def T(core, a):
    return core.Tensor(np.asarray(a))


# ---- masks -------------------------------------------------------------------

MASK_CASES = [
    # (values, mask); the mask broadcasts to the values' shape
    (np.arange(6.0).reshape(2, 3), np.array([[True, False, True], [False, False, True]])),
    (np.arange(6, dtype=np.int16).reshape(2, 3), np.array([True, False, True])),
    (np.arange(12, dtype=np.complex64).reshape(3, 4).T, np.ones((4, 3), bool)),
    (np.arange(4.0), np.zeros(4, bool)),
]


@pytest.mark.parametrize("a, m", MASK_CASES, ids=range(len(MASK_CASES)))
def test_mask_select_and_set(core, a, m):
    t = T(core, a)
    full = np.broadcast_to(m, a.shape)
    np.testing.assert_array_equal(np.asarray(t.bool_mask_select(T(core, m))), a[full])
    values = np.arange(100, 100 + full.sum()).astype(a.dtype)
    assert t.bool_mask_select_set(T(core, m), T(core, values)) is None
    want = a.copy()
    want[full] = values
    np.testing.assert_array_equal(np.asarray(t), want)
    t.bool_mask_select_set(T(core, m), T(core, np.array(-1.0)))  # one value for all
    want[full] = -1
    np.testing.assert_array_equal(np.asarray(t), want)


def test_mask_set_through_strided_view(core):
    base = np.zeros((3, 4))
    t = T(core, base)
    view = t.transpose()  # (4, 3)
    m = np.zeros((4, 3), bool)
    m[[0, 3], [2, 1]] = True
    view.bool_mask_select_set(T(core, m), T(core, [7.0, 8.0]))
    want = np.zeros((3, 4))
    want[2, 0], want[1, 3] = 7, 8
    np.testing.assert_array_equal(np.asarray(t), want)


@pytest.mark.parametrize("mask, values, error, select_too", [
    (np.array([True, False, True]), [1.0, 2.0, 3.0], ValueError, False),  # more values than selected
    (np.array([True, True, True]), [1.0, 2.0], ValueError, False),        # fewer
    (np.array([1, 0, 1]), [1.0, 2.0], TypeError, True),                  # not a bool mask
    (np.array([True, False]), [1.0], ValueError, True),                  # does not broadcast
    (np.ones((2, 2, 3), bool), [1.0], ValueError, True),                 # more dims than the tensor
])
def test_mask_checks(core, mask, values, error, select_too):
    t = T(core, np.zeros((2, 3)))
    with pytest.raises(error):
        t.bool_mask_select_set(T(core, mask), T(core, values))
    np.testing.assert_array_equal(np.asarray(t), np.zeros((2, 3)))
    if select_too:
        with pytest.raises(error):
            t.bool_mask_select(T(core, mask))


def test_mask_arguments_are_positional(core):
    t = T(core, np.arange(3.0))
    m = T(core, np.array([True, False, True]))
    with pytest.raises(TypeError):
        t.bool_mask_select(mask=m)
    with pytest.raises(TypeError):
        t.bool_mask_select(None)
    with pytest.raises(TypeError):
        t.bool_mask_select_set(m, 1.0)


# ---- truth and element tests ----------------------------------------------------

TRUTH = [np.array([1, 2, 3]), np.array([1.0, 0.0]), np.array([NAN]), np.zeros(0), np.array(0j),
         np.array([0j, 1e-300j]), np.array([[True], [False]]), np.array(7, np.uint8)]


@pytest.mark.parametrize("a", TRUTH, ids=range(len(TRUTH)))
def test_all_any(core, a):
    t = T(core, a)
    assert t.all() is bool(np.all(a))
    assert t.any() is bool(np.any(a))
    assert t.is_nonzero() is t.any()


ELEMENTS = np.array([0.0, -1.5, NAN, INF, -INF, 1e300])


@pytest.mark.parametrize("a", [ELEMENTS, np.array([0.0, -1.5, NAN, INF, -INF, 3e38], np.float32), np.array([0, -3, 7], np.int32),
                               np.array([True, False]),
                               np.array([1 + 1j, complex(NAN, 0), complex(0, INF), complex(INF, NAN)])],
                         ids=["f64", "f32", "i32", "bool", "c128"])
def test_element_tests(core, a):
    t = T(core, a)
    for name, ref in (("isfinite", np.isfinite), ("isinf", np.isinf), ("isnan", np.isnan)):
        got = np.asarray(getattr(t, name)())
        assert got.dtype == np.bool_
        np.testing.assert_array_equal(got, ref(a), err_msg=name)
    for name, ref in (("isneginf", np.isneginf), ("isposinf", np.isposinf)):
        if a.dtype.kind == "c":
            with pytest.raises(TypeError):
                getattr(t, name)()
        else:
            np.testing.assert_array_equal(np.asarray(getattr(t, name)()), ref(a), err_msg=name)


# ---- logic and comparisons ---------------------------------------------------------

PAIRS = [
    # (a, b): broadcasting shapes and mixed dtypes
    (np.array([[1.0], [NAN], [-2.0]]), np.array([1, 0, -2], np.int32)),
    (np.array([255, 0, 7], np.uint8), np.array([-1, 0, 8], np.int8)),
    (np.arange(6, dtype=np.int64).reshape(2, 3), np.array(3, np.int16)),
    (np.array([True, False]), np.array([[True], [False]])),
    (np.array([0.5, -0.0, INF], np.float32), np.array([0.5, 0.0, INF])),
]

COMPARISONS = {"greater": np.greater, "greater_equal": np.greater_equal, "less": np.less,
               "less_equal": np.less_equal, "equal": np.equal, "not_equal": np.not_equal}
LOGIC = {"logical_and": np.logical_and, "logical_or": np.logical_or, "logical_xor": np.logical_xor}


@pytest.mark.parametrize("a, b", PAIRS, ids=range(len(PAIRS)))
@pytest.mark.parametrize("name", list(COMPARISONS) + list(LOGIC))
def test_comparisons_and_logic(core, name, a, b):
    ref = COMPARISONS.get(name) or LOGIC[name]
    for x, y in ((a, b), (b, a)):
        got = np.asarray(getattr(T(core, x), name)(T(core, y)))
        assert got.dtype == np.bool_
        np.testing.assert_array_equal(got, ref(x, y), err_msg=f"{name}({x}, {y})")


def test_complex_comparisons(core):
    a = np.array([1 + 2j, 3 - 1j, NAN + 0j], np.complex64)
    b = np.array([1 + 2j, 3 + 1j, NAN + 0j])
    np.testing.assert_array_equal(np.asarray(T(core, a).equal(T(core, b))), a == b)
    np.testing.assert_array_equal(np.asarray(T(core, a).not_equal(A=T(core, b))), a != b)
    np.testing.assert_array_equal(np.asarray(T(core, a).logical_and(T(core, b))), np.logical_and(a, b))
    for name in ("greater", "greater_equal", "less", "less_equal"):
        with pytest.raises(TypeError, match="complex"):
            getattr(T(core, a), name)(T(core, b))
        with pytest.raises(TypeError, match="complex"):
            getattr(T(core, a.real), name)(T(core, b))  # promotes to complex


def test_logical_not_and_bitwise_and(core):
    a = np.array([0, 3, -6, 127], np.int8)
    np.testing.assert_array_equal(np.asarray(T(core, a).logical_not()), np.logical_not(a))
    np.testing.assert_array_equal(np.asarray(T(core, np.array([0j, 1j])).logical_not()), [True, False])
    for x, y in ((a, np.array([[1], [6]], np.int16)), (np.array([True, False]), np.array([True, True])),
                 (np.array([200, 15], np.uint8), np.array(-1, np.int32))):
        got = np.asarray(T(core, x).bitwise_and(T(core, y)))
        want = np.bitwise_and(x, y)
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
    with pytest.raises(TypeError):
        T(core, np.ones(2)).bitwise_and(T(core, np.ones(2, np.int32)))


def test_binary_argument_rules(core):
    t = T(core, np.arange(3.0))
    assert np.asarray(t.greater(A=T(core, np.array(1.0)))).tolist() == [False, False, True]
    for bad in (1, 1.0, None, [1.0, 2.0, 3.0]):
        with pytest.raises(TypeError):
            t.greater(bad)
    with pytest.raises(ValueError):
        t.equal(T(core, np.zeros(2)))


# ---- sorting ----------------------------------------------------------------------


def stable_order(row, descending):
    """Reference argsort: stable, NaN last ascending and first descending."""
    def key(i):
        v = row[i]
        if isinstance(v, float) and math.isnan(v):
            return (1, 0) if not descending else (0, 0)
        return (0, v) if not descending else (1, -v)
    return sorted(range(len(row)), key=key)


def ref_argsort(a, axis, descending):
    moved = np.moveaxis(a, axis, -1)
    flat = moved.reshape(-1, moved.shape[-1])
    idx = np.array([stable_order([x.item() for x in row], descending) for row in flat], np.int64)
    return np.moveaxis(idx.reshape(moved.shape), -1, axis)


SORT_CASES = [
    np.array([3.0, NAN, -1.0, 3.0, -0.0, 0.0, NAN, -INF]),
    np.array([[2, 1, 2, 0], [5, 5, 5, 5], [-1, 3, -1, 3]], np.int32),
    np.array([[0.5, NAN], [NAN, 0.5], [1.0, 1.0]], np.float32),
    np.array([True, False, True, False]),
    np.array([200, 3, 255, 3], np.uint8),
    np.random.default_rng(4).integers(0, 5, (3, 4, 5)).astype(np.int64),
]


@pytest.mark.parametrize("a", SORT_CASES, ids=range(len(SORT_CASES)))
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
def test_sort_and_argsort(core, a, descending, layout):
    t = T(core, a) if layout == "contiguous" else core.Tensor(np.ascontiguousarray(a.T)).transpose()
    for axis in range(-a.ndim, a.ndim):
        idx = ref_argsort(a, axis, descending)
        got_idx = np.asarray(t.argsort(axis, descending))
        assert got_idx.dtype == np.int64
        np.testing.assert_array_equal(got_idx, idx, err_msg=f"axis {axis}")
        got = np.asarray(t.sort(axis, descending=descending))
        assert got.dtype == a.dtype
        np.testing.assert_array_equal(got, np.take_along_axis(a, idx, axis), err_msg=f"axis {axis}")
        if not descending:
            np.testing.assert_array_equal(got, np.sort(a, axis=axis))
            np.testing.assert_array_equal(got_idx, np.argsort(a, axis=axis, kind="stable"))
        # Unstable sorts give the same values; their indices sort the input.
        unstable = np.asarray(t.argsort(axis, descending, False))
        np.testing.assert_array_equal(np.take_along_axis(a, unstable, axis), got)
        np.testing.assert_array_equal(np.asarray(t.sort(axis, descending, stable=False)), got)


def long_rows(dtype, seed):
    """Rows long enough for the radix path, full of ties (and NaN, -0.0)."""
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.random((3, 300)) < 0.5
    if np.dtype(dtype).kind == "f":
        a = rng.integers(-3, 4, (3, 300)).astype(dtype) * dtype(0.5)
        a[rng.random((3, 300)) < 0.1] = np.nan
        a[rng.random((3, 300)) < 0.1] = -0.0
        a[0, :5] = [np.inf, -np.inf, np.finfo(dtype).max, -np.finfo(dtype).tiny, np.finfo(dtype).smallest_subnormal]
        return a
    info = np.iinfo(dtype)
    a = rng.integers(-5, 6, (3, 300)) if info.min < 0 else rng.integers(0, 11, (3, 300))
    a = a.astype(dtype)
    a[0, :2] = [info.min, info.max]
    return a


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int8, np.int16, np.int32, np.int64, np.uint8,
                                   np.bool_], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("descending", [False, True])
def test_long_sorts(core, dtype, descending):
    a = long_rows(dtype, seed=9)
    t = core.Tensor(np.ascontiguousarray(a.T)).transpose()  # sort along a strided axis
    idx = ref_argsort(a, 1, descending)
    np.testing.assert_array_equal(np.asarray(t.argsort(1, descending)), idx)
    got = np.asarray(t.sort(-1, descending))
    want = np.take_along_axis(a, idx, 1)
    np.testing.assert_array_equal(got, want)
    if a.dtype.kind == "f":  # the values themselves, -0.0 included, come back unchanged
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    # Unstable: the same values (-0.0 and 0.0 may trade places).
    np.testing.assert_array_equal(np.asarray(t.sort(1, descending, False)), want)
    unstable = np.asarray(t.argsort(1, descending, False))
    np.testing.assert_array_equal(np.take_along_axis(a, unstable, 1), want)
    np.testing.assert_array_equal(np.asarray(t.argsort(0, descending)), ref_argsort(a, 0, descending))


def sort_keys_case(kind, dtype, n, rng):
    """Inputs that stress a quicksort: runs, equal keys, NaN, both zeros, extremes."""
    f = np.dtype(dtype).kind == "f"
    if kind == "random":
        a = rng.standard_normal(n) * 1e6
    elif kind == "sorted":
        a = np.sort(rng.standard_normal(n))
    elif kind == "reversed":
        a = np.sort(rng.standard_normal(n))[::-1]
    elif kind == "equal":
        a = np.full(n, 3.0)
    elif kind == "few_values":
        a = rng.integers(0, 3, n).astype(float)
    elif kind == "nan_heavy":
        a = rng.standard_normal(n) * 100
    else:  # organ pipe
        a = np.concatenate([np.arange(n // 2), np.arange(n - n // 2)[::-1]]).astype(float)
    a = a.astype(dtype)
    if f and kind in ("random", "few_values"):
        a[rng.random(n) < 0.05] = np.nan
        a[rng.random(n) < 0.05] = -0.0
        a[rng.random(n) < 0.02] = np.inf
        a[rng.random(n) < 0.02] = -np.inf
    if kind == "nan_heavy":  # NaN (for integers the largest value) in most slots
        a[rng.random(n) < 0.8] = np.nan if f else np.iinfo(dtype).max
    if not f and kind == "random" and n > 3:
        info = np.iinfo(dtype)
        a[:3] = [info.min, info.max, info.min]
    return a


def want_sorted(a, descending):
    nan = np.isnan(a) if a.dtype.kind == "f" else np.zeros(a.shape, bool)
    rest = np.sort(a[~nan])  # numpy may turn -0.0 into 0.0: compared by value only
    return np.concatenate([a[nan], rest[::-1]]) if descending else np.concatenate([rest, a[nan]])


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("kind", ["random", "sorted", "reversed", "equal", "few_values", "organ_pipe", "nan_heavy"])
def test_unstable_value_sort_against_numpy(core, testing, dtype, kind):
    # Lengths around the register sizes of the vector sort, rows of several
    # partition rounds with ragged ends, and lines long enough for the pool to
    # cut them in one round or, on more threads, in two.
    rng = np.random.default_rng(11)
    saved = testing.get_num_threads()
    try:
        for threads in (1, saved):
            testing.set_num_threads(threads)
            for n in (1, 2, 7, 8, 9, 16, 17, 63, 128, 129, 256, 257, 1001, 4097, 5000, 8193, 20_001, 300_000, 600_000):
                a = sort_keys_case(kind, dtype, n, rng)
                for descending in (False, True):
                    got = np.asarray(core.Tensor(a).sort(0, descending, False))
                    np.testing.assert_array_equal(got, want_sorted(a, descending),
                                                  err_msg=f"n={n} descending={descending} threads={threads}")
                    if a.dtype.kind == "f":  # -0.0 kept, not turned into 0.0
                        assert np.signbit(got).sum() == np.signbit(a).sum()
    finally:
        testing.set_num_threads(saved)


def test_sort_argument_rules(core):
    t = T(core, np.array([[3.0, 1.0], [2.0, 0.0]]))
    with pytest.raises(TypeError):
        t.sort()
    with pytest.raises(TypeError):
        t.sort(0.0)
    with pytest.raises(IndexError):
        t.argsort(2)
    with pytest.raises(TypeError, match="complex"):
        T(core, np.array([1j, 2])).sort(0)
    np.testing.assert_array_equal(np.asarray(t.argsort(1, True)), [[0, 1], [0, 1]])
    np.testing.assert_array_equal(np.asarray(t.sort(0, stable=False)), [[2.0, 0.0], [3.0, 1.0]])
    np.testing.assert_array_equal(np.asarray(T(core, np.zeros((0, 3))).sort(0)), np.zeros((0, 3)))
    assert np.asarray(T(core, np.array(4.0)).sort(0)) == 4.0


# ---- undefined tensors ---------------------------------------------------------------

UNDEFINED_CALLS = [
    ("sum", ()), ("max", ([0], False)), ("argmax", ()), ("median", ()), ("var", ()), ("l2_norm", (0,)),
    ("flip", ([0],)), ("fill_", (1.0,)), ("transpose", ()), ("reshape", ([1],)), ("view", ([1],)),
    ("as_strided", ([1], [1])), ("reshape_", ([1],)), ("squeeze", ()), ("triu", ()), ("trace", (0,)),
    ("nonzero", ()), ("clone", ()), ("all", ()), ("isnan", ()), ("logical_not", ()), ("sort", (0,)),
    ("fill_rand_normal_", (0.0, 1.0, False)),
]


@pytest.mark.parametrize("name, args", UNDEFINED_CALLS, ids=[c[0] for c in UNDEFINED_CALLS])
def test_undefined_tensors_raise(core, name, args):
    """A tensor without data (Tensor()) is refused, as receiver or argument."""
    with pytest.raises(RuntimeError, match="undefined"):
        getattr(core.Tensor(), name)(*args)


def test_undefined_tensor_arguments_raise(core):
    good, empty = core.Tensor(np.ones((2, 2))), core.Tensor()
    for call in (lambda: good.greater(empty), lambda: good.bool_mask_select(empty),
                 lambda: good.bool_mask_select_set(T(core, np.ones((2, 2), bool)), empty),
                 lambda: good.l2_norm_grad(empty, empty, 0), lambda: core.Tensor.trace_grad(empty, [2, 2], 0)):
        with pytest.raises(RuntimeError, match="undefined"):
            call()
