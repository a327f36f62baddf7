"""Forward plus backward through the functions of _core.korvi.autograd against
the same computation in torch autograd, run by hand:

    .venv/bin/python bench/bench_functional.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_functional.py

(a) a two-layer perceptron on a 256x512 batch: matmul, bias addition, gelu,
    matmul, log_softmax and gather of the labels' log-probabilities (the
    cross-entropy, its mean folded into the upstream gradient), then backward
    to the four parameters;
(b) a chain of 1,000 small element-wise functions (sin, tanh, sigmoid,
    multiplication by a scalar) on a 16-element tensor, then backward;
(c) sum, mean and var over the last axis of a 1000x10000 tensor, then
    backward with a given upstream gradient;
(d) sort of 1e6 elements, then backward.

Rounds alternate viravev and torch; each keeps its best time. Ratios are
viravev / torch (below 1.0 means viravev is faster).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import numpy as np

    from viravev import _core

    from cli import run_main
    from timing import compare, options_and_torch

torch = None  # imported once the options are read

ag = _core.korvi.autograd
REDUCTIONS = ("sum", "mean", "var")
NAMES = (["(a) perceptron 256x512", "(b) 1000 element-wise, 16 elements"]
         + [f"(c) {w} axis 1 of 1000x10000" for w in REDUCTIONS] + ["(d) sort 1e6"])


def leaf(a):
    t = _core.Tensor(np.ascontiguousarray(a))
    t.requires_grad = True
    return t


def mlp_case(rng, batch=256, features=512, hidden=256, classes=10):
    x = rng.normal(size=(batch, features))
    w1 = rng.normal(size=(features, hidden)) / np.sqrt(features)
    b1 = np.zeros(hidden)
    w2 = rng.normal(size=(hidden, classes)) / np.sqrt(hidden)
    b2 = np.zeros(classes)
    labels = rng.integers(0, classes, size=(batch, 1))
    g = np.full((batch, 1), -1.0 / batch)

    def ours(dtype):
        X = _core.Tensor(x.astype(dtype))
        params = [leaf(p.astype(dtype)) for p in (w1, b1, w2, b2)]
        L = _core.Tensor(labels)
        G = _core.Tensor(g.astype(dtype))

        def step():
            W1, B1, W2, B2 = params
            for p in params:  # fresh gradients each step, as torch's side
                p.set_grad(_core.Tensor())
            h = ag.gelu(ag.matmul(X, W1) + B1)
            lp = ag.log_softmax(ag.matmul(h, W2) + B2, 1)
            picked = ag.gather(lp, L, 1)
            ag.backward([picked], [G], False, False, params)

        return step

    def theirs(dtype):
        tdt = torch.float32 if dtype == np.float32 else torch.float64
        X = torch.tensor(x, dtype=tdt)
        params = [torch.tensor(p, dtype=tdt, requires_grad=True) for p in (w1, b1, w2, b2)]
        L = torch.tensor(labels)
        G = torch.tensor(g, dtype=tdt)

        def step():
            W1, B1, W2, B2 = params
            for p in params:
                p.grad = None
            h = torch.nn.functional.gelu(X @ W1 + B1)
            lp = torch.log_softmax(h @ W2 + B2, 1)
            torch.gather(lp, 1, L).backward(G)

        return step

    return ours, theirs


def chain_case(rng, n=16, length=1000):
    x = rng.uniform(-1, 1, size=n)
    g = np.ones(n)

    def ours(dtype):
        X = leaf(x.astype(dtype))
        G = _core.Tensor(g.astype(dtype))
        fns = [ag.sin, ag.tanh, ag.sigmoid, lambda t: t * 1.5]

        def step():
            y = X
            for i in range(length):
                y = fns[i % 4](y)
            ag.backward([y], [G], False, False, [X])

        return step

    def theirs(dtype):
        tdt = torch.float32 if dtype == np.float32 else torch.float64
        X = torch.tensor(x, dtype=tdt, requires_grad=True)
        G = torch.tensor(g, dtype=tdt)
        fns = [torch.sin, torch.tanh, torch.sigmoid, lambda t: t * 1.5]

        def step():
            X.grad = None
            y = X
            for i in range(length):
                y = fns[i % 4](y)
            y.backward(G)

        return step

    return ours, theirs


def reduction_case(which, rows=1000, cols=10000):
    def make(rng):
        x = rng.normal(size=(rows, cols))
        g = rng.normal(size=(rows,))

        def ours(dtype):
            X = leaf(x.astype(dtype))
            G = _core.Tensor(g.astype(dtype))
            f = {"sum": lambda t: ag.sum(t, [1], False), "mean": lambda t: ag.mean(t, [1], False),
                 "var": lambda t: ag.var(t, [1], False, True)}[which]

            def step():
                ag.backward([f(X)], [G], False, False, [X])

            return step

        def theirs(dtype):
            tdt = torch.float32 if dtype == np.float32 else torch.float64
            X = torch.tensor(x, dtype=tdt, requires_grad=True)
            G = torch.tensor(g, dtype=tdt)
            f = {"sum": lambda t: t.sum(1), "mean": lambda t: t.mean(1), "var": lambda t: t.var(1)}[which]

            def step():
                X.grad = None
                f(X).backward(G)

            return step

        return ours, theirs

    return make


def sort_case(rng, n=1_000_000):
    x = rng.normal(size=n)
    g = rng.normal(size=n)

    def ours(dtype):
        X = leaf(x.astype(dtype))
        G = _core.Tensor(g.astype(dtype))

        def step():
            ag.backward([ag.sort(X, 0, False)], [G], False, False, [X])

        return step

    def theirs(dtype):
        tdt = torch.float32 if dtype == np.float32 else torch.float64
        X = torch.tensor(x, dtype=tdt, requires_grad=True)
        G = torch.tensor(g, dtype=tdt)

        def step():
            X.grad = None
            torch.sort(X, stable=True)[0].backward(G)

        return step

    return ours, theirs


def main():
    global torch
    args, torch = options_and_torch(__doc__, rounds=5, names=NAMES)
    rng = np.random.default_rng(0)
    print(f"torch threads {torch.get_num_threads()}")
    cases = [mlp_case(rng), chain_case(rng)] + [reduction_case(w)(rng) for w in REDUCTIONS] + [sort_case(rng)]

    def built():
        # each dtype's operands made as its turn comes
        for name, (ours, theirs) in zip(NAMES, cases):
            if args.only in name:
                for dtype in (np.float32, np.float64):
                    yield f"{name} {np.dtype(dtype).name}", ours(dtype), theirs(dtype)

    compare(built(), args.rounds, min_time=0.1, width=44, digits=3)


if __name__ == "__main__":
    run_main(main)
