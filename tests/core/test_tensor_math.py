"""Element-wise mathematics of Tensor against numpy: the unary functions over
the dtypes, binary arithmetic with broadcasting, the scalar overload order,
in-place forms, clamping, powers, softmax and the gradient helpers."""
import numpy as np
import pytest

from gradcheck import check_helper_gradients

INTS = [np.uint8, np.int8, np.int16, np.int32, np.int64]
FLOATS = [np.float32, np.float64]
COMPLEX = [np.complex64, np.complex128]
ALL = [np.bool_] + INTS + FLOATS + COMPLEX


def T(core, values, dtype=None):
    return core.Tensor(np.asarray(values, dtype=dtype))


def A(t):
    return np.asarray(t)


def tol(dtype):
    return {"rtol": 3e-6, "atol": 1e-6} if np.dtype(dtype) in (np.float32, np.complex64) else {"rtol": 1e-12, "atol": 1e-14}


def floating(dtype):
    """Integer and bool inputs of a floating function compute in float32."""
    return np.dtype(np.float32) if np.dtype(dtype).kind in "biu" else np.dtype(dtype)


def sample(dtype, lo, hi, n=13):
    kind = np.dtype(dtype).kind
    if kind == "b":
        return np.array([True, False, True, True, False])
    if kind in "iu":
        a, b = (max(int(np.ceil(lo)), np.iinfo(dtype).min), min(int(np.floor(hi)), np.iinfo(dtype).max))
        return np.arange(a, b + 1).astype(dtype)
    x = np.linspace(lo, hi, n)
    if kind == "c":
        x = x + 1j * np.linspace(-0.5, 0.7, n)
    return x.astype(dtype)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


# name, numpy reference, domain, refused dtypes
FLOATING = [
    ("exp", np.exp, (-20, 20)),
    ("log", np.log, (0.1, 50)),
    ("sin", np.sin, (-6, 6)),
    ("cos", np.cos, (-6, 6)),
    ("tan", np.tan, (-1.2, 1.2)),
    ("sinh", np.sinh, (-5, 5)),
    ("cosh", np.cosh, (-5, 5)),
    ("tanh", np.tanh, (-8, 8)),
    ("asin", np.arcsin, (-1, 1)),
    ("acos", np.arccos, (-1, 1)),
    ("atan", np.arctan, (-9, 9)),
    ("sqrt", np.sqrt, (0, 30)),
    ("reciprocal", lambda x: 1 / x, (1, 40)),
    ("sigmoid", sigmoid, (-30, 30)),
    ("silu", lambda x: x * sigmoid(x), (-30, 30)),
]


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name, ref, dom", FLOATING, ids=[r[0] for r in FLOATING])
def test_floating_unary(core, name, ref, dom, dtype):
    x = sample(dtype, *dom)
    out = A(getattr(T(core, x), name)())
    want_dtype = floating(dtype)
    assert out.dtype == want_dtype
    # The reference in double precision (complex128 for complex), then rounded.
    wide = x.astype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64)
    with np.errstate(all="ignore"):
        want = ref(wide).astype(want_dtype)
    np.testing.assert_allclose(out, want, **tol(want_dtype))


# Inputs at the edges of the vector kernels: NaN, the infinities, signed
# zeros, overflow thresholds, results that end in the subnormals or round to
# zero, huge finite values. With the sweep around them the arrays cover full
# vectors and a masked tail.
EDGES = {
    np.float32: [np.nan, np.inf, -np.inf, 0.0, -0.0, 88.72, 88.73, -87.3, -95.0, -103.2, -103.9, -104.5,
                 1e-40, 1e30, -1e30, 3.4e38, -3.4e38],
    np.float64: [np.nan, np.inf, -np.inf, 0.0, -0.0, 709.78, 709.79, -708.3, -720.0, -744.4, -745.1, -745.2,
                 1e-310, 1e300, -1e300, 1.7e308, -1.7e308],
}
TRANSCENDENTAL = [
    ("exp", np.exp),
    ("tanh", np.tanh),
    ("sigmoid", lambda x: 1 / (1 + np.exp(-x))),
]


