"""prismformer's backbone, classification head and classifier: construction
tables, the forward wiring against numpy, the shared default dicts."""
import subprocess
import sys

import numpy as np
import pytest

from viravev import nn
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P

from prismformer_np import arr, backbone, randomize, relu, shrunk_arch

VTS = P.VisionTransformerSampling
HEAD = P.VisionTransformerClsHeadSampling
SMALL = dict(embed_dims=16, num_layers=8, num_heads=2, feedforward_channels=32)


@pytest.fixture
def small_base():
    with shrunk_arch():
        yield


def spy_on(monkeypatch, name):
    calls = []
    real = getattr(P, name)

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(P, name, spy)
    return calls


def test_defaults():
    m = VTS()
    assert m.arch_settings is P.arch_zoo["base"]
    assert (m.embed_dims, m.num_layers) == (768, 2)
    assert [l.attn.num_heads for l in m.layers] == [12, 12]
    assert m.layers[0].ffn.feedforward_channels == 3072
    assert m.img_size == (224, 224) and m.patch_resolution == (14, 14)
    assert m.cls_token.shape == [1, 1, 768] and m.pos_embed.shape == [1, 197, 768]
    assert not arr(m.cls_token).any() and not arr(m.pos_embed).any()
    assert m.out_indices == [1]
    assert [l.attn.out_drop.drop_prob for l in m.layers] == [0.0, 0.0]
    assert isinstance(m.pre_norm, nn.Identity) and m.ln1.epsilon == 1e-6
    assert m.patch_embed.projection.bias is not None
    assert VTS.num_extra_tokens == 1 and "num_extra_tokens" not in vars(m)
    assert len(VTS.__init__.__defaults__) == 20


@pytest.mark.parametrize("out_indices, stored", [
    (-1, [1]),
    (0, [0]),
    (2, [2]),  # the upper bound is inclusive
    ([0, -1], [0, 1]),
    ((0, 1), (0, 1)),
    (range(2), range(2)),
])
def test_out_indices_normalised(small_base, out_indices, stored):
    m = VTS(img_size=32, out_indices=out_indices)
    assert m.out_indices == stored and type(m.out_indices) is type(stored)


def test_out_indices_rewritten_inside_callers_list(small_base):
    given = [0, -1]
    m = VTS(img_size=32, out_indices=given)
    assert m.out_indices is given and given == [0, 1]


@pytest.mark.parametrize("out_indices, error, message", [
    (-3, AssertionError, "Invalid out_indices -3"),
    ([0, 3], AssertionError, "Invalid out_indices 3"),
    (1.5, AssertionError, "\"out_indices\" must by a sequence or int, get <class 'float'> instead."),
    ({0}, AssertionError, "\"out_indices\" must by a sequence or int, get <class 'set'> instead."),
    ((0, -1), TypeError, None),
])
def test_out_indices_refused(small_base, out_indices, error, message):
    with pytest.raises(error) as e:
        VTS(img_size=32, out_indices=out_indices)
    if message is not None:
        assert str(e.value) == message


def test_drop_path_schedule_values_and_type(monkeypatch):
    calls = spy_on(monkeypatch, "TransformerEncoderLayer")
    with shrunk_arch(small=SMALL):
        VTS(arch="s", img_size=32, drop_path_rate=0.7)
    rates = [c["drop_path_rate"] for c in calls]
    np.testing.assert_allclose(rates, np.arange(8) * 0.1, atol=1e-12)
    assert all(type(r) is np.float64 for r in rates)
    assert list(calls[0]) == ["embed_dims", "num_heads", "feedforward_channels",
                              "layer_scale_init_value", "drop_rate", "drop_path_rate",
                              "sampling_error", "qkv_bias", "norm_cfg"]


def test_patch_config_order_and_overrides(monkeypatch, small_base):
    calls = spy_on(monkeypatch, "PatchEmbed")
    m = VTS(img_size=(32, 48), in_channels=1, pre_norm=True,
            patch_cfg={"kernel_size": 8, "stride": 8, "norm_cfg": {"type": "LN"}})
    assert calls == [{"in_channels": 1, "input_size": (32, 48), "embed_dims": 16,
                      "conv_type": "Conv2d", "kernel_size": 8, "stride": 8, "bias": False,
                      "norm_cfg": {"type": "LN"}}]
    assert m.patch_resolution == (4, 6) and m.pos_embed.shape == [1, 25, 16]
    assert m.patch_embed.projection.bias is None and isinstance(m.pre_norm, nn.LayerNormNd)


