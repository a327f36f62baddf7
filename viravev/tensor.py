"""`VUzedud`, the package's Python tensor, and the tensor functions.

A `VUzedud` wraps one core tensor (`_core.Tensor`, in `data`) and carries the
Python-level autograd graph: `nodes` holds one `AutoGradNode` of
`viravev.native.gradwalk` per input that needs a gradient, and `backward()`
hands the graph to `gradwalk.backprop`. Values always come from the core's
kernels; the core tensors themselves never require grad, so the core engine
records nothing.

Gradient closures (`df`) capture core tensors only, never a `VUzedud`, so the
graph holds no reference cycle and an output's graph is freed by reference
counting as soon as the output goes. Each `df` returns a new core tensor in its
input's shape (broadcast axes summed).
"""

import itertools as _itertools

import numpy as np

from . import _core
from . import config as _config

CoreTensor = _core.Tensor
_korvi = _core.korvi

_ids = _itertools.count(1)

_AutoGradNode = None


def _node_class():
    # gradwalk is a compiled module of the same package that imports this one
    # inside its functions; bind it at first use to keep the import order free.
    global _AutoGradNode
    if _AutoGradNode is None:
        from .native.gradwalk import AutoGradNode

        _AutoGradNode = AutoGradNode
    return _AutoGradNode


def _grad_mode():
    return _config._if_grad_enabled


# --------------------------------------------------------------------------
# dtypes


def _dtype_code(dtype):
    """An int dtype code from an int, a `VUzedudDtype`, a numpy dtype or None
    (None gives -1, "keep")."""
    if dtype is None:
        return -1
    if isinstance(dtype, (int, np.integer)):
        return int(dtype)
    if isinstance(dtype, _core.VUzedudDtype):
        return int(dtype)
    nd = np.dtype(dtype)
    try:
        return _NP_TO_CODE[nd]
    except KeyError:
        raise TypeError(f"no tensor dtype for numpy dtype {nd}") from None


_NP_TO_CODE = {
    np.dtype(np.bool_): 0,
    np.dtype(np.uint8): 1,
    np.dtype(np.int8): 2,
    np.dtype(np.int16): 3,
    np.dtype(np.int32): 4,
    np.dtype(np.int64): 5,
    np.dtype(np.float32): 6,
    np.dtype(np.float64): 7,
    np.dtype(np.complex64): 8,
    np.dtype(np.complex128): 9,
}
_CODE_TO_NAME = {0: "bool", 1: "uint8", 2: "int8", 3: "int16", 4: "int32", 5: "int64",
                 6: "float32", 7: "float64", 8: "complex64", 9: "complex128", 10: "bfloat16"}

kbool, kuint8, kint8, kint16, kint32, kint64 = 0, 1, 2, 3, 4, 5
kfloat32, kfloat64, kcomplex64, kcomplex128, kbfloat16 = 6, 7, 8, 9, 10


def _to_core(value, device=None, dtype=None):
    """A core tensor from a core tensor, a `VUzedud`, a numpy array, a Python
    number or a nested list."""
    if isinstance(value, VUzedud):
        value = value.data
    code = _dtype_code(dtype)
    if isinstance(value, CoreTensor):
        if code != -1 and int(value.dtype) != code:
            value = value.astype(code)
        if device is not None and device != value.device:
            value = CoreTensor(np.asarray(value), device, code)
        return value
    arr = np.asarray(value)
    if arr.dtype == np.float64 and code == -1 and not isinstance(value, np.ndarray):
        # Python floats make float32 tensors, as the layers' parameters are.
        code = kfloat32
    return CoreTensor(arr, 0 if device is None else device, code)


# --------------------------------------------------------------------------
# the tensor class


