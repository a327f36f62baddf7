"""viravev.native.gradwalk: the placeholder cache, graph nodes, the
topological order, the reverse pass, accumulation and the freeing walks, on
small hand-built graphs of `VUzedud` tensors."""
import gc
import subprocess
import sys
import types
import weakref

import numpy as np
import pytest

from viravev import _core, config
from viravev.native import gradwalk as gw
from viravev.tensor import VUzedud
from gradcheck import central_differences

CoreTensor = _core.Tensor


@pytest.fixture(autouse=True)
def _clean_state():
    gw.erase_global_cache_map()
    gw.set_use_vuzedud_graphnode(False)
    yield
    gw.erase_global_cache_map()
    gw.set_use_vuzedud_graphnode(False)


def core(values, dtype=np.float64):
    return CoreTensor(np.ascontiguousarray(np.asarray(values, dtype)), 0, -1)


def tensor(values, requires_grad=True, dtype=np.float64):
    return VUzedud(core(values, dtype), requires_grad=requires_grad, device=0)


def arr(t):
    """A numpy copy of a core tensor or of a VUzedud's data."""
    return np.array(np.asarray(t.data if isinstance(t, VUzedud) else t))


# -- a tiny operation library: forward in numpy, gradients as numpy or core


def op(fwd, vjps, *inputs, numpy_df=False, name="op"):
    """One graph node per input that requires grad; each df computes its
    vector-Jacobian product from the values captured at the forward."""
    vals = [arr(x) for x in inputs]
    out = VUzedud(core(fwd(*vals)), requires_grad=any(x.requires_grad for x in inputs), device=0)
    for x, vjp in zip(inputs, vjps):
        if x.requires_grad:
            if numpy_df:
                df = lambda g, vjp=vjp, vals=vals: vjp(np.asarray(g), *vals)
            else:
                df = lambda g, vjp=vjp, vals=vals: core(vjp(np.asarray(g), *vals))
            out.nodes.append(gw.AutoGradNode(x, df, name=name))
    return out


def mul(a, b, **kw):
    return op(np.multiply, [lambda g, x, y: g * y, lambda g, x, y: g * x], a, b, **kw)


def add(a, b, **kw):
    return op(np.add, [lambda g, x, y: g.copy(), lambda g, x, y: g.copy()], a, b, **kw)


def sin(a, **kw):
    return op(np.sin, [lambda g, x: g * np.cos(x)], a, **kw)


def split2(a, numpy_df=True):
    """Two outputs (the halves of a vector) sharing one node with expect_nr 2;
    its df receives the list of both output gradients (None: unused)."""
    v = arr(a)
    h = v.shape[0] // 2

    def df(gs):
        assert isinstance(gs, list) and len(gs) == 2
        parts = [np.zeros(h) if x is None else np.asarray(x) for x in gs]
        r = np.concatenate(parts)
        return r if numpy_df else core(r)

    node = gw.AutoGradNode(a, df, expect_nr=2, name="split")
    outs = []
    for k, piece in enumerate((v[:h], v[h:])):
        t = VUzedud(core(piece), requires_grad=True, device=0)
        t.output_idx = k
        t.nodes.append(node)
        outs.append(t)
    return outs


# Graphs over the leaves a, b (float64 vectors of 4); each returns the end
# tensor. Built again for every finite-difference probe.
def g_chain(a, b, kw):
    return sin(sin(a, **kw), **kw)


def g_diamond(a, b, kw):
    y = sin(a, **kw)
    return add(mul(y, b, **kw), sin(y, **kw), **kw)


def g_self_product(a, b, kw):
    return mul(a, a, **kw)


def g_leaf_twice(a, b, kw):
    return add(mul(a, b, **kw), a, **kw)


def g_split_both(a, b, kw):
    p, q = split2(mul(a, b, **kw), numpy_df=kw.get("numpy_df", False))
    return mul(p, sin(q, **kw), **kw)


def g_split_one(a, b, kw):
    p, _ = split2(sin(a, **kw), numpy_df=kw.get("numpy_df", False))
    return mul(p, p, **kw)


def g_split_leaf(a, b, kw):
    # The split's input is a leaf: the numpy df's result is wrapped while the
    # leaf holds no gradient yet.
    p, q = split2(a, numpy_df=True)
    return add(mul(p, q, **kw), sin(p, **kw), **kw)


GRAPHS = [g_chain, g_diamond, g_self_product, g_leaf_twice, g_split_both, g_split_one,
          g_split_leaf]


A0 = np.array([0.3, -1.2, 0.8, 2.0])
B0 = np.array([1.5, 0.4, -0.7, 0.9])


def run_graph(graph, kw, a_val=A0, b_val=B0, w=None, retain_graph=False):
    a, b = tensor(a_val), tensor(b_val)
    end = graph(a, b, kw)
    if w is None:
        w = np.linspace(0.5, 1.5, end.shape[0])
    gw.backprop(VUzedud(core(w), device=0), end, retain_graph)
    return a, b, end


def finite_difference(graph, which, w):
    def loss(values):
        return float(np.sum(w * arr(graph(tensor(values[0]), tensor(values[1]), {}))))

    return central_differences(loss, [A0.copy(), B0.copy()], ["ab".index(which)])[0]


def leaf_grad(t):
    return None if t.grad is None else arr(t.grad)


# ---------------------------------------------------------------------------
# module namespace


NAMES = [
    "defaultdict", "deque", "Callable", "Union", "_core", "CoreTensor", "_korvi", "np",
    "global_cache_map", "use_vuzedud_graphnode", "set_use_vuzedud_graphnode",
    "get_use_vuzedud_graphnode", "erase_global_cache_map", "get_global_cache_map",
    "del_kv_in_global_cache_map", "set_global_cache_map", "DummyTensor", "create_fake_tensor",
    "keep_activation_in_graph", "AutoGradNode", "_delete_nodes", "backprop", "backprop_impl",
    "calc_op_mult_output_input_grad", "calc_op_input_grad", "_free_grad",
    "_check_nodes_not_empty_or_none", "_free_non_leaves_grad", "_free_non_leaves_data",
    "_free_backprop_non_leaves_grad", "free_backprop_grad", "_get_prev_without_create_grad",
    "set_post_accumulate_grad_hooks", "post_accum_grad_for_dp", "_get_prev_grad_Node",
    "_toposort_opt", "_grad_accum",
]


