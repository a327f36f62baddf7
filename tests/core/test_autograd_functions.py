"""The differentiable functions of _core.korvi.autograd: one row per function in
the shared row format of test_functional_ops (forward against numpy or torch,
gradient against central differences of the core's own forward, double
backward), then the binding rules: overload selection, integer widths, tensor
lists, keywords and the registration order."""
import numpy as np
import pytest

import gradcheck

from oprows import ALL, COMPLEX, COMPLEX128, REAL64, T, Op, ag, registered, row_tests, torch_ref


D_POS = (0.5, 2.0)
CPLX = (np.complex64, np.complex128)

_MASK = np.array([[True, False, True], [False, True, True]])
_GATHER_INDEX = np.array([[0, 2, 2], [1, 1, 0]])  # repeats: gradients add
_SCATTER_INDEX = np.array([[0, 2, 2], [1, 1, 0]])  # repeats: the last write wins


def _scatter_ref(x, src):
    out = x.copy()
    for i in range(_SCATTER_INDEX.shape[0]):
        for j in range(_SCATTER_INDEX.shape[1]):
            out[i, _SCATTER_INDEX[i, j]] = src[i, j]
    return out


_PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
          "Z": np.diag([1.0, -1.0])}


def _pauli_ref(letters, wires, n, coeff):
    ops = [_PAULI["I"]] * n
    for l, w in zip(letters, wires):
        ops[w] = _PAULI[l]
    P = ops[0]
    for o in ops[1:]:
        P = np.kron(P, o)

    def ref(psi):
        v = coeff * np.real(np.einsum("...i,ij,...j->...", np.conj(psi), P, psi))
        return v.astype(np.real(psi).dtype)

    return ref


def _pad_ref(a):
    # pad pairs from the last axis: (1, 2) on axis 1, (-1, 0) on axis 0 (a crop)
    return np.pad(a[1:, :], ((0, 0), (1, 2)), constant_values=0.5).astype(a.dtype)


def _t(a):
    return gradcheck.tensor(a)


def _same(f):
    """A numpy reference that keeps the input's dtype (numpy widens some scalar results)."""
    return lambda *a: np.asarray(f(*a)).astype(a[0].dtype)


# ---- masked fill, reductions, views, eigh, sequences, sorting and indexing ----------

_FILL_MASK = np.array([[True, False, True], [False, False, True]])
_ADV_INDEX = np.array([2, 0, 2])  # a repeated position: gradients add, writes keep the last
_ADV_INDEX_2D = np.array([[0, 2, 1], [1, 3, 1]])  # two index rows of three tuples into (3, 4)


def _sym(a):
    """The Hermitian part of a, through differentiable functions."""
    return (a + ag.adjoint(a)) * 0.5


def _np_sym(a):
    return (a + np.conj(np.swapaxes(a, -1, -2))) * 0.5


def _real_of(a):
    return np.real(a).dtype


def _eigh_projector(a):
    """The projector onto the two lowest eigenvectors: free of their signs and phases."""
    v = ag.select_ndim(ag.eigh(_sym(a))[1], ["...", ":", "0:2"], False)
    return ag.matmul(v, ag.adjoint(v))


def _np_eigh_projector(a):
    v = np.linalg.eigh(_np_sym(a))[1][..., :, :2]
    return (v @ np.conj(np.swapaxes(v, -1, -2))).astype(a.dtype)


def _rnn(name, make_args, **kwargs):
    def ref(*arrays):
        torch = pytest.importorskip("torch")
        f = getattr(torch.nn.utils.rnn, name)
        return f(*make_args(*[torch.from_numpy(np.ascontiguousarray(a)) for a in arrays]), **kwargs)

    return ref


def _torch_pack(lengths, batch_first):
    ref = _rnn("pack_padded_sequence", lambda a: (a, lengths), batch_first=batch_first)
    return lambda a: ref(a).data.numpy()


def _torch_pad_packed(batch_sizes, batch_first, pad, total):
    def ref(d):
        torch = pytest.importorskip("torch")
        packed = torch.nn.utils.rnn.PackedSequence(torch.from_numpy(d), torch.tensor(batch_sizes))
        return torch.nn.utils.rnn.pad_packed_sequence(packed, batch_first, pad, total)[0].numpy()

    return ref


def _torch_pad_sequence(batch_first, pad):
    ref = _rnn("pad_sequence", lambda *ts: (list(ts),), batch_first=batch_first, padding_value=pad)
    return lambda *a: ref(*a).numpy()


def _written(setter):
    """A non-leaf copy of x written by `setter(y, value)`: the function whose
    gradient reaches both x (outside the written places) and the value."""

    def fn(x, v):
        y = ag.clone(x, 0)
        assert setter(y, v) is None
        return y

    return fn


def _np_written(assign):
    def ref(x, v):
        y = x.copy()
        assign(y, v)
        return y

    return ref


def _np_set(key):
    def assign(y, v):
        y[key] = v

    return assign


def _np_set_mask(y, v):
    y[_FILL_MASK] = v.reshape(-1) if v.size > 1 else v[0]


def _np_set_adv(y, v):
    y[:, _ADV_INDEX, :] = v.reshape(2, 3, 4) if v.size > 1 else v.reshape(())


def _idx(a):
    return gradcheck.tensor(np.asarray(a, dtype=np.int64))