class VUzedud:
    """A tensor of the package: a core tensor in `data` plus its place in the
    Python-level autograd graph.

    Built from a core tensor (by position or as `data=`), a `VUzedud`, a numpy
    array or a (nested) list, with the keywords `requires_grad`, `nodes`,
    `device` and `dtype`.
    """

    __slots__ = ("id", "_data", "grad", "nodes", "requires_grad_", "shape", "stride",
                 "ndim", "dtype", "device", "output_idx", "_hook_function",
                 "_post_accumulate_grad_hooks", "name", "__weakref__")

    def __init__(self, data=None, requires_grad=False, nodes=None, device=None, dtype=None,
                 name=""):
        if data is None:
            raise ValueError("VUzedud needs data: a core tensor, an array or a list")
        core = _to_core(data, device, dtype)
        self.id = next(_ids)
        self.grad = None
        self.nodes = list(nodes) if nodes is not None else []
        self.requires_grad_ = requires_grad
        self.output_idx = 0
        self._hook_function = None
        self._post_accumulate_grad_hooks = None
        self.name = name
        self.data = core

    # -- fields -----------------------------------------------------------

    @property
    def data(self):
        return self._data

    @data.setter
    def data(self, core):
        # The metadata stays readable after the data is dropped (None), as
        # the freeing walks of the reverse pass do.
        self._data = core
        if core is not None:
            self.shape = core.shape
            self.stride = core.stride
            self.ndim = len(self.shape)
            self.dtype = core.dtype
            self.device = core.device

    @property
    def requires_grad(self):
        return self.requires_grad_

    @requires_grad.setter
    def requires_grad(self, flag):
        self.requires_grad_ = flag

    @property
    def size(self):
        n = 1
        for s in self.shape:
            n *= s
        return n

    def numel(self):
        return self.size

    def __len__(self):
        if not self.shape:
            raise TypeError("len() of a 0-d tensor")
        return self.shape[0]

    # -- graph helpers ----------------------------------------------------

    def hook_function(self):
        return self._hook_function(self)

    def register_hook(self, hook):
        self._hook_function = hook

    def get_output_idx(self):
        return self.output_idx

    def set_output_idx(self, idx):
        self.output_idx = idx

    def backward(self, g=None, retain_graph=False):
        """Run the reverse pass from this tensor; `g` defaults to ones of its
        shape. Leaves that require grad collect their gradient in `grad`."""
        from .native import gradwalk

        if g is None:
            g = _wrap(_ones_core(self.shape, self.dtype, self.device))
        elif not isinstance(g, VUzedud):
            g = _wrap(_to_core(g, self.device, self.dtype))
        gradwalk.backprop(g, self, retain_graph)

    def zero_grad(self):
        self.grad = None

    def detach(self):
        return _wrap(self.data)

    def copy(self):
        """A new tensor with this one's values in memory of its own, outside
        the graph."""
        return _wrap(self.data.clone())

    def clone(self):
        return unary_identity_copy(self)

    def numpy(self):
        """The values as a numpy array that shares this tensor's memory."""
        return np.asarray(self.data)

    def to_numpy(self):
        return np.array(self.data)

    def item(self):
        return np.asarray(self.data).item()

    def astype(self, dtype):
        return astype(self, dtype)

    # -- printing ---------------------------------------------------------

    def __repr__(self):
        data = self._data
        if data is None:
            body = "<no data>"
        else:
            try:
                body = np.array2string(np.asarray(data), separator=", ", prefix="VUzedud(")
            except Exception:  # bfloat16 or a device without an export
                body = "<values not exportable>"
        code = int(self.dtype)
        rg = ", requires_grad=True" if self.requires_grad_ else ""
        return (f"VUzedud({body}, shape={list(self.shape)}, "
                f"dtype={_CODE_TO_NAME.get(code, code)}{rg})")

    __str__ = __repr__

    # -- truth and comparisons (one-element tensors compare with numbers) --

    def __bool__(self):
        if self.size != 1:
            raise ValueError("the truth value of a tensor with more than one element is ambiguous")
        return bool(np.asarray(self.data).reshape(-1)[0])

    def __float__(self):
        return float(np.asarray(self.data).reshape(-1)[0])

    def __int__(self):
        return int(np.asarray(self.data).reshape(-1)[0])

    def __lt__(self, other):
        return _wrap(_compare(self.data, other, np.less))

    def __le__(self, other):
        return _wrap(_compare(self.data, other, np.less_equal))

    def __gt__(self, other):
        return _wrap(_compare(self.data, other, np.greater))

    def __ge__(self, other):
        return _wrap(_compare(self.data, other, np.greater_equal))

    # -- arithmetic -------------------------------------------------------

    def __add__(self, other):
        return add(self, other)

    def __radd__(self, other):
        return add(other, self)

    def __sub__(self, other):
        return sub(self, other)

    def __rsub__(self, other):
        return sub(other, self)

    def __mul__(self, other):
        return mul(self, other)

    def __rmul__(self, other):
        return mul(other, self)

    def __truediv__(self, other):
        return div(self, other)

    def __rtruediv__(self, other):
        return div(other, self)

    def __neg__(self):
        return neg(self)

    def __pow__(self, exponent):
        return power(self, exponent)

    def __matmul__(self, other):
        return matmul(self, other)

    def __getitem__(self, index):
        return getitem(self, index)

    # -- methods that mirror the functions ---------------------------------

    def reshape(self, *shape):
        return reshape(self, _shape_arg(shape))

    def view(self, *shape):
        return reshape(self, _shape_arg(shape))

    def flatten(self, start=0, end=-1):
        return flatten(self, start, end)

    def transpose(self, *dims):
        if len(dims) == 1:
            dims = dims[0]
        return transpose(self, dims)

    def permute(self, *dims):
        return permute(self, _shape_arg(dims))

    def squeeze(self, axis=None):
        return squeeze(self, axis)

    def unsqueeze(self, axis):
        return unsqueeze(self, axis)

    def broadcast_to(self, shape):
        return broadcast_to(self, shape)

    def norm(self):
        return frobenius_norm(self)

    def sum(self, axis=None, keepdims=False):
        return sums(self, axis, keepdims=keepdims)

    def mean(self, axis=None, keepdims=False):
        return mean(self, axis, keepdims=keepdims)

    def sqrt(self):
        return sqrt(self)

    def exp(self):
        return exp(self)

    def log(self):
        return log(self)

    def sign(self):
        return sign(self)

    @property
    def T(self):
        return transpose(self, list(range(self.ndim))[::-1])


