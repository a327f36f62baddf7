"""The Python-level reverse pass (`gradwalk.backprop`) and the `viravev.nn`
stand-ins against torch's autograd, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_gradwalk.py   # 2 cores
    .venv/bin/python bench/bench_gradwalk.py                  # all cores

Three workloads, float32:
- chain backward: backward over a chain of N element-wise nodes (y = y * c + d,
  alternating) on 16-element tensors, N = 1,000 and 10,000. The graph is
  built outside the timing, once per timed call, for both sides; only the
  backward pass is timed. The nodes are Python objects on both sides, so this
  measures per-node overhead.
- chain forward: building the same chain, N = 1,000 (the forward pass:
  operations, nodes and placeholders); the previous graph is freed outside
  the timing.
- chain forward+backward: the same chain, N = 1,000, with building the graph
  inside the timing.
- number chain forward+backward: the same with Python numbers as operands
  (y = y * 1.0001 + 0.5 ...), N = 1,000.
- mlp: one training step of an MLP 784-512-256-10 at batch 128 (Linear,
  Gelu, Linear, Gelu, Linear, softmax cross-entropy, SGD): forward, backward
  and the update.
- late hook: `h = x @ W; y = h * 2.0 + 1.0; h.register_hook(f);
  sums(y).backward()` (x 64x128, W 128x64, float64, collector on), with the
  hook registered after h's use against the same step with it registered
  before, and against torch; medians of interleaved rounds, in this process
  (torch imported: about 170,000 objects the collector tracks).
- gc chain: `y = x; for _ in range(N): y = y * 1.0001 + 0.5` (2N nodes),
  forward and backward over 1,000 float64 entries, N = 1,000, 2,000, 4,000
  and 8,000, with the cyclic garbage collector on, as users run. The
  collector's passes come every few calls, so a best-of hides them: the
  median of the interleaved rounds is printed beside the best.
- hook loop: `x = VUzedud(X); h = x @ W; h.register_hook(lambda t, h=h: None);
  sums(h * 2.0).backward()` (X 256x512, W 512x512, float64) for 2,000 steps
  with the collector on and no gc.collect(): each step's graph is closed by
  a cycle (the hook holds its tensor) that only the collector frees. Run in
  two fresh interpreters, one with torch imported and one without; the
  core's bytes in use (as `DumpCpuMemInfo()` prints them) at steps 500,
  1,000, 1,500 and 2,000, their peak (read every 10 steps) and the number
  of full collections. Then the same loop with the collector off during each
  step and turned on between steps (`gc.disable()` ... `gc.enable()`); a
  loop whose memory is outside the core (`h = x @ W` with x 8x16 and W 16x4,
  the hook's closure holding h and a 1 MB numpy array; resident memory, the
  most arrays alive at once); and 100 hook-loop steps whose cycles each hold
  an object with a finalizer, followed by `gc.freeze()` and `gc.collect()`
  as before `fork()` (the core's bytes held after, the finalizers run). Each
  in a fresh interpreter with torch imported and without.

Rounds are interleaved and the best time of each is kept; the ratio is
viravev / torch (below 1.0 means viravev is faster).

`--baseline PYTHON` also times building the chains (the chain forward and
the number chain forward, N = 1,000) under another build's interpreter (the
commit before a change: its venv's python, which imports its own viravev),
in rounds alternating with this process; the ratio is this build / that one:

    .venv/bin/python bench/bench_gradwalk.py --baseline /path/to/old/.venv/bin/python
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import os
    import statistics
    import subprocess
    import sys
    import time

    import numpy as np

    from viravev import _core, nn, optim, tensor
    from viravev.native import gradwalk
    from viravev.tensor import VUzedud

    from timing import best_over_rounds, cores_for_torch, interleaved_times, round_arguments

# imported by main(): a hook loop child runs with or without it, and a
# baseline build asked only for its own build times may have none
torch = None


def chain(n, x, c, d, backward):
    """(build, run): build() makes y = x * c + d ... (n nodes, alternating);
    run() takes `backward(y)` of the last one built."""
    state = {}

    def build():
        y = x
        for i in range(n):
            y = y * c if i % 2 == 0 else y + d
        state["y"] = y

    def run():
        x.grad = None
        backward(state.pop("y"))

    build.drop = lambda: state.pop("y", None)
    return build, run


def chain_ours(n):
    x = VUzedud(np.ones(16, dtype=np.float32), requires_grad=True)
    c = VUzedud(np.full(16, 0.999, dtype=np.float32))
    d = VUzedud(np.full(16, 0.001, dtype=np.float32))
    g = VUzedud(np.ones(16, dtype=np.float32))
    return chain(n, x, c, d, lambda y: gradwalk.backprop(g, y))


def chain_torch(n):
    x = torch.ones(16, requires_grad=True)
    g = torch.ones(16)
    return chain(n, x, torch.full((16,), 0.999), torch.full((16,), 0.001), lambda y: y.backward(g))


def number_chain_ours(n):
    x = VUzedud(np.ones(16, dtype=np.float32), requires_grad=True)
    g = VUzedud(np.ones(16, dtype=np.float32))
    return chain(n, x, 1.0001, 0.5, lambda y: gradwalk.backprop(g, y))


def number_chain_torch(n):
    x = torch.ones(16, requires_grad=True)
    g = torch.ones(16)
    return chain(n, x, 1.0001, 0.5, lambda y: y.backward(g))


def gc_chain(n, x, g, backward):
    """One forward and backward of y = x; y = y * 1.0001 + 0.5, n times."""
    def step():
        x.grad = None
        y = x
        for _ in range(n):
            y = y * 1.0001 + 0.5
        backward(y, g)
    return step


def gc_chain_ours(n):
    x = VUzedud(np.ones(1000), requires_grad=True)
    return gc_chain(n, x, VUzedud(np.ones(1000)), lambda y, g: gradwalk.backprop(g, y))


def gc_chain_torch(n):
    x = torch.ones(1000, dtype=torch.float64, requires_grad=True)
    return gc_chain(n, x, torch.ones(1000, dtype=torch.float64), lambda y, g: y.backward(g))


def late_hook_ours(late):
    rng = np.random.default_rng(0)
    x = VUzedud(rng.standard_normal((64, 128)))
    w = VUzedud(rng.standard_normal((128, 64)), requires_grad=True)
    seen = []

    def step():
        w.grad = None
        seen.clear()
        h = x @ w
        if not late:
            h.register_hook(seen.append)
        y = h * 2.0 + 1.0
        if late:
            h.register_hook(seen.append)
        tensor.sums(y).backward()
    return step


def warm_time(step):
    """The time of `step` run right after an untimed run of it."""
    step()
    t0 = time.perf_counter()
    step()
    return time.perf_counter() - t0


def late_hook_torch():
    g = torch.Generator().manual_seed(0)
    x = torch.randn(64, 128, dtype=torch.float64, generator=g)
    w = torch.randn(128, 64, dtype=torch.float64, generator=g, requires_grad=True)
    seen = []

    def step():
        w.grad = None
        seen.clear()
        h = x @ w
        y = h * 2.0 + 1.0
        h.register_hook(seen.append)
        y.sum().backward()
    return step


def build_times(n, min_time):
    """Best times of building the chain and the number chain (n nodes)."""
    out = []
    for make in (chain_ours, number_chain_ours):
        build = make(n)[0]
        out.append(timed_with_setup(build.drop, build, min_time))
    return out


def against_baseline(python, n, rounds, min_time):
    """Building the chains here and under `python` (another build), in
    alternate rounds: {"viravev": [[chain, number chain], ...], "baseline": ...}."""
    times = {"viravev": [], "baseline": []}
    cmd = [python, os.path.abspath(__file__), "--build-only", str(n), "--min-time", str(min_time)]
    for _ in range(rounds):
        times["viravev"].append(build_times(n, min_time))
        line = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
        times["baseline"].append([float(v) for v in line[-2:]])
    return times


def core_bytes_in_use():
    """The core allocator's bytes in use, from the line DumpCpuMemInfo()
    prints on standard output."""
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(write_end, 1)
    try:
        _core.korvi.DumpCpuMemInfo()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(write_end)
    line = os.read(read_end, 256).decode()
    os.close(read_end)
    return int(line.split()[2])


def hook_loop(steps):
    """The hook loop in this process: (MB at each quarter, peak MB, full
    collections, ms per step)."""
    import gc
    rng = np.random.default_rng(0)
    W = VUzedud(rng.random((512, 512)), requires_grad=True)
    X = rng.random((256, 512))
    full = [0]
    gc.callbacks.append(lambda phase, info: full.__setitem__(
        0, full[0] + (phase == "start" and info["generation"] == 2)))
    marks, peak = [], 0
    t0 = time.perf_counter()
    for step in range(1, steps + 1):
        x = VUzedud(X)
        h = x @ W
        h.register_hook(lambda t, h=h: None)  # the hook's closure holds its own tensor
        tensor.sums(h * 2.0).backward()
        del x, h
        if step % 10 == 0:
            peak = max(peak, core_bytes_in_use())
        if step % max(steps // 4, 1) == 0:
            marks.append(core_bytes_in_use())
    spent = time.perf_counter() - t0
    return [m / 2**20 for m in marks], peak / 2**20, full[0], spent / steps * 1e3


def hook_loop_in_child(steps, with_torch, loop="hook"):
    cmd = [sys.executable, os.path.abspath(__file__), "--hook-loop-child",
           "torch" if with_torch else "none", "--hook-loop-steps", str(steps), "--loop", loop]
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


def rss_mb():
    """The process's resident memory now, in MB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_rss_mb():
    """The most resident memory this interpreter has had, in MB (VmHWM: the
    rusage figure would carry the parent's over from before exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Full:
    """Counts the collector's passes over the oldest generation."""

    def __init__(self):
        import gc
        self.n = 0
        gc.callbacks.append(self)

    def __call__(self, phase, info):
        if phase == "start" and info["generation"] == 2:
            self.n += 1


