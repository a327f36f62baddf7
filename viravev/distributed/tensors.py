"""The package's tensors in the collectives: their values in, a result of
the kind that came in out, and pickles of tensors without their graphs'
functions or their hooks.

Uses numpy and the package's tensor modules once they are imported;
nothing of the other rooms.
"""

import io as _io
import pickle as _pickle
import sys as _sys

import numpy as _np


# -- the package's tensors in the collectives ----------------------------------
#
# allreduce, allgather_rows and bcast take the package's tensors as torch's
# collectives take torch's: the values travel, and the result is of the kind
# that came in (a VUzedud outside any graph, a core tensor of the same dtype).
_BFLOAT16 = 10   # the core's dtype code: no numpy dtype, it travels as float32
_FLOAT32 = 6


def _tensor_kind(obj):
    """"vuzedud" or "core" for the package's tensors, else None. Only
    modules already imported are asked: an object of a module that was
    never imported cannot be here."""
    tensor = _sys.modules.get("viravev.tensor")
    if tensor is not None and isinstance(obj, tensor.VUzedud):
        return "vuzedud"
    core = _sys.modules.get("viravev._core")
    if core is not None and isinstance(obj, core.Tensor):
        return "core"
    return None


def _unwrap(obj):
    """(numpy array of `obj`'s values, how to give a result back as `obj`'s
    kind: None for an array, "scalar", or the tensor's (kind, core tensor))."""
    if type(obj) is _np.ndarray:
        return obj, None
    kind = _tensor_kind(obj)
    if kind is not None:
        core = obj.data if kind == "vuzedud" else obj
        if int(core.dtype) == _BFLOAT16:
            values = _np.asarray(core.toDtype(_FLOAT32))
        else:
            values = _np.asarray(core)
        return values, (kind, core)
    if isinstance(obj, (_np.generic, int, float, complex)):
        return _np.asarray(obj), "scalar"
    return _np.asarray(obj), None


def _wrap(out, how):
    """The result array `out` as the kind `how` (from `_unwrap`) names."""
    if how is None:
        return out
    if how == "scalar":
        return out[()]
    kind, core = how
    dtype = core.dtype
    code = int(dtype)
    if not out.flags.c_contiguous:
        out = out.copy()  # (ascontiguousarray would give a 0-d array an axis)
    result = type(core)(out, core.device,
                        _FLOAT32 if code == _BFLOAT16 else dtype)
    if code == _BFLOAT16:
        result = result.toDtype(_BFLOAT16)
    if kind == "core":
        return result
    return _sys.modules["viravev.tensor"].VUzedud(data=result)


class _TensorPickler(_pickle.Pickler):
    """A pickler that sends a `VUzedud` of a graph as its values (its nodes
    hold the graph's functions, which do not pickle), and a tensor with
    hooks (every parameter of a built data-parallel layer has one) without
    them, as torch pickles a tensor: the hooks stay with the sender's
    tensor."""

    def reducer_override(self, obj):
        tensor = _sys.modules.get("viravev.tensor")
        if tensor is not None and isinstance(obj, tensor.VUzedud):
            if obj.nodes:
                return _detached, (obj.data,)
            if obj._post_accumulate_grad_hooks or obj._hook_function is not None:
                return _without_hooks(obj)
        return NotImplemented


_HOOK_SLOTS = ("_post_accumulate_grad_hooks", "_hook_function")


def _without_hooks(obj):
    """`obj`'s own reduction, with its hooks left out of the state."""
    reduced = list(obj.__reduce_ex__(_pickle.HIGHEST_PROTOCOL))
    state = reduced[2]
    parts = list(state) if isinstance(state, tuple) else [state]
    for i, part in enumerate(parts):
        if isinstance(part, dict) and any(k in part for k in _HOOK_SLOTS):
            part = dict(part)
            for k in _HOOK_SLOTS:
                if k in part:
                    part[k] = None
            parts[i] = part
    reduced[2] = tuple(parts) if isinstance(state, tuple) else parts[0]
    return tuple(reduced)


def _detached(core):
    from ..tensor import VUzedud
    return VUzedud(data=core)


def _dumps(obj):
    if "viravev.tensor" not in _sys.modules:
        return _pickle.dumps(obj, protocol=_pickle.HIGHEST_PROTOCOL)
    stream = _io.BytesIO()
    _TensorPickler(stream, protocol=_pickle.HIGHEST_PROTOCOL).dump(obj)
    return stream.getvalue()
