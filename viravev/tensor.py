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

import copy as _copy
import itertools as _itertools
import operator as _operator
import weakref as _weakref

import numpy as np

from . import _core
from . import config as _config
from .native import gradwalk as _gradwalk

CoreTensor = _core.Tensor
_korvi = _core.korvi

_ids = _itertools.count(1)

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

# One dtype object per code, shared by every tensor of that dtype (they are
# immutable values): the core hands out the code, not a new object per tensor.
_DTYPE_OBJECTS = tuple(_core.VUzedudDtype(code) for code in range(11))


# The kept dtype objects of the real dtypes, by identity: a tensor holding one
# of them is real without a call into the core.
_REAL_DTYPE_IDS = frozenset(id(o) for code, o in enumerate(_DTYPE_OBJECTS) if code not in (8, 9))


def _dtype_object(code):
    return _DTYPE_OBJECTS[code] if 0 <= code < 11 else _core.VUzedudDtype(code)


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
    if arr.dtype == np.float64 and code == -1 and not isinstance(value, (np.ndarray, np.generic)):
        # Python floats make float32 tensors, as the layers' parameters are;
        # numpy's scalars keep their dtype, as its arrays do (np.float64 is
        # also a Python float, so its type decides, not the float test).
        code = kfloat32
    return CoreTensor(arr, 0 if device is None else device, code)


def _comparison(op):
    """A comparison operator: element-wise through numpy, outside the graph."""

    def compare(self, other):
        return _wrap(_compare(self.data, other, op))

    return compare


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
                 "_post_accumulate_grad_hooks", "name", "_activation_watch", "_data_version",
                 "_view_base", "_view_how", "__weakref__")

    # Above numpy's: a numpy number or array on the left of an operator
    # leaves it to this class's reflected operator (as it does for torch's
    # tensors) instead of making an object array of 0-d tensors.
    __array_priority__ = 1000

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
        self._view_base = None
        self._view_how = None
        self.data = core

    # -- fields -----------------------------------------------------------

    @property
    def data(self):
        return self._data

    @data.setter
    def data(self, core):
        # The metadata stays readable after the data is dropped (None), as
        # the freeing walks of the reverse pass do. (A view given other
        # memory stays marked: its link ends where it is next read, when
        # the memory is no longer its base's.)
        self._data = core
        if core is not None:
            # The count of in-place writes into the memory as this tensor
            # took it: the values its nodes describe are those of this count
            # (see gradwalk: a later read of other values is refused).
            shape, self.stride, code, self.device, self._data_version = core._meta_and_version
            self.shape = shape
            self.ndim = len(shape)
            self.dtype = _dtype_object(code)

    @property
    def requires_grad(self):
        if self._view_how is not None:
            # a view whose base was written since: its history (and whether
            # it has one) is read from the base's
            _refresh_view(self)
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
        """Run `hook(t)` after each accumulation of a gradient into this
        tensor during a backward pass (`t` is what the graph holds for it: the
        tensor, or its placeholder for an activation, whose `grad` is the
        gradient so far). One hook per tensor: a new one replaces the last.
        Also after the tensor was used: the pass reads the hook when it gets
        there. Returns a handle whose `remove()` takes this hook off again."""
        if self._view_how is not None:
            # on the view's history as it is now, as torch's hook goes to
            # the view's current node
            _refresh_view(self)
        self._hook_function = hook
        held = _vertex_hook(self, self, hook)
        return _HookHandle(self, held, hook)

    def get_output_idx(self):
        return self.output_idx

    def set_output_idx(self, idx):
        self.output_idx = idx

    def backward(self, g=None, retain_graph=False):
        """Run the reverse pass from this tensor; `g` defaults to ones of its
        shape. Leaves that require grad collect their gradient in `grad`."""
        from .native import gradwalk

        if self._view_how is not None:
            _refresh_view(self)
        if not self.requires_grad_ and not self.nodes:
            # nothing below it records a gradient (a constant, an integer
            # result): torch's refusal
            raise RuntimeError("element 0 of tensors does not require grad and does not have a "
                               "grad_fn")
        if g is None:
            g = _wrap(_ones_core(self.shape, self.dtype, self.device))
        elif not isinstance(g, VUzedud):
            g = _wrap(_to_core(g, self.device, self.dtype))
        gradwalk.backprop(g, self, retain_graph)

    def zero_grad(self):
        self.grad = None

    def detach(self):
        """The same memory outside the graph. A write through it is one
        this tensor opted out of, as one under no_grad is: its graph stays
        usable (torch's detach shares the count of writes the same way)."""
        d = _wrap(self.data)
        d._view_base = _AliasOf(_alias_root(self))
        return d

    def __copy__(self):
        # The same activation under a second name: one id, one `nodes` list,
        # one graph identity. Nodes made from either hold one placeholder,
        # whichever of the two is gone by then, so their gradients add up.
        if type(self) is VUzedud:
            # the slots, copied in gradwalk (a recorded in-place operator or
            # write into a view makes one per call); None when the class's
            # layout changed
            new = _copy_of(self)
            if new is not None:
                return new
        _share_identity(self)
        cls = type(self)
        if cls is VUzedud:
            # the slots alone (a recorded in-place operator makes one per call)
            new = _new_tensor(VUzedud)
            new.id = self.id
            new._data = self._data
            new.grad = self.grad
            new.nodes = self.nodes
            new.requires_grad_ = self.requires_grad_
            new.shape = self.shape
            new.stride = self.stride
            new.ndim = self.ndim
            new.dtype = self.dtype
            new.device = self.device
            new.output_idx = self.output_idx
            new._hook_function = self._hook_function
            new._post_accumulate_grad_hooks = self._post_accumulate_grad_hooks
            new.name = self.name
            new._data_version = self._data_version
            new._view_base = self._view_base
            new._view_how = self._view_how
            watch = getattr(self, "_activation_watch", _UNSET)
            if watch is not _UNSET:
                new._activation_watch = watch
            return new
        new = cls.__new__(cls)
        state = self.__getstate__()
        dict_state, slot_state = state if isinstance(state, tuple) else (state, None)
        if dict_state:
            new.__dict__.update(dict_state)
        if slot_state:
            for name, value in slot_state.items():
                setattr(new, name, value)
        return new

    def __deepcopy__(self, memo):
        # A new tensor: its own id and memory, a leaf outside every graph
        # with this one's `requires_grad` and name (for a leaf, its gradient
        # copied too; hooks stay with the original, as in torch). Copying the
        # graph along made the copy share the original's placeholder while
        # the original lived and stand apart once it was gone.
        core = self._data
        if core is None:
            raise ValueError("cannot deep-copy a tensor whose data was released")
        cls = type(self)
        new = cls.__new__(cls)
        memo[id(self)] = new
        VUzedud.__init__(new, core.clone(), requires_grad=self.requires_grad_, name=self.name)
        if getattr(self, "__dict__", None):
            new.__dict__.update(_copy.deepcopy(self.__dict__, memo))
        if not self.nodes and self.grad is not None:
            new.grad = _copy.deepcopy(self.grad, memo)
        return new

    def copy(self):
        """A new tensor with this one's values in memory of its own, outside
        the graph."""
        return _wrap(self.data.clone())

    def numpy(self):
        """The values as a numpy array that shares this tensor's memory.
        numpy has no bfloat16: a bfloat16 tensor is refused, as torch
        refuses it (`astype(float32)` first)."""
        return np.asarray(_exportable(self.data))

    def to_numpy(self):
        return np.array(_exportable(self.data))

    def item(self):
        return _export(self.data).item()

    # -- printing ---------------------------------------------------------

    def __repr__(self):
        data = self._data
        if data is None:
            body = "<no data>"
        else:
            try:
                # bfloat16 through its float32 values, which hold it exactly
                body = np.array2string(_export(data), separator=", ", prefix="VUzedud(")
            except Exception:  # a device without an export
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
        return bool(_export(self.data).reshape(-1)[0])

    def __float__(self):
        return float(_export(self.data).reshape(-1)[0])

    def __int__(self):
        return int(_export(self.data).reshape(-1)[0])

    __lt__ = _comparison(np.less)
    __le__ = _comparison(np.less_equal)
    __gt__ = _comparison(np.greater)
    __ge__ = _comparison(np.greater_equal)

    # -- arithmetic and the methods that mirror the functions ---------------
    # The operators (+ - * / ** @, unary -, [] read and write) and the methods
    # that take the function's own arguments are the module's functions,
    # attached at the end of the module; these take their arguments their own way.

    def reshape(self, *shape):
        return reshape(self, _shape_arg(shape))

    def view(self, *shape):
        return reshape(self, _shape_arg(shape))

    def transpose(self, *dims):
        if len(dims) == 1:
            dims = dims[0]
        return transpose(self, dims)

    def permute(self, *dims):
        return permute(self, _shape_arg(dims))

    @property
    def T(self):
        return transpose(self, list(range(self.ndim))[::-1])


