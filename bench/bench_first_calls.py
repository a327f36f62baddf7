"""The first calls of an operation in a fresh process, run by hand:

    .venv/bin/python bench/bench_first_calls.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_first_calls.py

For each size and library, a fresh Python process makes two float64 operands
and times each of the first --calls calls of an add (`a + b`, the result
kept until the next call replaces it, as in a loop). Prints the median of the
first 20 calls, the settled median (the calls after the first --settle), the
worst call, and first/settled; below 1.3 the first calls run at the settled
pace. The processes of the libraries take turns, --rounds times; each cell is
the best (lowest) of its rounds. The page faults of viravev's process over its
first 20 calls are printed beside it (from getrusage).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

SIZES = [10_000, 100_000, 1_000_000, 10_000_000]


def child(lib, n, calls):
    import resource
    import time

    import numpy as np

    x = np.random.default_rng(0).standard_normal(n)
    y = np.random.default_rng(1).standard_normal(n)
    if lib == "viravev":
        from viravev import _core

        a, b = _core.Tensor(x), _core.Tensor(y)
        add = lambda: a.add(b)  # noqa: E731
    elif lib == "torch":
        import torch

        a, b = torch.from_numpy(x), torch.from_numpy(y)
        add = lambda: torch.add(a, b)  # noqa: E731
    else:
        add = lambda: np.add(x, y)  # noqa: E731
    times, out, faults = [], None, 0
    for i in range(calls):
        if i == 20:
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults0
        if i == 0:
            faults0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        out = add()
        times.append(time.perf_counter() - t0)
    del out
    print(json.dumps({"times": times, "faults": faults}))


def run(lib, n, calls):
    cmd = [sys.executable, __file__, "--child", lib, str(n), str(calls)]
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    ap.add_argument("--libs", nargs="+", default=["viravev", "numpy", "torch"])
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--settle", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    libs = list(args.libs)
    try:
        import torch  # noqa: F401
    except ImportError:
        libs = [lib for lib in libs if lib != "torch"]
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    print(f"{'lib':8} {'n':>9} {'first20 us':>11} {'settled us':>11} {'worst us':>9} {'first/settled':>14}"
          f" {'faults':>7}")
    for n in args.sizes:
        best = {lib: None for lib in libs}
        for _ in range(args.rounds):
            for lib in libs:
                r = run(lib, n, args.calls)
                t = r["times"]
                first = statistics.median(t[:20])
                settled = statistics.median(t[args.settle:])
                cell = (first / settled, first, settled, max(t), r["faults"])
                if best[lib] is None or cell[0] < best[lib][0]:
                    best[lib] = cell
        for lib in libs:
            ratio, first, settled, worst, faults = best[lib]
            print(f"{lib:8} {n:>9} {first * 1e6:>11.1f} {settled * 1e6:>11.1f} {worst * 1e6:>9.0f} {ratio:>14.2f}"
                  f" {faults:>7}", flush=True)


if __name__ == "__main__":
    main()
