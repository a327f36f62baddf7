"""The sampled state estimate of prismformer: the sampling block, the sampled
linear layer's gradients and the position-embedding gradient.

With the draw replaced by its expectation (counts = shots * p) every estimate
gives back its input exactly, so values and shot counts are checked
deterministically; real draws are checked by their statistics against a numpy
version of the same estimator."""
import numpy as np
import pytest

from viravev import _core, tensor
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P
from gradcheck import recorded_gradients

ag = _core.korvi.autograd

F64 = tensor.kfloat64


def leaf(arr, dtype=np.float64, requires_grad=True):
    return VUzedud(np.asarray(arr, dtype=dtype), requires_grad=requires_grad)


def arr(t):
    return np.asarray(t.data if isinstance(t, VUzedud) else t)


def shots(F, N, eps):
    return int(F * np.log2(N) / eps / eps)


class Recorder:
    """Stands in for the module's `binomial_prob_sample`: records each call's
    shot count, probabilities and counts."""

    def __init__(self, draw):
        self.draw = draw
        self.calls = []

    def __call__(self, sampling_times, probs):
        c = self.draw(sampling_times, probs)
        self.calls.append((sampling_times, arr(probs).copy(), arr(c).copy()))
        return c

    @property
    def shot_counts(self):
        return [s for s, _, _ in self.calls]


@pytest.fixture
def spy(monkeypatch):
    """Counts replaced by their expectation S * p."""
    rec = Recorder(lambda s, p: tensor.to_tensor(arr(p) * s, dtype=p.dtype))
    monkeypatch.setattr(P, "binomial_prob_sample", rec)
    return rec


@pytest.fixture
def draws(monkeypatch):
    """Real draws, recorded."""
    rec = Recorder(P.binomial_prob_sample)
    monkeypatch.setattr(P, "binomial_prob_sample", rec)
    tensor.manual_seed(1234)
    return rec


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def numpy_estimate(v, S, gen):
    """The estimator in numpy: counts from S shots at p = v^2 / |v|^2,
    amplitudes sign(v) sqrt(c), rescaled to |v|."""
    n = np.linalg.norm(v)
    p = (v / n) ** 2
    c = gen.binomial(S, np.clip(p, 0, 1))
    m = np.sign(v) * np.sqrt(c)
    return m / np.linalg.norm(m) * n


# --------------------------------------------------------------------------
# with the expected counts: values and shot counts


# a negative error is sampled as its absolute value: the count divides by it twice
@pytest.mark.parametrize("eps", [0.02, -0.02])
def test_block_forward_and_gradient_are_exact_under_the_spy(spy, rng, eps):
    x = leaf(rng.standard_normal((2, 3, 4)))
    g = rng.standard_normal((2, 3, 4))
    block = P.SamplingBlockAutoGrad(eps)
    out = block(x)
    np.testing.assert_allclose(arr(out), arr(x), rtol=1e-12)
    out.backward(leaf(g, requires_grad=False))
    np.testing.assert_allclose(arr(x.grad), g, rtol=1e-12)
    assert spy.shot_counts == [shots(36, 24, 0.02), shots(1, 24, 0.02)]


def test_node_keeps_the_error_of_its_forward_call(spy, rng):
    x = leaf(rng.standard_normal(6))
    block = P.SamplingBlockAutoGrad(0.1)
    out = block(x)
    block.sampling_error = 0.5
    out.backward(leaf(np.ones(6), requires_grad=False))
    assert spy.shot_counts == [shots(36, 6, 0.1), shots(1, 6, 0.1)]


def test_subclass_names_its_node(spy):
    class Probe(P.SamplingBlockAutoGrad):
        pass

    out = Probe(0.1)(leaf([1.0, 2.0]))
    assert [n.name for n in out.nodes] == ["Probe x grad"]
    assert [n.name for n in P.SamplingBlockAutoGrad(0.1)(leaf([1.0, 2.0])).nodes] == \
        ["SamplingBlockAutoGrad x grad"]