_UNSET = object()
_new_tensor = object.__new__


def _shape_arg(args):
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return list(args[0])
    return list(args)


# The hot path of every operation, compiled in gradwalk and bound at the end
# of this module (it needs the class):
# - `_wrap(core, nodes=None, requires_grad=False)`: a `VUzedud` over a core
#   result, without the argument handling of the constructor;
# - `_attach(res, pairs, name)`: `res`, a new tensor without nodes, given one
#   node per (input, df, saved) entry of `pairs` and `requires_grad_` True;
#   `saved` is the one core tensor df reads, a tuple of them, or anything else
#   for none (a number operand);
# - `_result(core, pairs, name)`: `core` wrapped, with one node per (input,
#   df) or (input, df, saved) entry of `pairs`, whose input requires grad; a
#   true `saved` lists the core tensors df reads at backward time;
# - `add`, `sub` and `mul` themselves: two `VUzedud` over core tensors, or
#   one and a Python or numpy number, are added, subtracted or multiplied
#   and recorded there, any other operands by the Python functions of the
#   same names below.
# A node records the version of each core tensor its df reads, and the
# reverse pass refuses to run df after an in-place write into one of them.
# `pairs` is only built by callers when recording is on.


def _record(out, name, t, df, saved=()):
    """`out` wrapped, with the node (t, df) when `t` needs a gradient; df
    reads the core tensors `saved`."""
    if not (_config._if_grad_enabled and isinstance(t, VUzedud)
            and (t.requires_grad_ or (t._view_how is not None and _view_needs(t)))):
        return _wrap(out)
    return _result(out, ((t, df, saved),), name)


def _record2(out, name, a, grad_a, b, grad_b, saved_a=(), saved_b=()):
    """`out` wrapped, with a node for each of `a` and `b` that needs a
    gradient; grad_a() and grad_b() build their closures only then, which
    read the core tensors `saved_a` and `saved_b`."""
    if not _config._if_grad_enabled:
        return _wrap(out)
    na = _needs_grad(a)
    nb = _needs_grad(b)
    if na:
        if nb:
            return _result(out, ((a, grad_a(), saved_a), (b, grad_b(), saved_b)), name)
        return _result(out, ((a, grad_a(), saved_a),), name)
    if nb:
        return _result(out, ((b, grad_b(), saved_b),), name)
    return _wrap(out)


def _expect_tensor(x, where, name):
    """`x` itself when it is a `VUzedud`; a TypeError naming the argument
    otherwise (a numpy array or a torch tensor has a `data` attribute of its
    own, which the core would refuse with a list of its overloads)."""
    if isinstance(x, VUzedud):
        return x
    tp = type(x)
    kind = tp.__qualname__ if tp.__module__ == "builtins" else f"{tp.__module__}.{tp.__qualname__}"
    raise TypeError(f"{where}: the argument {name!r} must be a VUzedud, got {kind}")


def _operands(a, b):
    """The core operands of a binary operation: tensors give their core
    tensor, numbers stay numbers (the core promotes them as scalars)."""
    if type(a) is VUzedud:
        if type(b) is VUzedud:
            return a._data, b._data
        return a._data, _as_operand(b, a)
    like = a if isinstance(a, VUzedud) else b
    return _as_operand(a, like), _as_operand(b, like)


def _needs(*ts):
    """Which of the given operands need a gradient (False for non-tensors),
    all False while recording is off."""
    if not _config._if_grad_enabled:
        return None
    flags = [_needs_grad(t) for t in ts]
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
    shape = list(shape)
    if gshape == shape:
        return g
    lead = len(gshape) - len(shape)
    if lead < 0:
        # `shape` has leading size-1 axes beyond g's (a value written into a
        # selection of fewer axes): summed to the rest, then shaped
        r = _sum_to(g, shape[-lead:])
        return (r.clone() if r is g else r).reshape(shape)
    axes = list(range(lead))
    for i, s in enumerate(shape):
        if s == 1 and gshape[lead + i] != 1:
            axes.append(lead + i)
    r = g.sum(axes, False) if axes else g
    return r.reshape(shape)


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


def _conj_number(x):
    """The conjugate of a complex number operand (np.complex64 is no Python
    complex, but conjugates the same), any other number as it is."""
    return x.conjugate() if isinstance(x, (complex, np.complexfloating)) else x


def _pass_grad(in_shape, out_shape, negate=False):
    """The closure of an input that reaches the output unscaled (+, -)."""
    if in_shape == out_shape:
        # Builtins as closures: no Python frame per node in the reverse pass.
        return CoreTensor.neg if negate else CoreTensor.clone
    if negate:
        return lambda g: _fresh_sum(g.neg(), in_shape)
    return lambda g: _fresh_sum(g, in_shape)


def _scaled_grad(o, in_shape, out_shape, of=None):
    """The closure of g * conj(o), summed to the input's shape (the gradient
    of a product with o). `of`: the tensor whose core tensor o is, if any; its
    kept dtype object tells a real o without a call into the core."""
    if isinstance(o, CoreTensor):
        if in_shape == out_shape:
            if isinstance(of, VUzedud) and id(of.dtype) in _REAL_DTYPE_IDS:
                # a real o: its bound product, a builtin (no Python frame in
                # the reverse pass)
                return o.mul
            # mult_grad conjugates a complex o and multiplies a real one
            return lambda g: _korvi.mult_grad(g, o)
        return lambda g: _fresh_sum(_korvi.mult_grad(g, o), in_shape)
    s = _conj_number(o)
    return lambda g: g.mul(s)


def _summand_node(a, b, res, name, negate_b):
    """`res` = a + b or a - b with its node when a side needs a gradient:
    each side takes the output gradient summed to its shape, b's negated for
    a difference."""
    needs = _needs(a, b)
    if needs is None:
        return res
    na, nb = needs
    shape = res.shape
    pairs = ()
    if na:
        pairs += ((a, _pass_grad(a.shape, shape), None),)
    if nb:
        pairs += ((b, _pass_grad(b.shape, shape, negate=negate_b), None),)
    return _attach(res, pairs, name)


def add(a, b):
    ca, cb = _operands(a, b)
    out = ca.add(cb) if isinstance(ca, CoreTensor) else cb.add(ca)
    return _summand_node(a, b, _wrap(out), "add", False)


def _fresh_sum(g, shape):
    r = _sum_to(g, shape)
    return r.clone() if r is g else r


def sub(a, b):
    ca, cb = _operands(a, b)
    out = ca.sub(cb) if isinstance(ca, CoreTensor) else cb.neg().add(ca)
    return _summand_node(a, b, _wrap(out), "sub", True)


