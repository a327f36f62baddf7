"""Thread scaling of viravev's pool against torch's, run by hand:

    .venv/bin/python bench/bench_scaling.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_scaling.py

Times `exp` over 1e6 and 1e7 float32 elements on 1, 2, 4, 6 and 8 threads
(counts above the cores the process may use are skipped), setting viravev's
pool through the test module and torch's through torch.set_num_threads. The
thread counts are measured in interleaved rounds and the best time of each is
kept, since the machine may be shared. Prints microseconds and the ratio
viravev/torch (below 1.0 means viravev is faster).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import os
    import time

    import numpy as np

    from viravev import _core, _testing

    from cli import Parser, check_fits, integer, optional_torch, run_main
    from timing import best_time, round_arguments

torch = None  # optional here, imported once the options are read


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--sizes", type=integer(1), nargs="+", default=[1_000_000, 10_000_000])
    ap.add_argument("--threads", type=integer(1), nargs="+", default=[1, 2, 4, 6, 8],
                    help="thread counts; those above the CPUs this process may use are skipped")
    round_arguments(ap, rounds=3, min_time=0.1, pause=0.2)
    args = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    threads = sorted({k for k in args.threads if k <= cores})
    if not threads:
        ap.error(f"argument --threads: every count is above the {cores} CPUs this process may use")
    # float32 operand, its float64 draw, the tensor and each library's result
    check_fits(ap, "--sizes", max(args.sizes) * 24, f"{max(args.sizes):,} float32 elements")
    torch = optional_torch()
    print(f"cores available: {cores}; torch: {torch.__version__ if torch else 'not installed'}")
    rng = np.random.default_rng(0)
    saved = _testing.get_num_threads()
    saved_torch = torch.get_num_threads() if torch is not None else 0
    best = {}
    try:
        for _ in range(args.rounds):
            for n in args.sizes:
                a = rng.standard_normal(n).astype(np.float32)
                t = _core.Tensor(a)
                ta = torch.from_numpy(a) if torch is not None else None
                for k in threads:
                    _testing.set_num_threads(k)
                    ours = best_time(lambda: t.exp(), args.min_time)
                    tt = float("nan")
                    if torch is not None:
                        torch.set_num_threads(k)
                        tt = best_time(lambda: torch.exp(ta), args.min_time)
                        time.sleep(args.pause)
                    o, r = best.get((n, k), (float("inf"), float("inf")))
                    best[(n, k)] = (min(o, ours), min(r, tt))
    finally:
        _testing.set_num_threads(saved)
        if torch is not None:
            torch.set_num_threads(saved_torch)
    print(f"{'n':>9} {'threads':>7} {'viravev us':>11} {'torch us':>9} {'/torch':>7} {'speedup':>8}")
    for n in args.sizes:
        one = best[(n, threads[0])][0]
        for k in threads:
            o, r = best[(n, k)]
            print(f"{n:>9} {k:>7} {o * 1e6:>11.1f} {r * 1e6:>9.1f} {o / r:>7.2f} {one / o:>8.2f}")


if __name__ == "__main__":
    run_main(main)
