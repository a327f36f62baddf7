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
    global_cache_map = defaultdict(lambda: None)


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


cdef int _watch_activation(object input_id, object t) except -1:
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
        try:
            fake = DummyTensor(input_id, t)
        except BaseException:
            global_cache_map.setdefault(input_id, None)
            raise
        set_global_cache_map(input_id, fake)
        _watch_activation(input_id, t)
        return fake
    assert t.shape == exist.shape, (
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
    # df once one of them was written in place. A slot, so it stays out of
    # the node's documented attributes (`vars`).
    __slots__ = ("_saved", "__dict__", "__weakref__")

    def __init__(self, tensor, df, expect_nr=1, name=""):
        self._saved = None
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
        self.tensor = tensor if keep else fake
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


cdef int _check_saved_versions(object grad_node) except -1:
    # Tensors a df reads at backward time were recorded with their version
    # (the count of in-place writes into their memory) when the node was
    # built; a write since then would silently change the gradient.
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
    cdef bint own_calc = calc_op_input_grad is _defined_calc_op_input_grad
    cdef bint own_delete = _delete_nodes is _defined_delete_nodes
    cdef bint own_accum = _grad_accum is _defined_grad_accum
    try:
        for node in tensor_nodes:
            outgrad = g.pop(node)
            nodes = node.nodes
            n = len(nodes)
            ingrads = [None] * n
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
                        ingrad = grad_node.df(outgrads[0])
                        if type(ingrad) is not CoreTensor and isinstance(ingrad, np.ndarray):
                            ingrad = CoreTensor(ingrad, grad_node.device, cur_tensor.dtype)
                    else:
                        ingrad = calc_op_input_grad(node, i, outgrads[0], cur_tensor)
                else:
                    _check_saved_versions(grad_node)
                    ingrad = calc_op_mult_output_input_grad(node, i, outgrads, cur_tensor)
                grad_node.output_nr = 0
                grad_node.ready_grad_nr = 0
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
                grad = None
                try:
                    if own_accum:
                        _accumulate(parent, pending_grad, can_be_reused)
                    else:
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
    for node in _toposort_opt(end_node, _get_prev_without_create_grad):
        if len(node.nodes) != 0:
            continue
        if node._post_accumulate_grad_hooks is None:
            continue
        for k in node._post_accumulate_grad_hooks.keys():
            node._post_accumulate_grad_hooks[k](node)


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
    VUzedud = _VUzedud or _vuzedud_class()
    grad = parent.grad
    if grad is None:
        # Hooks are shown the gradient object and may keep it: with hooks the
        # first gradient gets a buffer of its own.
        flag = can_be_reused and parent._post_accumulate_grad_hooks is None
        grad = _core.korvi.grad_accum(flag, parent.shape, parent.stride, parent.device,
                                      parent.dtype, None, ingrad)
        if len(parent.nodes) == 0:
            # A leaf's gradient is a tensor of its own, kept across passes.
            parent.grad = VUzedud(grad, device=grad.device, dtype=grad.dtype)
        else:
            parent.grad = grad
    elif len(parent.nodes) == 0:
        grad.data = _core.korvi.grad_accum(can_be_reused, parent.shape, parent.stride,
                                           parent.device, parent.dtype, grad.data, ingrad)
    else:
        parent.grad = _core.korvi.grad_accum(can_be_reused, parent.shape, parent.stride,
                                             parent.device, parent.dtype, grad, ingrad)
    return 0


# The functions the reverse pass calls through module-level names, as the
# module defines them: while a name still holds its function, the pass runs
# the same steps in place, without the call.
cdef object _defined_calc_op_input_grad = calc_op_input_grad
cdef object _defined_delete_nodes = _delete_nodes
cdef object _defined_grad_accum = _grad_accum
