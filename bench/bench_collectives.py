"""What the collectives' agreement costs, on 2 ranks, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_collectives.py   # 2 cores
    .venv/bin/python bench/bench_collectives.py                  # all cores
    .venv/bin/python bench/bench_collectives.py --baseline OTHER/.venv/bin/python

Every collective of the package first exchanges a fixed-size descriptor of
what it is (docs/quantum.md, Processes). Measured under `mpiexec -n 2`, each
rank timing the same calls between barriers, every case in turn in each
round, odd rounds in reverse order (rank 0's figures: the time per call of
each round; printed are the medians over the rounds of all launches, with
the range of each launch's median):

- a bare `CommController().allreduce` of 8 float64 (it rides with the
  agreement: one exchange) and of 1e5 float64 (the agreement, then the
  payload's own allreduce), and a `barrier`, each beside its nonblocking MPI
  call alone under the package's wait (what it was before the agreement),
  and the small one also beside mpi4py's blocking `Allreduce` into a kept
  buffer;
- one step of the data-parallel layer (forward over this rank's half of the
  batch, mean loss, backward with the gradients' reduction): a small VQC
  (2 qubits, 1 layer, 4 samples), where the collectives weigh most, and
  the layer of bench/bench_batchshard.py (8 qubits, 4 layers, 64 samples),
  each beside the same step whose gradient reduction skips the agreement.

- the max of 8 and of 1e5 float64, beside MPI's MAX alone (the package's
  max is NaN-safe, the same bits on every rank: inside the descriptor a fold
  in rank order, above it integer keys under MPI's MAX);
- the two parts of a step that name its forward pass: the gradient's
  reduction as a parameter's hook runs it (6 float64), and the tie of a
  forward pass's rows (and number) to its graph;
- a step of three layers over three VQCs (a loss of three terms; 2 qubits
  and 8 qubits), and in this build their gradients' reduction alone:
  together, as a reverse pass runs it, beside one reduction per parameter,
  as the hooks ran them before (each carrying what the pass reached);
- a large allreduce as users call it (`r = comm.allreduce(a)` in a loop,
  each result dropped) of 1e5 and 1e6 float64, beside mpi4py's blocking
  `Allreduce` into a buffer kept across calls, the fastest way mpi4py
  offers; the ratio of the two (the median of the ratios of the same
  rounds) is printed over all launches and for each launch.

The workers hand their figures to this process as JSON on a line of their
own.

With `--baseline PYTHON` the same jobs also run under another interpreter
(another build of the package, e.g. one before the agreement existed),
launches interleaved, and the ratios this build / baseline are printed.
`--baseline-ref REV` does the same with a build of git revision REV: a git
worktree of it (detached, under `$XDG_CACHE_HOME/viravev-bench`, default
`~/.cache/viravev-bench`) built by its own scripts/setup.sh, with the test
requirements' mpi4py in its environment; made on first use (minutes), then
reused. Cases the other build lacks are printed without a ratio.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cli import import_window  # noqa: E402  first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import json
    import subprocess
    import time

    import numpy as np

CALLS = {"allreduce 8 float64": 2000, "  its MPI call alone (8)": 2000,
         "  mpi4py Allreduce, kept buffer (8)": 2000,
         "allreduce 1e5 float64": 200, "  its MPI call alone (1e5)": 200,
         "allreduce (max) 8 float64": 2000, "  its MPI call alone (MAX, 8)": 2000,
         "allreduce (max) 1e5 float64": 200, "  its MPI call alone (MAX, 1e5)": 200,
         "barrier": 2000, "  its MPI call alone (Ibarrier)": 2000,
         "gradient reduction, 6 float64": 2000, "tie of a forward's rows to its graph": 20000,
         "allreduce 1e6 float64": 30, "  mpi4py Allreduce, kept buffer (1e5)": 200,
         "  mpi4py Allreduce, kept buffer (1e6)": 30}
# (ours, mpi4py's) for the ratios of the large allreduce
LARGE = {"8": ("allreduce 8 float64", "  mpi4py Allreduce, kept buffer (8)"),
         "1e5": ("allreduce 1e5 float64", "  mpi4py Allreduce, kept buffer (1e5)"),
         "1e6": ("allreduce 1e6 float64", "  mpi4py Allreduce, kept buffer (1e6)")}

def baseline_build(root, commit):
    """The interpreter of a build of `commit` (a full hash): a detached
    worktree of the checkout at `root`, built with its own scripts and
    given the test requirements' mpi4py; made once, reused after."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    folder = os.path.join(cache, "viravev-bench", commit[:12])
    python = os.path.join(folder, ".venv", "bin", "python")
    done = os.path.join(folder, ".venv", ".bench-baseline-ready")
    if os.path.exists(done):
        return python
    if not os.path.isdir(folder):
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        subprocess.run(["git", "-C", root, "worktree", "add", "--detach", folder, commit], check=True,
                       stdout=sys.stderr)
    print(f"building {commit[:12]} in {folder} (its scripts/setup.sh)", file=sys.stderr, flush=True)
    subprocess.run([os.path.join(folder, "scripts", "setup.sh")], check=True, cwd=folder,
                   stdout=sys.stderr)
    with open(os.path.join(folder, "requirements-test.txt")) as f:
        pins = [line.strip() for line in f if line.strip().startswith("mpi4py")]
    subprocess.run([python, "-m", "pip", "install", "-q", *pins], check=True, stdout=sys.stderr)
    open(done, "w").close()
    return python


