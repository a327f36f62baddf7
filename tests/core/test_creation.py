"""Creation functions and range constructors against numpy: full's overload
choices, ones/zeros/empty, arange/range/linspace/logspace/eye in both dtype
forms, diagonals, and the random draws (seeded, checked by their statistics)."""
import numpy as np
import pytest

NP = {0: np.bool_, 1: np.uint8, 2: np.int8, 3: np.int16, 4: np.int32, 5: np.int64,
      6: np.float32, 7: np.float64, 8: np.complex64, 9: np.complex128}


def f32(v):
    return float(np.float32(v))


# ---- full and friends ---------------------------------------------------------

@pytest.mark.parametrize(
    "value,dtype_code",
    # dtype -1 shows which overload took the value: the value type's own dtype.
    [(True, 0), (np.bool_(False), 0), (5, 1), (255, 1), (-1, 2), (-128, 2), (300, 3), (-129, 3),
     (2**20, 4), (-(2**31), 4), (0.1, 6), (1 + 2j, 8)],
)
def test_full_overload_resolution(core, value, dtype_code):
    t = core.Tensor.full([2, 3], value, 0, -1)
    assert t.dtype == dtype_code and t.shape == [2, 3]
    assert np.all(np.asarray(t) == np.asarray(value).astype(NP[dtype_code]))


@pytest.mark.parametrize(
    "value,dtype,want",
    [
        (0.1, 7, 0.1),           # a Python float reaches a float64 tensor at double precision
        (5, 6, 5.0),
        (300, 1, 44),             # integer to uint8 wraps
        (2.0**40, 7, 2.0**40),
        (2**40, 7, 2.0**40),      # beyond 32 bits: taken as a number, not a truth value
        (np.float32(0.5), 7, 0.5),
        (1.5 - 2j, 9, 1.5 - 2j),
        (True, 7, 1.0),
    ],
)
def test_full_values(core, value, dtype, want):
    for d in (dtype, core.VUzedudDtype(dtype)):
        t = core.Tensor.full([3], value, 0, d)
        assert t.dtype == dtype
        assert np.asarray(t).tolist() == [want] * 3


def test_full_refuses_what_no_overload_takes(core):
    for value in (None, "1", [1]):
        with pytest.raises(TypeError):
            core.Tensor.full([2], value, 0, 6)
    with pytest.raises(TypeError):
        core.Tensor.full([2.0], 1, 0, 6)  # a float extent
    for make in (core.Tensor.ones, core.Tensor.zeros, core.Tensor.empty):
        with pytest.raises(TypeError):
            make([2], 0, None)


@pytest.mark.parametrize("code", sorted(NP))
def test_ones_zeros_empty(core, code):
    T, D = core.Tensor, core.VUzedudDtype
    for make, want in ((T.ones, np.ones), (T.zeros, np.zeros), (T.empty, np.zeros)):
        for t in (make([2, 0, 3], 0, code), make([4, 3], 0, D(code)), make(shape=[4, 3], dev=0, dtype=D(code))):
            assert t.dtype == code
            np.testing.assert_array_equal(np.asarray(t), want(t.shape, NP[code]))


# (elements freed, elements asked for): small blocks, blocks of a megabyte and
# more that are kept for reuse (also one a little larger than the request), and
# huge-page blocks.
@pytest.mark.parametrize("freed, asked", [(4096, 4096), (200_000, 200_000), (230_000, 200_000),
                                          (700_000, 700_000), (800_000, 700_001)])
def test_empty_never_returns_stale_memory(core, freed, asked):
    T = core.Tensor
    for _ in range(20):
        junk = T.full([freed], 3.5, 0, 7)
        del junk
        assert not np.asarray(T.empty([asked], 0, 7)).any()
        junk = T.full([freed], -1.0, 0, 7)
        del junk
        assert not np.asarray(T.zeros([asked], 0, 7)).any()


@pytest.mark.parametrize(
    "call",
    [
        lambda T: T.ones([2], 0, -1),        # no source for -1
        lambda T: T.zeros([2], 0, 11),
        lambda T: T.empty([-1], 0, 6),
        lambda T: T.ones([2**40, 2**40], 0, 6),
        lambda T: T.zeros([2], 5, 6),       # no such device
        lambda T: T.full([2], 1.0, 0, 12),
    ],
)
def test_creation_checks(core, call):
    with pytest.raises(ValueError):
        call(core.Tensor)


