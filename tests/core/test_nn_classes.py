"""The classes Loss, LSTM_CELL and Layer of _core and the factory rows of
_core.korvi: Python subclasses of Layer reached through the alias (also from
the engine's worker), Python subclasses of Loss, the getLoss lifetime,
docstrings, argument names and defaults, and the registration order."""
import gc
import re
import threading

import numpy as np
import pytest

from gradcheck import backward, tensor, to_numpy
from viravev.autograd import Function

GEN = "Gen: "  # the marker of generated docstrings
LAYER = "viravev._core.Layer"
TENSOR = "viravev._core.Tensor"


def ones(*shape):
    return tensor(np.ones(shape))


# ---- Python subclasses of Layer through the alias ------------------------------------


class Recorder:
    def __init__(self):
        self.calls = []


def make_subclass(core, rec):
    class Scaled(core.Layer):
        def forward(self, *args):
            rec.calls.append(("forward", args))
            return args[-1] * 2

        def backward(self, *args):
            rec.calls.append(("backward", args))
            return args[-2] * 3 if len(args) == 5 else args[0] * 3

    return Scaled


def test_subclass_forward_and_backward_reach_python(core):
    rec = Recorder()
    layer = make_subclass(core, rec)(core.korvi._Linear(2, name="base"))
    assert layer.name == "base"
    w, x, g = ones(2, 2), tensor(np.arange(3.0)), tensor(np.full(3, 0.5))

    y = layer._forward(x)
    assert rec.calls[-1] == ("forward", (x,))  # the caller's own Python object
    np.testing.assert_array_equal(to_numpy(y), [0, 2, 4])
    y = layer._forward(w, None, x)
    assert rec.calls[-1] == ("forward", (w, None, x))
    np.testing.assert_array_equal(to_numpy(y), [0, 2, 4])

    np.testing.assert_array_equal(to_numpy(layer._backward(g)), [1.5] * 3)
    np.testing.assert_array_equal(to_numpy(layer._backward(g, None, x)), [1.5] * 3)
    assert rec.calls[-1] == ("backward", (g, None, x))
    got = layer._backward(w, None, x, g, 1)
    assert rec.calls[-1] == ("backward", (w, None, x, g, 1))
    np.testing.assert_array_equal(to_numpy(got), [1.5] * 3)

    # Operations that consult no Python method answer None (an empty list for the cache).
    assert layer._forward(w, None, x, True) is None
    assert layer._backward(g, x, []) is None
    assert layer._backward(w, None, x, g, [], 0) is None
    assert layer._get_fwd_cache() == []


def test_override_result_is_a_fresh_handle(core):
    kept = []

    class Same(core.Layer):
        def forward(self, x):
            kept.append(x)
            return x

    x = ones(3)
    y = Same(core.korvi._Softmax())._forward(x)
    assert y is not x and kept[0] is x
    np.asarray(y)[0] = 7.0  # shares storage with the tensor the override returned
    assert to_numpy(x)[0] == 7.0
    del kept[:], x
    gc.collect()
    assert to_numpy(y)[0] == 7.0


@pytest.mark.parametrize(
    "body, error, match",
    [
        ("forward = 5", TypeError, "Object of type 'int' is not an instance of 'function'"),
        ("def forward(self, x):\n        return 'nope'", TypeError, "must return a Tensor or None"),
        ("def forward(self, x):\n        raise KeyError('inside')", KeyError, "inside"),
    ],
)
def test_override_failures(core, body, error, match):
    ns = {"Layer": core.Layer}
    exec(f"class Bad(Layer):\n    {body}\n", ns)
    with pytest.raises(error, match=match):
        ns["Bad"](core.korvi._Softmax())._forward(ones(2))


def test_overrides_that_return_none_or_call_themselves(core):
    class Quiet(core.Layer):
        def forward(self, x):
            return None

    class Recursive(core.Layer):
        def forward(self, x):
            # the alias finds no override while this method runs on the same object
            return self._forward(x)

    base = core.korvi._Softmax()
    assert Quiet(base)._forward(ones(2)) is None
    assert Recursive(base)._forward(ones(2)) is None


