"""Reductions and sort against numpy and torch, as time ratios (run by hand).

    .venv/bin/python bench/bench_reductions.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_reductions.py

Interleaved rounds (the libraries take turns), best time of each. A ratio
below 1 means viravev is faster. torch is optional.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core

    from cli import Parser, matching, optional_torch, run_main
    from timing import best_over_rounds, round_arguments, show_cores

torch = None  # optional here, imported once the options are read

REDUCTION_OPS = ("sum", "mean", "max", "var")
# every case, in the order `cases` yields them
NAMES = ([f"{op} {name} all" for op in REDUCTION_OPS for name in ("f32 1e7",)]
         + [f"{op} {name} {where}" for name in ("f32 1000x10000", "f32 10000x1000", "f64 1000x10000", "f64 10000x1000")
            for where in ("all", "axis 0", "axis 1") for op in REDUCTION_OPS]
         + ["argmax f32 1e6", "argmax f64 1e6", "argmax f32 1000x10000 axis 1"]
         + [f"sort {name}{unstable}" for name in ("f32 1e6", "f64 1e6", "i32 1e6", "i64 1e6", "f32 1000x1000 axis -1")
            for unstable in ([""] if name.startswith("f32") else []) + [" (unstable)"]])


def cases():
    rng = np.random.default_rng(0)
    flat = rng.standard_normal(10_000_000).astype(np.float32)
    wide = rng.standard_normal((1000, 10_000)).astype(np.float32)
    tall = rng.standard_normal((10_000, 1000)).astype(np.float32)
    for name, a in (("f32 1e7", flat), ("f32 1000x10000", wide), ("f32 10000x1000", tall),
                    ("f64 1000x10000", wide.astype(np.float64)), ("f64 10000x1000", tall.astype(np.float64))):
        axes = [None] if a.ndim == 1 else [None, 0, 1]
        for axis in axes:
            label = f"{name} {'all' if axis is None else 'axis ' + str(axis)}"
            yield from reduction_rows(label, a, axis)
    for name, a in (("f32 1e6", flat[:1_000_000]), ("f64 1e6", flat[:1_000_000].astype(np.float64)),
                    ("f32 1000x10000", wide)):
        t = _core.Tensor(a)
        tt = torch.from_numpy(a) if torch else None
        if a.ndim == 1:
            yield (f"argmax {name}", lambda t=t: t.argmax(), lambda a=a: a.argmax(),
                   (lambda tt=tt: tt.argmax()) if torch else None)
        else:
            yield (f"argmax {name} axis 1", lambda t=t: t.argmax([1]), lambda a=a: a.argmax(axis=1),
                   (lambda tt=tt: tt.argmax(dim=1)) if torch else None)
    # Our sort is stable by default: compared with numpy's and torch's stable
    # sorts, and (unstable rows) with numpy's default, unstable quicksort.
    sorts = [("f32 1e6", rng.standard_normal(1_000_000).astype(np.float32)),
             ("f64 1e6", rng.standard_normal(1_000_000)),
             ("i32 1e6", rng.integers(-2**31, 2**31 - 1, 1_000_000, dtype=np.int32)),
             ("i64 1e6", rng.integers(-2**62, 2**62, 1_000_000, dtype=np.int64)),
             ("f32 1000x1000 axis -1", rng.standard_normal((1000, 1000)).astype(np.float32))]
    for name, a in sorts:
        t = _core.Tensor(a)
        tt = torch.from_numpy(a) if torch else None
        if name.startswith("f32"):
            yield ("sort " + name, lambda t=t: t.sort(-1), lambda a=a: np.sort(a, axis=-1, kind="stable"),
                   (lambda tt=tt: torch.sort(tt, dim=-1, stable=True)) if torch else None)
        yield ("sort " + name + " (unstable)", lambda t=t: t.sort(-1, stable=False), lambda a=a: np.sort(a, axis=-1),
               (lambda tt=tt: torch.sort(tt, dim=-1)) if torch else None)


def reduction_rows(label, a, axis):
    t = _core.Tensor(a)
    tt = torch.from_numpy(a) if torch else None
    ax = [] if axis is None else [axis]
    dims = {} if axis is None else {"dim": axis}
    ops = {
        "sum": (lambda: t.sum(ax, False), lambda: a.sum(axis=axis), lambda: tt.sum(**dims)),
        "mean": (lambda: t.mean(ax), lambda: a.mean(axis=axis), lambda: tt.mean(**dims)),
        "max": (lambda: t.max(ax, False), lambda: a.max(axis=axis),
                lambda: tt.max() if axis is None else tt.amax(dim=axis)),
        "var": (lambda: t.var(ax), lambda: a.var(axis=axis, ddof=1), lambda: tt.var(**dims)),
    }
    assert list(ops) == list(REDUCTION_OPS)
    for op, (ours, ref_np, ref_torch) in ops.items():
        yield (f"{op} {label}", ours, ref_np, ref_torch if torch else None)


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--only", nargs="+", type=matching(NAMES), default=None,
                    help="run the cases whose name contains one of these words")
    round_arguments(ap, rounds=3, min_time=0.05, pause=0.1)
    args = ap.parse_args()
    torch = optional_torch()
    show_cores(torch)
    print(f"{'case':40s} {'viravev':>9s} {'numpy':>9s} {'torch':>9s} {'v/numpy':>8s} {'v/torch':>8s}")
    for i, (name, ours, ref_np, ref_torch) in enumerate(cases()):
        assert name == NAMES[i], "NAMES lists every case, in order"
        if args.only and not any(w in name for w in args.only):
            continue
        best = best_over_rounds({"viravev": ours, "numpy": ref_np, "torch": ref_torch},
                                args.rounds, args.min_time, args.pause)
        v, n, tr = best["viravev"], best["numpy"], best["torch"]
        print(f"{name:40s} {v * 1e3:8.3f}m {n * 1e3:8.3f}m {tr * 1e3:8.3f}m {v / n:8.2f} {v / tr:8.2f}", flush=True)


if __name__ == "__main__":
    run_main(main)