def _shape_arg(args):
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return list(args[0])
    return list(args)


def _wrap(core, nodes=None, requires_grad=False):
    """A `VUzedud` over a core result without the argument handling of the
    constructor (the hot path of every operation)."""
    t = VUzedud.__new__(VUzedud)
    t.id = next(_ids)
    t.grad = None
    t.nodes = nodes if nodes is not None else []
    t.requires_grad_ = requires_grad
    t.output_idx = 0
    t._hook_function = None
    t._post_accumulate_grad_hooks = None
    t.name = ""
    t._data = core
    shape = core.shape
    t.shape = shape
    t.stride = core.stride
    t.ndim = len(shape)
    t.dtype = core.dtype
    t.device = core.device
    return t


def _result(core, pairs, name):
    """Wrap `core` and record one node per (input, df) pair whose input
    requires grad. `pairs` is only built by callers when recording is on."""
    nodes = []
    Node = _AutoGradNode or _node_class()
    for t, df in pairs:
        nodes.append(Node(tensor=t, df=df, name=name))
    return _wrap(core, nodes, True)


def _needs(*ts):
    """Which of the given operands need a gradient (False for non-tensors),
    all False while recording is off."""
    if not _config._if_grad_enabled:
        return None
    flags = [isinstance(t, VUzedud) and bool(t.requires_grad_) for t in ts]
    return flags if any(flags) else None


def _compare(core, other, op):
    other_v = np.asarray(other.data) if isinstance(other, VUzedud) else other
    return CoreTensor(np.ascontiguousarray(op(np.asarray(core), other_v)), core.device, -1)


def _ones_core(shape, dtype, device=0):
    return CoreTensor(np.ones(shape, dtype=np.float32), device, _dtype_code(dtype))


def _zeros_core(shape, dtype, device=0):
    arr = np.zeros(shape, dtype=np.float32)
    return CoreTensor(arr, device, _dtype_code(dtype))