LAYERS = {"layer step, 2 qubits, 4 samples": (2, 1, 4, 200),
          "layer step, 8 qubits, 64 samples": (8, 4, 64, 10)}


def interleaved_per_call(comm, cases, rounds):
    """The time per call of each case (name: (fn, calls)) in each of
    `rounds` rounds that run every case in turn, `calls` calls each, every
    rank starting each run together: a list per case. Odd rounds take the
    cases in reverse order: the order alone moved a layer step by up to
    30 us."""
    for fn, _ in cases.values():
        fn()
    times = {name: [] for name in cases}
    order = list(cases)
    for i in range(rounds):
        for name in order if i % 2 == 0 else order[::-1]:
            fn, calls = cases[name]
            comm.barrier()
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            times[name].append((time.perf_counter() - t0) / calls)
    return times


def forward_passes_class():
    """What a gradient's reduction carries, where the build has it: in the
    package's front in earlier builds, in a module of its own since."""
    import viravev.distributed as distributed

    try:
        from viravev.distributed.forward_passes import _ForwardPasses
    except ImportError:
        return getattr(distributed, "_ForwardPasses", None)
    return _ForwardPasses


def gradient_reduction(comm):
    """The reduction as a parameter's hook runs it (the forward's number
    carried where the build has it)."""
    send = np.arange(6.0)
    what = "allreduce of the gradient of parameter 'weights'"
    passes = forward_passes_class()
    if passes is None:
        forward = 3
    else:
        try:   # (layer, number, rows, digest) from this round on
            forward = passes([(1, 3, 4, 0x1234)])
        except ValueError:
            forward = passes([(3, 4, 0x1234)])
    if hasattr(comm, "_allreduce"):
        return lambda: comm._allreduce(send, "sum", what, forward)
    return lambda: comm.allreduce(send, what=what)


def three_reductions(comm, trio):
    """(the reduction of the three layers' parameters together as a reverse
    pass runs it, the same as one reduction per parameter, as the hooks ran
    them before), or (None, None) where the build reduces one by one."""
    from viravev.distributed.batchshard import utils

    reduce_reached = getattr(utils, "_reduce_reached", None)
    if reduce_reached is None:
        return None, None
    import viravev.tensor as T

    passes = forward_passes_class()

    leaves = [h.vqc_module.weights for h in trio]
    for leaf in leaves:
        T.mean(leaf * leaf).backward()   # a gradient to reduce (the hooks reduce it once)
    size = comm.size

    def apart():
        for k, leaf in enumerate(leaves):
            grad = leaf.grad
            local = np.asarray(grad.data)
            total = comm._allreduce(local, "sum", "allreduce of the gradient of parameter 'weights'",
                                    passes((), [(k + 1, (0,))]))
            core = grad.data
            grad.data = type(core)(np.ascontiguousarray((total / size).astype(local.dtype)),
                                   core.device, core.dtype)

    return (lambda: reduce_reached(leaves)), apart


def tie_rows():
    """What a forward pass of the layer adds to its graph on 2 ranks: two
    fresh nodes with gradient functions, tied to the pass's rows and number
    (and, where the build has it, a digest of its batch of 4 x 2 float32)."""
    import inspect

    from viravev.distributed.batchshard.utils import _Share, _keep_rows_with_graph
    from viravev.tensor import VUzedud

    class Layer:
        _share = _Share()
        world_size = 2

    class Node:
        __slots__ = ("df",)

        def __init__(self):
            self.df = abs

    layer = Layer()
    x = VUzedud(np.ones((4, 2), np.float32))
    if "whole" in inspect.signature(_keep_rows_with_graph).parameters:
        return lambda: _keep_rows_with_graph(layer, [Node(), Node()], 2, 4, x)
    return lambda: _keep_rows_with_graph(layer, [Node(), Node()], 2, 4)


