"""Runtime functions of _core.korvi against torch and numpy, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_runtime.py   # 2 cores
    .venv/bin/python bench/bench_runtime.py                  # all cores

- flash attention forward + backward (batch 8, heads 8, sequence 256, head
  dim 64, float32): `flash_attention` then `flash_attention_backward` against
  torch's `scaled_dot_product_attention` forward + backward on CPU, and the
  forward alone against torch's without gradient tracking;
- `grad_accum` in place over 1e7 float32 elements against numpy's in-place
  add (`a += b`).

Rounds alternate viravev and the reference (torch, numpy for grad_accum);
each keeps its best time. The ratio is viravev / reference (below 1.0 means
viravev is faster).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import os

    import numpy as np

    from cli import run_main
    from timing import compare, options_and_torch
    from viravev import _core

K = _core.korvi
torch = None  # imported once the options are read


def attention_pair(B, H, L, D):
    rng = np.random.default_rng(0)
    q, k, v, dy = (rng.standard_normal((B, H, L, D)).astype(np.float32) for _ in range(4))
    Q, Kt, V, DY = (_core.Tensor(a) for a in (q, k, v, dy))

    def ours():
        y, l, m = K.flash_attention(Q, Kt, V, None, None, 0.0, 0.0)
        K.flash_attention_backward(Q, Kt, V, l, m, y, None, None, 0.0, 0.0, DY)

    tq, tk, tv = (torch.tensor(a, requires_grad=True) for a in (q, k, v))
    tdy = torch.tensor(dy)

    def theirs():
        y = torch.nn.functional.scaled_dot_product_attention(tq, tk, tv)
        torch.autograd.grad(y, (tq, tk, tv), tdy)

    return ours, theirs


def attention_forward_pair(B, H, L, D):
    rng = np.random.default_rng(0)
    q, k, v = (rng.standard_normal((B, H, L, D)).astype(np.float32) for _ in range(3))
    Q, Kt, V = (_core.Tensor(a) for a in (q, k, v))

    def ours():
        K.flash_attention(Q, Kt, V, None, None, 0.0, 0.0)

    tq, tk, tv = (torch.tensor(a) for a in (q, k, v))

    def theirs():
        with torch.no_grad():
            torch.nn.functional.scaled_dot_product_attention(tq, tk, tv)

    return ours, theirs


def accum_pair(n):
    rng = np.random.default_rng(1)
    a = rng.standard_normal(n).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    A, Bt = _core.Tensor(a.copy()), _core.Tensor(b)
    a_np = a.copy()

    def ours():
        K.grad_accum(True, [n], [1], 0, 6, A, Bt)

    def theirs():
        np.add(a_np, b, out=a_np)

    return ours, theirs


def main():
    global torch
    args, torch = options_and_torch(__doc__, rounds=3)
    cores = len(os.sched_getaffinity(0))
    torch.set_num_threads(cores)
    print(f"cores: {cores}, torch threads: {torch.get_num_threads()}, load: {os.getloadavg()}")
    cases = [
        ("flash attention fwd+bwd 8x8x256x64", *attention_pair(8, 8, 256, 64)),
        ("flash attention fwd 8x8x256x64", *attention_forward_pair(8, 8, 256, 64)),
        ("grad_accum in place 1e7 (numpy +=)", *accum_pair(10_000_000)),
    ]
    compare(cases, args.rounds, peer="reference", width=40)


if __name__ == "__main__":
    run_main(main)
