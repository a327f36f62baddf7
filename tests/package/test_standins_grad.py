"""Every differentiable operation and layer of the stand-ins, in float64:
forward values against numpy, gradients through `gradwalk.backprop` against
central differences of our own forward."""
import contextlib
import copy
import math
import re

import numpy as np
import pytest

from viravev import _core, config, nn, tensor
from viravev.native import gradwalk
from viravev.tensor import VUzedud
from viravev.transformer.prismformer.utils import scaled_dot_product_attention_pyimpl as sdpa
from gradcheck import central_differences

F64 = tensor.kfloat64
erf = np.vectorize(math.erf)


def leaf(arr):
    return VUzedud(np.asarray(arr, dtype=np.float64), requires_grad=True)


def rng_arr(rng, shape, positive=False):
    a = rng.standard_normal(shape)
    return np.abs(a) + 0.5 if positive else a


def softmax_np(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def conv2d_np(x, w, b, stride, pad):
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    f, _, kh, kw = w.shape
    ho, wo = (h - kh) // stride + 1, (wd - kw) // stride + 1
    out = np.zeros((n, f, ho, wo))
    for i in range(ho):
        for j in range(wo):
            patch = x[:, :, i * stride:i * stride + kh, j * stride:j * stride + kw]
            out[:, :, i, j] = np.einsum("nchw,fchw->nf", patch, w)
    return out + b[None, :, None, None]


def layer_with(layer, values):
    """Load float64 values into a layer's parameters by name."""
    for name, p in layer.named_parameters():
        p.init_from_tensor(values[name])
    return layer


# Each case: name, input shapes (or (shape, "pos") for positive inputs), a
# function of the VUzedud inputs, the numpy reference of the same inputs.
def _cases():
    r = np.random.default_rng(7)
    lin = nn.Linear(4, 3, dtype=F64)
    lin_p = {"weights": r.standard_normal((3, 4)), "bias": r.standard_normal(3)}
    layer_with(lin, lin_p)
    lin_nb = nn.Linear(4, 2, use_bias=False, dtype=F64)
    lin_nb_p = {"weights": r.standard_normal((2, 4))}
    layer_with(lin_nb, lin_nb_p)
    conv = nn.Conv2D(input_channels=2, output_channels=3, kernel_size=(2, 2), stride=(1, 1),
                     padding=(1, 1), dilation_rate=(1, 1), use_bias=True, dtype=F64)
    conv_p = {"weights": r.standard_normal((3, 2, 2, 2)), "bias": r.standard_normal(3)}
    layer_with(conv, conv_p)
    conv_s = nn.Conv2D(input_channels=1, output_channels=2, kernel_size=(2, 2), stride=(2, 2),
                       padding=(0, 0), dilation_rate=(1, 1), use_bias=True, dtype=F64)
    conv_s_p = {"weights": r.standard_normal((2, 1, 2, 2)), "bias": r.standard_normal(2)}
    layer_with(conv_s, conv_s_p)
    ln = nn.LayerNormNd([5], epsilon=1e-5, dtype=F64)
    ln_p = {"gamma": r.standard_normal(5), "beta": r.standard_normal(5)}
    layer_with(ln, ln_p)
    ce = nn.SoftmaxCrossEntropy()
    onehot = np.eye(4)[[0, 3, 1]]
    labels = np.array([2, 0, 3], dtype=np.int64)

    def ln_np(x):
        mu = x.mean(-1, keepdims=True)
        var = x.var(-1, keepdims=True)
        return (x - mu) / np.sqrt(var + 1e-5) * ln_p["gamma"] + ln_p["beta"]

    def ce_np(logits, t):
        z = logits - logits.max(-1, keepdims=True)
        logp = z - np.log(np.exp(z).sum(-1, keepdims=True))
        return -(t * logp).sum(-1).mean()

    def attn_np(q, k, v, scale=None):
        s = q @ np.swapaxes(k, -1, -2) * (q.shape[-1] ** -0.5 if scale is None else scale)
        return softmax_np(s) @ v

    return [
        ("add_broadcast", [(2, 3), (3,)], lambda a, b: a + b, lambda a, b: a + b),
        ("add_scalar_left", [(2, 3)], lambda a: 2.5 + a, lambda a: 2.5 + a),
        ("add_self", [(3,)], lambda a: a + a, lambda a: 2 * a),
        ("sub_broadcast", [(2, 1, 3), (4, 1)], lambda a, b: a - b, lambda a, b: a - b),
        ("sub_scalar_left", [(3,)], lambda a: 1.0 - a, lambda a: 1.0 - a),
        ("mul_broadcast", [(2, 3), (2, 1)], lambda a, b: a * b, lambda a, b: a * b),
        ("mul_self", [(4,)], lambda a: a * a, lambda a: a * a),
        ("mul_scalar", [(2, 2)], lambda a: a * -3.0, lambda a: a * -3.0),
        ("div", [(2, 3), ((3,), "pos")], lambda a, b: a / b, lambda a, b: a / b),
        ("div_scalar_left", [((2, 3), "pos")], lambda a: 2.0 / a, lambda a: 2.0 / a),
        ("neg", [(3,)], lambda a: -a, lambda a: -a),
        ("pow", [((3,), "pos")], lambda a: a ** 3, lambda a: a ** 3),
        ("sqrt", [((2, 3), "pos")], tensor.sqrt, np.sqrt),
        ("exp", [(2, 3)], tensor.exp, np.exp),
        ("log", [((4,), "pos")], tensor.log, np.log),
        ("sums_all", [(2, 3)], lambda a: tensor.sums(a), lambda a: a.sum()),
        ("sums_axes", [(2, 3, 4)], lambda a: tensor.sums(a, [0, 2]), lambda a: a.sum((0, 2))),
        ("sums_keepdims", [(2, 3)], lambda a: tensor.sums(a, 0, keepdims=True),
         lambda a: a.sum(0, keepdims=True)),
        ("mean", [(2, 3)], lambda a: a.mean(1), lambda a: a.mean(1)),
        ("frobenius_norm", [(2, 3)], tensor.frobenius_norm, np.linalg.norm),
        ("norm_method", [(5,)], lambda a: a.norm(), np.linalg.norm),
        ("reshape", [(2, 3)], lambda a: tensor.reshape(a, (3, 2)) * a.reshape(3, 2),
         lambda a: a.reshape(3, 2) ** 2),
        ("flatten", [(2, 3, 2)], lambda a: tensor.flatten(a, 0, -2), lambda a: a.reshape(6, 2)),
        ("squeeze", [(2, 1, 3)], lambda a: tensor.squeeze(a, 1), lambda a: a.squeeze(1)),
        ("unsqueeze", [(3,)], lambda a: a.unsqueeze(0), lambda a: a[None]),
        ("transpose_pair", [(2, 3, 4)], lambda a: tensor.transpose(a, (1, 2)),
         lambda a: a.swapaxes(1, 2)),
        ("transpose_2d", [(2, 3)], lambda a: tensor.transpose(a, (1, 0)), lambda a: a.T),
        ("permute", [(2, 3, 4)], lambda a: a.permute((2, 0, 1)), lambda a: a.transpose(2, 0, 1)),
        ("broadcast_to", [(3, 1)], lambda a: a.broadcast_to([2, 3, 4]),
         lambda a: np.broadcast_to(a, (2, 3, 4))),
        ("tile", [(1, 1, 3)], lambda a: tensor.tile(a, [2, 1, 1]),
         lambda a: np.tile(a, (2, 1, 1))),
        ("cat", [(2, 1, 3), (2, 2, 3)], lambda a, b: tensor.cat((a, b), axis=1),
         lambda a, b: np.concatenate((a, b), 1)),
        ("pad2d", [(1, 2, 2, 3)], lambda a: tensor.pad2d(a, [1, 0, 0, 2], value=0),
         lambda a: np.pad(a, ((0, 0), (0, 0), (0, 2), (1, 0)))),
        ("getitem_basic", [(3, 4)], lambda a: a[:, 0], lambda a: a[:, 0]),
        ("getitem_int", [(3, 2, 2)], lambda a: a[1], lambda a: a[1]),
        ("getitem_slice", [(5, 2)], lambda a: a[1:4:2], lambda a: a[1:4:2]),
        ("getitem_repeat_list", [(4, 2)], lambda a: a[[0, 2, 0]], lambda a: a[[0, 2, 0]]),
        ("matmul_2d", [(2, 3), (3, 4)], tensor.matmul, np.matmul),
        ("matmul_batched", [(2, 2, 3), (2, 3, 2)], tensor.matmul, np.matmul),
        ("matmul_broadcast", [(2, 1, 2, 3), (3, 2)], tensor.matmul, np.matmul),
        ("matmul_empty_inner", [(2, 4, 0), (2, 0, 3)], tensor.matmul, np.matmul),
        ("matmul_empty_rows", [(2, 1, 0, 3), (2, 3, 2)], tensor.matmul, np.matmul),
        ("softmax", [(2, 4)], lambda a: tensor.softmax(a, -1), softmax_np),
        ("linear", [(2, 3, 4)], lin, lambda x: x @ lin_p["weights"].T + lin_p["bias"]),
        ("linear_no_bias", [(3, 4)], lin_nb, lambda x: x @ lin_nb_p["weights"].T),
        ("conv2d_pad", [(2, 2, 3, 3)], conv,
         lambda x: conv2d_np(x, conv_p["weights"], conv_p["bias"], 1, 1)),
        ("conv2d_stride", [(1, 1, 4, 4)], conv_s,
         lambda x: conv2d_np(x, conv_s_p["weights"], conv_s_p["bias"], 2, 0)),
        ("layer_norm", [(2, 5)], ln, ln_np),
        ("relu", [(3, 4)], nn.ReLu(), lambda x: np.maximum(x, 0)),
        ("gelu", [(3, 4)], nn.Gelu(), lambda x: 0.5 * x * (1 + erf(x / np.sqrt(2)))),
        ("cross_entropy_onehot", [(3, 4)], lambda y: ce(VUzedud(onehot), y),
         lambda y: ce_np(y, onehot)),
        ("cross_entropy_indices", [(3, 4)], lambda y: ce(VUzedud(labels), y),
         lambda y: ce_np(y, np.eye(4)[labels])),
        ("cross_entropy_trained_targets", [(3, 4), (3, 4)], lambda t, y: ce(t, y),
         lambda t, y: ce_np(y, t)),
        ("cross_entropy_one_sample_index", [(4,)], lambda y: ce(VUzedud(np.array(2)), y),
         lambda y: ce_np(y[None], np.eye(4)[[2]])),
        ("cross_entropy_one_sample_targets", [(4,), (4,)], lambda t, y: ce(t, y),
         lambda t, y: ce_np(y[None], t[None])),
        ("attention", [(1, 2, 3, 4)] * 3, sdpa, attn_np),
        ("attention_scale", [(2, 1, 3, 2)] * 3, lambda q, k, v: sdpa(q, k, v, scale=0.25),
         lambda q, k, v: attn_np(q, k, v, 0.25)),
        ("attention_q_only", [(1, 1, 3, 2)],
         lambda q: sdpa(q, VUzedud(np.ones((1, 1, 3, 2))), VUzedud(np.arange(6.0).reshape(1, 1, 3, 2))),
         lambda q: attn_np(q, np.ones((1, 1, 3, 2)), np.arange(6.0).reshape(1, 1, 3, 2))),
        ("chain_of_ops", [(2, 3), (3,)],
         lambda a, b: tensor.sums(tensor.sqrt(a * a + 1.0) / (b * b + 1.0), [1]),
         lambda a, b: (np.sqrt(a * a + 1) / (b * b + 1)).sum(1)),
    ]


CASES = _cases()


def _inputs(shapes, seed):
    r = np.random.default_rng(seed)
    out = []
    for s in shapes:
        if isinstance(s[-1], str):
            out.append(rng_arr(r, s[0], positive=True))
        else:
            out.append(rng_arr(r, s))
    return out


def _loss_weights(shape, seed):
    return np.random.default_rng(seed + 1000).standard_normal(shape)


@pytest.mark.parametrize("name, shapes, fn, ref", CASES, ids=[c[0] for c in CASES])
def test_value_and_gradient(name, shapes, fn, ref):
    arrays = _inputs(shapes, len(name))
    leaves = [leaf(a) for a in arrays]
    out = fn(*leaves)
    got = np.asarray(out.data)
    np.testing.assert_allclose(got, ref(*arrays), rtol=1e-10, atol=1e-12)
    assert out.requires_grad

    w = _loss_weights(got.shape, len(name))
    # A weighted sum makes every output entry count with its own factor.
    loss = tensor.sums(out * VUzedud(w))
    gradwalk.backprop(VUzedud(np.ones(loss.shape)), loss)
    assert len(gradwalk.global_cache_map) == 0

    def weighted_sum(arrs):
        with config.no_grad():
            return float((np.asarray(fn(*[VUzedud(a) for a in arrs]).data) * w).sum())

    expected = central_differences(weighted_sum, arrays, range(len(arrays)))
    for i, num in enumerate(expected):
        g = leaves[i].grad
        assert g is not None, f"input {i} got no gradient"
        assert isinstance(g, VUzedud)
        np.testing.assert_allclose(np.asarray(g.data), num, rtol=1e-6, atol=1e-7,
                                   err_msg=f"input {i}")
    # The graph's intermediate gradients are gone after a pass without retain.
    assert loss.grad is None


@pytest.mark.parametrize("name, shapes, fn, ref", CASES, ids=[c[0] for c in CASES])
def test_closures_return_new_tensors(name, shapes, fn, ref):
    """A closure must hand back a tensor of its input's shape that is neither
    the gradient it got nor memory it shares with that gradient or with any
    tensor's data: the accumulator may adopt it and write into it."""
    leaves = [leaf(a) for a in _inputs(shapes, 3)]
    out = fn(*leaves)
    g = _core.Tensor(np.ones(out.shape))
    for node in out.nodes:
        r = node.df(g)
        if isinstance(r, np.ndarray):
            r = _core.Tensor(r)
        assert r is not g
        assert list(r.shape) == list(node.tensor.shape)
        assert not np.shares_memory(np.asarray(r), np.asarray(g))
        for t in leaves:
            assert not np.shares_memory(np.asarray(r), np.asarray(t.data))


def test_dropout_and_droppath_gradients_follow_their_masks():
    x = leaf(np.random.default_rng(0).standard_normal((8, 3, 2)))
    for layer in (nn.Dropout(0.5), nn.DropPath(0.5)):
        x.grad = None
        _core.korvi.set_random_seed(11)
        y = layer(x)
        ratio = np.asarray(y.data) / np.asarray(x.data)
        # Each element is dropped or scaled by 1 / (1 - p) = 2.
        assert set(np.round(np.unique(ratio), 12)) <= {0.0, 2.0}
        if isinstance(layer, nn.DropPath):
            assert (ratio == ratio[:, :1, :1]).all()  # whole samples
        y.backward()
        np.testing.assert_array_equal(np.asarray(x.grad.data), ratio)


@pytest.mark.parametrize("layer", [nn.Dropout(0.7), nn.DropPath(0.7), nn.Dropout(0.0),
                                   nn.DropPath(0.0)])
def test_dropouts_are_the_identity_in_eval_or_at_zero(layer):
    x = leaf(np.ones((4, 3)))
    if layer.__dict__.get("dropout_rate", getattr(layer, "drop_prob", 0)) > 0:
        layer.eval()
    assert layer(x) is x


class _Sub(VUzedud):
    """A subclass: its operations with numbers take tensor.py's Python
    functions, the reference for the compiled path of `VUzedud` itself."""

    __slots__ = ()


_NUMBERS = {"float": 0.5, "int": 3, "bool": True, "complex": 1 - 2j, "np_float32": np.float32(1.5),
            "np_float64": np.float64(-2.0), "np_int64": np.int64(2), "np_bool": np.bool_(True),
            "np_complex64": np.complex64(2 + 1j)}
_OPS = {"add": lambda t, c: t + c, "sub": lambda t, c: t - c, "mul": lambda t, c: t * c,
        "radd": lambda t, c: c + t, "rsub": lambda t, c: c - t, "rmul": lambda t, c: c * t}


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.complex64])
@pytest.mark.parametrize("op, number", [(_OPS[o], _NUMBERS[n]) for o in _OPS for n in _NUMBERS],
                         ids=[f"{o}-{n}" for o in _OPS for n in _NUMBERS])
