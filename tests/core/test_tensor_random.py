"""Random fills: ranges and moments (tolerant statistical checks), dtypes and
layouts, determinism for a seed, and the argument rules of the bindings."""
import numpy as np
import pytest

N = 200_000
Z = 6.0  # deviations allowed for a sample mean or variance


def filled(core, method, *args, dtype=np.float64, shape=(N,)):
    t = core.Tensor(np.zeros(shape, dtype))
    assert getattr(t, method)(*args) is None
    return np.asarray(t)


def check_moments(x, mean, var):
    n = x.size
    assert abs(x.mean() - mean) < Z * np.sqrt(var / n) + 1e-12
    # The variance of a sample variance is about 2 var^2 / n for these shapes.
    assert abs(x.var() - var) < Z * var * np.sqrt(3.0 / n) + 1e-12


# (method, args, support low, high (None: unbounded), mean, variance)
FILLS = [
    ("fill_rand_uniform_withbound_", (-2.0, 3.0), -2.0, 3.0, 0.5, 25 / 12),
    ("fill_rand_uniform_withbound_", (1.0, 1.0), 1.0, 1.0, 1.0, 0.0),
    ("fill_rand_uniform_", (4.0,), 0.0, 4.0, 2.0, 16 / 12),
    ("fill_rand_uniform_", (-1.0,), -1.0, 0.0, -0.5, 1 / 12),
    ("fill_rand_signed_uniform_", (0.5,), -0.5, 0.5, 0.0, 1 / 12),
    ("fill_rand_normal_", (1.5, 2.0, False), None, None, 1.5, 4.0),
    ("fill_rand_normal_", (-3.0, 0.5, True), None, None, -3.0, 0.25),
    ("fill_rand_binary_", (0.3,), 0.0, 1.0, 0.3, 0.21),
    ("fill_rand_binary_", (1.0,), 1.0, 1.0, 1.0, 0.0),
]


@pytest.mark.parametrize("method, args, low, high, mean, var", FILLS,
                         ids=[f"{f[0]}{f[1]}" for f in FILLS])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fill_moments(core, method, args, low, high, mean, var, dtype):
    x = filled(core, method, *args, dtype=dtype).astype(np.float64)
    if low is not None:
        assert x.min() >= low
        if method == "fill_rand_binary_":
            assert set(np.unique(x)) <= {0.0, 1.0}
        elif high > low:
            # Half-open ranges: the open end is never reached; the closed end
            # of a positive-width range is approached.
            open_end, closed_end = (low, high) if args[-1] < 0 and method == "fill_rand_uniform_" else (high, low)
            assert not np.any(x == open_end)
            assert np.min(np.abs(x - closed_end)) < (high - low) * 1e-3
        assert x.max() <= high
    check_moments(x, mean, var)


def test_normal_shape(core):
    for fast in (False, True):
        x = filled(core, "fill_rand_normal_", 0.0, 1.0, fast)
        # A few quantiles of the standard normal.
        for q, z in ((0.5, 0.0), (0.8413, 1.0), (0.0228, -2.0)):
            assert abs(np.mean(x < z) - q) < 0.005
        assert abs(np.mean(x ** 3)) < 0.05 and abs(np.mean(x ** 4) - 3.0) < 0.1


def test_other_dtypes_and_layouts(core):
    ints = filled(core, "fill_rand_uniform_withbound_", 0.0, 10.0, dtype=np.int32)
    assert set(np.unique(ints)) == set(range(10))  # truncated toward zero
    bits = filled(core, "fill_rand_binary_", 0.5, dtype=np.bool_)
    assert 0.48 < bits.mean() < 0.52
    c = filled(core, "fill_rand_normal_", 0.0, 1.0, False, dtype=np.complex128)
    check_moments(c.real, 0.0, 1.0)
    check_moments(c.imag, 0.0, 1.0)
    assert abs(np.corrcoef(c.real, c.imag)[0, 1]) < 0.02
    # A strided target is filled in place, and only its own elements.
    t = core.Tensor(np.full((400, 500), -7.0))
    view = t.transpose().as_strided([500, 200], [1, 1000], 0)  # every other row
    view.fill_rand_uniform_(1.0)
    a = np.asarray(t)
    assert np.all(a[1::2] == -7.0)
    assert np.all((a[::2] >= 0) & (a[::2] < 1))
    check_moments(a[::2].ravel(), 0.5, 1 / 12)


def test_successive_fills_differ(core):
    x = filled(core, "fill_rand_uniform_", 1.0, shape=(1000,))
    y = filled(core, "fill_rand_uniform_", 1.0, shape=(1000,))
    assert not np.array_equal(x, y)
    assert abs(np.corrcoef(x, y)[0, 1]) < 0.15


def test_deterministic_for_a_seed(core):
    korvi = core.korvi
    korvi.set_random_seed(2**32 - 1)
    assert korvi.get_random_seed() == 2**32 - 1
    runs = []
    for layout in ("contiguous", "transposed"):
        korvi.set_random_seed(1234)
        t = core.Tensor(np.zeros((30, 40))) if layout == "contiguous" else core.Tensor(np.zeros((40, 30))).transpose()
        t.fill_rand_normal_(0.0, 1.0, False)
        t2 = core.Tensor(np.zeros(50, np.float32))
        t2.fill_rand_binary_(0.5)
        runs.append((np.asarray(t).copy(), np.asarray(t2).copy()))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])


def test_argument_rules(core):
    t = core.Tensor(np.zeros(4))
    t.fill_rand_uniform_(1)  # an int converts
    t.fill_rand_normal_(0, 1, None)  # None is False
    t.fill_rand_signed_uniform_(np.float32(0.25))
    with pytest.raises(TypeError):
        t.fill_rand_normal_(0.0, 1.0)
    with pytest.raises(TypeError):
        t.fill_rand_uniform_("1")
    with pytest.raises(TypeError):
        t.fill_rand_uniform_withbound_(0.0)
    for method, args in (("fill_rand_uniform_withbound_", (2.0, 1.0)),
                         ("fill_rand_uniform_withbound_", (0.0, float("inf"))),
                         ("fill_rand_normal_", (0.0, -1.0, False)),
                         ("fill_rand_binary_", (1.5,)),
                         ("fill_rand_binary_", (float("nan"),)),
                         ("fill_rand_uniform_", (float("nan"),))):
        before = np.asarray(t).copy()
        with pytest.raises(ValueError):
            getattr(t, method)(*args)
        np.testing.assert_array_equal(np.asarray(t), before)
