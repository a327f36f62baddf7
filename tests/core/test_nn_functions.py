"""The neural-network functions of _core.korvi.autograd (convolution, pooling,
normalisation, embedding, linear, interpolation, pixel shuffle, losses and the
fused LSTM cell): rows in the shared row format (forward against
torch.nn.functional, gradients against central differences of the core's own
forward, double backward), then the binding rules, checked geometries, a
fuzz of geometries and a small network trained against torch."""
import numpy as np
import pytest

import gradcheck
from oprows import Op, ag, registered, row_tests

torch = pytest.importorskip("torch")
F = torch.nn.functional


def _core():
    from viravev import _core

    return _core


def _t(a):
    return gradcheck.tensor(a)


def none():
    """An absent tensor argument (bias, affine parameters, running statistics)."""
    return _core().Tensor()


def _unrolled(x, w, b, linear, tanh, steps=4):
    """A recurrence with one weight and bias in every step."""
    for _ in range(steps):
        x = tanh(linear(x, w, b))
    return x


def tref(f):
    """A torch reference on the numpy inputs, back to numpy."""

    def ref(*arrays):
        out = f(*[torch.from_numpy(np.ascontiguousarray(a)) for a in arrays])
        return out.detach().numpy()

    return ref


def _pad_same(x, value=0.0):
    # "same" with stride 2 on 5 x 6: rows 1 before, 1 after; columns 0 before, 1 after
    return F.pad(x, (0, 1, 1, 1), value=value)


_IDX = np.array([[1, 4, 1], [0, 2, 4]])
_CLASSES = np.array([2, 0, 3])
_PROBS = np.array([[0.1, 0.2, 0.3, 0.4], [0.0, 1.0, 0.0, 0.0], [0.25, 0.25, 0.25, 0.25]])
_RM, _RV = np.array([0.1, -0.2, 0.3]), np.array([0.5, 1.5, 2.0])


def _lstm_ref(ig, hg, cx, bi, bh):
    gates = ig + hg + bi + bh
    i, f, g, o = gates.chunk(4, 1)
    cy = torch.sigmoid(f) * cx + torch.sigmoid(i) * torch.tanh(g)
    return torch.cat([torch.sigmoid(o) * torch.tanh(cy), cy], 1)