def test_subclass_backward_from_the_engine(core):
    """A custom function's backward calls the subclass through the alias on the engine's worker."""
    threads = []

    class Triple(core.Layer):
        def backward(self, g):
            threads.append(threading.get_ident())
            return g * 3

    layer = Triple(core.korvi._Softmax())

    class ThroughLayer(Function):
        @staticmethod
        def forward(ctx, x):
            return x * 1

        @staticmethod
        def backward(ctx, g):
            return layer._backward(g)

    x = tensor(np.array([1.0, -2.0]), requires_grad=True)
    y = ThroughLayer.apply(x)
    backward([y], [tensor(np.array([1.0, 0.5]))])
    np.testing.assert_array_equal(to_numpy(x.grad()), [3.0, 1.5])
    assert len(threads) == 1


def test_layer_copy_and_properties(core):
    orig = core.korvi._Linear(3, name="fc")
    orig.trainable = False
    copy = core.Layer(orig)
    assert (copy.name, copy.trainable) == ("fc", False)
    copy.name = "other"
    assert orig.name == "fc"
    assert copy._forward(ones(3, 2), None, ones(1, 2)) is None  # the copy is an alias, not a Dense layer
    assert copy._forward(ones(2)) is None
    assert copy._get_fwd_cache() == []
    del orig
    gc.collect()
    assert copy.name == "other"
    for value, stored in ((0, False), (None, False), (2, True), (True, True)):
        copy.trainable = value
        assert copy.trainable is stored
    with pytest.raises(TypeError):
        copy.trainable = "yes"
    for bad in ((), (None,), (5,)):
        with pytest.raises(TypeError):
            core.Layer(*bad)


def test_keyword_calls_pick_their_overload(core):
    layer = core.korvi._Linear(2)
    y = layer._forward(w=ones(2, 3), b=None, x=ones(1, 3))
    np.testing.assert_array_equal(to_numpy(y), [[3.0, 3.0]])
    with pytest.raises(RuntimeError, match=r"has no backward\(y_grad\)"):
        layer._backward(y_grad=ones(1, 2))


# ---- Loss ------------------------------------------------------------------------------


def test_loss_objects(core):
    a = core.Loss("m")
    assert a.name == "m" and core.Loss(b"m").name == "m"
    a.name = "n"
    assert a.name == "n"
    b = core.Loss(a)
    b.name = "copy"
    assert a.name == "n"
    r = a.assign(b)
    assert a.name == "copy" and r.name == "copy" and r is not a
    with pytest.raises(TypeError):
        a.assign(other=b)
    for bad in ((), (None,), (5,)):
        with pytest.raises(TypeError):
            core.Loss(*bad)
    # The base loss computes nothing, and says so.
    with pytest.raises(RuntimeError, match="Loss 'copy': the base Loss computes nothing"):
        a._forward(ones(2), None)
    with pytest.raises(RuntimeError, match="computes nothing"):
        b._backward(ones(2), ones(2), None)


def test_python_subclass_of_loss(core):
    class Half(core.Loss):
        def forward(self, t, y):  # a Python method; the core never calls it
            return (y - t) * 0.5

    h = Half("half")
    assert isinstance(h, core.Loss) and h.name == "half"
    np.testing.assert_array_equal(to_numpy(h.forward(ones(2), ones(2) * 3)), [1.0, 1.0])
    with pytest.raises(RuntimeError, match="computes nothing"):
        h._forward(ones(2), ones(2))
    copied = Half(core.korvi.getLoss("mse"))
    assert copied.name == "mse" and type(copied) is Half


def test_get_loss_identity_and_lifetime(core):
    K = core.korvi
    a = K.getLoss("mse")
    assert a is K.getLoss("mse") and a.name == "mse"
    assert K.getLoss("sce") is K.getLoss("cross_entropy")
    assert {K.getLoss(n).name for n in ("mse", "bce", "sce", "nll")} == {"mse", "bce", "sce", "nll"}
    value = to_numpy(a._forward(ones(3), tensor(np.array([1.0, 2.0, 4.0]))))
    del a
    gc.collect()
    again = K.getLoss("mse")  # the core's loss outlived its Python object
    np.testing.assert_allclose(to_numpy(again._forward(ones(3), tensor(np.array([1.0, 2.0, 4.0])))), value)
    assert value == pytest.approx(10 / 3)
    # A copy keeps the name only and computes with the base class.
    with pytest.raises(RuntimeError):
        core.Loss(again)._forward(ones(1), ones(1))
    with pytest.raises(ValueError, match="unknown loss type 'l1'"):
        K.getLoss("l1")


