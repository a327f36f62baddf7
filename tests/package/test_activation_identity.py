"""One graph vertex per activation: shallow and deep copies, the placeholder
cache emptied between passes, nodes keeping real tensors, and hooks
registered after a tensor was used. Gradients are checked against central
differences of the package's own forward."""
import copy
import gc

import numpy as np
import pytest

from viravev import nn
from viravev.native import gradwalk as gw
from viravev.tensor import VUzedud, sums
from gradcheck import central_differences

X0 = np.array([1.0, -2.0])


@pytest.fixture(autouse=True)
def _clean_state():
    gw.erase_global_cache_map()
    gw.set_use_vuzedud_graphnode(False)
    yield
    gw.erase_global_cache_map()
    gw.set_use_vuzedud_graphnode(False)


def leaf(values=X0):
    return VUzedud(np.array(values, dtype=np.float64), requires_grad=True)


def arr(t):
    return np.array(np.asarray(t.data))


def fd(forward, values=X0):
    """Central differences of sums(forward(x)) over x's values."""
    return central_differences(lambda a: float(arr(sums(forward(VUzedud(a[0]))))),
                               [np.array(values, dtype=np.float64)], [0])[0]


def _in_cycle(t):
    """Hands `t` to a reference cycle and drops the caller's name: the tensor
    then lives until the cyclic collector runs."""
    box = [t]
    box.append(box)


# ---------------------------------------------------------------------------
# shallow copies: one activation under two names


def _two_users(how, gc_at):
    """b = x*2 and its shallow copy b2, used as b*3 and b2*5 with the
    original released as `how` says; gc.collect() where `gc_at` says."""
    x = leaf()
    b = x * 2.0
    b2 = copy.copy(b)
    if how == "copy_first":
        c2 = b2 * 5.0
        del b2
        c1 = b * 3.0
    else:
        c1 = b * 3.0
        if how == "del_before_copy_use":
            del b
        elif how == "cycle_before_copy_use":
            _in_cycle(b)
            del b
        if gc_at == "before_copy_use":
            gc.collect()
        c2 = b2 * 5.0
        if how == "del_after_uses":
            del b
    if gc_at == "before_backward":
        gc.collect()
    sums(c1 + c2).backward()
    return x


@pytest.mark.parametrize("how", ["keep_both", "del_before_copy_use", "cycle_before_copy_use",
                                 "del_after_uses", "copy_first"])
@pytest.mark.parametrize("gc_at", [None, "before_copy_use", "before_backward"])
def test_shallow_copy_shares_the_activation(how, gc_at):
    gc.disable()  # the collector runs only where the case says
    try:
        x = _two_users(how, gc_at)
    finally:
        gc.enable()
    np.testing.assert_allclose(arr(x.grad), fd(lambda x: (x * 2.0) * 3.0 + copy.copy(x * 2.0) * 5.0),
                               rtol=1e-7)


def test_shallow_copy_keeps_the_cache_entry_until_both_are_gone():
    x = leaf()
    b = x * 2.0
    b2 = copy.copy(b)
    c1 = b * 3.0
    key = b.id
    assert b2.id == key and b2.nodes is b.nodes
    del b
    assert isinstance(gw.global_cache_map.get(key), gw.DummyTensor)
    c2 = b2 * 5.0
    assert c2.nodes[0].tensor is c1.nodes[0].tensor
    del b2
    assert key not in gw.global_cache_map


# ---------------------------------------------------------------------------
# deep copies: a new leaf, whatever happens to the original


@pytest.mark.parametrize("how", ["keep_both", "del_before_copy_use", "cycle_before_copy_use"])
@pytest.mark.parametrize("collect", [False, True])
def test_deep_copy_is_a_new_leaf(how, collect):
    gc.disable()
    try:
        x = leaf()
        b = x * 2.0
        b2 = copy.deepcopy(b)
        c1 = b * 3.0
        if how == "del_before_copy_use":
            del b
        elif how == "cycle_before_copy_use":
            _in_cycle(b)
            del b
        if collect:
            gc.collect()
        c2 = b2 * 5.0
        sums(c1 + c2).backward()
    finally:
        gc.enable()
    assert b2.nodes == [] and b2.requires_grad and b2.id != x.id
    np.testing.assert_allclose(arr(b2), 2.0 * X0)
    # the copy stands for fixed values: x's gradient comes through b alone,
    # and the copy collects its own
    np.testing.assert_allclose(arr(x.grad), fd(lambda x: (x * 2.0) * 3.0), rtol=1e-7)
    np.testing.assert_allclose(arr(b2.grad), fd(lambda v: v * 5.0, 2.0 * X0), rtol=1e-7)


@pytest.mark.parametrize("make", [
    lambda: leaf(),
    lambda: nn.Parameter((2,), lambda s, d, t: np.array(X0, np.float32)),
], ids=["leaf", "parameter"])
def test_deep_copy_of_a_leaf(make):
    t = make()
    t.name = "w"
    sums(t * 3.0).backward()
    t.register_hook(lambda u: None)
    d = copy.deepcopy(t)
    assert type(d) is type(t) and d.id != t.id and d.name == "w" and d.requires_grad
    assert d.dtype == t.dtype and d._hook_function is None
    # memory and gradient of its own
    assert d.grad is not t.grad and np.array_equal(arr(d.grad), arr(t.grad))
    d.data.fill_(0.0)
    np.testing.assert_allclose(arr(t), X0)
    # copied together, a tensor and its gradient stay one pair
    pair = copy.deepcopy([t, t])
    assert pair[0] is pair[1]


