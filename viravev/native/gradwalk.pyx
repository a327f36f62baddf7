# cython: annotation_typing=False
# Annotations document, they do not convert or check: with annotation typing
# off they stay plain strings in __annotations__ and accept any object.
"""The package's Python-level autograd graph and the reverse pass over it.

Operations on `VUzedud` tensors append one `AutoGradNode` per differentiable
input to their output's `nodes`; `backprop` walks that graph from an end
tensor to its leaves, calls each node's gradient function and accumulates the
results into the inputs' `grad` through the core library's accumulator.
"""

from collections import defaultdict
from collections import deque
from typing import Callable, Union

from .. import _core
from .._core import Tensor as CoreTensor
_korvi = _core.korvi
import numpy as np

cdef extern from "Python.h":
    Py_ssize_t Py_REFCNT(object o)

# Held in C variables, not module attributes: the module's namespace is
# exactly its documented names.
cdef object _weakref_ref = __import__("weakref").ref


# Placeholders shared by every node that refers to the same activation, keyed
# by tensor id. Looking up an unknown id leaves None behind, which counts as
# no placeholder.
global_cache_map = defaultdict(lambda: None)

# When true, nodes keep the real activation instead of a placeholder.
use_vuzedud_graphnode = False


def set_use_vuzedud_graphnode(flag):
    global use_vuzedud_graphnode
    use_vuzedud_graphnode = flag


def get_use_vuzedud_graphnode():
    return use_vuzedud_graphnode


def erase_global_cache_map():
    # A new map rather than clear(): whoever holds the old one keeps it as is.
    global global_cache_map
    global_cache_map = _map_class(lambda: None)


def get_global_cache_map(id):
    return global_cache_map[id]


def del_kv_in_global_cache_map(key):
    global_cache_map.pop(key, None)


def set_global_cache_map(id, fake):
    global_cache_map[id] = fake


# The package modules this one reads at call time, bound at first use (they
# import this module themselves). C variables, not module attributes.
cdef object _VUzedud = None
cdef object _config = None


cdef object _vuzedud_class():
    global _VUzedud
    if _VUzedud is None:
        from viravev.tensor import VUzedud
        _VUzedud = VUzedud
    return _VUzedud


cdef object _config_module():
    global _config
    if _config is None:
        from viravev import config
        _config = config
    return _config


class DummyTensor:
    # A placeholder the tensor functions make (the forward's hot path below)
    # keeps its shape and stride as tuples of ints in these slots until they
    # are first read: the lists come into being then (__getattr__), as the
    # attributes `shape` and `stride`. A tuple of ints can never be on a
    # reference cycle, and the interpreter leaves it out of the cyclic
    # collector; two lists per operation, alive as long as its graph, would
    # be walked by every collection that sees them and would bring the next
    # pass over the oldest generation nearer. The reverse pass reads the
    # slots without making the lists.
    __slots__ = ("_made_shape", "_made_stride", "__dict__", "__weakref__")

    def __init__(self, input_id, t):
        self.id = input_id
        # The same list object: nodes appended to the tensor later show here.
        self.nodes = t.nodes
        # A VUzedud keeps its core tensor's device, shape, stride and dtype
        # at hand (refreshed whenever its data is set): read there, not
        # through four calls into the core.
        fast = type(t) is _vuzedud_class()
        self.device = t.device if fast else t.data.device
        self._hook_function = t._hook_function
        # The module's attribute at every call, so that a replaced
        # get_if_grad_enabled is the one used.
        flag = (_config or _config_module()).get_if_grad_enabled()
        if flag >= 0:
            requires_grad = t.requires_grad_
            if requires_grad:
                self.requires_grad = flag > 0
            else:
                self.requires_grad = requires_grad
        else:
            self.requires_grad = t.requires_grad_
        # Own copies, and no reference to t or its data: the placeholder must
        # not keep the activation alive.
        if fast:
            self.shape = list(t.shape)
            self.stride = list(t.stride)
            self.dtype = t.dtype
        else:
            data = t.data
            self.shape = list(data.shape)
            self.stride = list(data.stride)
            self.dtype = data.dtype
            data = None
        self.grad = None
        self.data = None
        self._post_accumulate_grad_hooks = None
        self.output_idx = t.output_idx

    def __getattr__(self, name):
        # Only for a name the placeholder does not have.
        return _unread_dim(self, name)

    def hook_function(self):
        return self._hook_function(self)

    def get_output_idx(self):
        return self.output_idx

    def set_output_idx(self, idx):
        self.output_idx = idx


# A placeholder's cache entry must not outlive the activation it stands for:
# forward passes that never reach a backward (inference without no_grad, a
# failed pass) would otherwise keep every placeholder, and through its `nodes`
# the whole graph with its saved tensors, for the life of the process. Each
# entry is watched through a weak reference to its activation; the reference
# maps back to the id, and its callback drops the entry from whichever map is
# current then (ids are never reused, so that is always the right entry).
# A VUzedud carries its watch itself instead, in a slot (see
# `_ActivationWatch` below): no weak reference, no map entry, no call into
# Python when it dies.
cdef dict _watched_ids = {}


cdef int _forget_activation(object ref) except -1:
    key = _watched_ids.pop(ref, None)
    if key is not None:
        try:
            global_cache_map.pop(key, None)
        except Exception:
            # interpreter shutdown (module names gone), or a map replaced by
            # something without pop: nothing left to drop
            pass
    return 0


cdef object _on_activation_gone = lambda ref: _forget_activation(ref)


cdef int _watch_activation(object input_id, object t, object fake) except -1:
    if _watch_in_slot(input_id, t, fake):
        return 0
    try:
        ref = _weakref_ref(t, _on_activation_gone)
    except TypeError:
        # Not weakly referable: the entry lives until the next erase.
        return 0
    _watched_ids[ref] = input_id
    return 0


def create_fake_tensor(input_id, if_weights, t):
    if if_weights:
        return t
    # A plain lookup, not the default factory's insertion of None, which
    # would be replaced at once; a failure below leaves the None entry a
    # lookup by subscription leaves.
    exist = global_cache_map.get(input_id)
    if exist is None:
        exist = _kept_or_new(input_id, t)
    if exist is None:
        try:
            fake = DummyTensor(input_id, t)
        except BaseException:
            global_cache_map.setdefault(input_id, None)
            raise
        set_global_cache_map(input_id, fake)
        _watch_activation(input_id, t, fake)
        _weaken_entry(input_id, t, fake)
        return fake
    assert _same_shape(t, exist), (
        str(input_id) + ", t.shape " + str(t.shape) + "!= exist.shape " + str(exist.shape))
    return exist


class keep_activation_in_graph:
    def __init__(self) -> None:
        self.prev = False

    def __enter__(self) -> None:
        self.prev = get_use_vuzedud_graphnode()
        set_use_vuzedud_graphnode(True)

    def __exit__(self, exc_type, exc_value, traceback) -> None:
        # Restores what was there on entry, so nested blocks unwind correctly.
        set_use_vuzedud_graphnode(self.prev)


class AutoGradNode(object):
    """A dummy autograd node for internal gradients calculation.
It simply mocks VUzedud without real data reference to save some storage.
For internal activation may not need real data for backward."""

    # `_saved`: None, or pairs (core tensor, version) of what df reads at
    # backward time, set by whoever builds the node; the pass refuses to run
    # df once one of them was written in place. `_written`: None, or what the
    # error says when the input was written in place between the operation
    # that made it and this node (its nodes would pass on a gradient for
    # values they did not make). Slots, so they stay out of the node's
    # documented attributes (`vars`).
    __slots__ = ("_saved", "_written", "__dict__", "__weakref__")

    def __init__(self, tensor, df, expect_nr=1, name=""):
        self._saved = None
        if getattr(tensor, "_view_how", None) is not None and _t_refresh_view is not None:
            # a view whose base was written since reads its history again
            _t_refresh_view(tensor)
        self._written = _written_since_made(tensor, False) if len(tensor.nodes) else None
        self.id = tensor.id
        # Inputs and weights (no nodes of their own) are always kept; an
        # activation is replaced by its shared placeholder unless the switch
        # says otherwise.
        if len(tensor.nodes) == 0:
            keep = True
        else:
            keep = get_use_vuzedud_graphnode()
        fake = create_fake_tensor(self.id, keep, tensor)
        self.if_not_dummy = keep
        if not keep:
            self.tensor = fake
        elif len(tensor.nodes) == 0:
            self.tensor = tensor
        else:
            # an activation kept by the switch: one object for it in every
            # graph, as its placeholder is
            self.tensor = _keep_held(self.id, tensor)
        self.name = name
        self.df = df
        self.device = self.tensor.device
        self.output_nr = 0
        self.outputs_grads = [None] * expect_nr
        self.expect_nr = expect_nr
        self.ready_grad_nr = 0

    def reset_after_calc_grad(self):
        self.output_nr = 0
        self.ready_grad_nr = 0
        self.outputs_grads = [None] * self.expect_nr

    def add_output_grad(self, out_idx, grad):
        self.outputs_grads[out_idx] = grad
        self.ready_grad_nr += 1

    def get_ready_grad_nr(self):
        return self.ready_grad_nr

    def get_outgrad(self):
        return self.outputs_grads

    def add_output_nr(self):
        self.output_nr += 1

    def __repr__(self):
        return ("\n[id " + str(self.id)
                + "\nname " + str(self.name)
                + "\n output_nr " + str(self.output_nr)
                + "\n self.if_not_dummy " + str(self.if_not_dummy)
                + "]\n")


def _delete_nodes(cur_tensor, retain_graph):
    n = len(cur_tensor.nodes)
    # Only the bool False clears: callers pass the normalised flag.
    if retain_graph is False and n >= 1:
        cur_tensor.grad = None


