"""Selection by index texts, block indexing, broadcasting and element powers
against numpy, with the gradients checked as adjoints of the selections."""
import numpy as np
import pytest

RNG = np.random.default_rng(11)
S = slice

# (texts, not_basic_index, the numpy subscript); x has shape (3, 4, 5).
SELECTIONS = [
    ([], False, ()),
    (["1"], False, (1,)),
    (["-1", "1:3"], False, (-1, S(1, 3))),
    (["...", "2"], False, (Ellipsis, 2)),
    (["None", "::2", "...", "None"], False, (None, S(None, None, 2), Ellipsis, None)),
    (["::-1", ":", "4:0:-2"], False, (S(None, None, -1), S(None), S(4, 0, -2))),
    (["10:"], False, (S(10, None),)),
    (["-100:2", "-2:-100:-1"], False, (S(-100, 2), S(-2, -100, -1))),
    ([" 1 ", " : 3 ", "2"], False, (1, S(None, 3), 2)),
    (["[2, 0, 2]"], True, ([2, 0, 2],)),
    ([":", "[[1], [2]]", "[0, 4]"], True, (S(None), [[1], [2]], [0, 4])),
    (["[0, 2]", ":", "[1, 3]"], True, ([0, 2], S(None), [1, 3])),
    (["1", ":", "[1, -3]"], True, (1, S(None), [1, -3])),
    (["None", "[0, 1]", "None", "[2, 3]"], True, (None, [0, 1], None, [2, 3])),
    (["...", "[4, 4]"], True, (Ellipsis, [4, 4])),
    (["[]"], True, (np.array([], dtype=np.intp),)),
    (["1", "::2"], True, (1, S(None, None, 2))),
]


@pytest.fixture
def x_np():
    return RNG.standard_normal((3, 4, 5))


@pytest.mark.parametrize("texts,nb,index", SELECTIONS)
def test_select_matches_numpy(core, x_np, texts, nb, index):
    x = core.Tensor(x_np)
    y = x.select(texts, nb)
    want = x_np[index]
    assert y.shape == list(want.shape)
    np.testing.assert_array_equal(np.asarray(y), want)
    # Basic selections are views of x, advanced ones copies.
    if want.size:
        assert np.shares_memory(np.asarray(y), np.asarray(x)) == (not nb)


@pytest.mark.parametrize("texts,nb,index", SELECTIONS)
def test_set_select_matches_numpy(core, x_np, texts, nb, index):
    x = core.Tensor(x_np.copy())
    shape = x_np[index].shape
    value = RNG.standard_normal(shape).astype(np.float32)  # converted to x's dtype
    x.set_select(texts, core.Tensor(value), nb)
    want = x_np.copy()
    want[index] = value
    np.testing.assert_array_equal(np.asarray(x), want)
    # A value that broadcasts over the selection.
    x.set_select(texts, core.Tensor(np.array(7.5)), nb)
    want[index] = 7.5
    np.testing.assert_array_equal(np.asarray(x), want)


@pytest.mark.parametrize("texts,nb,index", SELECTIONS)
def test_select_gradient_is_the_adjoint(core, x_np, texts, nb, index):
    x = core.Tensor(x_np)
    g_np = RNG.standard_normal(x_np[index].shape)
    grad = x.set_select_backward(texts, core.Tensor(g_np), nb)
    want = np.zeros_like(x_np)
    np.add.at(want, index, g_np)  # repeated positions accumulate
    np.testing.assert_allclose(np.asarray(grad), want)
    # <select(x), g> == <x, grad(g)>
    lhs = np.sum(np.asarray(x.select(texts, nb)) * g_np)
    assert np.isclose(lhs, np.sum(x_np * np.asarray(grad)))


def test_repeated_positions(core):
    x = core.Tensor(np.zeros(4))
    assert x.set_select(["[1, 1, 3]"], core.Tensor(np.array([1.0, 2.0, 3.0])), True) is None
    assert np.asarray(x).tolist() == [0, 2, 0, 3]  # the last write stays
    g = x.set_select_backward(["[1, 1, 3]"], core.Tensor(np.ones(3)), True)
    assert np.asarray(g).tolist() == [0, 2, 0, 1]
    # A basic view shares memory both ways.
    m = core.Tensor(np.zeros((2, 3), np.int32))
    v = m.select(["1"], False)
    np.asarray(v)[:] = 4
    assert np.asarray(m).tolist() == [[0, 0, 0], [4, 4, 4]]


