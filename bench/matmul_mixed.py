"""The measuring half of bench/bench_matmul.py's products beside other pools,
run in a process of its own for each import order: numpy's OpenBLAS reads
OPENBLAS_THREAD_TIMEOUT once, when numpy is imported, and `import viravev`
sets it (to 18, when it is unset), so which of the two a program imports
first decides how long numpy's workers spin after each of its products.

Not run by hand: bench_matmul.py starts it as

    python bench/matmul_mixed.py '{"order": "numpy-first", ...}'

with its settings as one JSON object, and reads one JSON object back from
its last line of output (the medians, in seconds).
"""
import json
import os
import signal
import statistics
import sys
import time

# An interrupt (the parent's Ctrl-C reaches this process too) ends it quietly:
# the parent says what happened.
signal.signal(signal.SIGINT, signal.SIG_DFL)

ORDERS = ("numpy-first", "viravev-first")


def settings_from(argv):
    if len(argv) != 2:
        raise SystemExit("matmul_mixed.py: expected one JSON argument (bench_matmul.py passes it)")
    try:
        cfg = json.loads(argv[1])
    except ValueError as e:
        raise SystemExit(f"matmul_mixed.py: the settings are not JSON: {e}") from e
    if not isinstance(cfg, dict) or (cfg.get("order") not in ORDERS and "cases" not in cfg):
        raise SystemExit(f"matmul_mixed.py: the settings need \"order\", one of {', '.join(ORDERS)},"
                         " or \"cases\"")
    return cfg


cfg = settings_from(sys.argv)
timeout_before = os.environ.get("OPENBLAS_THREAD_TIMEOUT")
if cfg.get("order") == "numpy-first":
    import numpy as np
    import viravev
else:
    import viravev
    import numpy as np
from viravev import _core, _testing  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved_times  # noqa: E402

try:
    import torch
except ImportError:  # torch is optional here
    torch = None

T = _core.Tensor
QUIET = 0.3  # seconds for numpy's spinning BLAS threads to go to sleep


def rand(shape, dtype, rng):
    x = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def medians(fns, rounds):
    return {key: statistics.median(v) for key, v in interleaved_times(fns, rounds).items()}


def numpy_spin_cpu(n=512, window=0.1, calls=5):
    """CPU seconds the process used in the `window` seconds after one of
    numpy's n x n float64 products (its workers spinning), median of `calls`."""
    rng = np.random.default_rng(1)
    a, b = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    spent = []
    for _ in range(calls):
        time.sleep(QUIET)
        a @ b
        c0, t0 = time.process_time(), time.perf_counter()
        while time.perf_counter() - t0 < window:
            time.sleep(0.001)
        spent.append(time.process_time() - c0)
    return statistics.median(spent)


def mixed(cfg, rng):
    """Our 2-D product in a loop with numpy's, and with torch's; alone; numpy alone."""
    rows = []
    for name in cfg["dtypes"]:
        dtype = np.dtype(name).type
        for n in cfg["sizes"]:
            a, b = rand((n, n), dtype, rng), rand((n, n), dtype, rng)
            A, B = T(a), T(b)
            ours = lambda: T.dot(A, B, 0, 0)
            with_np = medians({"ours": ours, "numpy": lambda: a @ b}, cfg["rounds"])
            with_torch = {"ours": None, "torch": None}
            if torch is not None:
                ta, tb = torch.from_numpy(a), torch.from_numpy(b)
                time.sleep(QUIET)
                with_torch = medians({"ours": ours, "torch": lambda: ta @ tb}, cfg["rounds"])
            time.sleep(QUIET)
            alone = medians({"ours": ours}, cfg["rounds"])["ours"]
            numpy_alone = medians({"numpy": lambda: a @ b}, cfg["rounds"])["numpy"]
            rows.append({"dtype": name, "n": n, "ours_np": with_np["ours"], "numpy": with_np["numpy"],
                         "ours_torch": with_torch["ours"], "torch": with_torch["torch"], "alone": alone,
                         "numpy_alone": numpy_alone})
    return rows


def by_threads(cfg, rng, counts=(1, 2)):
    """Our 2-D product on 1 and on 2 of the pool's threads, medians of
    interleaved rounds (the order of the thread counts reversed every other
    round): alone, after a pause for numpy's threads to go quiet, and right
    after numpy's product of the same operands (only ours timed)."""
    saved = _testing.get_num_threads()
    rows = []
    try:
        for name in cfg["dtypes"]:
            dtype = np.dtype(name).type
            for n in cfg["thread_sizes"].get(name, []):
                a, b = rand((n, n), dtype, rng), rand((n, n), dtype, rng)
                A, B = T(a), T(b)
                row = {"dtype": name, "n": n}
                for setting in ("alone", "after_numpy"):
                    times = {k: [] for k in counts}
                    time.sleep(QUIET)
                    for r in range(cfg["rounds"] + 1):  # the first round warms up
                        for k in counts if r % 2 == 0 else counts[::-1]:
                            _testing.set_num_threads(k)
                            if setting == "after_numpy":
                                a @ b
                            t0 = time.perf_counter()
                            T.dot(A, B, 0, 0)
                            if r:
                                times[k].append(time.perf_counter() - t0)
                    for k in counts:
                        row[f"{setting}_{k}"] = statistics.median(times[k])
                rows.append(row)
    finally:
        _testing.set_num_threads(saved)
    return rows


def case_operands(case):
    """The operands of one product of bench_matmul.py's comparison, made
    from the case alone (the same values in every process)."""
    rng = np.random.default_rng(case["seed"])
    dtype = np.dtype(case["dtype"]).type
    a = rand(case["a"], dtype, rng)
    b = rand(case["b"], dtype, rng)
    return a, b


def case_call(case):
    """A callable running the case's product on our Tensor."""
    a, b = case_operands(case)
    A, B = T(a), T(b)
    op = {2: T.dot, 3: T.bmm, 4: T.matmul}[a.ndim]
    tb = int(case.get("tb", False))  # b given as stored, the product a @ b^T
    return lambda: op(A, B, 0, tb)


def serve(cfg):
    """Times products on request, for a parent that interleaves this build
    with its own: each line read is "case threads", each answer one line of
    JSON, the best time of a short burst in seconds."""
    from timing import best_time

    calls = [case_call(case) for case in cfg["cases"]]
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        index, threads = (int(x) for x in line.split())
        _testing.set_num_threads(threads)
        print(json.dumps({"t": best_time(calls[index], cfg["min_time"])}), flush=True)


def main():
    if "cases" in cfg:
        serve(cfg)
        return
    if torch is not None and torch.get_num_threads() != len(os.sched_getaffinity(0)):
        torch.set_num_threads(len(os.sched_getaffinity(0)))
    rng = np.random.default_rng(0)
    out = {"order": cfg["order"], "timeout_before": timeout_before,
           "timeout_at_numpy_import": timeout_before if cfg["order"] == "numpy-first"
           else os.environ.get("OPENBLAS_THREAD_TIMEOUT"),
           "numpy_spin_cpu": numpy_spin_cpu()}
    out["mixed"] = mixed(cfg, rng) if cfg.get("sizes") else []
    out["threads"] = by_threads(cfg, rng) if cfg.get("thread_sizes") else []
    print(json.dumps(out))


if __name__ == "__main__":
    main()
