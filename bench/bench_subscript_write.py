"""Subscript writes recorded in grad mode (`h[i] = v` into a tensor in a
graph) against torch, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_subscript_write.py   # 2 cores
    .venv/bin/python bench/bench_subscript_write.py                  # all cores

Both libraries run on one thread each by default (`--threads 1`: the
measurement runs in a child with OMP_NUM_THREADS=1, and torch's pool is set
to one thread); `--threads 0` leaves both pools as they are.

Two workloads, float64:
- write: `h = x * 1.0` (x of n elements, requiring grad), then 50 writes
  `h[i] = 3.0`; only the writes are timed (h is made anew each round,
  outside the timing). A recorded write keeps the index and the value's
  shape, so its cost does not grow with n. n = 1e3, 1e5 and 1e6; per write.
- row loop: `buf = zeros((R, D)); for i in range(R): buf[i] = xs[i] * 2.0`
  then `sums(buf).backward()` (xs (R, D) requiring grad), forward and
  backward timed together; R x D = 64 x 256 and 256 x 64.

The rounds interleave the libraries; each prints the median over the
rounds (and the best), and the ratio of the medians, viravev / torch
(below 1.0 means viravev is faster).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli import import_window  # noqa: E402  first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import statistics
    import time

    import numpy as np

    from cli import Parser, check_fits, integer, optional_torch, run_main, thread_count
    from timing import rerun_with_threads

    from viravev import tensor
    from viravev.tensor import VUzedud

torch = None  # optional here; imported once the options are read

WRITES = 50


def timed_writes(make):
    """A callable that makes h with `make()` (untimed) and returns the time
    of the 50 writes into it."""
    def run():
        h = make()
        t0 = time.perf_counter()
        for i in range(WRITES):
            h[i] = 3.0
        return time.perf_counter() - t0
    return run


def write_cases(n):
    """Per library: `timed_writes` into h = x * 1.0."""
    x0 = np.random.default_rng(0).random(n)
    x = VUzedud(x0, requires_grad=True)
    cases = {"viravev": timed_writes(lambda: x * 1.0)}
    if torch is not None:
        tx = torch.tensor(x0, requires_grad=True)
        cases["torch"] = timed_writes(lambda: tx * 1.0)
    return cases


def row_loop_cases(rows, cols):
    xs0 = np.random.default_rng(1).random((rows, cols))
    xs = VUzedud(xs0, requires_grad=True)

    def ours():
        xs.grad = None
        t0 = time.perf_counter()
        buf = VUzedud(np.zeros((rows, cols)))
        for i in range(rows):
            buf[i] = xs[i] * 2.0
        tensor.sums(buf).backward()
        return time.perf_counter() - t0

    cases = {"viravev": ours}
    if torch is not None:
        txs = torch.tensor(xs0, requires_grad=True)

        def theirs():
            txs.grad = None
            t0 = time.perf_counter()
            buf = torch.zeros((rows, cols), dtype=torch.float64)
            for i in range(rows):
                buf[i] = txs[i] * 2.0
            buf.sum().backward()
            return time.perf_counter() - t0

        cases["torch"] = theirs
    return cases


def interleaved(cases, rounds):
    """Every time each case returns over `rounds` rounds that run them in
    turn (after one warm-up call each)."""
    for fn in cases.values():
        fn()
    times = {key: [] for key in cases}
    for _ in range(rounds):
        for key, fn in cases.items():
            times[key].append(fn())
    return times


def report(label, times, per=1, unit="us"):
    scale = 1e6 / per
    med = {k: statistics.median(v) for k, v in times.items()}
    parts = [f"{k} {med[k] * scale:9.1f} {unit} (best {min(v) * scale:.1f})" for k, v in times.items()]
    ratio = f"  ratio {med['viravev'] / med['torch']:.2f}x" if "torch" in med else ""
    print(f"{label:<28} " + "; ".join(parts) + ratio)


def element_count(text):
    """A count of elements, written as an int or as 1e6; at least 50 (the
    writes go to the first 50 elements)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid count: {text!r}") from None
    if not value.is_integer():
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text}")
    return integer(WRITES)(str(int(value)))


def row_shape(text):
    """R x D of the row loop, both at least 1."""
    parts = text.lower().split("x")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"expected R x D such as 64x256, got {text!r}")
    return tuple(integer(1)(v) for v in parts)


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--sizes", type=element_count, nargs="+", default=[1000, 100_000, 1_000_000],
                    help="element counts of the written tensor (at least 50)")
    ap.add_argument("--rows", type=row_shape, nargs="+", default=[(64, 256), (256, 64)],
                    help="R x D of the row loop")
    ap.add_argument("--rounds", type=integer(1), default=41, help="interleaved rounds per case")
    ap.add_argument("--threads", type=thread_count, default=1,
                    help="threads per library (0: leave the pools as they are)")
    args = ap.parse_args()
    # float64: x and h = x * 1.0 on each side, with the arrays they come
    # from; the row loop's buffer, operand and gradients on each side, and
    # a recorded write a row
    check_fits(ap, "--sizes", max(args.sizes) * 8 * 6, f"a tensor of {max(args.sizes):,} float64")
    rows, cols = max(args.rows, key=lambda shape: shape[0] * (8 * 8 * shape[1] + 1024))
    check_fits(ap, "--rows", rows * (8 * 8 * cols + 1024), f"a row loop of {rows:,} x {cols:,} float64")
    rerun_with_threads(args.threads)
    torch = optional_torch()
    if torch is not None and args.threads:
        torch.set_num_threads(args.threads)
    print(f"cores available: {len(os.sched_getaffinity(0))}; numpy {np.__version__}; torch: "
          f"{f'{torch.__version__}, {torch.get_num_threads()} threads' if torch else 'not installed'}; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    for n in args.sizes:
        report(f"write h[i] = 3, n = {n:,}", interleaved(write_cases(n), args.rounds), WRITES,
               "us/write")
    for r, c in args.rows:
        report(f"row loop {r} x {c} + backward", interleaved(row_loop_cases(r, c), args.rounds), 1, "us")


if __name__ == "__main__":
    run_main(main)