def test_lstm_cell_construction(core):
    assert core.LSTM_CELL("a") is not None and core.LSTM_CELL(name="b") is not None
    for bad in ((), (3,)):
        with pytest.raises(TypeError):
            core.LSTM_CELL(*bad)


# ---- docstrings, argument names and defaults ----------------------------------------------

F32_099 = "0.9900000095367432"
F32_EPS = "9.999999747378752e-06"
T = TENSOR
CONV2 = "filters: int, kernel_size: list[int], strides: list[int] = [1, 1], padding: {p}, use_bias: bool = True, " \
        "groups: int = 1, dilation_rate: list[int] = [1, 1]"
CONV1 = "filters: int, kernel_size: list[int], strides: list[int] = [1], padding: {p}, use_bias: bool = True, " \
        "groups: int = 1, dilation_rate: list[int] = [1]"
POOL1 = "pool_size: list[int] = [2], strides: list[int] = [2], padding: {p}, name: str = ''"
POOL2 = "pool_size: list[int] = [2, 2], strides: list[int] = [2, 2], padding: {p}, name: str = ''"
S1, L1, S2, L2 = "str = 'valid'", "list[int] = [0]", "str = 'valid'", "list[int] = [0, 0]"  # padding forms

# (owner, name, parameters, result, docstring) per row, overloads in registration order
ROWS = [
    ("korvi", "_Activation", "activation: str, params: list[float] = [], name: str = ''", LAYER,
     GEN + "korvi::Activation(std::string, std::vector<float>, std::string) --> class Layer*"),
    ("korvi", "_Softmax", "axis: int = -1, name: str = ''", LAYER, ""),
    ("korvi", "_Conv2D", CONV2.format(p="str = 'same'") + ", name: str = ''", LAYER,
     "2D convolution layer"),
    ("korvi", "_Conv2D", CONV2.format(p="list[int] = [0, 0]") + ", name: str = ''", LAYER, "2D convolution layer"),
    ("korvi", "_Conv1D", CONV1.format(p="str = 'same'") + ", name: str = ''", LAYER, "1D convolution layer"),
    ("korvi", "_Conv1D", CONV1.format(p="list[int] = [0]") + ", name: str = ''", LAYER, "1D convolution layer"),
    ("korvi", "_ConvT2D", CONV2.format(p="str = 'same'") + ", out_padding: list[int] = [0, 0], name: str = ''", LAYER,
     "2D convtransposed layer"),
    ("korvi", "_ConvT2D", CONV2.format(p="list[int] = [0, 0]") + ", out_padding: list[int] = [0, 0], name: str = ''",
     LAYER, "2D convtransposed layer"),
    ("korvi", "_Linear", "ndim: int, use_bias: bool = True, name: str = ''", LAYER,
     GEN + "korvi::Dense(class Layer*, int, bool, std::string) --> class Layer*"),
    ("korvi", "_PixelShuffle", "upscale_factors: int, name: str = ''", LAYER,
     GEN + "korvi::_PixelShuffle( int,  std::string) --> class Layer*"),
    ("korvi", "_PixelUnshuffle", "upscale_factors: int, name: str = ''", LAYER,
     GEN + "korvi::_PixelUnshuffle( int,  std::string) --> class Layer*"),
    ("korvi", "_Embedding", "vocsize: int, output_dim: int, name: str = ''", LAYER,
     GEN + "korvi::Embedding( int, int,  std::string) --> class Layer*"),
    ("korvi", "getLoss", "type: str", "viravev._core.Loss", GEN + "korvi::getLoss(std::string) --> class Loss*"),
    ("korvi", "_BatchNormalization", f"affine: bool, momentum: float = {F32_099}, epsilon: float = {F32_EPS}, "
     "name: str = ''", LAYER, "_BatchNormalization"),
    ("korvi", "_LayerNormalization", f"normal_shape: list[int], affine: bool, epsilon: float = {F32_EPS}, "
     "name: str = ''", LAYER, "_LayerNormalization"),
    ("korvi", "_GroupNormalization", f"num_groups: int, num_channels: int, affine: bool, epsilon: float = {F32_EPS}, "
     "name: str = ''", LAYER, "_GroupNormalization"),
    ("korvi", "adaptive_avg_pool2d", f"input: {T}, size: list[int]", T, "adaptive_avg_pool2d"),
    ("korvi", "adaptive_avg_pool2d_backward", f"out_grad: {T}, size: list[int]", T, "adaptive_avg_pool2d_backward"),
    ("korvi", "_MaxPool1D", POOL1.format(p=S1), LAYER, "MaxPooling1D dynamic operation."),
    ("korvi", "_MaxPool1D", POOL1.format(p=L1), LAYER, "MaxPooling1D dynamic operation."),
    ("korvi", "_AvgPool1D", POOL1.format(p=S1), LAYER, "_AvgPool1D dynamic operation."),
    ("korvi", "_AvgPool1D", POOL1.format(p=L1), LAYER, "_AvgPool1D dynamic operation."),
    ("korvi", "_MaxPool2D", POOL2.format(p=S2), LAYER, "MaxPooling2D dynamic operation."),
    ("korvi", "_MaxPool2D", POOL2.format(p=L2), LAYER, "MaxPooling2D dynamic operation."),
    ("korvi", "_AvgPool2D", POOL2.format(p=S2), LAYER, "MaxPooling2D dynamic operation."),
    ("korvi", "_AvgPool2D", POOL2.format(p=L2), LAYER, "MaxPooling2D dynamic operation."),
    # Loss
    ("Loss", "__init__", "self: viravev._core.Loss, arg0: viravev._core.Loss", "None", None),
    ("Loss", "__init__", "self: viravev._core.Loss, arg0: viravev._core.Loss", "None", None),
    ("Loss", "__init__", "self: viravev._core.Loss, name: str", "None", None),
    ("Loss", "_backward", f"self: viravev._core.Loss, T: {T}, Y: {T}, D: {T}", T, None),
    ("Loss", "_forward", f"self: viravev._core.Loss, T: {T}, Y: {T}", T, None),
    ("Loss", "assign", "self: viravev._core.Loss, : viravev._core.Loss", "viravev._core.Loss",
     GEN + "Loss::operator=(const class Loss &) --> class Loss &"),
    # LSTM_CELL
    ("LSTM_CELL", "__init__", "self: viravev._core.LSTM_CELL, arg0: str", "None", None),
    ("LSTM_CELL", "__init__", "self: viravev._core.LSTM_CELL, name: str", "None", None),
    ("LSTM_CELL", "forward", f"self: viravev._core.LSTM_CELL, igates: {T}, hgates: {T}, cx: {T}, b_ih: {T}, b_hh: {T}",
     "tuple", "Fused LSTM cell forward pass"),
    ("LSTM_CELL", "backward", f"self: viravev._core.LSTM_CELL, grad_hy: {T}, grad_cy: {T}, cx: {T}, cy: {T}, "
     f"workspace: {T}, has_bias: bool, node: int, irg: bool, hrg: bool, crg: bool, birg: bool, bgrg: bool", T,
     "Fused LSTM cell backward pass"),
    # Layer
    ("Layer", "__init__", f"self: {LAYER}, arg0: {LAYER}", "None", None),
    ("Layer", "__init__", f"self: {LAYER}, arg0: {LAYER}", "None", None),
    ("Layer", "_forward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}", T, GEN + "Layer::forward(w b x) --> y"),
    ("Layer", "_forward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}, mode: bool", T, GEN + "Layer::forward(w b x) --> y"),
    ("Layer", "_forward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}, mode: bool, global_mean: {T}, "
     f"global_variance: {T}", T, GEN + "Layer::forward(w b x) --> y"),
    ("Layer", "_forward", f"self: {LAYER}, x: {T}", T, GEN + "Layer::forward(x) --> y"),
    ("Layer", "_backward", f"self: {LAYER}, y_grad: {T}", T, GEN + "Layer::backward(y_grad) --> tensor"),
    ("Layer", "_backward", f"self: {LAYER}, y_grad: {T}, x: {T}, mp_cache_indice: list[{T}]", T,
     GEN + "Layer::backward(y_grad,x, mp_cache_indice) --> tensor"),
    ("Layer", "_backward", f"self: {LAYER}, y_grad: {T}, y: {T}, x: {T}", T, GEN + "Layer::backward(y_grad,y,x) --> tensor"),
    ("Layer", "_backward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}, y_grad: {T}, node: int", T,
     GEN + "Layer::backward(w b x grad node) --> tensor"),
    ("Layer", "_backward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}, y_grad: {T}, opa: {T}, var: {T}, node: int", T,
     GEN + "Layer::backward(w b x grad opa var node) --> tensor"),
    ("Layer", "_backward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}, y_grad: {T}, rm: {T}, rv: {T}, "
     f"fwd_cache: list[{T}], node: int, m1: bool, m2: bool, m3: bool", T, " "),
    ("Layer", "_backward", f"self: {LAYER}, w: {T}, b: {T}, x: {T}, y_grad: {T}, fwd_cache: list[{T}], node: int", T,
     GEN + "Layer::backward(w b x grad opa var node) --> tensor"),
    ("Layer", "_get_fwd_cache", f"self: {LAYER}", f"list[{T}]", GEN + "Layer::get_fwd_cache( ) --> y"),
]