def backprop(g, end_node, retain_graph: bool = False):
    r = True if retain_graph else False
    backprop_impl(g, end_node, r)
    # Reached only after a pass that completed: a failed pass keeps its
    # placeholders for inspection or a retry.
    erase_global_cache_map()


cdef int _reset_counted_nodes(object tensor_nodes) except -1:
    # After a failed sweep, nodes whose df did not run would keep their
    # counts and half-gathered gradients, and the next pass over the graph
    # would miscount them.
    for t in tensor_nodes:
        for grad_node in t.nodes:
            if grad_node.df is not None:
                grad_node.reset_after_calc_grad()
    return 0


cdef object _sum_with_held(object t, object held):
    # The gradient an earlier pass left in `t` plus this pass's, in memory of
    # their own: either may still be held by a closure that was handed it.
    cur = t.grad
    if cur is None:
        return held
    return _core.korvi.grad_accum(False, t.shape, t.stride, t.device, t.dtype, held, cur)


cdef int _give_back_held(dict held) except -1:
    for t, prev in held.items():
        t.grad = _sum_with_held(t, prev)
    held.clear()
    return 0


cdef str _type_name(object x):
    tp = type(x)
    mod = tp.__module__
    if mod == "builtins":
        return tp.__qualname__
    return mod + "." + tp.__qualname__


cdef str _node_text(object grad_node):
    return "graph node %r (input id %s)" % (grad_node.name, grad_node.id)


cdef str _written_message(str producer, object tensor_id, object core, object shape, object now,
                          object made):
    return ("a tensor that %s needs for its gradient (its output, tensor id %s, %s of shape %s) "
            "was written in place after it was recorded (version %d, expected %d); write it with "
            "the recorded function (y = y * 2 or y[i] = v in grad mode, not y.data.copy_(...)) or "
            "take it out "
            "of the graph with detach() or under no_grad" % (
                producer, tensor_id, _dtype_name(core), list(shape), now, made))


cdef object _written_since_made(object tensor, bint fast_t):
    # For an input with nodes of its own: None when its memory holds the
    # values its operation made (same count of in-place writes as when it
    # took its data), else the message for the reverse pass. Worked out now,
    # while the tensor is at hand: a placeholder keeps no data.
    cdef PyObject* made_p
    if fast_t:
        data = _t_get(tensor, S_DATA)
        made_p = __gw_slot_get(tensor, _t_off[S_DATAVER])
        made = None if made_p is NULL else <object>made_p
    else:
        data = getattr(tensor, "data", None)
        made = getattr(tensor, "_data_version", None)
    if made is None or type(data) is not CoreTensor:
        return None
    now = data._version
    if now <= made:
        # Equal: the values made. Lower: the count of one memory never goes
        # down, so this is other memory under a copied stamp (a deep copy or
        # an unpickled tensor starts its own count): nothing to compare.
        return None
    nodes = tensor.nodes
    # A view of leaves (reshape, a basic index), or a view of such a view: a
    # write into that memory changes the leaves and every view alike, so each
    # view still is what its operation makes of them now; an optimizer step
    # keeps it usable.
    if _view_of_leaves(data, nodes):
        return None
    return _written_message(_node_text(nodes[0]), tensor.id, data, data.shape, now, made)


cdef bint _view_of_leaves(object data, object nodes) except -1:
    # True when every leaf below `nodes` shares `data`'s memory: memory
    # passes from a leaf to a result through view operations alone, so the
    # activations on the way (placeholders, which keep no data to compare)
    # are views of it too. A kept activation over other memory ends the walk.
    cdef list stack = [nodes]
    cdef set seen = set()
    while stack:
        ns = stack.pop()
        if id(ns) in seen:
            continue
        seen.add(id(ns))
        for n in ns:
            src = n.tensor
            src_data = getattr(src, "data", None)
            src_nodes = src.nodes
            if len(src_nodes) != 0:
                if type(src_data) is CoreTensor and not data._shares_storage(src_data):
                    return False
                stack.append(src_nodes)
            elif type(src_data) is not CoreTensor or not data._shares_storage(src_data):
                return False
    return True


cdef object _leaf_under(object data, object nodes):
    # The first leaf below `nodes` whose memory `data` shares (the result is
    # a view, or a view of views, of it), else None. Activations over other
    # memory are not entered: nothing below them can be `data`'s memory.
    cdef list stack = [nodes]
    cdef set seen = set()
    while stack:
        ns = stack.pop()
        if id(ns) in seen:
            continue
        seen.add(id(ns))
        for n in ns:
            src = n.tensor
            src_data = getattr(src, "data", None)
            src_nodes = src.nodes
            if len(src_nodes) != 0:
                if type(src_data) is not CoreTensor or data._shares_storage(src_data):
                    stack.append(src_nodes)
            elif type(src_data) is CoreTensor and data._shares_storage(src_data):
                return src
    return None


def _leaf_viewed_by(t, deep):
    # viravev.tensor's in-place operators: the leaf (which requires grad:
    # only such inputs get nodes) whose memory the activation `t` is a view
    # of, else None. Without `deep`, only t's own inputs are looked at.
    data = t.data
    nodes = t.nodes
    if type(data) is not CoreTensor or len(nodes) == 0:
        return None
    if deep:
        return _leaf_under(data, nodes)
    for n in nodes:
        src = n.tensor
        src_data = getattr(src, "data", None)
        if len(src.nodes) == 0 and type(src_data) is CoreTensor and data._shares_storage(src_data):
            return src
    return None


cdef int _check_end_version(object end_node) except -1:
    # The values backward starts from must be those the end's nodes made.
    if len(end_node.nodes) == 0:
        return 0
    message = _written_since_made(end_node, False)
    if message is not None:
        raise RuntimeError(message)
    return 0


cdef int _check_saved_versions(object grad_node) except -1:
    # Tensors a df reads at backward time were recorded with their version
    # (the count of in-place writes into their memory) when the node was
    # built; a write since then would silently change the gradient.
    written = getattr(grad_node, "_written", None)
    if written is not None:
        raise RuntimeError(written)
    saved = getattr(grad_node, "_saved", None)
    if saved is None:
        return 0
    for t, version in saved:
        now = t._version
        if now != version:
            raise RuntimeError(
                "one of the variables needed for gradient computation has been modified by an "
                "inplace operation: the %s tensor of shape %s saved by %s is at version %d; "
                "expected version %d instead" % (
                    _dtype_name(t), list(t.shape), _node_text(grad_node), now, version))
    return 0


cdef tuple _DTYPE_NAMES = ("bool", "uint8", "int8", "int16", "int32", "int64", "float32",
                           "float64", "complex64", "complex128", "bfloat16")


cdef str _dtype_name(object t):
    code = int(t.dtype)
    return _DTYPE_NAMES[code] if 0 <= code < len(_DTYPE_NAMES) else str(code)


cdef object _checked_ingrad(object ingrad, object grad_node):
    if ingrad is None or isinstance(ingrad, CoreTensor):
        return ingrad
    raise TypeError("the gradient function of %s returned %s; it must return a core tensor, "
                    "a numpy array or None" % (_node_text(grad_node), _type_name(ingrad)))


