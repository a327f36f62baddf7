"""Per-call cost on tiny tensors: viravev against numpy and torch, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_call_overhead.py

Each case is one Python statement on 10-element float32 operands: `t + t2`,
`t.add(t2)`, `t.exp()`, a method that does no work (`is_contiguous()`; numpy,
which has none, runs `__sizeof__()`) and a tensor made from a float32 numpy
array (numpy: `np.array(a)`, torch: `torch.tensor(a)`). The statements run in
timeit loops of --number calls; the rounds interleave the libraries and each
keeps its best loop. Prints nanoseconds per call and the ratios viravev/numpy
and viravev/torch.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import timeit

    import numpy as np

    from viravev import _core

    from cli import Parser, integer, optional_torch, run_main

torch = None  # optional here, imported once the options are read


def cases():
    a = np.arange(10, dtype=np.float32) / 10
    b = np.arange(10, dtype=np.float32)[::-1].copy() / 7
    ns = {"np": np, "a": a, "b": b, "T": _core.Tensor, "t": _core.Tensor(a), "t2": _core.Tensor(b)}
    if torch is not None:
        torch.set_num_threads(1)  # a 10-element op never runs threaded
        ns.update(torch=torch, x=torch.from_numpy(a), y=torch.from_numpy(b))
    # (name, viravev, numpy, torch)
    return ns, [
        ("t + t2", "t + t2", "a + b", "x + y"),
        ("t.add(t2)", "t.add(t2)", "np.add(a, b)", "x.add(y)"),
        ("t.exp()", "t.exp()", "np.exp(a)", "x.exp()"),
        ("no-op method", "t.is_contiguous()", "a.__sizeof__()", "x.is_contiguous()"),
        ("Tensor(float32 array)", "T(a)", "np.array(a)", "torch.tensor(a)"),
    ]


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--rounds", type=integer(1), default=15)
    ap.add_argument("--number", type=integer(1), default=20000, help="calls per timed loop")
    args = ap.parse_args()
    torch = optional_torch()

    ns, rows = cases()
    libs = ["viravev", "numpy"] + (["torch"] if torch is not None else [])
    timers = {}
    for row in rows:
        for lib, stmt in zip(libs, row[1:]):
            timers[row[0], lib] = timeit.Timer(stmt, globals=ns)
    best = {key: float("inf") for key in timers}
    for key, timer in timers.items():  # warm up
        timer.timeit(args.number // 10)
    for _ in range(args.rounds):
        for key, timer in timers.items():
            best[key] = min(best[key], timer.timeit(args.number) / args.number)

    head = f"{'case':<24}" + "".join(f"{lib + ' ns':>12}" for lib in libs) + f"{'/numpy':>9}"
    print(head + (f"{'/torch':>9}" if torch is not None else ""))
    for row in rows:
        name = row[0]
        ours = best[name, "viravev"]
        line = f"{name:<24}" + "".join(f"{best[name, lib] * 1e9:12.0f}" for lib in libs)
        line += f"{ours / best[name, 'numpy']:9.2f}"
        if torch is not None:
            line += f"{ours / best[name, 'torch']:9.2f}"
        print(line)


if __name__ == "__main__":
    run_main(main)
