"""prismformer's module set-up and the construction of its first-half layers:
namespace, architecture table, annotations, argument checks, padding, patch
grids, builders and the assertions that vanish under -O."""
import subprocess
import sys

import numpy as np
import pytest

import viravev
from viravev import nn, tensor
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P
from viravev.transformer.prismformer import utils as prism_utils


def arr(t):
    return np.asarray(t.data if isinstance(t, VUzedud) else t)


def images(shape, seed=0):
    return VUzedud(np.random.default_rng(seed).standard_normal(shape).astype(np.float32))


# --------------------------------------------------------------------------
# module set-up


def test_namespace_in_set_up_order():
    names = [k for k in vars(P) if not k.startswith("__")]
    assert names == [
        "math", "partial", "warnings", "Union", "Callable", "Sequence", "Tuple", "Optional",
        "List", "OrderedDict", "np", "nn", "tensor", "VUzedud", "AutoGradNode", "to_2tuple",
        "_zeros", "he_uniform", "_calculate_fan_in_and_fan_out", "viravev", "_core", "DEV_CPU",
        "scaled_dot_product_attention_pyimpl", "_korvi", "arch_zoo",
        "AdaptivePadding", "PatchEmbed", "resize_pos_embed", "scaled_dot_product_attention",
        "LayerScale", "build_dropout_layer", "build_act_layer", "build_norm_layer",
        "MultiheadAttention", "MultiheadAttentionSampling", "LinearFunctionSamplingAutoGrad",
        "FFN", "TransformerEncoderLayer", "SamplingBlockAutoGrad", "VisionTransformerSampling",
        "binomial_prob_sample", "_checked_sampling_error", "_sampled_estimate", "PESamplingAutoGrad", "VisionTransformerClsHeadSampling",
        "prismformer_cls"]
    assert P.nn is nn and P.tensor is tensor and P.viravev is viravev
    assert P._korvi is viravev._core.korvi and P.DEV_CPU == 0
    assert P._zeros is viravev.utils.initializer.zeros
    assert P.scaled_dot_product_attention is prism_utils.scaled_dot_product_attention_pyimpl
    assert P.__file__.endswith(".so")


def test_classes_derive_from_module_only():
    classes = [v for v in vars(P).values() if isinstance(v, type) and v.__module__ == P.__name__]
    assert len(classes) == 13
    for c in classes:
        assert c.__bases__ == (nn.Module,) and c.__qualname__ == c.__name__


def test_arch_zoo_pairs_share_one_dict():
    zoo = P.arch_zoo
    assert list(zoo) == ["s", "small", "b", "base"]
    assert zoo["s"] is zoo["small"] and zoo["b"] is zoo["base"] and zoo["s"] is not zoo["b"]
    assert list(zoo["base"].items()) == [("embed_dims", 768), ("num_layers", 2), ("num_heads", 12),
                                         ("feedforward_channels", 3072)]
    assert list(zoo["small"].values()) == [768, 8, 8, 2304]


@pytest.mark.parametrize("fn, annotations", [
    (P.AdaptivePadding.forward, {"x": "tensor.VUzedud"}),
    (P.LayerScale.__init__, {"dim": "int", "layer_scale_init_value": "Union[float, tensor.VUzedud]"}),
    (P.LinearFunctionSamplingAutoGrad.__init__,
     {"input_channels": "int", "output_channels": "int", "weight_initializer": "Union[Callable, None]",
      "bias_initializer": "Union[Callable, None]", "use_bias": "bool", "name": "str"}),
    (P.LinearFunctionSamplingAutoGrad.forward, {"return": "VUzedud"}),
    (P.SamplingBlockAutoGrad.__init__, {"name": "str"}),
    (P.SamplingBlockAutoGrad.forward, {"x": "tensor.VUzedud"}),
    (P.binomial_prob_sample, {"sampling_times": "int", "probs": "tensor.VUzedud"}),
    (P.PESamplingAutoGrad.__init__, {"name": "str"}),
    (P.PESamplingAutoGrad.forward, {"x": "tensor.VUzedud", "pos_para": "tensor.VUzedud"}),
    (P.AdaptivePadding.__init__, {}),
    (P.AdaptivePadding.get_pad_shape, {}),
    (P.PatchEmbed.__init__, {}),
    (P.PatchEmbed.forward, {}),
    (P.resize_pos_embed, {}),
    (P.LayerScale.forward, {}),
    (P.build_dropout_layer, {}),
    (P.build_act_layer, {}),
    (P.build_norm_layer, {}),
])
def test_annotations(fn, annotations):
    assert dict(getattr(fn, "__annotations__", {})) == annotations


