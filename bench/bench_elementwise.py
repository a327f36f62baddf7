"""Element-wise operations of viravev against numpy and torch, run by hand:

    .venv/bin/python bench/bench_elementwise.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_elementwise.py
    # the pool's all-core cells alone (under a minute):
    .venv/bin/python bench/bench_elementwise.py --ops add exp --layouts contiguous --sizes 100000 1000000

Times add, mul, exp, tanh, sigmoid and softmax (over the last axis) on 1e5,
1e6 and 1e7 elements in float32 and float64, with operands laid out
contiguously, transposed (a column-major operand; for add and mul the other
operand stays row-major) and broadcast (a row vector against the matrix; for
exp, tanh and sigmoid the row expanded to the matrix's shape), on
Tensor, numpy and torch in one run, in interleaved rounds (the three
libraries take turns, round after round, so a burst of load on the shared
machine hits all of them). Prints the best time over the rounds and
the ratios viravev/numpy and viravev/torch (below 1.0 means viravev is
faster). numpy has no sigmoid or softmax: it runs the usual expressions
1/(1+exp(-x)) and exp(x-max)/sum.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core

    from cli import Parser, check_fits, integer, optional_torch, run_main
    from timing import best_over_rounds, round_arguments, show_cores

torch = None  # optional here, imported once the options are read

T = _core.Tensor
SHAPES = {1_000: (25, 40), 100_000: (250, 400), 1_000_000: (1000, 1000), 10_000_000: (2500, 4000)}
OPS = ["add", "mul", "exp", "tanh", "sigmoid", "softmax"]
LAYOUTS = ["contiguous", "transposed", "broadcast"]


def np_sigmoid(x):
    return 1 / (1 + np.exp(-x))


def np_softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def operands(layout, shape, dtype, rng):
    """(numpy x, numpy y): x is the main operand, y the second one of add/mul."""
    rows, cols = shape
    if layout == "transposed":
        x = rng.standard_normal((cols, rows)).astype(dtype).T  # a column-major view
    else:
        x = rng.standard_normal(shape).astype(dtype)
    y = rng.standard_normal((cols,) if layout == "broadcast" else shape).astype(dtype)
    return x, y


def torch_view(a):
    # torch.from_numpy keeps numpy's strides, so a transposed view stays one.
    return torch.from_numpy(a) if torch is not None else None


def cases(layout, x, y):
    """(op, viravev fn, numpy fn, torch fn) for one layout."""
    X, Y = T(x), T(y)  # column-major arrays keep their layout in Tensor
    tx, ty = torch_view(x), torch_view(y)
    out = [
        ("add", lambda: X.add(Y), lambda: np.add(x, y), lambda: torch.add(tx, ty)),
        ("mul", lambda: X.mul(Y), lambda: np.multiply(x, y), lambda: torch.mul(tx, ty)),
    ]
    if layout == "broadcast":  # one operand: the row vector expanded over the matrix's rows
        xb = np.broadcast_to(y, x.shape)
        B = T.broadcast_to(Y, list(x.shape))
        tb = torch_view(y).expand(*x.shape) if torch is not None else None
        out += [
            ("exp", lambda: B.exp(), lambda: np.exp(xb), lambda: torch.exp(tb)),
            ("tanh", lambda: B.tanh(), lambda: np.tanh(xb), lambda: torch.tanh(tb)),
            ("sigmoid", lambda: B.sigmoid(), lambda: np_sigmoid(xb), lambda: torch.sigmoid(tb)),
        ]
    else:
        out += [
            ("exp", lambda: X.exp(), lambda: np.exp(x), lambda: torch.exp(tx)),
            ("tanh", lambda: X.tanh(), lambda: np.tanh(x), lambda: torch.tanh(tx)),
            ("sigmoid", lambda: X.sigmoid(), lambda: np_sigmoid(x), lambda: torch.sigmoid(tx)),
            ("softmax", lambda: X.softmax_forward(X, -1), lambda: np_softmax(x), lambda: torch.softmax(tx, -1)),
        ]
    return out


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--sizes", type=integer(100), nargs="+", default=[100_000, 1_000_000, 10_000_000],
                    help="element counts; one outside " + ", ".join(map(str, SHAPES))
                    + " is laid out as rows of 100 (rounded down to a multiple of 100)")
    ap.add_argument("--ops", nargs="+", default=OPS, choices=OPS)
    ap.add_argument("--layouts", nargs="+", default=LAYOUTS, choices=LAYOUTS)
    ap.add_argument("--dtypes", nargs="+", default=["float32", "float64"], choices=["float32", "float64"])
    round_arguments(ap, rounds=3, min_time=0.05, pause=0.1)
    args = ap.parse_args()
    if set(args.ops) == {"softmax"} and set(args.layouts) == {"broadcast"}:
        ap.error("argument --ops: softmax is not measured on the broadcast layout")
    # the operands and their float64 draws, the results of the three
    # libraries and numpy's temporaries (softmax's)
    itemsize = max(np.dtype(d).itemsize for d in args.dtypes)
    check_fits(ap, "--sizes", max(args.sizes) * (8 * itemsize + 8), f"{max(args.sizes):,} elements")
    torch = optional_torch()
    rng = np.random.default_rng(0)
    show_cores(torch)
    print(f"{'op':8} {'layout':11} {'dtype':8} {'n':>9} {'viravev ms':>11} {'numpy ms':>9} {'torch ms':>9}"
          f" {'/numpy':>7} {'/torch':>7}")
    for dtype in args.dtypes:
        for layout in args.layouts:
            for n in args.sizes:
                shape = SHAPES.get(n) or (n // 100, 100)
                x, y = operands(layout, shape, np.dtype(dtype), rng)
                for op, ours_fn, np_fn, torch_fn in cases(layout, x, y):
                    if op not in args.ops:
                        continue
                    best = best_over_rounds({"viravev": ours_fn, "numpy": np_fn,
                                             "torch": torch_fn if torch is not None else None},
                                            args.rounds, args.min_time, args.pause)
                    ours, ref, tt = best["viravev"], best["numpy"], best["torch"]
                    print(f"{op:8} {layout:11} {dtype:8} {x.size:>9} {ours * 1e3:>11.4f} {ref * 1e3:>9.4f}"
                          f" {tt * 1e3:>9.4f} {ours / ref:>7.2f} {ours / tt:>7.2f}", flush=True)


if __name__ == "__main__":
    run_main(main)
