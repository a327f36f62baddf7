"""Gradients of prismformer's layers through `gradwalk`, in float64: every
layer against central differences of its own forward, and the exact linear
closures against the core's recorded linear to rounding."""
import numpy as np
import pytest

from viravev import _core, tensor
from viravev.tensor import VUzedud
from viravev.transformer.prismformer import prismformer as P
from gradcheck import central_differences, recorded_gradients

ag = _core.korvi.autograd


def leaf(a, requires_grad=True):
    return VUzedud(np.asarray(a, dtype=np.float64), requires_grad=requires_grad)


def arr(t):
    return np.asarray(t.data if isinstance(t, VUzedud) else t)


def to_f64(module, rng):
    """Give every parameter of `module` float64 random values."""
    for _, p in module.named_parameters():
        p.data = tensor.to_tensor(rng.standard_normal(p.shape)).data
    return module


def check_gradients(forward, inputs, rng):
    """`forward(*tensors)` -> VUzedud; `inputs` maps a name to a leaf. Runs one
    backward and compares every leaf's gradient with central differences of
    the same forward."""
    out = forward()
    g = rng.standard_normal(out.shape)
    out.backward(leaf(g, requires_grad=False))
    for name, t in inputs.items():
        values = np.asarray(t.data)  # writable view of the leaf's memory
        (fd,) = central_differences(lambda _: np.sum(g * arr(forward())), [values], [0])
        np.testing.assert_allclose(arr(t.grad), fd, rtol=1e-6, atol=1e-8, err_msg=name)
    return g


@pytest.fixture
def rng():
    return np.random.default_rng(21)


@pytest.mark.parametrize("use_bias", [True, False])
@pytest.mark.parametrize("x_shape", [(5, 4), (2, 3, 4)])
def test_exact_linear_gradients(rng, use_bias, x_shape):
    layer = to_f64(P.LinearFunctionSamplingAutoGrad(4, 3, use_bias=use_bias, sampling_error=0), rng)
    x = leaf(rng.standard_normal(x_shape))
    W = arr(layer.weights)
    b = arr(layer.bias) if use_bias else 0.0
    np.testing.assert_allclose(arr(layer(x)), arr(x) @ W.T + b, rtol=1e-12)
    inputs = {"weights": layer.weights, "x": x}
    if use_bias:
        inputs["bias"] = layer.bias
    g = check_gradients(lambda: layer(x), inputs, rng)
    if use_bias:
        gx, gw, gb = recorded_gradients(ag.linear, [arr(x), W, b], g)
        np.testing.assert_allclose(arr(layer.bias.grad), gb, rtol=1e-12)
    else:
        gx, gw = recorded_gradients(lambda x, w: ag.linear(x, w, _core.Tensor()), [arr(x), W], g)
    np.testing.assert_allclose(arr(layer.weights.grad), gw, rtol=1e-12)
    np.testing.assert_allclose(arr(x.grad), gx, rtol=1e-12)


def test_exact_closures_keep_the_tensors_of_their_call(rng):
    layer = to_f64(P.LinearFunctionSamplingAutoGrad(3, 2, sampling_error=0), rng)
    x1, x2 = leaf(rng.standard_normal((4, 3))), leaf(rng.standard_normal((4, 3)))
    out1 = layer(x1)
    layer(x2)
    g = rng.standard_normal((4, 2))
    w_node = out1.nodes[0]
    W = arr(layer.weights)
    _, gw = recorded_gradients(lambda x, w: ag.linear(x, w, _core.Tensor()), [arr(x1), W], g)
    np.testing.assert_allclose(arr(w_node.df(tensor.to_tensor(g).data)), gw, rtol=1e-12)


def test_layer_scale_gradients(rng):
    scale = P.LayerScale(4, 2.0)
    scale.weight.data = tensor.to_tensor(rng.standard_normal(4)).data
    x = leaf(rng.standard_normal((2, 3, 4)))
    np.testing.assert_allclose(arr(scale(x)), arr(x) * arr(scale.weight), rtol=1e-15)
    check_gradients(lambda: scale(x), {"weight": scale.weight, "x": x}, rng)


@pytest.mark.parametrize("padding, norm_cfg", [("corner", None), ("same", {"type": "LN"}), (1, None)])
def test_patch_embed_gradients(rng, padding, norm_cfg):
    embed = to_f64(P.PatchEmbed(in_channels=2, embed_dims=3, kernel_size=2, stride=2,
                                padding=padding, norm_cfg=norm_cfg), rng)
    x = leaf(rng.standard_normal((1, 2, 5, 5)))
    inputs = {"x": x, "projection.weights": embed.projection.weights}
    check_gradients(lambda: embed(x)[0], inputs, rng)