def linear64(I, O, eps, use_bias=True, seed=3):
    r = np.random.default_rng(seed)
    layer = P.LinearFunctionSamplingAutoGrad(I, O, use_bias=use_bias, sampling_error=eps, dtype=F64)
    layer.weights.init_from_tensor(r.standard_normal((O, I)))
    if use_bias:
        layer.bias.init_from_tensor(r.standard_normal(O))
    return layer


@pytest.mark.parametrize("use_bias, eps", [(True, 0.03), (False, 0.03), (True, -0.03)])
@pytest.mark.parametrize("x_shape", [(6, 4), (2, 5, 4), (2, 2, 3, 4)])
def test_sampled_linear_gradients_equal_exact_under_the_spy(spy, rng, x_shape, use_bias, eps):
    layer = linear64(4, 3, eps, use_bias=use_bias)
    x = leaf(rng.standard_normal(x_shape))
    g = rng.standard_normal(x_shape[:-1] + (3,))
    out = layer(x)
    out.backward(leaf(g, requires_grad=False))
    bias = arr(layer.bias) if use_bias else np.zeros(3)
    gx, gw, gb = recorded_gradients(ag.linear, [arr(x), arr(layer.weights), bias], g)
    np.testing.assert_allclose(arr(layer.weights.grad), gw, rtol=1e-10)
    if use_bias:
        np.testing.assert_allclose(arr(layer.bias.grad), gb, rtol=1e-10)
    np.testing.assert_allclose(arr(x.grad), gx, rtol=1e-12)
    # the layer's estimator is a sampling block called as a module: F = 36
    assert spy.shot_counts == [shots(36, 12, 0.03)] + ([shots(36, 3, 0.03)] if use_bias else [])


@pytest.mark.parametrize("eps", [0.05, -0.05])
def test_pe_gradient_sums_the_batch_under_the_spy(spy, rng, eps):
    x = leaf(rng.standard_normal((3, 5, 4)))
    pos = leaf(rng.standard_normal((1, 5, 4)))
    out = P.PESamplingAutoGrad(eps)(x, pos)
    np.testing.assert_allclose(arr(out), arr(x) + arr(pos), rtol=1e-12)
    g = rng.standard_normal((3, 5, 4))
    out.backward(leaf(g, requires_grad=False))
    gx, gpos = recorded_gradients(lambda a, b: a + b, [arr(x), arr(pos)], g)
    np.testing.assert_allclose(arr(pos.grad), gpos, rtol=1e-10)
    np.testing.assert_allclose(arr(x.grad), gx, rtol=1e-12)
    assert spy.shot_counts == [shots(1, 60, 0.05)]


def test_pe_node_and_flags(spy):
    x = leaf(np.ones((2, 3)), requires_grad=False)
    pos = leaf(np.ones((1, 3)))
    out = P.PESamplingAutoGrad()(x, pos)
    assert out.requires_grad is True
    assert [n.name for n in out.nodes] == ["PESamplingAutoGradpe sample grad"]
    assert out.nodes[0].tensor is pos
    # no gradient wanted for the embedding: the plain sum, no node of its own
    frozen = leaf(np.ones((1, 3)), requires_grad=False)
    assert P.PESamplingAutoGrad()(x, frozen).nodes == []
    # eps 0: the sum records both operands itself
    x2 = leaf(np.ones((2, 3)))
    out = P.PESamplingAutoGrad(0)(x2, pos)
    out.backward(leaf(np.full((2, 3), 2.0), requires_grad=False))
    np.testing.assert_array_equal(arr(pos.grad), np.full((1, 3), 4.0))
    assert spy.calls == []


# --------------------------------------------------------------------------
# real draws


# the estimate's norm is taken from the counts alone: entries of 0 (no count)
# and both signs must come out as a direct restatement does
REBUILD_INPUTS = [
    ("float64", "normal", np.float64, 1e-12),
    ("float32", "normal", np.float32, 1e-6),
    ("zeros and signs", "zeros", np.float64, 1e-12),
    ("float32 zeros and signs", "zeros", np.float32, 1e-6),
]