NN_OPS = [
    # convolutions
    Op("conv1d", lambda x, w, b: ag.conv1d(x, w, b, 6, [3], [2], [1], 2, [1]), [(2, 4, 7), (6, 2, 3), (6,)],
       tref(lambda x, w, b: F.conv1d(x, w, b, stride=2, padding=1, groups=2))),
    Op("conv1d_same_dilated", lambda x, w: ag.conv1d(x, w, none(), 3, [], [1], "same", 1, [2]), [(1, 2, 8), (3, 2, 3)],
       tref(lambda x, w: F.conv1d(x, w, padding="same", dilation=2))),
    Op("conv2d_groups_dilation", lambda x, w, b: ag.conv2d(x, w, b, 4, [2, 3], [2, 1], [1, 0], 2, [1, 2]),
       [(2, 4, 5, 6), (4, 2, 2, 3), (4,)],
       tref(lambda x, w, b: F.conv2d(x, w, b, stride=(2, 1), padding=(1, 0), dilation=(1, 2), groups=2))),
    Op("conv2d_same_stride2", lambda x, w, b: ag.conv2d(x, w, b, 3, [3, 3], [2, 2], "same", 1, [1, 1]),
       [(1, 2, 5, 6), (3, 2, 3, 3), (3,)], tref(lambda x, w, b: F.conv2d(_pad_same(x), w, b, stride=2))),
    Op("conv2d_valid_pointwise", lambda x, w: ag.conv2d(x, w, none(), 3, [1, 1], [1], "valid", 1, []),
       [(2, 2, 3, 3), (3, 2, 1, 1)], tref(lambda x, w: F.conv2d(x, w))),
    # a constant input: the node keeps the input alone, for the weights' gradient
    Op("conv2d_constant_input", lambda x, w, b: ag.conv2d(x, w, b, 3, [3, 3], [2, 2], "same", 1, [1, 1]),
       [(1, 2, 5, 6), (3, 2, 3, 3), (3,)], tref(lambda x, w, b: F.conv2d(_pad_same(x), w, b, stride=2)), grad=[1, 2]),
    Op("conv1d_constant_weights", lambda x, w, b: ag.conv1d(ag.tanh(x), w, b, 6, [3], [2], [1], 2, [1]),
       [(2, 4, 7), (6, 2, 3), (6,)], tref(lambda x, w, b: F.conv1d(torch.tanh(x), w, b, stride=2, padding=1, groups=2)),
       grad=[0]),
    # stride 1 along rows that fill the kernel's slivers: read in place from a padded copy
    Op("conv2d_rows_dilated_groups", lambda x, w, b: ag.conv2d(x, w, b, 4, [3, 3], [2, 1], "same", 2, [1, 2]),
       [(2, 4, 5, 14), (4, 2, 3, 3), (4,)],
       tref(lambda x, w, b: F.conv2d(F.pad(x, (2, 2, 1, 1)), w, b, stride=(2, 1), dilation=(1, 2), groups=2))),
    # few channels and filters over a batch: the weight gradient as dot products along the pixels, the
    # input gradient as a convolution of the output gradient
    Op("conv2d_few_filters", lambda x, w, b: ag.conv2d(x, w, b, 5, [3, 3], [1, 1], [1, 2], 1, [1, 1]),
       [(4, 4, 5, 7), (5, 4, 3, 3), (5,)], tref(lambda x, w, b: F.conv2d(x, w, b, padding=(1, 2)))),
    # and its input gradient as a convolution of the output gradient, the padding past the kernel's reach
    Op("conv2d_rows_wide_padding", lambda x, w: ag.conv2d(x, w, none(), 3, [2, 3], [1, 1], [2, 3], 1, [1, 1]),
       [(4, 16, 2, 12), (3, 16, 2, 3)], tref(lambda x, w: F.conv2d(x, w, padding=(2, 3)))),
    Op("conv_transpose2d", lambda x, w, b: ag.conv_transpose2d(x, w, b, 6, [3, 3], [2, 2], [1, 1], 2, [1, 1], [1, 1]),
       [(1, 4, 3, 3), (4, 3, 3, 3), (6,)],
       tref(lambda x, w, b: F.conv_transpose2d(x, w, b, stride=2, padding=1, output_padding=1, groups=2))),
    Op("conv_transpose2d_dilated", lambda x, w: ag.conv_transpose2d(x, w, none(), 2, [2, 2], [1, 2], "valid", 1, [2, 1], [0, 1]),
       [(2, 3, 3, 2), (3, 2, 2, 2)],
       tref(lambda x, w: F.conv_transpose2d(x, w, stride=(1, 2), dilation=(2, 1), output_padding=(0, 1)))),
    # pooling
    Op("max_pool2d", lambda x: ag.max_pool2d(x, [3, 3], [2, 2], [1, 1]), [(2, 3, 5, 5)],
       tref(lambda x: F.max_pool2d(x, 3, 2, 1))),
    Op("max_pool2d_same", lambda x: ag.max_pool2d(x, [3, 3], [2, 2], "same"), [(1, 2, 5, 6)],
       tref(lambda x: F.max_pool2d(_pad_same(x, -np.inf), 3, 2))),
    Op("max_pool1d", lambda x: ag.max_pool1d(x, [2], [], [1]), [(2, 3, 7)], tref(lambda x: F.max_pool1d(x, 2, 2, 1))),
    Op("avg_pool2d", lambda x: ag.avg_pool2d(x, [3, 2], [2, 1], [1, 1]), [(2, 2, 5, 4)],
       tref(lambda x: F.avg_pool2d(x, (3, 2), (2, 1), 1))),
    Op("avg_pool1d_valid", lambda x: ag.avg_pool1d(x, [3], [2], "valid"), [(2, 3, 8)],
       tref(lambda x: F.avg_pool1d(x, 3, 2))),
    Op("adaptive_avg_pool2d", lambda x: ag.adaptive_avg_pool2d(x, [3, 2]), [(2, 2, 7, 5)],
       tref(lambda x: F.adaptive_avg_pool2d(x, (3, 2)))),
    # normalisation
    Op("batch_norm_train", lambda x, w, b: ag.batch_norm(x, none(), none(), w, b, True, 0.9, 1e-5),
       [(4, 3, 2, 2), (3,), (3,)], tref(lambda x, w, b: F.batch_norm(x, None, None, w, b, True, 0.1, 1e-5))),
    Op("batch_norm_train_plain", lambda x: ag.batch_norm(x, none(), none(), none(), none(), True, 0.9, 1e-3),
       [(5, 2)], tref(lambda x: F.batch_norm(x, None, None, None, None, True, 0.1, 1e-3))),
    Op("batch_norm_eval", lambda x, w, b: ag.batch_norm(x, _t(_RM), _t(_RV), w, b, False, 0.9, 1e-5),
       [(2, 3, 4), (3,), (3,)],
       tref(lambda x, w, b: F.batch_norm(x, torch.tensor(_RM, dtype=x.dtype), torch.tensor(_RV, dtype=x.dtype), w, b,
                                         False, 0.1, 1e-5))),
    Op("group_norm", lambda x, w, b: ag.group_norm(x, w, b, 2, 1e-5), [(2, 4, 3), (4,), (4,)],
       tref(lambda x, w, b: F.group_norm(x, 2, w, b, np.float32(1e-5).item()))),
    Op("group_norm_plain", lambda x: ag.group_norm(x, none(), none(), 3, 1e-5), [(2, 3, 2, 2)],
       tref(lambda x: F.group_norm(x, 3, None, None, np.float32(1e-5).item()))),
    Op("layer_norm", lambda x, w, b: ag.layer_norm(x, w, b, [3, 4], 1e-5), [(2, 3, 4), (3, 4), (3, 4)],
       tref(lambda x, w, b: F.layer_norm(x, (3, 4), w, b, np.float32(1e-5).item()))),
    Op("layer_norm_plain", lambda x: ag.layer_norm(x, none(), none(), [5], 1e-5), [(3, 5)],
       tref(lambda x: F.layer_norm(x, (5,), None, None, np.float32(1e-5).item()))),
    # embedding, linear, resampling
    Op("embedding", lambda w: ag.embedding(_t(_IDX), w, 5, 3), [(5, 3)],
       tref(lambda w: F.embedding(torch.from_numpy(_IDX), w))),
    Op("linear", "linear", [(2, 3, 4), (5, 4), (5,)], tref(F.linear)),
    Op("linear_no_bias", lambda x, w: ag.linear(x, w, none()), [(3, 4), (2, 4)], tref(lambda x, w: F.linear(x, w))),
    Op("linear_unrolled", lambda x, w, b: _unrolled(x, w, b, ag.linear, ag.tanh), [(3, 4), (4, 4), (4,)],
       tref(lambda x, w, b: _unrolled(x, w, b, F.linear, torch.tanh))),
    # a constant input: the first product keeps no weights, no node keeps the bias
    Op("linear_unrolled_constant_input", lambda x, w, b: _unrolled(x, w, b, ag.linear, ag.tanh),
       [(3, 4), (4, 4), (4,)], tref(lambda x, w, b: _unrolled(x, w, b, F.linear, torch.tanh)), grad=[1, 2]),
    Op("interpolate_nearest_1d", lambda x: ag.interpolate(x, [2.5], "nearest", False), [(1, 2, 4)],
       tref(lambda x: F.interpolate(x, scale_factor=2.5, mode="nearest"))),
    Op("interpolate_linear", lambda x: ag.interpolate(x, [1.5], "linear", False), [(2, 2, 5)],
       tref(lambda x: F.interpolate(x, scale_factor=1.5, mode="linear", align_corners=False))),
    Op("interpolate_linear_corners", lambda x: ag.interpolate(x, [2], "linear", True), [(1, 2, 4)],
       tref(lambda x: F.interpolate(x, scale_factor=2, mode="linear", align_corners=True))),
    Op("interpolate_bilinear", lambda x: ag.interpolate(x, [2.0, 0.5], "bilinear", False), [(1, 2, 3, 4)],
       tref(lambda x: F.interpolate(x, scale_factor=(2.0, 0.5), mode="bilinear", align_corners=False))),
    Op("interpolate_bilinear_corners", lambda x: ag.interpolate(x, [1.5, 2], "bilinear", True), [(1, 1, 3, 4)],
       tref(lambda x: F.interpolate(x, scale_factor=(1.5, 2), mode="bilinear", align_corners=True))),
    Op("interpolate_bicubic", lambda x: ag.interpolate(x, [2.0], "bicubic", False), [(1, 1, 3, 4)],
       tref(lambda x: F.interpolate(x, scale_factor=2.0, mode="bicubic", align_corners=False))),
    Op("interpolate_bicubic_corners", lambda x: ag.interpolate(x, [1.5, 2.0], "bicubic", True), [(1, 2, 4, 3)],
       tref(lambda x: F.interpolate(x, scale_factor=(1.5, 2.0), mode="bicubic", align_corners=True))),
    Op("interpolate_nearest_2d", lambda x: ag.interpolate(x, [2, 3], "nearest", False), [(1, 2, 2, 3)],
       tref(lambda x: F.interpolate(x, scale_factor=(2, 3), mode="nearest"))),
    Op("interpolate_trilinear", lambda x: ag.interpolate(x, [2.0, 1.5, 2.0], "trilinear", False), [(1, 1, 2, 3, 2)],
       tref(lambda x: F.interpolate(x, scale_factor=(2.0, 1.5, 2.0), mode="trilinear", align_corners=False))),
    Op("interpolate_nearest_3d", lambda x: ag.interpolate(x, [2], "nearest", False), [(1, 1, 2, 2, 3)],
       tref(lambda x: F.interpolate(x, scale_factor=2, mode="nearest"))),
    Op("pixel_shuffle", lambda x: ag.pixel_shuffle(x, 2), [(1, 8, 2, 3)], tref(lambda x: F.pixel_shuffle(x, 2))),
    Op("pixel_unshuffle", lambda x: ag.pixel_unshuffle(x, 2), [(2, 4, 6)], tref(lambda x: F.pixel_unshuffle(x, 2))),
    # losses
    Op("mse_loss", "mse_loss", [(3, 4), (3, 4)], tref(F.mse_loss)),
    Op("bce_loss", "bce_loss", [(3, 4), (3, 4)], tref(F.binary_cross_entropy), domain=[(0.05, 0.95), (0, 1)]),
    Op("sce_loss", lambda x: ag.sce_loss(x, _t(_PROBS.astype(gradcheck.to_numpy(x).dtype))), [(3, 4)],
       tref(lambda x: F.cross_entropy(x, torch.tensor(_PROBS, dtype=x.dtype)))),
    Op("sce_loss_target", lambda x, t: ag.sce_loss(x, t), [(3, 4), (3, 4)], tref(F.cross_entropy), domain=(0, 1)),
    Op("nll_loss", lambda x: ag.nll_loss(x, _t(_CLASSES)), [(3, 4)],
       tref(lambda x: F.nll_loss(x, torch.from_numpy(_CLASSES)))),
    # the fused LSTM cell, both results
    Op("fused_lstm_cell", lambda ig, hg, cx, bi, bh: ag.cat(list(ag.fused_lstm_cell_forward(ig, hg, cx, bi, bh)), 1),
       [(3, 8), (3, 8), (3, 2), (8,), (8,)], tref(_lstm_ref)),
    Op("fused_lstm_cell_no_bias",
       lambda ig, hg, cx: ag.cat(list(ag.fused_lstm_cell_forward(ig, hg, cx, none(), none())), 1),
       [(2, 4), (2, 4), (2, 1)], tref(lambda ig, hg, cx: _lstm_ref(ig, hg, cx, 0, 0))),
]