def mul(a, b):
    ca, cb = _operands(a, b)
    out = ca.mul(cb) if isinstance(ca, CoreTensor) else cb.mul(ca)
    res = _wrap(out)
    needs = _needs(a, b)
    if needs is None:
        return res
    na, nb = needs
    shape = res.shape
    if na and nb:
        pairs = ((a, _scaled_grad(cb, a.shape, shape, b), cb),
                 (b, _scaled_grad(ca, b.shape, shape, a), ca))
    elif na:
        pairs = ((a, _scaled_grad(cb, a.shape, shape, b), cb),)
    else:
        pairs = ((b, _scaled_grad(ca, b.shape, shape, a), ca),)
    return _attach(res, pairs, "mul")


def _numerator_grad(d, shape):
    """The closure of the numerator of a division by d: g / conj(d)."""
    if isinstance(d, CoreTensor):
        return lambda g: _fresh_sum(_korvi.div_dxgrad(g, d), shape)
    s = _conj_number(d)
    return lambda g: g.div(s)


def _quotient(n, d):
    return n.div(d) if isinstance(n, CoreTensor) else d.reciprocal().mul(n)


def _denominator_grad(n, d, shape):
    """The closure of the denominator of n / d: -g * conj((n / d) / d), the
    quotient made again from the operands (the same values as the forward's)
    so that the node keeps n and d, never its own result."""
    return lambda g: _fresh_sum(_korvi.div_dygrad(g, _quotient(n, d), d), shape)


def _reciprocal_grad(r, n, shape):
    """The closure of t in n / t for a number n, where the forward made
    r = 1 / t: -(g * conj(n)) * conj(r * r), in the order torch's reciprocal
    and scalar product give it."""
    s = _conj_number(n)
    return lambda g: _fresh_sum(_korvi.mult_grad(g.mul(s), r.mul(r)).neg(), shape)


def div(a, b):
    ca, cb = _operands(a, b)
    if not isinstance(ca, CoreTensor):
        # A number over a tensor is its reciprocal times the number (torch's
        # rule): the node keeps the reciprocal, a tensor of its own, so a
        # later write into the divisor or into the result leaves the
        # gradient computable.
        r = cb.reciprocal()
        return _record(r.mul(ca), "div", b, _reciprocal_grad(r, ca, b.shape), (r,))
    out = ca.div(cb)
    # As torch: the numerator's gradient reads the denominator, the
    # denominator's reads both, and the result is not kept, so a write into
    # it after its last read leaves the gradients right.
    return _record2(out, "div", a, lambda: _numerator_grad(cb, a.shape),
                    b, lambda: _denominator_grad(ca, cb, b.shape), (cb,), (ca, cb))


def neg(a):
    a = _ensure(a)
    return _record(a.data.neg(), "neg", a, lambda g: g.neg())


def power(a, exponent):
    a = _ensure(a)
    if isinstance(exponent, VUzedud):
        raise TypeError("power: the exponent must be a number")
    x = a.data
    return _record(CoreTensor.pow_scalar(x, exponent), "pow", a,
                   lambda g: CoreTensor.pow_scalar_grad(g, x, exponent), (x,))


def unary_identity_copy(a):
    a = _ensure(a)
    return _record(a.data.clone(), "clone", a, _fresh)


def astype(a, dtype):
    a = _ensure(a)
    out = a.data.astype(_dtype_code(dtype))
    if int(out.dtype) not in _DIFFERENTIABLE_CODES:
        # an integer or bool result has no derivative and no history (torch's rule)
        return _wrap(out)
    return _record(out, "astype", a, _fresh)


# --------------------------------------------------------------------------
# element-wise functions


def sqrt(t):
    t = _ensure(t)
    y = t.data.sqrt()
    # g / (2 conj(sqrt(x))) from the result already at hand; written here
    # rather than through the core's sqrt_grad, which rounds differently
    yc = y.conj() if _is_complex(y) else y
    return _record(y, "sqrt", t, lambda g: g.div(yc).mul(0.5), (y,))


def exp(t):
    t = _ensure(t)
    y = t.data.exp()
    return _record(y, "exp", t, lambda g: _korvi.exp_grad(g, y), (y,))


def log(t):
    t = _ensure(t)
    x = t.data
    return _record(x.log(), "log", t, lambda g: _korvi.log_grad(g, x), (x,))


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


# One seed for every generator the package draws from (docs/random.md):
# the binomial counts (a seed and the number of draws made since, handed to
# the core with each draw, so a draw is a pure function of the two), the
# core's generator (parameter initialisation, dropout masks) and the numpy
# generator of the package's modules.
_binomial_seed = 0
_binomial_draws = _itertools.count()
_numpy_rng = np.random.default_rng(0)


def manual_seed(seed):
    """Seed every generator the package draws from: the binomial counts, the
    core's generator (with the seed modulo 2**32) and the package's numpy
    generator. `seed` is an int in [0, 2**64)."""
    global _binomial_seed, _binomial_draws, _numpy_rng
    if not hasattr(type(seed), "__index__"):
        raise TypeError(f"manual_seed: the seed must be an int, got {type(seed).__name__}")
    s = seed.__index__()
    if not 0 <= s < 1 << 64:
        raise ValueError(f"manual_seed: the seed must lie in [0, 2**64), got {s}")
    _korvi.set_random_seed(s & 0xFFFFFFFF)
    _numpy_rng = np.random.default_rng(s)
    _binomial_seed = s
    _binomial_draws = _itertools.count()


def _package_rng():
    """The numpy generator that manual_seed seeds, for the package's modules."""
    return _numpy_rng


def binomial(n, probs):
    """Counts of successes in `n` trials at each entry's probability. `n` is
    taken as int64, the probabilities clipped to [0, 1] (NaN gives 0); the
    counts come back in `probs`'s dtype, on its device."""
    probs = _ensure(probs)
    # The checks see n's own value: np.int64 would wrap an unsigned 2^63 to
    # -2^63 and truncate -0.5 to 0.
    try:
        value = _operator.index(n)
    except TypeError:
        value = n
    if value < 0:
        raise ValueError(f"binomial: the trial count must not be negative, got {value}")
    if value > _INT64_MAX:
        raise OverflowError(f"binomial: the trial count must be at most 2^63 - 1 = {_INT64_MAX}, got {value}")
    n = np.int64(value)
    return _wrap(_korvi._binomial_counts(int(n), probs.data, _binomial_seed, next(_binomial_draws)))


_INT64_MAX = 2**63 - 1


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
    shape = t.shape
    kept = [1 if (i in axes or i - len(shape) in axes) else s for i, s in enumerate(shape)]

    def df(g):
        r = g.reshape(kept)
        return CoreTensor.broadcast_to(r, shape).clone()

    return _record(out, "sums", t, df)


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
    n = x.l2_norm()
    shape = t.shape

    def df(g):
        # g * x / ||x||, 0 where the norm is 0
        if float(np.asarray(n)) == 0.0:
            return _zeros_core(shape, x.dtype, x.device)
        return x.mul(g.div(n))

    return _record(n, "frobenius_norm", t, df, (x, n))


# --------------------------------------------------------------------------
# shapes


def reshape(t, shape):
    t = _ensure(t)
    shape = [int(s) for s in shape]
    in_shape = t.shape
    x = t.data
    out = x.reshape(shape)
    res = _record(out, "reshape", t, lambda g: g.reshape(in_shape).clone())
    if out._shares_storage(x):
        # a view (the strides allowed one), as torch's reshape then is
        _link_view(res, t, shape)
    return res


