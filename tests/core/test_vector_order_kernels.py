"""argmax/argmin and the unstable sort on their vector paths: long contiguous
runs, where the kernels work by blocks, checked against numpy's rules (first
NaN wins, ties keep the first index, -0.0 equals 0.0)."""
import numpy as np
import pytest

FLOATS = [np.float32, np.float64]
ALL_REAL = FLOATS + [np.int8, np.uint8, np.int16, np.int32, np.int64, np.bool_]

# Positions around the block edges of the vector scans (256 floats, 128
# doubles) and the tail after the last whole block.
N = 1000 + 37
SPOTS = [0, 1, 127, 128, 255, 256, 511, 700, N - 38, N - 2, N - 1]


def base(dtype, n=N, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.random(n) < 0.5
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(max(info.min, -100), min(info.max, 100), n).astype(dtype)
    return rng.standard_normal(n).astype(dtype)


def check_both(core, a):
    t = core.Tensor(a)
    assert t.argmax() == int(np.argmax(a)), "argmax"
    assert t.argmin() == int(np.argmin(a)), "argmin"


@pytest.mark.parametrize("dtype", ALL_REAL)
@pytest.mark.parametrize("spot", SPOTS)
def test_single_extreme_and_ties_at_block_edges(core, dtype, spot):
    a = base(dtype)
    if dtype == np.bool_:
        a[:] = False
        a[spot] = True
        check_both(core, a)
        return
    hi, lo = (np.iinfo(dtype).max, np.iinfo(dtype).min) if np.issubdtype(dtype, np.integer) else (1e4, -1e4)
    a[spot] = hi
    a[min(spot + 300, N - 1)] = hi  # a later tie never wins
    a[(spot + 129) % N] = lo
    a[(spot + 600) % N] = lo
    check_both(core, a)


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("case", ["first_nan", "nan_after_max", "nan_tail", "all_nan", "inf", "all_-inf", "zeros"])
def test_nan_inf_and_signed_zero_rules(core, dtype, case):
    a = base(dtype)
    if case == "first_nan":
        a[[300, 40, 900]] = np.nan  # the earliest NaN, in the first block
        a[10] = 1e4
    elif case == "nan_after_max":
        a[5], a[640] = 1e4, np.nan
    elif case == "nan_tail":
        a[N - 3] = np.nan
    elif case == "all_nan":
        a[:] = np.nan
    elif case == "inf":
        a[[200, 800]] = np.inf
        a[[300, 301]] = -np.inf
    elif case == "all_-inf":
        a[:] = -np.inf
    elif case == "zeros":
        a[:] = 0.0
        a[[3, 400]] = -0.0  # equal to 0.0: the first index wins both ways
    check_both(core, a)


@pytest.mark.parametrize("dtype", FLOATS + [np.int32])
def test_arg_reductions_over_axes_and_strides(core, dtype):
    a = base(dtype, 7 * 613, seed=3).reshape(7, 613)
    if dtype in FLOATS:
        a[2, 400] = np.nan
        a[4, [10, 500]] = np.nan
    t = core.Tensor(a)
    for axis in (0, 1):
        np.testing.assert_array_equal(np.asarray(t.argmax([axis])), a.argmax(axis=axis))
        np.testing.assert_array_equal(np.asarray(t.argmin([axis])), a.argmin(axis=axis))
    tt = core.Tensor(np.ascontiguousarray(a.T)).transpose()  # strided rows
    np.testing.assert_array_equal(np.asarray(tt.argmax([1])), a.argmax(axis=1))


def test_long_argmax_split_over_threads(core):
    # Several pieces of parallel work, merged in order: the first of two equal
    # maxima in different pieces, then the first NaN.
    a = np.zeros(3_000_000, dtype=np.float32)
    a[[2_500_000, 100_000]] = 5.0
    check_both(core, a)
    a[[2_900_000, 1_000_000]] = np.nan
    check_both(core, a)


def expected_sort(a, descending):
    # NaN after every number ascending, before every number descending.
    s = np.sort(a, kind="stable")
    return s[::-1] if descending else s


@pytest.mark.parametrize("dtype", ALL_REAL)
@pytest.mark.parametrize("n", [5, 300, 200_000, 1_500_000])
@pytest.mark.parametrize("descending", [False, True])
def test_unstable_sort_matches_numpy(core, dtype, n, descending):
    a = base(dtype, n, seed=n)
    if dtype in FLOATS:
        a[:: max(1, n // 7)] = np.nan
        a[1 % n] = -0.0
        a[2 % n] = np.inf
    got = np.asarray(core.Tensor(a).sort(0, descending, False))
    want = expected_sort(a, descending)
    if dtype in FLOATS:
        # -0.0 and 0.0 are equal: compare values, NaN placement included.
        np.testing.assert_array_equal(got, want)
        assert np.isnan(got).sum() == np.isnan(a).sum()
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", FLOATS)
def test_unstable_sort_few_distinct_values(core, dtype):
    # Heavily repeated keys stress the bucket split of long lines.
    a = np.random.default_rng(5).integers(0, 3, 1_000_000).astype(dtype)
    a[::1000] = -0.0
    got = np.asarray(core.Tensor(a).sort(0, False, False))
    np.testing.assert_array_equal(got, np.sort(a))
    assert np.signbit(got).sum() == np.signbit(a).sum()  # values kept as a multiset