FUNCTIONAL_OPS = [
    # element-wise and complex mathematics
    Op("reciprocal", "reciprocal", [(2, 3)], np.reciprocal, domain=D_POS, dtypes=ALL),
    Op("relu", "relu", [(2, 3)], lambda a: np.maximum(a, 0)),
    Op("log", "log", [(2, 3)], np.log, domain=D_POS, dtypes=ALL),
    Op("exp", "exp", [(2, 3)], np.exp, dtypes=ALL),
    Op("sin", "sin", [(2, 3)], np.sin, dtypes=ALL),
    Op("cos", "cos", [(2, 3)], np.cos, dtypes=ALL),
    Op("tan", "tan", [(2, 3)], np.tan, domain=(-1, 1), dtypes=ALL),
    Op("sinh", "sinh", [(2, 3)], np.sinh, dtypes=ALL),
    Op("cosh", "cosh", [(2, 3)], np.cosh, dtypes=ALL),
    Op("silu", "silu", [(2, 3)], _same(lambda a: a / (1 + np.exp(-a))), dtypes=ALL),
    Op("sigmoid", "sigmoid", [(2, 3)], _same(lambda a: 1 / (1 + np.exp(-a))), dtypes=ALL),
    Op("square", "square", [(2, 3)], np.square, dtypes=ALL),
    Op("abs", "abs", [(2, 3)], np.abs, dtypes=ALL),
    Op("sqrt", "sqrt", [(2, 3)], np.sqrt, domain=D_POS, dtypes=ALL),
    Op("tanh", "tanh", [(2, 3)], np.tanh, dtypes=ALL),
    Op("asin", "asin", [(2, 3)], np.arcsin, domain=(-0.8, 0.8), dtypes=ALL),
    Op("acos", "acos", [(2, 3)], np.arccos, domain=(-0.8, 0.8), dtypes=ALL),
    Op("atan", "atan", [(2, 3)], np.arctan, dtypes=ALL),
    Op("atan2", "atan2", [(2, 3), (3,)], np.arctan2, domain=[(-2, 2), D_POS]),
    Op("clamp", lambda a: ag.clamp(a, -0.5, 0.75), [(2, 3)], lambda a: np.clip(a, -0.5, 0.75)),
    Op("real", "real", [(2, 3)], np.real, dtypes=ALL),
    Op("imag", "imag", [(2, 3)], np.imag, dtypes=COMPLEX),
    Op("resolve_conj", "resolve_conj", [(2, 3)], lambda a: a.copy(), dtypes=ALL),
    Op("adjoint", "adjoint", [(2, 3, 4)], lambda a: np.conj(np.swapaxes(a, -1, -2)), dtypes=ALL),
    Op("maximum", "maximum", [(2, 3), (3,)], np.maximum),
    Op("minimum", "minimum", [(2, 3), (2, 1)], np.minimum),
    Op("where", lambda a, b: ag.where(_t(_MASK), a, b), [(2, 3), (3,)], lambda a, b: np.where(_MASK, a, b),
       dtypes=ALL),
    # powers
    Op("pow_tensor", "pow_tensor", [(2, 3), (3,)], np.power, domain=[D_POS, (-2, 2)], dtypes=ALL),
    Op("pow_scalar_int", lambda a: ag.pow_scalar(a, 3), [(2, 3)], lambda a: a**3, dtypes=ALL),
    Op("pow_scalar_float", lambda a: ag.pow_scalar(a, 2.5), [(2, 3)], _same(lambda a: a**2.5), domain=D_POS,
       dtypes=ALL),
    Op("pow_scalar_complex", lambda a: ag.pow_scalar(a, 0.5 + 1j), [(2, 3)], _same(lambda a: a ** (0.5 + 1j)),
       domain=D_POS, dtypes=COMPLEX),
    Op("rpow_scalar_float", lambda a: ag.rpow_scalar(a, 2.5), [(2, 3)], _same(lambda a: 2.5**a), dtypes=ALL),
    Op("rpow_scalar_int", lambda a: ag.rpow_scalar(a, 3), [(2, 3)], _same(lambda a: 3.0**a), dtypes=ALL),
    # softmax family and running sums
    Op("softmax", lambda a: ag.softmax(a, 1), [(2, 4)],
       _same(lambda a: np.exp(a - a.max(1, keepdims=True)) / np.exp(a - a.max(1, keepdims=True)).sum(1, keepdims=True))),
    Op("log_softmax", lambda a: ag.log_softmax(a, -1), [(3, 4)],
       torch_ref(lambda a: __import__("torch").log_softmax(a, -1))),
    Op("log_softmax_axis0", lambda a: ag.log_softmax(a, 0), [(3, 4)],
       torch_ref(lambda a: __import__("torch").log_softmax(a, 0))),
    Op("cumsum", lambda a: ag.cumsum(a, 1), [(2, 4)], lambda a: np.cumsum(a, 1), dtypes=ALL),
    # joins and reshapes
    Op("cat", lambda a, b: ag.cat([a, b], 1), [(2, 3), (2, 2)], lambda a, b: np.concatenate([a, b], 1), dtypes=ALL),
    Op("cat_tuple", lambda a, b: ag.cat((a, b), -2), [(2, 3), (1, 3)], lambda a, b: np.concatenate([a, b], 0)),
    Op("stack", lambda a, b: ag.stack([a, b], 1), [(2, 3), (2, 3)], lambda a, b: np.stack([a, b], 1), dtypes=ALL),
    Op("flatten", lambda a: ag.flatten(a, 1, 2), [(2, 3, 2)], lambda a: a.reshape(2, 6)),
    Op("reshape", lambda a: ag.reshape(a, [3, -1]), [(2, 3)], lambda a: a.reshape(3, 2), dtypes=ALL),
    Op("view", lambda a: ag.view(a, [6]), [(2, 3)], lambda a: a.reshape(6)),
    Op("flip", lambda a: ag.flip(a, [0, -1]), [(2, 3)], lambda a: np.flip(a, (0, 1)), dtypes=ALL),
    Op("roll", lambda a: ag.roll(a, [1, -4], [0, 1]), [(2, 3)], lambda a: np.roll(a, (1, -4), (0, 1)), dtypes=ALL),
    Op("roll_flat", lambda a: ag.roll(a, [2], []), [(2, 3)], lambda a: np.roll(a, 2)),
    Op("permute", lambda a: ag.permute(a, [2, 0, 1]), [(2, 3, 2)], lambda a: np.transpose(a, (2, 0, 1)), dtypes=ALL),
    Op("tile", lambda a: ag.tile(a, [2, 1, 2]), [(2, 3)], lambda a: np.tile(a, (2, 1, 2)), dtypes=ALL),
    Op("select_1dim", lambda a: ag.select_1dim(a, 1, -1), [(2, 3)], lambda a: a[:, -1].copy()),
    Op("constant_pad_nd", lambda a: ag.constant_pad_nd(a, [1, 2, -1, 0], 0.5), [(3, 2)], _pad_ref, dtypes=ALL),
    Op("clone", lambda a: ag.clone(a, 0), [(2, 3)], lambda a: a.copy(), dtypes=ALL),
    Op("astype", lambda a: ag.astype(a, 7), [(2, 3)], lambda a: a.astype(np.float64)),
    Op("triu", lambda a: ag.triu(a, 1), [(3, 4)], lambda a: np.triu(a, 1), dtypes=ALL),
    Op("tril", lambda a: ag.tril(self=a, diag=-1), [(3, 4)], lambda a: np.tril(a, -1), dtypes=ALL),
    Op("diagonal", lambda a: ag.diagonal(a, 1, 0, 2), [(3, 2, 4)],
       lambda a: np.diagonal(a, 1, 0, 2).copy(), dtypes=ALL),
    Op("trace", lambda a: ag.trace(a, -1), [(3, 4)], lambda a: np.asarray(np.trace(a, -1)), dtypes=ALL),
    # gather and scatter
    Op("gather", lambda a: ag.gather(a, _t(_GATHER_INDEX), 1), [(2, 4)],
       lambda a: np.take_along_axis(a, _GATHER_INDEX, 1), dtypes=ALL),
    Op("scatter", lambda x, s: ag.scatter(x, _t(_SCATTER_INDEX), s, 1), [(2, 4), (3, 4)],
       lambda x, s: _scatter_ref(x, s), dtypes=ALL),
    # activations
    Op("gelu", "gelu", [(2, 3)], torch_ref(lambda a: __import__("torch").nn.functional.gelu(a))),
    Op("softplus", "softplus", [(2, 3)], torch_ref(lambda a: __import__("torch").nn.functional.softplus(a)),
       domain=(-4, 4)),
    Op("softsign", "softsign", [(2, 3)], lambda a: a / (1 + np.abs(a))),
    Op("hard_sigmoid", "hard_sigmoid", [(2, 4)], _same(lambda a: np.clip(a / 6 + 0.5, 0, 1)), domain=(-5, 5)),
    Op("leakyrelu", lambda a: ag.leakyrelu(a, 0.125), [(2, 3)],
       torch_ref(lambda a: __import__("torch").nn.functional.leaky_relu(a, 0.125))),
    Op("elu", lambda a: ag.elu(a, 0.5), [(2, 3)], torch_ref(lambda a: __import__("torch").nn.functional.elu(a, 0.5))),
    # norms
    Op("l2_norm", "l2_norm", [(2, 3)], lambda a: np.asarray(np.linalg.norm(a)).astype(np.real(a).dtype), dtypes=ALL),
    Op("l2_norm_axis", lambda a: ag.l2_norm(a, 1, False), [(2, 3)],
       lambda a: np.linalg.norm(a, axis=1).astype(np.real(a).dtype), dtypes=ALL),
    Op("l2_norm_axis_keepdims", lambda a: ag.l2_norm(a, 0, True), [(2, 3)],
       lambda a: np.linalg.norm(a, axis=0, keepdims=True).astype(np.real(a).dtype), dtypes=ALL),
    Op("square_sum", "square_sum", [(2, 3), (3,)],
       lambda a, b: np.asarray(np.sum(np.abs(a - b) ** 2)).astype(np.real(a).dtype), dtypes=ALL),
    # products
    Op("matmul", "matmul", [(2, 3), (3, 4)], np.matmul, dtypes=ALL),
    Op("matmul_batch_broadcast", "matmul", [(2, 1, 2, 3), (3, 3, 2)], np.matmul, dtypes=ALL),
    Op("matmul_vector", "matmul", [(3,), (2, 3, 2)], np.matmul, dtypes=ALL),
    Op("matmul_matrix_vector", "matmul", [(2, 3), (3,)], np.matmul),
    Op("mm", "mm", [(2, 3), (3, 2)], np.matmul, dtypes=ALL),
    Op("bmm", "bmm", [(2, 2, 3), (2, 3, 2)], np.matmul, dtypes=ALL),
    # one weight in several products: the gradients of its uses meet at its
    # leaf, the later ones added straight into the sum of the earlier ones
    Op("matmul_shared_weight", lambda x, w: ag.matmul(ag.matmul(ag.matmul(x, w), w), w), [(2, 3), (3, 3)],
       lambda x, w: x @ w @ w @ w, dtypes=ALL),
    Op("matmul_shared_weight_both_sides", lambda w: ag.matmul(ag.matmul(w, w), w), [(3, 3)],
       lambda w: w @ w @ w, dtypes=ALL),
    # the first gradient to arrive is a transposed view: later sums go through a fresh product
    Op("matmul_shared_weight_transposed", lambda x, w: ag.matmul(ag.matmul(x, w), ag.permute(w, [1, 0])),
       [(2, 3), (3, 3)], lambda x, w: x @ w @ w.T, dtypes=ALL),
    Op("bmm_shared_weight", lambda a, w: ag.bmm(ag.bmm(ag.bmm(a, w), w), w), [(2, 2, 3), (2, 3, 3)],
       lambda a, w: a @ w @ w @ w, dtypes=ALL),
    Op("matmul_shared_broadcast_weight", lambda a, w: ag.matmul(ag.matmul(a, w), w), [(2, 2, 3), (3, 3)],
       lambda a, w: a @ w @ w),
    Op("kron", "kron", [(2, 3), (2, 2)], np.kron, dtypes=ALL),
    Op("kron_ranks", "kron", [(3,), (2, 2)], np.kron),
    # a constant operand: the node keeps only what the trained operand's gradient reads
    Op("matmul_shared_weight_constant_input", lambda x, w: ag.matmul(ag.matmul(x, w), w), [(2, 3), (3, 3)],
       lambda x, w: x @ w @ w, grad=[1], dtypes=ALL),
    Op("bmm_constant_right", "bmm", [(2, 2, 3), (2, 3, 2)], np.matmul, grad=[0]),
    Op("kron_constant_second", lambda a, b: ag.kron(ag.kron(a, b), a), [(2,), (2, 2)],
       lambda a, b: np.kron(np.kron(a, b), a), grad=[0], dtypes=ALL),
    Op("einsum_matmul", lambda a, b: ag.einsum("ij,jk->ik", [a, b], []), [(2, 3), (3, 2)],
       lambda a, b: np.einsum("ij,jk->ik", a, b), dtypes=ALL),
    Op("einsum_implicit", lambda a, b: ag.einsum("kj, ji", (a, b), []), [(2, 3), (3, 2)],
       lambda a, b: np.einsum("kj,ji", a, b), dtypes=ALL),
    Op("einsum_diagonal", lambda a: ag.einsum("ii->i", [a], []), [(3, 3)], lambda a: np.einsum("ii->i", a).copy()),
    Op("einsum_ellipsis", lambda a, b: ag.einsum("...ij,...jk->...ik", [a, b], []), [(2, 2, 3), (3, 2)],
       lambda a, b: np.einsum("...ij,...jk->...ik", a, b), dtypes=ALL),
    Op("einsum_three_path", lambda a, b, c: ag.einsum("ij,jk,k->i", [a, b, c], [1, 2, 0, 1]),
       [(2, 3), (3, 2), (2,)], lambda a, b, c: np.einsum("ij,jk,k->i", a, b, c)),
    Op("einsum_outer_sum", lambda a, b: ag.einsum("i,j->", [a, b], []), [(2,), (3,)],
       lambda a, b: np.asarray(np.einsum("i,j->", a, b))),
    # the Pauli expectation value
    Op("expval_pauli", lambda p: ag.expval_pauli(p, ["X", "Z"], [0, 2], 0.5), [(2, 8)],
       _pauli_ref(["X", "Z"], [0, 2], 3, 0.5), dtypes=ALL),
    Op("expval_pauli_y", lambda p: ag.expval_pauli(p, ["Y", "I", "X"], [1, 0, 2], -1.5), [(8,)],
       _pauli_ref(["Y", "I", "X"], [1, 0, 2], 3, -1.5), dtypes=ALL),
    # masked fill and reductions over axes
    Op("masked_fill_float", lambda a: ag.masked_fill_Scalar(a, _t(_FILL_MASK), 0.25), [(2, 3)],
       lambda a: np.where(_FILL_MASK, 0.25, a).astype(a.dtype), dtypes=ALL),
    Op("masked_fill_complex", lambda a: ag.masked_fill_Scalar(a, _t(_FILL_MASK[1]), 1 - 2j), [(2, 3)],
       lambda a: np.where(_FILL_MASK[1], 1 - 2j, a).astype(a.dtype), dtypes=COMPLEX),
    Op("max_axes", lambda a: ag.max(a, [0, 2], False), [(2, 3, 4)], lambda a: a.max((0, 2))),
    Op("max_keepdims", lambda a: ag.max(a, [-1], True), [(2, 3)], lambda a: a.max(-1, keepdims=True)),
    Op("max_all", lambda a: ag.max(a, [], False), [(2, 3)], lambda a: np.asarray(a.max())),
    Op("min_axes", lambda a: ag.min(a, [1], False), [(2, 3, 2)], lambda a: a.min(1)),
    Op("mean_axes", lambda a: ag.mean(a, [0, 2], False), [(2, 3, 4)], lambda a: a.mean((0, 2)), dtypes=ALL),
    Op("mean_keepdims", lambda a: ag.mean(a, [-1], True), [(2, 3)], lambda a: a.mean(-1, keepdims=True), dtypes=ALL),
    Op("mean_all", "mean", [(2, 3)], lambda a: np.asarray(a.mean()), dtypes=ALL),
    Op("var_unbiased", lambda a: ag.var(a, [1], False, True), [(2, 4)], lambda a: np.var(a, 1, ddof=1), dtypes=ALL),
    Op("var_biased_keepdims", lambda a: ag.var(a, [0, 2], True, False), [(2, 3, 2)],
       lambda a: np.var(a, (0, 2), keepdims=True), dtypes=ALL),
    Op("std_unbiased", lambda a: ag.std(a, [0], False, True), [(3, 2)], lambda a: np.std(a, 0, ddof=1), dtypes=ALL),
    Op("std_all", lambda a: ag.std(a, [], True, False), [(2, 3)], lambda a: np.std(a, keepdims=True), dtypes=ALL),
    Op("sum_all", "sum", [(2, 3)], lambda a: np.asarray(a.sum()), dtypes=ALL),
    Op("sum_axes", lambda a: ag.sum(a, [0, -1], True), [(2, 3, 2)], lambda a: a.sum((0, 2), keepdims=True),
       dtypes=ALL),
    # shape and complex views
    Op("expand", lambda a: ag.expand(a, [2, -1, 3]), [(3, 1)], lambda a: np.broadcast_to(a, (2, 3, 3)).copy(),
       dtypes=ALL),
    Op("squeeze", lambda a: ag.squeeze(a, [0, -2, 1]), [(1, 3, 1, 2)], lambda a: np.squeeze(a, (0, 2)), dtypes=ALL),
    Op("squeeze_all", lambda a: ag.squeeze(a, []), [(1, 3, 1)], np.squeeze),
    Op("unsqueeze", lambda a: ag.unsqueeze(a, -1), [(2, 3)], lambda a: a[..., None], dtypes=ALL),
    Op("swapaxis", lambda a: ag.swapaxis(a, 0, -1), [(2, 3, 4)], lambda a: np.swapaxes(a, 0, 2).copy(), dtypes=ALL),
    Op("view_as_real", "view_as_real", [(2, 3)], lambda a: np.stack([a.real, a.imag], -1), dtypes=COMPLEX),
    Op("view_as_complex", "view_as_complex", [(2, 3, 2)],
       lambda a: (a[..., 0] + 1j * a[..., 1]).astype(np.result_type(a.dtype, np.complex64))),
    Op("view_as_complex_of_real", lambda a: ag.view_as_complex(ag.view_as_real(a)), [(3,)], lambda a: a.copy(),
       dtypes=COMPLEX),
    # eigendecomposition (Hermitian input with distinct eigenvalues)
    Op("eigvalsh", lambda a: ag.eigvalsh(_sym(a)), [(3, 3)],
       lambda a: np.linalg.eigvalsh(_np_sym(a)).astype(_real_of(a)), dtypes=ALL, tol=(1e-5, 1e-6)),
    Op("eigh_values_batch", lambda a: ag.eigh(_sym(a))[0], [(2, 3, 3)],
       lambda a: np.linalg.eigvalsh(_np_sym(a)).astype(_real_of(a)), dtypes=REAL64 + COMPLEX128, tol=(1e-5, 1e-6)),
    Op("eigh_projector", _eigh_projector, [(4, 4)], _np_eigh_projector, dtypes=ALL, tol=(1e-5, 1e-6)),
    Op("eigh_vectors_abs", lambda a: ag.abs(ag.eigh(_sym(a))[1]), [(2, 3, 3)],
       lambda a: np.abs(np.linalg.eigh(_np_sym(a))[1]), dtypes=REAL64 + COMPLEX128, tol=(1e-5, 1e-6)),
    # packed sequences
    Op("pack_padded_sequence", lambda a: ag.pack_padded_sequence(a, [4, 2, 2], False)[0], [(4, 3, 2)],
       _torch_pack([4, 2, 2], False), dtypes=ALL),
    Op("pack_padded_sequence_batch_first", lambda a: ag.pack_padded_sequence(a, (3, 3, 1), True)[0], [(3, 4)],
       _torch_pack([3, 3, 1], True)),
    Op("pad_packed_sequence", lambda d: ag.pad_packed_sequence(d, [3, 2, 1, 1], False, -1.5, 5)[0], [(7, 2)],
       _torch_pad_packed([3, 2, 1, 1], False, -1.5, 5), dtypes=ALL),
    Op("pad_packed_sequence_batch_first", lambda d: ag.pad_packed_sequence(d, [2, 2, 1], True, 0.0, 0)[0], [(5,)],
       _torch_pad_packed([2, 2, 1], True, 0.0, None)),
    Op("pad_sequence", lambda a, b, c: ag.pad_sequence([a, b, c], False, 0.5), [(3, 2), (1, 2), (2, 2)],
       _torch_pad_sequence(False, 0.5), dtypes=ALL),
    Op("pad_sequence_batch_first", lambda a, b: ag.pad_sequence((a, b), True, -2.0), [(1,), (3,)],
       _torch_pad_sequence(True, -2.0)),
    # broadcast and sort
    Op("broadcast_first", lambda a, b: ag.broadcast(a, b)[0], [(2, 1), (3,)],
       lambda a, b: np.broadcast_arrays(a, b)[0].copy(), grad=(0,), dtypes=ALL),
    Op("broadcast_second", lambda a, b: ag.broadcast(a, b)[1], [(2, 1), (3,)],
       lambda a, b: np.broadcast_arrays(a, b)[1].copy(), grad=(1,), dtypes=ALL),
    Op("sort", lambda a: ag.sort(a, 1, False), [(3, 5)], lambda a: np.sort(a, 1, kind="stable")),
    Op("sort_descending", lambda a: ag.sort(a, -2, True), [(70, 2)], lambda a: -np.sort(-a, 0, kind="stable")),
    # indexing and its setters
    Op("select_ndim_basic", lambda a: ag.select_ndim(a, ["1:", "::-2"], False), [(3, 4)], lambda a: a[1:, ::-2].copy(),
       dtypes=ALL),
    Op("select_ndim_advanced", lambda a: ag.select_ndim(a, ["[0, 2, 0]", "None", "1:3"], True), [(3, 4)],
       lambda a: a[[0, 2, 0], None, 1:3], dtypes=ALL),
    Op("adv_indexing_helper", lambda a: ag.adv_indexing_helper(a, 2, 3, 4, [3], [1], _idx(_ADV_INDEX), [2, 3, 4]),
       [(2, 3, 4)], lambda a: np.take(a, _ADV_INDEX, axis=1), dtypes=ALL),
    Op("adv_indexing_helper_2d", lambda a: ag.adv_indexing_helper(a, 2, 12, 1, [3, 4], [4, 1], _idx(_ADV_INDEX_2D),
                                                                  [2, 3]),
       [(2, 3, 4)], lambda a: a[:, _ADV_INDEX_2D[0], _ADV_INDEX_2D[1]], dtypes=ALL),
    Op("bool_mask_select", lambda a: ag.bool_mask_select(a, _t(_FILL_MASK)), [(2, 3)], lambda a: a[_FILL_MASK],
       dtypes=ALL),
    Op("set_select_ndim_basic", _written(lambda y, v: ag.set_select_ndim(y, ["1:", "0"], v, False)), [(3, 4), (1,)],
       _np_written(_np_set((slice(1, None), 0))), dtypes=ALL),
    Op("set_select_ndim_advanced", _written(lambda y, v: ag.set_select_ndim(y, ["[0, 1, 0]", "1"], v, True)),
       [(3, 4), (3,)], _np_written(_np_set(([0, 1, 0], 1))), dtypes=ALL),
    Op("set_adv_indexing_helper", _written(lambda y, v: ag.set_adv_indexing_helper(y, 2, 3, 4, [3], [1],
                                                                                   _idx(_ADV_INDEX), v)),
       [(2, 3, 4), (2, 3, 4)], _np_written(_np_set_adv), dtypes=ALL),
    Op("set_adv_indexing_helper_one", _written(lambda y, v: ag.set_adv_indexing_helper(y, 2, 3, 4, [3], [1],
                                                                                       _idx(_ADV_INDEX), v)),
       [(2, 3, 4), (1,)], _np_written(_np_set_adv)),
    Op("set_bool_mask_select", _written(lambda y, v: ag.set_bool_mask_select(y, _t(_FILL_MASK), v)), [(2, 3), (3,)],
       _np_written(_np_set_mask), dtypes=ALL),
    Op("set_bool_mask_select_one", _written(lambda y, v: ag.set_bool_mask_select(y, _t(_FILL_MASK), v)),
       [(2, 3), (1,)], _np_written(_np_set_mask)),
]

