"""Layers made by the factories of _core.korvi: forward against the functional
kernels of korvi.autograd and torch, backward per node against torch and
against central differences of the layer's own forward; the forward caches,
running statistics, the losses behind getLoss and the fused LSTM cell."""
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np
import pytest

from gradcheck import analytic_gradients, numeric_gradients, tensor, to_numpy

torch = pytest.importorskip("torch")
F = torch.nn.functional


def T(a):
    return None if a is None else tensor(a)


def tt(a, grad=False):
    return torch.tensor(a, requires_grad=grad)


def default_fwd(layer, t):
    return layer._forward(t["w"], t.get("b"), t["x"])


def default_bwd(layer, t, g, node):
    return layer._backward(t["w"], t.get("b"), t["x"], g, node)


def x_fwd(layer, t):
    return layer._forward(t["x"])


@dataclass
class Case:
    id: str
    make: Callable  # korvi -> Layer
    arrays: Callable  # rng -> {name: array}
    torch_fn: Callable  # (**torch tensors) -> torch tensor
    nodes: dict  # node -> input name
    functional: Optional[Callable] = None  # (korvi.autograd, tensors) -> Tensor
    fwd: Callable = default_fwd
    bwd: Callable = default_bwd
    rtol: float = 1e-10
    extra: dict = field(default_factory=dict)


def u(rng, *shape):
    return rng.uniform(-1.0, 1.0, size=shape)


WBX = {0: "x", 1: "w", 2: "b"}