def overloads(func):
    """[(signature, docstring)] of a pybind11 function, in registration order."""
    doc = func.__doc__
    name = func.__name__
    if doc.startswith(f"{name}(*args, **kwargs)\nOverloaded function.\n\n"):
        body = doc.split("\n\n", 1)[1]
        parts = re.split(rf"(?:^|\n)\d+\. (?={re.escape(name)}\()", body)[1:]
    else:
        parts = [doc]
    out = []
    for p in parts:
        sig, _, text = p.partition("\n")
        out.append((sig, text.strip("\n") if text.strip() else text.strip("\n")))
    return out


def test_docstrings_argument_names_and_defaults(core):
    seen = {}
    for owner, name, params, result, doc in ROWS:
        obj = core.korvi if owner == "korvi" else getattr(core, owner)
        func = getattr(obj, name)
        i = seen.get((owner, name), 0)
        seen[(owner, name)] = i + 1
        got = overloads(func)
        sig, text = got[i]
        if result == "tuple":
            assert sig.startswith(f"{name}({params}) -> tuple"), sig
        else:
            assert sig == f"{name}({params}) -> {result}", (owner, name, i)
        if doc is not None:
            assert text == doc, (owner, name, i, text)
    for (owner, name), count in seen.items():
        obj = core.korvi if owner == "korvi" else getattr(core, owner)
        assert len(overloads(getattr(obj, name))) == count, (owner, name)