def backprop_impl(out_grad, end_node, retain_graph: bool):
    r = True if retain_graph else False
    gdata = out_grad.data
    if not isinstance(gdata, CoreTensor):
        raise TypeError("backprop: the gradient g must be a VUzedud over a core tensor, got %s"
                        % _type_name(out_grad))
    if list(gdata.shape) != list(end_node.shape):
        raise ValueError("backprop: the gradient has shape %s, the output it is for has shape %s"
                         % (list(gdata.shape), list(end_node.shape)))
    _check_end_version(end_node)
    g = {end_node: gdata}
    tensor_nodes = _toposort_opt(end_node)
    # The node protocol (add_output_nr, add_output_grad, get_outgrad,
    # reset_after_calc_grad) is carried out on the nodes' attributes here:
    # the same effects, without a method call per step and node.
    for node in tensor_nodes:
        for grad_node in node.nodes:
            grad_node.output_nr += 1
    # Gradients that earlier passes left in intermediate tensors (a retained
    # graph, a trunk shared by two losses), set aside at the first
    # accumulation of this pass: a tensor passes on only what this pass
    # brought it, and gets the sum back when visited (or at the end).
    cdef dict held = {}
    cdef Py_ssize_t i, n
    cdef list ingrads
    cdef list zeroers
    # Inputs (bit i: node i) whose df is the core's clone, or a zeroed
    # selection (what a recorded write leaves for the tensor as it was), not
    # run yet: the tensor's gradient, which nothing outside this pass holds,
    # is passed on as it is (its selection zeroed) when this pass is the
    # only holder left at its accumulation, and copied there otherwise (see
    # below).
    cdef unsigned long long uncloned
    # Inputs whose df is a read's gradient (_SelectionGrad), not run yet:
    # the tensor's gradient goes into the selection of the input's when the
    # input is a leaf whose gradient the pass may add into, else df runs at
    # the accumulation.
    cdef unsigned long long selected
    cdef Py_ssize_t n_uncloned
    cdef bint own_calc = calc_op_input_grad is _defined_calc_op_input_grad
    cdef bint own_delete = _delete_nodes is _defined_delete_nodes
    cdef bint own_accum = _grad_accum is _defined_grad_accum
    grad_accum = None
    try:
        for node in tensor_nodes:
            outgrad = g.pop(node)
            nodes = node.nodes
            n = len(nodes)
            ingrads = [None] * n
            uncloned = 0
            selected = 0
            n_uncloned = 0
            zeroers = None
            out_idx = None
            for i in range(n):
                grad_node = nodes[i]
                if grad_node.df is None:
                    continue
                cur_tensor = grad_node.tensor
                if out_idx is None:
                    out_idx = node.get_output_idx()
                outgrads = grad_node.outputs_grads
                outgrads[out_idx] = outgrad
                grad_node.ready_grad_nr += 1
                output_nr = grad_node.output_nr
                if output_nr > 1:
                    # Several outputs of one operation: df runs once, on the
                    # visit of the last of them.
                    if grad_node.ready_grad_nr < output_nr:
                        continue
                    _check_saved_versions(grad_node)
                    ingrad = calc_op_mult_output_input_grad(node, i, outgrads, cur_tensor)
                elif grad_node.expect_nr == 1:
                    _check_saved_versions(grad_node)
                    if own_calc:
                        df = grad_node.df
                        ingrad = outgrads[0]
                        # Held here (outgrad, the node's list, ingrad), by
                        # the tensor's `grad` (dropped before the
                        # accumulations), by the gradients already left
                        # uncopied, and by nothing else, core views and
                        # exported buffers included.
                        if ((df is _core_clone or type(df) is _ZeroedSelection)
                                and r is False and own_delete and i < 64 and ingrad is outgrad
                                and type(ingrad) is CoreTensor
                                and Py_REFCNT(ingrad) == 4 + n_uncloned
                                and node.grad is ingrad
                                and ingrad.get_use_counts() == 1
                                and ingrad._storage_users == 1):
                            uncloned |= (<unsigned long long>1) << i
                            n_uncloned += 1
                            if df is not _core_clone:
                                # zeroed at the accumulation, after every
                                # other df of this tensor read the gradient
                                if zeroers is None:
                                    zeroers = [None] * n
                                zeroers[i] = df
                        elif (type(df) is _SelectionGrad and own_accum and i < 64
                                and type(ingrad) is CoreTensor):
                            # A read's gradient, zero but at the selection:
                            # added into the selection of a leaf's gradient
                            # at the accumulation where it can be, without
                            # the tensor of zeros (see _add_at_selection).
                            selected |= (<unsigned long long>1) << i
                            n_uncloned += 1
                            if zeroers is None:
                                zeroers = [None] * n
                            zeroers[i] = df
                        else:
                            ingrad = df(ingrad)
                            if type(ingrad) is not CoreTensor and isinstance(ingrad, np.ndarray):
                                ingrad = CoreTensor(ingrad, grad_node.device, cur_tensor.dtype)
                        df = None
                    else:
                        ingrad = calc_op_input_grad(node, i, outgrads[0], cur_tensor)
                else:
                    _check_saved_versions(grad_node)
                    ingrad = calc_op_mult_output_input_grad(node, i, outgrads, cur_tensor)
                grad_node.output_nr = 0
                grad_node.ready_grad_nr = 0
                if Py_REFCNT(outgrads) == 2 and type(outgrads) is list and grad_node.expect_nr == 1 \
                        and len(<list>outgrads) == 1 and grad_node.outputs_grads is outgrads:
                    # Held by the node and here alone: emptied in place, which
                    # no one can tell from a new list, and one object fewer
                    # for the collector while the pass runs.
                    (<list>outgrads)[0] = None
                else:
                    grad_node.outputs_grads = [None] * grad_node.expect_nr
                if ingrad is not None and type(ingrad) is not CoreTensor:
                    ingrad = _checked_ingrad(ingrad, grad_node)
                ingrads[i] = ingrad
                ingrad = None
            outgrads = None
            outgrad = None
            cur_tensor = None
            if own_delete:
                if r is False and n >= 1:
                    node.grad = None
            else:
                _delete_nodes(node, r)
            if held:
                prev = held.pop(node, None)
                if prev is not None and r:
                    node.grad = _sum_with_held(node, prev)
                prev = None
            for i in range(n):
                pending_grad = ingrads[i]
                if pending_grad is None:
                    continue
                grad_node = nodes[i]
                if grad_node.df is None:
                    continue
                ingrads[i] = None
                if uncloned and (uncloned >> i) & 1:
                    # Only this pass can reach it now: copied when another
                    # input's uncopied gradient is the same tensor.
                    if Py_REFCNT(pending_grad) != 1:
                        pending_grad = _core_clone(pending_grad)
                    if zeroers is not None and zeroers[i] is not None:
                        _zero_in_place(<_ZeroedSelection>zeroers[i], pending_grad)
                elif selected and (selected >> i) & 1:
                    df = zeroers[i]
                    zeroers[i] = None
                    parent = grad_node.tensor
                    if _add_at_selection(parent, <_SelectionGrad>df, pending_grad):
                        df = None
                        pending_grad = None
                        g[parent] = parent.grad
                        if parent._hook_function is not None:
                            parent.hook_function()
                        continue
                    pending_grad = _checked_ingrad(df(pending_grad), grad_node)
                    df = None
                    if pending_grad is None:
                        continue
                parent = grad_node.tensor
                grad = parent.grad
                leaf = len(parent.nodes) == 0
                if grad is not None and not leaf and parent not in g:
                    held[parent] = grad
                    parent.grad = None
                    grad = None
                # The accumulator adopts the new gradient (first accumulation)
                # or adds into the old one in place (later ones) when told
                # so. The core use count only sees other core handles; the
                # interpreter's count sees everything else that holds the
                # object: a closure's cached tensor, another input's
                # gradient, the gradient df was handed, a tensor's data. Only
                # a tensor held here alone (by this pass, for an intermediate
                # also in `g` and its `grad`) may be reused.
                if grad is None:
                    can_be_reused = (Py_REFCNT(pending_grad) == 1
                                     and pending_grad.get_use_counts() == 1)
                elif leaf:
                    # held by the leaf's gradient tensor and here
                    old = grad.data
                    can_be_reused = Py_REFCNT(old) == 2 and old.get_use_counts() == 1
                    old = None
                else:
                    # held by the tensor's `grad`, by `g` and here
                    can_be_reused = Py_REFCNT(grad) == 3 and grad.get_use_counts() == 1
                try:
                    if own_accum:
                        if grad_accum is None:
                            grad_accum = _core.korvi.grad_accum
                        _accumulate_into(parent, pending_grad, can_be_reused, grad, leaf,
                                         grad_accum)
                        grad = None
                    else:
                        grad = None
                        _grad_accum(parent, pending_grad, can_be_reused, grad_node.name)
                except ValueError as e:
                    if list(pending_grad.shape) != list(parent.shape):
                        raise ValueError(
                            "the gradient function of %s returned a gradient of shape %s for an "
                            "input of shape %s" % (_node_text(grad_node), list(pending_grad.shape),
                                                   list(parent.shape))) from e
                    raise
                pending_grad = None
                g[parent] = parent.grad
                if parent._hook_function is not None:
                    parent.hook_function()
    except BaseException:
        _reset_counted_nodes(tensor_nodes)
        _give_back_held(held)
        raise
    # Tensors reached without being visited (they need no gradient).
    if held:
        _give_back_held(held)
    post_accum_grad_for_dp(end_node)


def calc_op_mult_output_input_grad(node, i, outgrads, parent) -> CoreTensor:
    allgrad = [None] * len(outgrads)
    for j in range(len(outgrads)):
        if outgrads[j] is not None:
            allgrad[j] = outgrads[j]
    ingrad = node.nodes[i].df(allgrad)
    if isinstance(ingrad, np.ndarray):
        # The parent holds no gradient before its first accumulation; its own
        # dtype is the one the gradient will have then.
        grad = parent.grad
        dtype = grad.dtype if grad is not None else parent.dtype
        ingrad = CoreTensor(ingrad, node.nodes[i].device, dtype)
    return ingrad


def calc_op_input_grad(node, i, outgrad, parent) -> CoreTensor:
    ingrad = node.nodes[i].df(outgrad)
    if isinstance(ingrad, np.ndarray):
        ingrad = CoreTensor(ingrad, node.nodes[i].device, parent.dtype)
    return ingrad


def _free_grad(q):
    prev_tensor = _get_prev_without_create_grad(q)
    for t in prev_tensor:
        if t.grad is not None:
            t.grad = None
    return prev_tensor


def _check_nodes_not_empty_or_none(nodes):
    if nodes is None:
        return True
    if isinstance(nodes, list):
        return len(nodes) > 0
    return False


def _free_non_leaves_grad(q):
    prev_tensor = _get_prev_without_create_grad(q)
    for t in prev_tensor:
        if t.grad is not None and _check_nodes_not_empty_or_none(t.nodes):
            t.grad = None
    return prev_tensor


def _free_non_leaves_data(q):
    prev_tensor = _get_prev_without_create_grad(q)
    for t in prev_tensor:
        if t.grad is not None and _check_nodes_not_empty_or_none(t.nodes):
            t.data = None
    return prev_tensor


def _free_backprop_non_leaves_grad(g, end_node, parents=_free_non_leaves_grad):
    outgrads = {end_node: None}
    # The parents function does the clearing, during the sort.
    tensor_nodes = _toposort_opt(end_node, parents=parents)
    for node in tensor_nodes:
        del outgrads[node]
        for i, grad_node in enumerate(node.nodes):
            if node.nodes[i].df is not None:
                outgrads[grad_node.tensor] = None


def free_backprop_grad(g, end_node):
    if end_node.grad is not None:
        end_node.grad = None
    _free_backprop_non_leaves_grad(g, end_node, _free_grad)


def _get_prev_without_create_grad(q):
    prev_tensor = []
    for node in q.nodes:
        if node.tensor.requires_grad:
            prev_tensor.append(node.tensor)
    return prev_tensor


def set_post_accumulate_grad_hooks(t, hook):
    VUzedud = _VUzedud or _vuzedud_class()
    core = t.data if isinstance(t, VUzedud) else t
    core.set_post_accumulate_grad_hooks(hook)