@pytest.mark.parametrize("name, kind, dtype, rtol", REBUILD_INPUTS, ids=[r[0] for r in REBUILD_INPUTS])
def test_draw_rebuilds_the_estimate_from_its_counts(draws, rng, name, kind, dtype, rtol):
    x = rng.standard_normal((4, 8))
    if kind == "zeros":
        x[:, ::3] = 0.0
        x[1] = -np.abs(x[1])
    x = x.astype(dtype)
    out = P.SamplingBlockAutoGrad(0.05)(leaf(x, dtype=dtype))
    (S, p, c), = draws.calls
    assert S == shots(36, 32, 0.05)
    assert arr(out).dtype == dtype
    x64, c64 = x.astype(np.float64), c.astype(np.float64)
    np.testing.assert_allclose(p, (x64 / np.linalg.norm(x64)).ravel() ** 2, rtol=rtol)
    m = np.sign(x64.ravel()) * np.sqrt(c64)
    np.testing.assert_allclose(arr(out), (m / np.linalg.norm(m) * np.linalg.norm(x64)).reshape(4, 8),
                               rtol=rtol)
    assert np.linalg.norm(arr(out).astype(np.float64)) == pytest.approx(np.linalg.norm(x64), rel=rtol)


def test_counts_are_binomial(draws, rng):
    x = rng.standard_normal(8)
    block = P.SamplingBlockAutoGrad(0.5)
    for _ in range(200):
        block(leaf(x))
    S = draws.calls[0][0]
    p = draws.calls[0][1]
    c = np.array([c for _, _, c in draws.calls])
    z = (c - S * p) / np.sqrt(S * p * (1 - p))
    assert abs(z.mean()) < 4 / np.sqrt(z.size)
    assert 0.8 < z.var() < 1.2


def mean_rel_error(estimates, v):
    return np.mean([np.linalg.norm(e - v) / np.linalg.norm(v) for e in estimates])


@pytest.mark.parametrize("where, F", [("forward", 36), ("gradient", 1)])
def test_error_matches_numpy_estimator(draws, rng, where, F):
    eps, v = 0.05, rng.standard_normal(64)
    block = P.SamplingBlockAutoGrad(eps)
    ours = []
    for _ in range(200):
        if where == "forward":
            ours.append(arr(block(leaf(v))))
        else:
            x = leaf(np.ones(64))
            block(x).backward(leaf(v, requires_grad=False))
            ours.append(arr(x.grad))
    gen = np.random.default_rng(5)
    oracle = [numpy_estimate(v, shots(F, 64, eps), gen) for _ in range(200)]
    assert mean_rel_error(ours, v) == pytest.approx(mean_rel_error(oracle, v), rel=0.15)


def test_same_seed_same_estimate(rng):
    x = rng.standard_normal((3, 7))
    block = P.SamplingBlockAutoGrad(0.3)
    tensor.manual_seed(99)
    a = arr(block(leaf(x)))
    b = arr(block(leaf(x)))
    tensor.manual_seed(99)
    np.testing.assert_array_equal(arr(block(leaf(x))), a)
    assert not np.array_equal(a, b)


def test_sampled_input_gradient_is_exact_under_real_draws(draws, rng):
    layer = linear64(4, 3, 2.0)  # a large error: weights and bias are far off
    x = leaf(rng.standard_normal((2, 5, 4)))
    g = rng.standard_normal((2, 5, 3))
    layer(x).backward(leaf(g, requires_grad=False))
    gx = recorded_gradients(ag.linear, [arr(x), arr(layer.weights), arr(layer.bias)], g)[0]
    np.testing.assert_allclose(arr(x.grad), gx, rtol=1e-12)
    assert len(draws.calls) == 2


# --------------------------------------------------------------------------
# the window and the mended edges