def _sum_to(g, shape):
    """`g` summed over the axes it was broadcast along from `shape`; a new
    tensor of exactly `shape`."""
    gshape = g.shape
    if gshape == list(shape):
        return g
    lead = len(gshape) - len(shape)
    axes = list(range(lead))
    for i, s in enumerate(shape):
        if s == 1 and gshape[lead + i] != 1:
            axes.append(lead + i)
    r = g.sum(axes, False) if axes else g
    return r.reshape(list(shape))


def _fresh(g):
    """A new core tensor holding `g`'s values: a gradient handed back must
    never be the object the closure got."""
    return g.clone()


def _as_operand(x, like):
    """A core operand for arithmetic: tensors give their core tensor, numbers
    stay numbers (the core promotes them as scalars)."""
    if isinstance(x, VUzedud):
        return x.data
    if isinstance(x, CoreTensor):
        return x
    if isinstance(x, (bool, int, float, complex, np.number)):
        return x
    return _to_core(x, like.device)


# --------------------------------------------------------------------------
# element-wise arithmetic


def _is_complex(x):
    if isinstance(x, CoreTensor):
        return int(x.dtype) in (kcomplex64, kcomplex128)
    return isinstance(x, complex) or isinstance(x, np.complexfloating)


def _pass_grad(in_shape, out_shape, negate=False):
    """The closure of an input that reaches the output unscaled (+, -)."""
    if in_shape == out_shape:
        # Builtins as closures: no Python frame per node in the reverse pass.
        return CoreTensor.neg if negate else CoreTensor.clone
    if negate:
        return lambda g: _fresh_sum(g.neg(), in_shape)
    return lambda g: _fresh_sum(g, in_shape)


def _scaled_grad(o, in_shape, out_shape):
    """The closure of g * conj(o), summed to the input's shape (the gradient
    of a product with o)."""
    if isinstance(o, CoreTensor):
        if _is_complex(o):
            return lambda g: _fresh_sum(_korvi.mult_grad(g, o), in_shape)
        if in_shape == out_shape:
            return o.mul
        return lambda g: _fresh_sum(o.mul(g), in_shape)
    s = o.conjugate() if isinstance(o, complex) else o
    return lambda g: g.mul(s)


def add(a, b):
    like = _any_tensor(a, b)
    ca = _as_operand(a, like)
    cb = _as_operand(b, like)
    if isinstance(ca, CoreTensor):
        out = ca.add(cb)
    else:
        out = cb.add(ca)
    need = _needs(a, b)
    if need is None:
        return _wrap(out)
    oshape = out.shape
    pairs = []
    if need[0]:
        pairs.append((a, _pass_grad(a.shape, oshape)))
    if need[1]:
        pairs.append((b, _pass_grad(b.shape, oshape)))
    return _result(out, pairs, "add")


def _fresh_sum(g, shape):
    r = _sum_to(g, shape)
    return r.clone() if r is g else r


def sub(a, b):
    like = _any_tensor(a, b)
    ca = _as_operand(a, like)
    cb = _as_operand(b, like)
    if isinstance(ca, CoreTensor):
        out = ca.sub(cb)
    else:
        out = cb.neg().add(ca)
    need = _needs(a, b)
    if need is None:
        return _wrap(out)
    oshape = out.shape
    pairs = []
    if need[0]:
        pairs.append((a, _pass_grad(a.shape, oshape)))
    if need[1]:
        pairs.append((b, _pass_grad(b.shape, oshape, negate=True)))
    return _result(out, pairs, "sub")


def mul(a, b):
    like = _any_tensor(a, b)
    ca = _as_operand(a, like)
    cb = _as_operand(b, like)
    if isinstance(ca, CoreTensor):
        out = ca.mul(cb)
    else:
        out = cb.mul(ca)
    need = _needs(a, b)
    if need is None:
        return _wrap(out)
    oshape = out.shape
    pairs = []
    if need[0]:
        pairs.append((a, _scaled_grad(cb, a.shape, oshape)))
    if need[1]:
        pairs.append((b, _scaled_grad(ca, b.shape, oshape)))
    return _result(out, pairs, "mul")


