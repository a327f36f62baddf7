"""Optimizer steps and the tensors they write: every pair of a step's tensors
that shares memory (the same elements, or a part of them) is refused before
anything is written; disjoint and interleaved pieces of one buffer are
accepted and give the results of separate tensors; and every written tensor
counts as written in place for a graph that saved it."""
import itertools

import numpy as np
import pytest

LR, B1, B2, EPS, WD = 2.0**-6, 0.875, 0.984375, 2.0**-20, 0.25

# rule: (slot names in call order, the written ones, call(k, slots, t))
RULES = {
    "adam": (("params", "grad", "mT", "vT"), {"params", "mT", "vT"},
             lambda k, s: k.Adamstep(s["params"], s["grad"], LR, B1, B2, EPS, 1, s["mT"], s["vT"], None, False)),
    "adam_amsgrad": (("params", "grad", "mT", "vT", "maxvcap"), {"params", "mT", "vT", "maxvcap"},
                     lambda k, s: k.Adamstep(s["params"], s["grad"], LR, B1, B2, EPS, 1, s["mT"], s["vT"],
                                             s["maxvcap"], True)),
    "adamw_amsgrad": (("params", "grad", "mT", "vT", "maxvcap"), {"params", "mT", "vT", "maxvcap"},
                      lambda k, s: k.AdamWstep(s["params"], s["grad"], LR, B1, B2, EPS, WD, 1, s["mT"], s["vT"],
                                               s["maxvcap"], True)),
    "sgd": (("param", "grad"), {"param"}, lambda k, s: k.SGDstep(s["param"], s["grad"], LR, None, 0.0, False)),
    "sgd_momentum": (("param", "grad", "mT"), {"param", "mT"},
                     lambda k, s: k.SGDstep(s["param"], s["grad"], LR, s["mT"], 0.875, True)),
    "adadelta": (("param", "grad", "mT", "aT"), {"param", "mT", "aT"},
                 lambda k, s: k.AdamDeltaStep(s["param"], s["grad"], 1.0, B1, EPS, s["mT"], s["aT"])),
    "adagrad": (("param", "grad", "mT"), {"param", "mT"},
                lambda k, s: k.AdamGradStep(s["param"], s["grad"], LR, EPS, s["mT"])),
    "adamax": (("param", "grad", "mT", "vT"), {"param", "mT", "vT"},
               lambda k, s: k.AdamMaxStep(s["param"], s["grad"], LR, B1, B2, EPS, 1, s["mT"], s["vT"])),
    "rmsprop": (("param", "grad", "mT"), {"param", "mT"},
                lambda k, s: k.RmsPropStep(s["param"], s["grad"], LR, B2, EPS, s["mT"])),
}

N = 40  # elements per tensor


def start_values(names):
    rng = np.random.default_rng(3)
    # State values a step accepts (second moments positive).
    return {n: (rng.standard_normal(N) if n in ("params", "param", "grad") else rng.uniform(0.5, 1.0, N))
            for n in names}


def separate(core, values):
    return {n: core.Tensor(v.copy()) for n, v in values.items()}


def run(core, rule, slots):
    RULES[rule][2](core.korvi, slots)
    return {n: np.asarray(t).copy() for n, t in slots.items()}


PAIRS = [(rule, a, b, shift) for rule, (names, _, _) in RULES.items()
         for a, b in itertools.combinations(names, 2) for shift in (0, 1)]


@pytest.mark.parametrize("rule, a, b, shift", PAIRS, ids=[f"{r}-{a}-{b}-{s}" for r, a, b, s in PAIRS])
def test_tensors_sharing_memory_are_refused(core, rule, a, b, shift):
    """a and b are windows of one buffer `shift` elements apart: the same
    memory (0) or all but one element in common (1)."""
    names, written, _ = RULES[rule]
    values = start_values(names)
    slots = separate(core, values)
    base = core.Tensor(np.linspace(0.5, 1.0, N + 1))
    slots[a] = base.as_strided([N], [1], 0)
    slots[b] = base.as_strided([N], [1], shift)
    before = {n: np.asarray(t).copy() for n, t in slots.items()}
    first, second = (a, b) if a in written else (b, a)
    match = f"{first} and {second} " + ("are the same memory" if shift == 0 else "overlap in memory")
    with pytest.raises(ValueError, match=match):
        RULES[rule][2](core.korvi, slots)
    for n, t in slots.items():
        np.testing.assert_array_equal(np.asarray(t), before[n], err_msg=n)