def flatten(t, start=0, end=-1):
    """Axes `start`..`end` (inclusive; negative count from the end) merged
    into one; `t` itself when that is one axis already."""
    t = _ensure(t)
    nd = max(t.ndim, 1)
    s = start + nd if start < 0 else start
    e = end + nd if end < 0 else end
    if not (0 <= s < nd and 0 <= e < nd) or s > e:
        raise ValueError(f"flatten: axes {start}..{end} do not fit a tensor of {t.ndim} axes")
    if s == e and t.ndim:
        # nothing to merge: the tensor itself, as torch's flatten gives it
        # (a hook or a write on the result is one on `t`)
        return t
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
    nd = t.ndim
    inv = [0] * nd
    for i, d in enumerate(dims):
        inv[d % nd] = i
    return _record(out, "permute", t, lambda g: g.permute(inv))


def transpose(t, dims=None):
    """With two axes, swap them; with a full axis order, permute; with None,
    reverse every axis."""
    t = _ensure(t)
    nd = t.ndim
    dims = None if dims is None else [int(d) for d in dims]
    if not dims:
        order = list(range(nd))[::-1]
    elif len(dims) == 2:
        # Two axes are always a pair to swap, also on a 2-D tensor, where
        # (0, 1) read as a full order would leave it unchanged.
        for d in dims:
            if not -nd <= d < nd:
                raise IndexError(f"transpose: axis {d} out of range for {nd} axes")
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
    in_shape = t.shape
    return _record(out, "broadcast_to", t, lambda g: _fresh_sum(g, in_shape))


def tile(t, reps):
    t = _ensure(t)
    reps = [int(r) for r in reps]
    dims = t.shape
    return _record(_korvi.tile(t.data, reps), "tile", t, lambda g: _korvi.TileGrad(g, dims, reps))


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
        if _needs_grad(x):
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
    return _record(out, "pad2d", x, lambda g: _korvi.constant_pad_nd_backward(g, pads))


_INDEX_REFUSAL = ("only integers, slices (`:`), ellipsis (`...`), None and integer or boolean "
                  "arrays are valid indices")


def _index_items(index, ndim=None):
    """The subscript as a tuple of items taken as they are now: ints,
    slices, Ellipsis, None and bools stay; a list, array or tensor becomes a
    numpy array of its own (a copy), so an index buffer changed after the
    read or write changes neither it nor its gradient. A 0-d integer array
    or tensor is an int, as torch takes it (a plain select). Given the
    tensor's `ndim`, an Ellipsis that spans no axis is dropped."""
    if type(index) is int:
        return (index,)
    items = index if isinstance(index, tuple) else (index,)
    out = []
    for item in items:
        if item is None or item is Ellipsis or isinstance(item, (slice, bool, np.bool_)):
            out.append(item)
            continue
        if isinstance(item, (int, np.integer)):
            out.append(int(item))
            continue
        if isinstance(item, VUzedud):
            item = _export(item.data)
        elif isinstance(item, CoreTensor):
            item = _export(item)
        try:
            a = np.array(item)
        except Exception as e:  # ragged lists and the like
            raise IndexError(_INDEX_REFUSAL) from e
        if a.dtype == object:
            raise IndexError(_INDEX_REFUSAL)
        if a.size == 0 and a.dtype.kind == "f" and not isinstance(item, np.ndarray):
            a = a.astype(np.intp)  # x[[]]: an empty list selects nothing
        if a.ndim == 0 and a.dtype.kind in "iu":
            out.append(int(a))
        else:
            out.append(a)
    if ndim is not None and any(item is Ellipsis for item in out):
        return _without_empty_ellipsis(out, ndim)
    return tuple(out)


def _without_empty_ellipsis(items, ndim):
    """`items` without an Ellipsis that spans no axis of an `ndim`-axis
    tensor, as torch takes it. numpy counts such an Ellipsis as a gap that
    parts two array indices, and so moves their axes to the front
    (`a[:, [0, 1], ..., [1, 0]]`), where torch keeps them in place."""
    taken = 0
    ellipses = 0
    for item in items:
        if item is Ellipsis:
            ellipses += 1
        elif isinstance(item, np.ndarray):
            # a boolean mask spans as many axes as it has
            taken += item.ndim if item.dtype == np.bool_ else 1
        elif item is not None and not isinstance(item, (bool, np.bool_)):
            taken += 1
    if ellipses != 1 or taken != ndim:
        # several are numpy's error to give; one that spans axes stays
        return tuple(items)
    return tuple(item for item in items if item is not Ellipsis)


def _subscript(items):
    """`items` (from `_index_items`) split for numpy in torch's order:
    (first, rest), where `first` selects the integers' axes and `rest`
    applies to what it leaves (first is None when nothing is split). numpy
    takes an integer beside an array as an advanced index of its own, and so
    moves the selected axes to the front when a slice stands between them
    (`a[0, :, [0, 1]]` of a (2, 3, 4) array is (2, 3)); torch, and this
    package, select the integer's axis first (a (3, 2) result)."""
    if len(items) == 1 or not any(isinstance(i, np.ndarray) for i in items) or not any(
            isinstance(i, int) and not isinstance(i, bool) for i in items):
        return None, items
    first, rest = [], []
    for i in items:
        if isinstance(i, int) and not isinstance(i, bool):
            first.append(i)
            continue
        rest.append(i)
        if i is Ellipsis:
            first.append(i)
        elif isinstance(i, np.ndarray):
            # a boolean mask spans as many axes as it has
            first.extend([slice(None)] * (i.ndim if i.dtype == np.bool_ else 1))
        elif isinstance(i, slice):
            first.append(slice(None))
        # None and bools add an axis and take none: only in `rest`
    return tuple(first), tuple(rest)


def _basic_texts(items):
    """The core's index texts of a basic subscript (ints, slices, Ellipsis,
    None), or None when numpy must do it."""
    texts = []
    for item in items:
        if isinstance(item, (bool, np.bool_)):
            return None
        if isinstance(item, int):
            texts.append(str(item))
        elif isinstance(item, slice):
            parts = ["" if v is None else str(_operator.index(v)) for v in (item.start, item.stop, item.step)]
            texts.append(":".join(parts) if item.step is not None else ":".join(parts[:2]))
        elif item is Ellipsis:
            texts.append("...")
        elif item is None:
            texts.append("None")
        else:
            return None
    return texts


def _exportable(core):
    """`core`, refused when numpy has no type for its dtype (bfloat16: numpy
    made a 0-d object array holding the core tensor)."""
    if int(core.dtype) == kbfloat16:
        raise TypeError("Got unsupported ScalarType BFloat16: numpy has no bfloat16; take "
                        "astype(float32) first")
    return core


def _export(core):
    """A numpy array of `core`'s values: over its memory, or for bfloat16
    (which numpy has no type for) a float32 copy, which holds them exactly."""
    if int(core.dtype) == kbfloat16:
        return np.asarray(core.astype(kfloat32))
    return np.asarray(core)


def _selected(arr, items):
    """`arr` read at the subscript `items` in torch's axis order."""
    first, rest = _subscript(items)
    return (arr if first is None else arr[first])[rest]


def _leading_ones_off(v):
    """An array value without its leading size-1 axes: broadcasting puts
    them back where the selection has the axes, and a selection with fewer
    axes takes the value as torch does (`h[0] = [5.]`, a (1, 1) value into a
    row)."""
    if isinstance(v, np.ndarray) and v.ndim and v.shape[0] == 1:
        k = 0
        while k < v.ndim and v.shape[k] == 1:
            k += 1
        return v.reshape(v.shape[k:])
    return v