def div(a, b):
    like = _any_tensor(a, b)
    ca = _as_operand(a, like)
    cb = _as_operand(b, like)
    if isinstance(ca, CoreTensor):
        out = ca.div(cb)
    else:
        out = cb.reciprocal().mul(ca)
    need = _needs(a, b)
    if need is None:
        return _wrap(out)
    pairs = []
    if need[0]:
        sa = a.shape
        if isinstance(cb, CoreTensor):
            pairs.append((a, lambda g, d=cb: _fresh_sum(_korvi.div_dxgrad(g, d), sa)))
        else:
            s = cb.conjugate() if isinstance(cb, complex) else cb
            pairs.append((a, lambda g: g.div(s)))
    if need[1]:
        sb = b.shape
        # -g * conj(out / b)
        pairs.append((b, lambda g, o=out, d=cb: _fresh_sum(_korvi.div_dygrad(g, o, d), sb)))
    return _result(out, pairs, "div")


def neg(a):
    out = a.data.neg()
    need = _needs(a)
    if need is None:
        return _wrap(out)
    return _result(out, [(a, lambda g: g.neg())], "neg")


def power(a, exponent):
    if isinstance(exponent, VUzedud):
        raise TypeError("power: the exponent must be a number")
    x = a.data
    out = CoreTensor.pow_scalar(x, exponent)
    need = _needs(a)
    if need is None:
        return _wrap(out)
    return _result(out, [(a, lambda g, x=x, e=exponent: CoreTensor.pow_scalar_grad(g, x, e))],
                   "pow")


def unary_identity_copy(a):
    out = a.data.clone()
    need = _needs(a)
    if need is None:
        return _wrap(out)
    return _result(out, [(a, _fresh)], "clone")


def astype(a, dtype):
    code = _dtype_code(dtype)
    out = a.data.astype(code)
    need = _needs(a)
    if need is None:
        return _wrap(out)
    return _result(out, [(a, _fresh)], "astype")


def _any_tensor(a, b):
    return a if isinstance(a, VUzedud) else b


# --------------------------------------------------------------------------
# element-wise functions


def sqrt(t):
    t = _ensure(t)
    x = t.data
    out = x.sqrt()
    need = _needs(t)
    if need is None:
        return _wrap(out)
    # g / (2 sqrt(x)) from the result already at hand
    return _result(out, [(t, lambda g, y=out: g.div(y).mul(0.5))], "sqrt")


def exp(t):
    t = _ensure(t)
    out = t.data.exp()
    need = _needs(t)
    if need is None:
        return _wrap(out)
    return _result(out, [(t, lambda g, y=out: g.mul(y))], "exp")


def log(t):
    t = _ensure(t)
    x = t.data
    out = x.log()
    need = _needs(t)
    if need is None:
        return _wrap(out)
    return _result(out, [(t, lambda g, x=x: g.div(x))], "log")


def sign(t):
    """Element-wise sign. Its derivative is zero wherever it exists, so the
    result carries no graph."""
    t = _ensure(t)
    return _wrap(t.data.sign())


def _ensure(t):
    return t if isinstance(t, VUzedud) else to_tensor(t)


# --------------------------------------------------------------------------
# creation and conversion


def to_tensor(x, device=None, dtype=None, requires_grad=False):
    """A `VUzedud` from a core tensor, a `VUzedud` (the same values, outside
    the graph), a numpy array or a list."""
    if isinstance(x, CoreTensor) and device is None and dtype is None:
        return _wrap(x, None, requires_grad)
    return _wrap(_to_core(x, device, dtype), None, requires_grad)


def zeros(shape, device=0, dtype=None):
    return _wrap(_zeros_core(list(shape), kfloat32 if dtype is None else dtype, device))


def ones(shape, device=0, dtype=None):
    return _wrap(_ones_core(list(shape), kfloat32 if dtype is None else dtype, device))


def zeros_like(t):
    t = _ensure(t)
    return _wrap(_zeros_core(t.shape, t.dtype, t.device))


def ones_like(t):
    t = _ensure(t)
    return _wrap(_ones_core(t.shape, t.dtype, t.device))


_binomial_rng = np.random.default_rng(0)


