"""Network layers over `VUzedud` tensors.

`Module` keeps its parameters and sub-modules in the order they are assigned,
names them with dotted paths (`layers.0.weights`), switches training mode
recursively and saves and loads its parameters by name. The layers compute
with the core's layer objects (`_core.korvi._Linear`, `_Conv2D`,
`_LayerNormalization`, `_Activation`) and record one graph node per input that
needs a gradient; each node's closure calls the layer's `_backward` with the
core tensors captured at forward time.
"""

import warnings as _warnings
from collections import OrderedDict, namedtuple

import numpy as np

from .. import _core
from .. import config as _config
from .. import tensor as _tensor
from ..tensor import VUzedud, _expect_tensor, _needs, _result, _wrap
from ..utils import to_2tuple
from ..utils import initializer as _init

_korvi = _core.korvi
CoreTensor = _core.Tensor


# --------------------------------------------------------------------------
# parameters and modules


class Parameter(VUzedud):
    """A trainable tensor: a `VUzedud` that requires grad, filled by
    `initializer(shape, device, dtype)` (zeros when None), float32 unless
    `dtype` says otherwise."""

    __slots__ = ()

    def __init__(self, shape=None, initializer=None, device=0, dtype=None, requires_grad=True,
                 name=""):
        if shape is None:
            raise ValueError("Parameter needs a shape")
        if isinstance(shape, (int, np.integer)):
            shape = (int(shape),)
        shape = tuple(int(s) for s in shape)
        init = _init.zeros if initializer is None else initializer
        # A code for the initializer, whatever names the dtype (np.float64
        # included): initializers written for codes take int(dtype).
        dtype = _tensor.kfloat32 if dtype is None else _tensor._dtype_code(dtype)
        value = init(shape, device, dtype)
        core = _tensor._to_core(value, device, dtype)
        if list(core.shape) != list(shape):
            raise ValueError(
                f"Parameter: the initializer gave shape {core.shape}, expected {list(shape)}")
        super().__init__(core, requires_grad=requires_grad, device=device, name=name)

    def init_from_tensor(self, t):
        """Take the values of `t` (a tensor, core tensor or array broadcasting
        to this shape), in place: the parameter object and its memory stay."""
        src = _tensor._to_core(t, self.device)
        np.broadcast_shapes(tuple(src.shape), tuple(self.shape))
        self.data.copy_(src)

    def fill_rand_uniform_with_bound_(self, low, high):
        """Refill in place with values uniform on [low, high)."""
        self.data.fill_rand_uniform_withbound_(low, high)

    def __repr__(self):
        return "Parameter containing:\n" + super().__repr__()


def _typename(value):
    """The type name torch's `typename` gives an object that is not one of
    its tensors: module and qualified name, builtins by name alone."""
    tp = type(value)
    module = tp.__module__
    return tp.__qualname__ if module in ("", "builtins", None) else f"{module}.{tp.__qualname__}"