def _put(core, first, rest, value, bf16=None):
    """Writes `value` (a number, array, core tensor or tensor) into `core`'s
    memory at the subscript `(first, rest)` (from `_subscript`), cast to its
    dtype; the write is counted on the memory."""
    tv = type(value)
    if tv is not float and tv is not int:
        if isinstance(value, VUzedud):
            value = value.data if value.dtype is _BF16 else np.asarray(value.data)
        if isinstance(value, CoreTensor):
            value = _export(value)
        elif not isinstance(value, (bool, int, float, complex, np.generic)):
            value = np.asarray(value)
        value = _leading_ones_off(value)
    if bf16 is None:
        bf16 = int(core.dtype) == kbfloat16
    if bf16:
        # numpy has no bfloat16: the write goes through float32 values and
        # back, which keeps every other element as it was
        full = _export(core)
        (full if first is None else full[first])[rest] = value
        core.copy_(CoreTensor(full, core.device, kfloat32))
        return
    arr = np.asarray(core)
    (arr if first is None else arr[first])[rest] = value
    _count_write(core)


def getitem(t, index):
    t = _ensure(t)
    if type(index) is int:
        items, texts = (index,), (str(index),)
    else:
        items = _index_items(index, t.ndim)
        texts = _basic_texts(items)
        if texts is not None:
            texts = tuple(texts)
    x = t.data
    if texts is not None:
        res = _record(x.select(texts, False), "getitem", t, _SelectionGrad(t.shape, t.device, texts))
        # a view of t's memory: its base and how it was taken (see
        # `_link_view`), kept in two slots
        if t._view_how is None:
            res._view_base = t
            res._view_how = texts
        else:
            _link_view(res, t, texts)
        return res
    # Advanced subscripts (lists, arrays, masks) go through numpy, in
    # torch's axis order; the node keeps the index as it was at the read.
    code = int(x.dtype)
    out = CoreTensor(np.ascontiguousarray(_selected(_export(x), items)), t.device, code)
    shape = tuple(t.shape)
    first, rest = _subscript(items)

    def df(g):
        ga = _export(g)
        z = np.zeros(shape, dtype=ga.dtype)
        np.add.at(z if first is None else z[first], rest, ga)
        return CoreTensor(z, g.device, int(g.dtype))

    return _record(out, "getitem", t, df)


# --------------------------------------------------------------------------
# products


def matmul(a, b):
    """Matrix product over the last two axes; leading axes are batches and
    broadcast."""
    a = _ensure(a)
    b = _ensure(b)
    A, B = a.data, b.data
    na, nb = a.ndim, b.ndim
    # The product's gradients are g Bᴴ and Aᴴ g: the transpose flags give
    # the transposes, and a complex operand is conjugated at backward time
    # (the operands share one dtype, so one test covers both).
    conj = id(a.dtype) not in _REAL_DTYPE_IDS
    if na == 2 and nb == 2:
        return _record2(CoreTensor.dot(A, B, 0, 0), "matmul",
                        a, lambda: lambda g: CoreTensor.dot(g, B.conj() if conj else B, 0, 1),
                        b, lambda: lambda g: CoreTensor.dot(A.conj() if conj else A, g, 1, 0), (B,), (A,))
    if na < 2 or nb < 2:
        raise ValueError(f"matmul: both operands need at least 2 axes, got {na} and {nb}")
    batch = list(np.broadcast_shapes(tuple(a.shape[:-2]), tuple(b.shape[:-2])))
    A3 = _batched(A, batch)
    B3 = _batched(B, batch)
    count = A3.shape[0]
    out = CoreTensor.bmm(A3, B3, 0, 0)
    m, n = a.shape[-2], b.shape[-1]
    out = out.reshape(batch + [m, n])
    sa, sb = a.shape, b.shape

    def dfa(g):
        r = CoreTensor.bmm(g.reshape([count, m, n]), B3.conj() if conj else B3, 0, 1)
        return _fresh_sum(r.reshape(batch + sa[-2:]), sa)

    def dfb(g):
        r = CoreTensor.bmm(A3.conj() if conj else A3, g.reshape([count, m, n]), 1, 0)
        return _fresh_sum(r.reshape(batch + sb[-2:]), sb)

    return _record2(out, "matmul", a, lambda: dfa, b, lambda: dfb, (B,), (A,))


def _batched(X, batch):
    shape = X.shape
    full = batch + shape[-2:]
    if shape != full:
        X = CoreTensor.broadcast_to(X, full)
    # The batch count spelled out: with an empty matrix axis no -1 could stand for it.
    return X.reshape([int(np.prod(batch, dtype=np.int64))] + shape[-2:])


def softmax(t, axis=-1):
    t = _ensure(t)
    x = t.data
    y = x.softmax_forward(x, axis)
    return _record(y, "softmax", t, lambda g: y.softmax_backward(g, y, axis), (y,))


__all__ = [
    "VUzedud", "to_tensor", "zeros", "ones", "zeros_like", "ones_like", "binomial",
    "manual_seed", "flatten", "squeeze", "unsqueeze", "frobenius_norm", "sqrt", "sign",
    "exp", "log", "reshape", "sums", "mean", "matmul", "transpose", "permute", "tile",
    "cat", "pad2d", "broadcast_to", "softmax", "add", "sub", "mul", "div", "neg",
    "power", "getitem",
]


# --------------------------------------------------------------------------
# writes into a tensor's memory


def setitem(t, index, value):
    """`t[index] = value`: writes into `t`'s memory in place (the tensor
    object and its memory stay; every view on it sees the values). The value
    (a `VUzedud`, core tensor, array or number) broadcasts to the selection,
    less any leading size-1 axes it has beyond it, and is converted to `t`'s
    dtype. A subscript mixing integers and arrays follows torch's axis order
    (the integers select first). In grad mode, when `t` is floating or
    complex and `t` (for a view: its base) or the value requires grad, the
    write is recorded as torch records it: `t` then stands for the written
    tensor, whose gradient is zero at the selection for what `t` held before
    and the selection's gradient, summed to the value's shape, for the value.
    A write into a view is recorded on its base (see `_recorded_put`). An
    integer or bool `t` takes no history, as in torch. Into a leaf that
    requires grad, or a view of one, it is refused in grad mode. Otherwise
    it is not recorded, but counted as a write into `t`'s memory: a node
    that kept `t` (or a view of it) for its backward refuses to run
    afterwards; `t`, its base and the tensor it was detached from opted out
    of it, as torch's no_grad writes are, and their graphs stay usable."""
    t = _expect_tensor(t, "setitem", "t")
    if type(index) is int:
        first, rest, texts = None, (index,), (str(index),)
    else:
        first, rest = _subscript(_index_items(index, t.ndim))
        texts = None
    if _config._if_grad_enabled:
        if t._view_how is None or _written_base(t) is None:
            if (t.requires_grad_ or _needs_grad(value)) and id(t.dtype) in _DIFFERENTIABLE_IDS:
                _recorded_put(t, first, rest, value, texts)
                return
        elif ((t._view_base.requires_grad_ or _needs_grad(value))
              and id(t.dtype) in _DIFFERENTIABLE_IDS):
            _recorded_view_put(t, t._view_base, first, rest, value)
            return
        # Into a leaf that requires grad, or a view of one, the leaf's
        # gradient would be that of values it no longer holds. Under no_grad
        # (an optimizer step) it is the caller's intent.
        _refuse_leaf_write(t)
    core = t._data
    if not t.nodes and t._view_base is None:
        # a leaf or a constant of its own: no history the write could leave
        # behind (an optimizer step's write)
        _put(core, first, rest, value, t.dtype is _BF16)
        return
    before = core._version
    _put(core, first, rest, value, t.dtype is _BF16)
    _opted_out(t, before, core._version)


# floating and complex dtypes: the ones a write records a history into
_DIFFERENTIABLE_CODES = frozenset((kfloat32, kfloat64, kcomplex64, kcomplex128, kbfloat16))
_DIFFERENTIABLE_IDS = frozenset(id(_DTYPE_OBJECTS[c]) for c in _DIFFERENTIABLE_CODES)
_BF16 = _DTYPE_OBJECTS[kbfloat16]


def _needs_grad(x):
    """Whether `x` is a tensor that requires grad (a view whose base was
    written since, as its history now is)."""
    if not isinstance(x, VUzedud):
        return False
    return bool(x.requires_grad_ or (x._view_how is not None and _view_needs(x)))