def post_accum_grad_for_dp(end_node):
    if not (_config or _config_module()).get_is_dist_init():
        return None
    leaves = []
    together = None
    for node in _toposort_opt(end_node, _get_prev_without_create_grad):
        if len(node.nodes) != 0:
            continue
        hooks = node._post_accumulate_grad_hooks
        if hooks is None:
            continue
        leaves.append(node)
        for k in hooks.keys():
            group = getattr(hooks[k], "together", None)
            if group is not None:
                if together is None:
                    together = {}
                together.setdefault(group, []).append(node)
    # A hook with a `together` function is not called per leaf: the first
    # time one of its leaves comes, `together` gets every leaf of the pass
    # that holds such a hook, in one call (the data-parallel reduction must
    # see the whole pass at once to reduce in an order of its own, not in
    # the order this walk happens to find the leaves).
    for node in leaves:
        hooks = node._post_accumulate_grad_hooks
        if hooks is None:
            continue
        for k in hooks.keys():
            hook = hooks[k]
            group = getattr(hook, "together", None) if together is not None else None
            if group is None:
                hook(node)
            else:
                group_leaves = together.pop(group, None)
                if group_leaves is not None:
                    group(group_leaves)


def _get_prev_grad_Node(q):
    prev_tensor = []
    for node in q.nodes:
        if node.tensor.requires_grad:
            prev_tensor.append(node.tensor)
    return prev_tensor


cdef list _prev_grad_tensors(object q):
    # _get_prev_grad_Node without the call: what it returns, built here.
    cdef list prev_tensor = []
    for node in q.nodes:
        t = node.tensor
        if t.requires_grad:
            prev_tensor.append(t)
    return prev_tensor


def _toposort_opt(end_tensor, parents: Callable = _get_prev_grad_Node):
    # Explicit stacks, no recursion: graphs deeper than the interpreter's
    # recursion limit must sort too. Lists used only at their right end are
    # the stacks.
    cdef dict child_counts = {}
    cdef list sort_stack = [end_tensor]
    cdef list parents_nodes
    # The default parents function has no side effects: its result for each
    # tensor is kept from the first phase for the second instead of being
    # computed twice. Any other parents function runs twice per tensor.
    cdef dict known = None
    cdef bint default = parents is _default_parents
    if default:
        known = {}
    while sort_stack:
        cur_tensor = sort_stack.pop()
        if cur_tensor not in child_counts:
            child_counts[cur_tensor] = 0
            if default:
                parents_nodes = _prev_grad_tensors(cur_tensor)
                known[cur_tensor] = parents_nodes
                sort_stack.extend(parents_nodes)
            else:
                sort_stack.extend(parents(cur_tensor))
        child_counts[cur_tensor] += 1

    cdef list childless_tensors = [end_tensor]
    cdef list ready_tensors = []
    while childless_tensors:
        t = childless_tensors.pop()
        ready_tensors.append(t)
        for parent in (known[t] if default else parents(t)):
            count = child_counts[parent] - 1
            child_counts[parent] = count
            if count == 0:
                childless_tensors.append(parent)
    return ready_tensors


cdef object _default_parents = _get_prev_grad_Node


def _grad_accum(parent, ingrad, can_be_reused, name=""):
    _accumulate(parent, ingrad, can_be_reused)


cdef int _accumulate(object parent, object ingrad, object can_be_reused) except -1:
    return _accumulate_into(parent, ingrad, can_be_reused, parent.grad, len(parent.nodes) == 0,
                            _core.korvi.grad_accum)


cdef int _accumulate_into(object parent, object ingrad, object can_be_reused, object grad,
                          bint leaf, object grad_accum) except -1:
    # _accumulate with what the pass has read already: the parent's `grad`,
    # whether it is a leaf, and the core's accumulator (looked up once per
    # pass).
    if type(parent) is _placeholder_class:
        shape = __gw_dim_attr(parent, "shape", _ph_shape_off)
        stride = __gw_dim_attr(parent, "stride", _ph_stride_off)
    else:
        shape = parent.shape
        stride = parent.stride
    if grad is None:
        # Hooks are shown the gradient object and may keep it: with hooks the
        # first gradient gets a buffer of its own.
        flag = can_be_reused and parent._post_accumulate_grad_hooks is None
        grad = grad_accum(flag, shape, stride, parent.device, parent.dtype, None, ingrad)
        if leaf:
            # A leaf's gradient is a tensor of its own, kept across passes.
            VUzedud = _VUzedud or _vuzedud_class()
            parent.grad = VUzedud(grad, device=grad.device, dtype=grad.dtype)
        else:
            parent.grad = grad
    elif leaf:
        grad.data = grad_accum(can_be_reused, shape, stride, parent.device, parent.dtype,
                               grad.data, ingrad)
    else:
        parent.grad = grad_accum(can_be_reused, shape, stride, parent.device, parent.dtype,
                                 grad, ingrad)
    return 0


# The functions the reverse pass calls through module-level names, as the
# module defines them: while a name still holds its function, the pass runs
# the same steps in place, without the call.
cdef object _defined_calc_op_input_grad = calc_op_input_grad
cdef object _defined_delete_nodes = _delete_nodes
cdef object _defined_grad_accum = _grad_accum


# ---------------------------------------------------------------------------
# The forward side's hot path: wrapping an operation's core result into a
# `VUzedud` and giving it its graph nodes. viravev.tensor takes these through
# `AutoGradNode._tensor_helpers` (the module's namespace is its documented
# names only). They do what the Python-level steps do, with the same objects
# and attribute order, but:
# - `VUzedud`'s slots are read and written at their offsets (checked against
#   the class's member descriptors, and checked again whenever the class
#   changes) instead of through a descriptor call each;
# - nodes and placeholders are made without their __init__ and given their
#   attributes by two plain Python functions of viravev.tensor: the
#   interpreter's stores, specialised to the class's shared attribute keys,
#   cost a fraction of the C API's generic store, and the instances keep
#   their attributes without a dict object of their own (one object fewer
#   per node and placeholder for the cyclic collector to walk).
# Whenever a piece they stand in for has been replaced (`AutoGradNode.__init__`,
# `DummyTensor` and its `__init__`, `create_fake_tensor`,
# `get_use_vuzedud_graphnode`, `set_global_cache_map`), the replaced piece is
# called as before.

from cpython.ref cimport PyObject
cimport cython
# A C-level name: the module's namespace keeps its documented names only.
cdef object _methodcaller = __import__("operator").methodcaller

cdef extern from *:
    """
    #include <structmember.h>
    static PyObject *__gw_type_lookup(PyObject *cls, PyObject *name) {
        /* Borrowed, NULL when absent (no error set). */
        return _PyType_Lookup((PyTypeObject *)cls, name);
    }
    static Py_ssize_t __gw_member_offset(PyObject *descr) {
        /* The offset of a writable object slot, or -1. */
        PyMemberDef *m;
        if (Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
        m = ((PyMemberDescrObject *)descr)->d_member;
        if (m->type != T_OBJECT_EX || (m->flags & READONLY)) return -1;
        return m->offset;
    }
    static PyObject *__gw_slot_get(PyObject *obj, Py_ssize_t off) {
        /* A borrowed reference, NULL for an unset slot (no error set). */
        return *(PyObject **)((char *)obj + off);
    }
    static void __gw_slot_put(PyObject *obj, Py_ssize_t off, PyObject *v) {
        PyObject **p = (PyObject **)((char *)obj + off);
        PyObject *old = *p;
        Py_INCREF(v);
        *p = v;
        Py_XDECREF(old);
    }
    static PyObject *__gw_alloc(PyObject *cls) {
        PyTypeObject *tp = (PyTypeObject *)cls;
        return tp->tp_alloc(tp, 0);
    }
    static PyObject *__gw_new(PyObject *cls, PyObject *args) {
        PyTypeObject *tp = (PyTypeObject *)cls;
        return tp->tp_new(tp, args, NULL);
    }
    static PyObject *__gw_dim_attr(PyObject *obj, PyObject *name, Py_ssize_t off) {
        /* A placeholder's shape or stride as plain lookup finds it (the
           instance's attribute, there once read or stored), else the tuple
           the slot at `off` keeps unread, with no list made for it; else
           the attribute through __getattr__. A new reference. */
        PyObject *v = _PyObject_GenericGetAttrWithDict(obj, name, NULL, 1);
        if (v != NULL || PyErr_Occurred()) return v;
        if (off >= 0) {
            v = *(PyObject **)((char *)obj + off);
            if (v != NULL && v != Py_None) {
                Py_INCREF(v);
                return v;
            }
        }
        return PyObject_GetAttr(obj, name);
    }
    static unsigned int __gw_type_tag(PyObject *cls) {
        PyTypeObject *tp = (PyTypeObject *)cls;
        if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
        return tp->tp_version_tag;
    }
    static PyObject *__gw_type_dict(PyObject *cls) {
        return ((PyTypeObject *)cls)->tp_dict;
    }
    """
    Py_ssize_t __gw_member_offset(object descr)
    PyObject* __gw_slot_get(object obj, Py_ssize_t off)
    void __gw_slot_put(object obj, Py_ssize_t off, object v)
    object __gw_dim_attr(object obj, object name, Py_ssize_t off)
    object __gw_alloc(object cls)
    object __gw_new(object cls, object args)
    unsigned int __gw_type_tag(object cls)
    PyObject* __gw_type_dict(object cls)
    PyObject* __gw_type_lookup(object cls, object name)
    PyObject* PyDict_GetItemWithError(object d, object key) except? NULL
    int PyDict_SetItem(object d, object key, object v) except -1


# The slots of VUzedud, in one order: the indices below name them.
cdef tuple _T_SLOTS = ("id", "_data", "grad", "nodes", "requires_grad_", "shape", "stride",
                       "ndim", "dtype", "device", "output_idx", "_hook_function",
                       "_post_accumulate_grad_hooks", "name", "_activation_watch",
                       "_data_version", "_view_base", "_view_how")
cdef enum:
    S_ID = 0
    S_DATA = 1
    S_GRAD = 2
    S_NODES = 3
    S_RG = 4
    S_SHAPE = 5
    S_STRIDE = 6
    S_NDIM = 7
    S_DTYPE = 8
    S_DEVICE = 9
    S_OUTIDX = 10
    S_HOOK = 11
    S_POSTHOOKS = 12
    S_NAME = 13
    S_WATCH = 14
    S_DATAVER = 15
    S_VBASE = 16
    S_VHOW = 17
    N_SLOTS = 18