class Module:
    """Base of every layer. Calling a module runs its `forward`."""

    def __init__(self, name=""):
        d = self.__dict__
        d.setdefault("_parameters", OrderedDict())
        d.setdefault("_modules", OrderedDict())
        d["name"] = name
        d["train_mode"] = True

    def _registries(self):
        d = self.__dict__
        if "_parameters" not in d:
            d["_parameters"] = OrderedDict()
            d["_modules"] = OrderedDict()
            d.setdefault("train_mode", True)
        return d["_parameters"], d["_modules"]

    def __setattr__(self, key, value):
        params, modules = self._registries()
        if isinstance(value, Parameter):
            modules.pop(key, None)
            params[key] = value
        elif key in params:
            # torch's rule: a registered parameter's name takes a Parameter
            # or None (which keeps the name registered, holding nothing).
            # Anything else, a plain tensor above all (`m.w = m.w - lr * g`),
            # would take the parameter out of the module while an optimizer
            # made earlier went on training the object no forward uses.
            if value is not None:
                raise TypeError(f"cannot assign '{_typename(value)}' as parameter '{key}' "
                                "(Parameter or None expected)")
            params[key] = None
        elif isinstance(value, Module):
            params.pop(key, None)
            modules[key] = value
        else:
            params.pop(key, None)
            modules.pop(key, None)
        object.__setattr__(self, key, value)

    def __delattr__(self, key):
        params, modules = self._registries()
        params.pop(key, None)
        modules.pop(key, None)
        object.__delattr__(self, key)

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} has no forward")

    # -- modes --------------------------------------------------------------

    def train(self, mode=True):
        for m in self.modules():
            m.__dict__["train_mode"] = bool(mode)
        return self

    def eval(self):
        return self.train(False)

    # -- traversal ----------------------------------------------------------

    def named_children(self):
        _, modules = self._registries()
        return iter(list(modules.items()))

    def children(self):
        for _, m in self.named_children():
            yield m

    def named_modules(self, prefix=""):
        seen = set()
        stack = [(prefix, self)]
        while stack:
            name, m = stack.pop()
            if id(m) in seen:
                continue
            seen.add(id(m))
            yield name, m
            kids = [(f"{name}.{k}" if name else k, c) for k, c in m.named_children()]
            stack.extend(reversed(kids))

    def modules(self):
        for _, m in self.named_modules():
            yield m

    def named_parameters(self, prefix=""):
        """(dotted name, Parameter) of this module and every sub-module, each
        parameter once: a module's own first, then its children's in the
        order they were assigned."""
        seen = set()
        for mname, m in self.named_modules(prefix):
            params, _ = m._registries()
            for k, p in params.items():
                if p is None or id(p) in seen:
                    continue
                seen.add(id(p))
                yield (f"{mname}.{k}" if mname else k), p

    def parameters(self):
        for _, p in self.named_parameters():
            yield p

    def zero_grad(self):
        for p in self.parameters():
            p.grad = None

    # -- saving -------------------------------------------------------------

    def _state_items(self):
        """(dotted name, Parameter) under every name a parameter is reached
        by, in `named_parameters`' order: a module or a parameter assigned to
        two attributes (tied weights) is listed under both, as torch's
        state_dict lists it. A module inside itself is not entered again."""
        items = []
        stack = [("", self, frozenset((id(self),)))]
        while stack:
            prefix, m, path = stack.pop()
            params, modules = m._registries()
            items.extend((prefix + k, p) for k, p in params.items() if p is not None)
            kids = [(f"{prefix}{k}.", c, path | {id(c)})
                    for k, c in modules.items() if id(c) not in path]
            stack.extend(reversed(kids))
        return items

    def state_dict(self):
        """Name to tensor for every parameter, under each of its names (a
        shared module's under every attribute it is assigned to); the tensors
        share the parameters' memory and stand outside the graph."""
        return OrderedDict((k, _wrap(p.data)) for k, p in self._state_items())

    def load_state_dict(self, state_dict, strict=True):
        """Copy the values of `state_dict` (tensors, core tensors or arrays by
        name) into the parameters, in place, and return the keys that did
        not match as `_IncompatibleKeys(missing_keys, unexpected_keys)`.
        With `strict`, an unknown or a missing key raises KeyError; without,
        both are skipped. A parameter with several names (tied weights) takes
        its value from any of them, so a dict that names it once misses none
        of its names. A shape that differs raises ValueError; a complex value
        for a real parameter warns that its imaginary part is dropped.
        Nothing is written unless all checks pass."""
        own = OrderedDict(self._state_items())
        unexpected = [k for k in state_dict if k not in own]
        given = {id(own[k]) for k in state_dict if k in own}
        missing = [k for k, p in own.items() if k not in state_dict and id(p) not in given]
        if strict and (unexpected or missing):
            parts = []
            if unexpected:
                parts.append(f"unexpected key(s) in state_dict: {unexpected}")
            if missing:
                parts.append(f"missing key(s) in state_dict: {missing}")
            raise KeyError("; ".join(parts))
        staged = []
        for k, p in own.items():
            if k not in state_dict:
                continue
            v = state_dict[k]
            src = _tensor._to_core(v if not _is_foreign(v) else np.asarray(v), p.device)
            if list(src.shape) != list(p.shape):
                raise ValueError(
                    f"size mismatch for {k}: got shape {list(src.shape)}, "
                    f"the parameter has shape {list(p.shape)}")
            staged.append((k, p, src))
        for k, p, src in staged:
            if int(src.dtype) in _COMPLEX_CODES and id(p.dtype) in _tensor._REAL_DTYPE_IDS:
                # torch's copy_ warns with this text; filters written for it match
                _warnings.warn("Casting complex values to real discards the imaginary part "
                               f"(state_dict key {k!r})", UserWarning, stacklevel=2)
            p.data.copy_(src)
        return _IncompatibleKeys(missing, unexpected)

    def __repr__(self):
        lines = [type(self).__name__ + "("]
        for k, m in self.named_children():
            sub = repr(m).replace("\n", "\n  ")
            lines.append(f"  ({k}): {sub}")
        lines.append(")")
        return "\n".join(lines) if len(lines) > 2 else type(self).__name__ + "()"