test_forward, test_gradient, test_double_backward = row_tests(NN_OPS)


# ---- binding rules -----------------------------------------------------------------

_CONV = "%, %, %, int, list[int], list[int], {}, int, list[int]"
_POOL = "%, list[int], list[int], {}"
NN_ROWS = [
    ("conv1d", _CONV.format("str")), ("conv1d", _CONV.format("list[int]")),
    ("conv2d", _CONV.format("str")), ("conv2d", _CONV.format("list[int]")),
    ("conv_transpose2d", _CONV.format("str") + ", list[int]"), ("conv_transpose2d", _CONV.format("list[int]") + ", list[int]"),
    ("batch_norm", "%, %, %, %, %, bool, float, float"),
    *[(n, _POOL.format(k)) for n in ["max_pool1d", "max_pool2d", "avg_pool2d", "avg_pool1d"] for k in ["list[int]", "str"]],
    ("embedding", "%, %, int, int"), ("linear", "%, %, %"), ("group_norm", "%, %, %, int, float"),
    ("layer_norm", "%, %, %, list[int], float"), ("interpolate", "%, list[float], str, bool"),
    ("pixel_unshuffle", "%, int"), ("pixel_shuffle", "%, int"),
    *[(n, "%, %") for n in ["mse_loss", "bce_loss", "sce_loss", "nll_loss"]],
    ("fused_lstm_cell_forward", "%, %, %, %, %"),
]