CASES = [
    Case("linear", lambda K: K._Linear(4),
         lambda r: {"x": u(r, 2, 3, 5), "w": u(r, 4, 5), "b": u(r, 4)},
         lambda x, w, b: F.linear(x, w, b), WBX,
         functional=lambda A, t: A.linear(t["x"], t["w"], t["b"])),
    Case("linear_1d_input", lambda K: K._Linear(3, name="head"),
         lambda r: {"x": u(r, 5), "w": u(r, 3, 5), "b": u(r, 3)},
         lambda x, w, b: F.linear(x, w, b), WBX),
    Case("linear_no_bias", lambda K: K._Linear(4, False),
         lambda r: {"x": u(r, 6, 5), "w": u(r, 4, 5), "b": None},
         lambda x, w, b: F.linear(x, w), {0: "x", 1: "w"}),
    Case("conv2d_same", lambda K: K._Conv2D(4, [3, 3]),
         lambda r: {"x": u(r, 2, 3, 6, 6), "w": u(r, 4, 3, 3, 3), "b": u(r, 4)},
         lambda x, w, b: F.conv2d(x, w, b, padding="same"), WBX,
         functional=lambda A, t: A.conv2d(t["x"], t["w"], t["b"], 4, [3, 3], [1, 1], "same", 1, [1, 1])),
    Case("conv2d_list_padding_strides", lambda K: K._Conv2D(4, [3, 2], [2, 1], padding=(1, 0)),
         lambda r: {"x": u(r, 2, 3, 7, 5), "w": u(r, 4, 3, 3, 2), "b": u(r, 4)},
         lambda x, w, b: F.conv2d(x, w, b, stride=(2, 1), padding=(1, 0)), WBX,
         functional=lambda A, t: A.conv2d(t["x"], t["w"], t["b"], 4, [3, 2], [2, 1], [1, 0], 1, [1, 1])),
    Case("conv2d_groups_dilation", lambda K: K._Conv2D(4, [3, 3], padding="valid", groups=2, dilation_rate=[2, 1],
                                                        use_bias=False),
         lambda r: {"x": u(r, 2, 4, 7, 6), "w": u(r, 4, 2, 3, 3), "b": None},
         lambda x, w, b: F.conv2d(x, w, groups=2, dilation=(2, 1)), {0: "x", 1: "w"}),
    Case("conv1d", lambda K: K._Conv1D(4, [3], [2], "valid"),
         lambda r: {"x": u(r, 2, 3, 9), "w": u(r, 4, 3, 3), "b": u(r, 4)},
         lambda x, w, b: F.conv1d(x, w, b, stride=2), WBX,
         functional=lambda A, t: A.conv1d(t["x"], t["w"], t["b"], 4, [3], [2], "valid", 1, [1])),
    Case("conv1d_list_padding", lambda K: K._Conv1D(2, [3], padding=[2]),
         lambda r: {"x": u(r, 1, 3, 6), "w": u(r, 2, 3, 3), "b": u(r, 2)},
         lambda x, w, b: F.conv1d(x, w, b, padding=2), WBX),
    Case("convT2d", lambda K: K._ConvT2D(4, [3, 3], [2, 2], [1, 1], out_padding=[1, 1]),
         lambda r: {"x": u(r, 2, 3, 4, 4), "w": u(r, 3, 4, 3, 3), "b": u(r, 4)},
         lambda x, w, b: F.conv_transpose2d(x, w, b, stride=2, padding=1, output_padding=1), WBX,
         functional=lambda A, t: A.conv_transpose2d(t["x"], t["w"], t["b"], 4, [3, 3], [2, 2], [1, 1], 1, [1, 1],
                                                    [1, 1])),
    Case("embedding", lambda K: K._Embedding(7, 4),
         lambda r: {"x": r.integers(0, 7, size=(2, 3)), "w": u(r, 7, 4), "b": None},
         lambda x, w, b: F.embedding(x, w), {1: "w"},
         functional=lambda A, t: A.embedding(t["x"], t["w"], 7, 4)),
    Case("pixel_shuffle", lambda K: K._PixelShuffle(2),
         lambda r: {"x": u(r, 2, 8, 3, 3)}, lambda x: F.pixel_shuffle(x, 2), {0: "x"},
         functional=lambda A, t: A.pixel_shuffle(t["x"], 2), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(None, None, t["x"], g, node)),
    Case("pixel_unshuffle", lambda K: K._PixelUnshuffle(2),
         lambda r: {"x": u(r, 1, 2, 4, 6)}, lambda x: F.pixel_unshuffle(x, 2), {0: "x"},
         functional=lambda A, t: A.pixel_unshuffle(t["x"], 2), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(g)),
    Case("batch_norm_training", lambda K: K._BatchNormalization(True),
         lambda r: {"x": u(r, 4, 3, 5), "w": u(r, 3), "b": u(r, 3)},
         lambda x, w, b: F.batch_norm(x, None, None, w, b, True, 0.01, np.float32(1e-5).item()), WBX,
         fwd=lambda l, t: l._forward(t["w"], t["b"], t["x"], True),
         bwd=lambda l, t, g, node: l._backward(t["w"], t["b"], t["x"], g, l._get_fwd_cache(), node),
         rtol=1e-8),
    Case("batch_norm_no_affine", lambda K: K._BatchNormalization(False),
         lambda r: {"x": u(r, 5, 2, 2, 3), "w": None, "b": None},
         lambda x, w, b: F.batch_norm(x, None, None, training=True, eps=np.float32(1e-5).item()), {0: "x"},
         rtol=1e-8),
    Case("layer_norm", lambda K: K._LayerNormalization([4, 5], True),
         lambda r: {"x": u(r, 2, 3, 4, 5), "w": u(r, 4, 5), "b": u(r, 4, 5)},
         lambda x, w, b: F.layer_norm(x, (4, 5), w, b, np.float32(1e-5).item()), WBX,
         functional=lambda A, t: A.layer_norm(t["x"], t["w"], t["b"], [4, 5], 1e-5), rtol=1e-8),
    Case("group_norm", lambda K: K._GroupNormalization(2, 4, True, 1e-3),
         lambda r: {"x": u(r, 2, 4, 3, 3), "w": u(r, 4), "b": u(r, 4)},
         lambda x, w, b: F.group_norm(x, 2, w, b, np.float32(1e-3).item()), WBX,
         functional=lambda A, t: A.group_norm(t["x"], t["w"], t["b"], 2, 1e-3),
         bwd=lambda l, t, g, node: l._backward(t["w"], t["b"], t["x"], g, l._get_fwd_cache(), node), rtol=1e-8),
    Case("max_pool2d", lambda K: K._MaxPool2D(),
         lambda r: {"x": u(r, 2, 3, 6, 6)}, lambda x: F.max_pool2d(x, 2), {0: "x"},
         functional=lambda A, t: A.max_pool2d(t["x"], [2, 2], [2, 2], "valid"), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(g, t["x"], l._get_fwd_cache())),
    Case("max_pool1d_padded", lambda K: K._MaxPool1D([3], [2], [1]),
         lambda r: {"x": u(r, 2, 3, 8)}, lambda x: F.max_pool1d(x, 3, 2, 1), {0: "x"},
         functional=lambda A, t: A.max_pool1d(t["x"], [3], [2], [1]), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(g, t["x"], [])),
    Case("avg_pool2d", lambda K: K._AvgPool2D([3, 3], [1, 1], [1, 1]),
         lambda r: {"x": u(r, 2, 3, 5, 5)}, lambda x: F.avg_pool2d(x, 3, 1, 1), {0: "x"},
         functional=lambda A, t: A.avg_pool2d(t["x"], [3, 3], [1, 1], [1, 1]), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(None, None, t["x"], g, node)),
    Case("avg_pool1d", lambda K: K._AvgPool1D(),
         lambda r: {"x": u(r, 2, 3, 8)}, lambda x: F.avg_pool1d(x, 2), {0: "x"},
         functional=lambda A, t: A.avg_pool1d(t["x"], [2], [2], "valid"), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(g, t["x"], [])),
    Case("softmax", lambda K: K._Softmax(1),
         lambda r: {"x": u(r, 3, 4, 2)}, lambda x: torch.softmax(x, 1), {0: "x"},
         functional=lambda A, t: A.softmax(t["x"], 1), fwd=x_fwd,
         bwd=lambda l, t, g, node: l._backward(g, l._forward(t["x"]), t["x"])),
]