cdef Py_ssize_t _t_off[N_SLOTS]
cdef unsigned int _t_tag = 0
cdef object _t_cls = None
cdef object _t_ids = None
cdef tuple _t_dtypes = None
cdef object _t_make_dtype = None
cdef tuple _t_descrs = None


cdef bint _t_layout_ok() except -1:
    # True while VUzedud's slots are the member descriptors whose offsets are
    # kept. The class's version tag changes with any change to the class; a
    # changed tag makes the descriptors be looked up again.
    global _t_tag
    cdef unsigned int tag = __gw_type_tag(_t_cls)
    if tag != 0 and tag == _t_tag:
        return True
    cdef Py_ssize_t i
    for i in range(N_SLOTS):
        found = __gw_type_lookup(_t_cls, _T_SLOTS[i])
        if found is NULL or <object>found is not _t_descrs[i]:
            _t_tag = 0
            return False
    _t_tag = __gw_type_tag(_t_cls)
    return True


cdef inline object _t_get(object t, Py_ssize_t i):
    cdef PyObject* v = __gw_slot_get(t, _t_off[i])
    if v is NULL:
        return getattr(t, _T_SLOTS[i])   # raises the interpreter's AttributeError
    return <object>v


cdef object _wrap_core(object core, object nodes, object requires_grad):
    # viravev.tensor's `_wrap`: a VUzedud over `core`, outside __init__.
    if nodes is None:
        nodes = []
    meta = core._meta_and_version
    shape, stride, code, device, version = meta
    if code >= 0 and code < 11:
        dtype = _t_dtypes[code]
    else:
        dtype = _t_make_dtype(code)
    ident = next(_t_ids)
    if not _t_layout_ok():
        t = _t_cls.__new__(_t_cls)
        t.id = ident
        t.grad = None
        t.nodes = nodes
        t.requires_grad_ = requires_grad
        t.output_idx = 0
        t._hook_function = None
        t._post_accumulate_grad_hooks = None
        t.name = ""
        t._data = core
        t._data_version = version
        t._view_base = None
        t._view_how = None
        t.stride = stride
        t.device = device
        t.shape = shape
        t.ndim = len(shape)
        t.dtype = dtype
        return t
    t = __gw_alloc(_t_cls)
    __gw_slot_put(t, _t_off[S_ID], ident)
    __gw_slot_put(t, _t_off[S_GRAD], None)
    __gw_slot_put(t, _t_off[S_NODES], nodes)
    __gw_slot_put(t, _t_off[S_RG], requires_grad)
    __gw_slot_put(t, _t_off[S_OUTIDX], 0)
    __gw_slot_put(t, _t_off[S_HOOK], None)
    __gw_slot_put(t, _t_off[S_POSTHOOKS], None)
    __gw_slot_put(t, _t_off[S_NAME], "")
    __gw_slot_put(t, _t_off[S_DATA], core)
    __gw_slot_put(t, _t_off[S_DATAVER], version)
    __gw_slot_put(t, _t_off[S_VBASE], None)
    __gw_slot_put(t, _t_off[S_VHOW], None)
    __gw_slot_put(t, _t_off[S_STRIDE], stride)
    __gw_slot_put(t, _t_off[S_DEVICE], device)
    __gw_slot_put(t, _t_off[S_SHAPE], shape)
    __gw_slot_put(t, _t_off[S_NDIM], len(shape))
    __gw_slot_put(t, _t_off[S_DTYPE], dtype)
    return t


cdef tuple _NO_ARGS = ()
cdef object _defined_node_init = None
cdef object _defined_placeholder_init = None
cdef object _defined_placeholder_class = None
cdef object _defined_create_fake_tensor = None
cdef object _defined_get_use = None
cdef object _defined_set_cache = None


cdef object _class_entry(object cls, str name):
    d = __gw_type_dict(cls)
    v = PyDict_GetItemWithError(<object>d, name)
    return None if v is NULL else <object>v


cdef object _new_placeholder(object input_id, object t):
    # DummyTensor(input_id, t) for a VUzedud t, read at its slots.
    flag = (_config or _config_module()).get_if_grad_enabled()
    nodes = _t_get(t, S_NODES)
    device = _t_get(t, S_DEVICE)
    hook = _t_get(t, S_HOOK)
    rg = _t_get(t, S_RG)
    if flag >= 0:
        if rg:
            rg = flag > 0
    # tuples of the tensor's values (see DummyTensor)
    shape = tuple(_t_get(t, S_SHAPE))
    stride = tuple(_t_get(t, S_STRIDE))
    dtype = _t_get(t, S_DTYPE)
    out_idx = _t_get(t, S_OUTIDX)
    fake = __gw_new(_placeholder_class, _NO_ARGS)
    __gw_slot_put(fake, _ph_shape_off, shape)
    __gw_slot_put(fake, _ph_stride_off, stride)
    _t_fill_placeholder(fake, input_id, nodes, device, hook, rg, dtype, out_idx)
    return fake


cdef object _fake_for(object input_id, object t):
    # create_fake_tensor(input_id, False, t) with the module's own pieces.
    exist = _raw_get(global_cache_map, input_id)
    if exist is None:
        exist = _kept_or_new(input_id, t)
    if exist is None:
        try:
            if (type(t) is _t_cls and _t_layout_ok()
                    and DummyTensor is _defined_placeholder_class
                    and DummyTensor is _placeholder_class
                    and _class_entry(DummyTensor, "__init__") is _defined_placeholder_init):
                fake = _new_placeholder(input_id, t)
            else:
                fake = DummyTensor(input_id, t)
        except BaseException:
            global_cache_map.setdefault(input_id, None)
            raise
        _watch_activation(input_id, t, fake)
        _store_placeholder(input_id, t, fake)
        return fake
    assert _same_shape(t, exist), (
        str(input_id) + ", t.shape " + str(t.shape) + "!= exist.shape " + str(exist.shape))
    return exist


cdef object _op_node(object cls, object tensor, object df, object name):
    # cls(tensor, df, 1, name) for the class AutoGradNode.
    if cls is not _defined_node_class or _class_entry(cls, "__init__") is not _defined_node_init:
        return cls(tensor, df, 1, name)
    cdef bint fast_t = type(tensor) is _t_cls and _t_layout_ok()
    cdef bint checked = False
    if fast_t:
        checked = _fresh_view(tensor)
    ident = _t_get(tensor, S_ID) if fast_t else tensor.id
    nodes = _t_get(tensor, S_NODES) if fast_t else tensor.nodes
    cdef bint leaf = len(nodes) == 0
    if leaf:
        keep = True
    elif get_use_vuzedud_graphnode is _defined_get_use:
        keep = use_vuzedud_graphnode
    else:
        keep = get_use_vuzedud_graphnode()
    if create_fake_tensor is not _defined_create_fake_tensor:
        fake = create_fake_tensor(ident, keep, tensor)
    elif keep:
        fake = tensor
    elif set_global_cache_map is _defined_set_cache:
        fake = _fake_for(ident, tensor)
    else:
        fake = create_fake_tensor(ident, keep, tensor)
    if not keep:
        held = fake
    elif leaf:
        held = tensor
    else:
        held = _keep_held(ident, tensor)
    if held is tensor and fast_t:
        device = _t_get(tensor, S_DEVICE)
    else:
        device = held.device
    node = __gw_new(cls, _NO_ARGS)
    _t_fill_node(node, ident, keep, held, name, df, device)
    if len(nodes) != 0 and not checked:
        written = _written_since_made(tensor, fast_t)
        if written is not None:
            node._written = written
    return node


# viravev.tensor's view bookkeeping: `refresh(v)` gives a view whose memory
# was written since it took its history the base's history as it is now;
# `needs(v)` does that and tells whether the view requires grad then.
cdef object _t_refresh_view = None
cdef object _t_view_needs = None


cdef bint _fresh_view(object t) except -1:
    # For a VUzedud read at its slots: True when `t` is a view of a base
    # the package knows whose history agrees with its values (read again
    # from the base when its memory was written since), so its version
    # needs no other check; False for any other tensor.
    cdef PyObject* how = __gw_slot_get(t, _t_off[S_VHOW])
    if how is NULL or <object>how is None or _t_refresh_view is None:
        return False
    data = _t_get(t, S_DATA)
    if type(data) is not CoreTensor:
        return False
    cdef PyObject* made = __gw_slot_get(t, _t_off[S_DATAVER])
    if made is not NULL and data._version == <object>made:
        return True
    _t_refresh_view(t)
    # Read again (the view took the count), unless its base took other
    # memory or nodes hold the view itself: then the check of a tensor
    # written since is the one that applies.
    made = __gw_slot_get(t, _t_off[S_DATAVER])
    return made is not NULL and data._version == <object>made


cdef bint _now_needs(object t) except -1:
    # A VUzedud that does not require grad: whether it does as a view
    # whose base took a history since.
    cdef PyObject* how = __gw_slot_get(t, _t_off[S_VHOW])
    if how is NULL or <object>how is None or _t_view_needs is None:
        return False
    return bool(_t_view_needs(t))


cdef tuple _version_pair(object c):
    return ((c, c._version),)


cdef object _saved_versions(object saved):
    # tensor.py's rule: one core tensor, or a tuple or list of objects of
    # which the core tensors count; anything else records nothing.
    if type(saved) is CoreTensor:
        return _version_pair(saved)
    if type(saved) is tuple or type(saved) is list:
        out = None
        for c in saved:
            if isinstance(c, CoreTensor):
                pair = _version_pair(c)
                out = pair if out is None else out + pair
        return out
    return None