# ---------------------------------------------------------------------------
# the cache emptied by a pass, and nodes keeping real tensors


def test_activation_used_again_after_a_retained_pass():
    x = leaf()
    b = x * 2.0
    c1 = b * 3.0
    sums(c1).backward(retain_graph=True)
    assert len(gw.global_cache_map) == 0
    c3 = b * 7.0
    assert c3.nodes[0].tensor is c1.nodes[0].tensor
    sums(c1 + c3).backward()
    # a leaf collects over both passes
    want = fd(lambda x: (x * 2.0) * 3.0) + fd(lambda x: (x * 2.0) * 3.0 + (x * 2.0) * 7.0)
    np.testing.assert_allclose(arr(x.grad), want, rtol=1e-7)


@pytest.mark.parametrize("modes", [("place", "keep"), ("keep", "place"), ("keep", "keep")])
@pytest.mark.parametrize("copied", [False, True])
def test_nodes_keeping_real_tensors_hold_one_object(modes, copied):
    x = leaf()
    b = x * 2.0
    b2 = copy.copy(b) if copied else b
    users = []
    for t, m, k in ((b, modes[0], 3.0), (b2, modes[1], 5.0)):
        gw.set_use_vuzedud_graphnode(m == "keep")
        users.append(t * k)
    gw.set_use_vuzedud_graphnode(False)
    assert users[0].nodes[0].tensor is users[1].nodes[0].tensor
    del b, b2
    sums(users[0] + users[1]).backward()
    np.testing.assert_allclose(arr(x.grad), fd(lambda x: (x * 2.0) * 3.0 + (x * 2.0) * 5.0),
                               rtol=1e-7)


# ---------------------------------------------------------------------------
# hooks: read when the pass reaches the tensor


def _hook_case(case, calls):
    """x -> y = x*2 -> z = y*3 with a hook on x or y, registered as `case`
    says; returns (x, the end tensor)."""
    def h(t):
        calls.append(np.array(np.asarray(t.grad.data if isinstance(t.grad, VUzedud) else t.grad)))

    x = leaf()
    if case == "leaf_before_use":
        x.register_hook(h)
    y = x * 2.0
    if case == "before_use":
        y.register_hook(h)
    elif case == "registered_before_use_removed_after":
        handle = y.register_hook(h)
    z = y * 3.0
    if case == "registered_before_use_removed_after":
        handle.remove()
    if case in ("after_use", "after_use_original_gone"):
        y.register_hook(h)
    elif case == "leaf_after_use":
        x.register_hook(h)
    elif case == "on_a_copy_after_use":
        copy.copy(y).register_hook(h)
    elif case == "replaced":
        y.register_hook(lambda t: calls.append("old"))
        y.register_hook(h)
    elif case == "removed":
        y.register_hook(h).remove()
    elif case == "removed_after_replaced":
        handle = y.register_hook(lambda t: calls.append("old"))
        y.register_hook(h)
        handle.remove()  # not the hook set any more: stays
    elif case == "set_on_the_tensor_after_use":
        y._hook_function = h  # not through register_hook: nodes hold the old one
    if case == "after_use_original_gone":
        del y
        gc.collect()
    return x, sums(z)


@pytest.mark.parametrize("case, called", [
    ("before_use", True),
    ("after_use", True),
    ("after_use_original_gone", True),
    ("on_a_copy_after_use", True),
    ("leaf_before_use", True),
    ("leaf_after_use", True),
    ("replaced", True),
    ("removed", False),
    ("registered_before_use_removed_after", False),
    ("removed_after_replaced", True),
    ("set_on_the_tensor_after_use", False),
])
def test_hook_registration(case, called):
    calls = []
    x, loss = _hook_case(case, calls)
    loss.backward()
    assert not any(isinstance(c, str) for c in calls)  # a replaced hook is not run
    assert len(calls) == (1 if called else 0)
    if called:
        # the hook sees the gradient of the tensor it is on
        on_leaf = case.startswith("leaf")
        want = fd(lambda x: (x * 2.0) * 3.0) if on_leaf else fd(lambda y: y * 3.0, 2.0 * X0)
        np.testing.assert_allclose(calls[0], want, rtol=1e-7)
    np.testing.assert_allclose(arr(x.grad), fd(lambda x: (x * 2.0) * 3.0), rtol=1e-7)


def test_hook_registered_between_retained_passes():
    x = leaf()
    y = x * 2.0
    loss = sums(y * 3.0)
    loss.backward(retain_graph=True)
    calls = []
    handle = y.register_hook(lambda t: calls.append(np.array(np.asarray(t.grad))))
    loss.backward(retain_graph=True)
    # the activation shows what this pass brought it (the last pass's is set
    # aside until the pass visits it)
    np.testing.assert_allclose(calls[-1], fd(lambda y: y * 3.0, 2.0 * X0), rtol=1e-7)
    handle.remove()
    loss.backward()
    assert len(calls) == 1
    np.testing.assert_allclose(arr(x.grad), 3 * fd(lambda x: (x * 2.0) * 3.0), rtol=1e-7)


def test_hook_handle_keeps_nothing_alive():
    x = leaf()
    y = x * 2.0
    z = y * 3.0
    handle = y.register_hook(lambda t: None)
    key = y.id
    del y, z
    gc.collect()
    assert key not in gw.global_cache_map
    handle.remove()  # everything it knew is gone: nothing to do
