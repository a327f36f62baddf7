"""One training step of prismformer_cls (forward, loss, backprop, Adam)
against a torch model of the same shapes and structure, run by hand:

    .venv/bin/python bench/bench_prismformer_step.py
    taskset -c 0,1 .venv/bin/python bench/bench_prismformer_step.py

The torch model mirrors ours: a 16x16 patch convolution, the class token,
2x + pos, encoder layers without an input residual (ln1, attention, the
attention output plus its sampled estimate, ln2, an erf-GELU feed-forward
block with ln2's output as identity), the final norm, the linear head and the
sampled scores, cross-entropy and torch.optim.Adam. At sampling error 0.005
torch runs the same estimator: forward of the sampling blocks (F = 36), their
gradients (F = 1), the position-embedding gradient (F = 1, summed over the
batch) and the weight and bias gradients of the attention projections (F = 36).

Shapes: the demonstration's (batch 32, 32x32 images, embedding 64, 4 heads,
feed-forward 128, 2 layers) and the base architecture (batch 2, 224x224,
768, 12 heads, 3072, 2 layers). The rounds interleave the two libraries (with a
pause after torch's runs, --pause); each keeps its best time. Prints milliseconds and the ratio viravev / torch, and
for the sampled steps the ratio to the same library's exact step ("vs exact").
`--profile CASE` prints where our step spends its time instead.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import cProfile
    import os
    import pstats

    import numpy as np

    from viravev import _core, nn, optim, tensor
    from viravev.tensor import VUzedud
    from cli import Parser, integer, optional_torch, run_main, seconds
    from timing import interleaved_best
    from torch_sampling import sampled_linear, torch_estimator
    from viravev.transformer.prismformer import prismformer as P

torch = F = None  # optional here: torch and torch.nn.functional, imported once the options are read

SHAPES = {
    "demo": dict(batch=32, img=32, embed_dims=64, num_heads=4, feedforward_channels=128,
                 num_layers=2),
    "base": dict(batch=2, img=224, embed_dims=768, num_heads=12, feedforward_channels=3072,
                 num_layers=2),
}
CLASSES = 10
EPSILONS = (0.0, 0.005)


def case_name(shape, eps):
    return f"{shape} eps={eps:g}"


# --------------------------------------------------------------------------
# ours


def ours(shape, eps):
    s = SHAPES[shape]
    saved = dict(P.arch_zoo["base"])
    try:
        P.arch_zoo["base"].update({k: s[k] for k in ("embed_dims", "num_heads",
                                                       "feedforward_channels", "num_layers")})
        model = P.prismformer_cls(img_size=s["img"], sampling_error=eps, num_classes=CLASSES,
                                  in_channels=s["embed_dims"], drop_rate=0.0,
                                  loss_func=nn.SoftmaxCrossEntropy())
    finally:
        P.arch_zoo["base"].clear()
        P.arch_zoo["base"].update(saved)
    opt = optim.Adam(model.parameters(), lr=1e-4)
    rng = np.random.default_rng(0)
    x = VUzedud(rng.random((s["batch"], 3, s["img"], s["img"])).astype(np.float32))
    y = VUzedud(np.arange(s["batch"]) % CLASSES)

    def step():
        opt.zero_grad()
        loss = model(x, y)
        loss.backward()
        opt.step()
    return step


# --------------------------------------------------------------------------
# torch


def torch_model(shape, eps):
    s = SHAPES[shape]
    E, H, FF, L = s["embed_dims"], s["num_heads"], s["feedforward_channels"], s["num_layers"]
    D = E // H
    tokens = (s["img"] // 16) ** 2 + 1

    class Sample(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x):
            return torch_estimator(x, 36, eps)

        @staticmethod
        def backward(ctx, g):
            return torch_estimator(g, 1, eps)

    class PE(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x, pos):
            return x + pos

        @staticmethod
        def backward(ctx, g):
            return g, torch_estimator(g, 1, eps).sum(0, keepdim=True)

    SampledLinear = sampled_linear(eps)

    def lin(layer, x):
        return SampledLinear.apply(x, layer.weight, layer.bias) if eps else layer(x)

    def sample(x):
        return Sample.apply(x) if eps else x

    class Layer(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.ln1 = torch.nn.LayerNorm(E, eps=1e-6)
            self.qkv = torch.nn.Linear(E, 3 * E)
            self.proj = torch.nn.Linear(E, E)
            self.ln2 = torch.nn.LayerNorm(E, eps=1e-6)
            self.fc1 = torch.nn.Linear(E, FF)
            self.fc2 = torch.nn.Linear(FF, E)

        def forward(self, x):
            B, N, _ = x.shape
            qkv = lin(self.qkv, self.ln1(x)).reshape(B, N, 3, H, D).permute(2, 0, 3, 1, 4)
            o = F.scaled_dot_product_attention(qkv[0], qkv[1], qkv[2])
            a = lin(self.proj, o.transpose(1, 2).reshape(B, N, E))
            a = a + sample(a)
            b = self.ln2(a)
            return b + self.fc2(F.gelu(self.fc1(b)))

    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.patch = torch.nn.Conv2d(3, E, 16, 16)
            self.cls_token = torch.nn.Parameter(torch.zeros(1, 1, E))
            self.pos_embed = torch.nn.Parameter(torch.zeros(1, tokens, E))
            self.layers = torch.nn.ModuleList(Layer() for _ in range(L))
            self.ln1 = torch.nn.LayerNorm(E, eps=1e-6)
            self.head = torch.nn.Linear(E, CLASSES)

        def forward(self, img):
            x = self.patch(img).flatten(2).transpose(1, 2)
            x = torch.cat([self.cls_token.expand(x.shape[0], -1, -1), x], dim=1)
            x = x + (PE.apply(x, self.pos_embed) if eps else x + self.pos_embed)
            for layer in self.layers:
                x = layer(x)
            x = self.ln1(x)
            return sample(self.head(x[:, 0]))

    model = Model()
    opt = torch.optim.Adam(model.parameters(), lr=1e-4)
    rng = np.random.default_rng(0)
    x = torch.from_numpy(rng.random((s["batch"], 3, s["img"], s["img"])).astype(np.float32))
    y = torch.from_numpy(np.arange(s["batch"]) % CLASSES)

    def step():
        opt.zero_grad(set_to_none=True)
        loss = F.cross_entropy(model(x), y)
        loss.backward()
        opt.step()
    return step


def make_cases():
    cases = {}
    for shape in SHAPES:
        for eps in EPSILONS:
            key = case_name(shape, eps)
            cases[key, "viravev"] = ours(shape, eps)
            if torch is not None:
                cases[key, "torch"] = torch_model(shape, eps)
    return cases


def main():
    global torch, F
    ap = Parser(__doc__)
    ap.add_argument("--rounds", type=integer(1), default=7)
    ap.add_argument("--pause", type=seconds, default=0.2, help="seconds after each torch run")
    profiled = [case_name(shape, eps) for shape in SHAPES for eps in EPSILONS]
    ap.add_argument("--profile", metavar="CASE", choices=profiled, help="one of: " + ", ".join(profiled))
    args = ap.parse_args()
    torch = optional_torch()
    if torch is not None:
        import torch.nn.functional as F
    cpus = len(os.sched_getaffinity(0))
    if torch is not None:
        torch.set_num_threads(cpus)
        torch.manual_seed(0)
    _core.korvi.set_random_seed(0)
    tensor.manual_seed(0)
    cases = make_cases()
    if args.profile:
        fn = cases[args.profile, "viravev"]
        fn()
        prof = cProfile.Profile()
        prof.enable()
        for _ in range(args.rounds):
            fn()
        prof.disable()
        pstats.Stats(prof).sort_stats("tottime").print_stats(25)
        return
    best = interleaved_best(cases, args.rounds, args.pause)

    print(f"{cpus} CPUs")
    print(f"{'case':<18}{'viravev ms':>12}{'torch ms':>10}{'ratio':>8}"
          f"{'viravev vs exact':>18}{'torch vs exact':>16}")
    for name in dict.fromkeys(k[0] for k in cases):
        ours_t = best[name, "viravev"]
        exact = name.split()[0] + " eps=0"
        line = f"{name:<18}{ours_t * 1e3:12.2f}"
        if (name, "torch") in best:
            ref = best[name, "torch"]
            line += f"{ref * 1e3:10.2f}{ours_t / ref:8.2f}"
        if exact != name:
            line += f"{ours_t / best[exact, 'viravev']:18.2f}"
            if (name, "torch") in best:
                line += f"{best[name, 'torch'] / best[exact, 'torch']:16.2f}"
        print(line)


if __name__ == "__main__":
    run_main(main)