cdef object _attach_nodes(object res, object pairs, object name):
    # `res` (a new tensor without nodes) given one node per (input, df,
    # saved) entry of `pairs`.
    nodes = _t_get(res, S_NODES) if type(res) is _t_cls and _t_layout_ok() else res.nodes
    cls = _defined_node_class
    for entry in pairs:
        t, df, saved = entry
        node = _op_node(cls, t, df, name)
        versions = _saved_versions(saved)
        if versions is not None:
            node._saved = versions
        nodes.append(node)
    res.requires_grad_ = True
    return res


cdef object _result_nodes(object core, object pairs, object name):
    # A tensor over `core` with one node per (input, df) or (input, df,
    # saved) entry of `pairs`; a true `saved` lists the core tensors df reads.
    cdef list nodes = []
    cls = _defined_node_class
    for entry in pairs:
        node = _op_node(cls, entry[0], entry[1], name)
        if len(entry) > 2 and entry[2]:
            node._saved = _saved_versions(entry[2])
        nodes.append(node)
    return _wrap_core(core, nodes, True)


cdef object _t_pass_grad = None
cdef object _t_fill_node = None
cdef object _t_fill_placeholder = None
cdef object _t_scaled_grad = None
cdef frozenset _t_real_ids = frozenset()
cdef object _core_clone = CoreTensor.clone
cdef object _core_neg = CoreTensor.neg
cdef tuple _BINARY_NAMES = ("add", "sub", "mul")


cdef object _operand_grad(int kind, bint second, object x, object other, object co,
                          object shape):
    # viravev.tensor's closure for operand `x` of the sum, difference or
    # product with `other` (core tensor `co`): the core's own method where
    # the operand is not broadcast, its Python helpers otherwise.
    x_shape = _t_get(x, S_SHAPE)
    if kind == 2:
        if x_shape == shape and id(_t_get(other, S_DTYPE)) in _t_real_ids:
            return co.mul
        return _t_scaled_grad(co, x_shape, shape, other)
    if kind == 1 and second:
        return _core_neg if x_shape == shape else _t_pass_grad(x_shape, shape, True)
    return _core_clone if x_shape == shape else _t_pass_grad(x_shape, shape)


# The numbers viravev.tensor's functions take as operands as they are (the
# core promotes them as scalars).
cdef tuple _NUMBER_TYPES = (bool, int, float, complex, np.number)


cdef inline bint _is_number(object x):
    tx = type(x)
    return tx is float or tx is int or isinstance(x, _NUMBER_TYPES)


cdef object _number_op(int kind, object t, object s, bint t_first):
    # t <op> s (t_first) or s <op> t for a VUzedud t over a core tensor and a
    # number s, with t's node: the operations and closures of viravev.tensor's
    # Python functions for the same operands. A number never broadcasts the
    # result past t's shape, and keeps nothing a write could change.
    ct = _t_get(t, S_DATA)
    if type(ct) is not CoreTensor:
        return None
    if kind == 0:
        out = ct.add(s)
    elif kind == 1:
        out = ct.sub(s) if t_first else ct.neg().add(s)
    else:
        out = ct.mul(s)
    res = _wrap_core(out, None, False)
    if not (_config or _config_module())._if_grad_enabled:
        return res
    if not _t_get(t, S_RG) and not _now_needs(t):
        return res
    if kind == 2:
        # g * conj(s): a real Python number is its own conjugate, any other
        # number goes through tensor.py's helper
        if type(s) is float or type(s) is int:
            df = _ScaledBy(s)
        else:
            df = _t_scaled_grad(s, _t_get(t, S_SHAPE), _t_get(res, S_SHAPE))
    elif kind == 1 and not t_first:
        df = _core_neg
    else:
        df = _core_clone
    _t_get(res, S_NODES).append(_op_node(_defined_node_class, t, df, _BINARY_NAMES[kind]))
    if _t_layout_ok():
        __gw_slot_put(res, _t_off[S_RG], True)
    else:
        res.requires_grad_ = True
    return res


cdef object _binary_op(int kind, object a, object b):
    # a + b, a - b or a * b for two VUzedud over core tensors, or one and a
    # number, with their nodes; None (nothing done) for any other operands.
    if type(b) is not _t_cls:
        if type(a) is _t_cls and _is_number(b) and _t_layout_ok():
            return _number_op(kind, a, b, True)
        return None
    if type(a) is not _t_cls:
        if _is_number(a) and _t_layout_ok():
            return _number_op(kind, b, a, False)
        return None
    if not _t_layout_ok():
        return None
    ca = _t_get(a, S_DATA)
    cb = _t_get(b, S_DATA)
    if type(ca) is not CoreTensor or type(cb) is not CoreTensor:
        return None
    if kind == 0:
        out = ca.add(cb)
    elif kind == 1:
        out = ca.sub(cb)
    else:
        out = ca.mul(cb)
    res = _wrap_core(out, None, False)
    if not (_config or _config_module())._if_grad_enabled:
        return res
    cdef bint na = _t_get(a, S_RG)
    cdef bint nb = _t_get(b, S_RG)
    if not na:
        na = _now_needs(a)
    if not nb:
        nb = _now_needs(b)
    if not (na or nb):
        return res
    shape = _t_get(res, S_SHAPE)
    dfa = _operand_grad(kind, False, a, b, cb, shape) if na else None
    dfb = _operand_grad(kind, True, b, a, ca, shape) if nb else None
    nodes = _t_get(res, S_NODES)
    name = _BINARY_NAMES[kind]
    if na:
        node = _op_node(_defined_node_class, a, dfa, name)
        if kind == 2:
            node._saved = _version_pair(cb)
        nodes.append(node)
    if nb:
        node = _op_node(_defined_node_class, b, dfb, name)
        if kind == 2:
            node._saved = _version_pair(ca)
        nodes.append(node)
    if _t_layout_ok():
        __gw_slot_put(res, _t_off[S_RG], True)
    else:
        res.requires_grad_ = True
    return res


cdef object _defined_node_class = AutoGradNode


@cython.no_gc
@cython.final
cdef class _HeldEntry:
    # What the placeholder cache holds for an activation that carries its
    # record (a VUzedud): a reference to the record, which keeps the
    # placeholder, instead of the placeholder itself. Borrowed: the record
    # clears it when it goes. It holds no object, so it is on no cycle.
    cdef PyObject* rec


cdef inline object _entry_value(object v):
    # A value of the map as its readers see it: the placeholder for an
    # entry held through a record (None once the record is gone).
    if type(v) is not _HeldEntry:
        return v
    cdef PyObject* rec = (<_HeldEntry>v).rec
    if rec is NULL:
        return None
    return (<_ActivationWatch><object>rec).placeholder


cdef object _MISSING = object()


class _PlaceholderMap(defaultdict):
    # The placeholder cache: tensor id to placeholder, None for an id looked
    # up and never filled. The placeholder of an activation that carries its
    # record is kept by that record, for as long as the activation lives;
    # the map holds it through the record (a `_HeldEntry`) rather than
    # itself, and so keeps nothing alive. A placeholder holds its
    # activation's hook, and a hook whose closure holds the activation
    # (`h.register_hook(lambda g, h=h: ...)`) made the map keep the
    # activation, and through its nodes the whole graph with what its
    # closures keep, until the next completed backward, through every
    # gc.collect(): a forward pass never followed by a backward kept it
    # for good. Now such a graph is a cycle the collector frees, and the
    # record drops the entry as it goes. Every read gives the placeholder,
    # as a map of placeholders would.
    __slots__ = ()

    def __getitem__(self, key):
        return _entry_value(dict.__getitem__(self, key))

    def get(self, key, default=None):
        v = dict.get(self, key, _MISSING)
        return default if v is _MISSING else _entry_value(v)

    def pop(self, key, *default):
        return _entry_value(dict.pop(self, key, *default))

    def setdefault(self, key, default=None):
        return _entry_value(dict.setdefault(self, key, default))

    def popitem(self):
        key, v = dict.popitem(self)
        return key, _entry_value(v)

    def __iter__(self):
        return dict.__iter__(self)

    def values(self):
        return [_entry_value(v) for v in dict.values(self)]

    def items(self):
        return [(k, _entry_value(v)) for k, v in dict.items(self)]

    def copy(self):
        return type(self)(self.default_factory, self.items())

    __copy__ = copy

    def __eq__(self, other):
        return dict(self.items()) == other

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = None

    def __repr__(self):
        return "defaultdict(%r, %r)" % (self.default_factory, dict(self.items()))

    def __reduce__(self):
        return (type(self), (self.default_factory,), None, None, iter(self.items()))


cdef object _map_class = _PlaceholderMap
global_cache_map = _map_class(lambda: None)


cdef int _weaken_entry(object input_id, object t, object fake) except -1:
    # After `fake` was stored for the activation `t` and `t`'s record took
    # it: the map holds it through the record from now on.
    m = global_cache_map
    if type(m) is not _map_class:
        return 0
    cdef PyObject* cur = PyDict_GetItemWithError(m, input_id)
    cdef _ActivationWatch rec
    cdef _HeldEntry entry
    if cur is NULL or <object>cur is not fake:
        return 0
    rec = _record_of(t, None)
    if rec is None or rec.placeholder is not fake or rec.key != input_id:
        return 0
    if rec.entry is None:
        entry = _HeldEntry.__new__(_HeldEntry)
        entry.rec = <PyObject*>rec
        rec.entry = entry
    PyDict_SetItem(m, input_id, rec.entry)
    return 0


cdef int _store_placeholder(object input_id, object t, object fake) except -1:
    # global_cache_map[input_id] = fake, through `t`'s record when it holds
    # `fake` (see _weaken_entry).
    m = global_cache_map
    cdef _ActivationWatch rec
    cdef _HeldEntry entry
    if type(m) is _map_class:
        rec = _record_of(t, None)
        if rec is not None and rec.placeholder is fake and rec.key == input_id:
            if rec.entry is None:
                entry = _HeldEntry.__new__(_HeldEntry)
                entry.rec = <PyObject*>rec
                rec.entry = entry
            PyDict_SetItem(m, input_id, rec.entry)
            return 0
    m[input_id] = fake
    return 0