WINDOW = [
    # name, input, eps, expected forward output ("x", "zeros" or an array)
    ("zeros", [0.0, 0.0, 0.0], 0.1, "zeros"),
    ("norm 1e-8", [1e-8, 0.0], 0.1, "zeros"),
    ("norm 1e13", [1e13, 0.0], 0.1, "zeros"),
    ("norm 2e13 unsampled", [2e13, 0.0], 0.1, "x"),
    ("NaN", [np.nan, 1.0], 0.1, "nan"),
    ("inf passes unsampled", [np.inf, 1.0], 0.1, "x"),
    ("one entry", [[-3.5]], 0.1, "x"),
    ("no shots (eps 100, N 4)", [1.0, 2.0, 3.0, 4.0], 100.0, "zeros"),
    ("empty", np.zeros((0, 3)), 0.1, "zeros"),
]


@pytest.mark.parametrize("name, x, eps, expect", WINDOW, ids=[w[0] for w in WINDOW])
def test_forward_window_and_edges(draws, name, x, eps, expect):
    xv = np.asarray(x, dtype=np.float64)
    x_t = leaf(xv)
    out = P.SamplingBlockAutoGrad(eps)(x_t)
    assert out is not x_t and out.shape == list(xv.shape)
    want = {"zeros": np.zeros_like(xv), "nan": np.full_like(xv, np.nan)}.get(expect, xv)
    np.testing.assert_array_equal(arr(out), want)
    assert out.requires_grad is True and len(out.nodes) == 1 and out.nodes[0].tensor is x_t
    x_frozen = leaf(xv, requires_grad=False)
    out = P.SamplingBlockAutoGrad(eps)(x_frozen)
    assert out.requires_grad is False and out.nodes == []


GRAD_WINDOW = [
    ("zeros", [0.0, 0.0], 0.1, "zeros"),
    ("norm 1e13", [1e13, 0.0], 0.1, "zeros"),
    ("norm 2e13 gives zeros", [2e13, 0.0], 0.1, "zeros"),
    ("NaN", [np.nan, 1.0], 0.1, "nan"),
    ("inf", [np.inf, 1.0], 0.1, "nan"),
    ("one entry", [[2.5]], 0.1, "g"),
    ("no shots (eps 2, N 2)", [1.0, -1.0], 2.0, "zeros"),
    ("empty", np.zeros((0, 2)), 0.1, "zeros"),
]


@pytest.mark.parametrize("name, g, eps, expect", GRAD_WINDOW, ids=[w[0] for w in GRAD_WINDOW])
@pytest.mark.parametrize("layer", ["block", "pe"])
def test_gradient_window_and_edges(draws, name, g, eps, expect, layer):
    gv = np.asarray(g, dtype=np.float64)
    if expect != "g":
        gv_want = {"zeros": np.zeros_like(gv), "nan": np.full_like(gv, np.nan)}[expect]
    else:
        gv_want = gv
    if layer == "block":
        target = x = leaf(np.ones_like(gv))
        out = P.SamplingBlockAutoGrad(eps)(x)
        want = gv_want
    else:
        x = leaf(np.ones_like(gv), requires_grad=False)
        target = leaf(np.ones((1,) + gv.shape[1:]))
        out = P.PESamplingAutoGrad(eps)(x, target)
        want = gv_want.sum(0, keepdims=True)
    out.backward(leaf(gv, requires_grad=False))
    np.testing.assert_array_equal(arr(target.grad), want)