def test_creation_on_gpu(core, testing):
    testing.set_simulated_gpu_count(1)
    try:
        t = core.Tensor.zeros([2], 1000, 6)
        assert t.device == 1000
    finally:
        testing.set_simulated_gpu_count(0)
    with pytest.raises(RuntimeError):
        core.Tensor.ones([2], 1000, 6)


# ---- ranges ---------------------------------------------------------------------

RANGES = [  # (start, end, step)
    (0, 5, 1), (1.5, -2.0, -0.5), (0, 1, 0.1), (3, 3, 1), (5, 0, 1), (-2.25, 7.5, 0.75),
]


@pytest.mark.parametrize("start,end,step", RANGES)
@pytest.mark.parametrize("code", [4, 5, 6, 7, 8])
def test_arange_and_range(core, start, end, step, code):
    T, D = core.Tensor, core.VUzedudDtype
    want = np.arange(start, end, step).astype(NP[code])
    for t in (T.arange(start, end, step, 0, code), T.arange(float(start), float(end), float(step), 0, D(code)),
              T.arange(start=start, end=end, step=step, dev=0, dtype=D(code))):
        np.testing.assert_allclose(np.asarray(t), want, rtol=1e-6, atol=1e-6)
    # range includes the end when it is reached; its arguments are 32-bit floats.
    s, e, st = f32(start), f32(end), f32(step)
    n = max(0, int(np.floor((e - s) / st)) + 1)
    want = (s + np.arange(n) * st).astype(NP[code])
    for t in (T.range(start, end, step, 0, code), T.range(s, e, st, 0, D(code))):
        np.testing.assert_allclose(np.asarray(t), want, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("start,end,steps", [(0, 1, 11), (2, -3, 5), (1, 1, 1), (0, 5, 0), (-1.5, 2.25, 7)])
@pytest.mark.parametrize("code", [6, 7, 9])
def test_linspace_and_logspace(core, start, end, steps, code):
    T, D = core.Tensor, core.VUzedudDtype
    s, e = f32(start), f32(end)
    want = np.linspace(s, e, steps).astype(NP[code])
    for t in (T.linspace(start, end, steps, 0, code), T.linspace(s, e, steps, 0, D(code))):
        np.testing.assert_allclose(np.asarray(t), want, rtol=1e-6)
    want = np.logspace(s, e, steps, base=2.0).astype(NP[code])
    for t in (T.logspace(start, end, steps, 2.0, 0, code),
              T.logspace(s, e, float(steps), 2, 0, D(code)),    # positional form: float steps, int base
              T.logspace(s, e, steps, 2.0, 0, D(code))):        # reaches the int form by conversion
        np.testing.assert_allclose(np.asarray(t), want, rtol=1e-5)


def test_logspace_positional_steps_truncate(core):
    T, D = core.Tensor, core.VUzedudDtype
    t = T.logspace(0.0, 2.0, 5.9, 10, 0, D(7))
    np.testing.assert_allclose(np.asarray(t), np.logspace(0, 2, 5))
    for bad in (float("nan"), float("inf"), 3e9):
        with pytest.raises(ValueError):
            T.logspace(0.0, 2.0, bad, 10, 0, D(7))


@pytest.mark.parametrize(
    "call",
    [
        lambda T: T.arange(0, 1, 0, 0, 6),
        lambda T: T.arange(0, float("inf"), 1, 0, 6),
        lambda T: T.arange(0, 1e300, 1e-300, 0, 6),
        lambda T: T.range(0, 1, 0, 0, 6),
        lambda T: T.linspace(0, 1, -1, 0, 6),
        lambda T: T.arange(0, 3, 1, 0, -1),
        lambda T: T.eye(-1, 0, 0, 6),
    ],
)
def test_range_checks(core, call):
    with pytest.raises(ValueError):
        call(core.Tensor)


@pytest.mark.parametrize("rows,offset", [(4, 0), (4, 1), (4, -2), (3, 5), (0, 0), (5, -5)])
@pytest.mark.parametrize("code", [0, 4, 6, 9])
def test_eye(core, rows, offset, code):
    T, D = core.Tensor, core.VUzedudDtype
    want = np.eye(rows, k=offset, dtype=NP[code])
    for t in (T.eye(rows, offset, 0, code), T.eye(rows, offset, 0, D(code)),
              T.eye(rows, offset, 2**32, D(code))):  # the positional form passes the low 32 bits of dev
        np.testing.assert_array_equal(np.asarray(t), want)


@pytest.mark.parametrize("shape,k,dim1,dim2", [((3, 4), 0, 0, 1), ((3, 4), 1, 0, 1), ((3, 4), -2, 0, 1),
                                                ((2, 3, 4), 1, 2, 0), ((2, 3, 4), -1, -1, 1), ((3, 3), 7, 0, 1)])
def test_diag(core, shape, k, dim1, dim2):
    x = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    got = core.Tensor(x).diag(k, dim1, dim2)
    np.testing.assert_array_equal(np.asarray(got), np.diagonal(x, k, dim1, dim2))


def test_diag_defaults_and_view(core):
    x = core.Tensor(np.zeros((3, 3)))
    d = x.diag(0)
    np.asarray(d)[:] = 1
    np.testing.assert_array_equal(np.asarray(x), np.eye(3))
    with pytest.raises(ValueError):
        core.Tensor(np.zeros(3)).diag(0)


# ---- random draws ---------------------------------------------------------------

def test_randu_randn_statistics(core):
    T, D = core.Tensor, core.VUzedudDtype
    u = np.asarray(T.randu([20000], -1.0, 3.0, 0, 7))
    assert u.min() >= -1.0 and u.max() < 3.0 and abs(u.mean() - 1.0) < 0.05
    n = np.asarray(T.randn([20000], 2.0, 0.5, 0, D(6)))
    assert n.dtype == np.float32 and abs(n.mean() - 2.0) < 0.02 and abs(n.std() - 0.5) < 0.02
    with pytest.raises(ValueError):
        T.randu([2], 1.0, 0.0, 0, 6)
    with pytest.raises(ValueError):
        T.randn([2], 0.0, -1.0, 0, 6)


def test_binomial(core):
    T = core.Tensor
    probs = np.array([0.0, 0.1, 0.5, 0.9, 1.0], np.float32)
    counts = T.binomial(T(np.array([40000.0])), T(np.tile(probs, (4, 1))))
    c = np.asarray(counts)
    assert c.shape == (4, 5) and c.dtype == np.float32
    assert np.all(c[:, 0] == 0) and np.all(c[:, 4] == 40000)
    np.testing.assert_allclose(c.mean(axis=0)[1:4], 40000 * probs[1:4], rtol=0.02)
    assert np.all(c == np.round(c)) and np.all((c >= 0) & (c <= 40000))
    small = np.asarray(T.binomial(T(np.full(20000, 3.0)), T(np.array([0.5]))))
    np.testing.assert_allclose(np.bincount(small.astype(int), minlength=4) / 20000, [1 / 8, 3 / 8, 3 / 8, 1 / 8],
                               atol=0.02)


@pytest.mark.parametrize(
    "counts,probs,error",
    [
        ([1.5], [0.5], ValueError), ([-1.0], [0.5], ValueError), ([3.0], [1.5], ValueError),
        ([3.0], [float("nan")], ValueError), ([3.0, 4.0], [0.5, 0.5, 0.5], ValueError),
    ],
)
def test_binomial_checks(core, counts, probs, error):
    T = core.Tensor
    with pytest.raises(error):
        T.binomial(T(np.array(counts)), T(np.array(probs)))
    with pytest.raises(TypeError):
        T.binomial(T(np.array([1.0])), T(np.array([1], np.int64)))
    with pytest.raises(TypeError):
        T.binomial(None, T(np.array([0.5])))


def test_multinomial(core):
    T = core.Tensor
    w = np.array([[1.0, 0.0, 3.0], [0.0, 0.0, 2.0]])
    s = np.asarray(T.multinomial(T(w), 20000))
    assert s.shape == (2, 20000) and s.dtype == np.int64
    np.testing.assert_allclose(np.bincount(s[0], minlength=3) / 20000, [0.25, 0, 0.75], atol=0.02)
    assert np.all(s[1] == 2)  # zero weights are never drawn
    one = np.asarray(T.multinomial(T(np.array([0.2, 0.8], np.float32)), 5))
    assert one.shape == (5,)
    for bad in ([[1.0, -1.0]], [[0.0, 0.0]], [[1.0, float("nan")]], [[[1.0]]]):
        with pytest.raises(ValueError):
            T.multinomial(T(np.array(bad)), 3)
    with pytest.raises(ValueError):
        T.multinomial(T(np.array([1.0])), -1)
    with pytest.raises(TypeError):
        T.multinomial(None, 1)
    assert np.asarray(T.multinomial(**{"in": T(np.array([1.0, 1.0])), "num_samples": 3})).shape == (3,)