ACTIVATIONS = [
    ("relu", [], F.relu),
    ("leaky_relu", [], lambda x: F.leaky_relu(x, 0.01)),
    ("leaky_relu", [0.25], lambda x: F.leaky_relu(x, 0.25)),
    ("elu", [0.5], lambda x: F.elu(x, 0.5)),
    ("selu", [], F.selu),
    ("sigmoid", [], torch.sigmoid),
    ("tanh", [], torch.tanh),
    ("softplus", [], F.softplus),
    ("softsign", [], F.softsign),
    ("gelu", [], F.gelu),
    ("silu", [], F.silu),
    ("hard_sigmoid", [], F.hardsigmoid),
    ("linear", [], lambda x: x * 1),
]
for name, params, fn in ACTIVATIONS:
    CASES.append(Case(
        f"activation_{name}{params}", lambda K, n=name, p=params: K._Activation(n, p),
        # Values kept away from the kinks of relu-like and hard_sigmoid
        lambda r: {"x": np.sign(u(r, 3, 7)) * r.uniform(0.05, 4.0, size=(3, 7))},
        lambda x, f=fn: f(x), {0: "x"}, fwd=x_fwd,
        bwd=(lambda l, t, g, node: l._backward(g, None, t["x"])) if name != "sigmoid"
        else (lambda l, t, g, node: l._backward(g, l._forward(t["x"]), t["x"])),
        # torch's hardsigmoid gradient uses 1/6 rounded to float32 even at float64
        rtol=1e-7 if name == "hard_sigmoid" else 1e-9))