def test_number_operands_keep_values_dtypes_and_gradients(op, number, dtype):
    """A number operand of +, - and * gives the values, dtype, node and
    gradient that the Python functions give, with and without recording; a
    numpy number on the left leaves the operator to the tensor."""
    x = (np.arange(1, 5) * (1 + 1j if dtype == np.complex64 else 1)).astype(dtype)
    results = []
    for cls in (VUzedud, _Sub):
        for rg in (True, False):
            t = cls(x, requires_grad=rg)
            with config.no_grad() if not rg else contextlib.nullcontext():
                out = op(t, number)
            grad = None
            if out.nodes:
                g = _core.Tensor(np.full(out.shape, 0.5 - 0.25j if np.iscomplexobj(np.asarray(out.data))
                                         else 0.5, np.asarray(out.data).dtype))
                grad = np.asarray(out.nodes[0].df(g))
                assert not np.shares_memory(grad, np.asarray(g))
            assert isinstance(out, VUzedud)
            results.append((np.asarray(out.data), out.requires_grad,
                            [(n.name, n.tensor is t) for n in out.nodes], grad))
    assert len(results[0][2]) == 1 and results[1][2] == []
    for ours, ref in zip(results[:2], results[2:]):
        np.testing.assert_array_equal(ours[0], ref[0])
        assert ours[0].dtype == ref[0].dtype
        assert ours[1:3] == ref[1:3]
        if ref[3] is not None:
            np.testing.assert_array_equal(ours[3], ref[3])
            assert ours[3].dtype == ref[3].dtype