def test_module_binds_exactly_its_names_in_order():
    # Run in a fresh interpreter: the fixtures here rebind module globals.
    code = ("from viravev.native import gradwalk as m; "
            "print(' '.join(n for n in vars(m) if not (n.startswith('__') and n.endswith('__'))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == NAMES


def test_imported_bindings():
    import collections
    import typing
    assert gw.defaultdict is collections.defaultdict and gw.deque is collections.deque
    assert gw.Callable is typing.Callable and gw.Union is typing.Union
    assert gw._core is _core and gw.CoreTensor is _core.Tensor and gw._korvi is _core.korvi
    assert gw.np is np
    assert gw.__name__ == "viravev.native.gradwalk" and gw.__file__.endswith(".so")


@pytest.mark.parametrize("fn, params", [
    (gw.set_use_vuzedud_graphnode, ["flag"]),
    (gw.get_global_cache_map, ["id"]),
    (gw.set_global_cache_map, ["id", "fake"]),
    (gw.create_fake_tensor, ["input_id", "if_weights", "t"]),
    (gw.DummyTensor.__init__, ["self", "input_id", "t"]),
    (gw.AutoGradNode.__init__, ["self", "tensor", "df", "expect_nr", "name"]),
    (gw.AutoGradNode.add_output_grad, ["self", "out_idx", "grad"]),
    (gw.keep_activation_in_graph.__exit__, ["self", "exc_type", "exc_value", "traceback"]),
    (gw.backprop, ["g", "end_node", "retain_graph"]),
    (gw.backprop_impl, ["out_grad", "end_node", "retain_graph"]),
    (gw.calc_op_mult_output_input_grad, ["node", "i", "outgrads", "parent"]),
    (gw.calc_op_input_grad, ["node", "i", "outgrad", "parent"]),
    (gw._delete_nodes, ["cur_tensor", "retain_graph"]),
    (gw._toposort_opt, ["end_tensor", "parents"]),
    (gw._grad_accum, ["parent", "ingrad", "can_be_reused", "name"]),
    (gw.post_accum_grad_for_dp, ["end_node"]),
    (gw.set_post_accumulate_grad_hooks, ["t", "hook"]),
    (gw.free_backprop_grad, ["g", "end_node"]),
    (gw._check_nodes_not_empty_or_none, ["nodes"]),
])
def test_argument_names(fn, params):
    code = fn.__code__
    assert list(code.co_varnames[:code.co_argcount]) == params


def test_annotations_are_strings_and_defaults():
    assert gw.backprop.__annotations__ == {"retain_graph": "bool"}
    assert gw.backprop.__defaults__ == (False,)
    assert gw.backprop_impl.__annotations__ == {"retain_graph": "bool"}
    assert gw.backprop_impl.__defaults__ is None
    assert gw.calc_op_input_grad.__annotations__ == {"return": "CoreTensor"}
    assert gw.calc_op_mult_output_input_grad.__annotations__ == {"return": "CoreTensor"}
    assert gw._toposort_opt.__annotations__ == {"parents": "Callable"}
    for m in ("__init__", "__enter__", "__exit__"):
        assert getattr(gw.keep_activation_in_graph, m).__annotations__ == {"return": "None"}
    assert gw.AutoGradNode.__init__.__defaults__ == (1, "")
    assert gw._grad_accum.__defaults__ == ("",)


def test_toposort_default_bound_at_definition(monkeypatch):
    original = gw._get_prev_grad_Node
    assert gw._toposort_opt.__defaults__ == (original,)
    assert gw._toposort_opt.__kwdefaults__ is None
    monkeypatch.setattr(gw, "_get_prev_grad_Node", lambda q: pytest.fail("rebound name used"))
    a = tensor([1.0])
    e = sin(a)
    assert gw._toposort_opt(e) == [e, a]


def test_classes():
    assert gw.AutoGradNode.__bases__ == (object,)
    assert gw.AutoGradNode.__doc__ == (
        "A dummy autograd node for internal gradients calculation.\n"
        "It simply mocks VUzedud without real data reference to save some storage.\n"
        "For internal activation may not need real data for backward.")
    assert gw.DummyTensor.__doc__ is None and gw.keep_activation_in_graph.__doc__ is None
    assert gw.DummyTensor.__bases__ == (object,)


@pytest.mark.parametrize("retain", [True, 1, "x", False, 0, None, ""])
def test_retain_graph_taken_by_truth_value(retain):
    a = tensor([0.5, 1.0])
    y = sin(a)
    e = sin(y)
    gw.backprop(VUzedud(core([1.0, 1.0])), e, retain)
    held = e.nodes[0].tensor  # y's placeholder collects y's gradient
    assert isinstance(held, gw.DummyTensor) and y.grad is None
    assert (held.grad is not None) == bool(retain)
    assert a.grad is not None


def test_retain_graph_truth_test_failure_comes_first():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")
    a = tensor([0.5])
    e = sin(a)
    with pytest.raises(RuntimeError, match="no truth"):
        gw.backprop(VUzedud(core([1.0])), e, Bad())
    assert a.grad is None and e.nodes[0].output_nr == 0


# ---------------------------------------------------------------------------
# switch and placeholder cache


def test_cache_accessors():
    m = gw.get_global_cache_map
    assert m(7) is None
    assert 7 in gw.global_cache_map and gw.global_cache_map[7] is None
    gw.set_global_cache_map(7, "x")
    gw.set_global_cache_map(7, "y")
    assert m(7) == "y"
    assert gw.del_kv_in_global_cache_map(8) is None
    gw.del_kv_in_global_cache_map(7)
    assert 7 not in gw.global_cache_map
    old = gw.global_cache_map
    old_factory = old.default_factory
    gw.set_global_cache_map(1, "kept")
    assert gw.erase_global_cache_map() is None
    assert old[1] == "kept" and gw.get_global_cache_map(1) is None
    assert gw.global_cache_map is not old
    assert gw.global_cache_map.default_factory is not old_factory
    assert gw.global_cache_map.default_factory() is None


def test_switch_holds_the_object_given():
    assert gw.get_use_vuzedud_graphnode() is False
    gw.set_use_vuzedud_graphnode(0)
    assert gw.get_use_vuzedud_graphnode() == 0 and gw.get_use_vuzedud_graphnode() is not False


def test_keep_activation_in_graph_nesting_and_exceptions():
    k = gw.keep_activation_in_graph()
    assert k.prev is False
    gw.set_use_vuzedud_graphnode("before")
    with pytest.raises(KeyError, match="boom"):
        with k as bound:
            assert bound is None
            assert gw.get_use_vuzedud_graphnode() is True
            with gw.keep_activation_in_graph():
                pass
            assert gw.get_use_vuzedud_graphnode() is True
            raise KeyError("boom")
    assert gw.get_use_vuzedud_graphnode() == "before"
    # Entered twice without leaving: the second entry saved True.
    k.__enter__()
    k.__enter__()
    k.__exit__(None, None, None)
    assert gw.get_use_vuzedud_graphnode() is True


# ---------------------------------------------------------------------------
# placeholder tensor


def activation(values=(1.0, 2.0, 3.0), requires_grad=True):
    a = tensor([0.1, 0.2, 0.3])
    t = sin(a)
    t.requires_grad = requires_grad
    return t


def test_placeholder_attributes():
    t = activation()
    hook = lambda x: ("hooked", x)
    t._hook_function = hook
    t.output_idx = 2
    d = gw.DummyTensor(11, t)
    assert list(vars(d)) == ["id", "nodes", "device", "_hook_function", "requires_grad", "shape",
                             "stride", "dtype", "grad", "data", "_post_accumulate_grad_hooks",
                             "output_idx"]
    assert d.id == 11 and d.nodes is t.nodes and d._hook_function is hook
    assert d.device == 0 and d.requires_grad is True
    assert type(d.shape) is list and d.shape == [3] and d.shape is not t.data.shape
    assert type(d.stride) is list and d.stride == [1]
    assert int(d.dtype) == int(t.data.dtype)
    assert d.grad is None and d.data is None and d._post_accumulate_grad_hooks is None
    assert d.get_output_idx() == 2 and d.set_output_idx(5) is None and d.output_idx == 5
    # The hook gets the placeholder, not the tensor it stands for.
    assert d.hook_function() == ("hooked", d)
    extra = gw.AutoGradNode(tensor([1.0]), None)
    t.nodes.append(extra)
    assert d.nodes[-1] is extra


def test_placeholder_shape_and_stride_made_at_first_read_are_plain_attributes():
    x = tensor([1.0, 2.0, 3.0])
    ph = ((x * 2.0) * 3.0).nodes[0].tensor
    assert type(ph) is gw.DummyTensor and "shape" not in vars(ph)
    # a store before the first read is what reads and the reverse pass see
    ph.stride = [1]
    assert ph.shape == [3] and ph.shape is ph.shape and ph.stride == [1]
    ph.shape.append(4)
    assert ph.shape == [3, 4]
    del ph.shape
    assert not hasattr(ph, "shape")
    with pytest.raises(AttributeError, match="'DummyTensor' object has no attribute 'other'"):
        ph.other


def test_placeholder_keeps_no_tensor_alive():
    t = activation()
    d = gw.DummyTensor(1, t)
    ref, data_ref = weakref.ref(t), weakref.ref(t.data)
    del t
    assert ref() is None and data_ref() is None
    assert d.shape == [3]


@pytest.mark.parametrize("flag, rg, expected", [
    (-1, True, True), (0, True, False), (1, True, True), (2, True, True),
    (-1, False, False), (0, False, False), (1, False, False),
    (1, 0, 0), (-1, 0, 0), (-5, "yes", "yes"), (3, "yes", True),
])
def test_placeholder_requires_grad_rule(monkeypatch, flag, rg, expected):
    t = activation()
    t.requires_grad_ = rg
    monkeypatch.setattr(config, "get_if_grad_enabled", lambda: flag)
    d = gw.DummyTensor(1, t)
    assert d.requires_grad == expected and type(d.requires_grad) is type(expected)


def test_create_fake_tensor_cache():
    t = activation()
    ph = gw.DummyTensor(t.id, t)
    gw.set_global_cache_map(t.id, ph)
    assert gw.create_fake_tensor(t.id, True, t) is t
    assert gw.create_fake_tensor(t.id, 1, t) is t
    assert dict(gw.global_cache_map) == {t.id: ph}
    assert gw.create_fake_tensor(t.id, False, t) is ph

    u = activation()
    assert gw.get_global_cache_map(u.id) is None  # leaves an entry of None
    first = gw.create_fake_tensor(u.id, 0, u)
    assert isinstance(first, gw.DummyTensor) and gw.global_cache_map[u.id] is first
    other = activation(requires_grad=False)  # same shape, other flag: not refreshed
    assert gw.create_fake_tensor(u.id, None, other) is first and first.requires_grad is True


def test_create_fake_tensor_failure_leaves_no_half_entry():
    class NoData:
        nodes = []
    with pytest.raises(AttributeError):
        gw.create_fake_tensor(99, False, NoData())
    assert gw.global_cache_map[99] is None


def test_create_fake_tensor_shape_mismatch():
    t = activation()
    gw.create_fake_tensor(5, False, t)
    wrong = VUzedud(core([1.0, 2.0]), requires_grad=True)
    with pytest.raises(AssertionError) as e:
        gw.create_fake_tensor(5, False, wrong)
    assert str(e.value) == "5, t.shape [2]!= exist.shape [3]"
    assert gw.global_cache_map[5].shape == [3]


def test_shape_mismatch_passes_under_optimisation():
    code = (
        "import numpy as np\n"
        "from viravev import _core\n"
        "from viravev.native import gradwalk as gw\n"
        "from viravev.tensor import VUzedud\n"
        "t = VUzedud(_core.Tensor(np.zeros(3), 0, -1), requires_grad=True)\n"
        "ph = gw.create_fake_tensor(5, False, t)\n"
        "u = VUzedud(_core.Tensor(np.zeros(2), 0, -1), requires_grad=True)\n"
        "print(gw.create_fake_tensor(5, False, u) is ph, ph.shape)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["True", "[3]"]


# ---------------------------------------------------------------------------
# graph node


def test_node_keeps_real_tensor_for_a_tensor_without_nodes():
    gw.set_use_vuzedud_graphnode(False)
    w = tensor([1.0, 2.0])
    n = gw.AutoGradNode(w, None, name="fc")
    assert n.tensor is w and n.if_not_dummy is True and len(gw.global_cache_map) == 0
    assert n.id == w.id and n.device == 0 and n.df is None and n.name == "fc"
    assert list(vars(n)) == ["id", "if_not_dummy", "tensor", "name", "df", "device",
                             "output_nr", "outputs_grads", "expect_nr", "ready_grad_nr"]
    n.id = 3
    assert repr(n) == "\n[id 3\nname fc\n output_nr 0\n self.if_not_dummy True]\n"


@pytest.mark.parametrize("switch, keeps", [(False, False), (0, False), (None, False),
                                           (True, True), (1, True)])
def test_node_for_an_activation(switch, keeps):
    t = activation()
    gw.set_use_vuzedud_graphnode(switch)
    n1 = gw.AutoGradNode(t, None)
    n2 = gw.AutoGradNode(tensor=t, df=None)
    assert n1.if_not_dummy is switch
    if keeps:
        assert n1.tensor is t and n2.tensor is t and len(gw.global_cache_map) == 0
        assert repr(n1).endswith(" self.if_not_dummy %s]\n" % switch)
    else:
        assert isinstance(n1.tensor, gw.DummyTensor) and n2.tensor is n1.tensor
        assert gw.global_cache_map[t.id] is n1.tensor


def test_node_counters():
    n = gw.AutoGradNode(tensor([1.0]), None, expect_nr=2)
    assert n.get_outgrad() == [None, None] and n.get_ready_grad_nr() == 0
    n.add_output_grad(1, "g")
    held = n.get_outgrad()
    assert held == [None, "g"] and n.get_ready_grad_nr() == 1
    n.add_output_grad(1, "h")
    assert held == [None, "h"] and n.ready_grad_nr == 2
    n.add_output_nr()
    assert n.output_nr == 1
    with pytest.raises(IndexError):
        n.add_output_grad(2, "x")
    assert n.ready_grad_nr == 2
    assert n.reset_after_calc_grad() is None
    assert (n.output_nr, n.ready_grad_nr, n.get_outgrad()) == (0, 0, [None, None])
    assert held == [None, "h"] and n.get_outgrad() is not held
    assert gw.AutoGradNode(tensor([1.0]), None, expect_nr=0).outputs_grads == []
    with pytest.raises(TypeError):
        gw.AutoGradNode(tensor([1.0]), None, expect_nr=1.0)


# ---------------------------------------------------------------------------
# topological order


class G:
    """A bare graph vertex for the order's own tests."""

    def __init__(self, name, *parents, requires_grad=True):
        self.name = name
        self.requires_grad = requires_grad
        self.nodes = [types.SimpleNamespace(tensor=p, df=len) for p in parents]

    def __repr__(self):
        return self.name


def counting(parents):
    calls = []

    def f(q):
        calls.append(q.name)
        return parents(q)
    return f, calls


def order_names(end, parents=gw._get_prev_grad_Node):
    return [t.name for t in gw._toposort_opt(end, parents)]


def test_toposort_cases():
    D = G("D")
    A, B = G("A", D), G("B", D)
    assert order_names(G("E", A, B)) == ["E", "B", "A", "D"]
    A = G("A")
    assert order_names(G("E", A, A)) == ["E", "A"]
    A1, B1 = G("A1"), G("B1")
    A, B = G("A", A1), G("B", B1)
    assert order_names(G("E", A, B)) == ["E", "B", "B1", "A", "A1"]
    off = G("off", requires_grad=0)
    assert order_names(G("E", off, G("none", requires_grad=None))) == ["E"]


def test_toposort_calls_parents_twice_per_tensor():
    D = G("D")
    E = G("E", G("A", D), G("B", D, D), D)
    f, calls = counting(gw._get_prev_grad_Node)
    assert order_names(E, f) == ["E", "B", "A", "D"]
    assert sorted(calls) == sorted(["E", "A", "B", "D"] * 2)
    f, calls = counting(gw._get_prev_grad_Node)
    assert order_names(G("E", G("x", requires_grad=False)), parents=f) == ["E"]
    assert calls == ["E", "E"]


def test_toposort_deep_graph_without_recursion():
    t = G("L")
    for k in range(3 * sys.getrecursionlimit()):
        t = G(str(k), t)
    order = gw._toposort_opt(t)
    assert len(order) == 3 * sys.getrecursionlimit() + 1 and order[-1].name == "L"


def test_toposort_inconsistent_parents():
    A, B = G("A"), G("B")
    seen = []

    def flaky(q):
        seen.append(q)
        if q.name == "E" and seen.count(q) == 2:
            return [B]
        return gw._get_prev_grad_Node(q)
    with pytest.raises(KeyError) as e:
        gw._toposort_opt(G("E", A), flaky)
    assert e.value.args == (B,)


def test_parents_functions_return_new_lists():
    E = G("E", G("A"), G("b", requires_grad=0))
    for f in (gw._get_prev_grad_Node, gw._get_prev_without_create_grad):
        r1, r2 = f(E), f(E)
        assert [t.name for t in r1] == ["A"] and r1 is not r2


# ---------------------------------------------------------------------------
# reverse pass: gradients against finite differences of the same forward


@pytest.mark.parametrize("graph", GRAPHS, ids=lambda g: g.__name__)
@pytest.mark.parametrize("kw", [{}, {"numpy_df": True}], ids=["core_df", "numpy_df"])
@pytest.mark.parametrize("keep", [False, True], ids=["placeholders", "activations_kept"])
def test_gradients_match_finite_differences(graph, kw, keep):
    gw.set_use_vuzedud_graphnode(keep)
    a, b, end = run_graph(graph, kw)
    assert len(gw.global_cache_map) == 0
    for t in gw._toposort_opt(end):
        for n in t.nodes:
            assert (n.output_nr, n.ready_grad_nr) == (0, 0)
    w = np.linspace(0.5, 1.5, end.shape[0])
    for leaf, name in ((a, "a"), (b, "b")):
        expected = finite_difference(graph, name, w)
        got = leaf_grad(leaf)
        if got is None:
            assert np.all(expected == 0)
        else:
            np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-8)
            assert type(leaf.grad) is VUzedud


def test_chain_details():
    a = tensor([0.5, -0.25])
    got = []
    e = VUzedud(core([1.0, 2.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, lambda g: got.append(g) or core([3.0, 4.0])))
    gE = VUzedud(core([1.0, 1.0]))
    e.grad = "kept"
    gw.backprop(gE, e, retain_graph=True)
    assert len(got) == 1 and got[0] is gE.data
    assert e.grad == "kept"  # the end tensor's own gradient travels only in the pass
    leaf_grad_obj = a.grad
    np.testing.assert_array_equal(arr(a.grad), [3.0, 4.0])
    gw.backprop(gE, e)
    assert e.grad is None
    assert a.grad is leaf_grad_obj
    np.testing.assert_array_equal(arr(a.grad), [6.0, 8.0])


def test_retained_intermediate_keeps_the_sum_of_its_passes():
    a = tensor([0.5, -0.25])
    y = sin(a)
    e = sin(y)
    gE = VUzedud(core([1.0, 1.0]))
    gw.backprop(gE, e, True)
    held = e.nodes[0].tensor
    first_y, first_a = arr(held.grad), arr(a.grad)
    assert type(held.grad) is CoreTensor
    gw.backprop(gE, e, True)
    np.testing.assert_allclose(arr(held.grad), 2 * first_y)
    # Each pass passed on only its own gradient: a got it twice, not 1 + 2.
    np.testing.assert_allclose(arr(a.grad), 2 * first_a)


# Scenarios over one leaf x, run in both libraries by the same code: `tsum`
# is the library's sum, `snap(x)` a numpy copy of x's gradient. Each returns
# the leaf's gradient after every backward pass.
def _passes_three(x, tsum, snap):
    h = x * x
    o = tsum(h * h * x)
    out = []
    for _ in range(3):
        o.backward(retain_graph=True)
        out.append(snap(x))
    return out


def _two_losses_on_one_trunk(x, tsum, snap):
    h = x * x
    l1, l2 = tsum(h * 3.0), tsum(h * 5.0)
    l1.backward(retain_graph=True)
    first = snap(x)
    l2.backward()
    return [first, snap(x)]


def _retained_then_plain(x, tsum, snap):
    h = (x * x) * x
    o = tsum(h * h)
    o.backward(retain_graph=True)
    first = snap(x)
    o.backward()
    return [first, snap(x)]


def _shared_trunk_diamond(x, tsum, snap):
    h = x * 2.0
    k = h * h
    l1, l2 = tsum(k + h), tsum(k * h)
    l1.backward(retain_graph=True)
    first = snap(x)
    l2.backward(retain_graph=True)
    second = snap(x)
    l1.backward()
    return [first, second, snap(x)]


@pytest.mark.parametrize("scenario", [_passes_three, _two_losses_on_one_trunk,
                                      _retained_then_plain, _shared_trunk_diamond],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("keep", [False, True], ids=["placeholders", "activations_kept"])
def test_later_passes_over_a_retained_graph_match_torch(scenario, keep):
    torch = pytest.importorskip("torch")
    from viravev import tensor as T
    gw.set_use_vuzedud_graphnode(keep)
    x0 = np.array([1.0, -0.5, 2.0])
    ours = scenario(VUzedud(core(x0), requires_grad=True), T.sums, lambda x: arr(x.grad))
    theirs = scenario(torch.tensor(x0, requires_grad=True), torch.sum,
                      lambda x: x.grad.detach().clone().numpy())
    np.testing.assert_allclose(np.array(ours), np.array(theirs), rtol=1e-12)


def test_single_output_node_gets_the_gradient_not_a_list():
    a = tensor([1.0])
    seen = []
    e = VUzedud(core([1.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, lambda g: seen.append(type(g)) or core([1.0])))
    gw.backprop(VUzedud(core([2.0])), e)
    assert seen == [CoreTensor]


def test_numpy_gradient_wrapped_in_parent_dtype_on_node_device():
    a = tensor([1.0, 2.0], dtype=np.float32)
    e = VUzedud(core([0.0, 0.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, lambda g: np.array([0.25, 0.5], np.float64)))
    gw.backprop(VUzedud(core([1.0, 1.0])), e)
    assert np.asarray(a.grad.data).dtype == np.float32 and a.grad.device == 0
    np.testing.assert_array_equal(arr(a.grad), [0.25, 0.5])


def test_leaf_used_twice_runs_hook_twice():
    a = tensor([1.0, 2.0])
    calls = []
    a._hook_function = lambda t: calls.append(arr(t.grad))
    e = mul(a, a)
    gw.backprop(VUzedud(core([1.0, 1.0])), e)
    assert len(calls) == 2
    np.testing.assert_array_equal(calls[0], [1.0, 2.0])
    np.testing.assert_array_equal(calls[1], [2.0, 4.0])


def test_df_none_and_none_result():
    # A df returning None passes nothing; the tensor then misses a gradient.
    a = tensor([1.0])
    y = VUzedud(core([1.0]), requires_grad=True)
    y.nodes.append(gw.AutoGradNode(a, lambda g: core([1.0])))
    e = VUzedud(core([1.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(y, lambda g: None))
    with pytest.raises(KeyError) as ex:
        gw.backprop(VUzedud(core([1.0])), e)
    assert ex.value.args[0] is e.nodes[0].tensor
    # A node without df is counted, never reset, and passes nothing on.
    c = tensor([1.0], requires_grad=False)
    e2 = VUzedud(core([1.0]), requires_grad=True)
    e2.nodes.append(gw.AutoGradNode(c, None))
    e2.nodes.append(gw.AutoGradNode(a, lambda g: core([5.0])))
    gw.backprop(VUzedud(core([1.0])), e2)
    gw.backprop(VUzedud(core([1.0])), e2)
    assert e2.nodes[0].output_nr == 2 and c.grad is None


def test_gradient_reaches_input_that_does_not_require_it():
    c = tensor([1.0, 2.0], requires_grad=False)
    e = VUzedud(core([0.0, 0.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(c, lambda g: core([7.0, 8.0])))
    gw.backprop(VUzedud(core([1.0, 1.0])), e)
    np.testing.assert_array_equal(arr(c.grad), [7.0, 8.0])


def test_failed_hook_keeps_the_cache():
    a = tensor([1.0])
    y = sin(a)
    e = sin(y)
    ph = e.nodes[0].tensor
    assert isinstance(ph, gw.DummyTensor)

    def hook(t):
        raise ValueError("hook failed")
    ph._hook_function = hook
    with pytest.raises(ValueError, match="hook failed"):
        gw.backprop(VUzedud(core([1.0])), e)
    assert gw.global_cache_map[y.id] is ph


@pytest.mark.parametrize("name, expected", [
    ("calc_op_input_grad", [0]),       # the index of the node
    ("_delete_nodes", [False, False]),  # the retain flag, once per visited tensor
    ("_grad_accum", [True]),           # the reuse flag of a fresh gradient
])
def test_rebound_module_names_are_used(monkeypatch, name, expected):
    calls = []
    real = getattr(gw, name)
    position = {"calc_op_input_grad": 1, "_delete_nodes": 1, "_grad_accum": 2}[name]
    monkeypatch.setattr(gw, name, lambda *a: calls.append(a[position]) or real(*a))
    a = tensor([1.0])
    gw.backprop(VUzedud(core([1.0])), sin(a))
    assert calls == expected
    np.testing.assert_allclose(arr(a.grad), np.cos(1.0))


def test_delete_nodes_clears_only_for_false():
    a = tensor([1.0])
    e = sin(a)
    for flag in (0, None, True):
        e.grad = "g"
        gw._delete_nodes(e, flag)
        assert e.grad == "g"
    gw._delete_nodes(e, False)
    assert e.grad is None
    a.grad = "g"
    gw._delete_nodes(a, False)
    assert a.grad == "g"


# ---------------------------------------------------------------------------
# accumulation


class Recorder:
    """Stands in for `_core` so the accumulator's arguments can be seen."""

    def __init__(self):
        self.calls = []
        self.korvi = types.SimpleNamespace(grad_accum=self.grad_accum)

    def grad_accum(self, *args):
        self.calls.append(args)
        return _core.korvi.grad_accum(*args)


class NoHooksRead:
    def __get__(self, obj, owner):
        raise AssertionError("hooks read")


@pytest.fixture
def recorder(monkeypatch):
    r = Recorder()
    monkeypatch.setattr(gw, "_core", r)
    return r


@pytest.mark.parametrize("reuse, hooks, flag", [
    (True, None, True), (True, {}, False), (True, {"h": print}, False),
    (False, None, False), (0, None, 0), (None, {}, None),
])
def test_first_accumulation_into_leaf(recorder, reuse, hooks, flag):
    a = tensor([1.0, 2.0], dtype=np.float32)
    a._post_accumulate_grad_hooks = hooks
    g = core([0.5, 0.5], np.float32)
    assert gw._grad_accum(a, g, reuse) is None
    (args,) = recorder.calls
    assert args[0] is flag or (args[0] == flag and type(args[0]) is type(flag))
    assert args[1:4] == ([2], [1], 0) and int(args[4]) == int(a.dtype) and args[5] is None
    assert args[6] is g
    assert type(a.grad) is VUzedud and a.grad.device == 0
    assert int(a.grad.dtype) == int(a.dtype)


def test_first_accumulation_without_reuse_does_not_read_hooks(recorder):
    class Leaf:
        _post_accumulate_grad_hooks = NoHooksRead()

        def __init__(self):
            t = tensor([1.0])
            self.grad, self.nodes = None, []
            self.shape, self.stride, self.device, self.dtype = t.shape, t.stride, 0, t.dtype
    leaf = Leaf()
    gw._grad_accum(leaf, core([1.0]), False)
    assert recorder.calls[0][0] is False


def test_later_accumulations(recorder):
    a = tensor([1.0, 2.0])
    a._post_accumulate_grad_hooks = {"h": print}
    gw._grad_accum(a, core([1.0, 1.0]), True)
    holder = a.grad
    gw._grad_accum(a, core([2.0, 3.0]), True, name="ignored")
    assert a.grad is holder and recorder.calls[1][0] is True
    assert recorder.calls[1][5] is not None
    np.testing.assert_array_equal(arr(a.grad), [3.0, 4.0])

    y = sin(a)
    gw._grad_accum(y, core([1.0, 1.0]), False)
    first = y.grad
    assert type(first) is CoreTensor
    gw._grad_accum(y, core([1.0, 2.0]), False)
    assert y.grad is not first and recorder.calls[-1][5] is first
    np.testing.assert_array_equal(arr(y.grad), [2.0, 3.0])


def test_accumulation_refuses_bad_gradient():
    a = tensor([1.0])
    with pytest.raises(TypeError):
        gw._grad_accum(a, "not a tensor", False)
    assert a.grad is None


def test_post_accumulate_hooks_for_data_parallel(monkeypatch):
    calls = []
    a, b = tensor([1.0]), tensor([2.0])
    a._post_accumulate_grad_hooks = {"f": lambda t: calls.append(("f", t)),
                                     "h": lambda t: calls.append(("h", t))}
    b._post_accumulate_grad_hooks = {}
    e = mul(a, b)
    e._post_accumulate_grad_hooks = {"never": lambda t: calls.append(("e", t))}
    gE = VUzedud(core([1.0]))
    gw.backprop(gE, e)
    assert calls == []
    monkeypatch.setattr(config, "get_is_dist_init", lambda: True)
    gw.backprop(gE, e)
    assert calls == [("f", a), ("h", a)]
    a._post_accumulate_grad_hooks = {"grow": lambda t: a._post_accumulate_grad_hooks.update(x=1)}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        gw.post_accum_grad_for_dp(e)
    lone = tensor([1.0])
    lone._post_accumulate_grad_hooks = {"k": lambda t: calls.append("lone")}
    gw.post_accum_grad_for_dp(lone)
    assert calls[-1] == "lone"

    class Hooks:  # not a dict: its keys() is walked
        def keys(self):
            return ["x", "y"]

        def __getitem__(self, k):
            return lambda t: calls.append(k)
    lone._post_accumulate_grad_hooks = Hooks()
    gw.post_accum_grad_for_dp(lone)
    assert calls[-2:] == ["x", "y"]


def test_set_post_accumulate_grad_hooks_targets_core_tensor():
    class FakeCore:
        def set_post_accumulate_grad_hooks(self, hook):
            self.got = hook
            return 0
    f = FakeCore()
    assert gw.set_post_accumulate_grad_hooks(f, {"k": print}) is None
    assert f.got == {"k": print}
    t = tensor([1.0])
    data = t.data
    assert gw.set_post_accumulate_grad_hooks(t, {"k": print}) is None
    assert gw.set_post_accumulate_grad_hooks(t, None) is None
    assert t.data is data and t._post_accumulate_grad_hooks is None


# ---------------------------------------------------------------------------
# freeing walks


def chain_with_grads():
    L = tensor([1.0])
    A = sin(L)
    gw.set_use_vuzedud_graphnode(True)  # keep A itself in E's node
    E = sin(A)
    for t in (E, A, L):
        t.grad = "g"
    return E, A, L


def test_free_walks_on_a_chain():
    E, A, L = chain_with_grads()
    assert gw.free_backprop_grad(None, E) is None
    assert (E.grad, A.grad, L.grad) == (None, None, None)
    E, A, L = chain_with_grads()
    assert gw._free_backprop_non_leaves_grad(object(), E) is None
    assert (E.grad, A.grad, L.grad) == ("g", None, "g")


def test_free_walks_stop_at_tensors_without_grad_and_tuple_nodes():
    gw.set_use_vuzedud_graphnode(True)
    L = tensor([1.0])
    frozen = sin(L)
    frozen.requires_grad = False
    T = sin(tensor([2.0]))
    T.nodes = tuple(T.nodes)
    E = add(sin(frozen), T)
    E.nodes.append(gw.AutoGradNode(frozen, len))
    for t in (L, frozen, T):
        t.grad = "g"
    gw._free_backprop_non_leaves_grad(None, E)
    assert (L.grad, frozen.grad, T.grad) == ("g", "g", "g")
    gw.free_backprop_grad(None, E)
    assert (L.grad, frozen.grad, T.grad) == ("g", "g", None)


@pytest.mark.parametrize("nodes, expected", [
    (None, True), ([1], True), ([], False), ((1,), False), (0, False),
    (type("L", (list,), {})([1]), True),
])
def test_check_nodes_not_empty_or_none(nodes, expected):
    assert gw._check_nodes_not_empty_or_none(nodes) is expected


def test_free_non_leaves_data():
    gw.set_use_vuzedud_graphnode(True)
    y1, y2 = sin(tensor([1.0])), sin(tensor([2.0]))
    leaf, off = tensor([3.0]), sin(tensor([4.0]))
    off.requires_grad = False
    for t in (y1, leaf, off):
        t.grad = "g"
    q = types.SimpleNamespace(nodes=[gw.AutoGradNode(t, None) for t in (y1, y2, leaf, off)])
    assert gw._free_non_leaves_data(q) == [y1, y2, leaf]
    assert y1.data is None and y1.grad == "g" and y1.shape == [1]
    assert y2.data is not None and leaf.data is not None and off.data is not None


def test_free_walk_keyerror_for_tensor_reached_without_df():
    a = tensor([1.0])
    e = VUzedud(core([1.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, None))
    a.grad = "g"
    with pytest.raises(KeyError) as ex:
        gw.free_backprop_grad(None, e)
    assert ex.value.args[0] is a and a.grad is None


# ---------------------------------------------------------------------------
# a failed pass, retried


def failing_graph(fail):
    """a, b leaves; a split whose halves meet again, a df that may fail
    after the split's node has collected one of its two gradients."""
    a, b = tensor(A0), tensor(B0)
    p, q = split2(mul(a, b), numpy_df=True)
    sq = sin(q)

    def df(g):
        if fail[0]:
            raise RuntimeError("df failed")
        return core(np.asarray(g) * np.cos(arr(p)))
    # Visited after q, so the split's node holds q's gradient when this fails.
    sp = VUzedud(core(np.sin(arr(p))), requires_grad=True)
    sp.nodes.append(gw.AutoGradNode(p, df, name="sin"))
    return a, b, mul(sp, sq)


def test_retry_after_failed_pass_equals_a_fresh_pass():
    gE = VUzedud(core([1.0, -2.0]))
    fresh_a, fresh_b, fresh_e = failing_graph([False])
    gw.backprop(gE, fresh_e)

    fail = [True]
    a, b, e = failing_graph(fail)
    with pytest.raises(RuntimeError, match="df failed"):
        gw.backprop(gE, e)
    assert len(gw.global_cache_map) > 0  # kept after a failure
    for t in gw._toposort_opt(e):
        for n in t.nodes:
            assert (n.output_nr, n.ready_grad_nr, n.outputs_grads) == (0, 0, [None] * n.expect_nr)
    gw.free_backprop_grad(gE, e)
    fail[0] = False
    gw.backprop(gE, e)
    np.testing.assert_allclose(arr(a.grad), arr(fresh_a.grad), rtol=1e-12)
    np.testing.assert_allclose(arr(b.grad), arr(fresh_b.grad), rtol=1e-12)


def test_failure_propagates_unchanged():
    err = RuntimeError("mine")

    def df(g):
        raise err
    a = tensor([1.0])
    e = VUzedud(core([1.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, df))
    with pytest.raises(RuntimeError) as ex:
        gw.backprop(VUzedud(core([1.0])), e)
    assert ex.value is err and e.nodes[0].output_nr == 0


# ---------------------------------------------------------------------------
# no gradient shares memory with another gradient, the given one or a data


def aliasing_graph():
    a, b, c = tensor([1.0, 2.0]), tensor([3.0, 4.0]), tensor([5.0, 6.0])
    y = VUzedud(core([0.0, 0.0]), requires_grad=True)
    y.nodes.append(gw.AutoGradNode(a, lambda g: g))            # the gradient it got
    shared = {}

    def twice(g):
        shared.setdefault("t", core(2 * np.asarray(g)))
        return shared["t"]                                     # one object for two inputs
    y.nodes.append(gw.AutoGradNode(b, twice))
    y.nodes.append(gw.AutoGradNode(c, twice))
    z = VUzedud(core([0.0, 0.0]), requires_grad=True)
    gw.set_use_vuzedud_graphnode(True)
    z.nodes.append(gw.AutoGradNode(y, lambda g: g))            # the given gradient itself
    d = tensor([7.0, 8.0])
    z.nodes.append(gw.AutoGradNode(d, lambda g: d.data))       # the parent's own data
    e_ = tensor([9.0, 10.0])
    z.nodes.append(gw.AutoGradNode(e_, lambda g: z.data))      # the visited tensor's data
    return [a, b, c, d, e_], y, z


@pytest.mark.parametrize("retain", [False, True])
def test_no_gradient_shares_memory(retain):
    leaves, y, z = aliasing_graph()
    gE = VUzedud(core([1.0, 1.0]))
    gw.backprop(gE, z, retain)
    grads = [np.asarray(t.grad.data) for t in leaves]
    if retain:
        grads.append(np.asarray(y.grad))
    others = [np.asarray(gE.data), np.asarray(z.data), np.asarray(y.data)] + [
        np.asarray(t.data) for t in leaves]
    for i, g in enumerate(grads):
        for h in grads[i + 1:] + others:
            assert not np.shares_memory(g, h)
    np.testing.assert_array_equal(grads[0], [1.0, 1.0])
    np.testing.assert_array_equal(grads[1], [2.0, 2.0])
    np.testing.assert_array_equal(grads[2], [2.0, 2.0])
    np.testing.assert_array_equal(grads[3], [7.0, 8.0])
    np.testing.assert_array_equal(grads[4], [0.0, 0.0])
    # A second pass accumulates in place into the leaves' own buffers only.
    if retain:
        gw.backprop(gE, z, retain)
        np.testing.assert_array_equal(np.asarray(gE.data), [1.0, 1.0])
        np.testing.assert_array_equal(np.asarray(leaves[3].data), [7.0, 8.0])
        np.testing.assert_array_equal(np.asarray(leaves[0].grad.data), [2.0, 2.0])
        np.testing.assert_array_equal(np.asarray(leaves[3].grad.data), [14.0, 16.0])


def test_fresh_results_may_still_be_adopted(recorder):
    a = tensor([1.0])
    gw.backprop(VUzedud(core([1.0])), sin(a))
    assert recorder.calls[0][0] is True


# ---------------------------------------------------------------------------
# leaks


@pytest.mark.parametrize("keep", [False, True])
def test_graph_freed_after_backprop(keep):
    gw.set_use_vuzedud_graphnode(keep)
    a, b = tensor(A0), tensor(B0)
    y = sin(a)
    p, q = split2(mul(y, b))
    e = mul(p, sin(q))
    refs = [weakref.ref(x) for x in (y, p, q)]
    for t in gw._toposort_opt(e):
        for n in t.nodes:
            refs += [weakref.ref(n), weakref.ref(n.df), weakref.ref(n.tensor)]
    gw.backprop(VUzedud(core([1.0, 1.0])), e)
    del y, p, q, t, n
    gc.disable()
    try:
        del e
        alive = [r() for r in refs if r() is not None and r() is not a and r() is not b]
        assert alive == []
    finally:
        gc.enable()
    assert a.grad is not None and b.grad is not None


# ---------------------------------------------------------------------------
# the cyclic collector: a graph's objects are ordinary tracked objects, and a
# cycle through them goes in the pass that would free plain Python objects


def _tensor_ops():
    from viravev import tensor as T
    return T


def _graph_objects(end):
    """The nodes of end's graph, their output-gradient lists, and the
    placeholders below end with their nodes lists."""
    objs = []
    for t in gw._toposort_opt(end):
        if isinstance(t, gw.DummyTensor):
            objs += [t, t.nodes]
        for n in t.nodes:
            objs += [n, n.outputs_grads]
    return objs


_STEPS = {
    # tensor <op> number on either side: the number's scaling, the core's clone and neg
    "numbers": lambda y, c: 0.5 - (y * 1.0001 + 0.5) * 2,
    # tensor <op> constant tensor: its bound product, the saved versions
    "tensors": lambda y, c: y * c + c,
    # viravev.tensor's closures over core tensors and shapes
    "closures": lambda y, c: _tensor_ops().reshape(_tensor_ops().exp(y * 0.1), [2, 2]).reshape([4]),
}


@pytest.mark.parametrize("step", list(_STEPS), ids=list(_STEPS))
@pytest.mark.parametrize("graph", ["plain", "hooked_leaf", "hooked_activation"])
def test_chain_objects_sit_in_the_youngest_generation_as_any_new_object(step, graph):
    f = _STEPS[step]
    x, c = tensor([0.1, 0.2, 0.3, 0.4]), tensor([0.5] * 4, requires_grad=False)
    if graph == "hooked_leaf":
        x.register_hook(lambda t: None)
    y = f(x, c)
    if graph == "hooked_activation":
        y.register_hook(lambda t: None)
    gc.collect()
    gc.disable()  # no collection while the generations are read
    try:
        for i in range(50):
            y = f(y, c)
            if i == 25:
                mid = y
        # the newest objects of the graph, made after the collection
        objs = _graph_objects(y)[:40]
        young = {id(o) for o in gc.get_objects(0)}
        assert all(gc.is_tracked(o) and id(o) in young for o in objs)
        # a hook registered late moves nothing between the generations
        counts = [len(gc.get_objects(g)) for g in range(3)]
        mid.register_hook(lambda t: None)
        assert [len(gc.get_objects(g)) for g in range(3)] == [counts[0] + 2] + counts[1:]
    finally:
        gc.enable()
    # leak finders follow references through the graph
    node = y.nodes[0]
    assert any(r is y.nodes for r in gc.get_referrers(node))
    y.backward()
    assert np.all(np.isfinite(arr(x.grad)))


class _Box:
    pass


def _leaf_target():
    x = tensor([0.1, 0.2, 0.3])
    return x, (lambda: _tensor_ops().exp(x * 2.0 + 1.0) * 0.5)


def _activation_target():
    h = tensor([0.1, 0.2, 0.3]) * 2.0
    return h, (lambda: _tensor_ops().exp(h * 3.0 + 1.0) * 0.5)


def _parameter_target():
    from viravev import nn
    lin = nn.Linear(3, 2)
    x = tensor(np.ones((4, 3)), requires_grad=False, dtype=np.float32)
    return lin.weights, (lambda: _tensor_ops().exp(lin(x)) * 0.5)


_TARGETS = {"leaf": _leaf_target, "activation": _activation_target, "parameter": _parameter_target}


def _node_holding(end, t):
    """The node of end's graph whose input is t (or t's placeholder)."""
    for u in gw._toposort_opt(end):
        for n in u.nodes:
            if n.tensor is t or getattr(n.tensor, "id", None) == t.id:
                return n
    raise AssertionError("no node holds the target")


def _hold(keep):
    return lambda *args, keep=keep: None


# channel: (install before the graph is built or None, install after it is built);
# each gets the target t, the end z, and `keep`, a list holding what leads back
_CHANNELS = {
    "post_hooks_attribute": lambda t, z, keep: setattr(t, "_post_accumulate_grad_hooks", {0: _hold(keep)}),
    "set_post_hooks": lambda t, z, keep: gw.set_post_accumulate_grad_hooks(t, {0: _hold(keep)}),
    "hook_function_attribute": lambda t, z, keep: setattr(t, "_hook_function", _hold(keep)),
    "register_hook": lambda t, z, keep: t.register_hook(_hold(keep)),
    "tensor_attribute": lambda t, z, keep: setattr(t, "name", keep),
}
_AFTER_ONLY = {
    "node_add_output_grad": lambda t, z, keep: _node_holding(z, t).add_output_grad(0, keep),
    "node_attribute": lambda t, z, keep: setattr(_node_holding(z, t), "df", _hold(keep)),
    "placeholder_attribute": lambda t, z, keep: setattr(_node_holding(z, t).tensor, "_hook_function",
                                                        _hold(keep)),
    "nodes_list_appended": lambda t, z, keep: _node_holding(z, t).tensor.nodes.append(
        gw.AutoGradNode(VUzedud(core([1.0]), requires_grad=True), _hold(keep))),
    "output_grads_list_changed": lambda t, z, keep: _node_holding(z, t).outputs_grads.append(keep),
    "shape_list_appended": lambda t, z, keep: z.shape.append(keep),
    "placeholder_stride_appended": lambda t, z, keep: _node_holding(z, t).tensor.stride.append(keep),
    "saved_versions": lambda t, z, keep: setattr(_node_holding(z, t), "_saved", ((keep, 0),)),
}
_CYCLE_CASES = ([(c, w, t) for c in _CHANNELS for w in ("before", "after") for t in _TARGETS]
                + [(c, "after", t) for c in _AFTER_ONLY for t in _TARGETS])


def _cycle(channel, when, target):
    t, build = _TARGETS[target]()
    install = _CHANNELS.get(channel) or _AFTER_ONLY[channel]
    keep = [_Box()]
    if when == "before":
        install(t, None, keep)
    z = build()
    if when == "after":
        install(t, z, keep)
    # the closing edge: what `keep` holds leads back to the graph's end
    keep.append(z)
    return weakref.ref(keep[0]), weakref.ref(z)


@pytest.mark.parametrize("channel, when, target", _CYCLE_CASES,
                         ids=["-".join(c) for c in _CYCLE_CASES])
def test_cycle_through_the_graph_is_freed_by_a_young_pass(channel, when, target):
    gc.collect()
    gc.disable()  # everything made below stays in the youngest generation
    try:
        box, end = _cycle(channel, when, target)
        gw.erase_global_cache_map()
        gc.collect(0)
        assert box() is None and end() is None
    finally:
        gc.enable()


def test_number_product_gradient_is_left_out_and_pickles():
    import pickle
    y = tensor([1.0, 2.0]) * 3.0
    df = y.nodes[0].df
    g = core([1.0, 0.5])
    assert not gc.is_tracked(df)
    np.testing.assert_array_equal(arr(df(g)), [3.0, 1.5])
    # a graph of number products pickles as it did with operator.methodcaller
    back = pickle.loads(pickle.dumps(y)).nodes[0].df
    np.testing.assert_array_equal(arr(back(g)), [3.0, 1.5])


def test_graph_is_freed_by_reference_counting():
    x = tensor([0.1, 0.2, 0.3])
    y = x
    for _ in range(200):
        y = y * 1.0001 + 0.5
    refs = [weakref.ref(o) for o in _graph_objects(y) if not isinstance(o, list)]
    assert len(refs) == 799
    gc.disable()
    try:
        del y
        assert [r for r in refs if r() is not None] == []
    finally:
        gc.enable()


# ---------------------------------------------------------------------------
# cyclic garbage through each step's graph in a training loop goes in the
# collector's own young passes (no gc.collect()), whatever memory it holds,
# as it would if the graph's objects were plain Python objects


class _Live:
    """Weak references to the objects watched; the count of those alive."""

    def __init__(self):
        self.refs = {}

    def watch(self, obj):
        r = weakref.ref(obj, lambda r: self.refs.pop(id(r)))
        self.refs[id(r)] = r

    def __len__(self):
        return len(self.refs)


# What closes each step's cycle around `big` (1 MB of numpy memory, outside
# the core): h is the step's matmul output, x its input, loss the end.
_HOLDERS = {
    "hook_closure": lambda x, h, loss, big: h.register_hook(lambda t, h=h, big=big: None),
    "leaf_name_list": lambda x, h, loss, big: setattr(x, "name", [loss, big]),
    "post_accumulate_hook": lambda x, h, loss, big: setattr(
        x, "_post_accumulate_grad_hooks", {0: lambda t, h=h, big=big: None}),
    "logging_dict": lambda x, h, loss, big: setattr(h, "name", {"out": h, "big": big}),
}


def _cycle_step(holder, live):
    rng = np.random.default_rng(0)
    W = tensor(rng.random((16, 4)))
    close = _HOLDERS[holder]

    def step():
        x = VUzedud(rng.random((8, 16)), requires_grad=True)
        h = x @ W
        big = np.empty(1 << 17)
        live.watch(big)
        loss = _tensor_ops().sums(h * 2.0)
        close(x, h, loss, big)
        loss.backward()
    return step


class _FullPasses:
    """Counts passes over the oldest generation while in a `with`."""

    def __enter__(self):
        self.n = 0
        gc.callbacks.append(self)
        return self

    def __call__(self, phase, info):
        if phase == "start" and info["generation"] == 2:
            self.n += 1

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


@pytest.fixture
def large_heap():
    # 200,000 long-lived objects: Python's rule starts a pass over the oldest
    # generation only once 50,000 more have survived into it
    heap = [[] for _ in range(200_000)]
    assert gc.isenabled() and gc.get_threshold()[0] > 0
    gc.collect()
    yield heap
    del heap


_CYCLE_STEPS = 300


@pytest.mark.parametrize("collector", ["on", "toggled_between_steps"])
@pytest.mark.parametrize("holder", list(_HOLDERS))
def test_cycles_through_each_steps_graph_go_in_young_passes(holder, collector, large_heap):
    live = _Live()
    step = _cycle_step(holder, live)
    most = 0
    with _FullPasses() as full:
        for _ in range(_CYCLE_STEPS):
            if collector == "on":
                step()
            else:
                gc.disable()
                try:
                    step()
                finally:
                    gc.enable()
            most = max(most, len(live))
    # a young pass comes every few steps and frees what they left; a few
    # steps' graphs alive during a middle pass wait for a full one, as plain
    # objects would (held for good, every step's 1 MB would stay)
    assert most < _CYCLE_STEPS // 3
    # beside a large heap no loop starts a full pass of its own
    assert full.n == 0


def test_freeze_after_a_loop_keeps_only_the_cycles_pending_then():
    # the usual gc.freeze() before fork(): cycles the young passes freed
    # during the loop are gone; what was pending then is frozen with
    # everything else, and comes back with gc.unfreeze()
    live = _Live()
    step = _cycle_step("hook_closure", live)
    for _ in range(200):
        step()
    gc.freeze()
    try:
        gc.collect()
        assert len(live) < 100
    finally:
        gc.unfreeze()
    gc.collect()
    assert len(live) == 0


@pytest.mark.parametrize("holder", list(_HOLDERS))
def test_a_steps_cycle_is_freed_by_a_pass_over_the_youngest_generation(holder):
    live = _Live()
    step = _cycle_step(holder, live)
    gc.collect()
    gc.disable()
    try:
        step()
        assert len(live) == 1
        gc.collect(0)
        assert len(live) == 0
    finally:
        gc.enable()


def _core_bytes_in_use(capfd):
    """The core allocator's bytes in use, as DumpCpuMemInfo prints them."""
    capfd.readouterr()
    _core.korvi.DumpCpuMemInfo()
    return int(capfd.readouterr().out.split()[2])


def _hook_holding_its_tensor():
    rng = np.random.default_rng(0)
    w = tensor(rng.random((16, 512)))
    x_values = rng.random((256, 16))

    def step():
        h = VUzedud(x_values) @ w
        h.register_hook(lambda t, h=h: None)
        _tensor_ops().sums(h * 2.0).backward()
    return step


def _mlp_loop(close):
    from viravev import nn, optim
    rng = np.random.default_rng(0)
    net = nn.Sequential(nn.Linear(512, 512), nn.Gelu(), nn.Linear(512, 10))
    opt = optim.SGD(net.parameters(), lr=1e-3)
    lossfn = nn.SoftmaxCrossEntropy()
    x_values = rng.standard_normal((512, 512)).astype(np.float32)
    target = VUzedud(np.eye(10, dtype=np.float32)[rng.integers(0, 10, 512)])

    def step():
        opt.zero_grad()
        x = VUzedud(x_values, requires_grad=True)
        out = net(x)
        loss = lossfn(target, out)
        if close == "attribute":
            x.name = [loss]
        else:
            x._post_accumulate_grad_hooks = {0: lambda t, out=out: None}
        loss.backward()
        opt.step()
    return step


_LOOPS = {
    # each step leaks its graph and what it holds (MBs of core memory) unless
    # a collector's pass frees the cycle
    "hook_holding_its_tensor": (_hook_holding_its_tensor, 300),
    "leaf_attribute_holding_the_loss": (lambda: _mlp_loop("attribute"), 120),
    "post_hook_on_input_holding_output": (lambda: _mlp_loop("post_hook"), 120),
}


@pytest.mark.parametrize("loop", list(_LOOPS))
def test_training_loop_closing_a_cycle_each_step_stays_bounded(loop, capfd):
    make, steps = _LOOPS[loop]
    step = make()
    step()
    gc.collect()
    assert gc.isenabled()
    base = _core_bytes_in_use(capfd)
    # what one step's cycle holds
    gc.disable()
    try:
        step()
        held = _core_bytes_in_use(capfd) - base
    finally:
        gc.enable()
    gc.collect()
    assert held >= 2**20
    peak = 0
    for i in range(steps):
        step()
        peak = max(peak, _core_bytes_in_use(capfd) - base)
    # the steps since the last young pass, and those a step's graph caught
    # by a pass while it was built wait for a middle or a full pass: a few
    # dozen here, as for plain objects
    assert peak < steps * held / 3


# ---------------------------------------------------------------------------
# collections and exit: the collector's lists are its own


def test_graph_built_in_a_weakref_callback_leaves_the_collectors_lists_alone():
    class Obj:
        pass
    T = _tensor_ops()
    calls, keep = [], []
    a, b = Obj(), Obj()
    a.b, b.a = b, a

    def cb(r):
        calls.append("first")
        x = tensor(np.ones(3))
        # the gradient function keeps w2, which the collector holds in its
        # list of callbacks to call
        keep.append(T._result(x.data.mul(2.0), [(x, (lambda g, w=w2: g), ())], "op"))
    w1 = weakref.ref(a, cb)
    w2 = weakref.ref(b, lambda r: calls.append("other"))
    del a, b
    gc.collect()
    assert calls == ["first", "other"]
    assert w1() is None and w2() is None


def test_graph_built_in_a_finalizer_during_a_collection_stays_young():
    made = []

    class Finalized:
        def __del__(self):
            y = tensor([1.0, 2.0]) * 3.0 + 1.0
            made.append((y, y.nodes[0]))

    f = Finalized()
    f.me = f
    del f
    gc.disable()
    try:
        gc.collect()
        (y, node), = made
        young = {id(o) for o in gc.get_objects(0)}
        objs = _graph_objects(y) + [node]
        assert all(id(o) in young for o in objs)
    finally:
        gc.enable()


_NOISY = """
import gc, os, sys
import numpy as np
from viravev.native import gradwalk
from viravev.tensor import VUzedud

class Noisy:
    def __del__(self):
        os.write(1, b"ran\\n")

{setup}
x = VUzedud(np.ones(10), requires_grad=True)
y = x * 2.0 + 1.0
x.name = [y, Noisy()]
del x, y
"""


@pytest.mark.parametrize("setup", ["gc.disable()", ""], ids=["collector_off", "collector_on"])
def test_finalizers_of_cycles_through_a_graph_run_at_exit(setup):
    code = _NOISY.format(setup=setup)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, timeout=120)
    assert "ran" in out.stdout.split("\n")


# ---------------------------------------------------------------------------
# a df whose result something else keeps is never adopted nor written into


def _kept_constant():
    kept = core([1.0, 1.0])
    return kept, lambda g: kept


def _kept_in_a_list():
    box = [core([1.0, 1.0])]
    return box[0], lambda g: box[0]


def _kept_by_default():
    kept = core([1.0, 1.0])
    return kept, lambda g, k=kept: k


@pytest.mark.parametrize("make", [_kept_constant, _kept_in_a_list, _kept_by_default],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("leaf_first", [True, False], ids=["into_leaf", "through_activation"])
def test_kept_gradient_is_copied_not_adopted(make, leaf_first):
    kept, df = make()
    a = tensor([0.0, 0.0])
    if leaf_first:
        src = a
    else:
        src = VUzedud(core([0.0, 0.0]), requires_grad=True)
        src.nodes.append(gw.AutoGradNode(a, lambda g: core(np.asarray(g) * 1.0)))
    e = VUzedud(core([0.0, 0.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(src, df))
    seen = []
    for _ in range(3):
        gw.backprop(VUzedud(core([1.0, 1.0])), e, True)
        seen.append(arr(a.grad)[0])
    assert seen == [1.0, 2.0, 3.0]
    np.testing.assert_array_equal(arr(kept), [1.0, 1.0])
    assert not np.shares_memory(np.asarray(a.grad.data), np.asarray(kept))


def _keep_core(g):
    return g


def _keep_array(g):
    return np.asarray(g)


def _keep_view(g):
    return g.as_strided([3], [1], 0)


@pytest.mark.parametrize("keep", [_keep_core, _keep_array, _keep_view],
                         ids=lambda f: f.__name__.strip("_"))
def test_sum_gradient_kept_by_a_hook_is_copied_not_adopted(keep):
    # z = x + 0.5 passes z's gradient on to the leaf: once a hook keeps it
    # (the tensor, an array over its memory, a view of it), the leaf gets a
    # copy, and the next pass's accumulation into the leaf leaves it alone.
    x = VUzedud(np.zeros(3), requires_grad=True)
    kept = []
    for _ in range(2):
        z = x + 0.5
        z.register_hook(lambda t: kept.append(keep(t.grad)))
        gw.backprop(VUzedud(np.ones(3)), z * 3.0)
    np.testing.assert_array_equal(arr(x.grad), [6.0, 6.0, 6.0])
    for k in kept:
        np.testing.assert_array_equal(np.asarray(k), [3.0, 3.0, 3.0])
        assert not np.shares_memory(np.asarray(k), np.asarray(x.grad.data))


def test_leaf_gradient_held_elsewhere_is_not_written_in_place():
    a = tensor([0.0])
    e = VUzedud(core([0.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, lambda g: core([1.0])))
    gw.backprop(VUzedud(core([1.0])), e, True)
    held = a.grad.data  # the caller keeps the first pass's gradient
    gw.backprop(VUzedud(core([1.0])), e, True)
    np.testing.assert_array_equal(arr(held), [1.0])
    np.testing.assert_array_equal(arr(a.grad), [2.0])


# ---------------------------------------------------------------------------
# tensors that a df reads are checked for in-place writes since the forward


def _node_reading(x):
    e = VUzedud(core([0.0, 0.0]), requires_grad=True)
    node = gw.AutoGradNode(tensor([1.0, 1.0]), lambda g: core(np.asarray(g) * np.asarray(x)),
                           name="scale")
    node._saved = ((x, x._version),)
    e.nodes.append(node)
    return e


@pytest.mark.parametrize("write", [
    lambda x: x.copy_(core([5.0, 5.0])),
    lambda x: x.fill_(2.0),
    lambda x: x.select(["0"], False).fill_(3.0),  # through a view of the same memory
], ids=["copy_", "fill_", "view_fill_"])
def test_write_into_a_saved_tensor_refused_in_backward(write):
    x = core([2.0, 3.0])
    e = _node_reading(x)
    write(x)
    with pytest.raises(RuntimeError, match="modified by an inplace operation") as ex:
        gw.backprop(VUzedud(core([1.0, 1.0])), e)
    assert "'scale'" in str(ex.value) and "float64" in str(ex.value)
    assert e.nodes[0].output_nr == 0  # the graph stays reusable


def test_saved_tensor_unchanged_passes_and_slot_is_not_an_attribute():
    x = core([2.0, 3.0])
    e = _node_reading(x)
    x.clone().fill_(9.0)  # a write elsewhere
    gw.backprop(VUzedud(core([1.0, 1.0])), e)
    assert "_saved" not in vars(e.nodes[0])
    assert gw.AutoGradNode(tensor([1.0]), None)._saved is None


# ---------------------------------------------------------------------------
# what df returns and the gradient handed to the pass are checked


@pytest.mark.parametrize("result, shown", [
    (1, "int"), ([1.0, 2.0], "list"), (np.float64(1.0), "numpy.float64"), ("g", "str"),
])
def test_df_result_of_wrong_type_names_node_and_type(result, shown):
    a = tensor([1.0, 2.0])
    e = VUzedud(core([0.0, 0.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, lambda g: result, name="bad_op"))
    with pytest.raises(TypeError, match=r"graph node 'bad_op' .*returned %s;" % shown):
        gw.backprop(VUzedud(core([1.0, 1.0])), e)
    assert a.grad is None


@pytest.mark.parametrize("g, error, text", [
    (VUzedud(core([1.0, 1.0, 1.0])), ValueError, r"gradient has shape \[3\], the output .* \[2\]"),
    (VUzedud(core([[1.0, 1.0]])), ValueError, r"gradient has shape \[1, 2\], the output .* \[2\]"),
    (np.ones(2), TypeError, "must be a VUzedud over a core tensor, got numpy.ndarray"),
])
def test_end_gradient_checked(g, error, text):
    a = tensor([1.0, 2.0])
    e = sin(a)
    with pytest.raises(error, match=text):
        gw.backprop(g, e)
    assert a.grad is None and e.nodes[0].output_nr == 0


def test_df_gradient_of_wrong_shape_names_node_and_shapes():
    a = tensor([1.0, 2.0])
    e = VUzedud(core([0.0, 0.0]), requires_grad=True)
    e.nodes.append(gw.AutoGradNode(a, lambda g: core([1.0, 2.0, 3.0]), name="widen"))
    with pytest.raises(ValueError, match=r"'widen' .*shape \[3\] for an input of shape \[2\]"):
        gw.backprop(VUzedud(core([1.0, 1.0])), e)


# ---------------------------------------------------------------------------
# placeholders live only as long as their activations


def _forward_only(x, n=5):
    ys = [x]
    for _ in range(n):
        ys.append(sin(ys[-1]))
    return ys


@pytest.mark.parametrize("gc_off", [False, True], ids=["gc_on", "gc_off"])
def test_forward_without_backward_leaves_no_cache_entries(gc_off):
    x = tensor([0.1, 0.2])
    if gc_off:
        gc.disable()
    try:
        for _ in range(20):
            ys = _forward_only(x)
            assert len(gw.global_cache_map) == 4  # one per live activation used
            y = ys[-1]
            del ys
            assert len(gw.global_cache_map) == 0  # the graph's placeholders stay in use
            del y
        # a failed pass keeps the entries only while the activations live
        ys = _forward_only(x)
        ys[-1].nodes[0].df = lambda g: 1
        with pytest.raises(TypeError):
            gw.backprop(VUzedud(core([1.0, 1.0])), ys[-1])
        assert len(gw.global_cache_map) == 4
        del ys
        assert len(gw.global_cache_map) == 0
    finally:
        gc.enable()


def test_inference_loop_memory_stays_flat():
    import tracemalloc
    from viravev import nn
    net = nn.Sequential(nn.Linear(16, 32), nn.Gelu(), nn.Linear(32, 4), nn.Gelu())
    x = VUzedud(np.ones((8, 16), np.float32))

    def run(k):
        for _ in range(k):
            net(x)

    tracemalloc.start()
    try:
        run(1000)  # the interpreter's and the allocator's own caches settle
        first, _ = tracemalloc.get_traced_memory()
        run(1000)
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Without the placeholders' release each call kept its whole graph, some
    # 10 KB here: 10 MB over the second thousand calls.
    assert second - first < 100_000
    assert len(gw.global_cache_map) == 0


def test_cache_entry_outlives_erase_only_with_its_activation():
    t = activation()
    ph = gw.create_fake_tensor(t.id, False, t)
    gw.erase_global_cache_map()
    # a new map, the same placeholder put back: one vertex per activation
    assert gw.create_fake_tensor(t.id, False, t) is ph and gw.global_cache_map[t.id] is ph
    key = t.id
    del t
    assert key not in gw.global_cache_map


@pytest.mark.parametrize("late_hook", [False, True], ids=["hook before use", "hook after use"])
@pytest.mark.parametrize("by_class", [False, True], ids=["tensor functions", "AutoGradNode"])
def test_a_graph_whose_hook_holds_its_tensor_goes_at_gc_collect(by_class, late_hook):
    # The cache holds the activation's placeholder, which holds the hook,
    # whose closure holds the activation: a forward never followed by a
    # backward once stayed alive through gc.collect() until the next
    # completed pass.
    x = tensor([1.0, 2.0])
    calls = []

    def step(backward):
        h = x * 2.0
        hook = lambda t, h=h: calls.append(h.id)  # noqa: E731
        if not late_hook:
            h.register_hook(hook)
        y = sin(h) if by_class else h * 3.0
        if late_hook:
            h.register_hook(hook)
        ref, key = weakref.ref(h), h.id
        assert gw.global_cache_map[key] is y.nodes[0].tensor
        assert dict(gw.global_cache_map) == {key: y.nodes[0].tensor}
        del h, hook
        gc.collect()
        # the graph still runs the hook, and so keeps what it holds
        assert ref() is not None and gw.global_cache_map.get(key) is y.nodes[0].tensor
        if backward:
            gw.backprop(VUzedud(core([1.0, 1.0])), y)
            assert calls == [key]
        del y
        gc.collect()
        assert ref() is None and key not in gw.global_cache_map

    step(backward=False)
    assert calls == [] and x.grad is None
    step(backward=True)
    np.testing.assert_allclose(arr(x.grad), 2 * np.cos([2.0, 4.0]) if by_class else [6.0, 6.0])


def test_cache_reads_give_the_placeholder_an_activation_keeps():
    x = tensor([1.0, 2.0])
    h = x * 2.0
    ph = (h * 3.0).nodes[0].tensor
    m, k = gw.global_cache_map, h.id
    assert m[k] is ph and m.get(k) is ph and m.get(-1, "none") == "none"
    assert m.values() == [ph] and m.items() == [(k, ph)] and list(m) == [k]
    assert m == {k: ph} and m.copy() == {k: ph} and repr(ph) in repr(m)
    assert m.setdefault(k) is ph and m.pop(k) is ph and k not in m
    # the activation's next use puts it back: one vertex per activation
    assert (h * 1.0).nodes[0].tensor is ph and m.popitem() == (k, ph)


# ---------------------------------------------------------------------------
# nodes and placeholders built by the tensor functions


def _op_chain():
    """x (leaf), y = x * 2, z = y * 3: z's node holds y's placeholder."""
    x = tensor([1.0, 2.0])
    y = x * 2.0
    return x, y, y * 3.0


def test_op_nodes_and_placeholders_match_the_classes():
    x, y, z = _op_chain()
    ny, nz = y.nodes[0], z.nodes[0]
    assert type(ny) is gw.AutoGradNode and ny.tensor is x and ny.if_not_dummy is True
    ph = nz.tensor
    assert type(ph) is gw.DummyTensor and gw.global_cache_map[y.id] is ph
    by_class = gw.DummyTensor(y.id, y)
    # the shape and stride come into being as lists at their first read
    unread = [k for k in vars(by_class) if k not in ("shape", "stride")]
    assert list(vars(ph)) == unread
    for k in ("id", "device", "_hook_function", "requires_grad", "shape", "stride", "grad",
              "data", "_post_accumulate_grad_hooks", "output_idx"):
        assert getattr(ph, k) == getattr(by_class, k), k
    assert list(vars(ph)) == unread + ["shape", "stride"]
    assert type(ph.shape) is list and type(ph.stride) is list
    assert ph.nodes is y.nodes and int(ph.dtype) == int(y.dtype)
    assert ph.shape is not y.shape and ph.stride is not y.stride
    direct = gw.AutoGradNode(y, nz.df, 1, "mul")
    assert list(vars(nz)) == list(vars(direct))
    assert [getattr(nz, k) for k in ("id", "if_not_dummy", "name", "device", "output_nr",
                                     "outputs_grads", "expect_nr", "ready_grad_nr")] == \
        [y.id, False, "mul", 0, 0, [None], 1, 0]
    assert nz.outputs_grads is not ny.outputs_grads


def _replace(monkeypatch, what, calls):
    if what == "node_init":
        orig = gw.AutoGradNode.__init__

        def init(self, *a, **k):
            calls.append(what)
            orig(self, *a, **k)
        monkeypatch.setattr(gw.AutoGradNode, "__init__", init)
    elif what == "placeholder_init":
        orig = gw.DummyTensor.__init__

        def init(self, *a):
            calls.append(what)
            orig(self, *a)
        monkeypatch.setattr(gw.DummyTensor, "__init__", init)
    elif what == "placeholder_class":
        class Other(gw.DummyTensor):
            def __init__(self, *a):
                calls.append(what)
                super().__init__(*a)
        monkeypatch.setattr(gw, "DummyTensor", Other)
    else:
        orig = getattr(gw, what)

        def wrapper(*a):
            calls.append(what)
            return orig(*a)
        monkeypatch.setattr(gw, what, wrapper)


@pytest.mark.parametrize("what", ["node_init", "placeholder_init", "placeholder_class",
                                  "create_fake_tensor", "get_use_vuzedud_graphnode",
                                  "set_global_cache_map"])
def test_op_nodes_use_replaced_pieces(monkeypatch, what):
    calls = []
    _replace(monkeypatch, what, calls)
    x, y, z = _op_chain()
    assert what in calls
    assert isinstance(z.nodes[0].tensor, gw.DummyTensor)
    z.backward(VUzedud(core([1.0, 1.0])))
    assert arr(x.grad) == pytest.approx([6.0, 6.0])


def test_results_follow_a_replaced_slot(monkeypatch):
    from viravev import tensor as T
    seen = []
    slot = T.VUzedud.__dict__["name"]

    def put(self, v):
        seen.append(v)
        slot.__set__(self, v)
    x = tensor([1.0])
    monkeypatch.setattr(T.VUzedud, "name", property(slot.__get__, put))
    y = x * 2.0
    assert seen == [""] and y.name == ""
    monkeypatch.undo()
    seen.clear()
    y = x * 2.0
    assert seen == [] and y.name == ""


def test_shallow_copy_copies_every_slot_and_follows_a_replaced_one(monkeypatch):
    # the compiled copy of the class itself, and the method's own for a
    # layout that changed
    import copy
    from viravev import tensor as T
    x = tensor([1.0, 2.0, 3.0])
    x.requires_grad = True
    view = (x * 2.0)[1:]
    view.name = "v"
    for t in (x, view):
        c = copy.copy(t)
        for name in T.VUzedud.__slots__:
            if name != "__weakref__" and hasattr(t, name):
                assert getattr(c, name) is getattr(t, name), name
    slot = T.VUzedud.__dict__["name"]
    seen = []

    def put(self, v):
        seen.append(v)
        slot.__set__(self, v)
    monkeypatch.setattr(T.VUzedud, "name", property(slot.__get__, put))
    c = copy.copy(view)
    assert seen == ["v"] and c.name == "v" and c._view_base is view._view_base


def test_deep_copied_activation_is_its_own_tensor():
    import copy
    x = tensor([1.0, 2.0])
    y = x * 2.0
    z = y * 3.0
    c = copy.deepcopy(y)
    assert arr(c) == pytest.approx([2.0, 4.0])
    key = y.id
    del y
    # z's node still holds the placeholder; the entry goes with the activation
    assert key not in gw.global_cache_map and isinstance(z.nodes[0].tensor, gw.DummyTensor)
    n = gw.AutoGradNode(c, None)
    del c
    assert n.tensor is not None and len(gw.global_cache_map) == 0


def test_entries_of_two_ids_for_one_activation_both_dropped():
    t = activation()
    gw.create_fake_tensor(t.id, False, t)
    gw.create_fake_tensor(-7, False, t)
    assert set(gw.global_cache_map) == {t.id, -7}
    del t
    assert len(gw.global_cache_map) == 0


@pytest.mark.parametrize("first", ["a", "b"])
def test_hooks_together_run_once_per_pass_with_every_leaf(monkeypatch, first):
    # The data-parallel reduction's hooks name a function that takes every
    # hooked leaf of the pass at once, whatever order the pass reached them
    # in; other hooks still run per leaf.
    monkeypatch.setattr(config, "_is_dist_init", True)
    seen, groups = [], []

    def grouped(leaf):
        raise AssertionError("a hook with `together` ran per leaf")

    grouped.together = lambda leaves: groups.append(sorted(leaf.name for leaf in leaves))
    a, b = tensor([1.0, 2.0]), tensor([3.0])
    for leaf, name in ((a, "a"), (b, "b")):
        leaf.name = name
        leaf._post_accumulate_grad_hooks = {"plain": lambda p: seen.append(p.name), "dp": grouped}
    ta, tb = (a * 2.0).sum(), (b * 3.0).sum()
    (ta + tb if first == "a" else tb + ta).backward()
    assert sorted(seen) == ["a", "b"] and groups == [["a", "b"]]
    np.testing.assert_array_equal(arr(a.grad), [2.0, 2.0])
