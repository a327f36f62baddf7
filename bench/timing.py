"""Timing shared by the benchmark scripts."""
import os
import time


def best_time(fn, min_time=0.2, min_runs=3):
    """Best wall time of fn over at least min_runs calls and min_time seconds."""
    fn()  # warm up (thread pools, first touch of memory)
    runs, best, start = 0, float("inf"), time.perf_counter()
    while runs < min_runs or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def interleaved_best(fns, rounds, pause=0.0):
    """Best wall time of each callable of the dict `fns` over `rounds` rounds
    that call them in turn (`interleaved_times`), so that a slow spell of the
    machine hits every library alike."""
    return {key: min(times) for key, times in interleaved_times(fns, rounds, pause).items()}


def interleaved_times(fns, rounds, pause=0.0):
    """Every wall time of each callable of the dict `fns` over `rounds`
    rounds that call them in turn (a list per key, for medians beside the
    best); `pause` seconds (not timed) after each torch run (a key starting
    with "torch", or a tuple whose second item is "torch"): torch's OpenMP
    threads keep spinning after a parallel region and would take the cores
    of the next measurement. Each is called once to warm up first."""
    for fn in fns.values():
        fn()
    times = {key: [] for key in fns}
    for _ in range(rounds):
        for key, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[key].append(time.perf_counter() - t0)
            if pause > 0 and _is_torch(key):
                time.sleep(pause)
    return times


def _is_torch(key):
    if isinstance(key, tuple):
        return len(key) > 1 and key[1] == "torch"
    return key.startswith("torch")


def compare(cases, rounds, min_time=0.2, pause=0.0, peer="torch", width=36, digits=2, timer=None):
    """Ours against a peer, case by case: prints a header, then for each
    (name, ours, theirs) of the iterable `cases` (a generator builds each
    case as it is reached) `rounds` rounds that time ours and then theirs
    (`pause` seconds after each: a library's threads spin for a while after
    its calls), and prints the best time of each in ms (`digits` decimals)
    and the ratio ours / theirs (below 1.0 means viravev is faster). Each
    side is timed by `best_time(fn, min_time)`, or by `timer(fn)`. Returns
    {name: (ours, theirs)}."""
    timer = timer or (lambda fn: best_time(fn, min_time))
    print(f"{'case':{width}s} {'viravev':>11s} {peer:>11s} {'ratio':>7s}", flush=True)
    results = {}
    for name, ours, theirs in cases:
        best = [float("inf"), float("inf")]
        for _ in range(rounds):
            for side, fn in enumerate((ours, theirs)):
                best[side] = min(best[side], timer(fn))
                if pause > 0:
                    time.sleep(pause)
        print(f"{name:{width}s} {best[0] * 1e3:9.{digits}f}ms {best[1] * 1e3:9.{digits}f}ms {best[0] / best[1]:7.2f}",
              flush=True)
        results[name] = tuple(best)
    return results


def options_and_torch(doc, rounds, names=None, more=None):
    """The command line of a bench that measures against torch alone:
    --rounds, --only where its cases have `names`, what `more(parser)` adds;
    then torch, imported once the options are read. Returns (args, torch)."""
    from cli import Parser, integer, matching, required_torch

    parser = Parser(doc)
    parser.add_argument("--rounds", type=integer(1), default=rounds)
    if names is not None:
        parser.add_argument("--only", type=matching(names), default="",
                            help="run the cases whose name contains this text")
    if more is not None:
        more(parser)
    return parser.parse_args(), required_torch()


def best_over_rounds(fns, rounds, min_time, pause=0.0):
    """Best `best_time` of each callable of the dict `fns` over `rounds` rounds
    that run them in turn; `pause` seconds after each callable whose key
    starts with "torch" (its OpenMP threads keep spinning for a while after a
    parallel region and would steal the cores of the next measurement).
    A None callable is not run and gives nan."""
    best = {key: float("inf") if fn is not None else float("nan") for key, fn in fns.items()}
    for _ in range(rounds):
        for key, fn in fns.items():
            if fn is None:
                continue
            best[key] = min(best[key], best_time(fn, min_time))
            if key.startswith("torch"):
                time.sleep(pause)
    return best


def round_arguments(ap, rounds=3, min_time=0.1, pause=0.2):
    """The benchmarks' --rounds, --min-time and --pause options."""
    from cli import integer, seconds

    ap.add_argument("--rounds", type=integer(1), default=rounds)
    ap.add_argument("--min-time", type=seconds, default=min_time, help="seconds per library per round")
    ap.add_argument("--pause", type=seconds, default=pause,
                    help="seconds after torch's runs: its OpenMP threads keep spinning for a while after "
                         "each parallel region and would steal the cores of the next measurement")


def cores_for_torch(torch):
    """The CPUs this process may use, with torch's pool set to that count.
    Only when it differs: torch already sizes its pool by the affinity mask,
    and setting the same count again makes its small calls take milliseconds."""
    cores = len(os.sched_getaffinity(0))
    if torch is not None and torch.get_num_threads() != cores:
        torch.set_num_threads(cores)
    return cores


def show_cores(torch):
    """`cores_for_torch`, and a line naming the cores and the library versions."""
    import numpy as np

    cores = cores_for_torch(torch)
    print(f"cores available: {cores}; numpy {np.__version__}; torch: {torch.__version__ if torch else 'not installed'}")
    return cores


def rerun_with_threads(threads):
    """With `threads` set (--threads N), run this script again in place of
    this process (exec: one process, so Ctrl-C and the exit status are the
    script's own) with OMP_NUM_THREADS and OMP_THREAD_LIMIT set to N (the
    core's pool and OpenMP libraries follow them at start-up); otherwise
    return. The limit is for lightning's kernels, which open their own
    parallel regions whatever OMP_NUM_THREADS says (8 threads at 20 wires
    under OMP_NUM_THREADS=1)."""
    import sys

    want = str(threads)
    if threads and (os.environ.get("OMP_NUM_THREADS") != want
                    or os.environ.get("OMP_THREAD_LIMIT") != want):
        env = dict(os.environ, OMP_NUM_THREADS=want, OMP_THREAD_LIMIT=want)
        sys.stdout.flush()
        sys.stderr.flush()
        os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], env)