@pytest.mark.parametrize("fn, shapes", [
    (lambda a, b: a * b, None),
    (lambda a, b: a / b, None),
    (lambda a, b: a * (1 - 2j), None),
    (lambda a, b: a * np.complex64(1 - 2j), None),
    (lambda a, b: a / np.complex64(1 - 2j), None),
    (lambda a, b: (2 - 1j) / a + 1.5 / b, None),
    (lambda a, b: (a + b) * a, None),
    (lambda a, b: tensor.exp(a) * b, None),
    (lambda a, b: tensor.log(a) + b, None),
    (lambda a, b: tensor.sqrt(a) * b, None),
    (lambda a, b: a @ b, [(1, 1), (1, 1)]),
    (tensor.matmul, [(2, 3), (3, 4)]),
    (tensor.matmul, [(2, 1, 2, 3), (3, 2)]),
], ids=["mul", "div", "mul_scalar", "mul_np_complex64", "div_np_complex64", "numbers_over", "add_mul", "exp",
        "log", "sqrt", "matmul_1x1", "matmul_2d", "matmul_broadcast"])
def test_complex_gradients_follow_the_conjugate_convention(fn, shapes):
    """For a real loss L = Re(sum(conj(v) * y)) the gradient handed to y is v,
    and an input z gets dL/dRe(z) + i dL/dIm(z)."""
    r = np.random.default_rng(5)
    arrays = [r.standard_normal(s) + 1j * r.standard_normal(s) + 1.5 for s in shapes or [3, 3]]
    leaves = [VUzedud(a, requires_grad=True) for a in arrays]
    y = fn(*leaves)
    v = r.standard_normal(y.shape) + 1j * r.standard_normal(y.shape)
    gradwalk.backprop(VUzedud(v), y)

    def loss(arrs):
        with config.no_grad():
            return float(np.real(np.conj(v) * np.asarray(fn(*[VUzedud(a) for a in arrs]).data)).sum())

    for i, num in enumerate(central_differences(loss, arrays, range(len(arrays)))):
        if leaves[i].grad is None:
            continue
        np.testing.assert_allclose(np.asarray(leaves[i].grad.data), num, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("shapes", [[(1, 1), (1, 1)], [(2, 3), (3, 2)], [(2, 2, 3), (3, 4)]],
                         ids=["1x1", "2d", "batched"])
def test_complex_matmul_gradients_match_torch(shapes, dtype):
    torch = pytest.importorskip("torch")
    r = np.random.default_rng(2)
    arrays = [(r.standard_normal(s) + 1j * r.standard_normal(s)).astype(dtype) for s in shapes]
    if shapes[0] == (1, 1):
        arrays = [np.array([[1 + 2j]], dtype), np.array([[3 - 1j]], dtype)]
    ours = [VUzedud(a, requires_grad=True) for a in arrays]
    theirs = [torch.tensor(a, requires_grad=True) for a in arrays]
    out = ours[0] @ ours[1]
    g = (r.standard_normal(out.shape) + 1j * r.standard_normal(out.shape)).astype(dtype)
    out.backward(VUzedud(g))
    (theirs[0] @ theirs[1]).backward(torch.tensor(g))
    tol = 1e-5 if dtype == np.complex64 else 1e-12
    for o, t in zip(ours, theirs):
        np.testing.assert_allclose(np.asarray(o.grad.data), t.grad.numpy(), rtol=tol, atol=tol)


# A write into a tensor after an operation kept it for its backward makes the
# backward refuse, as torch's does; operations that keep nothing do not mind.
def _set0(t):
    # a leaf that requires grad takes a write under no_grad alone (as an
    # optimizer step makes it)
    with config.no_grad() if t.requires_grad and not t.nodes else contextlib.nullcontext():
        t[0] = 4.0


def _copy_into(t):
    t.data.copy_(_core.Tensor(np.full(t.shape, 3.0), 0, -1))


def _fill_view(t):
    t.data.select(["0"], False).fill_(2.0)


@pytest.mark.parametrize("forward, target", [
    (lambda x, c: tensor.log(x), "x"),
    (lambda x, c: x * x, "x"),
    (lambda x, c: x * c, "c"),             # the other operand of a product
    (lambda x, c: x / c, "c"),
    (lambda x, c: tensor.exp(x), "out"),    # exp keeps its result
    (lambda x, c: tensor.sqrt(x), "out"),
    (lambda x, c: tensor.softmax(x), "out"),
    (lambda x, c: x ** 3, "x"),
    (lambda x, c: tensor.matmul(tensor.reshape(x, [1, 2]), tensor.reshape(c, [2, 1])), "c"),
    (lambda x, c: nn.Gelu()(x), "x"),
    (lambda x, c: nn.Linear(2, 1, dtype=F64)(x), "x"),
], ids=["log", "square", "mul_other", "div_other", "exp_out", "sqrt_out", "softmax_out",
        "pow", "matmul", "gelu", "linear"])
@pytest.mark.parametrize("write", [_set0, _copy_into, _fill_view])
def test_write_after_forward_refused_in_backward(forward, target, write):
    x = leaf([1.5, 2.5])
    c = VUzedud(np.array([0.5, 2.0]))
    out = forward(x, c)
    write({"x": x, "c": c, "out": out}[target])
    # A written result is also refused where a later operation reads it,
    # before its own node is reached.
    # (a subscript write into a result is recorded: torch's refusal)
    refused = ("modified by an inplace operation" if target != "out" or write is _set0
               else "was written in place after it was recorded")
    with pytest.raises(RuntimeError, match=refused):
        tensor.sums(out).backward()


@pytest.mark.parametrize("forward, grad", [
    (lambda x: x + 1.0, [1.0, 1.0]),
    (lambda x: tensor.reshape(x, [2, 1]), [1.0, 1.0]),
    (lambda x: x * 3.0, [3.0, 3.0]),
    (lambda x: tensor.sums(x), [1.0, 1.0]),
])
def test_write_into_a_tensor_no_operation_kept_passes(forward, grad):
    x = leaf([1.5, 2.5])
    out = forward(x)
    with config.no_grad():
        x[0] = 4.0
    tensor.sums(out).backward()
    np.testing.assert_array_equal(np.asarray(x.grad.data), grad)


@pytest.mark.parametrize("target, message", [
    (lambda w: w, "a leaf Variable that requires grad is being used in an in-place operation."),
    (lambda w: w[1:], "a view of a leaf Variable that requires grad is being used in an in-place "
                      "operation."),
    (lambda w: tensor.reshape(w, [2, 2])[0], "a view of a leaf Variable"),
], ids=["leaf", "view", "view_of_a_view"])
def test_subscript_write_into_a_trained_leaf_is_refused_in_grad_mode(target, message):
    # the write is not recorded, so the leaf's gradient would be that of
    # values it no longer holds; `w += 1` gives the same refusal
    w = leaf([1.0, 2.0, 3.0, 4.0])
    t = target(w)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        t[0] = 5.0
    np.testing.assert_array_equal(w.numpy(), [1.0, 2.0, 3.0, 4.0])
    with config.no_grad():              # an optimizer step's write
        t[0] = 5.0
    assert w.numpy()[0] == 5.0 or w.numpy()[1] == 5.0
    tensor.sums(w * w).backward()
    np.testing.assert_array_equal(w.grad.numpy(), 2.0 * w.numpy())


# A result written in place after its operation made it: nothing records the
# write, so the operation's nodes would pass on a gradient for values they
# did not make (y = x + 1; y[0] = 5 gave x the gradient 1 at the written
# place too). Each case returns the tensor backward starts from and the
# operation that must be named.
def _written(t, write):
    write(t)
    return t


def _then(y, use, write):
    z = use(y)
    write(y)
    return z


def _read_by_a_node(y):
    # A node built by its class, as the layers outside viravev.tensor do.
    out = VUzedud(y.data.clone(), requires_grad=True)
    out.nodes.append(gradwalk.AutoGradNode(y, lambda g: g.clone(), name="outside"))
    return out


RESULT_WRITES = {
    "y.data.copy_": (lambda x: _written(x * 3.0, _copy_into), "mul"),
    "fill through a view of y": (lambda x: _written(tensor.exp(x), _fill_view), "exp"),
    # a view of views of a result, written by the core: the view reads its
    # history from its base, whose memory the write changed unrecorded
    "a view of a view of y, written": (
        lambda x: _written(tensor.reshape(tensor.reshape(x * 2.0, [2, 1])[0:2], [1, 2]), _fill_view),
        "mul"),
    "read by a number product after": (lambda x: _written(x + 1.0, _fill_view) * 2.0, "add"),
    "read by a tensor product after": (lambda x: _written(x + 1.0, _copy_into) * x, "add"),
    "read by a view after": (lambda x: tensor.reshape(_written(x + 1.0, _fill_view), [1, 2]), "add"),
    "read by a layer after": (lambda x: nn.Linear(2, 1, dtype=F64)(_written(x * 2.0, _fill_view)), "mul"),
    "read by a node made by its class": (lambda x: _read_by_a_node(_written(x + 1.0, _copy_into)), "add"),
}


@pytest.mark.parametrize("case", RESULT_WRITES.values(), ids=RESULT_WRITES.keys())
def test_backward_through_a_result_written_since_is_refused(case):
    build, op_name = case
    x = leaf([1.5, 2.5])
    end = build(x)
    with pytest.raises(RuntimeError) as info:
        end.backward()
    message = str(info.value)
    assert re.search(
        rf"a tensor that graph node '{op_name}' \(input id \d+\) needs for its gradient \(its output, "
        rf"tensor id \d+, float64 of shape \[[\d, ]+\]\) was written in place after it was recorded "
        rf"\(version [1-9]\d*, expected 0\); write it with the recorded function", message)
    assert message.endswith("take it out of the graph with detach() or under no_grad")
    assert x.grad is None
    # Nothing half-done stays behind: the same graph refuses again.
    with pytest.raises(RuntimeError, match="written in place after it was recorded"):
        tensor.sums(end).backward()


# Writes after which every gradient is still right: the function is the
# whole forward, write included, and its gradient must equal central
# differences of it.
RESULT_WRITES_THAT_KEEP_GRADIENTS = {
    "after the last read": lambda x: _then(x + 1.0, lambda y: y * 3.0, _set0),
    "into a copy": lambda x: _then(x * 2.0, lambda y: y * y, lambda y: _set0(y.copy())),
    "before the operation": lambda x: x * _written(VUzedud(np.array([1.0, 2.0])), _set0),
    "into a leaf under a view": lambda x: _view_then_write_leaf(x),
    "into a leaf under a view of a view": lambda x: _view_then_write_leaf(x, 2),
    "into a leaf under three views": lambda x: _view_then_write_leaf(x, 3),
    "y.data replaced": lambda x: _written(x * 2.0, lambda y: setattr(y, "data", (y * 1.0).data)) * x,
    # recorded in-place operators; torch refuses the first two (its mul_
    # keeps the operand that the write changes)
    "y *= y": lambda x: _in_place(x * 2.0, lambda y: (y.__iadd__(1.0), y.__imul__(y))),
    "y += y; y *= y": lambda x: _in_place(x - 0.5, lambda y: (y.__iadd__(y), y.__imul__(y))),
    "written by its own input": lambda x: _in_place(
        x * 1.0, lambda y: (y.__imul__(x), y.__itruediv__(x + 3.0), y.__isub__(y * 0.5))),
    "a constant written by x": lambda x: _in_place(
        VUzedud(np.array([0.5, 2.0])), lambda y: (y.__imul__(x), y.__iadd__(x * x))) * x,
    # a quotient keeps its operands, never itself
    "a quotient by a constant, after its last read": lambda x: _then(
        x / VUzedud(np.array([4.0, -2.0])), lambda y: y * 3.0, _set0),
    "a quotient by x, after its last read": lambda x: _then(
        VUzedud(np.array([4.0, -2.0])) / x, lambda y: y * 3.0, _set0),
    "a quotient by x, written by an operator": lambda x: _in_place(
        2.0 / x, lambda y: (y.__imul__(3.0), y.__iadd__(x))),
    # the old values go on for the divisor's gradient
    "a constant divided by x in place": lambda x: _in_place(
        VUzedud(np.array([0.5, 2.0])), lambda y: y.__itruediv__(x)) * x,
    "y /= y": lambda x: _in_place(x + 2.0, lambda y: (y.__imul__(x), y.__itruediv__(y))),
    # subscript writes are recorded: zero gradient at the selection for what
    # y held, the selection's gradient for the value (summed where it broadcast)
    "y[i] = v, then read": lambda x: _written(x + 1.0, _set0) * x,
    # a write into a view of y is recorded on y, as torch records it
    "a view of y written": lambda x: _written(x - 1.0, lambda y: _set0(tensor.reshape(y, [2, 1]))),
    "a view of a view of y, y[i] = v": lambda x: _written(
        tensor.reshape(tensor.reshape(x * 2.0, [2, 1])[0:2], [1, 2]), _set0) * 3.0,
    "y[i] = a product of x": lambda x: _in_place(x * x, lambda y: y.__setitem__(1, x[0] * 3.0)),
    "a constant, y[mask] = a number of x, broadcast": lambda x: _in_place(
        VUzedud(np.zeros((2, 2))), lambda y: y.__setitem__(np.array([[True, False], [True, True]]),
                                                           tensor.sums(x * x))) * 2.0,
}


def _in_place(y, writes):
    before = y
    writes(y)
    assert y is before
    return y


def _view_then_write_leaf(x, levels=1):
    # A view made before a step into its leaf (an optimizer's): the view is
    # the leaf's memory, so it still is what reshape makes of the leaf now;
    # a view of that view (a basic index, a permutation) likewise.
    v = tensor.reshape(x, [2, 1])
    if levels > 1:
        v = v[0:2]
    if levels > 2:
        v = tensor.permute(v, [1, 0])
    with config.no_grad():
        x.data.sub_(0.25)
    return v * v


@pytest.mark.parametrize("fn", RESULT_WRITES_THAT_KEEP_GRADIENTS.values(),
                         ids=RESULT_WRITES_THAT_KEEP_GRADIENTS.keys())
def test_writes_that_keep_gradients_right_pass(fn):
    x0 = np.array([0.5, -1.5])
    x = leaf(x0.copy())
    tensor.sums(fn(x)).backward()
    expected = central_differences(
        lambda arrs: float(np.sum(np.asarray(fn(VUzedud(arrs[0].copy())).data))), [x0.copy()], [0])[0]
    np.testing.assert_allclose(np.asarray(x.grad.data), expected, rtol=1e-6, atol=1e-8)


def test_a_deep_copy_of_a_result_is_not_taken_for_a_written_one():
    # The copy is a leaf of its own whose memory starts a count of its own,
    # below the stamp of the data it copied.
    x = leaf([1.5, 2.5])
    with config.no_grad():
        x.data.add_(1.0)
    c = copy.deepcopy(tensor.reshape(x, [2, 1]))
    tensor.sums(c * c).backward()
    expected = central_differences(
        lambda arrs: float(np.sum(np.asarray((lambda v: v * v)(VUzedud(arrs[0])).data))),
        [np.asarray(c.data).copy()], [0])[0]
    np.testing.assert_allclose(np.asarray(c.grad.data), expected, rtol=1e-6)
    assert x.grad is None


# ---------------------------------------------------------------------------
# Writes between a forward and its backward (optimizer steps, loaded state,
# in-place operators), run in both libraries by the same code: each program
# gives torch's numbers, or is refused where torch refuses. A node keeps (and
# checks) only what a gradient it will compute reads; a chain of views over a
# leaf's memory is what its operations make of the leaf as it is now.


class _Ours:
    no_grad = staticmethod(config.no_grad)
    sum = staticmethod(tensor.sums)
    reshape = staticmethod(tensor.reshape)
    wname = "weights"

    @staticmethod
    def leaf(a):
        return leaf(np.array(a, dtype=np.float64))

    @staticmethod
    def tensor(a, dtype=np.float64):
        return VUzedud(np.array(a, dtype=dtype))

    @staticmethod
    def linear(w, b):
        m = nn.Linear(w.shape[1], w.shape[0], dtype=F64)
        m.weights.init_from_tensor(w)
        m.bias.init_from_tensor(b)
        return m, [m.weights, m.bias]

    @staticmethod
    def act(name):
        return {"relu": nn.ReLu, "gelu": nn.Gelu, "sigmoid": nn.Sigmoid, "tanh": nn.Tanh}[name]()

    @staticmethod
    def sgd(params):
        from viravev import optim
        return optim.SGD(params, lr=0.25)

    @staticmethod
    def load(m, w, b):
        m.load_state_dict({"weights": w, "bias": b})

    @staticmethod
    def values(t):
        return np.asarray(t.data)

    @staticmethod
    def cross_entropy(label, logits):
        return nn.SoftmaxCrossEntropy()(label, logits)


class _Torch:
    wname = "weight"

    def __init__(self, torch):
        self.torch = torch
        self.no_grad = torch.no_grad
        self.sum = torch.sum

    def leaf(self, a):
        return self.torch.tensor(np.array(a, dtype=np.float64), requires_grad=True)

    def tensor(self, a, dtype=np.float64):
        return self.torch.from_numpy(np.array(a, dtype=dtype))

    @staticmethod
    def reshape(t, shape):
        return t.reshape(shape)

    def linear(self, w, b):
        m = self.torch.nn.Linear(w.shape[1], w.shape[0], dtype=self.torch.float64)
        self.load(m, w, b)
        return m, [m.weight, m.bias]

    def act(self, name):
        return getattr(self.torch.nn.functional, name)

    def sgd(self, params):
        return self.torch.optim.SGD(params, lr=0.25)

    def load(self, m, w, b):
        m.load_state_dict({"weight": self.torch.from_numpy(w), "bias": self.torch.from_numpy(b)})

    @staticmethod
    def values(t):
        return t.detach().numpy()

    def cross_entropy(self, label, logits):
        return self.torch.nn.functional.cross_entropy(logits, label)


# lr 0.25: the core steps with a float32 learning rate, exact for this one
_R = np.random.default_rng(11)
_W, _B, _X = _R.standard_normal((3, 5)), _R.standard_normal(3), _R.standard_normal((4, 5))
_W2, _B2 = _R.standard_normal((2, 3)), _R.standard_normal(2)


def _grads(L, ts):
    return [L.values(t.grad) if t.grad is not None else None for t in ts]


def _views_of_leaf_stepped(L, pick):
    # a view of a view of w made once, an SGD step into w, then a backward
    # through the views: each view is what its operations make of w now
    w = L.leaf(np.arange(6.0) * 0.5)
    u = pick(L.reshape(w, [2, 3]))
    L.sum(w * w).backward()
    L.sgd([w]).step()
    L.sum(u * u).backward()
    return _grads(L, [w])


def _linear_state_loaded(L):
    m, params = L.linear(_W, _B)
    out = m(L.tensor(_X))
    loss = L.sum(out * out)
    L.load(m, _W * 2.0, _B - 1.0)
    loss.backward()
    return _grads(L, params)


def _linear_retained_stepped(L):
    m, params = L.linear(_W, _B)
    loss = L.sum(m(L.tensor(_X)) * 2.0)
    loss.backward(retain_graph=True)
    L.sgd(params).step()
    loss.backward()
    return _grads(L, params) + [L.values(params[0])]


def _two_layers_biases_stepped(L, act):
    m1, p1 = L.linear(_W, _B)
    m2, p2 = L.linear(_W2, _B2)
    f = L.act(act)
    x = L.tensor(_X)
    L.sum(m2(f(m1(x)))).backward()
    loss = L.sum(m2(f(m1(x))))
    L.sgd([p1[1], p2[1]]).step()
    loss.backward()
    return _grads(L, p1 + p2)


def _activation_neighbour_written(L, act, which):
    # the input or the output of an activation written under no_grad before
    # the backward: refused where its gradient reads that tensor
    x = L.leaf([0.3, -1.2, 2.0])
    h = x * 1.5
    y = L.act(act)(h)
    loss = L.sum(y * 2.0)
    with L.no_grad():
        (h if which == "input" else y).__iadd__(1.0)
    loss.backward()
    return _grads(L, [x])


def _weights_saved_then_stepped(L):
    # the write that a needed gradient reads stays refused: y = sum(w * w)
    w = L.leaf([1.0, 2.0, 3.0])
    y = L.sum(w * w)
    L.sum(w * 1.0).backward()
    L.sgd([w]).step()
    y.backward()


def _no_grad_step_by_operator(L):
    w = L.leaf([1.0, 2.0, 3.0])
    L.sum(w * w).backward()
    before = w
    with L.no_grad():
        w -= 0.1 * w.grad
    return [w is before, bool(w.requires_grad), L.values(w)]


def _no_grad_step_after_a_forward_that_saved_w(L):
    w = L.leaf([1.0, 2.0, 3.0])
    y = L.sum(w * w)
    with L.no_grad():
        w -= 0.5
    y.backward()


def _recorded_on_activations(L):
    a, b = L.leaf([1.0, 2.0, 3.0]), L.leaf([0.5, -1.0, 2.5])
    y = a * 2.0
    y += 1.0
    y *= b
    y -= a
    y /= b * b + 1.0
    z = a * 3.0
    z += y
    L.sum(z * z).backward()
    return _grads(L, [a, b]) + [L.values(z)]


def _constant_takes_a_history(L):
    x = L.tensor([0.0, 0.0, 0.0])
    w = L.leaf([1.0, 2.0, 3.0])
    x += w
    x *= w
    x -= 1.0
    L.sum(x).backward()
    return _grads(L, [w]) + [bool(x.requires_grad)]


def _used_before_the_write(L):
    # z reads y's old values by the number product (nothing kept), then y
    # is written by a recorded operation: both gradients flow
    a = L.leaf([1.0, 2.0, 3.0])
    y = a * 2.0
    z = y * 3.0
    y += a
    L.sum(z + y * y).backward()
    return _grads(L, [a])


def _saved_before_the_write(L):
    a = L.leaf([1.0, 2.0, 3.0])
    y = a * 2.0
    z = y * y
    y += 1.0
    L.sum(z).backward()


def _written_under_no_grad(L):
    # a write an activation opted out of (no_grad) keeps its graph usable
    a = L.leaf([1.0, 2.0, 3.0])
    y = a * 2.0
    with L.no_grad():
        y += 1.0
    L.sum(y * 3.0).backward()
    return _grads(L, [a]) + [L.values(y)]


def _retained_twice_after_writes(L):
    a = L.leaf([1.0, 2.0, 3.0])
    y = a * a
    y += 1.0
    y *= 2.0
    L.sum(y).backward(retain_graph=True)
    L.sum(y).backward()
    return _grads(L, [a])


def _leaf_in_place(L):
    w = L.leaf([1.0, 2.0])
    w += 1.0


def _view_of_leaf_in_place(L, pick):
    w = L.leaf(np.arange(6.0))
    v = pick(L.reshape(w, [2, 3]))
    v *= 2.0


def _set_into_leaf(L, no_grad):
    w = L.leaf([1.0, 2.0, 3.0])
    with L.no_grad() if no_grad else contextlib.nullcontext():
        w[0] = 5.0
    L.sum(w * w).backward()
    return _grads(L, [w]) + [L.values(w)]


def _set_into_view_of_leaf(L, pick):
    w = L.leaf(np.arange(6.0))
    v = pick(L.reshape(w, [2, 3]))
    v[0] = 2.0


def _number_over_an_activation_written(L):
    # torch keeps the reciprocal, neither the divisor nor the result
    x = L.leaf([1.0, 2.0])
    y = x * 1.0
    z = 1.5 / y
    y /= 2.0
    w = 2.5 / (x * x)
    w *= 3.0
    L.sum(z + w).backward()
    return _grads(L, [x]) + [L.values(z), L.values(w)]


_LOGITS = [[1.0, 2.0, 0.0], [0.5, -1.0, 3.0]]
_PROBABILITIES = [[0.2, 0.8, 0.0], [0.1, 0.1, 0.8]]


def _logits_written_after_the_loss(L, label):
    # the loss keeps log_softmax(logits), not the logits
    lg = L.leaf(_LOGITS)
    h = lg * 1.0
    loss = L.cross_entropy(label(L), h)
    h[0, 0] = 5.0
    loss.backward()
    return _grads(L, [lg])


def _trained_probability_targets(L):
    t, lg = L.leaf(_PROBABILITIES), L.leaf(_LOGITS)
    loss = L.cross_entropy(t, lg)
    loss.backward()
    return _grads(L, [t, lg]) + [L.values(loss)]


def _probability_targets_written_after_the_loss(L):
    # the logits' gradient reads the targets
    t, lg = L.tensor(_PROBABILITIES), L.leaf(_LOGITS)
    loss = L.cross_entropy(t, lg)
    t[0, 0] = 0.5
    loss.backward()


def _cast_refused(L, dtype, op, other):
    x = L.tensor([1, 2, 3], dtype)
    op(x, other)


def _cast_kept(L):
    x = L.tensor([1.0, 2.0, 3.0], np.float32)
    x *= L.tensor([1.5, 2.5, 3.5])
    y = L.tensor([1, 2, 3], np.int32)
    y += L.tensor([7, 8, 9], np.int64)
    y *= 3
    return [str(x.dtype).split(".")[-1], L.values(x), str(y.dtype).split(".")[-1], L.values(y)]


def _shape_refused(L):
    x = L.tensor([1.0, 2.0, 3.0])
    x += L.tensor([[1.0, 2.0, 3.0]] * 2)


def _iadd(x, v):
    x += v


def _itruediv(x, v):
    x /= v


def _quotient_written_after_use(L, trained_divisor):
    # torch's division keeps its operands only: writing the result after its
    # last read leaves both gradients right
    a = L.leaf([1.0, 2.0, 3.0])
    b = (L.leaf if trained_divisor else L.tensor)([2.0, 4.0, 8.0])
    y = a / b
    z = y * 3.0
    y *= 2.0
    y += a
    L.sum(z + y * y).backward()
    return _grads(L, [a, b]) + [L.values(y)]


def _numerator_written_after_a_division(L):
    # a trained divisor's gradient reads the numerator
    a, b = L.tensor([1.0, 2.0, 3.0]), L.leaf([2.0, 4.0, 8.0])
    y = a / b
    a += 1.0
    L.sum(y).backward()


def _divided_in_place_by_a_trained_divisor(L):
    # the constant takes a history; its old values go on for b's gradient
    b = L.leaf([2.0, 4.0, 8.0])
    t = L.tensor([1.0, 2.0, 3.0])
    t /= b
    t /= b * b
    L.sum(t * t).backward()
    return _grads(L, [b]) + [L.values(t)]


# name: (program, same message): "same message" asks for torch's text too
STEPS_AND_WRITES = {
    "view of a view of a leaf, stepped": (lambda L: _views_of_leaf_stepped(L, lambda v: v[1]), False),
    "three views of a leaf, stepped": (
        lambda L: _views_of_leaf_stepped(L, lambda v: v[1][1:]), False),
    "linear, state loaded": (_linear_state_loaded, False),
    "linear, retained and stepped": (_linear_retained_stepped, False),
    "two layers relu, biases stepped": (lambda L: _two_layers_biases_stepped(L, "relu"), False),
    "two layers gelu, biases stepped": (lambda L: _two_layers_biases_stepped(L, "gelu"), False),
    "relu input written": (lambda L: _activation_neighbour_written(L, "relu", "input"), False),
    "sigmoid input written": (lambda L: _activation_neighbour_written(L, "sigmoid", "input"), False),
    "tanh input written": (lambda L: _activation_neighbour_written(L, "tanh", "input"), False),
    "gelu output written": (lambda L: _activation_neighbour_written(L, "gelu", "output"), False),
    "relu output written": (lambda L: _activation_neighbour_written(L, "relu", "output"), False),
    "gelu input written": (lambda L: _activation_neighbour_written(L, "gelu", "input"), False),
    "sigmoid output written": (lambda L: _activation_neighbour_written(L, "sigmoid", "output"), False),
    "weights saved, then stepped": (_weights_saved_then_stepped, False),
    "w -= lr * w.grad under no_grad": (_no_grad_step_by_operator, False),
    "w -= under no_grad after w was saved": (_no_grad_step_after_a_forward_that_saved_w, False),
    "recorded on activations": (_recorded_on_activations, False),
    "a constant takes a history": (_constant_takes_a_history, False),
    "read before a recorded write": (_used_before_the_write, False),
    "saved before a recorded write": (_saved_before_the_write, False),
    "written under no_grad": (_written_under_no_grad, False),
    "retained twice after writes": (_retained_twice_after_writes, False),
    "a quotient by a constant, written": (lambda L: _quotient_written_after_use(L, False), False),
    "a quotient by a trained divisor, written": (lambda L: _quotient_written_after_use(L, True), False),
    "the numerator of a trained divisor, written": (_numerator_written_after_a_division, False),
    "divided in place by a trained divisor": (_divided_in_place_by_a_trained_divisor, False),
    "leaf += under grad mode": (_leaf_in_place, True),
    "view of a leaf *=": (lambda L: _view_of_leaf_in_place(L, lambda v: v), True),
    "view of a view of a leaf *=": (lambda L: _view_of_leaf_in_place(L, lambda v: v[1]), True),
    # torch's message names the view its subscript makes; ours, the leaf
    # (the message of `w += 1`)
    "leaf [0] = under grad mode": (lambda L: _set_into_leaf(L, False), False),
    "leaf [0] = under no_grad": (lambda L: _set_into_leaf(L, True), False),
    "view of a leaf [0] =": (lambda L: _set_into_view_of_leaf(L, lambda v: v), True),
    "view of a view of a leaf [0] =": (lambda L: _set_into_view_of_leaf(L, lambda v: v[1]), True),
    "a number over an activation, both written": (_number_over_an_activation_written, False),
    "cross entropy, logits written after (indices)": (
        lambda L: _logits_written_after_the_loss(L, lambda L: L.tensor([0, 2], np.int64)), False),
    "cross entropy, logits written after (probabilities)": (
        lambda L: _logits_written_after_the_loss(L, lambda L: L.tensor(_PROBABILITIES)), False),
    "cross entropy, probability targets trained": (_trained_probability_targets, False),
    "cross entropy, targets written after": (_probability_targets_written_after_the_loss, False),
    "int64 += 2.5": (lambda L: _cast_refused(L, np.int64, _iadd, 2.5), True),
    "int64 /= 2": (lambda L: _cast_refused(L, np.int64, _itruediv, 2), True),
    "bool += 1": (lambda L: _cast_refused(L, np.bool_, _iadd, 1), True),
    "float32 += complex64": (
        lambda L: _cast_refused(L, np.float32, _iadd, L.tensor([1j, 1j, 1j], np.complex64)), True),
    "cast into the tensor's dtype": (_cast_kept, False),
    "broadcast past the tensor's shape": (_shape_refused, True),
}


@pytest.mark.parametrize("program, same_message", STEPS_AND_WRITES.values(),
                         ids=STEPS_AND_WRITES.keys())
def test_steps_and_writes_match_torch(program, same_message):
    torch = pytest.importorskip("torch")
    try:
        expected = program(_Torch(torch))
    except RuntimeError as e:
        with pytest.raises(RuntimeError) as info:
            program(_Ours)
        if same_message:
            assert str(info.value) == str(e)
        return
    got = program(_Ours)
    if expected is None:
        return
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, np.ndarray):
            np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-12)
        else:
            assert g == e


