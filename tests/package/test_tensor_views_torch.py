"""Writes through views against torch. A view the package makes (a basic
subscript, reshape/view, flatten, squeeze, unsqueeze) is written on its
base as torch writes it: the base's history takes the write, and a view
read after its base was written (through the base or another view) reads
a history that agrees with its values. Random programs over chains of
views run in both libraries; each gives torch's values, gradients and
hook calls, or is refused where torch refuses. Then one case per view kind
with a write into the view and one into the base, and the writes a tensor
opted out of (no_grad, detach)."""
import numpy as np
import pytest

from viravev import config, tensor
from viravev.tensor import VUzedud

torch = pytest.importorskip("torch")


def _np(x):
    if x is None:
        return None
    if isinstance(x, VUzedud):
        x = x.data
    if isinstance(x, torch.Tensor):
        return x.detach().numpy().copy()
    return np.array(np.asarray(x))


class _Ours:
    name = "ours"

    @staticmethod
    def leaf(a):
        return VUzedud(np.array(a, dtype=np.float64), requires_grad=True)

    @staticmethod
    def const(a):
        return VUzedud(np.array(a, dtype=np.float64))

    no_grad = staticmethod(config.no_grad)

    @staticmethod
    def view(t, kind, arg):
        if kind == "index":
            return t[arg]
        if kind == "reshape":
            return t.reshape(arg)
        if kind == "view":
            return t.view(arg)
        if kind == "flatten":
            return tensor.flatten(t, *arg)
        if kind == "squeeze":
            return tensor.squeeze(t, arg)
        return tensor.unsqueeze(t, arg)

    @staticmethod
    def sum(t):
        return tensor.sums(t)

    @staticmethod
    def hook(t, name, rec):
        return t.register_hook(lambda ph: rec.__setitem__(name, _np(ph.grad)))

    @staticmethod
    def requires_grad(t):
        return bool(t.requires_grad)

    @staticmethod
    def touch(t):
        pass


class _Torch:
    name = "torch"

    @staticmethod
    def leaf(a):
        return torch.tensor(np.array(a, dtype=np.float64), requires_grad=True)

    @staticmethod
    def const(a):
        return torch.tensor(np.array(a, dtype=np.float64))

    no_grad = staticmethod(torch.no_grad)

    @staticmethod
    def view(t, kind, arg):
        if kind == "index":
            return t[arg]
        if kind == "reshape":
            return t.reshape(arg)
        if kind == "view":
            return t.view(arg)
        if kind == "flatten":
            return t.flatten(*arg)
        if kind == "squeeze":
            return t.squeeze() if arg is None else t.squeeze(arg)
        return t.unsqueeze(arg)

    @staticmethod
    def sum(t):
        return torch.sum(t)

    @staticmethod
    def hook(t, name, rec):
        # (torch 2.13 crashes registering a hook on a view whose history it
        # has not read again yet: read first)
        t.grad_fn
        return t.register_hook(lambda g: rec.__setitem__(name, _np(g)))

    @staticmethod
    def requires_grad(t):
        return bool(t.requires_grad)

    @staticmethod
    def touch(t):
        # torch reads a view's history again lazily, and its in-place check
        # looks before that: a view whose base took a history since it was
        # made is taken for a leaf that requires grad ("a leaf Variable ...")
        # unless something read its grad_fn first. Reading it is what any
        # other use of the view does.
        t.grad_fn


# ---------------------------------------------------------------------------
# A program is a list of steps over named tensors, generated against torch
# (whose tensors give the shapes the next step draws from) and then run as
# it is in both libraries.


def _basic_index(rng, shape):
    """A basic subscript of `shape` (ints, slices with a step of 1 or 2,
    None, Ellipsis) that selects at least one element."""
    nd = len(shape)

    def item(n):
        r = rng.random()
        if r < 0.45:
            return int(rng.integers(-n, n))
        if r < 0.9:
            a = int(rng.integers(0, n))
            b = int(rng.integers(a + 1, n + 1))
            return slice(a, b, 2) if rng.random() < 0.25 else slice(a, b)
        return slice(None)

    def items_for(dims):
        out = []
        for d in dims:
            out.append(item(shape[d]))
            if rng.random() < 0.1:
                out.append(None)
        return out

    if nd >= 2 and rng.random() < 0.15:
        lead = int(rng.integers(0, nd))
        trail = int(rng.integers(0, nd - lead + 1))
        return tuple(items_for(range(lead)) + [Ellipsis] + items_for(range(nd - trail, nd)))
    items = items_for(range(int(rng.integers(1, nd + 1)))) if nd else []
    if not items:
        return Ellipsis
    return items[0] if len(items) == 1 and rng.random() < 0.5 else tuple(items)


