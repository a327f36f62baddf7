"""Optimizer steps of viravev against torch.optim, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_optim.py   # 2 cores
    .venv/bin/python bench/bench_optim.py                  # all cores

Times one Adam step and one SGD step (momentum 0.9) over a parameter of 1e7
elements, float32 and float64: `Adamstep`/`SGDstep` of _core.korvi against
torch.optim with foreach off and on (and, for reference only, Adam with
fused=True). Rounds are interleaved and the best time of each is kept. The
ratio is viravev / torch's best of foreach off and on (below 1.0 means viravev
is faster).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core

    from cli import Parser, check_fits, integer, required_torch, run_main
    from timing import best_over_rounds, cores_for_torch, round_arguments

torch = None  # imported once the options are read

K = _core.korvi


def ours(kind, p, g, state):
    counter = [0]
    P, G = _core.Tensor(p), _core.Tensor(g)
    S = [_core.Tensor(s) for s in state]

    if kind == "adam":
        def step():
            counter[0] += 1
            K.Adamstep(P, G, 1e-3, 0.9, 0.999, 1e-8, counter[0], S[0], S[1], None, False)
    else:
        def step():
            K.SGDstep(P, G, 1e-3, S[0], 0.9, False)
    return step


def torch_step(kind, p, g, **flags):
    tp = torch.nn.Parameter(torch.from_numpy(p.copy()))
    tp.grad = torch.from_numpy(g.copy())
    if kind == "adam":
        opt = torch.optim.Adam([tp], lr=1e-3, **flags)
    else:
        opt = torch.optim.SGD([tp], lr=1e-3, momentum=0.9, **flags)
    opt.step()  # creates the state
    return opt.step


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--n", type=integer(1), default=10_000_000, help="elements of the parameter")
    ap.add_argument("--dtypes", nargs="+", default=["float32", "float64"], choices=["float32", "float64"])
    round_arguments(ap, rounds=5, min_time=0.1, pause=0.3)
    args = ap.parse_args()
    # the parameter and its gradient, with copies and optimizer state for
    # viravev and each of torch's three optimizers (about 20 of them), and
    # the float64 draws they are made from
    itemsize = max(np.dtype(d).itemsize for d in args.dtypes)
    check_fits(ap, "--n", args.n * (20 * itemsize + 8), f"a parameter of {args.n:,} elements")
    torch = required_torch()
    cores = cores_for_torch(torch)
    print(f"cores available: {cores}; torch {torch.__version__}; n = {args.n}")
    print(f"{'step':5} {'dtype':8} {'viravev ms':>11} {'foreach off':>12} {'foreach on':>11} {'fused':>8}"
          f" {'/torch best':>12}")
    rng = np.random.default_rng(0)
    for dtype in args.dtypes:
        p = rng.standard_normal(args.n).astype(dtype)
        g = rng.standard_normal(args.n).astype(dtype)
        for kind in ("adam", "sgd"):
            nstate = 2 if kind == "adam" else 1
            fns = {
                "viravev": ours(kind, p.copy(), g, [np.zeros_like(p) for _ in range(nstate)]),
                "torch off": torch_step(kind, p, g, foreach=False),
                "torch on": torch_step(kind, p, g, foreach=True),
            }
            if kind == "adam":
                fns["torch fused"] = torch_step(kind, p, g, fused=True)
            best = best_over_rounds(fns, args.rounds, args.min_time, args.pause)
            torch_best = min(best["torch off"], best["torch on"])
            fused = f"{best['torch fused'] * 1e3:8.2f}" if "torch fused" in best else f"{'-':>8}"
            print(f"{kind:5} {dtype:8} {best['viravev'] * 1e3:11.2f} {best['torch off'] * 1e3:12.2f}"
                  f" {best['torch on'] * 1e3:11.2f} {fused} {best['viravev'] / torch_best:12.2f}", flush=True)


if __name__ == "__main__":
    run_main(main)