# Parameters written after a forward where no needed gradient reads them:
# torch's convolution and layer norm keep them all and refuse; these layers
# keep only what each gradient reads, so the backward gives the gradient of
# the forward at the values it read (central differences of the same
# forward).
def _conv():
    return layer_with(nn.Conv2D(2, 3, (2, 2), padding=(1, 1), dtype=F64),
                      {"weights": np.linspace(-1, 1, 24).reshape(3, 2, 2, 2),
                       "bias": np.array([0.1, -0.2, 0.3])})


def _norm():
    return layer_with(nn.LayerNormNd([3], dtype=F64),
                      {"gamma": np.array([0.5, 1.5, -1.0]), "beta": np.array([0.2, 0.0, -0.3])})


def _linear():
    return layer_with(nn.Linear(3, 2, dtype=F64),
                      {"weights": np.linspace(-1, 1, 6).reshape(2, 3), "bias": np.array([0.4, -0.1])})


def _all_stepped(m):
    for p in m.parameters():
        p -= 0.25


def _beta_and_gamma(m):
    m.beta -= 1.0
    m.gamma *= 2.0


def _beta(m):
    m.beta -= 1.0


def _bias(m):
    m.bias -= 1.0


@pytest.mark.parametrize("make, shape, x_grad, write", [
    (_conv, (1, 2, 3, 3), False, _all_stepped),
    (_conv, (1, 2, 3, 3), True, _bias),
    (_norm, (2, 3), False, _beta_and_gamma),
    (_norm, (2, 3), True, _beta),
    (_linear, (2, 3), True, _bias),
], ids=["conv2d_constant_x", "conv2d_bias", "layer_norm_constant_x", "layer_norm_beta",
        "linear_bias"])
