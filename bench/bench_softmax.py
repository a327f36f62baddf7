"""The softmax family of viravev against torch, run by hand:

    .venv/bin/python bench/bench_softmax.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_softmax.py

Times softmax and log_softmax, forward and backward (the fused kernels:
`softmax_backward` and `korvi.log_softmax_grad`, torch's
`_softmax_backward_data` and `_log_softmax_backward_data`) in float32
along rows (4096 x 1000), down columns (1000 x 4096 over axis 0) and along
many short rows (200,000 x 10), in interleaved rounds (the libraries take
turns, round after round, so a burst of load on the shared machine hits
both). Prints the median and the best of the rounds and the ratio of the
medians viravev/torch (below 1.0 means viravev is faster).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import statistics
    import time

    import numpy as np

    from viravev import _core

    from cli import Parser, optional_torch, run_main
    from timing import best_time, round_arguments, show_cores

torch = None  # optional here, imported once the options are read

K = _core.korvi
SHAPES = {"rows": ((4096, 1000), 1), "columns": ((1000, 4096), 0), "short rows": ((200_000, 10), 1)}


def cases(x, g, axis):
    """(name, viravev fn, torch fn or None)."""
    X, G = _core.Tensor(x), _core.Tensor(g)
    Y, LY = X.softmax_forward(X, axis), K.log_softmax(X, axis)
    out = [
        ("softmax", lambda: X.softmax_forward(X, axis)),
        ("softmax backward", lambda: Y.softmax_backward(G, Y, axis)),
        ("log_softmax", lambda: K.log_softmax(X, axis)),
        ("log_softmax backward", lambda: K.log_softmax_grad(G, LY, axis)),
    ]
    if torch is None:
        return [(n, f, None) for n, f in out]
    tx, tg = torch.from_numpy(x), torch.from_numpy(g)
    ty, tly = torch.softmax(tx, axis), torch.log_softmax(tx, axis)
    theirs = [
        lambda: torch.softmax(tx, axis),
        lambda: torch._softmax_backward_data(tg, ty, axis, tx.dtype),
        lambda: torch.log_softmax(tx, axis),
        lambda: torch._log_softmax_backward_data(tg, tly, axis, tx.dtype),
    ]
    return [(n, f, t) for (n, f), t in zip(out, theirs)]


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--layouts", nargs="+", default=list(SHAPES), choices=list(SHAPES))
    round_arguments(ap, rounds=7, min_time=0.05, pause=0.1)
    args = ap.parse_args()
    torch = optional_torch()
    rng = np.random.default_rng(0)
    show_cores(torch)
    print(f"{'op':22} {'layout':11} {'viravev ms (best)':>18} {'torch ms (best)':>16} {'/torch':>7}")
    for layout in args.layouts:
        shape, axis = SHAPES[layout]
        x = (3 * rng.standard_normal(shape)).astype(np.float32)
        g = rng.standard_normal(shape).astype(np.float32)
        for name, ours, theirs in cases(x, g, axis):
            times = {"viravev": [], "torch": []}
            for _ in range(args.rounds):
                times["viravev"].append(best_time(ours, args.min_time))
                if theirs is not None:
                    times["torch"].append(best_time(theirs, args.min_time))
                    time.sleep(args.pause)
            med = {k: statistics.median(v) * 1e3 if v else float("nan") for k, v in times.items()}
            low = {k: min(v) * 1e3 if v else float("nan") for k, v in times.items()}
            print(f"{name:22} {layout:11} {med['viravev']:>9.3f} ({low['viravev']:6.3f})"
                  f" {med['torch']:>8.3f} ({low['torch']:6.3f}) {med['viravev'] / med['torch']:>7.2f}",
                  flush=True)


if __name__ == "__main__":
    run_main(main)