class _IncompatibleKeys(namedtuple("IncompatibleKeys", ["missing_keys", "unexpected_keys"])):
    """What `load_state_dict` did not match: the module's parameters the dict
    lacks, and the dict's keys the module has no parameter for."""

    __slots__ = ()

    def __repr__(self):
        if not self.missing_keys and not self.unexpected_keys:
            return "<All keys matched successfully>"
        return super().__repr__()


_COMPLEX_CODES = (_tensor.kcomplex64, _tensor.kcomplex128)


def _is_foreign(v):
    return not isinstance(v, (VUzedud, CoreTensor, np.ndarray, list, tuple, int, float))


# --------------------------------------------------------------------------
# layers with parameters


def _shape_only(t):
    """A stand-in for a core tensor that a layer's backward reads only the
    shape and dtype of: one zero element broadcast to `t`'s shape, so that a
    node keeps neither `t`'s memory nor a version check on it. The zero is
    made once per dtype and device (nothing writes into a stand-in)."""
    key = (int(t.dtype), t.device)
    zero = _ZEROS.get(key)
    if zero is None:
        zero = _ZEROS[key] = CoreTensor(np.zeros((), dtype=np.float32), key[1], key[0])
    return CoreTensor.broadcast_to(zero, t.shape)


_ZEROS = {}


def _layer_nodes(x, out, layer, w, b, items, name):
    """Nodes for a core layer's output: (tensor, selector) pairs that need a
    gradient get `layer._backward(w, b, x, g, selector)` as their closure.
    Each closure keeps (and each node checks) only what its gradient reads:
    the weights' gradient x, the input's the weights, the bias's neither;
    the others go in as stand-ins of their shape, and the bias as None (no
    gradient of an affine layer reads it). A write into the weights (an
    optimizer step, `load_state_dict`) after the forward thus leaves the
    weights' and the bias's gradients computable, as in torch."""
    wd = w.data
    xd = x.data
    sel = [s for _, s in items]
    w_shape = _shape_only(wd) if (1 in sel or 2 in sel) else None
    x_shape = _shape_only(xd) if (0 in sel or 2 in sel) else None
    pairs = []
    for t, s in items:
        if s == 1:
            pairs.append((t, lambda g: layer._backward(w_shape, None, xd, g, 1), (xd,)))
        elif s == 2:
            pairs.append((t, lambda g: layer._backward(w_shape, None, x_shape, g, 2), ()))
        else:
            pairs.append((t, lambda g: layer._backward(wd, None, x_shape, g, 0), (wd,)))
    return _result(out, pairs, name)


def _run_layer(layer, x, w, b, name):
    """Forward of a core layer with weights `w` and bias `b` (or None); the
    output gets a node for each of weights, bias and input that needs one."""
    _expect_tensor(x, name, "x")
    out = layer._forward(w.data, None if b is None else b.data, x.data)
    need = _needs(x, w, b)
    if need is None:
        return _wrap(out)
    items = []
    if need[1]:
        items.append((w, 1))
    if need[2]:
        items.append((b, 2))
    if need[0]:
        items.append((x, 0))
    return _layer_nodes(x, out, layer, w, b, items, name)