@pytest.mark.parametrize("fn, defaults", [
    (P.AdaptivePadding.__init__, (1, 1, 1, "corner")),
    (P.PatchEmbed.__init__, (3, 768, "Conv2d", 16, 16, "corner", 1, True, None, None)),
    (P.resize_pos_embed, ("bicubic", 1)),
    (P.LayerScale.__init__, (1e-5,)),
    (P.build_norm_layer, (None,)),
    (P.LinearFunctionSamplingAutoGrad.__init__, (None, None, True, 0.005, None, "")),
    (P.SamplingBlockAutoGrad.__init__, ("",)),
    (P.PESamplingAutoGrad.__init__, (0.005, "")),
])
def test_defaults(fn, defaults):
    assert fn.__defaults__ == defaults


@pytest.mark.parametrize("obj, doc_start", [
    (P.AdaptivePadding, "Applies padding adaptively to the input."),
    (P.AdaptivePadding.get_pad_shape, "Calculate the padding size of input."),
    (P.AdaptivePadding.forward, "Add padding to `x`"),
    (P.LayerScale, "LayerScale layer."),
    (P.PESamplingAutoGrad.forward, "\n        dummy impl for pe sample\n        "),
    (P.PatchEmbed.forward, "\n"),
])
def test_docstrings(obj, doc_start):
    assert obj.__doc__.startswith(doc_start)


@pytest.mark.parametrize("obj", [
    P.PatchEmbed, P.resize_pos_embed, P.build_dropout_layer, P.build_act_layer, P.build_norm_layer,
    P.LinearFunctionSamplingAutoGrad, P.SamplingBlockAutoGrad, P.binomial_prob_sample,
    P.PESamplingAutoGrad, P.PESamplingAutoGrad.__init__, P.LayerScale.forward])
def test_no_docstring(obj):
    assert obj.__doc__ is None


# --------------------------------------------------------------------------
# argument checks


class StrSub(str):
    pass


@pytest.mark.parametrize("make, name, got", [
    (lambda n: P.SamplingBlockAutoGrad(0.1, n), None, "NoneType"),
    (lambda n: P.SamplingBlockAutoGrad(0.1, name=n), StrSub("a"), "StrSub"),
    (lambda n: P.PESamplingAutoGrad(0.1, n), 3, "int"),
    (lambda n: P.LinearFunctionSamplingAutoGrad(2, 3, name=n), b"a", "bytes"),
])
def test_name_must_be_exactly_str(make, name, got):
    # Cython appends a note of its own for subclasses of str
    with pytest.raises(TypeError, match=rf"^Argument 'name' has incorrect type \(expected str, got {got}\)($|\. )"):
        make(name)


def test_backend_is_asserted_at_call_time(monkeypatch):
    monkeypatch.setattr(viravev.backends, "get_backend_name", lambda: "torch")
    with pytest.raises(AssertionError):
        P.SamplingBlockAutoGrad(0.1)
    P.PESamplingAutoGrad(0.1)  # no backend check there