@pytest.mark.parametrize(
    "call, overload",
    [
        (lambda K: K._Conv2D(8, [3, 3]), "str"),
        (lambda K: K._Conv2D(8, [3, 3], padding=[1, 1]), "list"),
        (lambda K: K._Conv2D(8, [3, 3], padding=(1, 1)), "list"),
        (lambda K: K._MaxPool2D(), "str"),
        (lambda K: K._MaxPool1D(padding=[0]), "list"),
    ],
)
def test_padding_forms_pick_their_overload(core, call, overload):
    layer = call(core.korvi)
    assert isinstance(layer, core.Layer) and type(layer) is core.Layer


def test_registration_order(core):
    classes = [n for n in vars(core) if n in ("Loss", "LSTM_CELL", "Layer", "Tensor")]
    assert classes == ["Tensor", "Loss", "LSTM_CELL", "Layer"]
    # (__init__ sits first in every pybind11 class dictionary; the order of its
    # overloads is checked with the docstrings)
    members = {
        "Loss": ["_pybind11_conduit_v1_", "name", "_backward", "_forward", "assign"],
        "LSTM_CELL": ["_pybind11_conduit_v1_", "forward", "backward"],
        "Layer": ["_pybind11_conduit_v1_", "name", "trainable", "_forward", "_backward", "_get_fwd_cache"],
    }
    for cls, expected in members.items():
        assert [n for n in vars(getattr(core, cls)) if n in expected] == expected, cls
    rows = ["_Activation", "_Softmax", "_Conv2D", "_Conv1D", "_ConvT2D", "_Linear", "_PixelShuffle",
            "_PixelUnshuffle", "_Embedding", "getLoss", "_BatchNormalization", "_LayerNormalization",
            "_GroupNormalization", "adaptive_avg_pool2d", "adaptive_avg_pool2d_backward", "_MaxPool1D",
            "_AvgPool1D", "_MaxPool2D", "_AvgPool2D", "AdamWstep"]
    names = list(vars(core.korvi))
    assert [n for n in names if n in rows] == rows