@pytest.mark.parametrize("layer_cfgs, heads", [
    ({"num_heads": 4}, [4, 4]),
    ([{"num_heads": 4}, {}], [4, 2]),
    ([{}, {"num_heads": 8, "act_cfg": {"type": "ReLU"}}], [2, 8]),
])
def test_layer_cfgs(small_base, layer_cfgs, heads):
    m = VTS(img_size=32, layer_cfgs=layer_cfgs)
    assert [l.attn.num_heads for l in m.layers] == heads


@pytest.mark.parametrize("kwargs, error, message", [
    ({"layer_cfgs": [{}]}, IndexError, None),
    ({"final_norm": False}, NotImplementedError, ""),
    ({"with_cls_token": False}, ValueError, 'with_cls_token must be True when `out_type="cls_token"`.'),
    ({"arch": "tiny"}, KeyError, None),
    ({"name": None}, TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ({"norm_cfg": {"type": "BN"}}, NotImplementedError, None),
])
def test_backbone_refusals(small_base, kwargs, error, message):
    with pytest.raises(error) as e:
        VTS(**dict({"img_size": 32}, **kwargs))
    if message is not None:
        assert str(e.value) == message


def test_without_class_token(small_base):
    m = VTS(img_size=32, with_cls_token=False, out_type="avg_featmap")
    assert m.cls_token is None and m.num_extra_tokens == 0 and m.pos_embed.shape == [1, 4, 16]
    x = VUzedud(np.zeros((1, 3, 32, 32), np.float32))
    with pytest.raises(NotImplementedError):
        m(x)
    assert VTS(img_size=32, with_cls_token=False, out_type="avg_featmap", out_indices=[2])(x) == ()


def test_arch_entry_shared_between_keys():
    with shrunk_arch(small=SMALL):
        assert VTS(arch="small", img_size=32).num_layers == 8
        P.arch_zoo["s"]["num_layers"] = 3
        assert VTS(arch="small", img_size=32).num_layers == 3


# --------------------------------------------------------------------------
# forward


@pytest.mark.parametrize("out_indices, picked", [([1, 0], [0, 1]), ([1, 1], [1]), ([2], [])])
def test_backbone_forward_matches_numpy(small_base, out_indices, picked):
    rng = np.random.default_rng(11)
    m = VTS(img_size=32, out_indices=out_indices, layer_cfgs={"act_cfg": {"type": "ReLU"}})
    randomize(m, rng).eval()  # cls_token, pos_embed and the norms random too
    x = rng.random((2, 3, 32, 32)).astype(np.float32)
    outs = m(VUzedud(x), "ignored", extra=1)
    assert type(outs) is tuple and len(outs) == len(picked)
    expected = backbone(x.astype(np.float64), m, relu)
    # layer 0's class token unnormalised, layer 1's after ln1, in layer order
    for got, want in zip(outs, expected):
        assert got.shape == [2, 16]
        np.testing.assert_allclose(arr(got), want, rtol=2e-4, atol=2e-4)


def test_backbone_refuses_other_grid(small_base):
    m = VTS(img_size=32)
    with pytest.raises(NotImplementedError, match=r"resize_pos_embed\(\)"):
        m(VUzedud(np.zeros((1, 3, 48, 48), np.float32)))


def test_position_embedding_enters_once_and_tokens_twice(small_base):
    rng = np.random.default_rng(2)
    m = randomize(VTS(img_size=32, out_indices=[0]), rng).eval()
    x = VUzedud(rng.random((1, 3, 32, 32)).astype(np.float32))
    seen = []
    layer0 = m.layers[0]
    m.layers[0].__dict__["forward"] = lambda t: (seen.append(arr(t)), layer0.__class__.forward(layer0, t))[1]
    m(x)
    tokens, _ = m.patch_embed(x)
    with_cls = np.concatenate([arr(m.cls_token), arr(tokens)], axis=1)
    np.testing.assert_allclose(seen[0], 2 * with_cls + arr(m.pos_embed), rtol=1e-5, atol=1e-5)


# --------------------------------------------------------------------------
# head and classifier


@pytest.mark.parametrize("kwargs, classes, channels", [
    ({"num_classes": 2.9, "in_channels": 4.0, "sampling_error": 0}, 2, 4),
    ({"num_classes": np.int64(3), "in_channels": True, "sampling_error": np.float32(0.5), "name": "x"}, 3, 1),
])
def test_head_conversions(kwargs, classes, channels):
    h = HEAD(**kwargs)
    assert (h.num_classes, h.in_channels) == (classes, channels)
    assert type(h.num_classes) is int and type(h.sampling.sampling_error) is float
    assert h.layers.head.weights.shape == [classes, channels]
    assert list(vars(h.layers)["_modules"]) == ["head"]
    assert h.act_cfg == {"type": "Tanh"} and h.hidden_dim is None


@pytest.mark.parametrize("kwargs, error, message", [
    ({"num_classes": 0}, ValueError, "num_classes=0 must be a positive integer"),
    ({"num_classes": 0.5}, ValueError, "num_classes=0 must be a positive integer"),
    ({"num_classes": "3"}, TypeError, "Argument 'num_classes' has incorrect type (expected int, got str)"),
    ({"sampling_error": "0.5"}, TypeError, "must be real number, not str"),
    ({"sampling_error": None}, TypeError, "must be real number, not NoneType"),
    ({"hidden_dim": "8"}, TypeError, "Argument 'hidden_dim' has incorrect type (expected int, got str)"),
    ({"hidden_dim": 128}, NotImplementedError, ""),
    ({"act_cfg": None}, TypeError, "Argument 'act_cfg' has incorrect type (expected dict, got NoneType)"),
    ({"init_cfg": type("D", (dict,), {})()}, TypeError,
     "Argument 'init_cfg' has incorrect type (expected dict, got D)"),
])
def test_head_refusals(kwargs, error, message):
    args = dict({"num_classes": 3, "in_channels": 4, "sampling_error": 0.0}, **kwargs)
    with pytest.raises(error) as e:
        HEAD(**args)
    if message is not None:
        assert message in str(e.value)


def test_head_forward_feats():
    rng = np.random.default_rng(4)
    h = randomize(HEAD(3, 4, 0.0), rng)
    a, b = (VUzedud(rng.standard_normal((2, 4)).astype(np.float32)) for _ in range(2))
    assert h.pre_logits((a, [a, b])) is b
    assert h.pre_logits((b, a)) is a
    want = arr(a) @ arr(h.layers.head.weights).T + arr(h.layers.head.bias)
    np.testing.assert_allclose(arr(h((b, a))), want, rtol=1e-6)
    with pytest.raises(TypeError, match="expected tuple, got list"):
        h.forward([a])
    with pytest.raises(IndexError):
        h.pre_logits(())


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, label, pred):
        self.calls.append((label, pred))
        return "loss"


