"""The plain functions of _core.korvi after the worker rows: values against numpy
and torch, every forward/gradient pair against central differences of the
core's own forward, grad_accum's contract, the complex views and the binding
rules (docstrings, keywords, defaults, overload order)."""
import math

import numpy as np
import pytest

from gradcheck import check_helper_gradients, directional_difference, numeric_gradients, random_like, tensor, to_numpy

torch = pytest.importorskip("torch")


@pytest.fixture(scope="module")
def K():
    from viravev import _core

    return _core.korvi


@pytest.fixture(scope="module")
def Dtype():
    from viravev import _core

    return _core.VUzedudDtype


def T(a):
    return tensor(np.asarray(a))


def N(t):
    return to_numpy(t)


RNG = np.random.default_rng(7)


def rnd(*shape, dtype=np.float64):
    return random_like(RNG, shape, dtype)


# ---------------------------------------------------------------------------
# Gradient helpers against central differences of the core's own forward.
#
# Each case: forward(K, *arrays) -> core tensor, gradient(K, g, *arrays) ->
# list of gradients (one per input in `wrt`), the input arrays, `wrt`.
# The numeric gradient of input k is dL/dRe + i dL/dIm of
# L = Re(sum(conj(g) * forward)), the convention of docs/autograd.md.
# ---------------------------------------------------------------------------


def numeric(forward, arrays, k, g):
    return numeric_gradients(forward, arrays, [k], g)[0]


def pos(*shape):
    return RNG.uniform(0.5, 1.5, size=shape)


def sym(n):
    a = rnd(n, n)
    return a + a.T


def _symmetric(K, a):
    return a + K.autograd.adjoint(a)


def _kron_case():
    return [rnd(2, 3), rnd(3, 2)]