test_forward, test_gradient, test_double_backward = row_tests(FUNCTIONAL_OPS)


# ---- binding rules ---------------------------------------------------------------

# Rows in registration order: (name, parameter types). The rows after
# `bool_mask_select` come with their own functions.
ROWS = [
    ("find_leaf_tensors", "%, bool"), ("select_1dim", "%, int, int"), ("adaptive_avg_pool2d", "%, list[int]"),
    ("backward", "list[%], list[%], bool, bool, list[%]"),
    ("clone", "%, int"), ("triu", "%, int"), ("tril", "%, int"), ("reciprocal", "%"), ("astype", "%, int"),
    ("trace", "%, int"), ("relu", "%"), ("log", "%"), ("l2_norm", "%"), ("l2_norm", "%, int, bool"),
    ("diagonal", "%, int, int, int"), ("einsum", "str, list[%], list[int]"), ("square_sum", "%, %"), ("kron", "%, %"),
    *[("constant_pad_nd", "%, list[int], " + k) for k in ["bool", "int", "int", "int", "int", "float", "float",
                                                          "complex", "complex"]],
    *[(n, "%") for n in ["neg", "exp", "sin", "cos", "tan", "sinh", "cosh", "silu", "sigmoid", "square"]],
    ("clamp", "%, float, float"),
    *[(n, "%") for n in ["abs", "sqrt", "tanh", "asin", "acos", "atan"]],
    ("atan2", "%, %"), ("real", "%"), ("imag", "%"), ("pow_tensor", "%, %"),
    *[("rpow_scalar", "%, " + k) for k in ["int", "float", "float", "complex", "complex"]],
    *[("pow_scalar", "%, " + k) for k in ["int", "float", "float", "complex", "complex"]],
    ("log_softmax", "%, int"), ("cumsum", "%, int"), ("softmax", "%, int"), ("cat", "list[%], int"),
    ("flatten", "%, int, int"), ("stack", "list[%], int"), ("reshape", "%, list[int]"), ("gather", "%, %, int"),
    ("scatter", "%, %, %, int"), ("view", "%, list[int]"), ("flip", "%, list[int]"),
    ("roll", "%, list[int], list[int]"), ("permute", "%, list[int]"), ("tile", "%, list[int]"),
    *[(n, "%") for n in ["resolve_conj", "adjoint", "gelu", "softplus", "softsign", "hard_sigmoid"]],
    ("leakyrelu", "%, float"), ("elu", "%, float"), ("expval_pauli", "%, list[str], list[int], float"),
    *[(n, "%, %") for n in ["matmul", "bmm", "mm", "maximum", "minimum"]],
    ("where", "%, %, %"),
    *[("masked_fill_Scalar", "%, %, " + k) for k in ["float", "bool", "int", "complex", "complex"]],
    ("max", "%, list[int], bool"), ("min", "%, list[int], bool"), ("mean", "%, list[int], bool"), ("mean", "%"),
    ("var", "%, list[int], bool, bool"), ("std", "%, list[int], bool, bool"), ("expand", "%, list[int]"),
    ("squeeze", "%, list[int]"), ("unsqueeze", "%, int"), ("view_as_real", "%"), ("view_as_complex", "%"),
    ("eigh", "%"), ("eigvalsh", "%"), ("pack_padded_sequence", "%, list[int], bool"),
    ("pad_sequence", "list[%], bool, float"), ("pad_packed_sequence", "%, list[int], bool, float, int"),
    ("broadcast", "%, %"), ("set_select_ndim", "%, list[str], %, bool"),
    ("set_adv_indexing_helper", "%, int, int, int, list[int], list[int], %, %"),
    ("select_ndim", "%, list[str], bool"),
    ("adv_indexing_helper", "%, int, int, int, list[int], list[int], %, list[int]"),
    ("sum", "%"), ("sum", "%, list[int], bool"), ("swapaxis", "%, int, int"), ("sort", "%, int, bool"),
    ("set_bool_mask_select", "%, %, %"), ("bool_mask_select", "%, %"),
]