def test_classifier_wiring(small_base):
    rec = Recorder()
    m = P.prismformer_cls(32, 0.0, 10, 16, 0.0, rec)
    assert isinstance(m.backbone, VTS) and m.backbone.img_size == (32, 32)
    assert isinstance(m.head, HEAD) and m.head.num_classes == 10
    x = VUzedud(np.random.default_rng(0).random((2, 3, 32, 32)).astype(np.float32))
    label = VUzedud(np.array([1, 2]))
    assert m(x, label) == "loss"
    assert rec.calls[0][0] is label and rec.calls[0][1].shape == [2, 10]
    assert m.loss("pred", "label") == "loss" and rec.calls[1] == ("label", "pred")
    np.testing.assert_array_equal(arr(m.predict(x)), arr(rec.calls[0][1]))
    with pytest.raises(AssertionError):
        m(x, VUzedud(np.array([1, 2, 3])))
    with pytest.raises(TypeError):
        P.prismformer_cls(32, 0.0, 10, 16, 0.0)


# Every layer that samples refuses an error that is no error: an infinite one
# used to give all-zero estimates, a NaN one NaN estimates, and nothing said
# why. A negative error is an error (the shot count squares it) and is taken.
SAMPLED_BUILDERS = {
    "classifier": lambda eps: P.prismformer_cls(32, eps, 3, 16, 0.0, None),
    "backbone": lambda eps: VTS(img_size=32, sampling_error=eps),
    "head": lambda eps: HEAD(3, 4, eps),
    "encoder layer": lambda eps: P.TransformerEncoderLayer(16, 2, 32, sampling_error=eps),
    "attention": lambda eps: P.MultiheadAttentionSampling(16, 2, sampling_error=eps),
    "sampled linear": lambda eps: P.LinearFunctionSamplingAutoGrad(3, 2, sampling_error=eps),
    "sampling block": lambda eps: P.SamplingBlockAutoGrad(eps),
    "position-embedding sampling": lambda eps: P.PESamplingAutoGrad(eps),
}
BAD_SAMPLING_ERRORS = [
    (float("nan"), "sampling_error must be a finite number, got nan"),
    (np.float32("nan"), "sampling_error must be a finite number, got nan"),
    (float("inf"), "sampling_error must be a finite number, got inf"),
    (-float("inf"), "sampling_error must be a finite number, got -inf"),
]