cdef inline object _raw_get(object m, object key):
    # m.get(key) for the map, through a held entry, at C speed.
    cdef PyObject* v
    if type(m) is _map_class:
        v = PyDict_GetItemWithError(m, key)
        if v is NULL:
            return None
        return _entry_value(<object>v)
    return m.get(key)


@cython.no_gc_clear
cdef class _ActivationWatch:
    # The graph identity of one activation: held by the tensor in its slot
    # `_activation_watch` and shared by its shallow copies
    # (`VUzedud.__copy__`), which are the same activation.
    # - `key`: the id its placeholder is cached under. When the last tensor
    #   holding the record goes, the entry of `key` is dropped from the map
    #   current then, as the weak reference's callback does for other
    #   activations.
    # - `placeholder`: the placeholder nodes hold for it, for as long as one
    #   of its tensors lives. The cache alone cannot be the memory: it is
    #   emptied after every pass and loses the entry when one copy goes, and
    #   a second placeholder for one activation is a second vertex over the
    #   same `nodes` list, which makes its operation look like one with two
    #   outputs.
    # - `keeper`: a weak reference to the tensor itself when nodes hold it in
    #   place of a placeholder (`keep_activation_in_graph`); weak, since that
    #   tensor holds this record.
    # Collected as a cycle when a hook or a closure leads back to the tensor;
    # its fields stay set until it is freed, for `__dealloc__`.
    # - `entry`: what the placeholder cache holds for it (see
    #   `_PlaceholderMap`), made at the first store; it reads the
    #   placeholder here while this record lives.
    cdef object key
    cdef object placeholder
    cdef object keeper
    cdef _HeldEntry entry

    def __dealloc__(self):
        if self.entry is not None:
            self.entry.rec = NULL
        key = self.key
        if key is None:
            return
        try:
            m = global_cache_map
            if type(m) is _map_class:
                dict.pop(m, key, None)
            else:
                m.pop(key, None)
        except Exception:
            # interpreter shutdown (module names gone), or a map replaced by
            # something without pop: nothing left to drop
            pass

    # A deep copy of the tensor is another activation: it starts without one.
    def __deepcopy__(self, memo):
        return None

    def __reduce__(self):
        return (type(None), ())


cdef _ActivationWatch _record_of(object t, object make_key):
    # The record `t` carries when it is a VUzedud (of any subclass), or None;
    # one is made under `make_key` for a tensor without one unless that is
    # None.
    cdef PyObject* cur
    cdef _ActivationWatch w
    if _t_cls is None:
        return None
    if type(t) is _t_cls and _t_layout_ok():
        cur = __gw_slot_get(t, _t_off[S_WATCH])
        if cur is not NULL and type(<object>cur) is _ActivationWatch:
            return <_ActivationWatch><object>cur
        if make_key is None:
            return None
        w = _ActivationWatch.__new__(_ActivationWatch)
        w.key = make_key
        __gw_slot_put(t, _t_off[S_WATCH], w)
        return w
    if not isinstance(t, _t_cls):
        return None
    found = getattr(t, "_activation_watch", None)
    if type(found) is _ActivationWatch:
        return <_ActivationWatch>found
    if make_key is None:
        return None
    w = _ActivationWatch.__new__(_ActivationWatch)
    w.key = make_key
    try:
        t._activation_watch = w
    except (AttributeError, TypeError):
        return None
    return w


cdef object _held_for(object input_id, object t, bint placeholder_only):
    # What nodes already hold for the activation `t` under `input_id`: its
    # placeholder, or (unless `placeholder_only`) the live tensor kept in
    # its place; None when nothing holds it.
    if type(input_id) is not int:
        return None
    rec = _record_of(t, None)
    if rec is None or type(rec.key) is not int or rec.key != input_id:
        return None
    if rec.placeholder is not None:
        return rec.placeholder
    if placeholder_only or rec.keeper is None:
        return None
    return rec.keeper()


cdef object _kept_or_new(object input_id, object t):
    # `create_fake_tensor`'s cache miss: the activation's own placeholder
    # from an earlier use, put back into the map, or the tensor nodes hold in
    # its place; None when it has neither.
    held = _held_for(input_id, t, False)
    if held is not None and not isinstance(held, _t_cls):
        global_cache_map[input_id] = held
        _weaken_entry(input_id, t, held)
    return held


cdef object _keep_held(object input_id, object t):
    # The object a node keeping real tensors holds for the activation `t`:
    # what nodes hold for it already (a placeholder from a use outside the
    # switch, or a shallow copy kept earlier), else `t` itself, remembered.
    held = _held_for(input_id, t, False)
    if held is not None:
        return held
    if type(input_id) is int:
        rec = _record_of(t, input_id)
        if rec is not None and rec.key == input_id:
            try:
                rec.keeper = _weakref_ref(t)
            except TypeError:
                pass
    return t


cdef bint _watch_in_slot(object input_id, object t, object fake) except -1:
    # True when `t`'s record now watches (or already watched) the entry of
    # `input_id` and remembers `fake` as its placeholder; False leaves it to
    # a weak reference.
    if type(input_id) is not int:
        return False
    rec = _record_of(t, input_id)
    if rec is None or type(rec.key) is not int or rec.key != input_id:
        return False
    rec.placeholder = fake
    return True


def _held_as_itself(t):
    # True when nodes made inside keep_activation_in_graph hold the
    # activation `t` itself as their input, not a placeholder.
    rec = _record_of(t, None)
    return rec is not None and rec.keeper is not None and rec.keeper() is t


@cython.no_gc
@cython.final
cdef class _ScaledBy:
    # g * s for a real Python number s (its own conjugate): the gradient of a
    # product with s. It holds nothing but the number (an int or a float,
    # which can be on no cycle), so the collector need not know it.
    cdef object s

    def __cinit__(self, s):
        self.s = s

    def __call__(self, g):
        return g.mul(self.s)

    # Pickled as the methodcaller it stands for (the class itself is not in
    # the module's namespace).
    def __reduce__(self):
        return (_methodcaller, ("mul", self.s))


# The gradients of a subscript by index texts (ints, slices, "...", "None"),
# as one object each instead of a closure with its cells: they hold the
# texts (a tuple of str), a dtype code, a shape (a tuple of ints) or a core
# tensor, none of which can lead back to a graph object, so the collector
# need not know them.

@cython.no_gc
@cython.final
cdef class _ZeroedSelection:
    # g with the selection zeroed: the gradient a write into the selection
    # leaves for what the tensor held before. The reverse pass may also
    # zero a gradient it holds alone in place (_zero_in_place) instead of
    # calling this, which copies it.
    cdef readonly object texts

    def __cinit__(self, texts):
        self.texts = tuple(texts)

    def __call__(self, g):
        z = g.clone()
        z.select(self.texts, False).fill_(0)
        return z


cdef int _zero_in_place(_ZeroedSelection df, object g) except -1:
    g.select(df.texts, False).fill_(0)
    return 0


cdef bint _add_at_selection(object parent, _SelectionGrad df, object g) except -1:
    # The accumulation of df(g) into the leaf `parent`, done as g added into
    # the selection of the leaf's gradient, where the pass would add into
    # that gradient in place (a later accumulation, nothing else holding
    # it, one dtype): the same values without the tensor of zeros df makes
    # and the pass of the sum over all of it. False: not done.
    if len(parent.nodes) != 0:
        return False
    grad = parent.grad
    if grad is None or type(grad) is not _t_cls or not _t_layout_ok():
        return False
    old = _t_get(grad, S_DATA)
    # the accumulator's own conditions for adding in place (one dtype, the
    # parent's; one device; one dense layout of the parent's shape), and
    # the gradient in the dtype it already has
    if (type(old) is not CoreTensor or Py_REFCNT(old) != 2 or old.get_use_counts() != 1
            or old.dtype != g.dtype or old.dtype != parent.dtype or old.device != g.device
            or old.device != parent.device or not old.is_contiguous()
            or old.shape != parent.shape):
        return False
    old.select(df.texts, False).add_(g)
    return True


# viravev.tensor's `_sum_to`, bound with the write helpers.
cdef object _t_sum_to = None


@cython.no_gc
@cython.final
cdef class _PickedSelection:
    # The selection of g, in the dtype `code` and summed to `shape`: the
    # gradient of a value written into the selection. A new tensor.
    cdef object texts
    cdef object code
    cdef object shape

    def __cinit__(self, texts, code, shape):
        self.texts = tuple(texts)
        self.code = code
        self.shape = tuple(shape)

    def __call__(self, g):
        picked = g.select(self.texts, False)
        if int(picked.dtype) != self.code:
            picked = picked.astype(self.code)
        shape = self.shape
        if tuple(picked.shape) == shape:
            return picked.clone()
        r = _t_sum_to(picked, list(shape))
        # a sum that only drops size-1 axes is a view of g, which the pass
        # may still write into
        return r.clone() if r is picked or r._shares_storage(g) else r


@cython.no_gc
@cython.final
cdef class _SelectionGrad:
    # The gradient of a read of a selection: g at the selection, zero
    # elsewhere, in the shape of the tensor read (on its device). It keeps
    # the shape, not the tensor: a core tensor can lead back to the graph
    # (its hooks), and the collector must see every such reference.
    cdef object shape
    cdef object device
    cdef object texts

    def __cinit__(self, shape, device, texts):
        self.shape = tuple(shape)
        self.device = device
        self.texts = texts

    def __call__(self, g):
        return _korvi.select_ndim_grad_without_input(self.shape, self.device, -1, self.texts, g,
                                                     False)


