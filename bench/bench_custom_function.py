"""Per-node cost of the autograd graph against torch, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_custom_function.py
    .venv/bin/python bench/bench_custom_function.py

Forward and backward through a chain of N nodes on a 16-element float64
tensor (small, so the per-node overhead dominates):
- custom: N calls of a Python-defined function (viravev.autograd.Function,
  backward in Python on the engine's worker) against torch.autograd.Function;
- operators: N recorded multiplications against torch's.
Rounds interleave the variants; each keeps its best round. Prints the time per
node and the ratio viravev/torch (below 1.0 means viravev is faster).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core
    from viravev.autograd import Function

    from cli import Parser, check_fits, integer, optional_torch, run_main, seconds
    from timing import best_over_rounds

torch = None  # optional here, imported once the options are read


def scale_function(base):
    """x * 1.0001 as a Python-defined function of `base`'s kind."""

    class Scale(base):
        @staticmethod
        def forward(ctx, x):
            return x * 1.0001

        @staticmethod
        def backward(ctx, g):
            return g * 1.0001

    return Scale


Scale = scale_function(Function)


def viravev_chain(n, step):
    x = _core.Tensor(np.ones(16))
    x.requires_grad = True
    g = _core.Tensor(np.ones(16))

    def run():
        y = x
        for _ in range(n):
            y = step(y)
        _core.korvi.autograd.backward([y], [g], False, False, [])
        x.zero_grad()

    return run


def torch_chain(n, step):
    x = torch.ones(16, dtype=torch.float64, requires_grad=True)
    g = torch.ones(16, dtype=torch.float64)

    def run():
        y = x
        for _ in range(n):
            y = step(y)
        y.backward(g)
        x.grad = None

    return run


def scaled(y):
    return y * 1.0001


def main():
    global torch
    parser = Parser(__doc__)
    parser.add_argument("--nodes", type=integer(1), nargs="+", default=[10, 100, 1000])
    parser.add_argument("--rounds", type=integer(1), default=5)
    parser.add_argument("--min-time", type=seconds, default=0.1)
    args = parser.parse_args()
    # a Python-defined node with its context and 16 float64, on either side
    check_fits(parser, "--nodes", max(args.nodes) * 2048, f"a graph of {max(args.nodes):,} nodes")
    torch = optional_torch()
    if torch is None:
        print("torch is not installed: nothing to compare with")
        return
    TorchScale = scale_function(torch.autograd.Function)
    torch.set_num_threads(1)
    print(f"{'graph':<10} {'N':>6} {'viravev us/node':>16} {'torch us/node':>14} {'ratio':>7}")
    for n in args.nodes:
        fns = {
            "custom": viravev_chain(n, Scale.apply),
            "torch custom": torch_chain(n, TorchScale.apply),
            "operators": viravev_chain(n, scaled),
            "torch operators": torch_chain(n, scaled),
        }
        best = best_over_rounds(fns, args.rounds, args.min_time)
        for kind in ("custom", "operators"):
            ours, theirs = best[kind] / n * 1e6, best["torch " + kind] / n * 1e6
            print(f"{kind:<10} {n:>6} {ours:>16.2f} {theirs:>14.2f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    run_main(main)