def _recorded_put(t, first, rest, value, texts=None):
    """The recorded `t[index] = value`: written into `t`'s own memory, with
    nodes that keep only the index and the value's shape and dtype (O(the
    selection), never a copy of `t`), for a `t` that is no view (a view's is
    `_recorded_view_put`). `texts`: the core's index texts of a basic
    subscript when the caller has them."""
    core = t._data
    # the refusals of _refuse_leaf_write among them
    _check_recordable(t)
    value_rg = _needs_grad(value)
    bf16 = t.dtype is _BF16
    if texts is None and first is None:
        texts = _basic_texts(rest)
    if texts is not None:
        # a basic subscript: the selection is a view of g
        grad_t = _ZeroedSelection(texts)
        grad_value = _PickedSelection(texts, int(value.dtype), value.shape) if value_rg else None
    else:
        maybe_bf16 = None if bf16 else False

        def grad_t(g):
            z = g.clone()
            _put(z, first, rest, 0, maybe_bf16)
            return z

        if value_rg:
            value_shape, value_code = list(value.shape), int(value.dtype)

            def grad_value(g):
                ga = _export(g)
                picked = np.ascontiguousarray((ga if first is None else ga[first])[rest])
                return _sum_to(CoreTensor(picked, g.device, value_code), value_shape)

    # The tensor as it was (its graph identity) is the input of the write:
    # its nodes are made before the write, which they must not take for one
    # made since, and hold its placeholder, so `t` itself can then take the
    # new identity; where nodes may hold the tensor itself, they are made
    # from a shallow copy. A refused write leaves `t` as it was.
    before = t if _plain_placeholders() else t.__copy__()
    if t.requires_grad_:
        if value_rg:
            pairs = ((before, grad_t), (before if value is t else value, grad_value))
        else:
            pairs = ((before, grad_t),)
    else:
        pairs = ((value, grad_value),)
    nodes = _write_nodes(pairs, "setitem")
    # a detached tensor: the one it was detached from opts out of the write
    was = None if t._view_base is None else core._version
    if (type(value) is VUzedud and value.dtype is t.dtype and not bf16 and first is None
            and len(rest) == 1 and type(rest[0]) is int and _fits_row(t.shape, rest[0], value.shape)):
        # one row, a value of its dtype: the core's write into the view, no
        # numpy arrays over either memory (a value that does not fit takes
        # the general path, which refuses it as every other write is refused)
        core.set_select(texts, value._data, False)
    else:
        _put(core, first, rest, value, bf16)
    _take_history(t, nodes, core)
    if was is not None:
        _opted_out(t, was, core._version, False)


def _fits_row(shape, i, value_shape):
    """True when `value_shape` broadcasts to the row `i` of a tensor of
    `shape` (right-aligned, as numpy's broadcast; a value of more axes is
    left to numpy) and the row is there."""
    n = len(shape)
    if n == 0 or not -shape[0] <= i < shape[0] or len(value_shape) >= n:
        return False
    if value_shape == shape[1:]:
        return True
    for a, b in zip(reversed(value_shape), reversed(shape)):
        if a != b and a != 1:
            return False
    return True


def _recorded_view_put(t, base, first, rest, value):
    """The recorded `t[index] = value` into the view `t`, recorded on its
    `base`, as torch records it: the base's new values are its old ones with
    the view's selection replaced (zero gradient there for the old values,
    the selection's gradient for the value), and the view reads its history
    from the base's new one when next used."""
    core = base._data
    _check_recordable(base, True)
    value_rg = _needs_grad(value)
    if value_rg:
        value_shape, value_code = list(value.shape), int(value.dtype)
    else:
        value_shape = value_code = None
    before = base.__copy__()
    grad_base, grad_value = _view_write_grads(_view_steps(t._view_how), first, rest,
                                              None if t.dtype is _BF16 else False, value_rg,
                                              value_shape, value_code)
    if base.requires_grad_:
        if value_rg:
            pairs = ((before, grad_base, ()),
                     (before if value is base else value, grad_value, ()))
        else:
            pairs = ((before, grad_base, ()),)
    else:
        pairs = ((value, grad_value, ()),)
    res = _result(core, pairs, "setitem")
    was = core._version
    _put(t._data, first, rest, value, t.dtype is _BF16)
    _become(base, res, core)
    _opted_out(base, was, core._version, False)


def _view_write_grads(steps, first, rest, maybe_bf16, value_rg, value_shape, value_code):
    """The gradients of a recorded write `v[first][rest] = value` into the
    view `steps` take of its base, recorded on the base: zero at the view's
    selection for what the base held, the selection's gradient (summed to
    the value's shape) for the value."""

    def grad_base(g):
        z = g.clone()
        _zero_at(z, steps, first, rest, maybe_bf16)
        return z

    texts = _basic_texts(rest) if value_rg and first is None else None
    if texts is not None:
        def grad_value(g):
            picked = _region(g, steps).select(texts, False)
            if int(picked.dtype) != value_code:
                picked = picked.astype(value_code)
            r = _sum_to(picked, value_shape)
            return r.clone() if r is picked or r._shares_storage(g) else r
    else:
        def grad_value(g):
            ga = _export(_region(g, steps))
            picked = np.ascontiguousarray((ga if first is None else ga[first])[rest])
            return _sum_to(CoreTensor(picked, g.device, value_code), value_shape)

    return grad_base, grad_value


# --------------------------------------------------------------------------
# views: a basic subscript, reshape (when it shares memory) and what is made
# of them (flatten, squeeze, unsqueeze) keep, in two slots, their base (the
# tensor whose memory they are a view of, never itself a view) and how they
# were taken from it: a tuple of the core's index texts for one subscript
# (the one its read's gradient holds; of strs alone, so the collector stops
# tracking it), a list of ints for one reshape, or (None, step, step, ...)
# for a chain. A
# write into a view is recorded on the base, and a view whose memory was
# written since it took its history (its stamp behind the memory's count)
# reads it again from the base when next used, as torch's views do. A
# detached tensor keeps a weak reference to the tensor it was detached from
# in `_view_base` (with `_view_how` None): writes through it are ones that
# tensor opted out of.


class _AliasOf(_weakref.ref):
    """The tensor a detached tensor was taken from: weak (a detached value
    must not keep a graph alive), and pickled as nothing."""

    __slots__ = ()

    def __reduce__(self):
        return (type(None), ())


def _alias_root(t):
    """The tensor whose memory `t` is, seen through views and detaches."""
    r = t
    if r._view_how is not None:
        r = r._view_base
    src = r._view_base
    while src is not None and r._view_how is None:
        src = src()
        if src is None:
            break
        r = src
        src = r._view_base
    return r


def _link_view(v, t, step):
    """Marks `v`, made from `t` by `step` over `t`'s memory, as a view of
    `t`'s base."""
    how = t._view_how
    if how is None:
        v._view_base = t
        v._view_how = step
    else:
        v._view_base = t._view_base
        v._view_how = (None,) + _view_steps(how) + (step,)


def _view_steps(how):
    if type(how) is tuple and how and how[0] is None:
        return how[1:]
    return (how,)


def _region(c, steps):
    """The view `steps` take of the core tensor `c` (shaped as the base)."""
    for step in steps:
        c = c.reshape(step) if type(step) is list else c.select(step, False)
    return c