@pytest.mark.parametrize(
    "texts,nb,error,match",
    [
        (["3"], False, IndexError, "out of range"),
        (["0", "-5"], False, IndexError, "out of range"),
        (["0", "0", "0", "0"], False, IndexError, "too many indices"),
        (["...", "..."], False, IndexError, "one ellipsis"),
        ([":", "[0, 4]"], True, IndexError, "out of range"),
        (["[0, 1]"], False, ValueError, "not_basic_index"),
        (["1.0"], False, ValueError, "invalid index text"),
        (["1:2:3:4"], False, ValueError, "at most two"),
        (["::0"], False, ValueError, "cannot be zero"),
        ([""], False, ValueError, "empty"),
        (["[0,]"], True, ValueError, "integers"),
        (["[[0], [1, 2]]"], True, ValueError, "different lengths"),
        (["x"], False, ValueError, "invalid index text"),
        (["99999999999999999999"], False, ValueError, "invalid index text"),
    ],
)
def test_index_errors(core, texts, nb, error, match):
    x = core.Tensor(np.zeros((3, 4, 5)))
    with pytest.raises(error, match=match):
        x.select(texts, nb)
    with pytest.raises(error, match=match):
        x.set_select(texts, core.Tensor(np.zeros(1)), nb)


def test_select_argument_types(core):
    x = core.Tensor(np.arange(6.0).reshape(2, 3))
    assert np.asarray(x.select(("1", "::2"), False)).tolist() == [3.0, 5.0]  # a tuple of texts
    with pytest.raises(TypeError):
        x.select("1", False)  # a str is not a list of texts
    assert x.select([], False).shape == [2, 3]


# ---- [N, M, K] block indexing -------------------------------------------------

def block_case(L=6, dup=True):
    """x of shape (2, 3, 4, 5) indexed in dims 1 and 2: N = 2, M = 12, K = 5."""
    x = RNG.standard_normal((2, 3, 4, 5))
    i0 = RNG.integers(-3, 3, L)
    i1 = RNG.integers(0, 4, L)
    if dup:
        i0[-1], i1[-1] = i0[0], i1[0]  # a repeated position
    return x, i0, i1


def test_adv_indexing_family(core):
    T = core.Tensor
    x_np, i0, i1 = block_case()
    L = len(i0)
    idx = T(np.stack([i0, i1]))
    args = (2, 12, 5, [3, 4], [4, 1], idx)
    x = T(x_np)
    got = x.adv_indexing(*args, [2, L, 5])
    want = x_np[:, i0, i1, :]
    np.testing.assert_array_equal(np.asarray(got), want)

    g_np = RNG.standard_normal((2, L, 5))
    grad = T(g_np).adv_indexing_grad(*args, [2, 3, 4, 5])
    acc = np.zeros_like(x_np)
    np.add.at(acc, (S(None), i0, i1, S(None)), g_np)
    np.testing.assert_allclose(np.asarray(grad), acc)
    assert np.isclose(np.sum(want * g_np), np.sum(x_np * np.asarray(grad)))  # adjoint

    v_np = RNG.standard_normal((2, L, 5))
    assert x.set_adv_indexing(*args, T(v_np)) is None
    ref = x_np.copy()
    ref[:, i0, i1, :] = v_np
    np.testing.assert_array_equal(np.asarray(x), ref)

    # The value's gradient: only the last writer of a position keeps one.
    G_np = RNG.standard_normal((2, 3, 4, 5))
    vg = T(G_np).set_adv_indexing_grad(*args, [2, L, 5])
    keep = np.ones(L, bool)
    pos = (i0 % 3) * 4 + i1
    for l in range(L):
        keep[l] = not np.any(pos[l + 1:] == pos[l])
    np.testing.assert_array_equal(np.asarray(vg), G_np[:, i0, i1, :] * keep[None, :, None])
    total = T(G_np).set_adv_indexing_grad(*args, [1])
    assert np.isclose(np.asarray(total)[0], np.sum(G_np[:, i0, i1, :] * keep[None, :, None]))


def test_adv_indexing_strided_input_and_one_dim(core):
    T = core.Tensor
    base = RNG.standard_normal((5, 4))
    xt = T(base).select(["::-1", "1:"], False)  # a view with a negative stride
    x_np = base[::-1, 1:]
    idx = T(np.array([4, 0, -1], np.int32))
    got = xt.adv_indexing(1, 5, 3, [5], [1], idx, [3, 3])
    np.testing.assert_array_equal(np.asarray(got), x_np[[4, 0, -1], :])
    xt.set_adv_indexing(1, 5, 3, [5], [1], idx, T(np.array(0.0)))
    x_np[[4, 0, -1], :] = 0.0
    np.testing.assert_array_equal(np.asarray(xt), x_np)