def _write_index(rng, shape):
    """A subscript to write at: mostly basic, sometimes a list or a mask."""
    if shape and rng.random() < 0.15:
        n = shape[0]
        if rng.random() < 0.5:
            return sorted(set(int(i) for i in rng.integers(0, n, size=2)))
        mask = rng.random(n) < 0.5
        mask[int(rng.integers(0, n))] = True
        return mask
    if not shape:
        return Ellipsis
    return _basic_index(rng, shape)


def _view_step(rng, t):
    """A view of the torch tensor `t`: (kind, argument)."""
    shape = tuple(t.shape)
    nd = len(shape)
    kinds = ["index", "index", "reshape", "flatten", "unsqueeze"]
    if nd >= 2:
        kinds.append("squeeze")
    if t.is_contiguous():
        kinds.append("view")
    if nd == 0:
        kinds = ["reshape", "unsqueeze"]
    kind = kinds[int(rng.integers(0, len(kinds)))]
    if kind == "index":
        return kind, _basic_index(rng, shape)
    if kind in ("reshape", "view"):
        n = int(np.prod(shape))
        options = [[n], [-1], [1, n], [n, 1]]
        options += [[d, n // d] for d in range(2, n) if n % d == 0 and n // d > 1]
        return kind, options[int(rng.integers(0, len(options)))]
    if kind == "flatten":
        a = int(rng.integers(0, nd))
        return kind, (a, int(rng.integers(a, nd)))
    if kind == "squeeze":
        ones = [d for d, s in enumerate(shape) if s == 1]
        if ones and rng.random() < 0.6:
            return kind, ones[int(rng.integers(0, len(ones)))]
        return kind, None
    return kind, int(rng.integers(-nd - 1, nd + 1))


def _value(rng, sel_shape):
    r = rng.random()
    if r < 0.3:
        return ("num", float(np.round(rng.standard_normal(), 3)))
    shape = sel_shape
    if shape and rng.random() < 0.3:
        shape = shape[-1:]          # broadcast along the leading axes
    a = np.round(rng.standard_normal(shape), 3)
    if r < 0.5:
        return ("const", a)
    if r < 0.8:
        return ("leaf", a)
    return ("act", a)               # an activation: a leaf times 2


def generate(seed):
    """A program, drawn against torch's run of its steps so far."""
    rng = np.random.default_rng(seed)
    shapes = [(2, 3, 4), (4, 6), (3, 1, 4)]
    shape = shapes[int(rng.integers(0, len(shapes)))]
    x0 = np.round(rng.standard_normal(shape), 3)
    r = rng.random()
    base_kind = "act" if r < 0.75 else ("const" if r < 0.95 else "leaf")
    steps = [("base", base_kind, x0)]
    env, state = {}, {}
    _run_step(_Torch, env, steps[0], state)
    views = ["h"]
    depth = {"h": 0}
    hooked = set()
    for _ in range(int(rng.integers(3, 9))):
        pick = views[int(rng.integers(0, len(views)))]
        t = env[pick]
        r = rng.random()
        if r < 0.3 and depth[pick] < 3:
            kind, arg = _view_step(rng, t)
            name = f"v{len(depth)}"
            step = ("view", name, pick, kind, arg)
            depth[name] = depth[pick] + 1
            views.append(name)
        elif r < 0.55:
            index = _write_index(rng, tuple(t.shape))
            sel = tuple(t.detach()[index].shape)
            step = ("set", pick, index, _value(rng, sel), bool(rng.random() < 0.15))
        elif r < 0.65:
            op = ["+=", "-=", "*="][int(rng.integers(0, 3))]
            step = ("iop", pick, op, _value(rng, tuple(t.shape)), bool(rng.random() < 0.15))
        elif r < 0.72:
            index = _write_index(rng, tuple(t.shape))
            step = ("detach_set", pick, index, float(np.round(rng.standard_normal(), 3)))
        elif r < 0.88:
            step = ("read", pick, np.round(rng.standard_normal(tuple(t.shape)), 3))
        elif t.grad_fn is not None and id(t) not in hooked:
            # one hook per tensor (torch keeps every hook registered, this
            # package the last one), and none on a leaf (this package's leaf
            # hook sees the gradient summed over the passes)
            hooked.add(id(t))
            step = ("hook", pick)
        else:
            continue
        steps.append(step)
        try:
            _run_step(_Torch, env, step, state)
        except RuntimeError:
            return steps            # torch refuses here: the program ends
    finals = [n for n in views if rng.random() < 0.6] or ["h"]
    steps.append(("loss", finals, int(rng.integers(0, 1 << 30))))
    steps.append(("backward", bool(rng.random() < 0.5)))
    return steps


def _make_value(L, value_plan, leaves):
    kind = value_plan[0]
    if kind == "num":
        return value_plan[1]
    if kind == "const":
        return L.const(value_plan[1])
    w = L.leaf(value_plan[1])
    leaves.append(w)
    return w if kind == "leaf" else w * 2.0


def _run_step(L, env, step, state):
    op = step[0]
    if op == "base":
        kind, x0 = step[1], step[2]
        if kind == "leaf":
            env["x"] = env["h"] = L.leaf(x0)
        elif kind == "const":
            env["x"] = L.leaf(x0)
            env["h"] = L.const(x0)
        else:
            env["x"] = L.leaf(x0)
            env["h"] = env["x"] * 1.5
        return
    leaves = state.setdefault("leaves", [])
    reads = state.setdefault("reads", [])
    rec = state.setdefault("hooks", {})
    if op == "view":
        _, name, src, kind, arg = step
        env[name] = L.view(env[src], kind, arg)
    elif op == "set":
        _, name, index, value_plan, nograd = step
        value = _make_value(L, value_plan, leaves)
        L.touch(env[name])
        if nograd:
            with L.no_grad():
                env[name][index] = value
        else:
            env[name][index] = value
    elif op == "iop":
        _, name, kind, value_plan, nograd = step
        value = _make_value(L, value_plan, leaves)
        t = env[name]
        L.touch(t)
        with L.no_grad() if nograd else _nothing():
            if kind == "+=":
                t += value
            elif kind == "-=":
                t -= value
            else:
                t *= value
    elif op == "detach_set":
        _, name, index, number = step
        env[name].detach()[index] = number
    elif op == "read":
        _, name, w = step
        reads.append(L.sum(env[name] * L.const(w)))
    elif op == "hook":
        name = step[1]
        state["hook_count"] = state.get("hook_count", 0) + 1
        L.hook(env[name], f"{name}@{state['hook_count']}", rec)
    elif op == "loss":
        finals, seed = step[1], step[2]
        r = np.random.default_rng(seed)
        terms = list(reads)
        for n in finals:
            t = env[n]
            terms.append(L.sum(t * L.const(np.round(r.standard_normal(tuple(t.shape)), 3))))
        loss = terms[0]
        for term in terms[1:]:
            loss = loss + term
        state["loss"] = loss
        state["terms"] = terms
    elif op == "backward":
        retain = step[1]
        state["requires_grad"] = {n: L.requires_grad(t) for n, t in env.items()}
        loss = state["loss"]
        if not L.requires_grad(loss):
            state["passes"] = []
            return
        passes = []
        rec.clear()
        loss.backward(retain_graph=retain)
        passes.append(_grads(env, leaves, rec))
        if retain:
            rec.clear()
            (loss * 2.0).backward()
            passes.append(_grads(env, leaves, rec))
        state["passes"] = passes


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def _grads(env, leaves, rec):
    return ([_np(env["x"].grad)] + [_np(w.grad) for w in leaves], dict(rec))


def run(L, steps):
    """(refusal or None, state, tensors by name)."""
    env, state = {}, {}
    for step in steps:
        try:
            _run_step(L, env, step, state)
        except RuntimeError as e:
            return str(e), state, env
    return None, state, env


def _compare(steps, seed):
    t_out, t_state, t_env = run(_Torch, steps)
    o_out, o_state, env = run(_Ours, steps)
    if t_out is not None:
        assert o_out is not None, f"seed {seed}: torch refused ({t_out}), ours computed"
        return "refused"
    assert o_out is None, f"seed {seed}: ours refused where torch computes: {o_out}"
    for n in t_env:
        np.testing.assert_allclose(_np(env[n]), _np(t_env[n]), rtol=1e-12, atol=1e-12,
                                   err_msg=f"seed {seed}: values of {n}")
    for a, b in zip(o_state["terms"], t_state["terms"]):
        np.testing.assert_allclose(_np(a), _np(b), rtol=1e-10, atol=1e-10,
                                   err_msg=f"seed {seed}: a read")
    assert o_state["requires_grad"] == t_state["requires_grad"], f"seed {seed}: requires_grad"
    assert len(o_state["passes"]) == len(t_state["passes"])
    for k, ((og, oh), (tg, th)) in enumerate(zip(o_state["passes"], t_state["passes"])):
        for i, (a, b) in enumerate(zip(og, tg)):
            if b is None:
                assert a is None or not np.any(a), f"seed {seed}: pass {k}, leaf {i}"
            else:
                assert a is not None, f"seed {seed}: pass {k}, leaf {i} has no gradient"
                np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-10,
                                           err_msg=f"seed {seed}: pass {k}, leaf {i}")
        assert oh.keys() == th.keys(), f"seed {seed}: pass {k}: hooks called {oh.keys()} {th.keys()}"
        for name in th:
            np.testing.assert_allclose(oh[name], th[name], rtol=1e-10, atol=1e-10,
                                       err_msg=f"seed {seed}: pass {k}, hook {name}")
    return "computed"


@pytest.mark.parametrize("block", range(6))
def test_random_programs_over_views_match_torch(block):
    outcomes = {"computed": 0, "refused": 0}
    for seed in range(block * 50, block * 50 + 50):
        steps = generate(seed)
        outcomes[_compare(steps, seed)] += 1
    # most programs compute; the refusals are torch's (a view of a leaf)
    assert outcomes["computed"] > 30


# ---------------------------------------------------------------------------
# Each view kind, written through the view and through its base.

VIEW_KINDS = {
    "int subscript": lambda L, t: t[1],
    "slice subscript": lambda L, t: t[:, 1:],
    "stepped slice, None": lambda L, t: t[0, None, ::2],
    "reshape": lambda L, t: t.reshape([3, 2]),
    "view": lambda L, t: t.view([6]),
    "flatten": lambda L, t: L.view(t, "flatten", (0, 1)),
    "squeeze": lambda L, t: L.view(L.view(t, "unsqueeze", 1), "squeeze", 1),
    "unsqueeze": lambda L, t: L.view(t, "unsqueeze", 0),
    "view of a view": lambda L, t: t.reshape([3, 2])[1:],
    "three deep": lambda L, t: L.view(t.reshape([6])[2:], "unsqueeze", 1)[1],
}


def _view_then_writes(L, make, into_view_first):
    x = L.leaf(np.arange(6.0).reshape(2, 3) * 0.5 - 1.0)
    a = L.leaf(np.array(0.75))
    b = L.leaf(np.array(-1.5))
    h = x * 2.0
    v = make(L, h)
    early = L.sum(v * L.const(np.linspace(-1.0, 1.0, int(np.prod(v.shape))).reshape(v.shape)))
    L.touch(v)
    if into_view_first:
        v[...] = v * 0.5 + a         # a write into the view, its old values read
        h[0, 1] = b                  # then one into the base
    else:
        h[0, 1] = b
        L.touch(v)
        v[...] = v * 0.5 + a
    w_h = L.const(np.arange(6.0).reshape(2, 3) + 1.0)
    w_v = L.const(np.linspace(2.0, -2.0, int(np.prod(v.shape))).reshape(v.shape))
    loss = early + L.sum(h * w_h) + L.sum(v * w_v)
    loss.backward()
    return [_np(h), _np(v), _np(x.grad), _np(a.grad), _np(b.grad), _np(loss)]


@pytest.mark.parametrize("into_view_first", [True, False], ids=["view_then_base", "base_then_view"])
@pytest.mark.parametrize("make", VIEW_KINDS.values(), ids=VIEW_KINDS.keys())
def test_each_view_kind_written_through_the_view_and_the_base(make, into_view_first):
    want = _view_then_writes(_Torch, make, into_view_first)
    got = _view_then_writes(_Ours, make, into_view_first)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------
# The idioms of the issue, with torch's numbers written out.

def _write_row_element(h, v):
    h[0][1] = v


def _write_through_a_row(h, v):
    row = h[0]
    row[1] = v


def _write_through_a_flat_view(h, v):
    h.reshape(-1)[1] = v


@pytest.mark.parametrize("write", [_write_row_element, _write_through_a_row,
                                   _write_through_a_flat_view])
def test_a_write_through_a_view_is_recorded_on_its_base(write):
    x = VUzedud(np.arange(6.0).reshape(2, 3), requires_grad=True)
    v = VUzedud(np.array(7.0), requires_grad=True)
    h = x * 1.0
    write(h, v)
    tensor.sums(h * VUzedud(np.arange(6.0).reshape(2, 3))).backward()
    np.testing.assert_array_equal(np.asarray(h.data).reshape(-1), [0, 7, 2, 3, 4, 5])
    np.testing.assert_array_equal(np.asarray(x.grad.data).reshape(-1), [0, 0, 2, 3, 4, 5])
    assert float(v.grad) == 1.0


def _under_no_grad(h):
    with config.no_grad():
        h[0] = 5.0


def _through_detach(h):
    h.detach()[0] = 5.0


def _through_a_detached_view(h):
    h[1:].detach()[0] = 6.0


def _view_under_no_grad(h):
    with config.no_grad():
        h.reshape([2, 2])[0, 0] = 5.0


@pytest.mark.parametrize("write", [_under_no_grad, _through_detach, _through_a_detached_view,
                                   _view_under_no_grad])
def test_a_write_the_activation_opted_out_of_keeps_its_graph(write):
    # torch: the graph stays as recorded (x.grad = W); a recorded write
    # after it takes its place in the history as usual
    W = VUzedud(np.array([0.5, -1.0, 2.0, 3.0]))
    x = VUzedud(np.array([1.0, 2.0, 3.0, 4.0]), requires_grad=True)
    h = x * 1.0
    write(h)
    tensor.sums(h * W).backward()
    np.testing.assert_array_equal(np.asarray(x.grad.data), [0.5, -1.0, 2.0, 3.0])
    x.grad = None
    h = x * 1.0
    write(h)
    v = VUzedud(np.array(2.0), requires_grad=True)
    h[1] = v
    tensor.sums(h * W).backward()
    np.testing.assert_array_equal(np.asarray(x.grad.data), [0.5, 0.0, 2.0, 3.0])
    assert float(v.grad) == -1.0


def test_a_write_the_core_made_unseen_stays_refused():
    # a write past the package (into the memory through the core) left the
    # activation's values unlike those its operation made: refused, for
    # the activation and for a view of it that reads its history again
    x = VUzedud(np.array([1.0, 2.0, 3.0, 4.0]), requires_grad=True)
    h = x * 1.0
    v = h[1:]
    h.data.select(["0"], False).fill_(9.0)
    for end in (h, v):
        with pytest.raises(RuntimeError, match="graph node 'mul' .* was written in place after"):
            tensor.sums(end * 2.0).backward()


def test_a_detached_tensor_keeps_nothing_of_the_graph_and_pickles():
    import gc
    import pickle
    import weakref

    x = VUzedud(np.array([1.0, 2.0]), requires_grad=True)
    h = x * 3.0
    d = h.detach()
    gone = weakref.ref(h)
    del h
    gc.collect()
    assert gone() is None
    np.testing.assert_array_equal(np.asarray(pickle.loads(pickle.dumps(d)).data), [3.0, 6.0])
    d[0] = 1.0                      # its source is gone: a plain write
    assert np.asarray(d.data)[0] == 1.0