def test_registration_order(core):
    rows = registered(core.korvi.autograd)
    names = {n for n, _ in NN_ROWS}
    assert [r for r in rows if r[0] in names] == NN_ROWS
    # the last rows of the module, after every other row
    assert rows[-len(NN_ROWS):] == NN_ROWS
    assert rows[2] == ("adaptive_avg_pool2d", "%, list[int]")
    doc = core.korvi.autograd.fused_lstm_cell_forward.__doc__
    assert "-> tuple[" in doc


def _x(shape=(1, 2, 5, 5), seed=0):
    return _t(np.random.default_rng(seed).normal(size=shape))


_W = np.random.default_rng(1).normal(size=(3, 2, 3, 3))


@pytest.mark.parametrize(
    "call, ref",
    [
        # padding rule: a list means "custom" with that list, a str a mode with no list
        (lambda x: ag.conv2d(x, _t(_W), none(), 3, [3, 3], [1, 1], [1, 1], 1, [1, 1]),
         lambda x: F.conv2d(x, torch.from_numpy(_W), padding=1)),
        (lambda x: ag.conv2d(x, _t(_W), none(), 3, [3, 3], [1, 1], (1, 2, 0, 1), 1, [1, 1]),  # tuple, before/after pairs
         lambda x: F.conv2d(F.pad(x, (0, 1, 1, 2)), torch.from_numpy(_W))),
        (lambda x: ag.conv2d(x, _t(_W), none(), 3, [3, 3], [1, 1], "valid", 1, [1, 1]),
         lambda x: F.conv2d(x, torch.from_numpy(_W))),
        (lambda x: ag.conv2d(x, _t(_W), none(), 3, [3, 3], [1, 1], b"same", 1, [1, 1]),  # bytes as the mode
         lambda x: F.conv2d(x, torch.from_numpy(_W), padding="same")),
        (lambda x: ag.max_pool2d(x, [2, 2], [2, 2], [1, 1]), lambda x: F.max_pool2d(x, 2, 2, 1)),
        (lambda x: ag.max_pool2d(x, [2, 2], [2, 2], "valid"), lambda x: F.max_pool2d(x, 2, 2)),
        (lambda x: ag.max_pool1d(ag.reshape(x, [2, 5, 5]), [2], [1], "valid"),
         lambda x: F.max_pool1d(x.reshape(2, 5, 5), 2, 1)),
        (lambda x: ag.avg_pool2d(x, [3, 3], [2, 2], (1, 1)), lambda x: F.avg_pool2d(x, 3, 2, 1)),
        # first of several results
        (lambda x: ag.batch_norm(x, none(), none(), none(), none(), True, 0.99, 1e-5),
         lambda x: F.batch_norm(x, None, None, training=True)),
        (lambda x: ag.batch_norm(x, none(), none(), none(), none(), 1, 1, 1),  # ints for the floats
         lambda x: F.batch_norm(x, None, None, training=True, eps=1.0)),
        (lambda x: ag.group_norm(x, none(), none(), 1, 1e-5), lambda x: F.group_norm(x, 1, eps=np.float32(1e-5).item())),
        (lambda x: ag.layer_norm(x, none(), none(), (5, 5), 1e-5),
         lambda x: F.layer_norm(x, (5, 5), eps=np.float32(1e-5).item())),
        (lambda x: ag.interpolate(x, [2, 1], "bilinear", False),  # ints in the list of floats
         lambda x: F.interpolate(x, scale_factor=(2, 1), mode="bilinear")),
    ],
)
def test_binding_forms(call, ref):
    x = _x((1, 2, 5, 5))
    out = call(x)
    assert isinstance(out, _core().Tensor)
    np.testing.assert_allclose(gradcheck.to_numpy(out), ref(torch.from_numpy(gradcheck.to_numpy(x))).numpy(),
                               rtol=1e-6, atol=1e-12)


def test_fused_lstm_cell_returns_a_pair():
    rng = np.random.default_rng(0)
    out = ag.fused_lstm_cell_forward(_t(rng.normal(size=(2, 8))), _t(rng.normal(size=(2, 8))),
                                     _t(rng.normal(size=(2, 2))), none(), none())
    assert isinstance(out, tuple) and len(out) == 2