def manual_seed(seed):
    """Seed the generator of `binomial` (one generator for the process)."""
    global _binomial_rng
    _binomial_rng = np.random.default_rng(seed)


def binomial(n, probs):
    """Counts of successes in `n` trials at each entry's probability. `n` is
    taken as int64, the probabilities in float64 clipped to [0, 1]; the counts
    come back in `probs`'s dtype."""
    probs = _ensure(probs)
    n = np.int64(n)
    if n < 0:
        raise ValueError(f"binomial: the trial count must not be negative, got {int(n)}")
    p = np.clip(np.asarray(probs.data, dtype=np.float64), 0.0, 1.0)
    # NaN probabilities have no distribution; numpy would raise for them.
    p = np.where(np.isnan(p), 0.0, p)
    counts = _binomial_rng.binomial(n, p)
    return _wrap(CoreTensor(np.asarray(counts, dtype=np.float64), probs.device, probs.dtype))


# --------------------------------------------------------------------------
# reductions and norms


def _axes_arg(axis, ndim):
    if axis is None:
        return list(range(ndim))
    if isinstance(axis, (int, np.integer)):
        return [int(axis)]
    return [int(a) for a in axis]


def sums(t, axis=None, keepdims=False):
    """Sum over `axis` (an int, a list of axes, or None for all)."""
    t = _ensure(t)
    x = t.data
    axes = _axes_arg(axis, t.ndim)
    out = x.sum(axes, bool(keepdims)) if axes else x.clone()
    need = _needs(t)
    if need is None:
        return _wrap(out)
    shape = t.shape
    kept = [1 if (i in axes or i - len(shape) in axes) else s for i, s in enumerate(shape)]

    def df(g):
        r = g.reshape(kept)
        return CoreTensor.broadcast_to(r, shape).clone()

    return _result(out, [(t, df)], "sums")


def mean(t, axis=None, keepdims=False):
    t = _ensure(t)
    axes = _axes_arg(axis, t.ndim)
    n = 1
    for a in axes:
        n *= t.shape[a]
    return sums(t, axis, keepdims) * (1.0 / n if n else float("nan"))


def frobenius_norm(t):
    """The Euclidean norm of all entries, as a 0-d tensor."""
    t = _ensure(t)
    x = t.data
    out = x.l2_norm()
    need = _needs(t)
    if need is None:
        return _wrap(out)
    shape = t.shape

    def df(g, x=x, n=out):
        # g * x / ||x||, 0 where the norm is 0
        if float(np.asarray(n)) == 0.0:
            return _zeros_core(shape, x.dtype, x.device)
        return x.mul(g.div(n))

    return _result(out, [(t, df)], "frobenius_norm")


# --------------------------------------------------------------------------
# shapes


def reshape(t, shape):
    t = _ensure(t)
    shape = [int(s) for s in shape]
    out = t.data.reshape(shape)
    need = _needs(t)
    if need is None:
        return _wrap(out)
    in_shape = t.shape
    return _result(out, [(t, lambda g: g.reshape(in_shape).clone())], "reshape")


def flatten(t, start=0, end=-1):
    """Axes `start`..`end` (inclusive; negative count from the end) merged
    into one."""
    t = _ensure(t)
    nd = max(t.ndim, 1)
    s = start + nd if start < 0 else start
    e = end + nd if end < 0 else end
    if not (0 <= s < nd and 0 <= e < nd) or s > e:
        raise ValueError(f"flatten: axes {start}..{end} do not fit a tensor of {t.ndim} axes")
    shape = t.shape or [1]
    merged = 1
    for v in shape[s:e + 1]:
        merged *= v
    return reshape(t, shape[:s] + [merged] + shape[e + 1:])


def squeeze(t, axis=None):
    """Drop axes of extent 1 (all, or the given ones). A tensor of one axis
    keeps it, so a one-entry vector stays a vector."""
    t = _ensure(t)
    if t.ndim <= 1:
        return reshape(t, t.shape)
    shape = t.shape
    if axis is None:
        axes = [i for i, s in enumerate(shape) if s == 1]
    else:
        axes = [a + t.ndim if a < 0 else a for a in _axes_arg(axis, t.ndim)]
        for a in axes:
            if not 0 <= a < t.ndim:
                raise IndexError(f"squeeze: axis {a} out of range for {t.ndim} axes")
        axes = [a for a in axes if shape[a] == 1]
    return reshape(t, [s for i, s in enumerate(shape) if i not in axes])