GRAD_CASES = {
    # name: (forward(K)(*tensors), [gradient(K)(g, *tensors) per wrt], arrays, wrt)
    "mult": (lambda K: lambda a, b: a * b, lambda K: [lambda g, a, b: K.mult_grad(g, b)], [rnd(3, 4), rnd(3, 4)], [0]),
    "mult_complex": (
        lambda K: lambda a, b: a * b,
        lambda K: [lambda g, a, b: K.mult_grad(g, b)],
        [rnd(3, dtype=np.complex128), rnd(3, dtype=np.complex128)],
        [0],
    ),
    "div_dx": (lambda K: lambda a, b: a / b, lambda K: [lambda g, a, b: K.div_dxgrad(g, b)], [rnd(3, 2), pos(3, 2)], [0]),
    "div_dy": (
        lambda K: lambda a, b: a / b,
        lambda K: [lambda g, a, b: K.div_dygrad(g, a / b, b)],
        [rnd(3, 2), pos(3, 2)],
        [1],
    ),
    "div_dy_complex": (
        lambda K: lambda a, b: a / b,
        lambda K: [lambda g, a, b: K.div_dygrad(g, a / b, b)],
        [rnd(3, dtype=np.complex128), rnd(3, dtype=np.complex128) + 2],
        [1],
    ),
    "exp": (lambda K: lambda a: K.autograd.exp(a), lambda K: [lambda g, a: K.exp_grad(g, K.autograd.exp(a))], [rnd(4)], [0]),
    "log": (lambda K: lambda a: K.autograd.log(a), lambda K: [lambda g, a: K.log_grad(g, a)], [pos(4)], [0]),
    "log_complex": (
        lambda K: lambda a: K.autograd.log(a),
        lambda K: [lambda g, a: K.log_grad(g, a)],
        [rnd(3, dtype=np.complex128) + 2],
        [0],
    ),
    "square": (lambda K: lambda a: a * a, lambda K: [lambda g, a: K.square_grad(g, a)], [rnd(2, 3)], [0]),
    "pow_base": (
        lambda K: lambda a, e: K.autograd.pow_tensor(a, e),
        lambda K: [lambda g, a, e: K.power_grad_of_base(g, a, e)],
        [pos(3), rnd(3) * 2],
        [0],
    ),
    "pow_exp": (
        lambda K: lambda a, e: K.autograd.pow_tensor(a, e),
        lambda K: [lambda g, a, e: K.power_grad_of_exp(g, a, e, K.autograd.pow_tensor(a, e))],
        [pos(3), rnd(3)],
        [1],
    ),
    "asin": (lambda K: lambda a: K.autograd.asin(a), lambda K: [lambda g, a: K.asin_grad(g, a)], [rnd(4) * 0.8], [0]),
    "acos": (lambda K: lambda a: K.autograd.acos(a), lambda K: [lambda g, a: K.acos_grad(g, a)], [rnd(4) * 0.8], [0]),
    "tanh": (
        lambda K: lambda a: K.autograd.tanh(a),
        lambda K: [lambda g, a: K.tanh_grad(g, K.autograd.tanh(a))],
        [rnd(4)],
        [0],
    ),
    "atan": (lambda K: lambda a: K.autograd.atan(a), lambda K: [lambda g, a: K.atan_grad(g, a)], [rnd(4)], [0]),
    "atan2": (
        lambda K: lambda a, b: K.atan2(a, b),
        lambda K: [lambda g, a, b: K.atan2_grad(g, a, b, False), lambda g, a, b: K.atan2_grad(g, a, b, True)],
        [rnd(2, 3), rnd(2, 3) + 0.1],
        [0, 1],
    ),
    "kron": (
        lambda K: lambda a, b: K.kron(a, b),
        lambda K: [lambda g, a, b: K.kron_t1grad(g, a, b), lambda g, a, b: K.kron_t2grad(g, a, b)],
        _kron_case(),
        [0, 1],
    ),
    "kron_complex_ranks": (
        lambda K: lambda a, b: K.kron(a, b),
        lambda K: [lambda g, a, b: K.kron_t1grad(g, a, b), lambda g, a, b: K.kron_t2grad(g, a, b)],
        [rnd(2, dtype=np.complex128), rnd(2, 2, dtype=np.complex128)],
        [0, 1],
    ),
    "mean_all": (
        lambda K: lambda a: K.autograd.mean(a),
        lambda K: [lambda g, a: K.mean_all_grad(g, [3, 2])],
        [rnd(3, 2)],
        [0],
    ),
    "expval_pauli": (
        lambda K: lambda p: K.expval_pauli(p, ["X", "Z"], [0, 1], 0.5),
        lambda K: [lambda g, p: K.expval_pauli_grad(g, p, ["X", "Z"], [0, 1], 0.5)],
        [rnd(2, 4)],
        [0],
    ),
    # Only the lower triangle is read: the symmetric perturbation a + a^T is
    # the input, so the Hermitian gradient V diag(g) V^T is exact for it.
    "eigvalsh": (
        lambda K: lambda a: K.eigvalsh(_symmetric(K, a)),
        lambda K: [lambda g, a: _symmetric(K, K.eigvalsh_grad(g, _symmetric(K, a)))],
        [sym(3)],
        [0],
    ),
    "masked_fill": (
        lambda K: lambda a, m: K.masked_fill(a, m, 2.5),
        lambda K: [lambda g, a, m: K.masked_fill_grad(g, m, a)],
        [rnd(2, 3), np.array([[True, False, True], [False, False, True]])],
        [0],
    ),
    "tile": (
        lambda K: lambda a: K.tile(a, [2, 1, 3]),
        lambda K: [lambda g, a: K.TileGrad(g, [2, 3], [2, 1, 3])],
        [rnd(2, 3)],
        [0],
    ),
    "roll": (
        lambda K: lambda a: K.roll(a, [1, -5], [0, 1]),
        lambda K: [lambda g, a: K.roll_grad(g, [1, -5], [0, 1])],
        [rnd(3, 4)],
        [0],
    ),
    "roll_flat": (lambda K: lambda a: K.roll(a, [4], []), lambda K: [lambda g, a: K.roll_grad(g, [4], [])], [rnd(2, 3)], [0]),
    "select_1dim": (
        lambda K: lambda a: K.select_1dim(a, 1, -1),
        lambda K: [lambda g, a: K.select_1dim_grad(g, [2, 3, 2], 1, -1)],
        [rnd(2, 3, 2)],
        [0],
    ),
    "constant_pad": (
        lambda K: lambda a: K.constant_pad_nd(a, [1, 2, -1, 0], 0.5),
        lambda K: [lambda g, a: K.constant_pad_nd_backward(g, [1, 2, -1, 0])],
        [rnd(3, 2)],
        [0],
    ),
    "cumsum": (lambda K: lambda a: K.cumsum(a, 0), lambda K: [lambda g, a: K.cumsumgrad(g, 0)], [rnd(4, 2)], [0]),
    "log_softmax": (
        lambda K: lambda a: K.log_softmax(a, 1),
        lambda K: [lambda g, a: K.log_softmax_grad(g, K.log_softmax(a, 1), 1)],
        [rnd(2, 4)],
        [0],
    ),
    "gather": (
        lambda K: lambda a, i: K.gather(a, i, 1),
        lambda K: [lambda g, a, i: K.gather_grad(a, g, i, 1)],
        [rnd(2, 3), np.array([[0, 2, 2], [1, 1, 0]])],
        [0],
    ),
    "scatter_self": (
        lambda K: lambda a, s, i: K.scatter(a, s, i, 1),
        lambda K: [lambda g, a, s, i: K.scatter_grad(g, [2, 3], i, 1, False), lambda g, a, s, i: K.scatter_grad(g, [2, 3], i, 1, True)],
        [rnd(2, 3), rnd(2, 3), np.array([[0, 2], [1, 1]])],
        [0, 1],
    ),
    "sort": (
        lambda K: lambda a: K.autograd.sort(a, 1, True),
        lambda K: [lambda g, a: K.sortgrad(a, g, 1, True, True)],
        [rnd(3, 4)],
        [0],
    ),
    "narrow_square_sum": (
        lambda K: lambda a, b: K.square_sum(a, b),
        lambda K: [lambda g, a, b: K.mult_grad(a - b, g * tensor(np.array(2.0)))],
        [rnd(2, 2), rnd(2, 2)],
        [0],
    ),
    "interpolate": (
        lambda K: lambda x: K.interpolate(x, [2.0, 1.5], "bilinear", False),
        lambda K: [lambda g, x: K.interpolate_backward(g, x, [2.0, 1.5], "bilinear", False)],
        [rnd(1, 2, 3, 4)],
        [0],
    ),
    "reshape_permute_select": (
        lambda K: lambda x: K.reshape_permute_select(x, 2, 3, 2, 2)[1],
        lambda K: [lambda g, x: K.reshape_permute_select_grad(x, g, ["1"], 2, 3, 2, 2)],
        [rnd(2, 3, 12)],
        [0],
    ),
    "permute_reshape": (
        lambda K: lambda x: K.permute_12_reshape_b_n_embed_dims(x, 2, 3, 4),
        lambda K: [lambda g, x: K.permute_12_reshape_b_n_embed_dims_grad(g, [2, 2, 3, 2], 2, 3, 4)],
        [rnd(2, 2, 3, 2)],
        [0],
    ),
    "pack_padded": (
        lambda K: lambda x: K.pack_padded_sequence(x, [3, 2], False)[0],
        lambda K: [lambda g, x: K.pack_padded_sequence_backward(g, [3, 2, 2], [2, 2, 1], False)],
        [rnd(3, 2, 2)],
        [0],
    ),
    "pad_packed": (
        lambda K: lambda d: K.pad_packed_sequence(d, [2, 2, 1], True, 0.0, 4)[0],
        lambda K: [lambda g, d: K.pad_pack_sequence_backward(g, [3, 2], True)],
        [rnd(5, 2)],
        [0],
    ),
    "pad_sequence": (
        lambda K: lambda a, b: K.pad_sequence([a, b], True, 1.0),
        lambda K: [lambda g, a, b: K.pad_sequence_grad(g, True, a, 0), lambda g, a, b: K.pad_sequence_grad(g, True, b, 1)],
        [rnd(3, 2), rnd(1, 2)],
        [0, 1],
    ),
    "real_imag": (
        lambda K: lambda z: K.real(z) * K.imag(z),
        lambda K: [
            lambda g, z: K.mult_grad(K.mult_grad(g, K.imag(z)), tensor(np.array(1.0 + 0j)))
            + K.mult_grad(K.mult_grad(g, K.real(z)), tensor(np.array(0 - 1j)))
        ],
        [rnd(3, dtype=np.complex128)],
        [0],
    ),
}