def worker(rounds):
    from mpi4py import MPI
    from viravev.distributed import CommController, wait_requests
    from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer
    from viravev.qnn.vqc import AngleEncodedVQC
    import viravev.tensor as T
    from viravev.tensor import VUzedud

    comm = CommController()
    small, large, larger = np.arange(8.0), np.arange(1e5), np.arange(1e6)
    kept_small, kept, kept_larger = np.empty_like(small), np.empty_like(large), np.empty_like(larger)

    def bare(array, op=MPI.SUM):
        # the package's allreduce without its agreement: a new result, the
        # nonblocking MPI call and the package's wait
        def call():
            out = np.empty_like(array)
            wait_requests(comm.comm.Iallreduce(array, out, op=op), "allreduce")
            return out
        return call

    fns = {"allreduce 8 float64": lambda: comm.allreduce(small),
           "  its MPI call alone (8)": bare(small),
           "  mpi4py Allreduce, kept buffer (8)": lambda: comm.comm.Allreduce(small, kept_small, op=MPI.SUM),
           "allreduce 1e5 float64": lambda: comm.allreduce(large),
           "  its MPI call alone (1e5)": bare(large),
           "allreduce (max) 8 float64": lambda: comm.allreduce(small, op="max"),
           "  its MPI call alone (MAX, 8)": bare(small, MPI.MAX),
           "allreduce (max) 1e5 float64": lambda: comm.allreduce(large, op="max"),
           "  its MPI call alone (MAX, 1e5)": bare(large, MPI.MAX),
           "gradient reduction, 6 float64": gradient_reduction(comm),
           "tie of a forward's rows to its graph": tie_rows(),
           "allreduce 1e6 float64": lambda: comm.allreduce(larger),
           "  mpi4py Allreduce, kept buffer (1e5)": lambda: comm.comm.Allreduce(large, kept, op=MPI.SUM),
           "  mpi4py Allreduce, kept buffer (1e6)":
               lambda: comm.comm.Allreduce(larger, kept_larger, op=MPI.SUM),
           "barrier": comm.barrier,
           "  its MPI call alone (Ibarrier)": lambda: wait_requests(comm.comm.Ibarrier(), "barrier")}
    cases = {name: (fn, CALLS[name]) for name, fn in fns.items()}

    class Unagreed(CommController):
        """The gradients' reduction without the agreement (the layer's
        checks at construction still agree)."""

        def allreduce(self, array, op="sum", what="allreduce"):
            return bare(np.ascontiguousarray(array))()

        def _allreduce(self, array, op, what, forward):
            return bare(np.ascontiguousarray(array))()

    def step_of(layer, x):
        return lambda: T.mean(layer(x)).backward()

    for name, (wires, layers, samples, calls) in LAYERS.items():
        obs = [{"Z0": 1.0, "X1": 0.5}]
        x = VUzedud(np.random.default_rng(0).uniform(-np.pi, np.pi, (samples, wires))
                    .astype(np.float32))
        for label, controller in [(name, comm),
                                  (f"  without the agreement ({wires} qubits)", Unagreed())]:
            vqc = AngleEncodedVQC(wires, layers, obs)
            layer = DataParallelHybirdVQCFenwixQVMLayer(controller, vqc, "local", wires, wires, obs, 0)
            cases[label] = (step_of(layer, x), calls)
    # three layers over three VQCs in one step, and their gradients' reduction
    # alone: together (this build) against one reduction per parameter
    for wires, layers, calls in ((2, 1, 200), (8, 4, 10)):
        obs = [{"Z0": 1.0, "X1": 0.5}]
        x = VUzedud(np.random.default_rng(0).uniform(-np.pi, np.pi, (4, wires)).astype(np.float32))
        trio = [DataParallelHybirdVQCFenwixQVMLayer(comm, AngleEncodedVQC(wires, layers, obs), "local",
                                                    wires, wires, obs, 0) for _ in range(3)]
        cases[f"step of 3 layers, {wires} qubits, 4 samples"] = (
            lambda trio=trio, x=x: (T.mean(trio[0](x)) + T.mean(trio[1](x))
                                    + T.mean(trio[2](x))).backward(), calls)
        together, apart = three_reductions(comm, trio)
        if together is not None:
            params = sum(np.asarray(h.vqc_module.weights.data).size for h in trio)
            cases[f"3 VQCs' gradients reduced together ({params} float32)"] = (together, 2000)
            cases[f"  one reduction per parameter ({params} float32)"] = (apart, 2000)
    out = interleaved_per_call(comm, cases, rounds)
    if comm.rank == 0:
        print("RESULT " + json.dumps(out), flush=True)


