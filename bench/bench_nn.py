"""Neural-network functions of _core.korvi.autograd against torch, forward plus
backward, float32, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_nn.py   # 2 cores
    .venv/bin/python bench/bench_nn.py                  # all cores

Cases: conv2d 3x3 "same" for N=32 on 32x32 with C=64 -> 64, the first layer
C=3 -> 64, and a deep layer C=256 -> 256 on 8x8; max_pool2d 2x2; batch_norm
(training); layer_norm; the fused LSTM cell (N=64, H=512); a small CNN
training step (conv, batch_norm, relu, max_pool, conv, linear, sce_loss).

Rounds alternate viravev and torch; each keeps its best time. Ratios are
viravev / torch (below 1.0 means viravev is faster). The machine may be
shared: compare ratios, not absolute times.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import os

    import numpy as np

    from viravev import _core, _testing

    from cli import run_main
    from timing import compare, options_and_torch

torch = F = None  # torch and torch.nn.functional, imported once the options are read

ag = _core.korvi.autograd
CONVS = {"conv2d C=64 32x32": (32, 64, 64, 32), "conv2d C=3 32x32": (32, 3, 64, 32),
         "conv2d C=256 8x8": (32, 256, 256, 8)}
# every case, in the order they run (`cases` and `layer_cases` build them)
NAMES = ([name + " fwd+bwd" for name in CONVS]
         + ["max_pool2d 32x64x32x32", "batch_norm 32x64x32x32", "layer_norm 4096x768", "lstm cell N=64 H=512",
            "small CNN training step N=32", "_Linear 256x1024 -> 1024 layer", "_Conv2D C=64 32x32 layer"])


def leaf(a):
    t = _core.Tensor(np.ascontiguousarray(a, dtype=np.float32))
    t.requires_grad = True
    return t


def none():
    return _core.Tensor()


def tleaf(a):
    return torch.tensor(np.asarray(a, dtype=np.float32), requires_grad=True)


def run_pair(make_ours, make_theirs, arrays, grads_shape_fn):
    """Builds one step for each side: forward, backward with an upstream
    gradient of ones to every leaf."""
    ours_leaves = [leaf(a) for a in arrays]
    theirs_leaves = [tleaf(a) for a in arrays]
    y0 = make_ours(*ours_leaves)
    g_ours = _core.Tensor(np.ones(np.asarray(y0).shape, dtype=np.float32))
    g_theirs = torch.ones(np.asarray(y0).shape)

    def ours():
        for t in ours_leaves:  # fresh gradients each step, as torch's side below
            t.set_grad(none())
        y = make_ours(*ours_leaves)
        ag.backward([y], [g_ours], False, False, ours_leaves)

    def theirs():
        for t in theirs_leaves:
            t.grad = None
        make_theirs(*theirs_leaves).backward(g_theirs)

    return ours, theirs


def cases(rng):
    r = lambda *s: rng.normal(size=s).astype(np.float32) * 0.1
    out = []
    for name, (N, C, Fo, H) in CONVS.items():
        out.append((name + " fwd+bwd", run_pair(
            lambda x, w, b, Fo=Fo: ag.conv2d(x, w, b, Fo, [3, 3], [1, 1], "same", 1, [1, 1]),
            lambda x, w, b: F.conv2d(x, w, b, padding=1),
            [r(N, C, H, H), r(Fo, C, 3, 3), r(Fo)], None)))
    out.append(("max_pool2d 32x64x32x32", run_pair(lambda x: ag.max_pool2d(x, [2, 2], [2, 2], "valid"),
                                                   lambda x: F.max_pool2d(x, 2, 2), [r(32, 64, 32, 32)], None)))
    out.append(("batch_norm 32x64x32x32", run_pair(
        lambda x, w, b: ag.batch_norm(x, none(), none(), w, b, True, 0.9, 1e-5),
        lambda x, w, b: F.batch_norm(x, None, None, w, b, True), [r(32, 64, 32, 32), r(64) + 1, r(64)], None)))
    out.append(("layer_norm 4096x768", run_pair(
        lambda x, w, b: ag.layer_norm(x, w, b, [768], 1e-5),
        lambda x, w, b: F.layer_norm(x, (768,), w, b), [r(4096, 768), r(768) + 1, r(768)], None)))

    def lstm_ours(ig, hg, cx, bi, bh):
        hy, cy = ag.fused_lstm_cell_forward(ig, hg, cx, bi, bh)
        return hy + cy

    def lstm_theirs(ig, hg, cx, bi, bh):
        # the element-wise part of torch's LSTMCell on the CPU (no fused kernel there)
        i, f, g, o = (ig + hg + bi + bh).chunk(4, 1)
        cy = torch.sigmoid(f) * cx + torch.sigmoid(i) * torch.tanh(g)
        return torch.sigmoid(o) * torch.tanh(cy) + cy

    out.append(("lstm cell N=64 H=512", run_pair(lstm_ours, lstm_theirs,
                                                 [r(64, 2048), r(64, 2048), r(64, 512), r(2048), r(2048)], None)))
    out.append(("small CNN training step N=32", cnn_step(rng)))
    return out


def cnn_step(rng):
    r = lambda *s: (rng.normal(size=s) * 0.1).astype(np.float32)
    arrays = dict(w1=r(32, 3, 3, 3), b1=r(32), g1=r(32) + 1, s1=r(32), w2=r(64, 32, 3, 3), b2=r(64), w3=r(10, 64 * 8 * 8),
                  b3=r(10))
    x = r(32, 3, 32, 32) * 10
    t = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=32)]
    P = {k: leaf(v) for k, v in arrays.items()}
    X, Tt = _core.Tensor(x), _core.Tensor(t)
    TP = {k: tleaf(v) for k, v in arrays.items()}
    TX, TT = torch.tensor(x), torch.tensor(t)

    def ours():
        for v in P.values():
            v.set_grad(none())
        h = ag.conv2d(X, P["w1"], P["b1"], 32, [3, 3], [1, 1], "same", 1, [1, 1])
        h = ag.relu(ag.batch_norm(h, none(), none(), P["g1"], P["s1"], True, 0.9, 1e-5))
        h = ag.max_pool2d(h, [2, 2], [2, 2], "valid")
        h = ag.max_pool2d(ag.relu(ag.conv2d(h, P["w2"], P["b2"], 64, [3, 3], [1, 1], "same", 1, [1, 1])),
                          [2, 2], [2, 2], "valid")
        loss = ag.sce_loss(ag.linear(ag.reshape(h, [32, -1]), P["w3"], P["b3"]), Tt)
        ag.backward([loss], [], False, False, list(P.values()))

    def theirs():
        for v in TP.values():
            v.grad = None
        h = F.relu(F.batch_norm(F.conv2d(TX, TP["w1"], TP["b1"], padding=1), None, None, TP["g1"], TP["s1"], True))
        h = F.max_pool2d(h, 2, 2)
        h = F.max_pool2d(F.relu(F.conv2d(h, TP["w2"], TP["b2"], padding=1)), 2, 2)
        F.cross_entropy(F.linear(h.reshape(32, -1), TP["w3"], TP["b3"]), TT).backward()

    return ours, theirs


def layer_cases(rng):
    """The layers of _core.korvi against torch modules of the same shapes: one
    forward and the input, weight and bias gradients (nodes 0, 1, 2)."""
    r = lambda *s: (rng.normal(size=s) * 0.1).astype(np.float32)
    out = []

    def pair(layer, module, x):
        w = _core.Tensor(module.weight.detach().numpy().copy())
        b = _core.Tensor(module.bias.detach().numpy().copy())
        X = _core.Tensor(x)
        G = _core.Tensor(np.ones(np.asarray(layer._forward(w, b, X)).shape, dtype=np.float32))
        TX = torch.tensor(x, requires_grad=True)
        TG = torch.ones(np.asarray(G).shape)

        def ours():
            layer._forward(w, b, X)
            for node in (0, 1, 2):
                layer._backward(w, b, X, G, node)

        def theirs():
            module.zero_grad(set_to_none=True)
            TX.grad = None
            module(TX).backward(TG)

        return ours, theirs

    out.append(("_Linear 256x1024 -> 1024 layer", pair(_core.korvi._Linear(1024), torch.nn.Linear(1024, 1024),
                                                       r(256, 1024))))
    out.append(("_Conv2D C=64 32x32 layer", pair(_core.korvi._Conv2D(64, [3, 3]), torch.nn.Conv2d(64, 64, 3, padding=1),
                                                 r(32, 64, 32, 32))))
    return out


def main():
    global torch, F
    args, torch = options_and_torch(__doc__, rounds=3, names=NAMES)
    F = torch.nn.functional
    cores = len(os.sched_getaffinity(0))
    torch.set_num_threads(cores)
    rng = np.random.default_rng(0)
    print(f"cores {cores}, torch threads {torch.get_num_threads()}, viravev threads {_testing.get_num_threads()}")
    built = cases(rng) + layer_cases(rng)
    assert [name for name, _ in built] == NAMES, "NAMES lists every case, in order"
    compare([(name, ours, theirs) for name, (ours, theirs) in built if args.only in name], args.rounds,
            min_time=0.2, width=36)


if __name__ == "__main__":
    run_main(main)
