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
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import importlib.util
    import json
    import os
    import statistics
    import sys

    from cli import Parser, check_fits, child_result, integer, print_result, run_main

SIZES = [10_000, 100_000, 1_000_000, 10_000_000]
LIBS = ["viravev", "numpy", "torch"]
FIRST = 20  # the first calls, against the settled ones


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
        if i == FIRST:
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults0
        if i == 0:
            faults0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        out = add()
        times.append(time.perf_counter() - t0)
    del out
    print_result({"times": times, "faults": faults})


def measure(lib, n, calls):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps({"lib": lib, "n": n, "calls": calls})]
    return child_result(cmd, timeout=600)


def main():
    ap = Parser(__doc__)
    ap.add_argument("--sizes", type=integer(1), nargs="+", default=SIZES)
    ap.add_argument("--libs", nargs="+", default=LIBS, choices=LIBS)
    ap.add_argument("--calls", type=integer(FIRST + 1), default=200, help="calls timed in each process")
    ap.add_argument("--settle", type=integer(0), default=100,
                    help="calls before the settled ones (fewer than --calls)")
    ap.add_argument("--rounds", type=integer(1), default=3)
    # a child's job, as JSON: {"lib": ..., "n": ..., "calls": ...}
    ap.add_argument("--child", type=json.loads, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(**args.child)
        return
    if args.settle >= args.calls:
        ap.error(f"argument --settle: must be less than --calls ({args.calls}), got {args.settle}")
    # in each child: two float64 operands, the library's copies of them and the sum
    check_fits(ap, "--sizes", max(args.sizes) * 8 * 5, f"two operands of {max(args.sizes):,} float64")
    libs = list(dict.fromkeys(args.libs))
    if "torch" in libs and importlib.util.find_spec("torch") is None:
        libs.remove("torch")
        if not libs:
            ap.error("argument --libs: torch is not installed")
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    print(f"{'lib':8} {'n':>9} {'first20 us':>11} {'settled us':>11} {'worst us':>9} {'first/settled':>14}"
          f" {'faults':>7}")
    for n in args.sizes:
        best = {lib: None for lib in libs}
        for _ in range(args.rounds):
            for lib in libs:
                r = measure(lib, n, args.calls)
                t = r["times"]
                first = statistics.median(t[:FIRST])
                settled = statistics.median(t[args.settle:])
                cell = (first / settled, first, settled, max(t), r["faults"])
                if best[lib] is None or cell[0] < best[lib][0]:
                    best[lib] = cell
        for lib in libs:
            ratio, first, settled, worst, faults = best[lib]
            print(f"{lib:8} {n:>9} {first * 1e6:>11.1f} {settled * 1e6:>11.1f} {worst * 1e6:>9.0f} {ratio:>14.2f}"
                  f" {faults:>7}", flush=True)


if __name__ == "__main__":
    run_main(main)
