"""Reductions and sort against numpy and torch, as time ratios (run by hand).

    .venv/bin/python bench/bench_reductions.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_reductions.py

A ratio below 1 means viravev is faster. torch is optional.
"""
import os
import time

import numpy as np

from viravev import _core

try:
    import torch
except ImportError:  # torch is optional
    torch = None


def best_ms(fn, repeat=7):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) * 1e3


def cases():
    rng = np.random.default_rng(0)
    flat = rng.standard_normal(10_000_000).astype(np.float32)
    mat = rng.standard_normal((1000, 10_000)).astype(np.float32)
    mat64 = mat.astype(np.float64)
    for name, a in (("f32 1e7", flat), ("f32 1000x10000", mat), ("f64 1000x10000", mat64)):
        axes = [None] if a.ndim == 1 else [None, 0, 1]
        for axis in axes:
            label = f"{name} {'all' if axis is None else 'axis ' + str(axis)}"
            yield from reduction_rows(label, a, axis)
    # Our sort is stable by default: compared with numpy's and torch's stable
    # sorts, and (last row) with numpy's default, unstable quicksort.
    for name, a in (("sort f32 1e6", rng.standard_normal(1_000_000).astype(np.float32)),
                    ("sort f32 1000x1000 axis -1", rng.standard_normal((1000, 1000)).astype(np.float32))):
        t = _core.Tensor(a)
        tt = torch.from_numpy(a) if torch else None
        yield (name, lambda t=t: t.sort(-1), lambda a=a: np.sort(a, axis=-1, kind="stable"),
               (lambda tt=tt: torch.sort(tt, dim=-1, stable=True)) if torch else None)
        yield (name + " (unstable)", lambda t=t: t.sort(-1, stable=False), lambda a=a: np.sort(a, axis=-1),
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
    for op, (ours, ref_np, ref_torch) in ops.items():
        yield (f"{op} {label}", ours, ref_np, ref_torch if torch else None)


def main():
    cpus = len(os.sched_getaffinity(0))
    print(f"CPUs available: {cpus}; numpy {np.__version__}; torch {torch.__version__ if torch else 'absent'}")
    if torch:
        torch.set_num_threads(cpus)
    print(f"{'case':40s} {'viravev':>9s} {'numpy':>9s} {'torch':>9s} {'v/numpy':>8s} {'v/torch':>8s}")
    for name, ours, ref_np, ref_torch in cases():
        v = best_ms(ours)
        n = best_ms(ref_np)
        tr = best_ms(ref_torch) if ref_torch else float("nan")
        print(f"{name:40s} {v:8.2f}m {n:8.2f}m {tr:8.2f}m {v / n:8.2f} {v / tr:8.2f}")


if __name__ == "__main__":
    main()