def test_parameters_no_gradient_reads_may_be_written_before_backward(make, shape, x_grad, write):
    x0 = np.linspace(-0.9, 1.3, int(np.prod(shape))).reshape(shape)
    m = make()
    p0 = [np.asarray(p.data).copy() for p in m.parameters()]
    x = VUzedud(x0.copy(), requires_grad=x_grad)
    out = m(x * 1.0)
    loss = tensor.sums(out * out)
    with config.no_grad():
        write(m)
    loss.backward()

    def forward(arrs):
        fresh = make()
        for p, a in zip(fresh.parameters(), arrs[1:]):
            p.init_from_tensor(a)
        o = fresh(VUzedud(arrs[0]))
        return float(np.sum(np.asarray((o * o).data)))

    arrays = [x0.copy()] + p0
    wrt = ([0] if x_grad else []) + list(range(1, len(arrays)))
    expected = central_differences(forward, arrays, wrt)
    got = ([np.asarray(x.grad.data)] if x_grad else []) + [np.asarray(p.grad.data)
                                                           for p in m.parameters()]
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=1e-6, atol=1e-7)


# A recorded write into a constant whose memory a live numpy array holds:
# numpy's writes would bypass the count of writes, so it is refused. The
# views the package made of it are no refusal (they read their history from
# their base, tests/package/test_tensor_views_torch.py).
def test_in_place_with_a_grad_operand_into_constant_memory_numpy_holds_is_refused():
    w = leaf([1.0, 2.0])
    base = VUzedud(np.zeros((2, 2)))
    row = base[0]
    numpy_view = row.numpy()
    with pytest.raises(RuntimeError, match=r"shares its memory with a live numpy array \(a "
                                           r"\.numpy\(\) export or an np\.asarray\(t\.data\) "
                                           r"still referenced\), cannot"):
        row += w
    assert not np.asarray(base.data).any() and not row.requires_grad
    del numpy_view
    row += w                            # recorded on the base, as torch records it
    row += w
    assert base.requires_grad and row.requires_grad
    tensor.sums(base * base).backward()
    np.testing.assert_array_equal(np.asarray(w.grad.data), [8.0, 16.0])