@pytest.mark.parametrize("name", sorted(GRAD_CASES))
def test_gradient_helpers_match_central_differences(K, name):
    fwd_of, grads_of, arrays, wrt = GRAD_CASES[name]
    check_helper_gradients(fwd_of(K), grads_of(K), arrays, wrt, RNG)


# ---------------------------------------------------------------------------
# Forward values against numpy / torch.
# ---------------------------------------------------------------------------

A = rnd(3, 4)
IDX = np.array([[0, 3, 1, 1], [2, 2, 0, 3], [1, 0, 0, 0]])
FORWARD_CASES = {
    "pad": (lambda K: K.constant_pad_nd(T(A), [1, 2], 0.5), lambda: np.pad(A, [(0, 0), (1, 2)], constant_values=0.5)),
    "pad_int_kernel_64": (
        lambda K: K.constant_pad_nd(T(np.arange(3, dtype=np.int64)), [1, 0], 2**40),
        lambda: np.array([2**40, 0, 1, 2]),
    ),
    "gather": (lambda K: K.gather(T(A), T(IDX), 1), lambda: np.take_along_axis(A, IDX, 1)),
    "scatter": (
        lambda K: K.scatter(T(A), T(A * 10), T(IDX[:, :1]), 1),
        lambda: (lambda o: (np.put_along_axis(o, IDX[:, :1], (A * 10)[:, :1], 1), o)[1])(A.copy()),
    ),
    "where": (lambda K: K.where(T(A > 0), T(A), T(-A)), lambda: np.abs(A)),
    "cumsum": (lambda K: K.cumsum(T(A)), lambda: np.cumsum(A, -1)),
    "kron": (lambda K: K.kron(T(A[:2, :2]), T(A)), lambda: np.kron(A[:2, :2], A)),
    "tile": (lambda K: K.tile(T(A), [2, 1, 2]), lambda: np.tile(A, [2, 1, 2])),
    "roll": (lambda K: K.roll(T(A), [1, 2], [0, 1]), lambda: np.roll(A, [1, 2], [0, 1])),
    "concat": (lambda K: K.concat([T(A), T(A[:1])], 0), lambda: np.concatenate([A, A[:1]], 0)),
    "stack": (lambda K: K.stack((T(A), T(A)), 1), lambda: np.stack([A, A], 1)),
    "narrow": (lambda K: K.narrow(T(A), 1, 1, 2), lambda: A[:, 1:3]),
    "log_softmax": (
        lambda K: K.log_softmax(T(A), 0),
        lambda: torch.log_softmax(torch.tensor(A), 0).numpy(),
    ),
    "square_sum": (lambda K: K.square_sum(T(A), T(A * 0.5)), lambda: np.sum((A * 0.5) ** 2)),
    "eigvalsh": (lambda K: K.eigvalsh(T(sym(4))), None),
    "real": (lambda K: K.real(T(A + 2j * A)), lambda: A),
    "imag": (lambda K: K.imag(T(A + 2j * A)), lambda: 2 * A),
    "atan2": (lambda K: K.atan2(T(A), T(A.T[:3, :1] + 0)), lambda: np.arctan2(A, A.T[:3, :1])),
    "interpolate": (
        lambda K: K.interpolate(T(rnd(1, 2, 3, 3)) if False else T(np.arange(18.0).reshape(1, 2, 3, 3)), [2.0, 2.0]),
        lambda: torch.nn.functional.interpolate(torch.arange(18.0, dtype=torch.float64).reshape(1, 2, 3, 3), scale_factor=2.0, mode="nearest").numpy(),
    ),
    "pad_sequence": (
        lambda K: K.pad_sequence([T(A), T(A[:1])]),
        lambda: torch.nn.utils.rnn.pad_sequence([torch.tensor(A), torch.tensor(A[:1])]).numpy(),
    ),
    "pack_padded": (
        lambda K: K.pack_padded_sequence(T(np.stack([A, A * 2], 1)), [3, 1])[0],
        lambda: torch.nn.utils.rnn.pack_padded_sequence(torch.tensor(np.stack([A, A * 2], 1)), [3, 1]).data.numpy(),
    ),
}


@pytest.mark.parametrize("name", sorted(FORWARD_CASES))
def test_forward_values(K, name):
    got, ref = FORWARD_CASES[name]
    got = N(got(K))
    if name == "eigvalsh":
        return  # compared against numpy below with its own input
    np.testing.assert_allclose(got, ref(), rtol=1e-12, atol=1e-12)