def _conv(x, **kw):
    a = dict(w=_t(_W), b=none(), filters=3, k=[3, 3], s=[1, 1], pad="valid", groups=1, d=[1, 1])
    a.update(kw)
    return ag.conv2d(x, a["w"], a["b"], a["filters"], a["k"], a["s"], a["pad"], a["groups"], a["d"])


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda x: _conv(x, pad="full"), ValueError),  # unknown padding mode
        (lambda x: _conv(x, pad=1.0), TypeError),  # neither str nor list
        (lambda x: _conv(x, pad=[-1, 0]), ValueError),
        (lambda x: _conv(x, pad=[1, 1, 1]), ValueError),
        (lambda x: _conv(x, s=[0, 1]), ValueError),
        (lambda x: _conv(x, d=[1, -1]), ValueError),
        (lambda x: _conv(x, groups=0), ValueError),
        (lambda x: _conv(x, groups=2), ValueError),  # 3 filters not divisible by 2
        (lambda x: _conv(x, filters=4), ValueError),
        (lambda x: _conv(x, k=[3, 2]), ValueError),
        (lambda x: _conv(x, d=[3, 3]), ValueError),  # dilated kernel larger than the input
        (lambda x: _conv(ag.reshape(x, [2, 5, 5])), ValueError),
        (lambda x: _conv(x, w=_t(np.ones((3, 1, 3, 3)))), ValueError),  # input channels per group
        (lambda x: _conv(x, b=_t(np.ones(2))), ValueError),
        (lambda x: _conv(x, b=None), TypeError),  # absent is Tensor(), not None
        (lambda x: _conv(x, w=_t(np.ones((3, 2, 3, 3), np.complex128))), TypeError),
        (lambda x: ag.conv_transpose2d(x, _t(_W[:2]), none(), 2, [3, 3], [1, 1], "valid", 1, [1, 1], [1, 1]), ValueError),
        (lambda x: ag.conv_transpose2d(x, _t(_W[:2]), none(), 3, [3, 3], [1, 1], "valid", 1, [1, 1], [0, 0]), ValueError),
        (lambda x: ag.max_pool2d(x, [2, 2], [2, 2], [2, 2]), ValueError),  # more than half the kernel
        (lambda x: ag.max_pool2d(x, [6, 6], [1, 1], "valid"), ValueError),
        (lambda x: ag.max_pool2d(x, [2, 2], [0, 2], "valid"), ValueError),
        (lambda x: ag.avg_pool2d(x, [2, 2], [2, 2], "reflect"), ValueError),
        (lambda x: ag.avg_pool1d(x, [], [], "valid"), ValueError),
        (lambda x: ag.adaptive_avg_pool2d(x, [0, 2]), ValueError),
        (lambda x: ag.adaptive_avg_pool2d(x, [1.5, 2]), TypeError),
        (lambda x: ag.interpolate(x, [2.0], "area", False), ValueError),
        (lambda x: ag.interpolate(x, [0.0], "nearest", False), ValueError),
        (lambda x: ag.interpolate(x, [2.0, 2.0, 2.0], "nearest", False), ValueError),
        (lambda x: ag.pixel_shuffle(x, 2), ValueError),
        (lambda x: ag.pixel_unshuffle(x, 0), ValueError),
        (lambda x: ag.batch_norm(x, none(), none(), none(), none(), False, 0.9, 1e-5), ValueError),
        (lambda x: ag.batch_norm(x, _t(np.zeros(3)), none(), none(), none(), True, 0.9, 1e-5), ValueError),
        (lambda x: ag.group_norm(x, none(), none(), 3, 1e-5), ValueError),
        (lambda x: ag.layer_norm(x, none(), none(), [4], 1e-5), ValueError),
        (lambda x: ag.layer_norm(x, _t(np.ones(4)), none(), [5], 1e-5), ValueError),
        (lambda x: ag.embedding(_t(np.array([0, 5])), _t(np.ones((5, 2))), 5, 2), IndexError),
        (lambda x: ag.embedding(_t(np.array([-1])), _t(np.ones((5, 2))), 5, 2), IndexError),
        (lambda x: ag.embedding(_t(np.array([0.0])), _t(np.ones((5, 2))), 5, 2), TypeError),
        (lambda x: ag.embedding(_t(np.array([0])), _t(np.ones((5, 2))), 4, 2), ValueError),
        (lambda x: ag.linear(x, _t(np.ones((2, 4))), none()), ValueError),
        (lambda x: ag.nll_loss(_t(np.ones((2, 3))), _t(np.array([0, 3]))), IndexError),
        (lambda x: ag.nll_loss(_t(np.ones((2, 3))), _t(np.array([0, -1]))), IndexError),
        (lambda x: ag.bce_loss(_t(np.array([1.5])), _t(np.array([1.0]))), ValueError),
        (lambda x: ag.mse_loss(_t(np.ones(3)), _t(np.ones(2))), ValueError),
        (lambda x: ag.sce_loss(_t(np.ones((2, 3))), _t(np.ones((2, 2)))), ValueError),
        (lambda x: ag.fused_lstm_cell_forward(_t(np.ones((2, 6))), _t(np.ones((2, 6))), _t(np.ones((2, 1))), none(), none()), ValueError),
        (lambda x: ag.fused_lstm_cell_forward(_t(np.ones((2, 8))), _t(np.ones((2, 8))), _t(np.ones((2, 2))), _t(np.ones(4)), none()), ValueError),
    ],
)
def test_checked_arguments(call, error):
    with pytest.raises(error):
        call(_x())


