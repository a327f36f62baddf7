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


class DummyTensor:
    def __init__(self, input_id, t):
        self.id = input_id
        # The same list object: nodes appended to the tensor later show here.
        self.nodes = t.nodes
        self.device = t.data.device
        self._hook_function = t._hook_function
        from viravev.config import get_if_grad_enabled
        flag = get_if_grad_enabled()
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
        self.shape = list(t.data.shape)
        self.stride = list(t.data.stride)
        self.dtype = t.data.dtype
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


def create_fake_tensor(input_id, if_weights, t):
    if if_weights:
        return t
    exist = global_cache_map[input_id]
    if exist is None:
        fake = DummyTensor(input_id, t)
        set_global_cache_map(input_id, fake)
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

    def __init__(self, tensor, df, expect_nr=1, name=""):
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


cdef bint _aliases_known_tensor(object pending_grad, Py_ssize_t i, list ingrads,
                                object given, object parent, object visited) except -1:
    # A use count of 1 only says no other core tensor shares the block; one
    # Python object held in two places still counts 1. The accumulator may
    # then adopt it, or add into it in place, so it must not be a gradient
    # that lives on elsewhere: what df received, another input's gradient, or
    # a tensor's own data.
    cdef Py_ssize_t j
    if given is not None:
        for x in given:
            if x is pending_grad:
                return True
    for j in range(len(ingrads)):
        if j != i and ingrads[j] is pending_grad:
            return True
    if getattr(parent, "data", None) is pending_grad:
        return True
    if getattr(visited, "data", None) is pending_grad:
        return True
    return False


cdef int _reset_counted_nodes(object tensor_nodes) except -1:
    # After a failed sweep, nodes whose df did not run would keep their
    # counts and half-gathered gradients, and the next pass over the graph
    # would miscount them.
    for t in tensor_nodes:
        for grad_node in t.nodes:
            if grad_node.df is not None:
                grad_node.reset_after_calc_grad()
    return 0


def backprop_impl(out_grad, end_node, retain_graph: bool):
    r = True if retain_graph else False
    g = {end_node: out_grad.data}
    tensor_nodes = _toposort_opt(end_node)
    for node in tensor_nodes:
        for grad_node in node.nodes:
            grad_node.add_output_nr()
    try:
        for node in tensor_nodes:
            outgrad = g.pop(node)
            n = len(node.nodes)
            ingrads = [None] * n
            # The gradients each df was handed, to tell the accumulator
            # whether the result is one of them.
            given = [None] * n
            for i, grad_node in enumerate(node.nodes):
                if node.nodes[i].df is None:
                    continue
                cur_tensor = grad_node.tensor
                grad_node.add_output_grad(node.get_output_idx(), outgrad)
                outgrads = grad_node.get_outgrad()
                if grad_node.output_nr > 1:
                    # Several outputs of one operation: df runs once, on the
                    # visit of the last of them.
                    if grad_node.get_ready_grad_nr() < grad_node.output_nr:
                        continue
                    ingrad = calc_op_mult_output_input_grad(node, i, outgrads, cur_tensor)
                elif grad_node.expect_nr == 1:
                    ingrad = calc_op_input_grad(node, i, outgrads[0], cur_tensor)
                else:
                    ingrad = calc_op_mult_output_input_grad(node, i, outgrads, cur_tensor)
                grad_node.reset_after_calc_grad()
                ingrads[i] = ingrad
                given[i] = outgrads
            _delete_nodes(node, r)
            for i, grad_node in enumerate(node.nodes):
                pending_grad = ingrads[i]
                if node.nodes[i].df is None or pending_grad is None:
                    continue
                parent = grad_node.tensor
                can_be_reused = pending_grad.get_use_counts() == 1
                if can_be_reused and _aliases_known_tensor(pending_grad, i, ingrads,
                                                           given[i], parent, node):
                    can_be_reused = False
                _grad_accum(parent, pending_grad, can_be_reused, node.nodes[i].name)
                g[parent] = parent.grad
                if parent._hook_function is not None:
                    parent.hook_function()
    except BaseException:
        _reset_counted_nodes(tensor_nodes)
        raise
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
    from viravev.tensor import VUzedud
    core = t.data if isinstance(t, VUzedud) else t
    core.set_post_accumulate_grad_hooks(hook)


def post_accum_grad_for_dp(end_node):
    from viravev.config import get_is_dist_init
    if not get_is_dist_init():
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


def _toposort_opt(end_tensor, parents: Callable = _get_prev_grad_Node):
    # Explicit stacks, no recursion: graphs deeper than the interpreter's
    # recursion limit must sort too.
    cdef dict child_counts = {}
    sort_stack = deque([end_tensor])
    while sort_stack:
        cur_tensor = sort_stack.pop()
        if cur_tensor not in child_counts:
            child_counts[cur_tensor] = 0
            parents_nodes = parents(cur_tensor)
            sort_stack.extend(parents_nodes)
        child_counts[cur_tensor] += 1

    childless_tensors = deque([end_tensor])
    cdef list ready_tensors = []
    while childless_tensors:
        t = childless_tensors.pop()
        ready_tensors.append(t)
        for parent in parents(t):
            child_counts[parent] -= 1
            if child_counts[parent] == 0:
                childless_tensors.append(parent)
    return ready_tensors


def _grad_accum(parent, ingrad, can_be_reused, name=""):
    from viravev.tensor import VUzedud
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