# At a kink an activation's gradient is a convention (docs/functional.md); the
# layer's is the function's own.
KINKS = [
    ("relu", [], lambda ag, x: ag.relu(x)),
    ("leaky_relu", [0.25], lambda ag, x: ag.leakyrelu(x, 0.25)),
    ("elu", [0.5], lambda ag, x: ag.elu(x, 0.5)),
    ("hard_sigmoid", [], lambda ag, x: ag.hard_sigmoid(x)),
]


@pytest.mark.parametrize("name,params,fn", KINKS, ids=[k[0] for k in KINKS])
def test_activation_layer_gradient_at_kinks_is_the_functions(core, name, params, fn):
    x = np.array([-3.0, 0.0, 3.0, -1.0, 2.0])
    g = np.array([0.5, -2.0, 1.5, 1.0, 3.0])
    got = to_numpy(core.korvi._Activation(name, params)._backward(tensor(g), None, tensor(x)))
    _, _, (ref,) = analytic_gradients(lambda t: fn(core.korvi.autograd, t), [x], [0], g)
    np.testing.assert_array_equal(got, to_numpy(ref))

def run_layer(case, layer, arrays, dtype):
    t = {k: T(None if a is None else (a if a.dtype.kind in "iu" else a.astype(dtype))) for k, a in arrays.items()}
    return t, case.fwd(layer, t)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_layer_against_torch_and_functional(core, case):
    rng = np.random.default_rng(abs(hash(case.id)) % 2**32)
    arrays = case.arrays(rng)
    layer = case.make(core.korvi)
    t, y = run_layer(case, layer, arrays, np.float64)
    yn = to_numpy(y)

    tin = {k: (None if a is None else tt(a, grad=a.dtype.kind == "f")) for k, a in arrays.items()}
    ty = case.torch_fn(**tin)
    np.testing.assert_allclose(yn, ty.detach().numpy(), rtol=case.rtol, atol=1e-10)
    if case.functional is not None:
        np.testing.assert_allclose(yn, to_numpy(case.functional(core.korvi.autograd, t)), rtol=1e-12, atol=1e-12)

    g = rng.uniform(-1, 1, size=yn.shape)
    wanted = [tin[name] for name in case.nodes.values()]
    expected = torch.autograd.grad(ty, wanted, tt(g))
    for (node, name), ref in zip(case.nodes.items(), expected):
        got = to_numpy(case.bwd(layer, t, tensor(g), node))
        assert got.shape == arrays[name].shape, (node, got.shape)
        np.testing.assert_allclose(got, ref.numpy(), rtol=max(case.rtol, 1e-9), atol=1e-9,
                                   err_msg=f"node {node} ({name})")


@pytest.mark.parametrize("case", [c for c in CASES if c.id in (
    "linear", "conv2d_list_padding_strides", "conv1d", "convT2d", "embedding", "batch_norm_training", "layer_norm",
    "group_norm", "max_pool1d_padded", "avg_pool2d", "softmax", "activation_gelu[]", "activation_elu[0.5]",
    "pixel_unshuffle")], ids=lambda c: c.id)
def test_layer_backward_against_central_differences(core, case):
    """Each node's gradient against central differences of the layer's own forward."""
    rng = np.random.default_rng(3)
    arrays = case.arrays(rng)
    layer = case.make(core.korvi)
    _, y = run_layer(case, layer, arrays, np.float64)
    g = rng.uniform(-1, 1, size=to_numpy(y).shape)
    _, y = run_layer(case, layer, arrays, np.float64)  # the cache belongs to these inputs again
    t = {k: T(a) for k, a in arrays.items()}
    for node, name in case.nodes.items():
        got = to_numpy(case.bwd(layer, t, tensor(g), node))

        def forward(x, name=name):
            moved = dict(arrays)
            moved[name] = to_numpy(x)
            return run_layer(case, case.make(core.korvi), moved, np.float64)[1]

        (numeric,) = numeric_gradients(forward, [arrays[name]], [0], g)
        np.testing.assert_allclose(got, numeric, rtol=1e-5, atol=1e-6, err_msg=f"node {node} ({name})")


