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
import argparse
import time

import numpy as np

from viravev import _core
from viravev.autograd import Function

try:
    import torch
except ImportError:  # torch is optional here
    torch = None


class Scale(Function):
    @staticmethod
    def forward(ctx, x):
        return x * 1.0001

    @staticmethod
    def backward(ctx, g):
        return g * 1.0001


def viravev_custom(n):
    x = _core.Tensor(np.ones(16))
    x.requires_grad = True
    g = _core.Tensor(np.ones(16))

    def run():
        y = x
        for _ in range(n):
            y = Scale.apply(y)
        _core.korvi.autograd.backward([y], [g], False, False, [])
        x.zero_grad()

    return run


def viravev_operators(n):
    x = _core.Tensor(np.ones(16))
    x.requires_grad = True
    g = _core.Tensor(np.ones(16))

    def run():
        y = x
        for _ in range(n):
            y = y * 1.0001
        _core.korvi.autograd.backward([y], [g], False, False, [])
        x.zero_grad()

    return run


if torch is not None:

    class TorchScale(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x):
            return x * 1.0001

        @staticmethod
        def backward(ctx, g):
            return g * 1.0001


def torch_custom(n):
    x = torch.ones(16, dtype=torch.float64, requires_grad=True)
    g = torch.ones(16, dtype=torch.float64)

    def run():
        y = x
        for _ in range(n):
            y = TorchScale.apply(y)
        y.backward(g)
        x.grad = None

    return run


def torch_operators(n):
    x = torch.ones(16, dtype=torch.float64, requires_grad=True)
    g = torch.ones(16, dtype=torch.float64)

    def run():
        y = x
        for _ in range(n):
            y = y * 1.0001
        y.backward(g)
        x.grad = None

    return run


def interleaved_best(fns, rounds, min_time):
    best = {name: float("inf") for name in fns}
    for fn in fns.values():
        fn()  # warm up: worker threads, first allocations
    for _ in range(rounds):
        for name, fn in fns.items():
            runs, start = 0, time.perf_counter()
            while runs < 3 or time.perf_counter() - start < min_time:
                t0 = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - t0)
                runs += 1
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.1)
    args = parser.parse_args()
    if torch is None:
        print("torch is not installed: nothing to compare with")
        return
    torch.set_num_threads(1)
    print(f"{'graph':<10} {'N':>6} {'viravev us/node':>16} {'torch us/node':>14} {'ratio':>7}")
    for n in args.nodes:
        fns = {
            "custom": viravev_custom(n),
            "custom_torch": torch_custom(n),
            "operators": viravev_operators(n),
            "operators_torch": torch_operators(n),
        }
        best = interleaved_best(fns, args.rounds, args.min_time)
        for kind in ("custom", "operators"):
            ours, theirs = best[kind] / n * 1e6, best[kind + "_torch"] / n * 1e6
            print(f"{kind:<10} {n:>6} {ours:>16.2f} {theirs:>14.2f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