def launch(python, rounds, affinity):
    from cli import in_session

    mpiexec = os.path.join(os.path.dirname(python), "mpiexec")
    cmd = [mpiexec, "-n", "2", python, "-m", "mpi4py", os.path.abspath(__file__), "--worker",
           "--rounds", str(rounds)]
    if affinity is not None:
        cmd = ["taskset", "-c", ",".join(map(str, sorted(affinity)))] + cmd
    env = dict(os.environ, VIRAVEV_MPI_TIMEOUT="120")
    for name in list(env):
        if name.startswith(("PMI_", "PMIX_", "OMPI_", "HYDRA_", "MPIR_")):
            del env[name]
    # Ctrl-C or the timeout ends the launcher and all it started: its proxy
    # and the ranks, which would otherwise go on measuring
    status, out, err = in_session(cmd, timeout=900, env=env)
    if status != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{out}\n{err}")
    return parse_result(out)


def parse_result(text):
    """The figures a worker printed ("RESULT " and a JSON object of lists of
    seconds per call): checked to be only that, never run as code."""
    lines = [line for line in text.splitlines() if line.startswith("RESULT ")]
    if len(lines) != 1:
        raise SystemExit(f"expected one RESULT line from the worker, got {len(lines)}:\n{text}")
    got = json.loads(lines[0][len("RESULT "):])
    if not (isinstance(got, dict) and all(
            isinstance(k, str) and isinstance(v, list) and v
            and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)
            for k, v in got.items())):
        raise SystemExit(f"the worker's RESULT is not a dict of lists of numbers:\n{lines[0]}")
    return got


def main():
    from cli import Parser, executable, git_revision, integer

    ap = Parser(__doc__)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--rounds", type=integer(1), default=5)
    ap.add_argument("--launches", type=integer(1), default=3)
    against = ap.add_mutually_exclusive_group()
    against.add_argument("--baseline", type=executable,
                         help="another interpreter (with its own build) to compare with")
    against.add_argument("--baseline-ref", type=git_revision(os.path.dirname(HERE)),
                         help="a git revision to build (in a worktree of its own) and compare with")
    args = ap.parse_args()
    if args.worker:
        return worker(args.rounds)
    affinity = os.sched_getaffinity(0)
    print(f"CPUs available: {len(affinity)}; 2 ranks")
    pythons = {"this build": sys.executable}
    if args.baseline:
        pythons["baseline"] = os.path.abspath(args.baseline)
    elif args.baseline_ref:
        pythons["baseline"] = baseline_build(os.path.dirname(HERE), args.baseline_ref)
    rounds = {}          # label: case: every round's time per call, over the launches
    launch_medians = {}  # label: case: each launch's median
    ratios = {size: [] for size in LARGE}         # per round, this build
    launch_ratios = {size: [] for size in LARGE}  # per launch, this build
    for _ in range(args.launches):  # interleaved launches
        for label, python in pythons.items():
            got = launch(python, args.rounds, affinity)
            for k, v in got.items():
                rounds.setdefault(label, {}).setdefault(k, []).extend(v)
                launch_medians.setdefault(label, {}).setdefault(k, []).append(float(np.median(v)))
            if label == "this build":
                for size, (ours, theirs) in LARGE.items():
                    if ours in got and theirs in got:
                        per_round = [a / b for a, b in zip(got[ours], got[theirs])]
                        ratios[size].extend(per_round)
                        launch_ratios[size].append(float(np.median(per_round)))
    mine = {k: float(np.median(v)) for k, v in rounds["this build"].items()}
    print("medians of interleaved rounds (per launch: the range of its medians)")
    for name, here in mine.items():
        per = launch_medians["this build"][name]
        line = f"  {name:40s} {here * 1e6:10.1f} us ({min(per) * 1e6:.1f}-{max(per) * 1e6:.1f})"
        if name in rounds.get("baseline", {}):
            base = float(np.median(rounds["baseline"][name]))
            line += f"   baseline {base * 1e6:10.1f} us   ratio {here / base:.2f}x"
        print(line)
    for size, (ours, theirs) in LARGE.items():
        if ratios[size]:
            print(f"  allreduce of {size} float64 / mpi4py's Allreduce into a kept buffer: "
                  f"{np.median(ratios[size]):.2f} (median of the rounds' ratios), "
                  f"{min(launch_ratios[size]):.2f}-{max(launch_ratios[size]):.2f} (per launch)")

if __name__ == "__main__":
    from cli import run_main

    run_main(main)