def unsqueeze(t, axis):
    t = _ensure(t)
    nd = t.ndim
    a = axis + nd + 1 if axis < 0 else axis
    if not 0 <= a <= nd:
        raise IndexError(f"unsqueeze: axis {axis} out of range for {nd} axes")
    shape = list(t.shape)
    shape.insert(a, 1)
    return reshape(t, shape)


def permute(t, dims):
    t = _ensure(t)
    dims = [int(d) for d in dims]
    out = t.data.permute(dims)
    need = _needs(t)
    if need is None:
        return _wrap(out)
    nd = t.ndim
    inv = [0] * nd
    for i, d in enumerate(dims):
        inv[d % nd] = i
    return _result(out, [(t, lambda g: g.permute(inv))], "permute")


def transpose(t, dims=None):
    """With two axes, swap them; with a full axis order, permute; with None,
    reverse every axis."""
    t = _ensure(t)
    nd = t.ndim
    if dims is None:
        order = list(range(nd))[::-1]
    else:
        dims = [int(d) for d in dims]
        if len(dims) == 2 and nd != 2 or (len(dims) == 2 and sorted(d % nd for d in dims) != [0, 1]):
            a, b = dims[0] % nd, dims[1] % nd
            order = list(range(nd))
            order[a], order[b] = order[b], order[a]
        else:
            order = dims
    return permute(t, order)


def broadcast_to(t, shape):
    t = _ensure(t)
    shape = [int(s) for s in shape]
    out = CoreTensor.broadcast_to(t.data, shape).clone()
    need = _needs(t)
    if need is None:
        return _wrap(out)
    in_shape = t.shape
    return _result(out, [(t, lambda g: _fresh_sum(g, in_shape))], "broadcast_to")


def tile(t, reps):
    t = _ensure(t)
    reps = [int(r) for r in reps]
    out = _korvi.tile(t.data, reps)
    need = _needs(t)
    if need is None:
        return _wrap(out)
    dims = t.shape
    return _result(out, [(t, lambda g: _korvi.TileGrad(g, dims, reps))], "tile")


def cat(tensors, axis=0):
    ts = [_ensure(x) for x in tensors]
    out = _korvi.concat([x.data for x in ts], axis)
    if not _config._if_grad_enabled:
        return _wrap(out)
    nd = out.ndim if hasattr(out, "ndim") else len(out.shape)
    ax = axis + len(out.shape) if axis < 0 else axis
    pairs = []
    start = 0
    for x in ts:
        length = x.shape[ax]
        if x.requires_grad_:
            pairs.append((x, lambda g, s=start, n=length: _korvi.narrow(g, ax, s, n).clone()))
        start += length
    if not pairs:
        return _wrap(out)
    return _result(out, pairs, "cat")


def pad2d(x, pads, value=0):
    """Pad the last two axes: `pads` is (left, right, top, bottom)."""
    x = _ensure(x)
    pads = [int(p) for p in pads]
    if len(pads) != 4:
        raise ValueError(f"pad2d: expected 4 pad sizes, got {len(pads)}")
    out = _korvi.constant_pad_nd(x.data, pads, value)
    need = _needs(x)
    if need is None:
        return _wrap(out)
    return _result(out, [(x, lambda g: _korvi.constant_pad_nd_backward(g, pads))], "pad2d")


def _index_texts(index, ndim):
    """Index texts of a basic subscript, or None when numpy must do it."""
    if not isinstance(index, tuple):
        index = (index,)
    texts = []
    for item in index:
        if isinstance(item, bool):
            return None
        if isinstance(item, (int, np.integer)):
            texts.append(str(int(item)))
        elif isinstance(item, slice):
            parts = ["" if v is None else str(int(v)) for v in (item.start, item.stop, item.step)]
            texts.append(":".join(parts) if item.step is not None else ":".join(parts[:2]))
        elif item is Ellipsis:
            texts.append("...")
        elif item is None:
            texts.append("None")
        else:
            return None
    return texts