def test_eigh_and_solver_against_numpy(K):
    s = sym(4)
    w, v = K.eigh(T(s))
    np.testing.assert_allclose(N(w), np.linalg.eigvalsh(s), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(N(v) @ np.diag(N(w)) @ N(v).T, s, atol=1e-10)
    np.testing.assert_allclose(N(K.eigvalsh(T(s))), np.linalg.eigvalsh(s), atol=1e-12)
    a = rnd(4, 4) + 4 * np.eye(4)
    b = rnd(4, 2)
    spd = a @ a.T
    np.testing.assert_allclose(N(K.solver(T(a), T(b))), np.linalg.solve(a, b), rtol=1e-10)
    np.testing.assert_allclose(N(K.solver(T(a), T(b[:, 0]), "QR")), np.linalg.solve(a, b[:, 0]), rtol=1e-10)
    np.testing.assert_allclose(N(K.solver(T(spd), T(b), type="cholesky")), np.linalg.solve(spd, b), rtol=1e-9)
    tall = rnd(6, 3)
    np.testing.assert_allclose(
        N(K.solver(T(tall), T(b[:, :1].repeat(1, 1).reshape(4, 1)[:0].reshape(0, 1)) if False else T(rnd(6, 2)), "QR")).shape,
        (3, 2),
    )
    np.testing.assert_allclose(
        N(K.solver(T(np.stack([a, 2 * a])), T(np.stack([b, b])))), np.linalg.solve(np.stack([a, 2 * a]), np.stack([b, b]))
    )
    c = (rnd(3, 3, dtype=np.complex128) + 3 * np.eye(3)).astype(np.complex64)
    np.testing.assert_allclose(N(K.solver(T(c), T(c[:, :1]))), np.linalg.solve(c, c[:, :1]), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize(
    "a, b, method, exc",
    [
        (np.zeros((2, 2)), np.ones((2, 1)), "LU", ValueError),
        (-np.eye(2), np.ones((2, 1)), "cholesky", ValueError),
        (np.eye(2), np.ones((3, 1)), "LU", ValueError),
        (np.eye(2), np.ones((2, 1)), "SVD", ValueError),
        (np.ones((2, 3)), np.ones((2, 1)), "LU", ValueError),
    ],
)
def test_solver_refusals(K, a, b, method, exc):
    with pytest.raises(exc):
        K.solver(T(a), T(b), method)


def test_truth_tests_and_sparse_conversion(K):
    d = np.array([[0.0, 1.5], [0.0, 0.0]])
    csr = K.dense_to_csr(T(d))
    np.testing.assert_array_equal(N(K.csr_to_dense(csr)), d)
    assert K.any(T(d)) is True and K.all(T(d)) is False
    assert K.any(csr) is True and K.all(csr) is False
    assert K.all(T(np.ones(3))) is True and K.any(T(np.zeros(0))) is False
    with pytest.raises(ValueError):
        K.all(None)


@pytest.mark.parametrize("seed", [0, 1, 12345, 2**32 - 1])
def test_seed_range(K, seed):
    K.set_random_seed(seed)
    assert K.get_random_seed() == seed


@pytest.mark.parametrize("bad", [-1, 2**32, 1.0, None, "3"])
def test_seed_refusals_keep_the_seed(K, bad):
    K.set_random_seed(99)
    with pytest.raises(TypeError):
        K.set_random_seed(bad)
    assert K.get_random_seed() == 99
    K.set_random_seed(True)
    assert K.get_random_seed() == 1


def test_copy_tensor_and_select_ndim_grad(K, Dtype):
    dst = T(np.zeros((2, 3)))
    assert K.copyTensor(T(np.arange(3.0)), dst) is None
    np.testing.assert_array_equal(N(dst), np.tile(np.arange(3.0), (2, 1)))
    with pytest.raises(TypeError):
        K.copyTensor(T(np.ones(3) * 1j), dst)
    g = T(np.ones(2))
    for third in (6, Dtype(6)):
        out = K.select_ndim_grad_without_input([3, 2], 0, third, ["1"], g, False)
        assert N(out).dtype == np.float32
        np.testing.assert_array_equal(N(out), [[0, 0], [1, 1], [0, 0]])
    with pytest.raises(ValueError):
        K.select_ndim_grad_without_input([3, 2], 0, 42, ["1"], g, False)
    with pytest.raises((ValueError, RuntimeError)):
        K.select_ndim_grad_without_input([3, 2], 77, 6, ["1"], g, False)


def test_batch_norm_gather_stats_against_numpy(K):
    # Two groups of one batch: their merged statistics are those of the whole.
    x = rnd(10, 3)
    groups = [x[:4], x[4:]]
    eps = 1e-5
    mean = np.stack([g.mean(0) for g in groups])
    invstd = np.stack([1 / np.sqrt(g.var(0) + eps) for g in groups])
    counts = np.array([4.0, 6.0])
    krm, krv = T(np.zeros(3)), T(np.ones(3))
    m, i = K.batch_norm_gather_stats_with_counts(T(x), T(mean), T(invstd), krm, krv, 0.25, eps, T(counts))
    np.testing.assert_allclose(N(m), x.mean(0), rtol=1e-10)
    np.testing.assert_allclose(N(i), 1 / np.sqrt(x.var(0) + eps), rtol=1e-6)
    np.testing.assert_allclose(N(krm), 0.25 * x.mean(0), rtol=1e-6)
    np.testing.assert_allclose(N(krv), 0.75 + 0.25 * x.var(0, ddof=1), rtol=1e-6)
    m2, _ = K.batch_norm_gather_stats_with_counts(None, T(mean), T(invstd), None, None, 0.1, eps, T(counts))
    np.testing.assert_allclose(N(m2), x.mean(0), rtol=1e-10)
    with pytest.raises(ValueError):
        K.batch_norm_gather_stats_with_counts(None, T(mean), T(invstd), None, None, 0.1, eps, T(np.ones(3)))


def test_pad_packed_sequence_against_torch(K):
    data = rnd(5, 2)
    out, lengths = K.pad_packed_sequence(T(data), [2, 2, 1], False, -1.0, 0)
    packed = torch.nn.utils.rnn.PackedSequence(torch.tensor(data), torch.tensor([2, 2, 1]))
    ref, ref_len = torch.nn.utils.rnn.pad_packed_sequence(packed, padding_value=-1.0)
    np.testing.assert_allclose(N(out), ref.numpy())
    assert lengths == ref_len.tolist() and isinstance(lengths, list)


def test_masked_fill_kinds_and_in_place(K):
    x = T(np.zeros((2, 2), dtype=np.float64))
    m = T(np.array([[True, False], [False, True]]))
    assert K.masked_fill_(x, m, 1.5) is None
    np.testing.assert_array_equal(N(x), [[1.5, 0], [0, 1.5]])
    # A float value keeps double precision in a float64 tensor.
    np.testing.assert_array_equal(N(K.masked_fill(x, m, 0.1))[0, 0], 0.1)
    assert N(K.masked_fill(T(np.zeros(2, dtype=bool)), T(np.array([True, False])), True)).tolist() == [True, False]
    np.testing.assert_array_equal(N(K.masked_fill(T(np.zeros(2, dtype=np.int64)), T(np.array([True, False])), 7)), [7, 0])
    z = N(K.masked_fill(T(np.zeros(2, dtype=np.complex128)), T(np.array([True, False])), 1 + 2j))
    np.testing.assert_array_equal(z, [1 + 2j, 0])
    for bad in (None, 2**70, "a"):
        with pytest.raises(TypeError):
            K.masked_fill(x, m, bad)
    with pytest.raises(TypeError):
        K.masked_fill(x, m, np.complex128(1 + 1j))  # a complex value into a real tensor


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        (1, np.int64, 1),
        (-1, np.int64, -1),
        (300, np.int64, 300),
        (2**20, np.int64, 2**20),
        (2**40, np.int64, 2**40),
        (0.1, np.float64, 0.1),
        (True, np.bool_, True),
        (np.float32(0.25), np.float32, 0.25),
        (1 + 2j, np.complex128, 1 + 2j),
        (np.complex128(1 + 2j), np.complex128, 1 + 2j),
    ],
)
def test_constant_pad_value_kinds(K, value, dtype, expected):
    out = N(K.constant_pad_nd(T(np.zeros(1, dtype=dtype)), [1, 0], value))
    assert out[0] == expected and out.dtype == dtype


