"""prismformer's attention, feed-forward block and encoder layer: numpy
oracles in evaluation mode, construction tables."""
import warnings

import numpy as np
import pytest

from viravev import nn, tensor
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P

from prismformer_np import arr, attention, encoder_layer, ffn_branch, gelu, randomize, relu

RTOL, ATOL = 2e-5, 2e-5
ATTENTION_CLASSES = [P.MultiheadAttention, P.MultiheadAttentionSampling]


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def tokens(rng, shape):
    return VUzedud(rng.standard_normal(shape).astype(np.float32))


# --------------------------------------------------------------------------
# attention


@pytest.mark.parametrize("cls", ATTENTION_CLASSES)
@pytest.mark.parametrize("qk_scale", [None, 0.3])
@pytest.mark.parametrize("input_dims", [None, 6])
def test_attention_matches_numpy(cls, qk_scale, input_dims, rng):
    # attn_drop is set but evaluation mode must hand the kernel 0.0
    m = cls(8, 2, input_dims=input_dims, attn_drop=0.9, qk_scale=qk_scale)
    randomize(m, rng).eval()
    x = tokens(rng, (2, 5, input_dims or 8))
    out = m(x)
    assert out.shape == [2, 5, 8]
    np.testing.assert_allclose(arr(out), attention(arr(x), m, qk_scale), rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("cls", ATTENTION_CLASSES)
def test_attention_v_shortcut_and_layer_scale(cls, rng):
    m = cls(4, 1, v_shortcut=True, layer_scale_init_value=0.5)
    randomize(m, rng).eval()
    x = tokens(rng, (3, 2, 4))
    np.testing.assert_allclose(arr(m(x)), attention(arr(x), m), rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("cls", ATTENTION_CLASSES)
def test_attention_rate_only_in_training_mode(cls, rng):
    m = cls(8, 2, attn_drop=0.25)
    seen = []

    def spy(q, k, v, dropout_p):
        seen.append((q.shape, dropout_p))
        return q

    m.scaled_dot_product_attention = spy
    x = tokens(rng, (2, 3, 8))
    m(x)
    m.eval()
    m(x)
    assert seen == [([2, 2, 3, 4], 0.25), ([2, 2, 3, 4], 0.0)]


@pytest.mark.parametrize("cls", ATTENTION_CLASSES)
def test_attention_scale_binding(cls):
    plain = cls(8, 2)
    assert plain.scaled_dot_product_attention is P.scaled_dot_product_attention_pyimpl
    scaled = cls(8, 2, qk_scale=0.3)
    assert scaled.scaled_dot_product_attention.func is P.scaled_dot_product_attention_pyimpl
    # the given value, not head_dims ** -0.5
    assert scaled.scaled_dot_product_attention.keywords == {"scale": 0.3}


def test_attention_attributes_and_projections():
    common = ["input_dims", "embed_dims", "num_heads", "v_shortcut", "head_dims",
              "scaled_dot_product_attention", "qkv", "attn_drop", "proj", "proj_drop",
              "out_drop", "gamma1"]
    plain = P.MultiheadAttention(768, 12, input_dims=512)
    sampled = P.MultiheadAttentionSampling(768, 12, sampling_error=0.01, qkv_bias=False,
                                           proj_bias=False, init_cfg={"ignored": 1})
    for m in (plain, sampled):
        assert [k for k in vars(m) if k in common] == common
        assert m.head_dims == 64 and isinstance(m.gamma1, nn.Identity)
        assert isinstance(m.out_drop, nn.Dropout) and m.out_drop.dropout_rate == 0.0
    assert type(plain.qkv) is nn.Linear and plain.qkv.weights.shape == [2304, 512]
    assert plain.proj.sampling_error == 0.005 and plain.proj.use_bias
    assert type(sampled.qkv) is P.LinearFunctionSamplingAutoGrad
    assert sampled.qkv.weights.shape == [2304, 768] and sampled.input_dims == 768
    assert sampled.qkv.sampling_error == sampled.proj.sampling_error == 0.01
    assert not sampled.qkv.use_bias and not sampled.proj.use_bias
    assert P.MultiheadAttentionSampling(8, 2).qkv.sampling_error == 0.0


@pytest.mark.parametrize("cls", ATTENTION_CLASSES)
@pytest.mark.parametrize("use_layer_scale, init, warned, gamma", [
    (False, 0.0, False, None),
    (False, 0.1, False, 0.1),
    (True, 0.0, True, 1e-5),
    (True, 0.2, True, 0.2),
    (False, -0.5, False, None),
])
def test_attention_layer_scale_and_warning(cls, use_layer_scale, init, warned, gamma):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = cls(4, 2, use_layer_scale=use_layer_scale, layer_scale_init_value=init)
    msgs = [str(w.message) for w in caught if w.category is UserWarning]
    expected = ("The `use_layer_scale` in `MultiheadAttention` will be deprecated. Please use "
                "`layer_scale_init_value` to control whether using layer scale or not.")
    assert msgs == ([expected] if warned else [])
    if gamma is None:
        assert isinstance(m.gamma1, nn.Identity)
    else:
        assert isinstance(m.gamma1, P.LayerScale)
        np.testing.assert_allclose(arr(m.gamma1.weight), [gamma] * 4, rtol=1e-6)


def test_attention_dropout_layer_refused_after_projections():
    with pytest.raises(ValueError, match="build_dropout_layer"):
        P.MultiheadAttentionSampling(4, 2, dropout_layer={"type": "Tanh", "drop_prob": 0.0})


# --------------------------------------------------------------------------
# feed-forward block


@pytest.mark.parametrize("kwargs, linears, act", [
    ({}, [(1024, 256), (256, 1024)], nn.ReLu),
    ({"num_fcs": 3}, [(1024, 256), (1024, 1024), (256, 1024)], nn.ReLu),
    ({"embed_dims": 4, "feedforward_channels": 6, "act_cfg": {"type": "GELU"}},
     [(6, 4), (4, 6)], nn.Gelu),
    ({"embed_dims": 4, "feedforward_channels": 6, "act_cfg": None}, [(6, 4), (4, 6)], nn.Identity),
    ({"embed_dims": 4, "feedforward_channels": 6, "act_cfg": {}}, [(6, 4), (4, 6)], nn.Identity),
])
def test_ffn_layout(kwargs, linears, act):
    f = P.FFN(**kwargs)
    n = f.num_fcs
    assert len(f.layers) == n + 1
    for i in range(n - 1):
        block = f.layers[i]
        assert [type(b) for b in block] == [nn.Linear, type(f.act_layer), nn.Dropout]
        assert block[1] is f.act_layer  # one activation object shared
        assert block[0].weights.shape == list(linears[i])
    assert type(f.layers[n - 1]) is nn.Linear and f.layers[n - 1].weights.shape == list(linears[-1])
    assert type(f.layers[n]) is nn.Dropout
    assert type(f.act_layer) is act
    assert isinstance(f.dropout_layer, nn.Identity) and isinstance(f.gamma2, nn.Identity)
    assert f.add_identity is True


@pytest.mark.parametrize("kwargs, check", [
    ({"dropout_layer": {"type": "DropPath", "drop_prob": 0.1}},
     lambda f: type(f.dropout_layer) is nn.DropPath and f.dropout_layer.drop_prob == 0.1),
    ({"layer_scale_init_value": 0.5},
     lambda f: np.allclose(arr(f.gamma2.weight), [0.5] * 4)),
    ({"layer_scale_init_value": -1.0}, lambda f: isinstance(f.gamma2, nn.Identity)),
])
def test_ffn_options(kwargs, check):
    assert check(P.FFN(4, 6, **kwargs))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"num_fcs": 1}, AssertionError, "num_fcs should be no less than 2. got 1."),
    ({"act_cfg": {"type": "Tanh"}}, ValueError, "build_act_layer need type= `relu` or `gelu`"),
])
def test_ffn_refusals(kwargs, error, message):
    with pytest.raises(error) as e:
        P.FFN(4, 6, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("add_identity, use_identity", [(True, False), (True, True), (False, True)])
def test_ffn_forward(add_identity, use_identity, rng):
    f = randomize(P.FFN(4, 6, add_identity=add_identity, layer_scale_init_value=0.5), rng).eval()
    x, y = tokens(rng, (2, 3, 4)), tokens(rng, (2, 3, 4))
    out = f(x, identity=y if use_identity else None)
    branch = ffn_branch(arr(x), f, relu) * arr(f.gamma2.weight)
    if add_identity:
        branch = branch + arr(y if use_identity else x)
    np.testing.assert_allclose(arr(out), branch, rtol=RTOL, atol=ATOL)


def test_ffn_output_dropout_on_branch_only(rng):
    # a certain drop of the output branch leaves exactly the identity
    f = randomize(P.FFN(4, 6, dropout_layer={"type": "Dropout", "drop_prob": 1.0}), rng)
    x = tokens(rng, (2, 3, 4))
    np.testing.assert_array_equal(arr(f(x)), arr(x))


# --------------------------------------------------------------------------
# encoder layer


def test_encoder_layer_matches_numpy(rng):
    layer = randomize(P.TransformerEncoderLayer(8, 2, 12), rng).eval()
    x = tokens(rng, (2, 5, 8))
    np.testing.assert_allclose(arr(layer(x)), encoder_layer(arr(x), layer, gelu),
                               rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("eps, passed", [(0.0, False), (0, False), (0.01, True)])
def test_encoder_layer_builds_attention_by_keywords(monkeypatch, eps, passed):
    calls = []
    real = P.MultiheadAttentionSampling

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(P, "MultiheadAttentionSampling", spy)
    layer = P.TransformerEncoderLayer(8, 2, 12, drop_rate=0.1, attn_drop_rate=0.2,
                                      drop_path_rate=0.3, sampling_error=eps, qkv_bias=False,
                                      layer_scale_init_value=0.5)
    (args, kwargs), = calls
    assert args == ()
    expected = {"embed_dims": 8, "num_heads": 2, "attn_drop": 0.2, "proj_drop": 0.1,
                "dropout_layer": {"type": "DropPath", "drop_prob": 0.3}, "qkv_bias": False,
                "layer_scale_init_value": 0.5}
    if passed:
        expected["sampling_error"] = eps
    assert kwargs == expected
    assert layer.sampling.sampling_error == eps
    assert layer.attn.qkv.sampling_error == layer.attn.proj.sampling_error == eps
    # two drop-path layers from two dicts of their own
    assert type(layer.attn.out_drop) is nn.DropPath and layer.attn.out_drop.drop_prob == 0.3
    assert type(layer.ffn.dropout_layer) is nn.DropPath and layer.ffn.dropout_layer.drop_prob == 0.3
    assert np.allclose(arr(layer.attn.gamma1.weight), 0.5) and np.allclose(arr(layer.ffn.gamma2.weight), 0.5)
    assert [k for k in vars(layer) if k in ("ln1", "sampling", "attn", "ln2", "ffn")] == \
        ["ln1", "sampling", "attn", "ln2", "ffn"]
    assert layer.ln1 is not layer.ln2 and layer.ln1.epsilon == 1e-6


@pytest.mark.parametrize("ffn_type", ["Origin", "swiglu"])
def test_encoder_layer_refuses_other_ffn_types(ffn_type):
    with pytest.raises(NotImplementedError):
        P.TransformerEncoderLayer(8, 2, 12, ffn_type=ffn_type)


def test_encoder_layer_with_sampling_keeps_shape_and_is_noisy(rng):
    tensor.manual_seed(1)
    layer = randomize(P.TransformerEncoderLayer(8, 2, 12, sampling_error=0.05), rng).eval()
    x = tokens(rng, (2, 5, 8))
    out = arr(layer(x))
    exact = encoder_layer(arr(x), layer, gelu)
    assert out.shape == exact.shape
    # the sampled residual moves the output, but only by a few per cent
    rel = np.linalg.norm(out - exact) / np.linalg.norm(exact)
    assert 0 < rel < 0.2