def getitem(t, index):
    if isinstance(index, VUzedud):
        index = np.asarray(index.data)
    texts = _index_texts(index, t.ndim)
    x = t.data
    if texts is not None:
        out = x.select(texts, False)
        need = _needs(t)
        if need is None:
            return _wrap(out)
        return _result(out, [(t, lambda g, x=x: x.set_select_backward(texts, g, False))],
                       "getitem")
    # Advanced subscripts (lists, arrays, masks) go through numpy.
    arr = np.asarray(x)
    out = CoreTensor(np.ascontiguousarray(arr[index]), t.device, -1)
    need = _needs(t)
    if need is None:
        return _wrap(out)
    shape, dtype = tuple(t.shape), arr.dtype

    def df(g):
        z = np.zeros(shape, dtype=dtype)
        np.add.at(z, index, np.asarray(g))
        return z

    return _result(out, [(t, df)], "getitem")


# --------------------------------------------------------------------------
# products


def matmul(a, b):
    """Matrix product over the last two axes; leading axes are batches and
    broadcast."""
    a = _ensure(a)
    b = _ensure(b)
    A, B = a.data, b.data
    na, nb = a.ndim, b.ndim
    if na == 2 and nb == 2:
        out = CoreTensor.dot(A, B, 0, 0)
        need = _needs(a, b)
        if need is None:
            return _wrap(out)
        pairs = []
        if need[0]:
            pairs.append((a, lambda g, B=B: CoreTensor.dot(g, B, 0, 1)))
        if need[1]:
            pairs.append((b, lambda g, A=A: CoreTensor.dot(A, g, 1, 0)))
        return _result(out, pairs, "matmul")
    if na < 2 or nb < 2:
        raise ValueError(f"matmul: both operands need at least 2 axes, got {na} and {nb}")
    batch = list(np.broadcast_shapes(tuple(a.shape[:-2]), tuple(b.shape[:-2])))
    A3 = _batched(A, batch)
    B3 = _batched(B, batch)
    out = CoreTensor.bmm(A3, B3, 0, 0)
    m, n = a.shape[-2], b.shape[-1]
    out = out.reshape(batch + [m, n])
    need = _needs(a, b)
    if need is None:
        return _wrap(out)
    pairs = []
    sa, sb = a.shape, b.shape
    if need[0]:
        def dfa(g, B3=B3):
            g3 = g.reshape([-1, m, n])
            r = CoreTensor.bmm(g3, B3, 0, 1).reshape(batch + sa[-2:])
            return _fresh_sum(r, sa)
        pairs.append((a, dfa))
    if need[1]:
        def dfb(g, A3=A3):
            g3 = g.reshape([-1, m, n])
            r = CoreTensor.bmm(A3, g3, 1, 0).reshape(batch + sb[-2:])
            return _fresh_sum(r, sb)
        pairs.append((b, dfb))
    return _result(out, pairs, "matmul")


def _batched(X, batch):
    shape = X.shape
    full = batch + shape[-2:]
    if shape != full:
        X = CoreTensor.broadcast_to(X, full)
    return X.reshape([-1] + shape[-2:])


def softmax(t, axis=-1):
    t = _ensure(t)
    x = t.data
    out = x.softmax_forward(x, axis)
    need = _needs(t)
    if need is None:
        return _wrap(out)
    return _result(out, [(t, lambda g, y=out: y.softmax_backward(g, y, axis))], "softmax")


__all__ = [
    "VUzedud", "to_tensor", "zeros", "ones", "zeros_like", "ones_like", "binomial",
    "manual_seed", "flatten", "squeeze", "unsqueeze", "frobenius_norm", "sqrt", "sign",
    "exp", "log", "reshape", "sums", "mean", "matmul", "transpose", "permute", "tile",
    "cat", "pad2d", "broadcast_to", "softmax", "add", "sub", "mul", "div", "neg",
    "power", "getitem",
]