@pytest.mark.parametrize(
    "N,M,K,mshape,strides,index,out,error",
    [
        (2, 12, 5, [3, 4], [4, 1], [[3], [0]], [2, 1, 5], IndexError),
        (2, 12, 5, [3, 4], [4, 1], [[0], [-5]], [2, 1, 5], IndexError),
        (2, 12, 5, [3, 4], [5, 1], [[2], [3]], [2, 1, 5], IndexError),  # reaches position 13
        (2, 12, 5, [3, 5], [5, 1], [[0], [0]], [2, 1, 5], ValueError),  # mshape holds 15
        (2, 10, 5, [2, 5], [5, 1], [[0], [0]], [2, 1, 5], ValueError),  # x does not hold 2 * 10 * 5
        (2, 12, 5, [3, 4], [4, 1], [[0], [0]], [3, 5], ValueError),  # output of the wrong size
        (2, 12, 5, [3, 4], [4, 1], [[0, 1]], [2, 1, 5], ValueError),  # one row for two dims
        (2, 12, 5, [3, 4], [4], [[0], [0]], [2, 1, 5], ValueError),
        (2, 12, 5, [3, 4], [4, -1], [[0], [0]], [2, 1, 5], ValueError),
    ],
)
def test_adv_indexing_checks(core, N, M, K, mshape, strides, index, out, error):
    T = core.Tensor
    x = T(np.zeros((2, 3, 4, 5)))
    with pytest.raises(error):
        x.adv_indexing(N, M, K, mshape, strides, T(np.array(index, np.int64)), out)


def test_adv_indexing_refuses_float_indices_and_none(core):
    T = core.Tensor
    x = T(np.zeros((2, 3)))
    with pytest.raises(TypeError):
        x.adv_indexing(1, 2, 3, [2], [1], T(np.array([0.0])), [1, 3])
    with pytest.raises(TypeError):
        x.adv_indexing(1, 2, 3, [2], [1], None, [1, 3])
    with pytest.raises(TypeError):
        x.adv_indexing(2**31, 2, 3, [2], [1], T(np.array([0])), [1, 3])


# ---- broadcasting and powers --------------------------------------------------

def test_broadcast(core):
    T = core.Tensor
    a_np, b_np = RNG.standard_normal((3, 1)), RNG.standard_normal((4,))
    out = T.broadcast(T(a_np), T(b_np))
    assert isinstance(out, list) and len(out) == 2
    for got, want in zip(out, np.broadcast_arrays(a_np, b_np)):
        np.testing.assert_array_equal(np.asarray(got), want)
    got = T.broadcast_to(T(a_np), (2, 3, 5))
    np.testing.assert_array_equal(np.asarray(got), np.broadcast_to(a_np, (2, 3, 5)))
    with pytest.raises(ValueError):
        T.broadcast_to(T(a_np), [2, 4])
    with pytest.raises(TypeError):
        T.broadcast_to(T(a_np), "23")
    with pytest.raises(ValueError):
        T.broadcast(T(np.zeros(3)), T(np.zeros(4)))


@pytest.mark.parametrize(
    "a,b,want_dtype",
    [
        (np.array([[1.5, 2.0], [0.0, 3.0]], np.float32), np.array([2.0, -0.5], np.float32), np.float32),
        (np.array([2, -3, 0, 7], np.int32), np.array([3, 2, 0, 1], np.int32), np.int32),
        (np.array([2, 3], np.int64), np.array([63, 41], np.int64), np.int64),  # wraps
        (np.array([1 + 1j, 0j], np.complex128), np.array([2.0, 0.0], np.complex128), np.complex128),
        (np.array([2, 4], np.int32), np.array([0.5, -1.0], np.float64), np.float64),
        (np.array([True, False, False]), np.array([False, True, False]), np.bool_),
    ],
)
def test_element_pow(core, a, b, want_dtype):
    T = core.Tensor
    got = np.asarray(T.element_pow(T(a), T(b)))
    assert got.dtype == want_dtype
    with np.errstate(over="ignore"):
        want = np.power(a.astype(want_dtype), b.astype(want_dtype))
    if want_dtype == np.bool_:
        want = a | ~b
    np.testing.assert_allclose(got, want, rtol=1e-6)


def test_element_pow_refuses_negative_integer_exponents(core):
    T = core.Tensor
    with pytest.raises(ValueError, match="negative integer powers"):
        T.element_pow(T(np.array([2, 3], np.int32)), T(np.array([1, -1], np.int32)))