@pytest.mark.parametrize("eps, message", BAD_SAMPLING_ERRORS)
@pytest.mark.parametrize("build", SAMPLED_BUILDERS.values(), ids=SAMPLED_BUILDERS.keys())
def test_sampling_error_refusals(small_base, build, eps, message):
    with pytest.raises(ValueError) as e:
        build(eps)
    assert str(e.value) == message


@pytest.mark.parametrize("eps", [-0.005, -1, np.float32(-0.5)])
@pytest.mark.parametrize("build", SAMPLED_BUILDERS.values(), ids=SAMPLED_BUILDERS.keys())
def test_negative_sampling_error_is_taken(small_base, build, eps):
    sampled = [layer for _, layer in build(eps).named_modules()
               if isinstance(layer, (P.SamplingBlockAutoGrad, P.LinearFunctionSamplingAutoGrad,
                                     P.PESamplingAutoGrad))]
    assert sampled and all(layer.sampling_error == eps for layer in sampled)


def test_sampling_error_set_later_is_refused_at_the_next_estimate():
    block = P.SamplingBlockAutoGrad(0.1)
    block.sampling_error = float("inf")
    with pytest.raises(ValueError, match=r"^sampling_error must be a finite number, got inf$"):
        block(VUzedud(np.ones(4, np.float32)))
    block.sampling_error = -0.1
    out = block(VUzedud(np.ones(4, np.float32)))  # sampled: a new tensor of the input's shape
    assert out.shape == [4]


@pytest.mark.parametrize("value, kind", [
    ([[[[0.0] * 32] * 32] * 3], "list"),
    (0.5, "float"),
    (None, "NoneType"),
    (np.zeros((1, 3, 32, 32), np.float32), "numpy.ndarray"),
])
def test_classifier_takes_only_a_tensor(small_base, value, kind):
    m = P.prismformer_cls(32, 0.0, 3, 16, 0.0, nn.SoftmaxCrossEntropy())
    label = VUzedud(np.array([0]))
    for call, where in [(lambda: m.predict(value), "predict"), (lambda: m(value, label), "forward"),
                        (lambda: m.backbone(value), "VisionTransformerSampling")]:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == f"{where}: the argument 'x' must be a VUzedud, got {kind}"
    x = VUzedud(np.zeros((2, 3, 32, 32), np.float32))
    assert np.isfinite(m(x, np.array([0, 1])).item())  # numpy labels are taken
    with pytest.raises(TypeError) as e:
        m(x, [0, 1])
    assert str(e.value) == "forward: the argument 'gt_label' must be a VUzedud or a numpy array, got list"


# --------------------------------------------------------------------------
# shared defaults, docstrings, annotations


