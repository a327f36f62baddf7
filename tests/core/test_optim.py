"""The optimizer step functions of _core.korvi against torch.optim: five steps
from zero state, the parameter and every state tensor compared; the refusals
that leave every tensor untouched; and what the bindings accept."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

# Hyper-parameters exact in single precision (the bindings pass floats as
# float32), so float64 runs can be compared tightly with torch's doubles.
LR = 2.0**-6
B1, B2 = 0.875, 0.984375
EPS = 2.0**-20
WD = 0.25
# Gradient scales per step: growing and shrinking, so amsgrad's running maximum
# and Adamax's infinity norm keep an old value at some steps.
SCALES = [1.0, 3.0, 0.1, 2.0, 0.05]
SHAPE = (37, 53)  # several kernel blocks and a ragged tail


# name: (torch optimizer factory, our call, state names -> torch state keys)
CASES = {
    "adam": (
        lambda p: torch.optim.Adam([p], lr=LR, betas=(B1, B2), eps=EPS, foreach=False),
        lambda k, p, g, t, s: k.Adamstep(p, g, LR, B1, B2, EPS, t, s["mT"], s["vT"], None, False),
        {"mT": "exp_avg", "vT": "exp_avg_sq"},
    ),
    "adam_amsgrad": (
        lambda p: torch.optim.Adam([p], lr=LR, betas=(B1, B2), eps=EPS, amsgrad=True, foreach=False),
        lambda k, p, g, t, s: k.Adamstep(p, g, LR, B1, B2, EPS, t, s["mT"], s["vT"], s["maxvcap"], True),
        {"mT": "exp_avg", "vT": "exp_avg_sq", "maxvcap": "max_exp_avg_sq"},
    ),
    "adamw": (
        lambda p: torch.optim.AdamW([p], lr=LR, betas=(B1, B2), eps=EPS, weight_decay=WD, foreach=False),
        lambda k, p, g, t, s: k.AdamWstep(p, g, LR, B1, B2, EPS, WD, t, s["mT"], s["vT"], None, False),
        {"mT": "exp_avg", "vT": "exp_avg_sq"},
    ),
    "adamw_amsgrad": (
        lambda p: torch.optim.AdamW(
            [p], lr=LR, betas=(B1, B2), eps=EPS, weight_decay=WD, amsgrad=True, foreach=False
        ),
        lambda k, p, g, t, s: k.AdamWstep(p, g, LR, B1, B2, EPS, WD, t, s["mT"], s["vT"], s["maxvcap"], True),
        {"mT": "exp_avg", "vT": "exp_avg_sq", "maxvcap": "max_exp_avg_sq"},
    ),
    "sgd": (
        lambda p: torch.optim.SGD([p], lr=0.125, foreach=False),
        lambda k, p, g, t, s: k.SGDstep(p, g, 0.125, None, 0.0, False),
        {},
    ),
    "sgd_momentum": (
        lambda p: torch.optim.SGD([p], lr=0.125, momentum=0.875, foreach=False),
        lambda k, p, g, t, s: k.SGDstep(p, g, 0.125, s["mT"], 0.875, False),
        {"mT": "momentum_buffer"},
    ),
    "sgd_nesterov": (
        lambda p: torch.optim.SGD([p], lr=0.125, momentum=0.875, nesterov=True, foreach=False),
        lambda k, p, g, t, s: k.SGDstep(p, g, 0.125, s["mT"], 0.875, True),
        {"mT": "momentum_buffer"},
    ),
    "adadelta": (
        lambda p: torch.optim.Adadelta([p], lr=1.0, rho=B1, eps=EPS, foreach=False),
        lambda k, p, g, t, s: k.AdamDeltaStep(p, g, 1.0, B1, EPS, s["mT"], s["aT"]),
        {"mT": "square_avg", "aT": "acc_delta"},
    ),
    "adagrad": (
        lambda p: torch.optim.Adagrad([p], lr=0.125, eps=EPS, foreach=False),
        lambda k, p, g, t, s: k.AdamGradStep(p, g, 0.125, EPS, s["mT"]),
        {"mT": "sum"},
    ),
    "adamax": (
        lambda p: torch.optim.Adamax([p], lr=2.0**-5, betas=(B1, B2), eps=EPS, foreach=False),
        lambda k, p, g, t, s: k.AdamMaxStep(p, g, 2.0**-5, B1, B2, EPS, t, s["mT"], s["vT"]),
        {"mT": "exp_avg", "vT": "exp_inf"},
    ),
    "rmsprop": (
        lambda p: torch.optim.RMSprop([p], lr=LR, alpha=B2, eps=EPS, foreach=False),
        lambda k, p, g, t, s: k.RmsPropStep(p, g, LR, B2, EPS, s["mT"]),
        {"mT": "square_avg"},
    ),
}

TOL = {np.float32: dict(rtol=2e-5, atol=1e-6), np.float64: dict(rtol=1e-12, atol=1e-14)}


def run_both(core, name, dtype, shape=SHAPE, layout="contiguous"):
    """Five steps of torch and of our kernel from the same start; returns the
    torch state and ours as numpy arrays."""
    make_opt, our_step, state_keys = CASES[name]
    rng = np.random.default_rng(7)
    p0 = rng.standard_normal(shape).astype(dtype)
    grads = [(s * rng.standard_normal(shape)).astype(dtype) for s in SCALES]

    tp = torch.nn.Parameter(torch.from_numpy(p0.copy()))
    opt = make_opt(tp)
    for g in grads:
        tp.grad = torch.from_numpy(g.copy())
        opt.step()

    if layout == "contiguous":
        def tensor(a):
            return core.Tensor(np.ascontiguousarray(a))

        read = np.asarray
    else:
        # Transposed views: the kernel works on copies and writes them back.
        def tensor(a):
            return core.Tensor(np.ascontiguousarray(a.T)).transpose()

        read = np.asarray

    param = tensor(p0)
    state = {k: tensor(np.zeros(shape, dtype)) for k in state_keys}
    k = core.korvi
    for t, g in enumerate(grads, start=1):
        our_step(k, param, tensor(g), t, state)
    expected = {"param": tp.detach().numpy()}
    expected.update({k: opt.state[tp][key].numpy() for k, key in state_keys.items()})
    got = {"param": read(param)}
    got.update({k: read(v) for k, v in state.items()})
    return expected, got


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name", list(CASES))
def test_five_steps_match_torch(core, name, dtype):
    expected, got = run_both(core, name, dtype)
    assert set(got) == set(expected)
    for key in expected:
        assert got[key].dtype == dtype
        np.testing.assert_allclose(got[key], expected[key], err_msg=key, **TOL[dtype])


@pytest.mark.parametrize(
    "name, dtype, shape, layout",
    [
        # Above the threading grain: the work is split across threads.
        ("adam_amsgrad", np.float32, (70_001,), "contiguous"),
        ("adamax", np.float64, (70_001,), "contiguous"),
        ("adamw", np.float32, SHAPE, "transposed"),
        ("adadelta", np.float64, SHAPE, "transposed"),
        ("sgd_nesterov", np.float32, (1,), "contiguous"),
        ("rmsprop", np.float64, (0, 3), "contiguous"),
    ],
)
def test_sizes_and_layouts_match_torch(core, name, dtype, shape, layout):
    expected, got = run_both(core, name, dtype, shape, layout)
    for key in expected:
        np.testing.assert_allclose(got[key], expected[key], err_msg=key, **TOL[dtype])


def test_strided_view_updates_its_base(core):
    base = core.Tensor(np.zeros((4, 6)))
    view = base.transpose()
    grad = core.Tensor(np.ones((6, 4)))
    core.korvi.SGDstep(view, grad, 0.5, None, 0.0, False)
    np.testing.assert_array_equal(np.asarray(base), np.full((4, 6), -0.5))


# ---- refusals --------------------------------------------------------------


def tensors(core, dtype=np.float32, shape=(3, 4)):
    return [core.Tensor(np.full(shape, v, dtype)) for v in (1.0, 0.5, 0.25, 0.125, 2.0)]


def snapshot(ts):
    return [None if t is None else np.asarray(t).copy() for t in ts]




@pytest.mark.parametrize(
    "call, extra, match",
    [
        # A step count below 1 makes the bias corrections divide by zero.
        (lambda k, ts, x: k.Adamstep(*ts[:2], LR, B1, B2, EPS, 0, ts[2], ts[3], None, False), None,
         "step count t must be at least 1, got 0"),
        (lambda k, ts, x: k.AdamWstep(*ts[:2], LR, B1, B2, EPS, WD, -3, ts[2], ts[3], ts[4], True), None,
         "got -3"),
        (lambda k, ts, x: k.AdamMaxStep(*ts[:2], LR, B1, B2, EPS, 0, ts[2], ts[3]), None, "at least 1"),
        # Missing state.
        (lambda k, ts, x: k.Adamstep(*ts[:2], LR, B1, B2, EPS, 1, None, ts[3], None, False), None,
         "mT is missing"),
        (lambda k, ts, x: k.AdamWstep(*ts[:2], LR, B1, B2, EPS, WD, 1, ts[2], None, None, False), None,
         "vT is missing"),
        (lambda k, ts, x: k.Adamstep(*ts[:2], LR, B1, B2, EPS, 1, ts[2], ts[3], None, True), None,
         "maxvcap is missing"),
        (lambda k, ts, x: k.SGDstep(*ts[:2], LR, None, 0.5, False), None, "mT is missing"),
        (lambda k, ts, x: k.AdamDeltaStep(*ts[:2], LR, B1, EPS, ts[2], None), None, "aT is missing"),
        (lambda k, ts, x: k.RmsPropStep(None, ts[1], LR, B1, EPS, ts[2]), None, "param is missing"),
        (lambda k, ts, x: k.AdamGradStep(ts[0], None, LR, EPS, ts[2]), None, "grad is missing"),
        # Wrongly shaped state or gradient.
        (lambda k, ts, x: k.Adamstep(*ts[:2], LR, B1, B2, EPS, 1, x, ts[3], None, False),
         ("f32", (4, 3)), r"mT has shape \[4, 3\] but params has shape \[3, 4\]"),
        (lambda k, ts, x: k.AdamMaxStep(ts[0], x, LR, B1, B2, EPS, 1, ts[2], ts[3]),
         ("f32", (12,)), "grad has shape"),
        (lambda k, ts, x: k.AdamWstep(*ts[:2], LR, B1, B2, EPS, WD, 2, ts[2], ts[3], x, True),
         ("f32", (3, 1)), "maxvcap has shape"),
        # Dtypes: parameter not float32/float64, or state of another dtype.
        (lambda k, ts, x: k.SGDstep(x, x, LR, None, 0.0, False), ("i64", (3, 4)),
         "param has dtype int64; optimizer steps take float32 or float64"),
        (lambda k, ts, x: k.AdamGradStep(x, x, LR, EPS, x), ("bf16", (3, 4)), "bfloat16; optimizer steps take float32 or float64"),
        (lambda k, ts, x: k.RmsPropStep(*ts[:2], LR, B1, EPS, x), ("f64", (3, 4)),
         "mT has dtype float64 but param has dtype float32"),
        # State that cannot be updated in place element by element.
        (lambda k, ts, x: k.Adamstep(*ts[:2], LR, B1, B2, EPS, 1, ts[2], ts[2], None, False), None,
         "vT and mT are the same memory|mT and vT are the same memory"),
        (lambda k, ts, x: k.SGDstep(x.as_strided([3, 4], [0, 1]), ts[1], LR, None, 0.0, False),
         ("f32", (4,)), "share memory"),
    ],
)
def test_refusals_write_nothing(core, call, extra, match):
    ts = tensors(core)
    x = None
    if extra is not None:
        kind, shape = extra
        if kind == "bf16":
            x = core.Tensor(np.zeros(shape, np.float32)).toDtype(10, True)  # bfloat16
        else:
            x = core.Tensor(np.zeros(shape, {"f32": np.float32, "f64": np.float64, "i64": np.int64}[kind]))
    before = snapshot(ts + [x])
    with pytest.raises(ValueError, match=match):
        call(core.korvi, ts, x)
    for b, a in zip(before, snapshot(ts + [x])):
        if b is not None:
            np.testing.assert_array_equal(a, b)


# ---- what the bindings accept ----------------------------------------------


def test_keywords_and_conversions(core):
    k = core.korvi
    p, g, m, v, _ = tensors(core)
    # "espilon" is the keyword of the four later steps; "epsilon" is refused.
    with pytest.raises(TypeError):
        k.AdamMaxStep(param=p, grad=g, lr=LR, beta1=B1, beta2=B2, epsilon=EPS, t=1, mT=m, vT=v)
    k.AdamMaxStep(param=p, grad=g, lr=LR, beta1=B1, beta2=B2, espilon=EPS, t=1, mT=m, vT=v)
    k.AdamMaxStep(p, g, LR, B1, B2, EPS, 2, m, v)
    k.Adamstep(params=p, grad=g, lr=1, beta1=B1, beta2=B2, epsilon=EPS, t=1, mT=m, vT=v, maxvcap=None,
               if_amsgrad=None)
    with pytest.raises(TypeError):
        k.Adamstep(p, g, LR, B1, B2, EPS, 1.0, m, v, None, False)
    with pytest.raises(TypeError):
        k.AdamWstep(param=p, grad=g, lr=LR, beta1=B1, beta2=B2, epsilon=EPS, weight_decay=0.0, t=1,
                    mT=m, vT=v, maxvcap=None, if_amsgrad=False)
    k.RmsPropStep(param=p, grad=g, lr=LR, beta=B2, espilon=EPS, mT=m)
    k.AdamGradStep(param=p, grad=g, lr=LR, espilon=EPS, mT=m)
    k.AdamDeltaStep(param=p, grad=g, lr=LR, beta=B1, espilon=EPS, mT=m, aT=v)
    k.SGDstep(param=p, grad=g, lr=LR, mT=m, momentum=0.5, nesterov=True)


def test_docstrings(core):
    k = core.korvi
    assert k.AdamWstep.__doc__.endswith(") -> None\n\n \n")
    assert k.Adamstep.__doc__.endswith(") -> None\n\n \n")
    for name in ("SGDstep", "AdamDeltaStep", "AdamGradStep", "AdamMaxStep", "RmsPropStep"):
        doc = getattr(k, name).__doc__
        tail = doc.split("\n\n", 1)[1]
        marker, text = tail.split(" ", 1)
        assert len(marker) == 4 and marker.endswith(":")
        assert text == f"korvi::{name}(class Tensor*), List<float>,...\n"