@pytest.mark.parametrize("case", [c for c in CASES if c.id in ("linear", "conv2d_same", "convT2d", "layer_norm")],
                         ids=lambda c: c.id)
def test_float32_layers(core, case):
    rng = np.random.default_rng(5)
    arrays = case.arrays(rng)
    layer = case.make(core.korvi)
    _, y = run_layer(case, layer, arrays, np.float32)
    assert to_numpy(y).dtype == np.float32
    ty = case.torch_fn(**{k: None if a is None else tt(a) for k, a in arrays.items()})
    np.testing.assert_allclose(to_numpy(y), ty.numpy(), rtol=1e-4, atol=1e-5)


# ---- batch normalisation: modes and running statistics ----------------------------------


def test_batch_norm_running_statistics_and_evaluation(core):
    rng = np.random.default_rng(8)
    x = u(rng, 6, 3, 4)
    w, b = u(rng, 3), u(rng, 3)
    rm, rv = np.zeros(3), np.ones(3)
    layer = core.korvi._BatchNormalization(True, 0.9)
    trm, trv = torch.zeros(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64)
    RM, RV = tensor(rm), tensor(rv)
    eps = np.float32(1e-5).item()
    for _ in range(3):  # running statistics are updated in place, momentum 0.9 on the old value
        y = layer._forward(T(w), T(b), T(x), True, RM, RV)
        ty = F.batch_norm(tt(x), trm, trv, tt(w), tt(b), True, 1 - np.float32(0.9).item(), eps)
        np.testing.assert_allclose(to_numpy(y), ty.numpy(), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(to_numpy(RM), trm.numpy(), rtol=1e-6)
    np.testing.assert_allclose(to_numpy(RV), trv.numpy(), rtol=1e-6)
    mean, invstd = (to_numpy(c) for c in layer._get_fwd_cache())
    np.testing.assert_allclose(mean, x.mean(axis=(0, 2)), rtol=1e-12)
    np.testing.assert_allclose(invstd, 1 / np.sqrt(x.var(axis=(0, 2)) + eps), rtol=1e-9)

    # Evaluation: the running statistics normalise and are left alone.
    xe = u(rng, 2, 3, 4)
    before = to_numpy(RM).copy()
    y = layer._forward(T(w), T(b), T(xe), False, RM, RV)
    ty = F.batch_norm(tt(xe, True), trm, trv, tt(w), tt(b), False, 0.1, eps)
    np.testing.assert_allclose(to_numpy(y), ty.detach().numpy(), rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(to_numpy(RM), before)
    g = u(rng, 2, 3, 4)
    (tgx,) = torch.autograd.grad(ty, [ty.grad_fn.next_functions[0][0].variable], tt(g))
    for got in (layer._backward(T(w), T(b), T(xe), T(g), [], 0),  # the layer's own evaluation statistics
                layer._backward(T(w), T(b), T(xe), T(g), RM, RV, 0),  # opa, var: the running statistics
                layer._backward(T(w), T(b), T(xe), T(g), RM, RV, [], 0, False, True, True)):
        np.testing.assert_allclose(to_numpy(got), tgx.numpy(), rtol=1e-9, atol=1e-12)
    with pytest.raises(ValueError, match="evaluation mode"):
        layer._forward(T(w), T(b), T(xe), False)


def test_batch_norm_full_backward_flags(core):
    """backward(w, b, x, y_grad, rm, rv, fwd_cache, node, m1, m2, m3): m1 training, m2/m3 the applied w/b."""
    rng = np.random.default_rng(9)
    x, w, b, g = u(rng, 4, 2, 3), u(rng, 2), u(rng, 2), u(rng, 4, 2, 3)
    layer = core.korvi._BatchNormalization(True)
    txs = [tt(a, True) for a in (x, w, b)]
    ty = F.batch_norm(txs[0], None, None, txs[1], txs[2], True, 0.01, np.float32(1e-5).item())
    ref = torch.autograd.grad(ty, txs, tt(g))
    for node in range(3):
        got = layer._backward(T(w), T(b), T(x), T(g), None, None, [], node, True, True, True)
        np.testing.assert_allclose(to_numpy(got), ref[node].numpy(), rtol=1e-8, atol=1e-10)
    with pytest.raises(ValueError, match="affine parameter"):
        layer._backward(T(w), T(b), T(x), T(g), None, None, [], 2, True, True, False)


# ---- refusals ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda K, a: K._Linear(3)._forward(a(3, 4), None, None), ValueError, "x is required"),
        (lambda K, a: K._Linear(3)._forward(None, None, a(2, 4)), ValueError, "w is required"),
        (lambda K, a: K._Linear(3)._forward(a(4, 4), None, a(2, 4)), ValueError, r"w must have shape \(3, in\)"),
        (lambda K, a: K._Linear(3)._forward(a(3, 5), None, a(2, 4)), ValueError, "does not end in"),
        (lambda K, a: K._Linear(3, False)._forward(a(3, 4), a(3), a(2, 4)), ValueError, "without a bias"),
        (lambda K, a: K._Linear(3)._backward(a(3, 4), a(3), a(2, 4), a(2, 3), 3), ValueError, "node 3"),
        (lambda K, a: K._Linear(3)._backward(a(3, 4), a(3), a(2, 4), a(2, 2), 0), ValueError, "y_grad of shape"),
        (lambda K, a: K._Linear(3)._forward(a(2, 4)), RuntimeError, r"Dense layer '' has no forward\(x\)"),
        (lambda K, a: K._Linear(3, name="fc")._backward(a(2)), RuntimeError, "Dense layer 'fc' has no backward"),
        (lambda K, a: K._Activation("relu")._get_fwd_cache() and None, None, None),
        (lambda K, a: K._Activation("swish"), ValueError, "unknown activation 'swish'"),
        (lambda K, a: K._Activation("relu", [0.1]), ValueError, "at most 0"),
        (lambda K, a: K._Activation("relu")._forward(a(2, 2), None, a(2)), ValueError, "w must be None"),
        (lambda K, a: K._Activation("relu")._backward(None, None, a(2), a(2), 1), ValueError, "node 1"),
        (lambda K, a: K._Conv2D(4, [3, 3])._forward(a(4, 2, 3, 3), None, a(1, 3, 5, 5)), ValueError,
         r"weights of shape \[4, 2, 3, 3\] take 2 input channels per group, but the input of shape "
         r"\[1, 3, 5, 5\] has 3"),
        (lambda K, a: K._Conv2D(4, [3, 3], padding="middle"), ValueError, "padding must be"),
        (lambda K, a: K._MaxPool2D()._backward(a(1, 1, 1, 1), a(1, 1, 2, 2), [a.long([9], (1, 1, 1, 1))]), IndexError,
         "outside its plane"),
        (lambda K, a: K._Embedding(5, 2)._forward(a(5, 2), None, a.long([5])), IndexError, "out of range"),
        (lambda K, a: K._Embedding(5, 2)._backward(a(5, 2), None, a.long([1]), a(1, 2), 0), ValueError,
         "node 0"),
        (lambda K, a: K._BatchNormalization(True)._forward(None, a(2), a(4, 2)), ValueError, "w is required"),
        (lambda K, a: K._LayerNormalization([2], False)._forward(a(2), None, a(3, 2)), ValueError,
         "without affine"),
        (lambda K, a: K._GroupNormalization(3, 4, True), ValueError, "divide"),
        (lambda K, a: K._BatchNormalization(True)._backward(a(2), a(2), a(4, 2), a(4, 2), [a(2)], 0), ValueError,
         "fwd_cache"),
        (lambda K, a: K._PixelShuffle(0), ValueError, "positive"),
        (lambda K, a: K.adaptive_avg_pool2d(None, [2, 2]), ValueError, "input is required"),
    ],
)
def test_refusals(core, call, error, match):
    def a(*shape):
        return tensor(np.ones(shape))

    a.long = lambda values, shape=None: tensor(np.asarray(values, dtype=np.int64).reshape(shape or (len(values),)))
    if error is None:
        call(core.korvi, a)
        return
    with pytest.raises(error, match=match):
        call(core.korvi, a)