@pytest.mark.parametrize("dtype", FLOATS, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name, ref", TRANSCENDENTAL, ids=[r[0] for r in TRANSCENDENTAL])
def test_transcendental_edges(core, name, ref, dtype):
    x = np.concatenate([EDGES[dtype], np.linspace(-30, 30, 20)]).astype(dtype)
    out = A(getattr(T(core, x), name)())
    with np.errstate(all="ignore"):
        want = ref(x.astype(np.longdouble)).astype(dtype)
    np.testing.assert_array_max_ulp(out, want, maxulp=4)


KEEP = [
    ("abs", np.abs, []),
    ("sign", np.sign, []),
    ("square", lambda x: x * x, []),
    ("neg", np.negative, [np.bool_]),
    ("floor", np.floor, COMPLEX),
    ("ceil", np.ceil, COMPLEX),
    ("round", np.round, COMPLEX),
]


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name, ref, refused", KEEP, ids=[r[0] for r in KEEP])
def test_dtype_keeping_unary(core, name, ref, refused, dtype):
    x = sample(dtype, -4.5, 4.5, n=19)
    t = T(core, x)
    if dtype in refused:
        with pytest.raises(TypeError):
            getattr(t, name)()
        return
    out = A(getattr(t, name)())
    if np.dtype(dtype).kind == "b" or (np.dtype(dtype).kind in "iu" and name in ("floor", "ceil", "round")):
        want = x  # bool and integers are already whole; sign of bool is itself
    else:
        with np.errstate(over="ignore"):
            want = ref(x)
    want = want.astype(np.float32 if dtype == np.complex64 and name == "abs" else want.dtype)
    assert out.dtype == (np.abs(x).dtype if name == "abs" else np.dtype(dtype))
    if out.dtype.kind in "fc":
        np.testing.assert_allclose(out, want, **tol(out.dtype))
    else:
        np.testing.assert_array_equal(out, want)


def test_integer_edges(core):
    np.testing.assert_array_equal(A(T(core, [-128, 5], np.int8).abs()), np.array([-128, 5], np.int8))
    np.testing.assert_array_equal(A(T(core, [1, 0], np.uint8).neg()), np.array([255, 0], np.uint8))
    np.testing.assert_array_equal(A(T(core, [0.5, 1.5, 2.5, -0.5], np.float64).round()), [0, 2, 2, -0.0])
    big = T(core, [2**31 - 1], np.int32)
    np.testing.assert_array_equal(A(big.add(1)), np.array([-(2**31)], np.int32))


BINARY = [
    ("add", np.add),
    ("sub", np.subtract),
    ("mul", np.multiply),
    ("mult", np.multiply),
    ("div", np.true_divide),
]
SHAPES = [((3, 4), (4,)), ((3, 1), (1, 4)), ((2, 3), (2, 3)), ((), (5,)), ((0, 3), (3,))]
DTYPE_PAIRS = [
    (np.float32, np.float32),
    (np.int32, np.float64),
    (np.uint8, np.int8),
    (np.int64, np.int16),
    (np.bool_, np.bool_),
    (np.complex64, np.float64),
    (np.float32, np.complex128),
]


def operand(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "b":
        return rng.integers(0, 2, shape).astype(bool)
    x = rng.integers(1, 9, shape).astype(np.float64) * (1 if np.dtype(dtype).kind in "bu" else rng.choice([-1, 1], shape))
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.integers(-3, 4, shape)
    return np.asarray(x).astype(dtype)


def result_dtype(name, da, db):
    r = np.result_type(da, db)
    if name == "div" and r.kind in "biu":
        return np.dtype(np.float32)
    return r


@pytest.mark.parametrize("da, db", DTYPE_PAIRS, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("sa, sb", SHAPES, ids=str)
@pytest.mark.parametrize("name, ref", BINARY, ids=[b[0] for b in BINARY])
def test_binary_broadcasting(core, name, ref, sa, sb, da, db):
    a, b = operand(sa, da, 1), operand(sb, db, 2)
    ta, tb = T(core, a), T(core, b)
    if name == "sub" and da == db == np.bool_:
        with pytest.raises(TypeError):
            ta.sub(tb)
        return
    out = A(getattr(ta, name)(tb))
    want_dtype = result_dtype(name, a.dtype, b.dtype)
    assert out.dtype == want_dtype and out.shape == np.broadcast_shapes(sa, sb)
    with np.errstate(all="ignore"):
        want = ref(a.astype(want_dtype), b.astype(want_dtype)) if want_dtype.kind != "b" else ref(a, b)
    np.testing.assert_allclose(out, want.astype(want_dtype), **tol(want_dtype))


@pytest.mark.parametrize("name, ref", [("maximum", np.maximum), ("minimum", np.minimum)])
@pytest.mark.parametrize("da, db", [(np.float32, np.float64), (np.int8, np.uint8), (np.bool_, np.int32)], ids=str)
def test_maximum_minimum(core, name, ref, da, db):
    a = operand((3, 1), da, 3)
    b = operand((1, 4), db, 4)
    out = A(getattr(core.Tensor, name)(A=T(core, a), B=T(core, b)))
    want = ref(a, b)
    assert out.dtype == want.dtype
    np.testing.assert_array_equal(out, want)


def test_maximum_minimum_nan_and_complex(core):
    a = T(core, [1.0, np.nan, 3.0])
    b = T(core, [np.nan, 2.0, 1.0])
    np.testing.assert_array_equal(A(core.Tensor.maximum(a, b)), [np.nan, np.nan, 3.0])
    np.testing.assert_array_equal(A(core.Tensor.minimum(a, b)), [np.nan, np.nan, 1.0])
    with pytest.raises(TypeError):
        core.Tensor.maximum(T(core, [1j]), T(core, [1j]))


def test_transposed_operands(core):
    x = np.arange(12.0).reshape(3, 4)
    t = core.Tensor(np.asfortranarray(x))  # column-major: a transposed layout
    np.testing.assert_array_equal(A(t.add(T(core, x))), 2 * x)
    np.testing.assert_allclose(A(t.exp()), np.exp(x), rtol=1e-13)
    np.testing.assert_array_equal(A(t.mul(2.0)), 2 * x)


# Long column-major runs against a row-major operand are walked in tiles, the
# transposed operand staged as rows: shapes with partial tiles at both edges,
# either operand transposed, element sizes 1 to 16 bytes, mixed dtypes, and a
# transposed operand walked backwards.
@pytest.mark.parametrize("dtype, other", [(np.float32, None), (np.float64, None), (np.int64, None),
                                          (np.int16, None), (np.int8, None), (np.complex64, None),
                                          (np.float32, np.float64)])
@pytest.mark.parametrize("shape", [(1030, 37), (37, 1030), (2049, 9), (600, 300)])
@pytest.mark.parametrize("which", ["first", "second", "flipped"])
def test_transposed_against_row_major(core, shape, dtype, other, which):
    rng = np.random.default_rng(4)
    def make(dt):
        return rng.integers(-10, 11, shape).astype(dt) if np.dtype(dt).kind in "iu" else \
            (rng.standard_normal(shape) * 100).astype(dt)
    x, y = make(dtype), make(other or dtype)
    xt = core.Tensor(np.asfortranarray(x))
    if which == "flipped":
        x = x[:, ::-1]
        xt = xt.flip([1])
    a, b = (T(core, y), xt) if which == "second" else (xt, T(core, y))
    xa, ya = (y, x) if which == "second" else (x, y)
    np.testing.assert_array_equal(A(a.add(b)), xa + ya)
    np.testing.assert_array_equal(A(a.mul(b)), xa * ya)


def test_large_operands_use_threads(core):
    x = np.linspace(-5, 5, 200_003)
    t = T(core, x)
    np.testing.assert_allclose(A(t.exp()), np.exp(x), rtol=1e-13)
    np.testing.assert_allclose(A(t.tanh().add(t)), np.tanh(x) + x, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(A(T(core, x, np.float32).sigmoid()), sigmoid(x).astype(np.float32), rtol=3e-6)


# ---- scalar overloads --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, values, dtype, expected, expected_dtype",
    [
        # The overload order, seen in the result dtype.
        (lambda t: t.add(True), [1, 2], np.int32, [2, 3], np.int32),
        (lambda t: t.add(True), [True, False], np.bool_, [True, True], np.bool_),
        (lambda t: t.add(2), [1, 2], np.int32, [3, 4], np.int32),
        (lambda t: t.add(2.5), [1, 2], np.int32, [3.5, 4.5], np.float32),
        (lambda t: t.add(1j), [1, 2], np.int32, [1 + 1j, 2 + 1j], np.complex64),
        (lambda t: t.add(1j), [1, 2], np.float64, [1 + 1j, 2 + 1j], np.complex128),
        (lambda t: t.add(np.True_), [1, 2], np.int8, [2, 3], np.int8),
        # Ints beyond 32 bits are exact; floats reach float64 tensors unrounded.
        (lambda t: t.add(2**40), [1, 2], np.int64, [2**40 + 1, 2**40 + 2], np.int64),
        (lambda t: t.add(2**40), [0.5], np.float64, [2**40 + 0.5], np.float64),
        (lambda t: t.add(0.1), [1.0], np.float64, [1.0 + 0.1], np.float64),
        (lambda t: t.mul(0.1), [3.0], np.float64, [3.0 * 0.1], np.float64),
        (lambda t: t.div(0.1), [1.0], np.float64, [1.0 / 0.1], np.float64),
        (lambda t: t.sub(0.1), [1.0], np.float64, [1.0 - 0.1], np.float64),
        (lambda t: t.add(0.1), [0.0], np.float32, [np.float32(0.1)], np.float32),
        # A numpy single-precision scalar is a number, not True.
        (lambda t: t.mul(np.float32(0.5)), [4.0], np.float64, [2.0], np.float64),
        (lambda t: t.mult(np.int64(3)), [4.0], np.float32, [12.0], np.float32),
        (lambda t: t.div(2), [1, 3], np.int32, [0.5, 1.5], np.float32),
        (lambda t: t.div(1j), [2.0], np.float32, [-2j], np.complex64),
        (lambda t: t.sub(1 + 2j), [1.0], np.float64, [-2j], np.complex128),
        (lambda t: t.add(1000), [100], np.int8, [100 - 24], np.int8),
    ],
)
def test_scalar_overloads(core, call, values, dtype, expected, expected_dtype):
    out = A(call(T(core, values, dtype)))
    assert out.dtype == expected_dtype
    np.testing.assert_array_equal(out, np.array(expected, dtype=expected_dtype))


@pytest.mark.parametrize("bad", [None, "a", [1], 2**70])
@pytest.mark.parametrize("name", ["add", "add_", "sub", "mul_", "mult", "div_"])
def test_scalar_refusals(core, name, bad):
    with pytest.raises(TypeError):
        getattr(T(core, [1.0]), name)(bad)


@pytest.mark.parametrize(
    "name, ref",
    [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("mult", np.multiply), ("div", np.true_divide)],
)
def test_inplace_forms(core, name, ref):
    x = np.array([[1.0, -2.0], [3.0, 4.0]], np.float32)
    y = np.array([2.0, 4.0], np.float32)
    for operand_value, npv in [(2, np.float32(2)), (0.5, np.float32(0.5)), (T(core, y), y)]:
        t = T(core, x)
        before = A(t).copy()
        r = getattr(t, name)(operand_value)  # out of place leaves t
        np.testing.assert_array_equal(A(t), before)
        np.testing.assert_allclose(A(r), ref(x, npv), rtol=1e-6)
        assert getattr(t, name + "_")(operand_value) is None
        np.testing.assert_allclose(A(t), ref(x, npv), rtol=1e-6)


def test_inplace_refusals_and_aliases(core):
    i = T(core, [1, 2], np.int32)
    for call in (lambda: i.add_(0.5), lambda: i.div_(2), lambda: i.sqrt_(), lambda: i.mul_(1j)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError):
        T(core, [1.0, 2.0]).add_(T(core, [[1.0, 2.0], [3.0, 4.0]]))
    np.testing.assert_array_equal(A(i), [1, 2])
    t = T(core, [1.0, 2.0])
    t.mul_(T(core, [3.0, 4.0]))
    t.mult_(T(core, [2.0, 2.0]))
    np.testing.assert_array_equal(A(t), [6.0, 16.0])
    # float32 in place with a float64 operand: computed wide, stored float32.
    f = T(core, [1.0], np.float32)
    f.add_(T(core, [0.1], np.float64))
    assert A(f).dtype == np.float32 and A(f)[0] == np.float32(1.1)


@pytest.mark.parametrize("name, ref", [("neg", np.negative), ("reciprocal", np.reciprocal), ("sqrt", np.sqrt)])
def test_inplace_unary(core, name, ref):
    x = np.array([1.0, 4.0, 0.25])
    t = T(core, x)
    np.testing.assert_allclose(A(getattr(t, name)()), ref(x))
    np.testing.assert_array_equal(A(t), x)
    assert getattr(t, name + "_")() is None
    np.testing.assert_allclose(A(t), ref(x))


@pytest.mark.parametrize("name", ["copy_", "copy_from_"])
def test_copy(core, name):
    t = T(core, np.zeros((2, 3), np.int32))
    assert getattr(t, name)(src=T(core, [1.7, -2.2, 3.0])) is None
    np.testing.assert_array_equal(A(t), [[1, -2, 3], [1, -2, 3]])
    with pytest.raises(ValueError):
        getattr(t, name)(T(core, [1.0, 2.0]))
    with pytest.raises(TypeError):
        getattr(t, name)(None)


def test_add_tensor_list(core):
    t = T(core, [1.0, 2.0], np.float32)
    r = t.add_tensor_list([T(core, [[10], [20]], np.int32), T(core, [0.5])])
    np.testing.assert_array_equal(A(r), np.array([[11.5, 12.5], [21.5, 22.5]]))
    assert A(r).dtype == np.float64
    r2 = t.add_tensor_list(As=(T(core, [1.0, 1.0], np.float32),))
    np.testing.assert_array_equal(A(r2), np.array([2.0, 3.0], np.float32))
    empty = t.add_tensor_list([])
    assert empty is not t
    np.testing.assert_array_equal(A(empty), A(t))
    for bad in ("ab", [T(core, [1.0]), 3], [None]):
        with pytest.raises(TypeError):
            t.add_tensor_list(bad)


# ---- clamp, powers ------------------------------------------------------------------------------


def test_clamp_overloads(core):
    i = T(core, [-5, 0, 5], np.int32)
    assert i.clamp_(0, 1) is None  # two ints: the integer form keeps int32
    np.testing.assert_array_equal(A(i), np.array([0, 0, 1], np.int32))
    with pytest.raises(TypeError):  # mixed: float form, which an int tensor cannot store
        i.clamp_(0, 1.5)
    f = T(core, [-5.0, 0.5, 5.0, np.nan], np.float32)
    r = f.clamp(0, 1.5)
    np.testing.assert_array_equal(A(r), np.array([0, 0.5, 1.5, np.nan], np.float32))
    np.testing.assert_array_equal(A(f)[:3], [-5.0, 0.5, 5.0])
    f.clamp_(min=0.0, max=1.0)
    np.testing.assert_array_equal(A(f), np.array([0, 0.5, 1, np.nan], np.float32))
    np.testing.assert_array_equal(A(T(core, [-5, 5], np.int64).clamp(0, 1)), np.array([0, 1], np.int64))
    np.testing.assert_array_equal(A(T(core, [-5, 5], np.int32).clamp(0.5, 2.5)), np.array([0.5, 2.5], np.float32))
    np.testing.assert_array_equal(A(T(core, [0.0, 9.0]).clamp(3.0, 1.0)), [1.0, 1.0])  # min > max: max
    with pytest.raises(TypeError):
        f.clamp_(0.0)


def test_pow(core):
    x = np.array([1.0, 2.0, 3.0])
    t = T(core, x)
    np.testing.assert_array_equal(A(t.pow(2)), x**2)
    np.testing.assert_allclose(A(t.pow(exp=0.5)), np.sqrt(x))
    i = T(core, [2, -3], np.int32)
    assert A(i.pow(2)).dtype == np.float32  # the single float registration
    r = core.Tensor.pow_scalar(i, 3)
    assert A(r).dtype == np.int32
    np.testing.assert_array_equal(A(r), [8, -27])
    with pytest.raises(ValueError):
        core.Tensor.pow_scalar(i, -1)
    np.testing.assert_allclose(A(core.Tensor.pow_scalar(T(core, [4, 9], np.int32), 0.5)), np.array([2, 3], np.float32))
    c = A(core.Tensor.pow_scalar(T(core, [-1.0]), 0.5 + 0j))
    assert c.dtype == np.complex128
    np.testing.assert_allclose(c, [1j], atol=1e-15)
    assert A(core.Tensor.pow_scalar(T(core, [2.0], np.float32), 1j)).dtype == np.complex64
    for e in (True, False, np.True_):
        with pytest.raises(RuntimeError, match="exp can not be bool"):
            core.Tensor.pow_scalar(t, e)


# ---- softmax -----------------------------------------------------------------------------------


def np_softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
@pytest.mark.parametrize("shape, axis", [((4, 5), 1), ((4, 5), 0), ((2, 3, 1100), 1), ((2, 3, 4), -1), ((7,), 0)])
def test_softmax(core, shape, axis, dtype):
    x = (np.random.default_rng(0).standard_normal(shape) * 30).astype(dtype)
    t = T(core, x)
    y = A(t.softmax_forward(t, axis))
    want = np_softmax(x.astype(np.float64), axis)
    assert y.dtype == floating(dtype)
    np.testing.assert_allclose(y, want, **tol(y.dtype))


@pytest.mark.parametrize("axis", [0, 1, -1])
def test_softmax_transposed(core, axis):
    x = np.random.default_rng(2).standard_normal((5, 1200))
    t = core.Tensor(np.asfortranarray(x))
    np.testing.assert_allclose(A(t.softmax_forward(t, axis)), np_softmax(x, axis), rtol=1e-13)


# Rows over the innermost axis run in vector blocks: lengths around the block
# edges, and rows holding NaN or infinities (which must reach every output of
# their row and no other row).
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", [1, 15, 16, 17, 31, 33, 63, 64, 65, 129, 400, 1100])
def test_softmax_rows(core, n, dtype):
    x = (np.random.default_rng(n).standard_normal((4, n)) * 30).astype(dtype)
    for r, v in enumerate([np.nan, np.inf, -np.inf]):
        x[r, (n * 2) // 3] = v
    with np.errstate(invalid="ignore"):
        want = np_softmax(x.astype(np.float64), -1)
    np.testing.assert_allclose(A(T(core, x).softmax_forward(T(core, x), -1)), want, **tol(np.dtype(dtype)))


def np_log_softmax(x, axis):
    z = x - x.max(axis=axis, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=axis, keepdims=True))


# log_softmax on the same rows, along rows (short rows in shared exponential
# calls, rows of 256 or more in one fused pass) and down columns: a row
# holding +inf or NaN, or only -inf, is NaN throughout, as softmax's row and
# (x - max) - log(sum(exp(x - max))) are; a single -inf gives -inf there.
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("axis", [-1, 0])
@pytest.mark.parametrize("n", [1, 3, 15, 17, 33, 65, 255, 256, 400, 1100])
def test_log_softmax_rows_with_infinities_and_nan(core, n, axis, dtype):
    x = (np.random.default_rng(n).standard_normal((6, n)) * 30).astype(dtype)
    k = (n * 2) // 3
    x[0, k] = np.nan
    x[1, k] = np.inf
    x[2, k] = -np.inf
    x[3, :] = -np.inf
    x[4, :k + 1] = np.inf
    if axis == 0:
        x = np.ascontiguousarray(x.T)
    with np.errstate(invalid="ignore", divide="ignore"):
        want = np_log_softmax(x.astype(np.float64), axis)
    t = T(core, x)
    got = A(core.korvi.log_softmax(t, axis))
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, **tol(np.dtype(dtype)))
    # the same rows of NaN as softmax
    np.testing.assert_array_equal(np.isnan(got), np.isnan(A(t.softmax_forward(t, axis))))


@pytest.mark.parametrize("axis", [-1, 0])
def test_log_softmax_gradient_of_an_infinite_row_is_nan_as_torchs(core, axis):
    torch = pytest.importorskip("torch")
    x = np.array([[1.0, np.inf, 2.0], [0.5, -1.0, 3.0], [-np.inf, 0.0, 1.0]])
    if axis == 0:
        x = np.ascontiguousarray(x.T)
    g = np.arange(9.0).reshape(3, 3) - 4.0
    ag = core.korvi.autograd
    xt = T(core, x)
    xt.requires_grad = True
    ag.backward([ag.log_softmax(xt, axis)], [T(core, g)], False, False, [])
    tx = torch.tensor(x, requires_grad=True)
    torch.log_softmax(tx, axis).backward(torch.tensor(g))
    np.testing.assert_allclose(A(xt.grad()), tx.grad.numpy(), rtol=1e-14)  # NaN where torch's is


def test_softmax_edges(core):
    t = T(core, [[1000.0, 1000.0], [-1000.0, 0.0]])
    np.testing.assert_allclose(A(t.softmax_forward(t, -1)), [[0.5, 0.5], [0.0, 1.0]])
    with pytest.raises(IndexError):
        t.softmax_forward(t, 2)
    with pytest.raises(TypeError):
        t.softmax_forward(x=t, axis=1)
    with pytest.raises(TypeError):
        t.softmax_forward(T(core, [1j]), 0)
    with pytest.raises(ValueError):
        t.softmax_backward(t, T(core, [1.0]), 0)


# ---- gradient helpers ---------------------------------------------------------------------------
# Each helper against central differences of the forward it belongs to.

RNG = np.random.default_rng(5)
Z = np.array([0.5 + 1j, -1 + 0.25j])


def fortran(t):
    """A column-major copy of a tensor: a transposed layout."""
    return type(t)(np.asfortranarray(A(t)))


def softmax_row(shape, axis, g_layout=None):
    """softmax_backward at y = softmax_forward(x); with a g_layout, x and y are
    column-major and the upstream gradient has the given layout."""
    def helper(core, g, x):
        y = x.softmax_forward(x, axis)
        if g_layout is None:
            return x.softmax_backward(g, y, axis)
        return fortran(x).softmax_backward(g_layout(g), fortran(y), axis)

    return (lambda core, x: x.softmax_forward(x, axis), helper, [RNG.standard_normal(shape)])


# name: (forward(core, x), helper(core, g, x) -> gradient of x, [x]); inputs off the kinks
GRADIENT_HELPERS = {
    "sigmoid": (lambda core, x: x.sigmoid(),
                lambda core, g, x: core.Tensor.sigmoid_grad(outgrad=g, ouput=x.sigmoid()), [RNG.uniform(-3, 3, 7)]),
    "silu": (lambda core, x: x.silu(), lambda core, g, x: core.Tensor.silu_grad(outgrad=g, input=x),
             [RNG.uniform(-3, 3, 7)]),
    "tan": (lambda core, x: x.tan(), lambda core, g, x: x.tan_grad(out_grad=g), [RNG.uniform(-1.2, 1.2, 7)]),
    "sqrt": (lambda core, x: x.sqrt(), lambda core, g, x: x.sqrt_grad(g), [RNG.uniform(0.1, 3, 7)]),
    "clamp": (lambda core, x: x.clamp(-0.2, 1.1), lambda core, g, x: x.clamp_grad(g, -0.2, 1.1),
              [np.array([-1.3, -0.25, 0.4, 1.05, 2.0, 0.0])]),
    "pow_scalar_float": (lambda core, x: core.Tensor.pow_scalar(x, 2.5),
                         lambda core, g, x: core.Tensor.pow_scalar_grad(g, x, 2.5), [RNG.uniform(0.1, 3, 7)]),
    "pow_scalar_complex": (lambda core, z: core.Tensor.pow_scalar(z, 2 + 1j),
                           lambda core, g, z: core.Tensor.pow_scalar_grad(g, z, 2 + 1j), [Z]),
    "mult_grad_with_complex": (lambda core, z: z.mul(1 + 3j), lambda core, g, z: g.mult_grad_with_complex(1 + 3j), [Z]),
    "softmax_rows": softmax_row((4, 5), 1),
    "softmax_columns": softmax_row((4, 5), 0),
    "softmax_last_axis": softmax_row((2, 3, 4), -1),
    "softmax_vector": softmax_row((7,), 0),
    # more columns than one block of lanes
    "softmax_wide_inner": softmax_row((1, 2, 1030), 1),
    **{f"softmax_transposed_{axis}_{name}": softmax_row((5, 12), axis, layout)
       for axis in (0, 1, -1) for name, layout in [("same_layout", fortran), ("row_major_g", lambda g: g)]},
}


@pytest.mark.parametrize("name", sorted(GRADIENT_HELPERS))
def test_gradient_helpers(core, name):
    forward, helper, arrays = GRADIENT_HELPERS[name]
    check_helper_gradients(lambda x: forward(core, x), [lambda g, x: helper(core, g, x)], arrays, [0], RNG)


def test_clamp_grad_passes_at_its_bounds(core):
    # The bounds belong to the range (central differences there would give half).
    g = np.array([1.0, -2.0, 0.5, 3.0, -1.0])
    out = T(core, [-1.3, -0.2, 0.4, 1.1, 2.0]).clamp_grad(T(core, g), -0.2, 1.1)
    np.testing.assert_array_equal(A(out), [0.0, -2.0, 0.5, 3.0, 0.0])


def test_gradient_helper_dtypes(core):
    # Complex exponents and factors give complex gradients of the input's
    # precision; single precision agrees with double.
    z, gz = T(core, Z), T(core, np.array([1.0 + 0j, 0.5 - 1j]))
    assert A(core.Tensor.pow_scalar_grad(gz, z, 2 + 1j)).dtype == np.complex128
    x, g = np.array([0.5, 1.5, 2.0]), np.array([1.0, -2.0, 0.5])
    pg32 = A(core.Tensor.pow_scalar_grad(T(core, g, np.float32), T(core, x, np.float32), 2.0 + 0j))
    assert pg32.dtype == np.complex64
    np.testing.assert_allclose(pg32, A(core.Tensor.pow_scalar_grad(T(core, g), T(core, x), 2.0 + 0j)), rtol=1e-6)
    m = A(T(core, [2.0, -1.0], np.float32).mult_grad_with_complex(1 + 3j))
    assert m.dtype == np.complex64
    np.testing.assert_array_equal(m, A(T(core, [2.0 + 0j, -1.0 + 0j]).mult_grad_with_complex(1 + 3j)))
    assert A(T(core, [2.0]).mult_grad_with_complex(1j)).dtype == np.complex128


def test_plain_kernels_record_nothing(core):
    t = T(core, [1.0, 2.0])
    t.requires_grad = True
    for r in (t.add(1.0), t.exp(), t.mul(t), core.Tensor.maximum(t, t), t.softmax_forward(t, 0)):
        assert not r.requires_grad and r.is_leaf


def test_none_tensor_arguments_refused(core):
    t = T(core, [1.0])
    for call in (
        lambda: t.add(None),
        lambda: t.sub_(A=None),
        lambda: core.Tensor.maximum(t, None),
        lambda: core.Tensor.sigmoid_grad(None, t),
        lambda: t.sqrt_grad(None),
        lambda: core.Tensor.pow_scalar(None, 2),
    ):
        with pytest.raises(TypeError):
            call()


def test_bfloat16_computes_in_float32(core):
    x = np.array([0.5, 1.0, -2.0, 3.0], np.float32)
    t = core.Tensor(x, 0, 10)  # bfloat16 (these values are exact)

    def as_f32(u):
        f = core.Tensor(np.zeros(u_len := len(x), np.float32))
        f.copy_(u)
        return A(f)[:u_len]

    np.testing.assert_allclose(as_f32(t.exp()), np.exp(x), rtol=8e-3)
    np.testing.assert_array_equal(as_f32(t.add(t)), 2 * x)
    np.testing.assert_allclose(as_f32(t.softmax_forward(t, 0)), np_softmax(x, 0), rtol=8e-3)


def test_devices(core, simulated_gpu):
    a = np.array([1.0, 2.0], np.float32)
    g = core.Tensor(a, 1001)
    r = g.add(core.Tensor(a, 1001))
    assert r.device == 1001
    np.testing.assert_array_equal(np.frombuffer(r.__getstate__()[0], np.float32), 2 * a)
    assert g.exp().device == 1001
    with pytest.raises(RuntimeError, match="same device"):
        g.add(T(core, a))
    with pytest.raises(RuntimeError, match="same device"):
        core.Tensor.maximum(T(core, a), g)
    # Pinned host memory and the CPU are one device; results live on the CPU.
    assert core.Tensor(a, 1).add(T(core, a)).device == 0