@pytest.mark.parametrize("bad", [None, 2**70, "x", np.complex64(1j)])
def test_constant_pad_refuses_values_it_can_not_carry(K, bad):
    with pytest.raises(TypeError):
        K.constant_pad_nd(T(np.zeros(2)), [1, 1], bad)


# ---------------------------------------------------------------------------
# grad_accum's contract.
# ---------------------------------------------------------------------------

F32, F64 = 6, 7


def G(a):
    return T(np.asarray(a))


GRAD_ACCUM = [
    # (flag, shape, stride, dtype, parent, incoming, expected values, outcome)
    (True, [2, 2], [2, 1], F64, None, np.ones((2, 2)), np.ones((2, 2)), "incoming"),
    (False, [2, 2], [2, 1], F64, None, np.ones((2, 2)), np.ones((2, 2)), "new"),
    (True, [2, 2], [1, 2], F64, None, np.ones((2, 2)), np.ones((2, 2)), "new"),  # other layout
    (True, [2, 2], [2, 1], F32, None, np.ones((2, 2)), np.ones((2, 2)), "new"),  # other dtype
    (True, [2, 2], [2, 1], F64, np.ones((2, 2)), np.full((2, 2), 2.0), np.full((2, 2), 3.0), "parent"),
    (False, [2, 2], [2, 1], F64, np.ones((2, 2)), np.full((2, 2), 2.0), np.full((2, 2), 3.0), "new"),
    (True, [2, 2], [2, 1], F64, None, np.ones((3, 2, 2)), np.full((2, 2), 3.0), "new"),  # broadcast use summed
    (True, [2], [1], F64, None, np.array([1 + 5j, 2 - 1j]), np.array([1.0, 2.0]), "new"),  # real part for a real tensor
    (True, [2], [0], F64, None, np.ones(2), np.ones(2), "incoming"),  # overlapping strides: row-major instead
    (True, [2], [1], F64, np.ones(2), None, np.ones(2), "parent"),  # nothing new arrived
]


@pytest.mark.parametrize("flag, shape, stride, dtype, parent, incoming, expected, outcome", GRAD_ACCUM)
def test_grad_accum_contract(K, flag, shape, stride, dtype, parent, incoming, expected, outcome):
    p = None if parent is None else G(parent)
    i = None if incoming is None else G(incoming)
    out = K.grad_accum(flag, shape, stride, 0, dtype, p, i)
    assert (out is i) == (outcome == "incoming")
    assert (out is p) == (outcome == "parent")
    np.testing.assert_allclose(N(out), expected)
    assert N(out).dtype == (np.float32 if dtype == F32 else np.float64)
    if outcome == "new":
        want = stride if stride and stride[0] != 0 else [int(np.prod(shape[k + 1 :])) for k in range(len(shape))]
        assert list(out.stride) == want
    if parent is not None and outcome == "new":
        np.testing.assert_array_equal(N(p), parent)  # the old gradient is left as it was


def test_grad_accum_rows_and_refusals(K, Dtype):
    g = G(np.ones(2))
    assert K.grad_accum(True, [2], [1], 0, Dtype(F64), None, g) is g  # row 70 through __int__
    p = G(np.ones(2))
    assert K.grad_accum(True, [2], [1], 0, Dtype(F64), p, G(np.ones(2))) is p  # row 71
    assert K.grad_accum(if_single_node=True, shape=[2], stride=[1], device=0, dtype=F64, parent_grad=None, ingrad=g) is g
    assert K.grad_accum(True, [2], [1], 0, F64, None, None) is None
    for bad in [
        dict(dtype=None),
        dict(shape=[2**70]),
    ]:
        args = dict(if_single_node=True, shape=[2], stride=[1], device=0, dtype=F64, parent_grad=None, ingrad=g)
        args.update(bad)
        with pytest.raises(TypeError):
            K.grad_accum(*args.values())
    for bad, exc in [
        (dict(dtype=11), ValueError),
        (dict(dtype=-1), ValueError),
        (dict(device=5), (ValueError, RuntimeError)),
        (dict(device=1000), (ValueError, RuntimeError)),
        (dict(shape=[-2]), ValueError),
        (dict(shape=[3]), ValueError),  # the incoming gradient does not reduce to it
        (dict(stride=[1, 1]), ValueError),
        (dict(parent_grad=G(np.ones(3))), ValueError),
    ]:
        args = dict(if_single_node=True, shape=[2], stride=[1], device=0, dtype=F64, parent_grad=None, ingrad=g)
        args.update(bad)
        with pytest.raises(exc):
            K.grad_accum(*args.values())
    # A complex gradient does not accumulate into an integer tensor.
    with pytest.raises(TypeError):
        K.grad_accum(True, [2], [1], 0, 5, None, G(np.ones(2) * 1j))