def test_max_pool_cache_is_fresh_and_recomputable(core):
    rng = np.random.default_rng(4)
    x = T(u(rng, 1, 2, 4, 4))
    layer = core.korvi._MaxPool2D()
    layer._forward(x)
    first, second = layer._get_fwd_cache(), layer._get_fwd_cache()
    assert len(first) == 1 and first[0] is not second[0]
    assert to_numpy(first[0]).dtype == np.int64
    del layer  # the handles stay valid without the layer
    g = tensor(u(rng, 1, 2, 2, 2))
    again = core.korvi._MaxPool2D()
    np.testing.assert_array_equal(to_numpy(again._backward(g, x, first)), to_numpy(again._backward(g, x, [])))


def test_adaptive_avg_pool2d_pair(core):
    rng = np.random.default_rng(2)
    x = u(rng, 2, 3, 7, 5)
    tx = tt(x, True)
    ty = F.adaptive_avg_pool2d(tx, (3, 2))
    y = core.korvi.adaptive_avg_pool2d(T(x), (3, 2))
    np.testing.assert_allclose(to_numpy(y), ty.detach().numpy(), rtol=1e-12)
    g = u(rng, 2, 3, 3, 2)
    (ref,) = torch.autograd.grad(ty, [tx], tt(g))
    np.testing.assert_allclose(to_numpy(core.korvi.adaptive_avg_pool2d_backward(T(g), [7, 5])), ref.numpy(),
                               rtol=1e-12)
    with pytest.raises(TypeError):
        core.korvi.adaptive_avg_pool2d(T(x), [2.0, 2])