def outside_loop(steps):
    """Memory held outside the core: each step's hook closure holds its
    tensor and a 1 MB numpy array. (RSS MB at each quarter, peak RSS MB,
    most 1 MB arrays alive at once, full collections, ms per step)."""
    import weakref
    rng = np.random.default_rng(0)
    W = VUzedud(rng.random((16, 4)), requires_grad=True)
    alive = {}
    full = Full()
    marks, most = [], 0
    t0 = time.perf_counter()
    for step in range(1, steps + 1):
        x = VUzedud(rng.random((8, 16)))
        h = x @ W
        big = rng.random(1 << 17)
        r = weakref.ref(big, lambda r: alive.pop(id(r)))
        alive[id(r)] = r
        h.register_hook(lambda t, h=h, big=big: None)
        tensor.sums(h * 2.0).backward()
        del x, h, big
        most = max(most, len(alive))
        if step % max(steps // 4, 1) == 0:
            marks.append(rss_mb())
    spent = time.perf_counter() - t0
    return marks, peak_rss_mb(), most, full.n, spent / steps * 1e3


def toggled_loop(steps):
    """The hook loop with the collector off during each step and on between
    steps: (core MB at each quarter, peak core MB, full collections, ms per
    step)."""
    import gc
    rng = np.random.default_rng(0)
    W = VUzedud(rng.random((512, 512)), requires_grad=True)
    X = rng.random((256, 512))
    full = Full()
    marks, peak = [], 0
    t0 = time.perf_counter()
    for step in range(1, steps + 1):
        gc.disable()
        x = VUzedud(X)
        h = x @ W
        h.register_hook(lambda t, h=h: None)
        tensor.sums(h * 2.0).backward()
        del x, h
        gc.enable()
        if step % 10 == 0:
            peak = max(peak, core_bytes_in_use())
        if step % max(steps // 4, 1) == 0:
            marks.append(core_bytes_in_use())
    spent = time.perf_counter() - t0
    return [m / 2**20 for m in marks], peak / 2**20, full.n, spent / steps * 1e3


def freeze_loop(steps):
    """`steps` hook-loop steps, each cycle holding an object with a
    finalizer, then gc.freeze() and gc.collect(), as before fork(): (core MB
    held after, finalizers run before the freeze, after it)."""
    import gc
    rng = np.random.default_rng(0)
    W = VUzedud(rng.random((512, 512)), requires_grad=True)
    X = rng.random((256, 512))
    ran = [0]

    class Noted:
        def __del__(self):
            ran[0] += 1

    for _ in range(steps):
        x = VUzedud(X)
        h = x @ W
        h.register_hook(lambda t, h=h, n=Noted(): None)
        tensor.sums(h * 2.0).backward()
        del x, h
    before = ran[0]
    gc.freeze()
    gc.collect()
    return core_bytes_in_use() / 2**20, before, ran[0]


def fused(build, run):
    def step():
        build()
        run()
    return step


def timed_with_setup(build, run, min_time, min_runs=3):
    """Best time of `run` alone, with `build` before each call."""
    build()
    run()
    runs, best, spent = 0, float("inf"), 0.0
    while runs < min_runs or spent < min_time:
        build()
        t0 = time.perf_counter()
        run()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
    return best


def mlp_data(batch):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((batch, 784)).astype(np.float32)
    y = rng.integers(0, 10, batch)
    return x, y


def mlp_ours(batch):
    _core.korvi.set_random_seed(0)
    net = nn.Sequential(nn.Linear(784, 512), nn.Gelu(), nn.Linear(512, 256), nn.Gelu(),
                        nn.Linear(256, 10))
    opt = optim.SGD(net.parameters(), lr=1e-3)
    lossfn = nn.SoftmaxCrossEntropy()
    x, y = mlp_data(batch)
    xs = VUzedud(x)
    onehot = VUzedud(np.eye(10, dtype=np.float32)[y])

    def step():
        opt.zero_grad()
        loss = lossfn(onehot, net(xs))
        loss.backward()
        opt.step()

    return step


def mlp_torch(batch):
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(784, 512), torch.nn.GELU(),
                              torch.nn.Linear(512, 256), torch.nn.GELU(),
                              torch.nn.Linear(256, 10))
    opt = torch.optim.SGD(net.parameters(), lr=1e-3)
    x, y = mlp_data(batch)
    xs, ys = torch.from_numpy(x), torch.from_numpy(y)

    def step():
        opt.zero_grad()
        loss = torch.nn.functional.cross_entropy(net(xs), ys)
        loss.backward()
        opt.step()

    return step


def main():
    from cli import Parser, check_fits, executable, integer

    ap = Parser(__doc__)
    ap.add_argument("--chain", type=integer(1), nargs="*", default=[1_000, 10_000])
    ap.add_argument("--fwd-chain", type=integer(1), nargs="*", default=[1_000])
    ap.add_argument("--batch", type=integer(1), default=128)
    ap.add_argument("--gc-chain", type=integer(1), nargs="*", default=[1_000, 2_000, 4_000, 8_000])
    ap.add_argument("--gc-rounds", type=integer(1), default=21, help="interleaved rounds of the gc chain")
    ap.add_argument("--late-hook-rounds", type=integer(0), default=201,
                    help="interleaved rounds of the late hook step (0: not run)")
    ap.add_argument("--baseline", metavar="PYTHON", type=executable,
                    help="another build's interpreter to time building the chains against")
    ap.add_argument("--hook-loop-steps", type=integer(0), default=2000,
                    help="steps of the hook loop (0: not run)")
    ap.add_argument("--build-only", type=integer(1), metavar="N", help=argparse.SUPPRESS)
    ap.add_argument("--hook-loop-child", choices=["torch", "none"], help=argparse.SUPPRESS)
    ap.add_argument("--loop", choices=["hook", "outside", "toggled", "freeze"], default="hook",
                    help=argparse.SUPPRESS)
    round_arguments(ap, rounds=5, min_time=0.2, pause=0.2)
    args = ap.parse_args()
    # one chain's graph at a time, under 1 KiB a node on either side (the gc
    # chain's two nodes a step hold no tensor of their own); the mlp step's
    # activations and gradients, about 50 kB a sample on the two sides
    for option, lengths, per_step in (("--chain", args.chain, 1024), ("--fwd-chain", args.fwd_chain, 1024),
                                      ("--gc-chain", args.gc_chain, 2048)):
        if lengths:
            check_fits(ap, option, max(lengths) * per_step, f"a chain of {max(lengths):,} steps")
    check_fits(ap, "--batch", args.batch * 50_000, f"an mlp step on a batch of {args.batch:,}")
    global torch
    if args.hook_loop_child:
        if args.hook_loop_child == "torch":
            import torch
        if args.loop == "hook":
            marks, peak, full, ms = hook_loop(args.hook_loop_steps)
        elif args.loop == "toggled":
            marks, peak, full, ms = toggled_loop(args.hook_loop_steps)
        elif args.loop == "outside":
            marks, peak, most, full, ms = outside_loop(args.hook_loop_steps)
            print(f"RSS {' '.join(f'{m:.0f}' for m in marks)} | peak RSS {peak:.0f} MB, at most {most} "
                  f"arrays alive, {full} full collections, {ms:.2f} ms per step")
            return
        else:
            held, before, after = freeze_loop(args.hook_loop_steps)
            print(f"core {held:.0f} MB after gc.freeze() and gc.collect(); finalizers run: {before} "
                  f"of {args.hook_loop_steps} before, {after} after")
            return
        print(f"{' '.join(f'{m:.0f}' for m in marks)} | peak {peak:.0f} MB, {full} full collections, "
              f"{ms:.2f} ms per step")
        return
    try:
        import torch
    except ImportError:
        torch = None
    if args.build_only:
        # the child of --baseline: one round, two numbers
        print(*build_times(args.build_only, args.min_time))
        return
    cores = cores_for_torch(torch)
    from viravev import _testing
    print(f"cores available: {cores}; viravev pool threads {_testing.get_num_threads()}; "
          f"torch threads {torch.get_num_threads()}; torch {torch.__version__}")
    print(f"{'workload':24} {'viravev ms':>11} {'torch ms':>9} {'ratio':>7}")

    for n in args.chain:
        ours, theirs = chain_ours(n), chain_torch(n)
        best = [float("inf"), float("inf")]
        for _ in range(args.rounds):
            best[0] = min(best[0], timed_with_setup(*ours, args.min_time))
            best[1] = min(best[1], timed_with_setup(*theirs, args.min_time))
            time.sleep(args.pause)
        print(f"{'chain backward N=' + str(n):24} {best[0] * 1e3:11.2f} {best[1] * 1e3:9.2f}"
              f" {best[0] / best[1]:7.2f}", flush=True)

    for n in args.fwd_chain:
        ours, theirs = chain_ours(n)[0], chain_torch(n)[0]
        best = [float("inf"), float("inf")]
        for _ in range(args.rounds):
            best[0] = min(best[0], timed_with_setup(ours.drop, ours, args.min_time))
            best[1] = min(best[1], timed_with_setup(theirs.drop, theirs, args.min_time))
            time.sleep(args.pause)
        print(f"{'chain forward N=' + str(n):24} {best[0] * 1e3:11.2f} {best[1] * 1e3:9.2f}"
              f" {best[0] / best[1]:7.2f}", flush=True)

    for n in args.fwd_chain:
        best = best_over_rounds({"viravev": fused(*chain_ours(n)), "torch": fused(*chain_torch(n))},
                                args.rounds, args.min_time, args.pause)
        print(f"{'chain fwd+bwd N=' + str(n):24} {best['viravev'] * 1e3:11.2f} {best['torch'] * 1e3:9.2f}"
              f" {best['viravev'] / best['torch']:7.2f}", flush=True)

    for n in args.fwd_chain:
        best = best_over_rounds({"viravev": fused(*number_chain_ours(n)),
                                 "torch": fused(*number_chain_torch(n))},
                                args.rounds, args.min_time, args.pause)
        print(f"{'number chain f+b N=' + str(n):24} {best['viravev'] * 1e3:11.2f} {best['torch'] * 1e3:9.2f}"
              f" {best['viravev'] / best['torch']:7.2f}", flush=True)

    best = best_over_rounds({"viravev": mlp_ours(args.batch), "torch": mlp_torch(args.batch)},
                            args.rounds, args.min_time, args.pause)
    print(f"{'mlp step batch=' + str(args.batch):24} {best['viravev'] * 1e3:11.2f} {best['torch'] * 1e3:9.2f}"
          f" {best['viravev'] / best['torch']:7.2f}", flush=True)

    if args.late_hook_rounds:
        import gc
        # each step is run once untimed right before its timed run: the
        # first step after another library's pays for waking the caches
        steps = {"early": late_hook_ours(False), "late": late_hook_ours(True),
                 "torch": late_hook_torch()}
        times = {k: [] for k in steps}
        for _ in range(args.late_hook_rounds):
            for k, step in steps.items():
                times[k].append(warm_time(step))
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"late hook, collector {'on' if gc.isenabled() else 'OFF'}, {len(gc.get_objects())} "
              f"objects tracked, {args.late_hook_rounds} rounds (medians): hook before use "
              f"{med['early'] * 1e3:.3f} ms, after use {med['late'] * 1e3:.3f} ms "
              f"({med['late'] / med['early']:.2f}x), torch {med['torch'] * 1e3:.3f} ms "
              f"(late / torch {med['late'] / med['torch']:.2f}x)", flush=True)

    if args.gc_chain:
        import gc
        print(f"gc chain, collector {'on' if gc.isenabled() else 'OFF'}, {args.gc_rounds} rounds "
              f"(medians, then best)")
        print(f"{'workload':24} {'viravev ms':>11} {'torch ms':>9} {'ratio':>7} | {'best ratio':>10}")
    for n in args.gc_chain:
        times = interleaved_times({"viravev": gc_chain_ours(n), "torch": gc_chain_torch(n)},
                                  args.gc_rounds)
        med = {k: statistics.median(v) for k, v in times.items()}
        best = {k: min(v) for k, v in times.items()}
        print(f"{'gc chain N=' + str(n):24} {med['viravev'] * 1e3:11.2f} {med['torch'] * 1e3:9.2f}"
              f" {med['viravev'] / med['torch']:7.2f} | {best['viravev'] / best['torch']:10.2f}", flush=True)

    if args.hook_loop_steps:
        print(f"hook loop, {args.hook_loop_steps} steps, collector on, no gc.collect(): core MB in use "
              f"at each quarter", flush=True)
        for with_torch in (False, True):
            label = "torch imported" if with_torch else "without torch"
            print(f"  {label:15} {hook_loop_in_child(args.hook_loop_steps, with_torch)}", flush=True)
        print(f"the same, collector off during each step and on between steps: core MB in use", flush=True)
        for with_torch in (False, True):
            label = "torch imported" if with_torch else "without torch"
            print(f"  {label:15} {hook_loop_in_child(args.hook_loop_steps, with_torch, 'toggled')}",
                  flush=True)
        print(f"memory outside the core, {args.hook_loop_steps} steps: x 8x16 @ W 16x4, the hook's "
              f"closure holding h and a 1 MB numpy array", flush=True)
        for with_torch in (False, True):
            label = "torch imported" if with_torch else "without torch"
            print(f"  {label:15} {hook_loop_in_child(args.hook_loop_steps, with_torch, 'outside')}",
                  flush=True)
        print("100 hook-loop steps, each cycle holding an object with a finalizer, then gc.freeze() "
              "and gc.collect()", flush=True)
        for with_torch in (False, True):
            label = "torch imported" if with_torch else "without torch"
            print(f"  {label:15} {hook_loop_in_child(100, with_torch, 'freeze')}", flush=True)

    if args.baseline:
        n = args.fwd_chain[0] if args.fwd_chain else 1_000
        times = against_baseline(args.baseline, n, args.rounds, args.min_time)
        print(f"building the chains against {args.baseline}, {args.rounds} alternate rounds")
        print(f"{'workload':24} {'viravev ms':>11} {'base ms':>9} {'ratio':>7} | {'median ratio':>12}")
        for i, name in enumerate(("chain forward", "number chain forward")):
            ours = [r[i] for r in times["viravev"]]
            base = [r[i] for r in times["baseline"]]
            print(f"{name + ' N=' + str(n):24} {min(ours) * 1e3:11.3f} {min(base) * 1e3:9.3f}"
                  f" {min(ours) / min(base):7.3f} | {statistics.median(ours) / statistics.median(base):12.3f}",
                  flush=True)


if __name__ == "__main__":
    from cli import run_main

    run_main(main)