@pytest.mark.parametrize(
    "call, match",
    [
        # the weights' count first, then the input's, each where it belongs
        (lambda x: _conv(x, w=_t(np.ones((3, 1, 3, 3)))),
         r"weights of shape \[3, 1, 3, 3\] take 1 input channels per group, but the input of shape \[1, 2, 5, 5\] has 2"),
        (lambda x: ag.conv_transpose2d(x, _t(np.ones((3, 2, 3, 3))), none(), 2, [3, 3], [1, 1], "valid", 1, [1, 1], [0, 0]),
         r"weights of shape \[3, 2, 3, 3\] take 3 input channels, but the input of shape \[1, 2, 5, 5\] has 2"),
    ],
)
def test_channel_mismatch_messages(call, match):
    with pytest.raises(ValueError, match=match):
        call(_x())


def test_fuzzed_geometries_raise_cleanly():
    """Random shapes, strides, paddings, dilations and groups, valid or not:
    either a result equal to torch's or ValueError/IndexError, never a crash."""
    rng = np.random.default_rng(7)
    ok = 0
    pick = lambda *v: int(rng.choice(v))
    for _ in range(300):
        C, G, Fo = pick(1, 2, 4, 3), pick(1, 1, 2, 0, -1), pick(2, 4, 3)
        H, W = pick(0, 3, 5, 6, 7), pick(1, 4, 6)
        kh, kw = pick(1, 2, 3, 0), pick(1, 3, 5)
        s, d, p = [pick(1, 2, 3, 0, -1), pick(1, 2)], [pick(1, 2, 0), pick(1, 3)], [pick(0, 1, 2, -1), pick(0, 1)]
        x = rng.normal(size=(pick(1, 2, 0), C, H, W))
        w = rng.normal(size=(Fo, max(C // max(G, 1), 1), kh, kw))
        try:
            got = ag.conv2d(_t(x), _t(w), none(), Fo, [], s, p, G, d)
        except (ValueError, IndexError):
            pass
        else:
            ref = F.conv2d(torch.from_numpy(x), torch.from_numpy(w), stride=s, padding=p, dilation=d, groups=G)
            np.testing.assert_allclose(gradcheck.to_numpy(got), ref.numpy(), rtol=1e-9, atol=1e-9)
            ok += 1
        k = [int(v) for v in rng.integers(-1, 4, size=2)]
        for pool in (ag.max_pool2d, ag.avg_pool2d):
            try:
                pool(_t(x), k, s, p)
                pool(_t(x), k, s, ["valid", "same", "bad"][int(rng.integers(0, 3))])
            except (ValueError, IndexError):
                pass
        try:
            ag.conv_transpose2d(_t(x), _t(rng.normal(size=(C, Fo, max(kh, 1), max(kw, 1)))), none(), Fo * max(G, 1),
                                [], s, p, G, d, [int(v) for v in rng.integers(-1, 3, size=2)])
        except (ValueError, IndexError):
            pass
    assert ok > 10


def test_batch_norm_running_statistics():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6, 3, 2, 2)) * 2 + 1
    rm, rv = _t(np.array([0.5, 0.0, -1.0])), _t(np.array([1.0, 2.0, 0.5]))
    trm, trv = torch.tensor([0.5, 0.0, -1.0], dtype=torch.float64), torch.tensor([1.0, 2.0, 0.5], dtype=torch.float64)
    for _ in range(2):
        ag.batch_norm(_t(x), rm, rv, none(), none(), True, 0.8, 1e-5)  # running = 0.8 running + 0.2 batch
        F.batch_norm(torch.from_numpy(x), trm, trv, training=True, momentum=0.2, eps=1e-5)
    np.testing.assert_allclose(gradcheck.to_numpy(rm), trm.numpy(), rtol=1e-12)
    np.testing.assert_allclose(gradcheck.to_numpy(rv), trv.numpy(), rtol=1e-12)
    # evaluation reads them and leaves them alone
    y = ag.batch_norm(_t(x), rm, rv, none(), none(), False, 0.8, 1e-5)
    np.testing.assert_allclose(gradcheck.to_numpy(y), F.batch_norm(torch.from_numpy(x), trm, trv, eps=1e-5).numpy(),
                               rtol=1e-10)
    np.testing.assert_allclose(gradcheck.to_numpy(rm), trm.numpy(), rtol=1e-12)


@pytest.mark.parametrize("N,I,H,both", [(3, 4, 5, True), (5, 6, 37, True), (4, 3, 21, False)])
def test_lstm_cell_against_torch(N, I, H, both):
    # H of 37 and 21 fills whole vector registers and leaves a tail; without
    # both the cell state's upstream gradient is absent.
    rng = np.random.default_rng(5)
    torch.manual_seed(5)  # the cell's initial weights: the same case on every run
    cell = torch.nn.LSTMCell(I, H).double()
    x, h, c = (rng.normal(size=(N, n)) for n in (I, H, H))
    leaves = {k: gradcheck.tensor(v, requires_grad=True) for k, v in
              dict(x=x, h=h, c=c, wi=cell.weight_ih.detach().numpy(), wh=cell.weight_hh.detach().numpy(),
                   bi=cell.bias_ih.detach().numpy(), bh=cell.bias_hh.detach().numpy()).items()}
    L = leaves
    hy, cy = ag.fused_lstm_cell_forward(ag.linear(L["x"], L["wi"], none()), ag.linear(L["h"], L["wh"], none()), L["c"],
                                        L["bi"], L["bh"])
    gh, gc = rng.normal(size=(N, H)), rng.normal(size=(N, H))
    gradcheck.backward([hy, cy] if both else [hy], [_t(gh), _t(gc)] if both else [_t(gh)])
    tx, th, tc = (torch.tensor(v, requires_grad=True) for v in (x, h, c))
    thy, tcy = cell(tx, (th, tc))
    torch.autograd.backward([thy, tcy] if both else [thy],
                            [torch.tensor(gh), torch.tensor(gc)] if both else [torch.tensor(gh)])
    # The gates are float64 sums of I + H + 2 terms of order one, summed in a
    # different order by torch: a few units of 1e-16 apart, so an entry near
    # zero needs an absolute tolerance, not a relative one.
    np.testing.assert_allclose(gradcheck.to_numpy(hy), thy.detach().numpy(), rtol=1e-12, atol=(I + H) * 1e-15)
    np.testing.assert_allclose(gradcheck.to_numpy(cy), tcy.detach().numpy(), rtol=1e-12, atol=(I + H) * 1e-15)
    for k, ref in dict(x=tx.grad, h=th.grad, c=tc.grad, wi=cell.weight_ih.grad, wh=cell.weight_hh.grad,
                       bi=cell.bias_ih.grad, bh=cell.bias_hh.grad).items():
        np.testing.assert_allclose(gradcheck.to_numpy(L[k].grad()), ref.numpy(), rtol=1e-10, atol=1e-12, err_msg=k)


# Geometries large enough for the batched convolution path: several column
# tiles per sample, several samples per weight-gradient tile, sliced batches,
# groups, strides, dilation and the unfold-free 1x1 case; values and all three
# gradients against torch.
_BIG_CONVS = [
    # N, C, F, H, W, k, stride, padding, dilation, groups
    (3, 16, 8, 64, 40, (3, 3), (1, 1), (1, 1), (1, 1), 1),
    (20, 6, 4, 7, 9, (3, 2), (2, 1), (1, 0), (1, 2), 2),
    (5, 8, 12, 10, 10, (1, 1), (1, 1), (0, 0), (1, 1), 4),
    (4, 24, 16, 30, 30, (5, 5), (2, 2), (2, 1), (1, 1), 1),
    (9, 4, 6, 12, 11, (1, 1), (2, 2), (0, 0), (1, 1), 1),
    # many input channels per group at stride 1: dilation, padding wider than the kernel's reach
    (4, 32, 20, 9, 13, (3, 3), (1, 1), (3, 2), (2, 1), 2),
    (5, 17, 9, 6, 35, (3, 2), (1, 1), (3, 3), (1, 1), 1),
    # output rows that fill the kernel's slivers at stride 1 in width (read in place)
    (4, 16, 24, 12, 30, (3, 3), (1, 1), (1, 1), (1, 1), 1),
    (3, 32, 18, 11, 27, (3, 5), (2, 1), (2, 3), (2, 1), 2),
    (4, 16, 16, 9, 24, (3, 3), (1, 1), (3, 3), (1, 1), 1),
    (4, 16, 8, 8, 28, (2, 3), (1, 1), (0, 2), (1, 3), 1),
    (4, 16, 20, 7, 64, (1, 1), (1, 1), (0, 0), (1, 1), 1),
    # small planes: several samples per work item, the last block ragged
    (42, 8, 8, 8, 8, (3, 3), (1, 1), (1, 1), (1, 1), 2),
    # narrow planes with several samples side by side in one output row (and
    # the input gradient through the same path): ragged last block, dilation,
    # padding past the kernel's reach, a single column
    (7, 16, 24, 6, 5, (3, 3), (1, 1), (1, 1), (1, 1), 1),
    (5, 20, 16, 7, 6, (3, 3), (1, 1), (2, 3), (2, 1), 1),
    (29, 16, 18, 5, 1, (3, 1), (1, 1), (1, 0), (1, 1), 1),
    # few samples and many channels: the weight gradient's channels in several blocks
    (3, 48, 20, 10, 9, (3, 3), (1, 1), (1, 1), (1, 1), 1),
    # a panel and a bit of channels per group
    (6, 10, 12, 9, 11, (3, 3), (1, 1), (1, 1), (1, 1), 1),
    # few filters: the weight gradient as dot products along the pixels (a LeNet's two layers, an odd
    # count of filters with dilation)
    (12, 1, 6, 14, 13, (5, 5), (1, 1), (2, 2), (1, 1), 1),
    (9, 6, 16, 10, 10, (5, 5), (1, 1), (0, 0), (1, 1), 1),
    (6, 3, 5, 9, 17, (3, 3), (1, 1), (2, 1), (2, 1), 1),
    # fewer than four sample-group pairs: the weight gradient in slices of row tiles (several tiles
    # per sample, strides, groups, the unfold-free 1x1 case)
    (1, 64, 40, 40, 30, (3, 3), (1, 1), (1, 1), (1, 1), 1),
    (1, 12, 9, 33, 21, (3, 2), (2, 3), (1, 0), (1, 2), 3),
    (2, 40, 8, 31, 17, (1, 1), (1, 1), (0, 0), (1, 1), 1),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("geom", _BIG_CONVS)
def test_large_convolutions_against_torch(geom, dtype):
    N, C, Fo, H, W, k, s, pad, d, groups = geom
    rng = np.random.default_rng(11)
    x = rng.normal(size=(N, C, H, W)).astype(dtype)
    w = (rng.normal(size=(Fo, C // groups) + k) * 0.2).astype(dtype)
    b = rng.normal(size=Fo).astype(dtype)
    X, Wt, B = (gradcheck.tensor(a, requires_grad=True) for a in (x, w, b))
    y = ag.conv2d(X, Wt, B, Fo, list(k), list(s), list(pad), groups, list(d))
    g = rng.normal(size=gradcheck.to_numpy(y).shape).astype(dtype)
    gradcheck.backward([y], [_t(g)])
    tx, tw, tb = (torch.tensor(a, requires_grad=True) for a in (x, w, b))
    ty = F.conv2d(tx, tw, tb, stride=s, padding=pad, dilation=d, groups=groups)
    ty.backward(torch.tensor(g))
    tol = dict(rtol=2e-4, atol=2e-4) if dtype == np.float32 else dict(rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(gradcheck.to_numpy(y), ty.detach().numpy(), **tol)
    for name, ours, ref in (("x", X, tx), ("w", Wt, tw), ("b", B, tb)):
        np.testing.assert_allclose(gradcheck.to_numpy(ours.grad()), ref.grad.numpy(), err_msg=name, **tol)


@pytest.mark.parametrize("geom", [
    (32, 64, 64, 8, 8, 1, 3),  # several samples side by side, weight gradient in channel blocks
    (6, 48, 24, 12, 30, 2, 3),  # output rows read in place, groups
    (5, 6, 8, 9, 9, 1, 3),  # few channels: the column tiles
    # a batch of two or three: the weight gradient's sum over samples and pixels
    (3, 16, 16, 28, 28, 1, 1),
    (2, 16, 16, 28, 28, 1, 1),
    (3, 16, 16, 28, 28, 1, 3),
    (2, 8, 24, 20, 20, 1, 3),
    (1, 16, 16, 28, 28, 1, 3),
    (1, 64, 24, 12, 12, 1, 3),  # channel blocks as many as the threads want
    (2, 48, 8, 10, 10, 1, 3),  # the same with few filters
])
def test_convolution_independent_of_thread_count(testing, geom):
    """The split of the work follows the pool's size; the sums must not."""
    N, C, Fo, H, W, groups, k = geom
    rng = np.random.default_rng(4)
    x, w = rng.normal(size=(N, C, H, W)).astype(np.float32), rng.normal(size=(Fo, C // groups, k, k)).astype(np.float32)
    g = rng.normal(size=(N, Fo, H, W)).astype(np.float32)

    def run():
        X, Wt = gradcheck.tensor(x, requires_grad=True), gradcheck.tensor(w, requires_grad=True)
        y = ag.conv2d(X, Wt, none(), Fo, [k, k], [1, 1], "same", groups, [1, 1])
        gradcheck.backward([y], [_t(g)])
        return [gradcheck.to_numpy(v).copy() for v in (y, X.grad(), Wt.grad())]

    saved = testing.get_num_threads()
    try:
        results = []
        for threads in (1, 2, 3, 8):
            testing.set_num_threads(threads)
            results.append(run())
    finally:
        testing.set_num_threads(saved)
    for got in results[1:]:
        for name, a, b in zip(("y", "x", "w"), results[0], got):
            np.testing.assert_array_equal(a, b, err_msg=name)


def _cnn_params(rng):
    return dict(w1=rng.normal(size=(4, 3, 3, 3)) * 0.3, b1=np.zeros(4), g1=np.ones(4), s1=np.zeros(4),
                w2=rng.normal(size=(5, 4 * 4 * 4)) * 0.2, b2=np.zeros(5))


def _cnn_core(p, x, t):
    h = ag.conv2d(x, p["w1"], p["b1"], 4, [3, 3], [1, 1], "same", 1, [1, 1])
    h = ag.batch_norm(h, none(), none(), p["g1"], p["s1"], True, 0.99, 1e-5)
    h = ag.max_pool2d(ag.relu(h), [2, 2], [2, 2], "valid")
    return ag.sce_loss(ag.linear(ag.reshape(h, [x.shape[0], -1]), p["w2"], p["b2"]), t)


def _cnn_torch(p, x, t):
    h = F.conv2d(x, p["w1"], p["b1"], padding="same")
    h = F.batch_norm(h, None, None, p["g1"], p["s1"], training=True, eps=1e-5)
    h = F.max_pool2d(F.relu(h), 2, 2)
    return F.cross_entropy(F.linear(h.reshape(x.shape[0], -1), p["w2"], p["b2"]), t)


def test_small_cnn_trains_and_matches_torch():
    rng = np.random.default_rng(11)
    params = _cnn_params(rng)
    x = rng.normal(size=(8, 3, 8, 8))
    target = np.eye(5)[rng.integers(0, 5, size=8)]
    losses = []
    for step in range(6):
        leaves = {k: gradcheck.tensor(v, requires_grad=True) for k, v in params.items()}
        loss = _cnn_core(leaves, _t(x), _t(target))
        gradcheck.backward([loss])
        grads = {k: gradcheck.to_numpy(l.grad()) for k, l in leaves.items()}
        losses.append(float(gradcheck.to_numpy(loss)))
        if step == 0:
            tp = {k: torch.tensor(v, requires_grad=True) for k, v in params.items()}
            tl = _cnn_torch(tp, torch.from_numpy(x), torch.from_numpy(target))
            tl.backward()
            assert losses[0] == pytest.approx(tl.item(), rel=1e-12)
            for k in params:
                np.testing.assert_allclose(grads[k], tp[k].grad.numpy(), rtol=1e-9, atol=1e-12, err_msg=k)
        params = {k: v - 0.1 * grads[k] for k, v in params.items()}
    assert losses[-1] < losses[0] * 0.8