class Linear(Module):
    """x W^T + b over the last axis: `weights` (out, in), `bias` (out)."""

    def __init__(self, input_channels, output_channels, use_bias=True, weight_initializer=None,
                 bias_initializer=None, dtype=None, name=""):
        super().__init__(name)
        input_channels, output_channels = int(input_channels), int(output_channels)
        self.input_channels = input_channels
        self.output_channels = output_channels
        self.use_bias = bool(use_bias)
        self.weights = Parameter((output_channels, input_channels),
                                 weight_initializer or _init.he_uniform, dtype=dtype)
        if self.use_bias:
            self.bias = Parameter((output_channels,), bias_initializer, dtype=dtype)
            if bias_initializer is None:
                bound = 1.0 / np.sqrt(input_channels) if input_channels else 0.0
                self.bias.fill_rand_uniform_with_bound_(-bound, bound)
        else:
            self.bias = None
        self._linear = _korvi._Linear(output_channels, self.use_bias, name)

    def forward(self, x):
        return _run_layer(self._linear, x, self.weights, self.bias, "linear")


class Conv2D(Module):
    """2-D convolution, channels first: `weights` (out, in / groups, kh, kw),
    `bias` (out). `padding` is a pair of zero paddings (both sides of each
    axis), or "valid" / "same"."""

    def __init__(self, input_channels, output_channels, kernel_size, stride=(1, 1),
                 padding=(0, 0), dilation_rate=(1, 1), use_bias=True, group=1,
                 weight_initializer=None, bias_initializer=None, dtype=None, name="",
                 groups=None):
        super().__init__(name)
        groups = int(groups if groups is not None else group)
        kh, kw = (int(v) for v in to_2tuple(kernel_size))
        stride = [int(v) for v in to_2tuple(stride)]
        dilation = [int(v) for v in to_2tuple(dilation_rate)]
        self.input_channels = int(input_channels)
        self.output_channels = int(output_channels)
        self.kernel_size = (kh, kw)
        self.stride = tuple(stride)
        self.dilation_rate = tuple(dilation)
        self.groups = groups
        self.use_bias = bool(use_bias)
        if isinstance(padding, str):
            pad_arg = padding
            self.padding = padding
        else:
            pad_arg = [int(v) for v in to_2tuple(padding)]
            self.padding = tuple(pad_arg)
        if self.input_channels % groups or self.output_channels % groups:
            raise ValueError("Conv2D: the channel counts must be multiples of the group count")
        self.weights = Parameter((self.output_channels, self.input_channels // groups, kh, kw),
                                 weight_initializer or _init.he_uniform, dtype=dtype)
        if self.use_bias:
            self.bias = Parameter((self.output_channels,), bias_initializer, dtype=dtype)
            if bias_initializer is None:
                fan_in = self.input_channels // groups * kh * kw
                bound = 1.0 / np.sqrt(fan_in) if fan_in else 0.0
                self.bias.fill_rand_uniform_with_bound_(-bound, bound)
        else:
            self.bias = None
        self._conv = _korvi._Conv2D(self.output_channels, [kh, kw], stride, pad_arg,
                                    self.use_bias, groups, dilation, name)

    def forward(self, x):
        return _run_layer(self._conv, x, self.weights, self.bias, "conv2d")


class LayerNormNd(Module):
    """Normalisation over the trailing axes `normalized_shape`, with the
    affine `gamma` (ones) and `beta` (zeros) of that shape."""

    def __init__(self, normalized_shape, epsilon=1e-5, affine=True, dtype=None, name=""):
        super().__init__(name)
        if isinstance(normalized_shape, (int, np.integer)):
            normalized_shape = [int(normalized_shape)]
        self.normalized_shape = [int(v) for v in normalized_shape]
        self.epsilon = float(epsilon)
        self.affine = bool(affine)
        if self.affine:
            self.gamma = Parameter(tuple(self.normalized_shape), _init.ones, dtype=dtype)
            self.beta = Parameter(tuple(self.normalized_shape), _init.zeros, dtype=dtype)
        else:
            self.gamma = None
            self.beta = None
        self._norm = _korvi._LayerNormalization(self.normalized_shape, self.affine,
                                                self.epsilon, name)

    def forward(self, x):
        w, b = self.gamma, self.beta
        wd = None if w is None else w.data
        bd = None if b is None else b.data
        layer = self._norm
        _expect_tensor(x, "layer_norm", "x")
        out = layer._forward(wd, bd, x.data)
        need = _needs(x, w, b)
        if need is None:
            return _wrap(out)
        cache = layer._get_fwd_cache()
        xd = x.data
        # As `_layer_nodes`: gamma's gradient reads x, the input's gamma and
        # x, beta's neither; beta itself no gradient reads (a stand-in of its
        # shape, where the layer is affine).
        sw = None if wd is None else _shape_only(wd)
        sb = None if bd is None else _shape_only(bd)
        pairs = []
        if need[1]:
            pairs.append((w, lambda g: layer._backward(sw, sb, xd, g, cache, 1), (xd,)))
        if need[2]:
            sx = _shape_only(xd)
            pairs.append((b, lambda g: layer._backward(sw, sb, sx, g, cache, 2), ()))
        if need[0]:
            pairs.append((x, lambda g: layer._backward(wd, sb, xd, g, cache, 0), (wd, xd)))
        return _result(out, pairs, "layer_norm")


# --------------------------------------------------------------------------
# layers without parameters


class Identity(Module):
    def __init__(self, *args, name="", **kwargs):
        super().__init__(name)

    def forward(self, x):
        return x


# The activations whose gradient the core computes from the output alone;
# the others read the input. relu's gradient, g where x > 0, is g where
# y > 0 as well: it keeps y, as torch's does, handed in as the input.
_FROM_OUTPUT = frozenset(("sigmoid", "tanh"))


class _Activation(Module):
    _kind = "linear"

    def __init__(self, name=""):
        super().__init__(name)
        self._act = _korvi._Activation(self._kind, [], name)

    def forward(self, x):
        layer = self._act
        xd = _expect_tensor(x, self._kind, "x").data
        out = layer._forward(xd)
        need = _needs(x)
        if need is None:
            return _wrap(out)
        # The node keeps (and checks) only the tensor its gradient reads.
        kind = self._kind
        if kind in _FROM_OUTPUT:
            sx = _shape_only(xd)
            return _result(out, [(x, lambda g: layer._backward(g, out, sx), (out,))], kind)
        if kind == "linear":
            sx = _shape_only(xd)
            return _result(out, [(x, lambda g: layer._backward(g, None, sx), ())], kind)
        if kind == "relu":
            return _result(out, [(x, lambda g: layer._backward(g, None, out), (out,))], kind)
        return _result(out, [(x, lambda g: layer._backward(g, None, xd), (xd,))], kind)


class ReLu(_Activation):
    """max(x, 0)."""
    _kind = "relu"


class Gelu(_Activation):
    """x * Phi(x), the exact erf form."""
    _kind = "gelu"


class Sigmoid(_Activation):
    _kind = "sigmoid"


class Tanh(_Activation):
    _kind = "tanh"


def _scaled_mask(x, shape, p):
    """A core tensor of `shape` in x's dtype: 0 with probability p, else
    1 / (1 - p)."""
    mask = _tensor._zeros_core(shape, x.dtype, x.device)
    mask.fill_rand_binary_(1.0 - p)
    return mask.mul(1.0 / (1.0 - p))


def _probability(value, what):
    p = float(value)
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"{what} must lie in [0, 1], got {p}")
    return p