@pytest.mark.parametrize("cls, param, value", [
    (P.MultiheadAttention, "dropout_layer", {"type": "Dropout", "drop_prob": 0.0}),
    (P.MultiheadAttentionSampling, "dropout_layer", {"type": "Dropout", "drop_prob": 0.0}),
    (P.FFN, "act_cfg", {"type": "ReLU"}),
    (P.TransformerEncoderLayer, "act_cfg", {"type": "GELU"}),
    (P.TransformerEncoderLayer, "norm_cfg", {"type": "LN"}),
    (VTS, "norm_cfg", {"type": "LN", "eps": 1e-6}),
    (VTS, "patch_cfg", {}),
    (VTS, "layer_cfgs", {}),
    (HEAD, "act_cfg", {"type": "Tanh"}),
    (HEAD, "init_cfg", {"type": "Constant", "layer": "Linear", "val": 0}),
])
def test_dict_defaults_created_once(cls, param, value):
    import inspect

    default = inspect.signature(cls.__init__).parameters[param].default
    assert default == value and list(default) == list(value)
    assert default is inspect.signature(cls.__init__).parameters[param].default
    assert any(d is default for d in cls.__init__.__defaults__)


def test_docstrings_and_annotations():
    assert P.MultiheadAttention.__doc__.startswith("Multi-head Attention Module.\n")
    assert P.MultiheadAttentionSampling.__doc__.startswith("Multi-head Attention Module.\n")
    assert P.MultiheadAttention.__doc__ != P.MultiheadAttentionSampling.__doc__
    assert P.FFN.__doc__.startswith("Implements feed-forward networks (FFNs) with identity connection.")
    assert P.FFN.forward.__doc__
    assert P.TransformerEncoderLayer.__doc__.startswith("Implements one encoder layer in Vision Transformer.")
    assert VTS.__doc__.startswith("Vision Transformer use quantum state estimation Sampling")
    assert HEAD.__doc__ is None
    assert HEAD._init_layers.__doc__ == '"Init hidden layer if exists.'
    assert HEAD.pre_logits.__doc__.startswith("The process before the final classification head.")
    assert HEAD.forward.__doc__ == "The forward process."
    doc = P.prismformer_cls.__doc__
    assert doc.startswith("end to end quantum vision transformer with classification task impl.")
    for line in (":param img_size: image size.", ":param drop_rate: drop_rate for all dropout layer.",
                 ":param loss_func: loss function."):
        assert line in doc
    assert ":param in_channels" not in doc
    assert P.prismformer_cls.forward.__doc__.startswith("input ground true label and input to calculate loss.")
    assert "loss VUzedud." in P.prismformer_cls.forward.__doc__
    for f in (P.MultiheadAttention.__init__, P.FFN.__init__, P.prismformer_cls.__init__,
              VTS.forward, VTS._format_output):
        assert f.__annotations__ == {}
    assert P.TransformerEncoderLayer.forward.__annotations__ == {"x": "tensor.VUzedud"}
    assert VTS.__init__.__annotations__ == {"name": "str"}
    assert HEAD.__init__.__annotations__ == {
        "num_classes": "int", "in_channels": "int", "sampling_error": "float",
        "hidden_dim": "Optional[int]", "act_cfg": "dict", "init_cfg": "dict"}
    for f in (HEAD.pre_logits, HEAD.forward):
        assert f.__annotations__ == {"feats": "Tuple[List[tensor.VUzedud]]", "return": "tensor.VUzedud"}


def test_assertions_off_under_optimisation():
    code = """
import numpy as np
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P
P.arch_zoo["base"].update(embed_dims=8, num_layers=2, num_heads=2, feedforward_channels=8)
f = P.FFN(4, 6, num_fcs=1)
print(len(f.layers), f.layers[0].weights.shape)
b = P.VisionTransformerSampling(img_size=32, out_indices=[-3, 5])
print(b.out_indices)
m = P.prismformer_cls(32, 0.0, 3, 8, 0.0, lambda label, pred: pred.shape)
print(m(VUzedud(np.zeros((2, 3, 32, 32), np.float32)), VUzedud(np.zeros(5))))
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:3] == ["2 [4, 6]", "[-1, 5]", "[2, 3]"]
