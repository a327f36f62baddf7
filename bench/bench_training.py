"""Training workloads of _core.korvi.autograd against the same models in torch,
float32, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_training.py   # 2 cores
    .venv/bin/python bench/bench_training.py                  # all cores
    .venv/bin/python bench/bench_training.py --threads 1 --only conv   # one thread

Models:
  mlp   784-512-256-10 with relu, batch 128, softmax cross-entropy;
  cnn   LeNet-like on 1x28x28, batch 128: conv 5x5 (6, "same"), relu, max-pool,
        conv 5x5 (16, "valid"), relu, max-pool, 400-120-84-10, cross-entropy;
  lstm  one LSTM cell unrolled 50 steps, N=64, input and hidden 512: the two
        gate products per step and the fused cell; the loss is the sum of the
        last hidden state;
  conv  conv2d 3x3 "same", N=32, 64 -> 64 channels on 32x32 (the layer that
        dominates a CNN's backward).

For each: forward+backward ("fwd+bwd", fresh gradients each step) and, for
the models, a whole step ("step": forward, backward, Adam on every
parameter; torch.optim.Adam with its default foreach implementation).
Results are checked against torch once before timing. Rounds alternate
viravev and torch; each keeps its best time. Ratios are viravev / torch (below
1.0 means viravev is faster). The machine may be shared: compare ratios.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import os

    import numpy as np

    from viravev import _core, _testing

    from cli import run_main, seconds, thread_count
    from timing import compare, options_and_torch

torch = F = None  # torch and torch.nn.functional, imported once the options are read

ag = _core.korvi.autograd
K = _core.korvi
N_CONV = [1, 1]
MODELS = ["mlp 784-512-256-10 N=128", "cnn lenet N=128", "lstm 50 steps N=64 H=512"]
# every case, in the order `cases` builds them
NAMES = [f"{model} {kind}" for model in MODELS for kind in ("fwd+bwd", "step")] + [
    "conv2d 3x3 64->64 32x32 N=32 fwd+bwd"]


def none():
    return _core.Tensor()


def leaf(a):
    t = _core.Tensor(np.ascontiguousarray(a, dtype=np.float32))
    t.requires_grad = True
    return t


def tleaf(a):
    return torch.tensor(np.asarray(a, dtype=np.float32), requires_grad=True)


def conv(x, w, b, filters, k, padding):
    return ag.conv2d(x, w, b, filters, [k, k], [1, 1], padding, 1, N_CONV)


def pool(x):
    return ag.max_pool2d(x, [2, 2], [2, 2], "valid")


class Model:
    """One model on both sides: `loss_ours()` and `loss_theirs()` build the
    forward graph; the parameters are leaves of the same values."""

    def __init__(self, arrays):
        self.names = list(arrays)
        self.P = [leaf(arrays[k]) for k in self.names]
        self.TP = [tleaf(arrays[k]) for k in self.names]
        self.state = [(_core.Tensor(np.zeros_like(arrays[k])), _core.Tensor(np.zeros_like(arrays[k])))
                      for k in self.names]
        self.t = 0
        self.opt = torch.optim.Adam(self.TP, lr=1e-4)

    def fwd_bwd_ours(self):
        for p in self.P:
            p.set_grad(none())
        ag.backward([self.loss_ours()], [], False, False, self.P)

    def fwd_bwd_theirs(self):
        for p in self.TP:
            p.grad = None
        self.loss_theirs().backward()

    def step_ours(self):
        self.fwd_bwd_ours()
        self.t += 1
        for p, (m, v) in zip(self.P, self.state):
            K.Adamstep(p, p.grad(), 1e-4, 0.9, 0.999, 1e-8, self.t, m, v, None, False)

    def step_theirs(self):
        self.fwd_bwd_theirs()
        self.opt.step()

    def check(self):
        """Loss and gradients of both sides agree before anything is timed."""
        self.fwd_bwd_ours()
        self.fwd_bwd_theirs()
        lo, lt = float(np.asarray(self.loss_ours())), float(self.loss_theirs().detach())
        assert abs(lo - lt) <= 1e-4 * max(1.0, abs(lt)), (lo, lt)
        for name, p, tp in zip(self.names, self.P, self.TP):
            g, tg = np.asarray(p.grad()), tp.grad.numpy()
            scale = max(1e-6, float(np.abs(tg).max()))
            assert np.abs(g - tg).max() <= 2e-3 * scale, (name, np.abs(g - tg).max(), scale)


class MLP(Model):
    def __init__(self, rng, batch=128):
        r = lambda *s: (rng.normal(size=s) / np.sqrt(s[-1])).astype(np.float32)
        super().__init__(dict(w1=r(512, 784), b1=r(512), w2=r(256, 512), b2=r(256), w3=r(10, 256), b3=r(10)))
        x = rng.normal(size=(batch, 784)).astype(np.float32)
        t = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=batch)]
        self.X, self.T = _core.Tensor(x), _core.Tensor(t)
        self.TX, self.TT = torch.tensor(x), torch.tensor(t)

    def loss_ours(self):
        w1, b1, w2, b2, w3, b3 = self.P
        h = ag.relu(ag.linear(self.X, w1, b1))
        h = ag.relu(ag.linear(h, w2, b2))
        return ag.sce_loss(ag.linear(h, w3, b3), self.T)

    def loss_theirs(self):
        w1, b1, w2, b2, w3, b3 = self.TP
        h = F.relu(F.linear(self.TX, w1, b1))
        h = F.relu(F.linear(h, w2, b2))
        return F.cross_entropy(F.linear(h, w3, b3), self.TT)


class CNN(Model):
    def __init__(self, rng, batch=128):
        r = lambda *s: (rng.normal(size=s) / np.sqrt(np.prod(s[1:]) if len(s) > 1 else 10)).astype(np.float32)
        super().__init__(dict(c1=r(6, 1, 5, 5), cb1=r(6), c2=r(16, 6, 5, 5), cb2=r(16), w1=r(120, 400), b1=r(120),
                              w2=r(84, 120), b2=r(84), w3=r(10, 84), b3=r(10)))
        self.batch = batch
        x = rng.normal(size=(batch, 1, 28, 28)).astype(np.float32)
        t = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=batch)]
        self.X, self.T = _core.Tensor(x), _core.Tensor(t)
        self.TX, self.TT = torch.tensor(x), torch.tensor(t)

    def loss_ours(self):
        c1, cb1, c2, cb2, w1, b1, w2, b2, w3, b3 = self.P
        h = pool(ag.relu(conv(self.X, c1, cb1, 6, 5, "same")))
        h = pool(ag.relu(conv(h, c2, cb2, 16, 5, "valid")))
        h = ag.relu(ag.linear(ag.reshape(h, [self.batch, -1]), w1, b1))
        h = ag.relu(ag.linear(h, w2, b2))
        return ag.sce_loss(ag.linear(h, w3, b3), self.T)

    def loss_theirs(self):
        c1, cb1, c2, cb2, w1, b1, w2, b2, w3, b3 = self.TP
        h = F.max_pool2d(F.relu(F.conv2d(self.TX, c1, cb1, padding=2)), 2, 2)
        h = F.max_pool2d(F.relu(F.conv2d(h, c2, cb2)), 2, 2)
        h = F.relu(F.linear(h.reshape(self.batch, -1), w1, b1))
        h = F.relu(F.linear(h, w2, b2))
        return F.cross_entropy(F.linear(h, w3, b3), self.TT)


class LSTM(Model):
    def __init__(self, rng, steps=50, batch=64, hidden=512):
        s = 1 / np.sqrt(hidden)
        r = lambda *sh: rng.uniform(-s, s, size=sh).astype(np.float32)
        super().__init__(dict(w_ih=r(4 * hidden, hidden), w_hh=r(4 * hidden, hidden), b_ih=r(4 * hidden),
                              b_hh=r(4 * hidden)))
        xs = rng.normal(size=(steps, batch, hidden)).astype(np.float32)
        self.X = [_core.Tensor(x) for x in xs]
        self.TX = torch.tensor(xs)
        z = np.zeros((batch, hidden), np.float32)
        self.h0, self.c0 = _core.Tensor(z), _core.Tensor(z)
        self.th0, self.tc0 = torch.tensor(z), torch.tensor(z)
        self.steps = steps

    def loss_ours(self):
        w_ih, w_hh, b_ih, b_hh = self.P
        h, c = self.h0, self.c0
        for x in self.X:
            h, c = ag.fused_lstm_cell_forward(ag.linear(x, w_ih, none()), ag.linear(h, w_hh, none()), c, b_ih, b_hh)
        return ag.sum(h)

    def loss_theirs(self):
        w_ih, w_hh, b_ih, b_hh = self.TP
        h, c = self.th0, self.tc0
        for k in range(self.steps):
            h, c = torch.lstm_cell(self.TX[k], (h, c), w_ih, w_hh, b_ih, b_hh)
        return h.sum()


def conv_case(rng):
    r = lambda *s: (rng.normal(size=s) * 0.1).astype(np.float32)
    x, w, b = r(32, 64, 32, 32), r(64, 64, 3, 3), r(64)
    P, TP = [leaf(x), leaf(w), leaf(b)], [tleaf(x), tleaf(w), tleaf(b)]
    g = np.ones((32, 64, 32, 32), np.float32)
    G, TG = _core.Tensor(g), torch.tensor(g)

    def ours():
        for p in P:
            p.set_grad(none())
        ag.backward([conv(*P, 64, 3, "same")], [G], False, False, P)

    def theirs():
        for p in TP:
            p.grad = None
        F.conv2d(*TP, padding=1).backward(TG)

    ours()
    theirs()
    for p, tp in zip(P, TP):
        assert np.allclose(np.asarray(p.grad()), tp.grad.numpy(), rtol=1e-3, atol=1e-3)
    return ours, theirs


def cases(rng):
    out = []
    for name, model in zip(MODELS, (MLP(rng), CNN(rng), LSTM(rng))):
        model.check()
        out.append((name + " fwd+bwd", (model.fwd_bwd_ours, model.fwd_bwd_theirs)))
        out.append((name + " step", (model.step_ours, model.step_theirs)))
    out.append(("conv2d 3x3 64->64 32x32 N=32 fwd+bwd", conv_case(rng)))
    return out


def main():
    global torch, F

    def more(parser):
        parser.add_argument("--min-time", type=seconds, default=0.2)
        parser.add_argument("--pause", type=seconds, default=0.1,
                            help="seconds between the sides: each one's threads spin for a while after its calls")
        parser.add_argument("--threads", type=thread_count, default=0,
                            help="threads of both sides (0: every CPU this process may use)")

    args, torch = options_and_torch(__doc__, rounds=5, names=NAMES, more=more)
    F = torch.nn.functional
    cores = args.threads or len(os.sched_getaffinity(0))
    if torch.get_num_threads() != cores:
        torch.set_num_threads(cores)
    if args.threads:
        _testing.set_num_threads(args.threads)
    rng = np.random.default_rng(0)
    print(f"cores {len(os.sched_getaffinity(0))}, torch threads {torch.get_num_threads()},"
          f" viravev threads {_testing.get_num_threads()}")
    built = cases(rng)
    assert [name for name, _ in built] == NAMES, "NAMES lists every case, in order"
    compare([(name, ours, theirs) for name, (ours, theirs) in built if args.only in name], args.rounds,
            min_time=args.min_time, pause=args.pause, width=42)


if __name__ == "__main__":
    run_main(main)