def test_registration_order(core):
    assert registered(core.korvi.autograd)[: len(ROWS)] == ROWS


def _t64(shape=(2, 3), seed=0):
    return gradcheck.tensor(np.random.default_rng(seed).uniform(0.5, 2.0, size=shape))


@pytest.mark.parametrize(
    "call, expected",
    [
        # constant_pad_nd picks its row by the value's kind: the fill shows it
        (lambda t: ag.constant_pad_nd(t, [1, 0], True), 1.0),
        (lambda t: ag.constant_pad_nd(t, [1, 0], 200), 200.0),
        (lambda t: ag.constant_pad_nd(t, [1, 0], -100000), -100000.0),
        (lambda t: ag.constant_pad_nd(t, [1, 0], 0.1), 0.1),  # at double precision on a float64 tensor
        (lambda t: ag.constant_pad_nd(t, [1, 0], 2**40), 2.0**40),  # beyond 32 bits: the float row, exact
        (lambda t: ag.constant_pad_nd(t, [1, 0], np.float32(0.5)), 0.5),
        (lambda t: ag.pow_scalar(ag.constant_pad_nd(t, [1, 0], 3.0), 0.1), 3.0**0.1),
        (lambda t: ag.pow_scalar(ag.constant_pad_nd(t, [1, 0], 3.0), 2), 9.0),
        (lambda t: ag.rpow_scalar(ag.constant_pad_nd(t, [1, 0], 0.5), 0.1), 0.1**0.5),
        (lambda t: ag.clamp(ag.constant_pad_nd(t, [1, 0], 5.0), 0.1, 0.2), 0.2),
        (lambda t: ag.leakyrelu(ag.constant_pad_nd(t, [1, 0], -1.0), 0.1), -0.1),
        (lambda t: ag.elu(ag.constant_pad_nd(t, [1, 0], -1.0), 0.3), 0.3 * np.expm1(-1.0)),
    ],
)
def test_scalar_rows(call, expected):
    out = gradcheck.to_numpy(call(_t64()))
    assert out[..., 0].flat[0] == expected  # exact: no rounding through single precision


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda t: ag.constant_pad_nd(t, [1, 0], None), TypeError),
        (lambda t: ag.constant_pad_nd(t, [1, 0], 2**70), TypeError),
        (lambda t: ag.constant_pad_nd(t, [1, 0], "1"), TypeError),
        (lambda t: ag.pow_scalar(t, None), TypeError),
        (lambda t: ag.rpow_scalar(t, 2**70), TypeError),
        (lambda t: ag.softmax(t, 2**40), TypeError),  # 32-bit dimension
        (lambda t: ag.flip(t, [2**40]), TypeError),
        (lambda t: ag.exp(None), TypeError),
        (lambda t: ag.exp(t=t), TypeError),  # positional only
        (lambda t: ag.l2_norm(t, 1), TypeError),
        (lambda t: ag.tril(t), TypeError),
        (lambda t: ag.cat([t, None], 0), TypeError),
        (lambda t: ag.cat([t, 1], 0), TypeError),
        (lambda t: ag.cat([], 0), ValueError),
        (lambda t: ag.stack([], 0), ValueError),
        (lambda t: ag.clone(t, 7), ValueError),  # unknown memory format
        (lambda t: ag.astype(t, 42), ValueError),  # unknown dtype code
        (lambda t: ag.clone(t, 2**40), TypeError),
    ],
)
def test_binding_refusals(call, error):
    with pytest.raises(error):
        call(_t64())