def test_optimised_interpreter_skips_assertions():
    code = """
import viravev.backends
from viravev.transformer.prismformer import prismformer as P
viravev.backends.get_backend_name = lambda: "torch"
print(P.SamplingBlockAutoGrad(0.25).sampling_error)
pad = P.AdaptivePadding(kernel_size=16, stride=16, padding="left")
x = P.tensor.zeros([1, 3, 20, 20])
print(pad(x) is x)
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["0.25", "True"]


# --------------------------------------------------------------------------
# sampled linear layer: construction and forward


def test_linear_construction_defaults():
    tensor.manual_seed(0)
    layer = P.LinearFunctionSamplingAutoGrad(4, 3)
    assert (layer.sampling_error, layer.backend, layer.use_bias) == (0.005, 0, True)
    assert layer.weights.shape == [3, 4] and layer.bias.shape == [3]
    # bound from the second value of fan (in, out) of the (3, 4) weights
    _, fan_out = P._calculate_fan_in_and_fan_out(layer.weights.shape)
    b = arr(layer.bias)
    assert np.all(np.abs(b) <= 1 / np.sqrt(fan_out)) and np.any(b != 0)
    assert layer.weights.requires_grad and layer.bias.requires_grad


@pytest.mark.parametrize("kwargs, in_features, bias", [
    (dict(input_channels=4.9, output_channels=2), 4, "uniform"),
    (dict(input_channels=True, output_channels=2.2), 1, "uniform"),
    (dict(input_channels=3, output_channels=2, use_bias=0), 3, None),
    (dict(input_channels=3, output_channels=2, use_bias=[]), 3, None),
    (dict(input_channels=3, output_channels=2, bias_initializer=viravev.utils.initializer.ones), 3, "ones"),
    (dict(input_channels=3, output_channels=2, weight_initializer=viravev.utils.initializer.ones,
          dtype=tensor.kfloat64), 3, "uniform"),
])
def test_linear_construction_table(kwargs, in_features, bias):
    layer = P.LinearFunctionSamplingAutoGrad(**kwargs)
    assert layer.weights.shape[1] == in_features
    if bias is None:
        assert layer.bias is None and layer.use_bias is False
    elif bias == "ones":
        np.testing.assert_array_equal(arr(layer.bias), np.ones(layer.weights.shape[0]))
    if "weight_initializer" in kwargs:
        np.testing.assert_array_equal(arr(layer.weights), np.ones((2, 3)))
        assert arr(layer.weights).dtype == np.float64 and arr(layer.bias).dtype == np.float64


def test_linear_argument_errors():
    with pytest.raises(TypeError):
        P.LinearFunctionSamplingAutoGrad("4", 3)
    with pytest.raises(ValueError):  # the truth test of use_bias raises
        P.LinearFunctionSamplingAutoGrad(4, 3, use_bias=np.array([1, 0]))


def node_names(out, layer, x):
    suffix = {id(layer.weights): "w", id(layer.bias): "b", id(x): "x"}
    return [f"{suffix[int(n.name.rsplit(' ', 1)[1])]}" for n in out.nodes]


@pytest.mark.parametrize("eps", [0, 0.1])
@pytest.mark.parametrize("x_grad, w_grad, b_grad, use_bias, names, requires_grad", [
    (True, True, True, True, ["w", "b", "x"], True),
    (True, False, False, True, ["x"], True),
    (False, False, True, True, ["b"], False),
    (False, True, False, True, ["w"], True),
    (True, True, None, False, ["w", "x"], True),
    (False, False, None, False, [], False),
])
def test_linear_nodes(eps, x_grad, w_grad, b_grad, use_bias, names, requires_grad):
    layer = P.LinearFunctionSamplingAutoGrad(3, 2, use_bias=use_bias, sampling_error=eps)
    layer.weights.requires_grad = w_grad
    if use_bias:
        layer.bias.requires_grad = b_grad
    x = VUzedud(np.ones((4, 3), np.float32), requires_grad=x_grad)
    out = layer(x)
    assert out.shape == [4, 2]
    assert node_names(out, layer, x) == names
    assert out.requires_grad is requires_grad
    prefix = "LinearFunctionSamplingAutoGrad "
    assert all(n.name.startswith(prefix + names[i] + " grad ") for i, n in enumerate(out.nodes))
    assert all(n.df.__qualname__ == "LinearFunctionSamplingAutoGrad.forward.<locals>.<lambda>"
               for n in out.nodes)


def test_linear_sampling_error_selects_the_path():
    x = VUzedud(np.ones((2, 3), np.float32), requires_grad=True)
    for eps, exact in [(0, True), (0.0, True), (False, True), (0.005, False), (None, False)]:
        layer = P.LinearFunctionSamplingAutoGrad(3, 2, sampling_error=eps)
        df = layer(x).nodes[0].df
        # exact closures carry the core tensors as defaults; sampled ones the input itself
        assert (len(df.__defaults__) == 3) is exact, eps


# --------------------------------------------------------------------------
# padding and patch embedding


@pytest.mark.parametrize("kernel, stride, dilation, size, pad", [
    (1, 1, 1, (7, 9), (0, 0)),
    (16, 16, 1, (224, 224), (0, 0)),
    (16, 16, 1, (225, 230), (15, 10)),
    (3, 1, 2, (10, 10), (4, 4)),
    (2, 2, 1, (5, 5), (1, 1)),
    (16, 16, 1, (3, 3), (13, 13)),
    ((2, 3), (2, 3), (1, 1), (4, 7), (0, 2)),
])
def test_pad_shape(kernel, stride, dilation, size, pad):
    assert P.AdaptivePadding(kernel, stride, dilation).get_pad_shape(size) == pad


@pytest.mark.parametrize("mode, kernel, stride, dilation, shape, np_pad", [
    ("corner", 3, 1, 2, (1, 2, 10, 10), ((0, 4), (0, 4))),
    ("same", 3, 1, 2, (1, 2, 10, 10), ((2, 2), (2, 2))),
    ("same", 2, 2, 1, (1, 1, 5, 5), ((0, 1), (0, 1))),
    ("same", (2, 3), (2, 3), 1, (2, 4, 7), ((0, 0), (1, 1))),
    ("corner", (1, 4), (1, 4), 1, (1, 1, 3, 5), ((0, 0), (0, 3))),
])
def test_pad_placement(mode, kernel, stride, dilation, shape, np_pad):
    x = images(shape)
    out = P.AdaptivePadding(kernel, stride, dilation, mode)(x)
    lead = ((0, 0),) * (len(shape) - 2)
    np.testing.assert_array_equal(arr(out), np.pad(arr(x), lead + np_pad))


def test_padding_not_needed_returns_the_input():
    x = images((1, 3, 32, 32))
    assert P.AdaptivePadding(16, 16)(x) is x


def test_padding_mode_asserted():
    with pytest.raises(AssertionError):
        P.AdaptivePadding(padding="left")


@pytest.mark.parametrize("kwargs, init_in, init_out, image, tokens", [
    (dict(input_size=224, embed_dims=8), (224, 224), (14, 14), (2, 3, 224, 224), (2, 196, 8)),
    (dict(input_size=225, embed_dims=8), (225, 225), (15, 15), (1, 3, 225, 225), (1, 225, 8)),
    (dict(input_size=225, padding=0, embed_dims=8), (225, 225), (14, 14), (1, 3, 225, 225), (1, 196, 8)),
    (dict(input_size=(10, 12), kernel_size=3, stride=1, padding=1, embed_dims=4), (10, 12), (10, 12),
     (1, 3, 10, 12), (1, 120, 4)),
    (dict(kernel_size=8, stride=None, input_size=(16, 24), embed_dims=4), (16, 24), (2, 3),
     (1, 3, 16, 24), (1, 6, 4)),
    (dict(input_size=0, embed_dims=4), None, None, (1, 3, 20, 33), (1, 6, 4)),
    (dict(input_size=None, embed_dims=4, padding="same", in_channels=1), None, None, (1, 1, 20, 33),
     (1, 6, 4)),
])
def test_patch_embed_grid(kwargs, init_in, init_out, image, tokens):
    embed = P.PatchEmbed(**kwargs)
    assert embed.init_input_size == init_in and embed.init_out_size == init_out
    x, out_size = embed(images(image))
    assert x.shape == list(tokens)
    # without an expected size, the grid follows the input: 20 x 33 pads to 32 x 48
    assert out_size == (init_out or (2, 3))


def test_patch_embed_tokens_are_conv_patches_in_row_order():
    embed = P.PatchEmbed(in_channels=1, embed_dims=2, kernel_size=2, stride=2, padding=0,
                         norm_cfg={"type": "LN", "eps": 1e-5})
    assert isinstance(embed.norm, nn.LayerNormNd) and embed.norm.epsilon == 1e-5
    plain = P.PatchEmbed(in_channels=1, embed_dims=2, kernel_size=2, stride=2, padding=0)
    assert plain.adaptive_padding is None and plain.norm is None
    plain.projection.weights.init_from_tensor(np.array([[[[1, 0], [0, 0]]], [[[0, 0], [0, 1]]]], np.float32))
    plain.projection.bias.init_from_tensor(np.zeros(2, np.float32))
    img = np.arange(16, dtype=np.float32).reshape(1, 1, 4, 4)
    x, out_size = plain(VUzedud(img))
    assert out_size == (2, 2)
    np.testing.assert_array_equal(arr(x)[0], [[0, 5], [2, 7], [8, 13], [10, 15]])


def f64_embed():
    embed = P.PatchEmbed(in_channels=3, embed_dims=4, kernel_size=2, stride=2)
    for p in (embed.projection.weights, embed.projection.bias):
        p.data = tensor.to_tensor(np.ones(p.shape)).data
    return embed


@pytest.mark.parametrize("make, image, dtype, error, message", [
    # an image the projection would promote past the model's dtype
    (lambda: P.PatchEmbed(in_channels=3, embed_dims=4, kernel_size=2, stride=2), (1, 3, 4, 4),
     np.float64, TypeError, "PatchEmbed: the image is float64 but the model's parameters are float32"),
    # the two channel counts, each where it belongs
    (lambda: P.PatchEmbed(in_channels=3, embed_dims=4, kernel_size=2, stride=2), (1, 1, 4, 4),
     np.float32, ValueError, r"the weights of shape \[4, 3, 2, 2\] take 3 input channels per group, "
     r"but the input of shape \[1, 1, 4, 4\] has 1 input channels per group"),
    # images the projection brings to the model's own dtype pass
    (lambda: P.PatchEmbed(in_channels=3, embed_dims=4, kernel_size=2, stride=2), (1, 3, 4, 4),
     np.uint8, None, "float32"),
    (lambda: P.PatchEmbed(in_channels=3, embed_dims=4, kernel_size=2, stride=2), (1, 3, 4, 4),
     np.float16, None, "float32"),
    (f64_embed, (1, 3, 4, 4), np.float32, None, "float64"),
])
def test_patch_embed_refuses_images_it_cannot_take(make, image, dtype, error, message):
    embed = make()
    x = VUzedud(np.ones(image, dtype=dtype))
    if error is None:
        tokens, _ = embed(x)
        assert str(tokens.dtype) == message and tokens.shape == [1, 4, 4]
        return
    with pytest.raises(error, match=message):
        embed(x)


@pytest.mark.parametrize("src, dst, ok", [
    ((14, 14), (14, 14), True), ([3, 4], (3, 4), True), ((14, 14), (15, 15), False), ((14, 14), (14, 15), False)])
def test_resize_pos_embed(src, dst, ok):
    pos = object()
    if ok:
        assert P.resize_pos_embed(pos, src, dst, "nearest", 0) is pos
    else:
        with pytest.raises(NotImplementedError) as e:
            P.resize_pos_embed(pos, src, dst)
        assert str(e.value) == "resize_pos_embed(): src_shape[0] == dst_shape[0] and src_shape[1] == dst_shape[1]"


# --------------------------------------------------------------------------
# builders and layer scale


@pytest.mark.parametrize("build, cfg, kind, attrs", [
    (P.build_dropout_layer, {"type": "Dropout", "drop_prob": 0.3}, nn.Dropout, {}),
    (P.build_dropout_layer, {"type": "dROPOUT", "drop_prob": 0}, nn.Dropout, {}),
    (P.build_dropout_layer, {"type": "DropPath", "drop_prob": 0.1}, nn.DropPath, {}),
    (P.build_act_layer, {"type": "ReLU"}, nn.ReLu, {}),
    (P.build_act_layer, {"type": "GELU", "other": 1}, nn.Gelu, {}),
    (lambda d: P.build_norm_layer(d, 768), {"type": "LN"}, nn.LayerNormNd,
     {"normalized_shape": [768], "epsilon": 1e-6}),
    (lambda d: P.build_norm_layer(dict=d, embed_dims=8), {"type": "ln", "eps": 1e-5}, nn.LayerNormNd,
     {"normalized_shape": [8], "epsilon": 1e-5}),
])
def test_builders_make_layers(build, cfg, kind, attrs):
    layer = build(cfg)
    assert type(layer) is kind
    for k, v in attrs.items():
        assert getattr(layer, k) == v


def test_dropout_probability_reaches_the_layer():
    x = VUzedud(np.ones((200, 50), np.float32))
    for cfg in ({"type": "dropout", "drop_prob": 0.5}, {"type": "droppath", "drop_prob": 0.5}):
        layer = P.build_dropout_layer(dict=cfg)
        kept = np.mean(arr(layer(x)) != 0)
        assert 0.35 < kept < 0.65


@pytest.mark.parametrize("build, cfg, error, message", [
    (P.build_dropout_layer, {"type": "drop", "drop_prob": 0.1}, ValueError,
     "build_dropout_layer need type= `dropout` or `droppath`"),
    (P.build_act_layer, {"type": "Tanh"}, ValueError, "build_act_layer need type= `relu` or `gelu`"),
    (P.build_norm_layer, {"type": "BN"}, NotImplementedError, ""),
    (P.build_norm_layer, {"eps": 1e-5}, KeyError, "'type'"),
    (P.build_dropout_layer, {"type": "dropout"}, KeyError, "'drop_prob'"),
    (P.build_act_layer, {"type": 3}, AttributeError, None),
])
def test_builder_errors(build, cfg, error, message):
    with pytest.raises(error) as e:
        build(cfg)
    if message is not None:
        assert str(e.value) == message


def test_norm_builder_none():
    assert P.build_norm_layer(None) is None and P.build_norm_layer(None, 5) is None


@pytest.mark.parametrize("args, dim, value", [
    ((4,), 4, 1e-5), ((4.0, 0.5), 4, 0.5), ((True,), 1, 1e-5)])
def test_layer_scale_construction(args, dim, value):
    scale = P.LayerScale(*args)
    assert scale.weight.shape == [dim]
    np.testing.assert_allclose(arr(scale.weight), np.full(dim, value, np.float32))
    assert [n for n, _ in scale.named_parameters()] == ["weight"]


def test_layer_scale_tensor_value_and_forward():
    scale = P.LayerScale(3, VUzedud(np.array([1.0, 2.0, 3.0], np.float32)))
    np.testing.assert_array_equal(arr(scale.weight), [1, 2, 3])
    x = VUzedud(np.ones((2, 4, 3), np.float32))
    np.testing.assert_array_equal(arr(P.LayerScale(3, 2.0)(x)), np.full((2, 4, 3), 2.0))
    with pytest.raises(TypeError):
        P.LayerScale("4")


def test_closures_and_what_they_hold():
    layer = P.LinearFunctionSamplingAutoGrad(3, 2, sampling_error=0.1)
    x = VUzedud(np.ones((2, 3), np.float32), requires_grad=True)
    w_node, b_node, x_node = layer(x).nodes
    assert w_node.df.__defaults__ == (x,) and w_node.df.__defaults__[0] is x
    assert b_node.df.__defaults__ is None
    assert x_node.df.__defaults__[0] is layer.weights  # the Parameter, not its data
    layer.sampling_error = 0
    w_node, b_node, x_node = layer(x).nodes
    held = (layer.weights.data, layer.bias.data, x.data)
    assert all(a is b for a, b in zip(w_node.df.__defaults__, held, strict=True))
    block_node, = P.SamplingBlockAutoGrad(0.1)(x).nodes
    assert block_node.df.__qualname__ == "SamplingBlockAutoGrad.forward.<locals>.<lambda>"
    assert block_node.tensor is x
    pos = VUzedud(np.ones((1, 3), np.float32), requires_grad=True)
    pe_node = P.PESamplingAutoGrad(0.1)(x, pos).nodes[-1]
    assert pe_node.df.__qualname__ == "PESamplingAutoGrad.forward.<locals>.<lambda>"
    assert pe_node.df.__defaults__[0] is pos