def _zero_at(z, steps, first, rest, bf16):
    """Zeroes, in `z` (shaped as the base), the selection `(first, rest)` of
    the view `steps` take of it."""
    if steps is None:
        _put(z, first, rest, 0, bf16)
        return
    r = _region(z, steps)
    if r._shares_storage(z):
        _put(r, first, rest, 0, bf16)
        return
    # A reshape that copies here (a base with strides of its own, the
    # gradient contiguous): the view's elements found by their positions.
    n = 1
    for s in z.shape:
        n *= s
    positions = np.asarray(_region(CoreTensor(np.arange(n, dtype=np.int64).reshape(z.shape), 0, -1),
                                   steps))
    chosen = (positions if first is None else positions[first])[rest]
    full = np.array(_export(z))
    full.reshape(-1)[np.asarray(chosen).reshape(-1)] = 0
    z.copy_(CoreTensor(full, z.device, int(z.dtype)))


def _written_base(t):
    """The base a write into the view `t` is recorded on; None when `t` is
    not a view (or its base took other memory since)."""
    base = t._view_base
    bcore = base._data
    core = t._data
    if bcore is None or core is None or not core._shares_storage(bcore):
        t._view_base = t._view_how = None
        return None
    return base


def _refresh_view(v):
    """A view whose memory was written since it took its history: its
    history is read from its base's as it is now (torch's view replay), a
    new vertex; nodes made from it before keep the old one. A view of a base
    that requires no grad only takes the new count."""
    how = v._view_how
    core = v._data
    if how is None or core is None:
        return
    now = core._version
    if now == v._data_version:
        return
    base = _written_base(v)
    if base is None:
        return
    if not base.requires_grad_:
        v._data_version = now
        return
    if _held_as_itself(v):
        # nodes made inside keep_activation_in_graph hold the view itself:
        # a new history would change theirs (it stays behind, and refused)
        return
    _become(v, _view_history(core, base, how), core)


def _view_history(core, base, how):
    """A new tensor over `core`, the view `how` takes of `base`, with the
    one node that reads it from `base` as `base` now is."""
    steps = _view_steps(how)
    backs = []
    x = base._data
    for step in steps:
        if type(step) is list:
            backs.append((x.shape, None))
            x = x.reshape(step)
        else:
            backs.append((x, step))
            x = x.select(step, False)

    def df(g):
        for held, texts in reversed(backs):
            if texts is None:
                g = g.reshape(held).clone()
            else:
                g = held.set_select_backward(texts, g, False)
        return g

    previous = _config._if_grad_enabled
    _config._if_grad_enabled = 1
    try:
        return _result(core, ((base, df, ()),), "reshape" if type(steps[-1]) is list else "getitem")
    finally:
        _config._if_grad_enabled = previous


def _view_needs(t):
    """Whether the view `t`, which did not require grad, does now: its base
    took a history since (a write into it, or into another of its views)."""
    _refresh_view(t)
    return t.requires_grad_


def _opted_out(t, before, now, itself=True):
    """After a write into `t`'s memory that `t` (with `itself`), its base
    and the tensor it was detached from do not record: each of them that
    held its values as made (its stamp `before`, the count before the write)
    takes the count `now`. Their graphs stay usable, as after a write under
    torch's no_grad; a tensor already behind stays refused. A view is left
    behind: it reads its history from its base again when next used, as
    torch's views do after any write (a hook on the view stays with the
    history it was registered on)."""
    if itself and t._view_how is None and t._data_version == before:
        t._data_version = now
    core = t._data
    u = t
    while True:
        if u._view_how is not None:
            u = u._view_base
        else:
            src = u._view_base
            u = None if src is None else src()
        if u is None or u is t:
            return
        data = u._data
        if data is not None and u._data_version == before and data._shares_storage(core):
            u._data_version = now


def _count_write(core):
    """Counts a write made through numpy (which the core does not see) as an
    in-place write into `core`'s memory."""
    core._count_write()


__all__.append("setitem")


def _fill_node(node, ident, keep, held, name, df, device):
    # The attributes `AutoGradNode.__init__` sets, in its order, for a node
    # gradwalk made without it: plain stores, which the interpreter
    # specialises (see gradwalk's forward-side notes).
    node._saved = None
    node._written = None
    node.id = ident
    node.if_not_dummy = keep
    node.tensor = held
    node.name = name
    node.df = df
    node.device = device
    node.output_nr = 0
    node.outputs_grads = [None]
    node.expect_nr = 1
    node.ready_grad_nr = 0


def _fill_placeholder(ph, input_id, nodes, device, hook, requires_grad, dtype, output_idx):
    # The attributes `DummyTensor.__init__` sets, in its order, but `shape`
    # and `stride`, which gradwalk keeps in the placeholder's slots until
    # they are read.
    ph.id = input_id
    ph.nodes = nodes
    ph.device = device
    ph._hook_function = hook
    ph.requires_grad = requires_grad
    ph.dtype = dtype
    ph.grad = None
    ph.data = None
    ph._post_accumulate_grad_hooks = None
    ph.output_idx = output_idx


_wrap, _attach, _result, _binary = _gradwalk.AutoGradNode._tensor_helpers(
    VUzedud, _ids, _DTYPE_OBJECTS, _core.VUzedudDtype, _pass_grad, _scaled_grad, _REAL_DTYPE_IDS,
    _fill_node, _fill_placeholder)
add, sub, mul = _binary(add, sub, mul)
del _binary
_share_identity, _vertex_hook = _gradwalk.AutoGradNode._identity_helpers()
_leaf_viewed_by, _held_as_itself = _gradwalk.AutoGradNode._memory_helpers()
_copy_of = _gradwalk.AutoGradNode._view_helpers(_refresh_view, _view_needs)
(_write_nodes, _plain_placeholders, _ZeroedSelection, _PickedSelection, _SelectionGrad,
 _take_history) = _gradwalk.AutoGradNode._write_helpers(_sum_to)


# --------------------------------------------------------------------------
# in-place arithmetic: t += x, t -= x, t *= x, t /= x


# torch's names of the dtypes, for its cast refusal
_TORCH_DTYPE_NAMES = {0: "Bool", 1: "Byte", 2: "Char", 3: "Short", 4: "Int", 5: "Long",
                      6: "Float", 7: "Double", 8: "ComplexFloat", 9: "ComplexDouble",
                      10: "BFloat16"}


def _can_cast(src, dst):
    """torch's rule for writing a result of dtype code `src` into a tensor of
    `dst`: never complex into real, floating into integral, nor anything but
    bool into bool."""
    if src in (kcomplex64, kcomplex128) and dst not in (kcomplex64, kcomplex128):
        return False
    if src in (kfloat32, kfloat64, kbfloat16, kcomplex64, kcomplex128) and dst <= kint64:
        return False
    return not (dst == kbool and src != kbool)


def _write_result(t, core):
    """Writes the result `core` into `t`'s memory, cast to `t`'s dtype; the
    core counts the write. Refused, with torch's messages and nothing
    written, when the dtype cannot be cast or the shapes differ."""
    src, dst = int(core.dtype), int(t.dtype)
    if not _can_cast(src, dst):
        raise RuntimeError(f"result type {_TORCH_DTYPE_NAMES.get(src, src)} can't be cast to the "
                           f"desired output type {_TORCH_DTYPE_NAMES.get(dst, dst)}")
    shape = list(core.shape)
    if shape != list(t.shape):
        raise RuntimeError(f"output with shape {list(t.shape)} doesn't match the broadcast "
                           f"shape {shape}")
    t._data.copy_(core)


def _in_place(t, other, name):
    """`t <op>= other`: the result of the function `name` (add, sub, mul,
    div) written into t's memory, t itself returned (the same object, its
    views see the values). Recorded as torch records it while grad mode is on
    and either side requires grad: t then stands for the result in the
    graph, and what it stood for before goes on under its old identity. Into
    a view, the write is recorded on its base, as `setitem` records one."""
    fn = _IN_PLACE_FUNCTIONS[name]
    if _config._if_grad_enabled:
        other_rg = _needs_grad(other)
        base = None if t._view_how is None else _written_base(t)
        if (t if base is None else base).requires_grad_ or other_rg:
            keeps = name in ("mul", "div") and other_rg
            if base is not None:
                return _recorded_in_view(t, base, other, fn, name, keeps)
            return _recorded_in_place(t, other, fn, keeps)
    core = t._data
    # Unrecorded (no_grad, or nothing to differentiate): a write an
    # activation opted out of, as under torch's no_grad, keeps its graph
    # usable; one that already follows an unrecorded write stays refused.
    if not t.nodes and t._view_base is None:
        _write_result(t, fn(t, other).data)
        return t
    before = core._version
    _write_result(t, fn(t, other).data)
    _opted_out(t, before, core._version)
    return t