def _plain_placeholders():
    # True when a node made from an activation holds its placeholder, never
    # the tensor itself, as the module's own pieces make it.
    return (not use_vuzedud_graphnode and get_use_vuzedud_graphnode is _defined_get_use
            and create_fake_tensor is _defined_create_fake_tensor)


def _write_nodes(pairs, name):
    # One node per (input, df) of `pairs`, made from the inputs as they are
    # now: the nodes of a write, made before it.
    cdef list nodes = []
    cls = _defined_node_class
    for t, df in pairs:
        nodes.append(_op_node(cls, t, df, name))
    return nodes


def _take_history(t, nodes, core):
    # `t` becomes the result of a recorded write into its memory `core`,
    # whose nodes are `nodes`: a new vertex (a new id, no gradient, no hook,
    # no record, the version of its memory now).
    version = core._version
    if type(t) is not _t_cls or not _t_layout_ok():
        t.id = next(_t_ids)
        t.nodes = nodes
        t.requires_grad_ = True
        t.grad = None
        t.output_idx = 0
        t._hook_function = None
        t._activation_watch = None
        t._data_version = version
        return
    __gw_slot_put(t, _t_off[S_ID], next(_t_ids))
    __gw_slot_put(t, _t_off[S_NODES], nodes)
    __gw_slot_put(t, _t_off[S_RG], True)
    __gw_slot_put(t, _t_off[S_GRAD], None)
    __gw_slot_put(t, _t_off[S_OUTIDX], 0)
    __gw_slot_put(t, _t_off[S_HOOK], None)
    __gw_slot_put(t, _t_off[S_WATCH], None)
    __gw_slot_put(t, _t_off[S_DATAVER], version)


cdef tuple _write_fns = (_write_nodes, _plain_placeholders, _ZeroedSelection, _PickedSelection,
                         _SelectionGrad, _take_history)


def _bind_write_helpers(sum_to):
    global _t_sum_to
    _t_sum_to = sum_to
    return _write_fns


# The placeholder class as defined here, and the offsets of its two slots.
cdef object _placeholder_class = DummyTensor
cdef Py_ssize_t _ph_shape_off = __gw_member_offset(DummyTensor.__dict__["_made_shape"])
cdef Py_ssize_t _ph_stride_off = __gw_member_offset(DummyTensor.__dict__["_made_stride"])
if _ph_shape_off < 0 or _ph_stride_off < 0:
    raise ImportError("gradwalk: DummyTensor's slots are not writable object slots")


cdef object _unread_dim(object ph, object name):
    # DummyTensor.__getattr__: a shape or stride still kept in its slot
    # becomes the attribute, a list, at its first read; any other name
    # missing is the interpreter's AttributeError.
    cdef Py_ssize_t off = -1
    cdef PyObject* v
    if name == "shape":
        off = _ph_shape_off
    elif name == "stride":
        off = _ph_stride_off
    if off >= 0 and isinstance(ph, _placeholder_class):
        v = __gw_slot_get(ph, off)
        if v is not NULL and <object>v is not None:
            lst = list(<object>v)
            setattr(ph, name, lst)
            __gw_slot_put(ph, off, None)
            return lst
    raise AttributeError("'%.100s' object has no attribute '%s'" % (type(ph).__name__, name),
                         name=name, obj=ph)


cdef bint _same_shape(object t, object exist) except -1:
    # t.shape == exist.shape, without making a cached placeholder's list.
    if type(exist) is _placeholder_class:
        shape = __gw_dim_attr(exist, "shape", _ph_shape_off)
        if type(shape) is tuple:
            return tuple(t.shape) == shape
        return t.shape == shape
    return t.shape == exist.shape


def _share_identity(t):
    # Before a shallow copy: the record both tensors will share, so that
    # whichever of them a node is made from later holds the one placeholder.
    ident = getattr(t, "id", None)
    if type(ident) is int:
        _record_of(t, ident)


def _vertex_hook(t, old, new):
    # The objects that stand for the activation `t` in graphs (its
    # placeholder, the shallow copy nodes keep in its place, a cached
    # placeholder over its `nodes`) get the hook `new` where theirs is `old`
    # (any hook, when `old` is `t` itself); returns them.
    out = []
    reps = []
    rec = _record_of(t, None)
    if rec is not None:
        if rec.placeholder is not None:
            reps.append(rec.placeholder)
        if rec.keeper is not None:
            k = rec.keeper()
            if k is not None and k is not t:
                reps.append(k)
    entry = global_cache_map.get(getattr(t, "id", None))
    if entry is not None and entry is not t and getattr(entry, "nodes", None) is t.nodes:
        reps.append(entry)
    for r in reps:
        if any(r is o for o in out):
            continue
        if old is t or r._hook_function is old:
            r._hook_function = new
            out.append(r)
    return out


def _bind_tensor_helpers(cls, ids, dtypes, make_dtype, pass_grad, scaled_grad, real_dtype_ids,
                         fill_node, fill_placeholder):
    global _t_cls, _t_ids, _t_dtypes, _t_make_dtype, _t_descrs, _t_tag
    global _t_pass_grad, _t_scaled_grad, _t_real_ids, _t_fill_node, _t_fill_placeholder
    global _defined_node_init, _defined_placeholder_init, _defined_placeholder_class
    global _defined_create_fake_tensor, _defined_get_use, _defined_set_cache
    descrs = []
    cdef Py_ssize_t i, off
    for i in range(N_SLOTS):
        found = __gw_type_lookup(cls, _T_SLOTS[i])
        if found is NULL:
            raise TypeError("%s has no slot %r" % (cls.__name__, _T_SLOTS[i]))
        off = __gw_member_offset(<object>found)
        if off < 0:
            raise TypeError("%s.%s is not a writable slot" % (cls.__name__, _T_SLOTS[i]))
        _t_off[i] = off
        descrs.append(<object>found)
    _t_cls, _t_ids, _t_dtypes, _t_make_dtype = cls, ids, tuple(dtypes), make_dtype
    _t_descrs = tuple(descrs)
    _t_tag = 0
    _t_pass_grad, _t_scaled_grad = pass_grad, scaled_grad
    _t_real_ids = frozenset(real_dtype_ids)
    _t_fill_node, _t_fill_placeholder = fill_node, fill_placeholder
    _defined_node_init = _class_entry(AutoGradNode, "__init__")
    _defined_placeholder_class = DummyTensor
    _defined_placeholder_init = _class_entry(DummyTensor, "__init__")
    _defined_create_fake_tensor = create_fake_tensor
    _defined_get_use = get_use_vuzedud_graphnode
    _defined_set_cache = set_global_cache_map

    def wrap(core, nodes=None, requires_grad=False):
        return _wrap_core(core, nodes, requires_grad)

    def attach(res, pairs, name):
        return _attach_nodes(res, pairs, name)

    def result(core, pairs, name):
        return _result_nodes(core, pairs, name)

    def binary(add_py, sub_py, mul_py):
        # The three functions themselves: two tensors are done here, any
        # other operands by the Python function given.
        def add(a, b):
            res = _binary_op(0, a, b)
            return add_py(a, b) if res is None else res

        def sub(a, b):
            res = _binary_op(1, a, b)
            return sub_py(a, b) if res is None else res

        def mul(a, b):
            res = _binary_op(2, a, b)
            return mul_py(a, b) if res is None else res

        return add, sub, mul

    return wrap, attach, result, binary


AutoGradNode._tensor_helpers = staticmethod(_bind_tensor_helpers)
del _bind_tensor_helpers
# viravev.tensor's recorded subscripts: their nodes and gradients.
AutoGradNode._write_helpers = staticmethod(_bind_write_helpers)
del _bind_write_helpers, _write_nodes, _plain_placeholders, _take_history
# viravev.tensor's copies and hooks reach an activation's graph identity here.
cdef tuple _identity_fns = (_share_identity, _vertex_hook)
AutoGradNode._identity_helpers = staticmethod(lambda: _identity_fns)
del _share_identity, _vertex_hook
# viravev.tensor's in-place operators ask here whether a tensor is a view of
# a leaf, and whether graph nodes hold the tensor itself.
cdef tuple _memory_fns = (_leaf_viewed_by, _held_as_itself)
AutoGradNode._memory_helpers = staticmethod(lambda: _memory_fns)
del _leaf_viewed_by, _held_as_itself


cdef object _copy_of(object t):
    # VUzedud.__copy__ for the class itself: its graph identity shared
    # (`_share_identity`), then every slot that is set copied at its offset
    # (the two of a view among them); None for anything else, which the
    # Python method copies.
    if _t_cls is None or type(t) is not _t_cls or not _t_layout_ok():
        return None
    cdef PyObject* v = __gw_slot_get(t, _t_off[S_ID])
    if v is not NULL and type(<object>v) is int:
        _record_of(t, <object>v)
    new = __gw_alloc(_t_cls)
    cdef Py_ssize_t i
    for i in range(N_SLOTS):
        v = __gw_slot_get(t, _t_off[i])
        if v is not NULL:
            __gw_slot_put(new, _t_off[i], <object>v)
    return new


def _bind_view_helpers(refresh, needs):
    # Returns the compiled copy (see `_copy_of`): a recorded in-place
    # operator or write into a view makes one per call, and a view carries
    # two slots more to copy.
    global _t_refresh_view, _t_view_needs
    _t_refresh_view, _t_view_needs = refresh, needs

    def copy_of(t):
        return _copy_of(t)

    return copy_of


# viravev.tensor hands its view bookkeeping here (see `_fresh_view`).
AutoGradNode._view_helpers = staticmethod(_bind_view_helpers)
del _bind_view_helpers
# Used through their C types only; the module's namespace is its documented names.
globals().pop("_ActivationWatch")
globals().pop("_HeldEntry")
globals().pop("_PlaceholderMap")
globals().pop("_ScaledBy")
globals().pop("_ZeroedSelection")
globals().pop("_PickedSelection")
globals().pop("_SelectionGrad")
