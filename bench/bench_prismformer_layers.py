"""prismformer's sampled linear layer and state estimator against torch and
numpy, run by hand:

    .venv/bin/python bench/bench_prismformer_layers.py
    taskset -c 0,1 .venv/bin/python bench/bench_prismformer_layers.py

Cases (float32):
- linear exact: forward and backprop of LinearFunctionSamplingAutoGrad(768,
  2304) with sampling_error 0 on (8, 197, 768), against torch.nn.Linear of the
  same shapes;
- linear sampled: the same at sampling_error 0.005, against torch with the
  same estimator applied to its weight and bias gradients;
- estimator: SamplingBlockAutoGrad(0.005) alone on 768 * 2304 (1.77M)
  entries, against the same estimator written in numpy and in torch;
- binomial: the estimator's draw alone (the same 1.77M probabilities and
  shot count), against numpy's generator (with its clip and cast) and
  torch.binomial.
The rounds interleave the libraries (with a pause after torch's runs,
--pause); each keeps its best time. Prints milliseconds and the ratio
viravev / reference.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import os

    import numpy as np

    from viravev import tensor
    from viravev.tensor import VUzedud
    from cli import Parser, integer, optional_torch, run_main, seconds
    from timing import interleaved_best
    from torch_sampling import sampled_linear, torch_estimator
    from viravev.transformer.prismformer import prismformer as P

torch = None  # optional here, imported once the options are read

EPS = 0.005
B, T, I, O = 8, 197, 768, 2304


def numpy_estimator(v, F, eps, gen):
    n = np.linalg.norm(v)
    S = int(F * np.log2(v.size) / eps / eps)
    p = v / n * v / n
    c = gen.binomial(S, np.clip(p.astype(np.float64), 0.0, 1.0)).astype(v.dtype)
    m = np.sign(v) * np.sqrt(c)
    return m / np.linalg.norm(m) * n


def make_cases():
    rng = np.random.default_rng(0)
    xa = rng.standard_normal((B, T, I)).astype(np.float32)
    ga = rng.standard_normal((B, T, O)).astype(np.float32)
    cases = {}
    SampledLinear = sampled_linear(EPS) if torch is not None else None

    def ours(eps):
        layer = P.LinearFunctionSamplingAutoGrad(I, O, sampling_error=eps)
        x = VUzedud(xa, requires_grad=True)
        g = VUzedud(ga)

        def step():
            layer.weights.grad = layer.bias.grad = x.grad = None
            layer(x).backward(g)
        return step

    cases["linear exact", "viravev"] = ours(0)
    cases["linear sampled", "viravev"] = ours(EPS)

    if torch is not None:
        lin = torch.nn.Linear(I, O)
        xt = torch.from_numpy(xa).requires_grad_(True)
        gt = torch.from_numpy(ga)

        def torch_exact():
            lin.weight.grad = lin.bias.grad = xt.grad = None
            lin(xt).backward(gt)

        def torch_sampled():
            lin.weight.grad = lin.bias.grad = xt.grad = None
            SampledLinear.apply(xt, lin.weight, lin.bias).backward(gt)

        cases["linear exact", "torch"] = torch_exact
        cases["linear sampled", "torch"] = torch_sampled

    va = rng.standard_normal(I * O).astype(np.float32)
    block = P.SamplingBlockAutoGrad(EPS)
    v = VUzedud(va)
    gen = np.random.default_rng(1)
    cases["estimator 1.77M", "viravev"] = lambda: block(v)
    cases["estimator 1.77M", "numpy"] = lambda: numpy_estimator(va, 36, EPS, gen)
    if torch is not None:
        vt = torch.from_numpy(va)
        cases["estimator 1.77M", "torch"] = lambda: torch_estimator(vt, 36, EPS)

    shots = int(36 * np.log2(va.size) / EPS / EPS)
    pa = (va / np.linalg.norm(va)) ** 2
    p = VUzedud(pa)
    cases["binomial 1.77M", "viravev"] = lambda: tensor.binomial(shots, p)
    cases["binomial 1.77M", "numpy"] = lambda: gen.binomial(shots, np.clip(pa.astype(np.float64), 0.0, 1.0)).astype(
        np.float32)
    if torch is not None:
        pt = torch.from_numpy(pa)
        cases["binomial 1.77M", "torch"] = lambda: torch.binomial(torch.full_like(pt, float(shots)), pt)
    return cases


def main():
    global torch
    ap = Parser(__doc__)
    ap.add_argument("--rounds", type=integer(1), default=7)
    ap.add_argument("--pause", type=seconds, default=0.2, help="seconds after each torch run")
    args = ap.parse_args()
    torch = optional_torch()
    cpus = len(os.sched_getaffinity(0))
    if torch is not None:
        torch.set_num_threads(cpus)
    tensor.manual_seed(0)
    cases = make_cases()
    best = interleaved_best(cases, args.rounds, args.pause)

    print(f"{cpus} CPUs")
    print(f"{'case':<18}{'viravev ms':>12}{'ref ms':>10}{'ref':>8}{'ratio':>8}")
    for name in dict.fromkeys(k[0] for k in cases):
        refs = [lib for (n, lib) in cases if n == name and lib != "viravev"]
        ours = best[name, "viravev"]
        for lib in refs:
            ref = best[name, lib]
            print(f"{name:<18}{ours * 1e3:12.2f}{ref * 1e3:10.2f}{lib:>8}{ours / ref:8.2f}")
        if not refs:
            print(f"{name:<18}{ours * 1e3:12.2f}")


if __name__ == "__main__":
    run_main(main)