# ---- losses --------------------------------------------------------------------------------

def loss_case(name, rng):
    if name == "mse":
        return u(rng, 4, 3), u(rng, 4, 3), F.mse_loss
    if name == "bce":
        return rng.uniform(0, 1, (5, 2)), rng.uniform(0.05, 0.95, (5, 2)), F.binary_cross_entropy
    if name in ("sce", "cross_entropy"):
        t = rng.uniform(0, 1, (4, 5))
        return t / t.sum(1, keepdims=True), u(rng, 4, 5) * 3, F.cross_entropy
    t = rng.integers(0, 5, size=6)
    return t, np.log(rng.dirichlet(np.ones(5), size=6)), F.nll_loss


@pytest.mark.parametrize("name", ["mse", "bce", "sce", "cross_entropy", "nll"])
@pytest.mark.parametrize("upstream", [None, 2.5])
def test_losses_against_torch(core, name, upstream):
    rng = np.random.default_rng(len(name))
    target, pred, fn = loss_case(name, rng)
    loss = core.korvi.getLoss(name)
    ty_in = tt(pred, True)
    tl = fn(ty_in, tt(target))
    value = loss._forward(T(target), T(pred))
    assert to_numpy(value).shape == ()
    np.testing.assert_allclose(to_numpy(value), tl.item(), rtol=1e-12)
    D = None if upstream is None else tensor(np.array(upstream))
    (ref,) = torch.autograd.grad(tl * (1.0 if upstream is None else upstream), [ty_in])
    got = loss._backward(T(target), T(pred), D)
    np.testing.assert_allclose(to_numpy(got), ref.numpy(), rtol=1e-10, atol=1e-14)

    # and against central differences of the loss's own forward
    if name != "nll":
        (numeric,) = numeric_gradients(lambda p: loss._forward(T(target), p), [pred], [0], np.ones(()))
        np.testing.assert_allclose(to_numpy(got), numeric * (upstream or 1.0), rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda L, a: L("mse")._forward(None, a(2)), ValueError),
        (lambda L, a: L("mse")._forward(a(2), None), ValueError),
        (lambda L, a: L("mse")._forward(a(2), a(3)), ValueError),
        (lambda L, a: L("bce")._forward(a(2), a(2) * 3), ValueError),
        (lambda L, a: L("nll")._backward(tensor(np.array([7])), a(1, 3), None), IndexError),
        (lambda L, a: L("nll")._backward(a(1), a(1, 3), None), TypeError),
        (lambda L, a: L("mse")._backward(a(2), a(2), a(3)), ValueError),
        (lambda L, a: L("hinge"), ValueError),
    ],
)
def test_loss_refusals(core, call, error):
    with pytest.raises(error):
        call(core.korvi.getLoss, lambda *s: tensor(np.full(s, 0.5)))