_LEAF_WRITE = "a leaf Variable that requires grad is being used in an in-place operation."
_LEAF_VIEW_WRITE = ("a view of a leaf Variable that requires grad is being used in an in-place "
                    "operation.")


def _refuse_leaf_write(t):
    """torch's refusals of an in-place write in grad mode: into a leaf that
    requires grad, or into a view (of views) of one."""
    if t._view_how is not None:
        base = _written_base(t)
        if base is not None:
            if not base.nodes and base.requires_grad_:
                raise RuntimeError(_LEAF_VIEW_WRITE)
            t = base
    if not t.nodes:
        if t.requires_grad_:
            raise RuntimeError(_LEAF_WRITE)
    elif _leaf_viewed_by(t, t._data._storage_users > 1) is not None:
        raise RuntimeError(_LEAF_VIEW_WRITE)


def _shared_memory_refusal(core):
    """The refusal of a recorded write into a constant whose memory live
    numpy arrays hold (a `.numpy()` export or an `np.asarray(t.data)` still
    referenced): numpy writes bypass the count of writes the graph checks."""
    return RuntimeError(
        "an in-place operation with an operand that requires grad, on a tensor that shares its "
        "memory with a live numpy array (a .numpy() export or an np.asarray(t.data) still "
        "referenced), cannot be recorded (writes through the array would go unseen by the "
        "graph); write it out of place (t = t + x) or into a copy")


def _check_recordable(t, viewed=False):
    """The refusals of a recorded in-place write into `t` (`viewed`: through
    a view of it). Other tensors over the memory are no refusal: the views
    the package made read their history from `t` when next used, and a
    tensor with a history of its own that another write left behind is
    refused at its use."""
    core = t._data
    if not t.nodes:
        if t.requires_grad_:
            raise RuntimeError(_LEAF_VIEW_WRITE if viewed else _LEAF_WRITE)
        if core._exported_buffers > 0:
            raise _shared_memory_refusal(core)
    else:
        if _leaf_viewed_by(t, core._storage_users > 1) is not None:
            raise RuntimeError(_LEAF_VIEW_WRITE)
        if _held_as_itself(t):
            raise RuntimeError(
                "an in-place operation on an activation that graph nodes hold itself (made "
                "inside keep_activation_in_graph) cannot be recorded; write it out of place "
                "(t = t + x)")


def _become(t, res, core):
    """`t` becomes the result `res` of a recorded write into its memory
    `core`: a new vertex with the operation's nodes."""
    t.id = res.id
    t.nodes = res.nodes
    t.requires_grad_ = True
    t.grad = None
    t.output_idx = 0
    t._hook_function = None
    t._activation_watch = None
    t._data_version = core._version


def _recorded_in_place(t, other, fn, keeps_old_values):
    core = t._data
    _check_recordable(t)
    # The tensor as it was: its graph identity (id, nodes, placeholder,
    # hook) under a second name, the input of the recorded operation.
    before = _copy.copy(t)
    if keeps_old_values and (not t.nodes or t._data_version == core._version):
        # the other operand's gradient reads these values after the write
        before.data = core.clone()
    res = fn(before, before if other is t else other)
    was = core._version
    _write_result(t, res._data)
    _become(t, res, core)
    _opted_out(t, was, core._version, False)
    return t


def _recorded_in_view(t, base, other, fn, name, keeps_old_values):
    """`t <op>= other` into the view `t`, recorded on its base: the base's
    new values are its old ones with the view's elements replaced by the
    operation's result (zero gradient there for the old values, the
    elements' gradient for the result), and the view reads its history from
    the base's new one when next used."""
    core = base._data
    _check_recordable(base, True)
    # The operation's input: the view's elements read from the base as it
    # now is, a vertex of its own, as torch's in-place operation on a view
    # sends the gradient of its input straight to the base (a hook on the
    # view is not on that path).
    if base.requires_grad_:
        before = _view_history(t._data, base, t._view_how)
    else:
        before = _wrap(t._data)
    if keeps_old_values:
        # the other operand's gradient reads these values after the write
        before.data = t._data.clone()
    res = fn(before, before if other is t else other)
    steps = _view_steps(t._view_how)
    maybe_bf16 = None if base.dtype is _BF16 else False

    def grad_base(g):
        z = g.clone()
        _zero_at(z, steps, None, (), maybe_bf16)
        return z

    def grad_result(g):
        r = _region(g, steps)
        return r.clone() if r._shares_storage(g) else r

    pairs = ((res, grad_result, ()),) if res.requires_grad_ else ()
    if base.requires_grad_:
        pairs = ((base.__copy__(), grad_base, ()),) + pairs
    written = _result(core, pairs, name)
    was = core._version
    _write_result(t, res._data)
    _become(base, written, core)
    _opted_out(base, was, core._version, False)
    return t


_IN_PLACE_FUNCTIONS = {"add": add, "sub": sub, "mul": mul, "div": div}


def _in_place_operator(name):
    def operator(self, other):
        return _in_place(self, other, name)

    operator.__name__ = operator.__qualname__ = f"__i{'truediv' if name == 'div' else name}__"
    return operator


class _HookHandle:
    """What `register_hook` returns: `remove()` takes the hook off the tensor
    and off what stands for it in graphs, where it is still the one set."""

    __slots__ = ("_refs", "_hook", "__weakref__")

    def __init__(self, t, held, hook):
        # Weak: a handle kept around must not keep the tensor or its graph.
        self._refs = [_weakref.ref(o) for o in [t, *held]]
        self._hook = hook

    def remove(self):
        hook = self._hook
        t = self._refs[0]()
        if t is not None:
            if t._hook_function is hook:
                t._hook_function = None
            _vertex_hook(t, hook, None)
        for ref in self._refs[1:]:
            o = ref()
            if o is not None and o._hook_function is hook:
                o._hook_function = None


def _swapped(f):
    """The reflected operator of a binary function: other <op> self."""

    def reflected(self, other):
        return f(other, self)

    return reflected


VUzedud.__add__, VUzedud.__radd__ = add, _swapped(add)
VUzedud.__sub__, VUzedud.__rsub__ = sub, _swapped(sub)
VUzedud.__mul__, VUzedud.__rmul__ = mul, _swapped(mul)
VUzedud.__truediv__, VUzedud.__rtruediv__ = div, _swapped(div)
VUzedud.__neg__, VUzedud.__pow__, VUzedud.__matmul__ = neg, power, matmul
VUzedud.__getitem__, VUzedud.__setitem__ = getitem, setitem
VUzedud.__iadd__, VUzedud.__isub__ = _in_place_operator("add"), _in_place_operator("sub")
VUzedud.__imul__, VUzedud.__itruediv__ = _in_place_operator("mul"), _in_place_operator("div")
VUzedud.flatten, VUzedud.squeeze, VUzedud.unsqueeze = flatten, squeeze, unsqueeze
VUzedud.broadcast_to, VUzedud.astype, VUzedud.clone = broadcast_to, astype, unary_identity_copy
VUzedud.norm, VUzedud.sum, VUzedud.mean = frobenius_norm, sums, mean
VUzedud.sqrt, VUzedud.exp, VUzedud.log, VUzedud.sign = sqrt, exp, log, sign