def test_grad_accum_in_place_keeps_every_holder(K):
    p = G(np.ones(4))
    view = K.narrow(p, 0, 1, 2)
    out = K.grad_accum(True, [4], [1], 0, F64, p, G(np.arange(4.0)))
    assert out is p
    np.testing.assert_array_equal(N(view), [2.0, 3.0])
    out = K.grad_accum(True, [4], [1], 0, F64, p, p)  # the same tensor twice
    np.testing.assert_array_equal(N(out), 2 * np.array([1.0, 2.0, 3.0, 4.0]))


# ---------------------------------------------------------------------------
# Complex views.
# ---------------------------------------------------------------------------


def strided(K, base, shape, strides, offset):
    return base.as_strided(shape, strides, offset)


def test_complex_views_share_memory_like_numpy(K):
    z = (np.arange(12) + 1j * np.arange(12)).reshape(3, 4).astype(np.complex64)
    t = T(z)
    r = K.view_as_real(t)
    np.testing.assert_array_equal(N(r), z.view(np.float32).reshape(3, 4, 2))
    back = K.view_as_complex(r)
    np.testing.assert_array_equal(N(back), z)
    K.masked_fill_(r, T(np.array([True, False])), 0.0)  # writes reach the source
    np.testing.assert_array_equal(N(t).real, 0)
    del t, back
    assert N(r).shape == (3, 4, 2)  # the view keeps the storage alive
    x = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(N(K.view_as_complex(T(x))), x.view(np.complex128).ravel())
    assert N(K.view_as_complex(T(np.array([1.0, 2.0], dtype=np.float32)))).shape == ()
    assert N(K.view_as_real(T(np.array(1 + 2j)))).tolist() == [1.0, 2.0]


def test_complex_view_geometry(K):
    base = T(np.zeros(40, dtype=np.complex64))
    t = base.as_strided([3, 4], [4, 1], 5)
    r = K.view_as_real(t)
    assert list(r.shape) == [3, 4, 2] and list(r.stride) == [8, 2, 1]
    z = np.zeros(40, dtype=np.complex64)
    z[5:17] = np.arange(12) * (1 + 2j)
    got = N(K.view_as_real(T(z).as_strided([3, 4], [4, 1], 5)))
    np.testing.assert_array_equal(got, z[5:17].view(np.float32).reshape(3, 4, 2))
    c = K.view_as_complex(T(np.arange(8.0)).as_strided([3, 2], [2, 1], 2))
    np.testing.assert_array_equal(N(c), np.arange(8.0)[2:8].view(np.complex128))
    assert list(c.stride) == [1]
    back = K.view_as_complex(r)
    assert list(back.shape) == [3, 4] and list(back.stride) == [4, 1]
    np.testing.assert_array_equal(N(back), N(t))
    with pytest.raises(IndexError):
        base.as_strided([3, 4], [4, 1], 100)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda K: K.view_as_real(T(np.ones(2))), "view_as_real is only supported for complex tensors"),
        (lambda K: K.view_as_complex(T(np.array(1.0))), "Input tensor must have one or more dimensions"),
        (lambda K: K.view_as_complex(T(np.ones((4, 3)))), "Tensor must have a last dimension of size 2"),
        (lambda K: K.view_as_complex(K.autograd.adjoint(T(np.ones((2, 2))))), "Tensor must have a last dimension with stride 1"),
        (lambda K: K.view_as_complex(K.narrow(T(np.ones((3, 3))), 1, 0, 2)), "Tensor must have a stride divisible by 2 for all but last dimension"),
        (lambda K: K.view_as_complex(T(np.ones(2, dtype=np.complex64))), "view_as_complex is only supported for float and double tensors"),
        (lambda K: K.view_as_complex(K.narrow(T(np.ones((1, 6))), 1, 1, 2)), "Tensor must have a storage offset divisible by 2"),
        (lambda K: K.view_as_real(K.dense_to_csr(T(np.ones((2, 2)) * 1j))), "CSR"),
        (lambda K: K.view_as_complex(K.dense_to_csr(T(np.ones((2, 2))))), "CSR"),
    ],
)
def test_complex_view_refusals(K, make, message):
    with pytest.raises((RuntimeError, ValueError)) as info:
        make(K)
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# Flash attention.
# ---------------------------------------------------------------------------


def reference_attention(q, k, v, scale, mask=None, act=None, keep=None, p=0.0):
    s = q @ np.swapaxes(k, -1, -2) * scale
    if mask is not None:
        s = s + (np.where(mask, 0.0, -np.inf) if mask.dtype == bool else mask)
    if act is not None:
        s = s + np.where(act != 0, 0.0, -np.inf)
    e = np.exp(s - s.max(-1, keepdims=True))
    pr = e / e.sum(-1, keepdims=True)
    if keep is not None:
        pr = pr * keep / (1 - p)
    return pr @ v


ATTN_CASES = {
    "plain": dict(),
    "additive_mask": dict(mask=lambda L: rnd(1, 1, L, L)),
    "bool_mask": dict(mask=lambda L: np.tril(np.ones((L, L), dtype=bool))),
    "activation_mask": dict(act=lambda L: np.array([1, 1, 0, 1, 0, 1, 1][:L], dtype=np.int64)[None, None, None, :]),
}