# The one estimator behind the block's forward (F 36, a value past the window
# passes), its gradient and the position-embedding gradient (F 1, zeros past
# the window). "same": the input's values; "itself": the very input object.
ESTIMATOR_EDGES = [
    # name, input, eps, F, keep_large, expected
    ("zeros", [0.0, 0.0, 0.0], 0.1, 36, True, "zeros"),
    ("norm exactly 1e-8", [1e-8, 0.0], 0.1, 36, True, "zeros"),
    ("norm just above 1e-8", [2e-8, 0.0], 0.1, 36, True, "same"),
    ("norm just below 1e13", [9.9e12, 0.0], 0.1, 1, False, "same"),
    ("norm exactly 1e13", [1e13, 0.0], 0.1, 36, True, "zeros"),
    ("norm 2e13 kept", [2e13, 0.0], 0.1, 36, True, "itself"),
    ("norm 2e13 dropped", [2e13, 0.0], 0.1, 1, False, "zeros"),
    ("finite, norm past float64", [1e200, -1e200], 0.1, 1, False, "zeros"),
    ("NaN", [np.nan, 1.0, 2.0], 0.005, 36, True, "nan"),
    ("NaN dropped", [np.nan, 1.0, 2.0], 0.005, 1, False, "nan"),
    ("NaN with inf", [np.nan, np.inf], 0.1, 36, True, "nan"),
    ("inf kept", [np.inf, 1.0], 0.1, 36, True, "itself"),
    ("-inf dropped", [-np.inf, 1.0], 0.1, 1, False, "nan"),
    ("one entry, no shot", [[-3.5]], 0.1, 36, True, "same"),
    ("no shots (eps 100, N 4)", [1.0, 2.0, 3.0, 4.0], 100.0, 36, True, "zeros"),
    ("empty", np.zeros((0, 3)), 0.1, 36, True, "zeros"),
    ("empty with a NaN error", np.zeros((0, 3)), np.nan, 1, False,
     (ValueError, "sampling_error must be a finite number, got nan")),
    ("NaN error", [1.0, 2.0], float("nan"), 36, True,
     (ValueError, "sampling_error must be a finite number, got nan")),
    ("infinite error", [1.0, 2.0], float("inf"), 1, False,
     (ValueError, "sampling_error must be a finite number, got inf")),
    ("negative error", [0.0, -2.0, 0.0], -0.1, 36, True, "same"),   # sampled, as at 0.1
    ("negative error, past int64", [1.0, 2.0, 3.0, 4.0], -1e-9, 36, True,
     (ValueError, r"sampling_error -1e-09 needs 7\.2e\+19 shots for 4 entries, past the int64 range")),
    ("text error", [1.0, 2.0], "0.1", 36, True, (TypeError, "sampling_error must be a number, got str")),
    ("past int64", [1.0, 2.0, 3.0, 4.0], 1e-9, 36, True,
     (ValueError, r"sampling_error 1e-09 needs 7\.2e\+19 shots for 4 entries, past the int64 range")),
    ("infinite count", [1.0, 2.0], 1e-170, 1, False,
     (ValueError, "sampling_error 1e-170 needs inf shots for 2 entries")),
]


@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("name, x, eps, F, keep_large, expect", ESTIMATOR_EDGES,
                         ids=[e[0] for e in ESTIMATOR_EDGES])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_estimator_edges(draws, name, x, eps, F, keep_large, expect, dtype):
    xv = np.asarray(x, dtype=np.float64)
    if not np.array_equal(xv.astype(dtype).astype(np.float64), xv, equal_nan=True):
        pytest.skip("a bound that float32 cannot hold exactly")
    xv = xv.astype(dtype)
    t = VUzedud(xv)
    if isinstance(expect, tuple):
        with pytest.raises(expect[0], match=expect[1]):
            P._sampled_estimate(t, eps, F, keep_large)
        assert draws.calls == []
        return
    out = P._sampled_estimate(t, eps, F, keep_large)
    if expect == "itself":
        assert out is t
        return
    assert out is not t
    assert out.shape == list(xv.shape) and arr(out).dtype == dtype
    want = {"zeros": np.zeros_like(xv), "nan": np.full_like(xv, np.nan), "same": xv}[expect]
    np.testing.assert_allclose(arr(out), want, rtol=1e-6 if dtype == np.float32 else 1e-12, atol=0)
    np.testing.assert_array_equal(arr(t), xv)  # the input is never written


