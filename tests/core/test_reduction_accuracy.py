"""Accuracy of the float32 reductions on long inputs: each result against the
same reduction computed in float64 from the same float32 values.

Summed pairwise, the rounding error of n float32 values grows with log2(n):
a few units of float32's rounding relative to the sum of magnitudes. A sum
that folds its blocks one after another grows with the number of blocks
instead. Most inputs have a mean far from zero, the case where a running sum
loses the most; a constant input makes every rounding go the same way."""
import numpy as np
import pytest

import gradcheck
from gradcheck import tensor
from oprows import ag
from viravev import _core

N = 10_000_000
LONG = 17_000_000  # above 2**24 elements: results of blocks of pieces are carried across blocks
ROWS = 200_000  # of the logits


def make_data():
    rng = np.random.default_rng(3)
    flat = rng.random(N, dtype=np.float32)
    data = {
        "flat": flat,
        "constant": np.full(N, 0.1, np.float32),
        "tall_constant": np.full((250_000, 40), 0.1, np.float32),
        "tall": flat[: 250_000 * 40].reshape(250_000, 40),  # columns: rows accumulated into accumulator rows
        "rows": flat.reshape(8, N // 8),  # a few long rows: each split over the pool in blocks
        "strided": flat.reshape(N // 5, 5)[:, 1:4],  # many short runs per block (a view, below)
        "offset": (100 + rng.standard_normal((64, 4, 100, 100))).astype(np.float32),  # (N, C, H, W)
        "logits": rng.standard_normal((ROWS, 10)).astype(np.float32),
        "long": (1 + rng.random(LONG, dtype=np.float32)),
    }
    data["long_tall"] = data["long"].reshape(LONG // 40, 40)
    return data


_ZEROS = []


def _zeros():
    """A float32 tensor of N zeros, made once."""
    if not _ZEROS:
        _ZEROS.append(tensor(np.zeros(N, np.float32)))
    return _ZEROS[0]


@pytest.fixture(scope="module")
def data():
    return make_data()


def _tensor(key, a):
    if key == "strided":  # the same view of the same memory
        return _core.Tensor(a.base).as_strided([a.shape[0], 3], [5, 1], 1)
    return tensor(a)


def _f64(a):
    return np.asarray(a, dtype=np.float64)


def _batch_norm_ref(x):
    x = _f64(x)
    m = x.mean(axis=(0, 2, 3), keepdims=True)
    v = x.var(axis=(0, 2, 3), keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5)


def _log_softmax_ref(x):
    x = _f64(x)
    z = x - x.max(1, keepdims=True)
    return z - np.log(np.exp(z).sum(1, keepdims=True))


U = 2.0 ** -24  # float32's unit roundoff

# (name, input, ours on a tensor, float64 reference on a float64 array, the
# largest error allowed in units of U, relative to the largest reference
# magnitude). Folding 32768-element pieces one after another broke most of
# these by a factor of 2 to 40 (the sum of ten million 0.1s by 43 U).
CASES = [
    ("sum", "flat", lambda t: t.sum(), lambda a: a.sum(), 2),
    ("sum_constant", "constant", lambda t: t.sum(), lambda a: a.sum(), 16),
    ("mean", "flat", lambda t: t.mean(), lambda a: a.mean(), 2),
    ("sum_long", "long", lambda t: t.sum(), lambda a: a.sum(), 2),
    ("sum_axis0_long_tall", "long_tall", lambda t: t.sum([0], False), lambda a: a.sum(0), 2.5),
    ("sum_axis0_tall", "tall", lambda t: t.sum([0], False), lambda a: a.sum(0), 2.5),
    ("sum_axis0_tall_constant", "tall_constant", lambda t: t.sum([0], False), lambda a: a.sum(0), 4),
    ("mean_axis0_tall", "tall", lambda t: t.mean([0]), lambda a: a.mean(0), 2.5),
    ("sum_axis1_rows", "rows", lambda t: t.sum([1], False), lambda a: a.sum(1), 2),
    ("sum_strided", "strided", lambda t: t.sum(), lambda a: a.sum(), 2),
    ("var", "flat", lambda t: t.var(), lambda a: a.var(ddof=1), 1.5),
    ("std_axis0_tall", "tall", lambda t: t.std([0]), lambda a: a.std(0, ddof=1), 2.5),
    ("var_offset", "offset", lambda t: t.var(), lambda a: a.var(ddof=1), 2),
    ("l2_norm", "flat", lambda t: t.l2_norm(), lambda a: np.sqrt((a * a).sum()), 1.5),
    ("l2_norm_axis1_rows", "rows", lambda t: t.l2_norm(1, False)[0], lambda a: np.sqrt((a * a).sum(1)), 2),
    ("ag_sum", "flat", lambda t: ag.sum(t), lambda a: a.sum(), 2),
    ("ag_mean_axes", "offset", lambda t: ag.mean(t, [0, 2, 3], False), lambda a: a.mean((0, 2, 3)), 2),
    ("ag_var_axes", "offset", lambda t: ag.var(t, [0, 2, 3], False, True), lambda a: a.var((0, 2, 3), ddof=1),
     1.5),
    ("ag_std", "flat", lambda t: ag.std(t, [], False, False), lambda a: a.std(), 2),
    ("ag_square_sum", "flat", lambda t: ag.square_sum(t, _zeros()), lambda a: (a * a).sum(), 2),
    ("mse_loss", "flat", lambda t: ag.mse_loss(t, _zeros()), lambda a: (a * a).mean(), 2),
    ("sce_loss", "logits", lambda t: ag.sce_loss(t, tensor(np.eye(10, dtype=np.float32)[np.arange(ROWS) % 10])),
     lambda a: -_log_softmax_ref(a)[np.arange(ROWS), np.arange(ROWS) % 10].mean(), 2),
    ("batch_norm", "offset", lambda t: ag.batch_norm(t, *[_core.Tensor()] * 4, True, 0.9, 1e-5),
     _batch_norm_ref, 32),
]


@pytest.mark.parametrize("name, key, ours, ref, units", CASES, ids=[c[0] for c in CASES])
def test_float32_reduction_against_float64(data, name, key, ours, ref, units):
    a = data[key]
    got = _f64(ours(_tensor(key, a)))
    want = _f64(ref(_f64(a)))
    assert got.shape == want.shape
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    assert err <= units * U, f"{name}: relative error {err / U:.3g} U, above {units:g} U"


@pytest.mark.parametrize("key, axes", [("long", []), ("long_tall", [0]), ("tall", [0])])
def test_long_sums_do_not_depend_on_thread_count(data, testing, key, axes):
    # One thread folds the pieces as it goes; several fold blocks of pieces
    # computed in parallel: the same merges, so the same bits.
    t = _tensor(key, data[key])
    saved = testing.get_num_threads()
    try:
        results = []
        for threads in (1, 3, saved):
            testing.set_num_threads(threads)
            results.append(np.asarray(t.sum(axes, False)).copy())
    finally:
        testing.set_num_threads(saved)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


@pytest.mark.parametrize("key, axes", [("constant", []), ("tall_constant", [0]), ("tall_constant", [1])])
@pytest.mark.parametrize("fn", ["var", "std"])
def test_long_equal_values_have_exactly_zero_spread(data, testing, key, axes, fn):
    # Ten million 0.1s: their float32 mean is not 0.1, and centring on it
    # gave a spread of about 1e-8. Centred on one of their own values, every
    # term is 0, on every loop shape (one long run split over the pool,
    # columns accumulated row by row, short rows) and thread count.
    t = _tensor(key, data[key])
    saved = testing.get_num_threads()
    try:
        for threads in (1, saved):
            testing.set_num_threads(threads)
            got = np.asarray(getattr(t, fn)(axes) if axes else getattr(t, fn)())
            np.testing.assert_array_equal(got, 0)
    finally:
        testing.set_num_threads(saved)


def _logits_at(offset):
    rng = np.random.default_rng(5)
    x = (offset + 3 * rng.standard_normal((6, 10))).astype(np.float32)
    t = np.eye(10, dtype=np.float32)[[0, 3, 9, 3, 5, 1]] * 0.8 + 0.02
    return x, t, rng.standard_normal((6, 10)).astype(np.float32)


def _sce_grad(x, t):
    X = tensor(x, requires_grad=True)
    gradcheck.backward([ag.sce_loss(X, tensor(t))])
    return X.grad()


# (entry, ours on float32 logits x, targets t and an output gradient g,
# torch's float64 on the same values). Logits far from zero lost the digits
# of max + log(sum) to the logits' magnitude.
LOG_SOFTMAX_ENTRIES = [
    ("korvi_log_softmax", lambda x, t, g: _core.korvi.log_softmax(tensor(x), 1),
     lambda torch, x, t, g: torch.log_softmax(x, 1)),
    ("ag_log_softmax", lambda x, t, g: ag.log_softmax(tensor(x), -1),
     lambda torch, x, t, g: torch.log_softmax(x, -1)),
    ("log_softmax_grad", lambda x, t, g: _core.korvi.log_softmax_grad(tensor(g), _core.korvi.log_softmax(tensor(x), 1), 1),
     lambda torch, x, t, g: torch.autograd.grad(torch.log_softmax(x, 1), x, g)[0]),
    ("sce_loss", lambda x, t, g: ag.sce_loss(tensor(x), tensor(t)),
     lambda torch, x, t, g: -(t * torch.log_softmax(x, 1)).sum(1).mean()),
    ("sce_loss_grad", lambda x, t, g: _sce_grad(x, t),
     lambda torch, x, t, g: torch.autograd.grad(-(t * torch.log_softmax(x, 1)).sum(1).mean(), x)[0]),
    ("loss_sce", lambda x, t, g: _core.korvi.getLoss("sce")._forward(tensor(t), tensor(x)),
     lambda torch, x, t, g: -(t * torch.log_softmax(x, 1)).sum(1).mean()),
    ("loss_sce_backward", lambda x, t, g: _core.korvi.getLoss("sce")._backward(tensor(t), tensor(x), tensor(np.float32(1))),
     lambda torch, x, t, g: torch.autograd.grad(-(t * torch.log_softmax(x, 1)).sum(1).mean(), x)[0]),
]


@pytest.mark.parametrize("offset", [0.0, 1e4, 1e6])
@pytest.mark.parametrize("name, ours, ref", LOG_SOFTMAX_ENTRIES, ids=[e[0] for e in LOG_SOFTMAX_ENTRIES])
def test_log_softmax_of_large_logits(name, ours, ref, offset):
    torch = pytest.importorskip("torch")
    x, t, g = _logits_at(offset)
    got = _f64(ours(x, t, g))
    tx = torch.tensor(_f64(x), requires_grad=True)
    want = ref(torch, tx, torch.tensor(_f64(t)), torch.tensor(_f64(g))).detach().numpy()
    assert got.shape == want.shape
    # A few roundings of values of the outputs' own size, whatever the offset.
    err = np.max(np.abs(got - want)) / max(1.0, np.max(np.abs(want)))
    assert err <= 8 * U, f"{name} at {offset:g}: error {err / U:.3g} U"


# ---- long rows of logits -----------------------------------------------------

LOGIT_ROW = 10_000


def _long_logits_at(offset):
    rng = np.random.default_rng(7)
    x = (offset + 3 * rng.standard_normal((4, LOGIT_ROW))).astype(np.float32)
    t = rng.random((4, LOGIT_ROW))
    t = (t / t.sum(1, keepdims=True)).astype(np.float32)
    return x, t, rng.standard_normal((4, LOGIT_ROW)).astype(np.float32)


def _softmax_ref(x, axis):
    z = x - x.max(axis, keepdims=True)
    return np.exp(z) / np.exp(z).sum(axis, keepdims=True)


def _cols(a):
    return np.ascontiguousarray(a.T)


# (entry, ours on float32 logits x, targets t and an output gradient g, the
# same in float64 numpy on float64 copies of those values, the same in torch
# (float32 when the values are, float64 otherwise)). Rows of 10,000 summed
# their exponentials one after another in float32: log_softmax near 1e6 was
# 8.7e-6 off, near 1e8 1.7e-4 (torch: 9.8e-7 and 2.8e-6).
LONG_ROW_ENTRIES = [
    ("log_softmax", lambda x, t, g: _core.korvi.log_softmax(tensor(x), 1),
     lambda x, t, g: _log_softmax_ref(x),
     lambda torch, x, t, g: torch.log_softmax(x, 1)),
    ("log_softmax_columns", lambda x, t, g: ag.log_softmax(tensor(_cols(x)), 0),
     lambda x, t, g: _log_softmax_ref(x).T,
     lambda torch, x, t, g: torch.log_softmax(x.T.contiguous(), 0)),
    ("log_softmax_grad",
     lambda x, t, g: _core.korvi.log_softmax_grad(tensor(g), _core.korvi.log_softmax(tensor(x), 1), 1),
     lambda x, t, g: g - np.exp(_log_softmax_ref(x)) * g.sum(1, keepdims=True),
     lambda torch, x, t, g: torch.autograd.grad(torch.log_softmax(x, 1), x, g)[0]),
    ("sce_loss", lambda x, t, g: ag.sce_loss(tensor(x), tensor(t)),
     lambda x, t, g: -(t * _log_softmax_ref(x)).sum(1).mean(),
     lambda torch, x, t, g: -(t * torch.log_softmax(x, 1)).sum(1).mean()),
    ("sce_loss_grad", lambda x, t, g: _sce_grad(x, t),
     lambda x, t, g: (_softmax_ref(x, 1) * t.sum(1, keepdims=True) - t) / len(x),
     lambda torch, x, t, g: torch.autograd.grad(-(t * torch.log_softmax(x, 1)).sum(1).mean(), x)[0]),
    ("loss_sce_backward",
     lambda x, t, g: _core.korvi.getLoss("sce")._backward(tensor(t), tensor(x), tensor(np.float32(1))),
     lambda x, t, g: (_softmax_ref(x, 1) * t.sum(1, keepdims=True) - t) / len(x),
     lambda torch, x, t, g: torch.autograd.grad(-(t * torch.log_softmax(x, 1)).sum(1).mean(), x)[0]),
    ("softmax", lambda x, t, g: ag.softmax(tensor(x), 1), lambda x, t, g: _softmax_ref(x, 1),
     lambda torch, x, t, g: torch.softmax(x, 1)),
    ("softmax_columns", lambda x, t, g: ag.softmax(tensor(_cols(x)), 0), lambda x, t, g: _softmax_ref(x, 1).T,
     lambda torch, x, t, g: torch.softmax(x.T.contiguous(), 0)),
    ("softmax_grad", lambda x, t, g: _softmax_grad(x, g, 1),
     lambda x, t, g: _softmax_ref(x, 1) * (g - (g * _softmax_ref(x, 1)).sum(1, keepdims=True)),
     lambda torch, x, t, g: torch.autograd.grad(torch.softmax(x, 1), x, g)[0]),
    ("softmax_grad_columns", lambda x, t, g: _softmax_grad(_cols(x), _cols(g), 0),
     lambda x, t, g: (_softmax_ref(x, 1) * (g - (g * _softmax_ref(x, 1)).sum(1, keepdims=True))).T,
     lambda torch, x, t, g: torch.autograd.grad(torch.softmax(x.T, 0), x, g.T)[0].T),
]


def _softmax_grad(x, g, axis):
    """The fused backward kernel on the forward's output."""
    return _softmax_grad_of(tensor(x), tensor(g), axis)


def _softmax_grad_of(x, g, axis):
    y = ag.softmax(x, axis)
    return y.softmax_backward(g, y, axis)

# In U relative to the largest reference magnitude, over 1,600 draws of this
# construction (400 seeds at each offset): ours at most 15 U (the softmax
# gradient; the outputs within 1.7 U, the gradients' median 1 U), torch up
# to 550 U along rows and 1.6e4 U down columns. A bound in units alone
# holds for one draw, not for every draw: a row whose values meet unluckily
# costs any float32 evaluation more, torch's too. Ours stayed within half of
# max(8 U, 4 times torch's error) on every draw, and must stay within it;
# the softmax gradient also within its conditioning bound below.
LONG_ROW_UNITS = 8


def _softmax_grad_condition(x, g):
    """kappa = max_i y_i (|g_i| + sum_j |g_j| y_j) / max_i |y_i (g_i - sum_j g_j y_j)|
    over the rows of float64 copies of x and g: what a rounding of each
    product and sum costs the softmax gradient, relative to its largest
    output. A row where one class holds nearly all the probability makes
    its outputs cancel, and kappa large: its error is then the problem's,
    whatever the kernel."""
    z = x - x.max(1, keepdims=True)
    y = np.exp(z) / np.exp(z).sum(1, keepdims=True)
    out = y * (g - (g * y).sum(1, keepdims=True))
    return np.max(y * (np.abs(g) + (np.abs(g) * y).sum(1, keepdims=True))) / np.max(np.abs(out))


# Measured over 300 draws each of shapes (5, 3000) at offsets 1e4 and 1e8
# with scale 10, (4, 10000) at 1e6 with scale 3 and (8, 500) at 0 with
# scale 30, along rows and down columns: the error reached 7,800 U, and
# 1.9 kappa U at most.
CONDITIONED_UNITS = 4


@pytest.mark.parametrize("offset", [0.0, 1e4, 1e6, 1e8])
@pytest.mark.parametrize("name, ours, ref, torch_ref", LONG_ROW_ENTRIES, ids=[e[0] for e in LONG_ROW_ENTRIES])
def test_log_softmax_of_long_rows(name, ours, ref, torch_ref, offset):
    torch = pytest.importorskip("torch")
    x, t, g = _long_logits_at(offset)
    want = _f64(ref(_f64(x), _f64(t), _f64(g)))
    got = _f64(ours(x, t, g))
    assert got.shape == want.shape
    scale = np.max(np.abs(want))
    err = np.max(np.abs(got - want)) / scale
    tx = torch.tensor(x, requires_grad=True)
    theirs = _f64(torch_ref(torch, tx, torch.tensor(t), torch.tensor(g)).detach().numpy())
    torch_err = np.max(np.abs(theirs - want)) / scale
    bound = max(LONG_ROW_UNITS * U, 4 * torch_err)
    if name.startswith("softmax_grad"):
        bound = max(bound, CONDITIONED_UNITS * U * _softmax_grad_condition(_f64(x), _f64(g)))
    assert err <= bound, f"{name} at {offset:g}: {err / U:.3g} U, torch {torch_err / U:.3g} U"


# Draws where one class holds nearly all of a row's probability (up to
# 0.99997 at (5, 3000), offset 1e4, scale 10, where an earlier statement of
# 15 U met 52 U): the error follows the conditioning, along rows and down
# columns, whatever the draw.
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("shape, offset, scale", [((5, 3000), 1e4, 10.0), ((8, 500), 0.0, 30.0)])
@pytest.mark.parametrize("axis", [1, 0])
def test_softmax_gradient_error_follows_its_conditioning(shape, offset, scale, seed, axis):
    rng = np.random.default_rng(seed)
    x = (offset + scale * rng.standard_normal(shape)).astype(np.float32)
    g = rng.standard_normal(shape).astype(np.float32)
    z = _f64(x) - _f64(x).max(1, keepdims=True)
    y = np.exp(z) / np.exp(z).sum(1, keepdims=True)
    want = y * (_f64(g) - (_f64(g) * y).sum(1, keepdims=True))
    if axis == 1:
        got = _f64(_softmax_grad(x, g, 1))
    else:
        got = _f64(_softmax_grad(_cols(x), _cols(g), 0)).T
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    kappa = _softmax_grad_condition(_f64(x), _f64(g))
    assert err <= CONDITIONED_UNITS * kappa * U, f"{err / U:.3g} U, kappa {kappa:.3g}"


# The log-softmax gradient g - exp(y) sum(g) where the gradients of a row
# cancel and one class holds nearly all the probability: the sum is a small
# difference of large terms. Summed in float32 it kept its roundings
# relative to the sum of magnitudes, 40-77 U of the largest output; in
# double, within a fraction of one.
@pytest.mark.parametrize("axis", [1, 0], ids=["rows", "columns"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_log_softmax_gradient_of_gradients_that_cancel(seed, axis):
    rng = np.random.default_rng(seed)
    x = (3 * rng.standard_normal((4, LOGIT_ROW))).astype(np.float32)
    x[:, 0] = x.max(1) + 12
    g = rng.standard_normal((4, LOGIT_ROW)).astype(np.float32)
    g -= g.mean(1, keepdims=True, dtype=np.float64).astype(np.float32)
    want = _f64(g) - np.exp(_log_softmax_ref(x)) * _f64(g).sum(1, keepdims=True)
    if axis == 0:
        got = _core.korvi.log_softmax_grad(tensor(_cols(g)), _core.korvi.log_softmax(tensor(_cols(x)), 0), 0)
        got = _f64(got).T
    else:
        got = _f64(_core.korvi.log_softmax_grad(tensor(g), _core.korvi.log_softmax(tensor(x), 1), 1))
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    assert err <= 2 * U, f"error {err / U:.3g} U"


@pytest.mark.parametrize("shape, axis", [((4, LOGIT_ROW), 1), ((30_000, 7), 1), ((30_000, 7), 0), ((100, 2048), 0)],
                         ids=["long rows", "short rows", "columns", "wide columns"])
@pytest.mark.parametrize("fn", ["log_softmax", "softmax", "log_softmax_grad", "softmax_backward"])
def test_softmax_rows_do_not_depend_on_thread_count(testing, shape, axis, fn):
    # Short rows share their exponential calls in groups that start where a
    # thread's share of the rows starts, and wide columns go in narrower
    # blocks on more threads: each row's bits must not move.
    rng = np.random.default_rng(2)
    x = tensor((1e6 + 3 * rng.standard_normal(shape)).astype(np.float32))
    g = tensor(rng.standard_normal(shape).astype(np.float32))
    run = {
        "log_softmax": lambda: ag.log_softmax(x, axis),
        "softmax": lambda: ag.softmax(x, axis),
        "log_softmax_grad": lambda: _core.korvi.log_softmax_grad(g, _core.korvi.log_softmax(x, axis), axis),
        "softmax_backward": lambda: _softmax_grad_of(x, g, axis),
    }[fn]
    saved = testing.get_num_threads()
    try:
        results = []
        for threads in (1, 3, saved):
            testing.set_num_threads(threads)
            results.append(np.asarray(run()).copy())
    finally:
        testing.set_num_threads(saved)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])