def test_widths_and_lists():
    t = _t64((2, 3))
    # log_softmax and cumsum take 64-bit dimensions: a huge one reaches the core
    with pytest.raises(IndexError):
        ag.log_softmax(t, 2**40)
    with pytest.raises(IndexError):
        ag.cumsum(t, 2**40)
    with pytest.raises(ValueError):
        ag.reshape(t, [2**40, 1])
    assert gradcheck.to_numpy(ag.triu(self=t, diag=0)).tolist() == np.triu(gradcheck.to_numpy(t)).tolist()
    assert gradcheck.to_numpy(ag.cat((t, t), 0)).shape == (4, 3)
    assert gradcheck.to_numpy(ag.stack((t, t, t), -1)).shape == (2, 3, 3)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda t: ag.gather(t, gradcheck.tensor(np.array([[0, 5, 0]])), 1), IndexError),
        (lambda t: ag.gather(t, gradcheck.tensor(np.array([[0.0]])), 1), TypeError),
        (lambda t: ag.scatter(t, gradcheck.tensor(np.array([[3]])), t, 1), IndexError),
        (lambda t: ag.gather(t, gradcheck.tensor(np.zeros((3, 1), np.int64)), 1), ValueError),
        (lambda t: ag.constant_pad_nd(t, [1], 0.0), ValueError),
        (lambda t: ag.constant_pad_nd(t, [-2, -2], 0.0), ValueError),
        (lambda t: ag.constant_pad_nd(t, [0, 0, 0, 0, 1, 1], 0.0), ValueError),
        (lambda t: ag.tile(t, [-1]), ValueError),
        (lambda t: ag.roll(t, [1, 2], [0]), ValueError),
        (lambda t: ag.roll(t, [1], [5]), IndexError),
        (lambda t: ag.select_1dim(t, 1, 3), IndexError),
        (lambda t: ag.permute(t, [0, 0]), ValueError),
        (lambda t: ag.einsum("ij,jk->ik", [t], []), ValueError),
        (lambda t: ag.einsum("ij->k", [t], []), ValueError),
        (lambda t: ag.einsum("i->i", [t], []), ValueError),
        (lambda t: ag.einsum("ij->ii", [t], []), ValueError),
        (lambda t: ag.einsum("i.j->ij", [t], []), ValueError),
        (lambda t: ag.einsum("i1->i", [t], []), ValueError),
        (lambda t: ag.einsum("ij,ij->", [t, t], [0, 3]), ValueError),
        (lambda t: ag.einsum("ij,jk->ik", [t, t], []), ValueError),  # extents 3 and 2 of j
        (lambda t: ag.expval_pauli(t, ["X"], [0], 1.0), ValueError),  # 3 is not a power of two
        (lambda t: ag.expval_pauli(ag.reshape(t, [6]), ["X"], [0], 1.0), ValueError),
        (lambda t: ag.expval_pauli(ag.constant_pad_nd(t, [0, 1], 0.0), ["X"], [2], 1.0), IndexError),
        (lambda t: ag.expval_pauli(ag.constant_pad_nd(t, [0, 1], 0.0), ["X", "Z"], [0, 0], 1.0), ValueError),
        (lambda t: ag.expval_pauli(ag.constant_pad_nd(t, [0, 1], 0.0), ["Q"], [0], 1.0), ValueError),
        (lambda t: ag.trace(ag.reshape(t, [6]), 0), ValueError),
        (lambda t: ag.mm(t, t), ValueError),
    ],
)
def test_checked_arguments(call, error):
    with pytest.raises(error):
        call(_t64())