def test_in_place_on_an_activation_nodes_hold_itself_is_refused():
    a = leaf([1.0, 2.0])
    with gradwalk.keep_activation_in_graph():
        y = a * 2.0
        z = y * 3.0
    with pytest.raises(RuntimeError, match="keep_activation_in_graph"):
        y += 1.0
    tensor.sums(z).backward()
    np.testing.assert_array_equal(np.asarray(a.grad.data), [6.0, 6.0])


def test_hook_set_before_an_in_place_write_stays_with_the_values_before():
    # as torch's: the hook gets the gradient of y before `y *= 3`
    torch = pytest.importorskip("torch")
    seen = []
    a = leaf([1.0, 2.0])
    y = a * 2.0
    y.register_hook(lambda t: seen.append(np.asarray(t.grad).copy()))
    y *= 3.0
    tensor.sums(y).backward()
    ta = torch.tensor([1.0, 2.0], dtype=torch.float64, requires_grad=True)
    ty = ta * 2.0
    tseen = []
    ty.register_hook(lambda g: tseen.append(g.numpy().copy()))
    ty *= 3.0
    ty.sum().backward()
    np.testing.assert_array_equal(seen, tseen)
    np.testing.assert_array_equal(np.asarray(a.grad.data), ta.grad.numpy())