def _drop(module, x, p, whole_samples):
    """x with entries (or whole samples, along axis 0) zeroed at rate p and
    the rest scaled by 1 / (1 - p) in training mode; x itself otherwise or at
    p = 0."""
    _expect_tensor(x, type(module).__name__, "x")
    if not module.train_mode or p == 0.0:
        return x
    if p == 1.0:
        return x * 0.0
    shape = [x.shape[0]] + [1] * (x.ndim - 1) if whole_samples else x.shape
    return x * _wrap(_scaled_mask(x, shape, p))


class Dropout(Module):
    """Zeroes each element with probability `dropout_rate` in training mode
    and scales the rest by 1 / (1 - p); the identity in evaluation mode or at
    p = 0."""

    def __init__(self, dropout_rate=0.5, name=""):
        super().__init__(name)
        self.dropout_rate = _probability(dropout_rate, "Dropout: the rate")

    def forward(self, x):
        return _drop(self, x, self.dropout_rate, whole_samples=False)


class DropPath(Module):
    """Drops whole samples (axis 0) with probability `drop_prob` in training
    mode, scaling the kept ones by 1 / (1 - p); the identity in evaluation
    mode or at p = 0."""

    def __init__(self, drop_prob=0.0, name=""):
        super().__init__(name)
        self.drop_prob = _probability(drop_prob, "DropPath: the probability")

    def forward(self, x):
        return _drop(self, x, self.drop_prob, whole_samples=True)