def test_integer_inputs_carry_no_gradients():
    x = gradcheck.tensor(np.arange(3))
    x.requires_grad = True
    with pytest.raises(TypeError):
        ag.exp(x)
    # an integer result records nothing
    y = gradcheck.tensor(np.ones(3), requires_grad=True)
    assert not ag.astype(y, 5).requires_grad


def _grad_of(fn, *arrays):
    leaves = [gradcheck.tensor(a, requires_grad=True) for a in arrays]
    out = fn(*leaves)
    g = np.ones(gradcheck.to_numpy(out).shape)
    gradcheck.backward([out], [gradcheck.tensor(g)])
    return [gradcheck.to_numpy(l.grad()) for l in leaves]


def test_gradient_conventions_at_kinks():
    # ties split evenly; abs at 0 gives 0; sqrt at 0 gives inf
    ga, gb = _grad_of(ag.maximum, np.array([1.0, 2.0, 3.0]), np.array([1.0, 1.0, 4.0]))
    assert ga.tolist() == [0.5, 1.0, 0.0] and gb.tolist() == [0.5, 0.0, 1.0]
    ga, gb = _grad_of(ag.minimum, np.array([1.0, 2.0]), np.array([1.0, 1.0]))
    assert ga.tolist() == [0.5, 0.0] and gb.tolist() == [0.5, 1.0]
    assert _grad_of(ag.abs, np.array([0.0, -2.0]))[0].tolist() == [0.0, -1.0]
    assert np.isinf(_grad_of(ag.sqrt, np.array([0.0]))[0][0])
    # repeated gather indices add
    idx = gradcheck.tensor(np.array([0, 0, 2]))
    assert _grad_of(lambda a: ag.gather(a, idx, 0), np.array([1.0, 2.0, 3.0]))[0].tolist() == [2.0, 0.0, 1.0]
    # scatter: an overwritten value gets no gradient
    sidx = gradcheck.tensor(np.array([1, 1]))
    gx, gs = _grad_of(lambda x, s: ag.scatter(x, sidx, s, 0), np.zeros(3), np.array([5.0, 6.0]))
    assert gx.tolist() == [1.0, 0.0, 1.0] and gs.tolist() == [0.0, 1.0]


def test_gradients_against_torch_complex():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(11)
    a = rng.normal(size=(2, 3)) + 1j * rng.normal(size=(2, 3))
    b = rng.normal(size=(3, 2)) + 1j * rng.normal(size=(3, 2))
    g = rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))
    fn = lambda x, y: ag.exp(ag.matmul(ag.sin(x), y))
    la, lb = gradcheck.tensor(a, True), gradcheck.tensor(b, True)
    gradcheck.backward([fn(la, lb)], [gradcheck.tensor(g)])
    ta, tb = torch.tensor(a, requires_grad=True), torch.tensor(b, requires_grad=True)
    torch.exp(torch.sin(ta) @ tb).backward(torch.tensor(g))
    np.testing.assert_allclose(gradcheck.to_numpy(la.grad()), ta.grad.numpy(), rtol=1e-10)
    np.testing.assert_allclose(gradcheck.to_numpy(lb.grad()), tb.grad.numpy(), rtol=1e-10)


def test_find_leaf_tensors_outlive_the_graph():
    a = gradcheck.tensor(np.ones(2), requires_grad=True)
    b = gradcheck.tensor(np.ones(2), requires_grad=True)
    y = ag.exp(a * b)
    leaves = ag.find_leaf_tensors(y, True)
    del y
    import gc

    gc.collect()
    assert len(leaves) == 2 and all(l.requires_grad for l in leaves)
    assert [gradcheck.to_numpy(l).tolist() for l in leaves] == [[1.0, 1.0], [1.0, 1.0]]


# ---- binding rules of masked fill, reductions, views, eigh, sequences and indexing ----

_RESULTS = {
    "eigh": ("tuple[%, %]", "%"), "broadcast": ("tuple[%, %]", "%, %"),
    "pack_padded_sequence": ("tuple[%, list[int]]", "%, list[int], bool"),
    "pad_packed_sequence": ("tuple[%, list[int]]", "%, list[int], bool, float, int"),
    "set_select_ndim": ("None", None), "set_adv_indexing_helper": ("None", None), "set_bool_mask_select": ("None", None),
}


@pytest.mark.parametrize("name", sorted(_RESULTS))
def test_result_signatures(core, name):
    doc = getattr(core.korvi.autograd, name).__doc__.splitlines()[0].replace("viravev._core.Tensor", "%")
    assert doc.endswith("-> " + _RESULTS[name][0])


def _fill(t, value, mask=(True, False)):
    return gradcheck.to_numpy(ag.masked_fill_Scalar(t, gradcheck.tensor(np.array(mask)), value))


@pytest.mark.parametrize(
    "dtype, value, expected",
    [
        (np.float64, 0.1, 0.1),  # the float row, at double precision
        (np.float64, np.float64(0.1), 0.1),
        (np.float64, True, 1.0),  # the bool row
        (np.float64, np.bool_(True), 1.0),
        (np.int64, 2**53 + 1, 2**53 + 1),  # the 64-bit row: exact
        (np.int64, np.int64(-(2**62) - 1), -(2**62) - 1),
        (np.float64, np.float32(0.5), 0.5),  # no exact row: the float row converts it
        (np.complex128, 1 + 2j, 1 + 2j),
        (np.complex128, np.complex128(0.1 + 0.3j), 0.1 + 0.3j),  # double parts, imaginary part kept
        (np.complex64, np.complex64(1 - 1j), 1 - 1j),
    ],
)
def test_masked_fill_rows(dtype, value, expected):
    out = _fill(gradcheck.tensor(np.zeros(2, dtype)), value)
    assert out.dtype == dtype and out[0] == expected and out[1] == 0


@pytest.mark.parametrize("value", [None, 2**70, "1", b"1", [1.0]])
def test_masked_fill_refuses_values(value):
    with pytest.raises(TypeError):
        _fill(gradcheck.tensor(np.zeros(2)), value)


def test_overload_order_of_mean_and_sum():
    a = np.arange(6.0).reshape(2, 3)
    t = gradcheck.tensor(a)
    assert gradcheck.to_numpy(ag.mean(t)) == a.mean()
    assert gradcheck.to_numpy(ag.mean(t, (1,), False)).tolist() == a.mean(1).tolist()
    assert gradcheck.to_numpy(ag.mean(t, [0], None)).shape == (3,)  # None is False in the converting pass
    assert gradcheck.to_numpy(ag.sum(t)) == a.sum()
    assert gradcheck.to_numpy(ag.sum(t, [0], True)).tolist() == a.sum(0, keepdims=True).tolist()
    assert gradcheck.to_numpy(ag.max(t, [1], None)).tolist() == [2.0, 5.0]