def test_every_estimate_goes_through_the_one_estimator(monkeypatch, rng):
    seen = []
    real = P._sampled_estimate

    def spy(t, eps, F, keep_large=False):
        seen.append((t.shape, eps, F, keep_large))
        return real(t, eps, F, keep_large)

    monkeypatch.setattr(P, "_sampled_estimate", spy)
    x = leaf(rng.standard_normal((2, 3)))
    P.SamplingBlockAutoGrad(0.1)(x).backward(leaf(np.ones((2, 3)), requires_grad=False))
    pos = leaf(rng.standard_normal((1, 3)))
    P.PESamplingAutoGrad(0.2)(leaf(np.ones((4, 3)), requires_grad=False), pos).backward(
        leaf(np.ones((4, 3)), requires_grad=False))
    layer = linear64(3, 2, 0.3)
    layer(leaf(np.ones((5, 3)))).backward(leaf(np.ones((5, 2)), requires_grad=False))
    assert seen == [([2, 3], 0.1, 36, True), ([2, 3], 0.1, 1, False),
                    ([4, 3], 0.2, 1, False),
                    ([2, 3], 0.3, 36, True), ([2], 0.3, 36, True)]


def test_nan_input_gives_nan_loss_and_gradient():
    # The fault this guards: a NaN fed to the estimate came out as zeros, so
    # the loss looked healthy while every gradient was NaN.
    x = leaf([np.nan, 1.0, 2.0])
    out = P.SamplingBlockAutoGrad(0.005)(x)
    assert np.isnan(arr(out)).all()
    loss = tensor.sums(out * out)
    assert np.isnan(float(loss.item()))
    loss.backward()
    assert np.isnan(arr(x.grad)).all()


def test_eps_zero_passes_the_input_itself(draws):
    x = leaf([1.0, 2.0])
    for eps in (0, 0.0, False):
        assert P.SamplingBlockAutoGrad(eps)(x) is x
    assert draws.calls == []


def test_probability_a_rounding_error_above_one():
    probs = VUzedud(np.array([np.nextafter(1.0, 2.0), 0.0]))
    c = arr(P.binomial_prob_sample(1000, probs))
    np.testing.assert_array_equal(c, [1000.0, 0.0])


def test_shot_count_past_two_to_the_31():
    tensor.manual_seed(3)
    S, p = 3_000_000_000, np.array([0.25, 0.7, 0.05])
    c = arr(P.binomial_prob_sample(S, VUzedud(p)))
    assert c.dtype == np.float64
    assert np.all(np.abs(c - S * p) < 5 * np.sqrt(S * p * (1 - p)))


@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_shot_count_past_int64_refused():
    probs = VUzedud(np.array([0.5, 0.5]))
    with pytest.raises(ValueError):
        P.binomial_prob_sample(2 ** 63, probs)
    P.binomial_prob_sample(2 ** 63 - 1, probs)  # the largest count still draws
    # the model's own counts name the error and the count it would need
    with pytest.raises(ValueError, match=r"sampling_error 1e-09 needs 7\.2e\+19 shots"):
        P.SamplingBlockAutoGrad(1e-9)(leaf([1.0, 2.0, 3.0, 4.0]))
    with pytest.raises(ValueError, match="sampling_error 1e-170 needs inf shots"):
        P.SamplingBlockAutoGrad(1e-170)(leaf([1.0, 2.0]))


def test_shot_count_converts_numbers_refuses_text():
    probs = VUzedud(np.array([1.0, 0.0]))
    np.testing.assert_array_equal(arr(P.binomial_prob_sample(10.7, probs)), [10.0, 0.0])
    with pytest.raises(TypeError):
        P.binomial_prob_sample("10", probs)


@pytest.mark.parametrize("where", ["forward", "gradient", "pe"])
def test_float32_stays_float32(draws, where):
    v = np.array([[1.0, -2.0], [0.5, 3.0]], dtype=np.float32)
    if where == "forward":
        out = arr(P.SamplingBlockAutoGrad(0.1)(leaf(v, np.float32)))
    else:
        x = leaf(np.ones((2, 2)), np.float32)
        if where == "gradient":
            target, y = x, P.SamplingBlockAutoGrad(0.1)(x)
        else:
            target = leaf(np.ones((1, 2)), np.float32)
            y = P.PESamplingAutoGrad(0.1)(x, target)
        y.backward(leaf(v, np.float32, requires_grad=False))
        out = arr(target.grad)
    assert out.dtype == np.float32
    assert np.all(np.isfinite(out))