class Softmax(Module):
    def __init__(self, axis=-1, name=""):
        super().__init__(name)
        self.axis = axis

    def forward(self, x):
        return _tensor.softmax(x, self.axis)


# --------------------------------------------------------------------------
# containers


class _ModuleSequence(Module):
    """What Sequential and ModuleList share: children in order, appended under
    the next number, counted, iterated and indexed (a slice gives a new
    container of the same kind)."""

    def append(self, module):
        setattr(self, str(len(self._modules)), module)
        return self

    def __len__(self):
        return len(self._modules)

    def __iter__(self):
        return iter(list(self._modules.values()))

    def __getitem__(self, idx):
        mods = list(self._modules.values())
        if isinstance(idx, slice):
            return self._of(mods[idx])
        return mods[idx]


class Sequential(_ModuleSequence):
    """Runs its children in order. Built from modules (named "0", "1", ...)
    or from one OrderedDict (named by its keys); the children are attributes
    under those names and can be indexed."""

    def __init__(self, *args, name=""):
        super().__init__(name)
        if len(args) == 1 and isinstance(args[0], OrderedDict):
            for k, m in args[0].items():
                setattr(self, str(k), m)
        else:
            for i, m in enumerate(args):
                setattr(self, str(i), m)

    def forward(self, x):
        for m in self._modules.values():
            x = m(x)
        return x

    @staticmethod
    def _of(mods):
        return Sequential(*mods)


class ModuleList(_ModuleSequence):
    """A list of modules, registered under "0", "1", ..."""

    def __init__(self, modules=None, name=""):
        super().__init__(name)
        if modules is not None:
            self.extend(modules)

    def extend(self, modules):
        for m in modules:
            self.append(m)
        return self

    @staticmethod
    def _of(mods):
        return ModuleList(mods)


# --------------------------------------------------------------------------
# losses