# ---- LSTM cell -----------------------------------------------------------------------------


def test_lstm_cell_against_torch(core):
    rng = np.random.default_rng(6)
    N, I, Hd = 3, 4, 5
    cell = torch.nn.LSTMCell(I, Hd).double()
    x, h, c = tt(u(rng, N, I), True), tt(u(rng, N, Hd), True), tt(u(rng, N, Hd), True)
    thy, tcy = cell(x, (h, c))
    W_ih, W_hh = cell.weight_ih.detach().numpy(), cell.weight_hh.detach().numpy()
    b_ih, b_hh = cell.bias_ih.detach().numpy(), cell.bias_hh.detach().numpy()
    xn, hn, cn = (a.detach().numpy() for a in (x, h, c))

    ours = core.LSTM_CELL("cell")
    hy, cy, ws = ours.forward(T(xn @ W_ih.T), T(hn @ W_hh.T), T(cn), T(b_ih), T(b_hh))
    np.testing.assert_allclose(to_numpy(hy), thy.detach().numpy(), rtol=1e-12)
    np.testing.assert_allclose(to_numpy(cy), tcy.detach().numpy(), rtol=1e-12)
    assert to_numpy(ws).shape == (N, 4 * Hd)

    ghy, gcy = u(rng, N, Hd), u(rng, N, Hd)
    params = [x, h, c, cell.weight_ih, cell.weight_hh, cell.bias_ih, cell.bias_hh]
    ref = [r.numpy() for r in torch.autograd.grad([thy, tcy], params, [tt(ghy), tt(gcy)])]

    def grad(node, flags=(True,) * 5):
        return ours.backward(T(ghy), T(gcy), T(cn), cy, ws, True, node, *flags)

    d_i, d_h, d_c, d_bi, d_bh = (to_numpy(grad(n)) for n in range(5))
    np.testing.assert_allclose(d_i @ W_ih, ref[0], rtol=1e-10, atol=1e-12)  # input through igates
    np.testing.assert_allclose(d_h @ W_hh, ref[1], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(d_c, ref[2], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(d_i.T @ xn, ref[3], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(d_h.T @ hn, ref[4], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(d_bi, ref[5], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(d_bh, ref[6], rtol=1e-10, atol=1e-12)

    # A gradient that is not wanted comes back as None; without biases nodes 3, 4 are refused.
    assert grad(2, (True, True, False, True, True)) is None
    with pytest.raises(ValueError, match="has_bias"):
        ours.backward(T(ghy), T(gcy), T(cn), cy, ws, False, 3, *(True,) * 5)
    # Absent biases and an absent cy gradient.
    hy2, _, _ = core.LSTM_CELL(name="k").forward(T(xn @ W_ih.T + b_ih), T(hn @ W_hh.T + b_hh), T(cn), None, None)
    np.testing.assert_allclose(to_numpy(hy2), to_numpy(hy), rtol=1e-12)
    assert ours.backward(T(ghy), None, T(cn), cy, ws, False, 0, *(True,) * 5) is not None
    with pytest.raises(ValueError, match="cx is required"):
        ours.forward(T(xn @ W_ih.T), T(hn @ W_hh.T), None, None, None)