@pytest.mark.parametrize("layout", ["halves", "interleaved"])
@pytest.mark.parametrize("rule", list(RULES))
def test_disjoint_pieces_of_one_buffer_are_accepted(core, rule, layout):
    names, _, _ = RULES[rule]
    values = start_values(names)
    expected = run(core, rule, separate(core, values))
    k = len(names)
    if layout == "halves":
        flat = np.concatenate([values[n] for n in names])
        base = core.Tensor(flat)
        views = {n: base.as_strided([N], [1], i * N) for i, n in enumerate(names)}
    else:
        flat = np.stack([values[n] for n in names], axis=1).ravel()
        base = core.Tensor(flat)
        views = {n: base.as_strided([N], [k], i) for i, n in enumerate(names)}
    got = run(core, rule, views)
    for n in names:
        np.testing.assert_allclose(got[n], expected[n], rtol=1e-12, atol=1e-15, err_msg=n)


WRITES = [(rule, n) for rule, (_, written, _) in RULES.items() for n in sorted(written)]


@pytest.mark.parametrize("rule, slot", WRITES, ids=[f"{r}-{n}" for r, n in WRITES])
def test_a_step_is_an_inplace_write_for_the_graph(core, rule, slot):
    names, _, _ = RULES[rule]
    slots = separate(core, start_values(names))
    x = slots[slot]
    x.requires_grad = True
    y = x * x  # saves x
    RULES[rule][2](core.korvi, slots)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        core.korvi.autograd.backward([y], [core.Tensor(np.ones(N))], False, False, [])


@pytest.mark.parametrize("shift", [0, 1])
def test_batch_norm_running_statistics_in_one_memory_are_refused(core, shift):
    C = 3
    x = core.Tensor(np.random.default_rng(0).standard_normal((4, C, 5)))
    base = core.Tensor(np.ones(C + 1))
    rm, rv = base.as_strided([C], [1], 0), base.as_strided([C], [1], shift)
    w, b = core.Tensor(np.ones(C)), core.Tensor(np.zeros(C))
    with pytest.raises(ValueError, match="overlap in memory"):
        core.korvi.autograd.batch_norm(x, rm, rv, w, b, True, 0.9, 1e-5)
    np.testing.assert_array_equal(np.asarray(base), np.ones(C + 1))
    # Evaluation only reads them.
    core.korvi.autograd.batch_norm(x, rm, rv, w, b, False, 0.9, 1e-5)
    # Disjoint halves of one buffer are two tensors.
    two = core.Tensor(np.concatenate([np.zeros(C), np.ones(C)]))
    core.korvi.autograd.batch_norm(x, two.as_strided([C], [1], 0), two.as_strided([C], [1], C), w, b, True, 0.5, 1e-5)
    xs = np.asarray(x)
    got = np.asarray(two)
    np.testing.assert_allclose(got[:C], 0.5 * xs.mean(axis=(0, 2)), rtol=1e-12)
    np.testing.assert_allclose(got[C:], 0.5 + 0.5 * xs.var(axis=(0, 2), ddof=1), rtol=1e-12)


@pytest.mark.parametrize("shift", [0, 1])
def test_gathered_running_statistics_in_one_memory_are_refused(core, shift):
    G, C = 2, 3
    mean = core.Tensor(np.zeros((G, C)))
    invstd = core.Tensor(np.ones((G, C)))
    counts = core.Tensor(np.array([4.0, 4.0]))
    base = core.Tensor(np.ones(C + 1))
    with pytest.raises(ValueError, match="overlap in memory"):
        core.korvi.batch_norm_gather_stats_with_counts(mean, mean, invstd, base.as_strided([C], [1], 0),
                                                       base.as_strided([C], [1], shift), 0.1, 1e-5, counts)
    np.testing.assert_array_equal(np.asarray(base), np.ones(C + 1))