class SoftmaxCrossEntropy(Module):
    """Mean over the batch of -sum(label * log_softmax(logits)), called as
    `loss(label, logits)`. `label` holds one-hot or probability rows (N, C),
    or class indices (N) of an integer dtype; with class indices each row's
    loss is its label's own -log_softmax, finite wherever that logit is.
    Unbatched logits (C,) take a 0-d class index or a probability row (C,).
    Probability rows that require grad get theirs, -log_softmax / N."""

    def __init__(self, name=""):
        super().__init__(name)
        self._loss = _korvi.getLoss("sce")
        self._nll = _korvi.getLoss("nll")

    def forward(self, label, logits):
        yd = _expect_tensor(logits, "SoftmaxCrossEntropy", "logits").data
        label_core = label.data if isinstance(label, VUzedud) else _tensor._to_core(label)
        code = int(label_core.dtype)
        lshape = list(label_core.shape)
        if len(yd.shape) == 1 and (lshape == [] and code in _INDEX_CODES
                                   or lshape == list(yd.shape) and code not in _INDEX_CODES):
            # One sample: the batch of one that torch makes of it.
            if not isinstance(label, VUzedud):
                label = _wrap(label_core)
            return self.forward(_tensor.reshape(label, [1] + lshape),
                                _tensor.reshape(logits, [1] + list(yd.shape)))
        if code == _tensor.kbool and len(lshape) == len(yd.shape) - 1:
            raise TypeError("SoftmaxCrossEntropy: the class indices must be an integer tensor, "
                            "got bool")
        if code in _INDEX_CODES and len(lshape) == 1:
            return self._from_indices(label_core, logits, yd)
        if code != int(yd.dtype):
            label_core = label_core.astype(int(yd.dtype))
        out = self._loss._forward(label_core, yd)
        need = _needs(label, logits)
        if need is None:
            return _wrap(out)
        # torch's graph: the gradients read log_softmax(logits), a tensor of
        # the loss's own, never the logits themselves (a later write into
        # them leaves the loss computable); the logits' also read the label.
        logp = _korvi.log_softmax(yd, 1)
        rows = float(yd.shape[0])
        pairs = []
        if need[1]:
            pairs.append((logits, lambda g: _korvi.log_softmax_grad(
                label_core.mul(g.div(rows).neg()), logp, 1), (label_core, logp)))
        if need[0]:
            dtype = int(label.dtype)
            if dtype == int(yd.dtype):
                pairs.append((label, lambda g: logp.mul(g.div(rows).neg()), (logp,)))
            else:
                pairs.append((label, lambda g: logp.mul(g.div(rows).neg()).astype(dtype),
                              (logp,)))
        return _result(out, pairs, "softmax_cross_entropy")

    def _from_indices(self, label_core, logits, yd):
        idx = np.asarray(label_core).astype(np.int64)
        shape = list(yd.shape)
        if int(yd.dtype) not in (_tensor.kfloat32, _tensor.kfloat64, _tensor.kbfloat16):
            raise TypeError(f"SoftmaxCrossEntropy: the logits must be a floating tensor, got {yd.dtype}")
        if len(shape) != 2 or shape[0] != idx.shape[0]:
            raise ValueError("SoftmaxCrossEntropy: needs logits (N, C) and class indices (N), got "
                             f"shapes {shape} and {list(idx.shape)}")
        c = shape[1]
        if idx.size and (idx.min() < 0 or idx.max() >= c):
            raise IndexError(f"class index out of range [0, {c})")
        # Only each label's own log-probability is read (torch's rule): the
        # one-hot row times log_softmax would meet 0 * -inf = NaN at another
        # class's masked (-inf) logit. The gradient goes back through the
        # log-softmax output, which the node keeps instead of the logits.
        idx_core = CoreTensor(idx, logits.device, _tensor.kint64)
        nll = self._nll
        if int(yd.dtype) == _tensor.kbfloat16:
            # In bfloat16 each log-probability and the mean would round on
            # the way: the loss is worked out in float32 and rounded once.
            logp32 = _korvi.log_softmax(yd.astype(_tensor.kfloat32), 1)
            out = nll._forward(idx_core, logp32).astype(_tensor.kbfloat16)
            logp = logp32.astype(_tensor.kbfloat16)
        else:
            logp = _korvi.log_softmax(yd, 1)
            out = nll._forward(idx_core, logp)
        if _needs(logits) is None:
            return _wrap(out)
        return _result(out, [(logits, lambda g: _korvi.log_softmax_grad(
            nll._backward(idx_core, logp, g), logp, 1), (logp,))], "softmax_cross_entropy")


# the dtype codes of class indices: uint8 .. int64
_INDEX_CODES = frozenset((1, 2, 3, 4, 5))


CrossEntropyLoss = SoftmaxCrossEntropy


class MeanSquaredError(Module):
    """mean((logits - label)^2), called as `loss(label, logits)`."""

    def forward(self, label, logits):
        d = logits - label
        return _tensor.mean(d * d)


__all__ = [
    "Module", "Parameter", "Linear", "Conv2D", "LayerNormNd", "Identity", "ReLu", "Gelu",
    "Sigmoid", "Tanh", "Dropout", "DropPath", "Softmax", "Sequential", "ModuleList",
    "SoftmaxCrossEntropy", "CrossEntropyLoss", "MeanSquaredError",
]