@pytest.mark.parametrize(
    "call",
    [
        lambda t: ag.sort(t, 0, descending=True),
        lambda t: ag.max(t, axes=[0], keepdims=False),
        lambda t: ag.masked_fill_Scalar(t, mask=t, value=1.0),
        lambda t: ag.select_ndim(t, ["0"], not_basic_index=False),
        lambda t: ag.squeeze(t, "01"),  # a str is no list of ints
        lambda t: ag.squeeze(t, [2**40]),  # 32-bit axes
        lambda t: ag.unsqueeze(t, 2**40),
        lambda t: ag.pad_sequence([t, None], False, 0.0),
        lambda t: ag.pad_sequence(t, False, 0.0),
        lambda t: ag.pack_padded_sequence(t, [2**40], False),
        lambda t: ag.adv_indexing_helper(t, 2**40, 1, 1, [1], [1], t, [1]),
        lambda t: ag.eigh(None),
        lambda t: ag.bool_mask_select(t, None),
        lambda t: ag.pad_packed_sequence(t, [1], False, 0.0),
    ],
)
def test_binding_refusals_of_later_rows(call):
    with pytest.raises(TypeError):
        call(_t64((2, 3)))


def test_lists_and_results():
    t = _t64((2, 3))
    # 64-bit sizes: 2**40 along a new axis is a broadcast view, no memory
    big = ag.expand(ag.reshape(t, [2, 3, 1]), [2, 3, 2**40])
    assert list(big.shape) == [2, 3, 2**40]
    assert gradcheck.to_numpy(ag.squeeze(ag.reshape(t, [1, 2, 3]), (0,))).shape == (2, 3)
    w, v = ag.eigh(gradcheck.tensor(np.eye(2)))
    assert type(w) is type(t) and type(v) is type(t)
    padded = np.array([[1.0, 2.0], [3.0, 0.0], [4.0, 0.0]])  # batch first: three sequences of 2, 1, 1 steps
    data, sizes = ag.pack_padded_sequence(gradcheck.tensor(padded), (2, 1, 1), True)
    assert type(sizes) is list and sizes == [3, 1] and gradcheck.to_numpy(data).tolist() == [1.0, 3.0, 4.0, 2.0]
    back, lengths = ag.pad_packed_sequence(data, sizes, True, -1.0, 3)
    assert type(lengths) is list and lengths == [2, 1, 1]
    assert gradcheck.to_numpy(back).tolist() == [[1.0, 2.0, -1.0], [3.0, -1.0, -1.0], [4.0, -1.0, -1.0]]
    assert gradcheck.to_numpy(ag.pad_sequence((t, t), True, 1.0)).shape == (2, 2, 3)
    assert ag.set_bool_mask_select(t, gradcheck.tensor(np.ones((2, 3), bool)), gradcheck.tensor(np.zeros(1))) is None
    assert ag.set_select_ndim(t, ["0"], gradcheck.tensor(np.ones(3)), False) is None


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda T: T.pair_result_failing(True), "Could not allocate tuple object!"),
        (lambda T: T.lengths_result_failing(True, False), "Could not allocate tuple object!"),
        (lambda T: T.lengths_result_failing(False, True), "Could not allocate list object!"),
    ],
)
def test_allocation_failures_of_results(testing, call, text):
    with pytest.raises(RuntimeError) as e:
        call(testing)
    assert str(e.value) == text


def _b(a):
    return gradcheck.tensor(np.array(a, dtype=bool))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda t: ag.masked_fill_Scalar(t, gradcheck.tensor(np.ones(3)), 1.0), TypeError),  # the mask is bool
        (lambda t: ag.masked_fill_Scalar(t, _b([[True], [False], [True]]), 1.0), ValueError),
        (lambda t: ag.masked_fill_Scalar(t, _b(np.ones((2, 2, 3))), 1.0), ValueError),  # would grow the tensor
        (lambda t: ag.masked_fill_Scalar(t, _b([True, False, True]), 1j), TypeError),  # complex into a real tensor
        (lambda t: ag.max(t, [2], False), IndexError),
        (lambda t: ag.min(t, [0, -2], False), ValueError),
        (lambda t: ag.max(ag.select_ndim(t, [":0"], False), [0], False), ValueError),  # no elements
        (lambda t: ag.mean(t, [-3], False), IndexError),
        (lambda t: ag.var(t, [5], False, True), IndexError),
        (lambda t: ag.expand(t, [3, 3]), ValueError),
        (lambda t: ag.expand(t, [3]), ValueError),
        (lambda t: ag.expand(t, [-1, 2, 3]), ValueError),  # -1 only for an existing axis
        (lambda t: ag.squeeze(t, [3]), IndexError),
        (lambda t: ag.unsqueeze(t, 4), IndexError),
        (lambda t: ag.swapaxis(t, 0, 2), IndexError),
        (lambda t: ag.view_as_real(t), TypeError),
        (lambda t: ag.view_as_complex(t), ValueError),  # last extent 3
        (lambda t: ag.view_as_complex(ag.select_ndim(t, [":", "1:"], False)), ValueError),  # odd row stride
        (lambda t: ag.view_as_complex(ag.reshape(ag.select_ndim(ag.reshape(t, [6]), ["1:5"], False), [2, 2])),
         ValueError),  # odd storage offset
        (lambda t: ag.view_as_complex(ag.swapaxis(ag.reshape(t, [3, 2]), 0, 1)), ValueError),  # last stride 2
        (lambda t: ag.eigh(t), ValueError),  # not square
        (lambda t: ag.eigh(ag.reshape(t, [6])), ValueError),
        (lambda t: ag.eigvalsh(ag.masked_fill_Scalar(ag.select_ndim(t, [":", ":2"], False),
                                                     _b([[True, False], [False, False]]), float("nan"))), ValueError),
        (lambda t: ag.pack_padded_sequence(t, [2, 0, 1], True), ValueError),  # B = 2
        (lambda t: ag.pack_padded_sequence(t, [3, 0, 0], False), ValueError),  # not positive
        (lambda t: ag.pack_padded_sequence(t, [3, 1, 1], False), ValueError),  # longer than T = 2
        (lambda t: ag.pack_padded_sequence(t, [1, 2, 1], False), ValueError),  # not sorted
        (lambda t: ag.pack_padded_sequence(ag.reshape(t, [6]), [1], False), ValueError),
        (lambda t: ag.pad_packed_sequence(t, [2, 1], False, 0.0, 0), ValueError),  # 3 rows, the data has 2
        (lambda t: ag.pad_packed_sequence(t, [1, 2], False, 0.0, 0), ValueError),  # increasing
        (lambda t: ag.pad_packed_sequence(t, [2, 0], False, 0.0, 0), ValueError),
        (lambda t: ag.pad_packed_sequence(t, [1, 1], False, 0.0, 1), ValueError),  # total length too short
        (lambda t: ag.pad_packed_sequence(t, [1, 1], False, 0.0, -1), ValueError),
        (lambda t: ag.pad_sequence([], False, 0.0), ValueError),
        (lambda t: ag.pad_sequence([t, ag.reshape(t, [3, 2])], False, 0.0), ValueError),
        (lambda t: ag.pad_sequence([ag.sum(t)], False, 0.0), ValueError),
        (lambda t: ag.broadcast(t, ag.reshape(t, [3, 2])), ValueError),
        (lambda t: ag.sort(t, 2, False), IndexError),
        (lambda t: ag.sort(ag.view_as_complex(ag.reshape(t, [3, 2])), 0, False), TypeError),
        (lambda t: ag.select_ndim(t, ["2"], False), IndexError),
        (lambda t: ag.select_ndim(t, ["0", "0", "0"], False), IndexError),
        (lambda t: ag.select_ndim(t, ["[0, 5]"], True), IndexError),
        (lambda t: ag.select_ndim(t, ["[0]"], False), ValueError),  # a list in a basic selection
        (lambda t: ag.select_ndim(t, ["1:2:0"], False), ValueError),
        (lambda t: ag.select_ndim(t, ["+1"], False), ValueError),
        (lambda t: ag.set_select_ndim(t, ["-3"], t, False), IndexError),
        (lambda t: ag.set_select_ndim(t, ["0"], t, False), ValueError),  # (2, 3) does not broadcast to (3,)
        (lambda t: ag.adv_indexing_helper(t, 2, 3, 1, [3], [1], _idx([0, 3]), [2, 2]), IndexError),
        (lambda t: ag.adv_indexing_helper(t, 2, 3, 1, [3], [1], _idx([0, 1]), [5]), ValueError),
        (lambda t: ag.adv_indexing_helper(t, 2, 4, 1, [4], [1], _idx([0]), [2]), ValueError),  # 8 elements != 6
        (lambda t: ag.adv_indexing_helper(t, 2, 3, 1, [3], [1], gradcheck.tensor(np.zeros(1)), [2]), TypeError),
        (lambda t: ag.set_adv_indexing_helper(t, 2, 3, 1, [3], [1], _idx([-4]), t), IndexError),
        (lambda t: ag.set_adv_indexing_helper(t, 2, 3, 1, [3], [1], _idx([0]), t), ValueError),  # 6 values for 2
        (lambda t: ag.bool_mask_select(t, _b([True, False])), ValueError),
        (lambda t: ag.set_bool_mask_select(t, _b([True, False, True]), gradcheck.tensor(np.zeros(3))), ValueError),
    ],
)
def test_checked_arguments_of_later_rows(call, error):
    with pytest.raises(error):
        call(_t64((2, 3)))