@pytest.mark.parametrize("name", sorted(ATTN_CASES))
@pytest.mark.parametrize("scale", [0.0, 0.3])
def test_flash_attention_values_and_gradients(K, name, scale):
    case = ATTN_CASES[name]
    B, Hh, L, D = 2, 2, 7, 3
    q, k, v = rnd(B, Hh, L, D), rnd(B, Hh, L, D), rnd(B, Hh, L, D)
    mask = case["mask"](L) if "mask" in case else None
    act = case["act"](L) if "act" in case else None
    s = float(np.float32(scale)) if scale > 0 else 1 / math.sqrt(D)
    out = K.flash_attention(T(q), T(k), T(v), None if mask is None else T(mask), None if act is None else T(act), 0.0, scale)
    assert isinstance(out, list) and len(out) == 3
    y, l, m = out
    np.testing.assert_allclose(N(y), reference_attention(q, k, v, s, mask, act), rtol=1e-10, atol=1e-12)
    dy = rnd(B, Hh, L, D)

    def forward(qq, kk, vv):
        return K.flash_attention(qq, kk, vv, None if mask is None else T(mask), None if act is None else T(act), 0.0, scale)[0]

    grads = N(K.flash_attention_backward(T(q), T(k), T(v), l, m, y, None if mask is None else T(mask), None if act is None else T(act), 0.0, scale, T(dy)))
    assert grads.shape == (3, B, Hh, L, D)
    for idx in range(3):
        ref = numeric(forward, [q, k, v], idx, dy)
        np.testing.assert_allclose(grads[idx], ref, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dtype, rtol", [(np.float64, 1e-10), (np.float32, 2e-5)])
def test_flash_attention_values_across_blocks(K, dtype, rtol):
    # Lengths past several query and key blocks and off every tile edge,
    # distinct query and key lengths and head dims, a mask per head.
    B, Hh, Lq, Lk, D, Dv = 2, 3, 150, 203, 19, 9
    q, k, v = rnd(B, Hh, Lq, D, dtype=dtype), rnd(B, Hh, Lk, D, dtype=dtype), rnd(B, Hh, Lk, Dv, dtype=dtype)
    mask = rnd(1, Hh, Lq, Lk, dtype=dtype)
    act = (RNG.uniform(size=(B, 1, 1, Lk)) > 0.2).astype(np.int64)
    y, l, m = K.flash_attention(T(q), T(k), T(v), T(mask), T(act), 0.0, 0.0)
    ref = reference_attention(q.astype(np.float64), k.astype(np.float64), v.astype(np.float64), 1 / math.sqrt(D), mask, act)
    assert N(y).dtype == dtype
    np.testing.assert_allclose(N(y), ref, rtol=rtol, atol=rtol)


# Few (batch, head) pairs cut their keys into chunks whose dq shares are
# added afterwards; many pairs run whole.
@pytest.mark.parametrize("B, Hh, L, D", [(1, 2, 150, 5), (4, 8, 140, 3)])
def test_flash_attention_gradients_across_blocks(K, B, Hh, L, D):
    # Directional central differences of the forward: <grad, u> against
    # (f(x + h u) - f(x - h u)) / 2h for random directions u of each input.
    q, k, v = rnd(B, Hh, L, D), rnd(B, Hh, L, D), rnd(B, Hh, L, D)
    mask = np.tril(np.ones((L, L), dtype=bool))
    mask[:, :3] = True
    dy = rnd(B, Hh, L, D)
    y, l, m = K.flash_attention(T(q), T(k), T(v), T(mask), None, 0.0, 0.3)
    grads = N(K.flash_attention_backward(T(q), T(k), T(v), l, m, y, T(mask), None, 0.0, 0.3, T(dy)))

    def loss(arrs):
        return float(np.sum(dy * N(K.flash_attention(*(T(a) for a in arrs), T(mask), None, 0.0, 0.3)[0])))

    for idx in range(3):
        for _ in range(2):
            u = rnd(B, Hh, L, D)
            numeric_dir = directional_difference(loss, [q, k, v], idx, u)
            np.testing.assert_allclose(np.sum(grads[idx] * u), numeric_dir, rtol=1e-6, atol=1e-6)


def test_flash_attention_fully_masked_row_is_zero(K):
    q = rnd(1, 1, 2, 2)
    mask = np.array([[False, False], [True, True]])
    y, l, m = K.flash_attention(T(q), T(q), T(q), T(mask), None, 0.0, 0.0)
    assert np.all(N(y)[0, 0, 0] == 0) and np.all(np.isfinite(N(y)))


def test_flash_attention_dropout_backward_uses_the_forward_mask(K):
    B, Hh, L, D = 1, 2, 5, 3
    q, k, v = rnd(B, Hh, L, D), rnd(B, Hh, L, D), rnd(B, Hh, L, D)
    out = K.flash_attention(T(q), T(k), T(v), None, None, 0.5, 0.0)
    assert len(out) == 4
    y, l, m, keep = out
    keep = N(keep).astype(np.float64)
    s = 1 / math.sqrt(D)
    np.testing.assert_allclose(N(y), reference_attention(q, k, v, s, keep=keep, p=0.5), rtol=1e-10)
    dy = rnd(B, Hh, L, D)
    grads = N(K.flash_attention_backward(T(q), T(k), T(v), l, m, y, None, None, 0.5, 0.0, T(dy)))

    # The same mask applied to a plain recomputation, differentiated numerically.
    def forward(qq, kk, vv):
        return T(reference_attention(N(qq), N(kk), N(vv), s, keep=keep, p=0.5))

    for idx in range(3):
        np.testing.assert_allclose(grads[idx], numeric(forward, [q, k, v], idx, dy), rtol=1e-5, atol=1e-6)
    # Statistics that do not come from a dropout forward are refused.
    with pytest.raises(RuntimeError):
        K.flash_attention_backward(T(q), T(k), T(v), T(N(l)), m, y, None, None, 0.5, 0.0, T(dy))
    with pytest.raises(ValueError):
        K.flash_attention(T(q), T(k), T(v), None, None, 1.0, 0.0)


# ---------------------------------------------------------------------------
# Binding rules: docstrings, keywords, defaults, overload orders.
# ---------------------------------------------------------------------------

DOCS = {
    "set_random_seed": "set_random_seed",
    "get_random_seed": "get_random_seed",
    "dense_to_csr": "dense to csr",
    "csr_to_dense": "csr to dense",
    "all": "if all data in tensor is non-zero",
    "any": "if any data in tensor is non-zero",
    "interpolate": "interpolate",
    "flash_attention": "flash_attention",
    "concat": " concat a vector of tensor ptr to a new tensor .",
    "tile": " repeat a tensor  to a new tensor along repeat times of each dim.",
    "TileGrad": " get grad of tile operation",
    "stack": " stack a vector of tensor ptr to a new tensor .",
    "sortgrad": "sort_grad",
    "square_sum": "gather",
    "gather": "gather",
    "cumsumgrad": "cumsumgrad",
    "batch_norm_gather_stats_with_counts": "batch_norm_gather_stats_with_counts",
}


def doc_text(f):
    # pybind11 puts the signature line first, then the docstring.
    lines = f.__doc__.split("\n")
    return "\n".join(lines[2:]) if len(lines) > 2 else ""


BINDING_RULES = [
    ("doc", name, text) for name, text in DOCS.items()
] + [
    ("params", "sortgrad", "(A: viravev._core.Tensor, grad: viravev._core.Tensor, axis: int = -1, if_descent: bool = False, stable: bool = True)"),
    ("params", "pad_packed_sequence", "total_legnth: int"),
    ("params", "interpolate", "mode: str = 'nearest', align_corners: bool = False"),
    ("params", "pad_sequence", "batch_first: bool = False, pad_value: float = 0"),
    ("params", "solver", "type: str = 'LU'"),
    ("params", "narrow", "(self: viravev._core.Tensor, dim: int, start: int, length: int)"),
    ("positional", "roll", None),
    ("positional", "roll_grad", None),
    ("positional", "constant_pad_nd", None),
    ("positional", "constant_pad_nd_backward", None),
    ("positional", "expval_pauli", None),
    ("positional", "expval_pauli_grad", None),
    ("overloads", "constant_pad_nd", ["bool", "int", "int", "int", "int", "int", "float", "float", "complex", "complex"]),
    ("overloads", "masked_fill", ["float", "bool", "int", "complex", "complex"]),
    ("overloads", "masked_fill_", ["float", "bool", "int", "complex", "complex"]),
    ("overloads", "grad_accum", ["int", "VUzedudDtype"]),
    ("overloads", "select_ndim_grad_without_input", ["int", "VUzedudDtype"]),
    ("nodoc", "where", None),
    ("nodoc", "narrow", None),
    ("nodoc", "grad_accum", None),
    ("nodoc", "view_as_real", None),
]


@pytest.mark.parametrize("kind, name, expected", BINDING_RULES, ids=[f"{r[0]}-{r[1]}" for r in BINDING_RULES])
def test_binding_rules(K, kind, name, expected):
    f = getattr(K, name)
    doc = f.__doc__ or ""
    if kind == "doc":
        assert doc.split("\n")[2:3] == [expected] or doc.rstrip("\n").endswith("\n" + expected), doc
    elif kind == "params":
        assert expected in doc.split("\n")[0], doc
    elif kind == "positional":
        assert "arg0" in doc
    elif kind == "nodoc":
        sig_lines = [s for s in doc.split("\n") if s.strip()]
        assert all(name + "(" in s or s.startswith("Overloaded") or s[:2].strip().isdigit() for s in sig_lines), doc
    elif kind == "overloads":
        sigs = [line for line in doc.split("\n") if line[:1].isdigit()]
        assert len(sigs) == len(expected), doc
        pos = 2 if name in ("constant_pad_nd", "masked_fill", "masked_fill_") else (4 if name == "grad_accum" else 2)
        for sig, kind_name in zip(sigs, expected):
            args = sig.split("(", 1)[1].rsplit(")", 1)[0].split(", ")
            assert args[pos].endswith(kind_name), (sig, kind_name)


def test_keywords_and_defaults(K):
    x = T(np.arange(4.0).reshape(1, 1, 2, 2))
    a = N(K.interpolate(x, [2.0, 2.0]))
    assert a.shape == (1, 1, 4, 4)
    b = N(K.interpolate(x=x, scale_factors=[2.0, 2.0], align_corners=False, mode="nearest"))
    np.testing.assert_array_equal(a, b)
    c = T(np.ones(2))
    np.testing.assert_array_equal(N(K.concat((c, c), shape=0)), N(K.concat([c, c], 0)))
    with pytest.raises(TypeError):
        K.concat("ab", 0)
    with pytest.raises(TypeError):
        K.roll(T(np.ones(3)), shifts=[1], dims=[0])
    with pytest.raises(TypeError):
        K.constant_pad_nd(T(np.ones(3)), [1, 1])
    with pytest.raises(TypeError):
        K.expval_pauli(T(np.ones(2)), ["Z"], [0], coeff=1.0)
    with pytest.raises(TypeError):
        K.select_ndim_grad_without_input([2], 0, dtype=object(), idx=["0"], out_grad=c, not_basic_index=False)
    g = T(np.ones(3))
    np.testing.assert_array_equal(N(K.pad_sequence_grad(T(np.ones((3, 2))), input=g, index=1)), np.ones(3))
    assert isinstance(K.pack_padded_sequence(T(np.ones((2, 2))), [2, 1]), tuple)
    assert N(K.cumsumgrad(T(np.ones(3)))).tolist() == [3.0, 2.0, 1.0]
    # in is a Python keyword: reachable through a dictionary only
    np.testing.assert_array_equal(N(K.real(**{"in": T(np.array([1 + 1j]))})), [1.0])
    lst = K.reshape_permute_select(T(rnd(1, 2, 6)), 1, 2, 1, 2)
    assert isinstance(lst, list) and len(lst) == 3
    w, v = K.eigh(T(np.eye(2)))
    del lst
    assert N(w).tolist() == [1.0, 1.0]