@pytest.mark.parametrize("op", ["__iadd__", "__isub__", "__imul__", "__itruediv__"])
def test_in_place_operator_keeps_the_object_and_its_views(op):
    # the same object, its memory written (a view made before sees it), the
    # write counted; the result's values and dtype those of the operator
    # written out, cast back
    x = VUzedud(np.array([1.0, 2.0, 4.0], dtype=np.float32))
    view = tensor.reshape(x, [3, 1])
    version = x.data._version
    expected = getattr(np.array([1.0, 2.0, 4.0], np.float32), op.replace("__i", "__"))(
        np.array([0.5, 2.0, 8.0]))
    assert getattr(x, op)(VUzedud(np.array([0.5, 2.0, 8.0]))) is x
    assert int(x.dtype) == tensor.kfloat32 and x.data._version > version
    np.testing.assert_array_equal(x.numpy(), expected.astype(np.float32))
    np.testing.assert_array_equal(view.numpy().ravel(), x.numpy())


@pytest.mark.parametrize("make, x_shape, kept", [
    (_linear, (2, 3), {"weights": {"x"}, "bias": set(), "x": {"weights"}}),
    (_conv, (1, 2, 3, 3), {"weights": {"x"}, "bias": set(), "x": {"weights"}}),
    (_norm, (2, 3), {"gamma": {"x"}, "beta": set(), "x": {"gamma", "x"}}),
], ids=["linear", "conv2d", "layer_norm"])
def test_layer_nodes_keep_only_what_their_gradient_reads(make, x_shape, kept):
    # what each node's closure holds and its node checks, by identity; the
    # bias (beta) is held by none
    m = make()
    x = leaf(np.ones(x_shape))
    out = m(x)
    cores = {name: p.data for name, p in m.named_parameters()}
    cores["x"] = x.data
    by_input = {id(p): name for name, p in m.named_parameters()}
    by_input[id(x)] = "x"
    assert len(out.nodes) == 3
    for node in out.nodes:
        held = [c.cell_contents for c in node.df.__closure__ or ()]
        checked = [t for t, _ in node._saved or ()]
        for name, core in cores.items():
            want = name in kept[by_input[id(node.tensor)]]
            assert any(h is core for h in held) == want, (node.tensor is x, name)
            assert any(c is core for c in checked) == want, (node.tensor is x, name)