@pytest.mark.parametrize(
    "write, key, value",
    [
        (lambda x, v: ag.set_select_ndim(x, ["1:", "::2"], v, False), (slice(1, None), slice(None, None, 2)),
         np.array([7.0, 8.0])),
        (lambda x, v: ag.set_select_ndim(x, ["[2, 0, 2]", "-1"], v, True), ([2, 0, 2], -1), np.array([1.0, 2.0, 3.0])),
        (lambda x, v: ag.set_adv_indexing_helper(x, 1, 3, 3, [3], [1], _idx([2, 0, 2]), v), ([2, 0, 2], slice(None)),
         np.arange(9.0).reshape(3, 3)),
        (lambda x, v: ag.set_bool_mask_select(x, _b(np.eye(3)), v), np.eye(3, dtype=bool), np.array([5.0])),
    ],
)
def test_setters_write_in_place(write, key, value):
    base = np.arange(9.0).reshape(3, 3)
    x = gradcheck.tensor(base)
    view = ag.select_ndim(x, ["..."], False)  # shares x's memory
    write(x, gradcheck.tensor(value))
    expected = base.copy()
    expected[key] = value if value.size > 1 else value[0]
    assert gradcheck.to_numpy(x).tolist() == expected.tolist()  # the same object, written
    assert gradcheck.to_numpy(view).tolist() == expected.tolist()


def test_setters_refuse_a_leaf_that_requires_grad_and_record_otherwise():
    x = gradcheck.tensor(np.zeros(3), requires_grad=True)
    for write in (lambda t: ag.set_select_ndim(t, ["0"], gradcheck.tensor(np.ones(())), False),
                  lambda t: ag.set_adv_indexing_helper(t, 1, 3, 1, [3], [1], _idx([0]), gradcheck.tensor(np.ones(1))),
                  lambda t: ag.set_bool_mask_select(t, _b([True, False, False]), gradcheck.tensor(np.ones(1)))):
        with pytest.raises(RuntimeError):
            write(x)
        assert gradcheck.to_numpy(x).tolist() == [0.0, 0.0, 0.0]  # refused before the write
    # a plain tensor written with a value that requires grad takes the write's history
    y = gradcheck.tensor(np.zeros(3))
    v = gradcheck.tensor(np.array(2.0), requires_grad=True)
    ag.set_select_ndim(y, ["1:"], v, False)
    assert y.requires_grad
    gradcheck.backward([ag.sum(y)])
    assert gradcheck.to_numpy(v.grad()) == 2.0


def test_backward_through_a_saved_tensor_written_by_a_setter_raises():
    x = gradcheck.tensor(np.ones(3), requires_grad=True)
    y = ag.clone(x, 0)
    z = ag.square(y)  # saves y
    ag.set_select_ndim(y, ["0"], gradcheck.tensor(np.array(5.0)), False)
    with pytest.raises(RuntimeError):
        gradcheck.backward([ag.sum(z)])


@pytest.mark.parametrize("dtype", ALL)
def test_eigh_decomposes(dtype):
    rng = np.random.default_rng(7)
    a = rng.normal(size=(2, 4, 4))
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * rng.normal(size=(2, 4, 4))
    a = _np_sym(a).astype(dtype)
    lower_only = np.tril(a) + np.triu(np.full_like(a, 100), 1)  # only the lower triangle is read
    w, v = (gradcheck.to_numpy(r) for r in ag.eigh(gradcheck.tensor(lower_only)))
    tol = 1e-4 if dtype in (np.float32, np.complex64) else 1e-10
    assert w.dtype == np.real(a).dtype and v.dtype == dtype
    assert np.all(np.diff(w, axis=-1) > 0)
    np.testing.assert_allclose(a @ v, v * w[..., None, :], atol=tol)
    np.testing.assert_allclose(np.conj(np.swapaxes(v, -1, -2)) @ v, np.broadcast_to(np.eye(4), (2, 4, 4)), atol=tol)
    np.testing.assert_allclose(w, np.linalg.eigvalsh(a), atol=tol)
    np.testing.assert_allclose(gradcheck.to_numpy(ag.eigvalsh(gradcheck.tensor(lower_only))), w, atol=tol)


def test_reduction_and_sort_conventions():
    # the gradient of max / min goes to the first extremal position
    assert _grad_of(lambda a: ag.max(a, [], False), np.array([1.0, 3.0, 3.0]))[0].tolist() == [0.0, 1.0, 0.0]
    assert _grad_of(lambda a: ag.min(a, [0, 1], True), np.array([[2.0, 0.0], [0.0, 1.0]]))[0].tolist() == [
        [0.0, 1.0], [0.0, 0.0]]
    # NaN propagates, and its place takes the gradient
    assert np.isnan(gradcheck.to_numpy(ag.max(gradcheck.tensor(np.array([1.0, np.nan])), [0], False)))
    # sort: stable, NaN last ascending and first descending; the gradient goes back to each value's place
    x = np.array([2.0, np.nan, 1.0, 2.0, -0.0, 0.0])
    for desc in (False, True):
        got = gradcheck.to_numpy(ag.sort(gradcheck.tensor(x), 0, desc))
        order = np.argsort(-x if desc else x, kind="stable")
        if desc:  # NaN first, then descending with ties in their original order
            order = np.concatenate([[1], [i for i in np.argsort(-x, kind="stable") if i != 1]])
        np.testing.assert_array_equal(got, x[order])
    weights = np.arange(6.0)
    leaf = gradcheck.tensor(np.array([3.0, 1.0, 2.0, 1.0, 0.5, 4.0]), requires_grad=True)
    gradcheck.backward([ag.sort(leaf, -1, False)], [gradcheck.tensor(weights)])
    # sorted order: 0.5 (4), 1.0 (1), 1.0 (3), 2.0 (2), 3.0 (0), 4.0 (5)
    assert gradcheck.to_numpy(leaf.grad()).tolist() == [4.0, 1.0, 3.0, 2.0, 0.0, 5.0]


def test_views_share_storage():
    z = gradcheck.tensor(np.array([1 + 2j, 3 - 4j]))
    r = ag.view_as_real(z)
    ag.set_select_ndim(r, ["1", "1"], gradcheck.tensor(np.array(9.0)), False)
    assert gradcheck.to_numpy(z).tolist() == [1 + 2j, 3 + 9j]
    back = ag.view_as_complex(r)
    ag.set_select_ndim(back, ["0"], gradcheck.tensor(np.array(0j)), False)
    assert gradcheck.to_numpy(z).tolist() == [0j, 3 + 9j]
    a, b = ag.broadcast(gradcheck.tensor(np.arange(3.0)), gradcheck.tensor(np.ones((2, 1))))
    np.testing.assert_array_equal(gradcheck.to_numpy(a), np.broadcast_arrays(np.arange(3.0), np.ones((2, 1)))[0])
    assert gradcheck.to_numpy(b).shape == (2, 3)
