"""Matrix products of viravev against numpy and torch, run by hand:

    .venv/bin/python bench/bench_matmul.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_matmul.py

First the comparison (`--compare-only` runs just this part; `--no-compare`
skips it): squares from 64 to 1024, tall and wide products, a long inner
side, matrix-vector products, float32 products with a narrow side (a few
columns, or a few rows against many; "^T" after an operand's shape: it is
stored so, and the product takes its transpose) and small batches, each
timed for ours and
numpy's in this process (viravev imported first) and, with --base-python
(an earlier build's interpreter, e.g. .venv/bin/python of a worktree made
by `git worktree add ../wt-78754b3 78754b3` and built there with its own
scripts/setup.sh), for that build in a process of its own that times each
product on request, so the three alternate product by product: medians of
--compare-rounds rounds, each the best of --compare-time of calls, at one
thread (numpy's own OpenBLAS set to one as well) and at the default count;
ours over numpy and over the earlier build. Then ours on the default count
over ours on one thread, every call timed (medians), on the CPUs as they
are and with one busy process pinned on each CPU this process may use
(`--threads-only` runs just these two tables); a `*` marks products below
the size threaded at that count.

Then Tensor.matmul on [1, 1, n, n] and Tensor.bmm on [4, n, n] operands for
square n from 64 to 2048 in float32 (to 1024 in float64 and complex64), with
numpy's and torch's products of the same shapes, and prints the best time of
several runs and the ratios (below 1.0 means viravev is faster). The
libraries run in turn within each round, a few rounds, and each keeps its
best, so a slow spell of the machine hits them alike. Also times the raw gemm
of the BLAS library viravev links, called through ctypes, on the BLAS's own
threads (as many as there are cores): the "/raw" column compares viravev's
own float32 kernels, and its block grid for the other dtypes, with BLAS's own
threading. (float32 products do not go to BLAS at all: their sums must not
depend on the thread count, docs/linalg.md.) Then the products of one transformer encoder block
(batch 8, sequence 128, width 512, 8 heads, feed-forward 2048) in float32:
the projections and feed-forward layers as 2-D products, the attention
scores and the weighted values as batched ones.

Then the products beside other thread pools (`--mixed-only` runs just this
part), once in a process that imports numpy before viravev and once in one
that imports viravev first (bench/matmul_mixed.py measures, and hands its
medians back as JSON): `import viravev` sets OPENBLAS_THREAD_TIMEOUT to 18
when it is unset, and numpy's OpenBLAS reads it only when numpy is
imported after that. Each line says what numpy saw and how much CPU its
threads used in the 0.1 s after one of its 512 x 512 float64 products. For
float64 and complex128 at the `--mixed-sizes`: a loop that alternates
viravev's 2-D product with numpy's `a @ b` on the same operands, and a
second loop that alternates it with torch's, medians of `--mixed-rounds`
rounds each; viravev's time in each loop over the faster of numpy's and
torch's (the neighbours' own times in their loops); viravev alone over
numpy alone (each after a pause that lets the other's threads go quiet).
Then viravev's product on 2 of the pool's threads over 1, for every size of
a list from the smallest that runs on the pool's threads to 1024, in
medians of `--mixed-rounds` interleaved rounds: alone, and right after
numpy's product of the same operands (only viravev's timed).
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import ctypes
    import os
    import time

    # What the user set, before `import viravev` sets it: the processes of the
    # mixed loop start from this, not from the value viravev put here.
    TIMEOUT_AT_START = os.environ.get("OPENBLAS_THREAD_TIMEOUT")

    from viravev import _core, _testing  # before numpy: its OpenBLAS threads then sleep soon after a call

    import numpy as np

    from timing import best_time

    try:
        import torch
    except ImportError:  # torch is optional here
        torch = None

T = _core.Tensor


def raw_gemm(dtype, threads):
    """A callable running our BLAS library's gemm on two n x n arrays into a third, on `threads` of
    the BLAS's own threads (the count viravev last set is put back after each call)."""
    import scipy_openblas32

    lib = ctypes.CDLL(os.path.join(scipy_openblas32.get_lib_dir(), "libscipy_openblas.so"))
    p = ctypes.c_void_p
    i = ctypes.c_int
    if dtype == np.float32:
        f, scalar = lib.scipy_cblas_sgemm, ctypes.c_float
        f.argtypes = [i, i, i, i, i, i, scalar, p, i, p, i, scalar, p, i]
        gemm = lambda n, a, b, c: f(101, 111, 111, n, n, n, 1.0, a.ctypes.data, n, b.ctypes.data, n, 0.0,
                                    c.ctypes.data, n)
    elif dtype == np.float64:
        f, scalar = lib.scipy_cblas_dgemm, ctypes.c_double
        f.argtypes = [i, i, i, i, i, i, scalar, p, i, p, i, scalar, p, i]
        gemm = lambda n, a, b, c: f(101, 111, 111, n, n, n, 1.0, a.ctypes.data, n, b.ctypes.data, n, 0.0,
                                    c.ctypes.data, n)
    else:
        f = lib.scipy_cblas_cgemm
        f.argtypes = [i, i, i, i, i, i, p, p, i, p, i, p, p, i]
        one, zero = np.array([1 + 0j], np.complex64), np.array([0j], np.complex64)
        gemm = lambda n, a, b, c: f(101, 111, 111, n, n, n, one.ctypes.data, a.ctypes.data, n, b.ctypes.data, n,
                                    zero.ctypes.data, c.ctypes.data, n)
    lib.scipy_openblas_set_num_threads.argtypes = [i]

    def run(n, a, b, c):
        before = lib.scipy_openblas_get_num_threads()
        lib.scipy_openblas_set_num_threads(threads)
        try:
            gemm(n, a, b, c)
        finally:
            lib.scipy_openblas_set_num_threads(before)
    return run


def rand(shape, dtype, rng):
    x = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def main():
    from cli import Parser, check_fits, executable, integer, matching, seconds

    ap = Parser(__doc__)
    ap.add_argument("--sizes", type=integer(1), nargs="+", default=None,
                    help="square sizes (default: 64 to 2048 for float32, to 1024 for the others)")
    ap.add_argument("--batch", type=integer(1), default=4)
    ap.add_argument("--min-time", type=seconds, default=0.2)
    ap.add_argument("--pause", type=seconds, default=0.3, help="seconds between libraries")
    ap.add_argument("--rounds", type=integer(1), default=3)
    ap.add_argument("--dtypes", nargs="+", default=["float32", "float64", "complex64"],
                    choices=["float32", "float64", "complex64"])
    ap.add_argument("--no-transformer", action="store_true", help="skip the transformer block's products")
    mixed = ap.add_mutually_exclusive_group()
    mixed.add_argument("--mixed-only", action="store_true", help="only the products beside numpy's and torch's")
    mixed.add_argument("--no-mixed", action="store_true", help="skip the products beside numpy's and torch's")
    ap.add_argument("--mixed-sizes", type=integer(1), nargs="+", default=[384, 512, 768, 1024])
    ap.add_argument("--mixed-dtypes", nargs="+", default=["float64", "complex128"],
                    choices=["float32", "float64", "complex64", "complex128"])
    ap.add_argument("--mixed-rounds", type=integer(1), default=15)
    ap.add_argument("--compare-only", action="store_true",
                    help="only the comparison with numpy and an earlier build (--base-python)")
    ap.add_argument("--no-compare", action="store_true", help="skip the comparison")
    ap.add_argument("--base-python", type=executable, default=None,
                    help="the interpreter of an earlier build's venv (its worktree's .venv/bin/python)")
    ap.add_argument("--compare-rounds", type=integer(1), default=5)
    ap.add_argument("--threads-only", action="store_true",
                    help="of the comparison, only the tables of k threads over one")
    ap.add_argument("--compare-time", type=seconds, default=0.02,
                    help="seconds of calls per product per round (the best of them counts)")
    ap.add_argument("--only", type=matching([c["name"] for c in compare_cases()]), nargs="+", default=None,
                    help="only the comparison's cases whose names contain one of these")
    args = ap.parse_args()
    # the operands with their float64 draws (two for complex), the results
    # of the three libraries and of the raw gemm
    n = max(args.sizes or [2048 if "float32" in args.dtypes else 1024])
    check_fits(ap, "--sizes" if args.sizes else "--batch",
               args.batch * n * n * (8 * max(np.dtype(d).itemsize for d in args.dtypes) + 32),
               f"{args.batch:,} products of {n:,} x {n:,}")
    n = max(args.mixed_sizes)
    check_fits(ap, "--mixed-sizes", n * n * 8 * max(np.dtype(d).itemsize for d in args.mixed_dtypes),
               f"products of {n:,} x {n:,}")
    if args.mixed_only:
        show_cores_and_mixed(args)
        return
    if not args.no_compare:
        compare(args)
    if args.compare_only:
        return
    rng = np.random.default_rng(0)
    cores = len(os.sched_getaffinity(0))
    # Only when it differs: setting torch's own count again slows its small calls.
    if torch is not None and torch.get_num_threads() != cores:
        torch.set_num_threads(cores)
    print(f"cores available: {cores}; torch: {torch.__version__ if torch else 'not installed'}")
    print(f"{'op':6} {'dtype':9} {'n':>5} {'viravev ms':>11} {'numpy ms':>9} {'torch ms':>9} {'raw gemm ms':>11}"
          f" {'/numpy':>7} {'/torch':>7} {'/raw':>6}")
    for dtype in (np.dtype(d).type for d in args.dtypes):
        gemm = raw_gemm(dtype, cores)
        for op in ("matmul", "bmm"):
            sizes = args.sizes or [64, 128, 256, 512, 1024] + ([2048] if dtype == np.float32 else [])
            for n in sizes:
                shape = (1, 1, n, n) if op == "matmul" else (args.batch, n, n)
                a, b = rand(shape, dtype, rng), rand(shape, dtype, rng)
                A, B = T(a), T(b)
                batches = int(np.prod(shape[:-2]))
                a2, b2 = a.reshape(batches, n, n), b.reshape(batches, n, n)
                c2 = np.empty_like(a2)

                def raw():
                    for k in range(batches):
                        gemm(n, a2[k], b2[k], c2[k])

                ours_fn = (lambda: T.matmul(A, B, 0, 0)) if op == "matmul" else (lambda: T.bmm(A, B, 0, 0))
                ta = tb = None
                if torch is not None:
                    ta, tb = torch.from_numpy(a), torch.from_numpy(b)
                # Each library's BLAS threads spin for a while after a call and
                # would steal cores from the next library: measure one library
                # at a time with a pause before switching, in a few rounds, and
                # keep each library's best (other load on the machine only
                # ever makes a run slower).
                ours = raw_t = ref = tt = float("inf")
                for _ in range(args.rounds):
                    ours = min(ours, best_time(ours_fn, args.min_time))
                    raw_t = min(raw_t, best_time(raw, args.min_time))
                    time.sleep(args.pause)
                    ref = min(ref, best_time(lambda: np.matmul(a, b), args.min_time))
                    time.sleep(args.pause)
                    if torch is not None:
                        tt = min(tt, best_time(lambda: torch.matmul(ta, tb), args.min_time))
                        time.sleep(args.pause)
                if torch is None:
                    tt = float("nan")
                print(f"{op:6} {np.dtype(dtype).name:9} {n:5d} {ours * 1e3:11.3f} {ref * 1e3:9.3f} {tt * 1e3:9.3f}"
                      f" {raw_t * 1e3:11.3f} {ours / ref:7.3f} {ours / tt:7.3f} {ours / raw_t:6.3f}")
    if not args.no_transformer:
        transformer_products(args, rng)
    if not args.no_mixed:
        mixed_products(args, rng)


# ---- the comparison: numpy, an earlier build, and k threads over one ----

def compare_cases():
    """The products compared: squares, tall and wide ones, a long inner side,
    matrix-vector products, narrow ones and small batches (name, dtype,
    shapes as stored, and which operand the product takes transposed)."""
    cases = []

    def add(dtype, a, b, label=None, ta=False, tb=False):
        # ta, tb: that operand is given as stored (K x M, N x K), and the
        # product takes its transpose
        name = label or " @ ".join("x".join(map(str, s)) + ("^T" if t else "") for s, t in ((a, ta), (b, tb)))
        cases.append({"name": f"{dtype} {name}", "dtype": dtype, "a": list(a), "b": list(b), "ta": ta, "tb": tb,
                      "seed": len(cases)})

    for dtype, sizes in (("float64", (64, 96, 128, 160, 192, 256, 512, 1024)),
                         ("complex128", (64, 96, 128, 160, 256, 512, 1024)),
                         ("float32", (64, 256, 1024))):
        for n in sizes:
            add(dtype, (n, n), (n, n), f"{n}^2")
    for dtype in ("float64", "complex128"):
        add(dtype, (20000, 32), (32, 128))
        add(dtype, (8192, 64), (64, 64))
    add("float64", (65536, 64), (64, 32))
    for dtype in ("float64", "complex128"):
        add(dtype, (64, 65536), (65536, 64))
    for dtype in ("float32", "float64", "complex128"):
        add(dtype, (256, 256), (256, 1))
        add(dtype, (1, 256), (256, 256))
        add(dtype, (1024, 1024), (1024, 1))
    add("float64", (4096, 4096), (4096, 1))
    add("float32", (4096, 4096), (4096, 1))
    add("float32", (1, 1024), (1024, 1024))
    add("float32", (1, 4096), (4096, 4096))
    # the mirror, x^T @ B^T (a linear layer's weight against one sample)
    add("float32", (1, 1024), (1024, 1024), tb=True)
    add("float32", (1, 4096), (4096, 4096), tb=True)
    # a narrow side: few columns, or few rows against many columns
    for n in (2, 3, 4, 5, 6, 7, 8, 12):
        add("float32", (256, 256), (256, n))
    for n in (2, 4, 8):
        add("float32", (1024, 1024), (1024, n))
    add("float32", (4096, 4096), (4096, 8))
    add("float32", (256, 256), (256, 2), ta=True)
    add("float32", (256, 256), (8, 256), tb=True)
    add("float32", (1024, 1024), (8, 1024), tb=True)
    for m in (2, 4, 6, 8):
        add("float32", (m, 256), (256, 1024))
    for m in (8, 12, 16):
        add("float32", (m, 1024), (1024, 1024))
    add("float32", (4, 4096), (4096, 4096))
    add("float32", (8, 4096), (4096, 4096))
    add("float32", (4, 256), (1024, 256), tb=True)
    add("float32", (1024, 8), (1024, 1024), ta=True)
    add("float64", (64, 32, 32), (64, 32, 32))
    add("float64", (16, 64, 64), (16, 64, 64))
    add("complex128", (16, 64, 64), (16, 64, 64))
    add("float64", (2, 4, 96, 96), (2, 4, 96, 96))
    return cases


def threaded_from(threads):
    """Multiply-adds from which a float64 or complex product runs on more
    than one thread (docs/linalg.md), for the marks of the thread tables."""
    return 1 << 17 if threads <= 2 else 1 << 18 if threads <= 4 else 1 << 19


def case_work(case):
    """Multiply-adds as the threshold counts them (a complex one twice)."""
    a, b = case["a"], case["b"]
    work = float(np.prod(a[:-2], dtype=np.float64)) * a[-2] * a[-1] * b[-2 if case.get("tb") else -1]
    if "complex" in case["dtype"]:
        work *= 2
    return work


class BaseBuild:
    """An earlier build in a process of its own (bench/matmul_mixed.py run by
    that build's interpreter), timing the same cases on request."""

    def __init__(self, python, cases, min_time):
        import json
        import subprocess

        worker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "matmul_mixed.py")
        self.proc = subprocess.Popen([python, worker, json.dumps({"cases": cases, "min_time": min_time})],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._read()
        self.revision = base_revision(python)

    def _read(self):
        import json

        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"bench_matmul.py: the earlier build's process ended (status {self.proc.wait()})")
        return json.loads(line)

    def time(self, index, threads):
        self.proc.stdin.write(f"{index} {threads}\n")
        self.proc.stdin.flush()
        return self._read()["t"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def base_revision(python):
    """The commit of the worktree whose venv `python` is in, or its path."""
    import subprocess

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(python))))
    done = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else root


def numpy_threads(n):
    """Sets the thread count of numpy's own OpenBLAS (through its library)."""
    import glob

    libs = glob.glob(os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs", "libscipy_openblas*.so"))
    for path in libs:
        lib = ctypes.CDLL(path)
        for name in ("scipy_openblas_set_num_threads64_", "scipy_openblas_set_num_threads"):
            if hasattr(lib, name):
                getattr(lib, name)(ctypes.c_int(n))
                return True
    return False


def case_callables(case):
    rng = np.random.default_rng(case["seed"])
    dtype = np.dtype(case["dtype"]).type
    a, b = rand(case["a"], dtype, rng), rand(case["b"], dtype, rng)
    A, B = T(a), T(b)
    op = {2: T.dot, 3: T.bmm, 4: T.matmul}[a.ndim]
    # an operand given as stored, its transpose taken: numpy's is a view
    ta, tb = int(case.get("ta", False)), int(case.get("tb", False))
    at = np.swapaxes(a, -1, -2) if ta else a
    bt = np.swapaxes(b, -1, -2) if tb else b
    return (lambda: op(A, B, ta, tb)), (lambda: np.matmul(at, bt))


def spinners():
    """One busy process pinned on each CPU this process may use."""
    import subprocess
    import sys

    procs = []
    for cpu in sorted(os.sched_getaffinity(0)):
        procs.append(subprocess.Popen([sys.executable, "-c",
                                       f"import os\nos.sched_setaffinity(0, {{{cpu}}})\nwhile True: pass"]))
    time.sleep(0.2)
    return procs


def stop(procs):
    for p in procs:
        p.kill()
        p.wait()


def compare(args):
    import statistics

    cores = len(os.sched_getaffinity(0))
    default = _testing.get_num_threads()
    cases = [c for c in compare_cases() if not args.only or any(o in c["name"] for o in args.only)]
    calls = [case_callables(c) for c in cases]
    base = BaseBuild(args.base_python, cases, args.compare_time) if args.base_python else None
    load = os.getloadavg()
    print(f"cores available: {cores}; default threads {default}; numpy {np.__version__}; load average "
          f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f} (on {os.cpu_count()} CPUs)"
          + (f"; earlier build: {base.revision}" if base else ""))
    try:
        for threads in sorted({1, default}) if not args.threads_only else ():
            _testing.set_num_threads(threads)
            numpy_threads(threads)
            times = {key: [[] for _ in cases] for key in ("ours", "numpy", "base")}
            for r in range(args.compare_rounds):
                order = range(len(cases)) if r % 2 == 0 else reversed(range(len(cases)))
                for i in order:
                    ours, ref = calls[i]
                    times["ours"][i].append(best_time(ours, args.compare_time))
                    times["numpy"][i].append(best_time(ref, args.compare_time))
                    if base:
                        times["base"][i].append(base.time(i, threads))
                        _testing.set_num_threads(threads)
            med = {k: [statistics.median(v) if v else float("nan") for v in t] for k, t in times.items()}
            label = base.revision if base else "earlier"
            print(f"\n{threads} thread{'s' if threads > 1 else ''} on {cores} cores (medians of "
                  f"{args.compare_rounds} interleaved rounds, each the best of {args.compare_time * 1e3:.0f} ms of"
                  " calls)")
            print(f"{'product':34} {'ours ms':>9} {'numpy ms':>9} {label + ' ms':>11} {'/numpy':>7}"
                  f" {'/' + label:>9}")
            for i, c in enumerate(cases):
                o, n_, b = med["ours"][i], med["numpy"][i], med["base"][i]
                print(f"{c['name']:34} {o * 1e3:9.3f} {n_ * 1e3:9.3f} {b * 1e3:11.3f} {o / n_:7.2f} {o / b:9.2f}",
                      flush=True)
        numpy_threads(cores)
        if default > 1:
            thread_table(args, cases, calls, default, busy=False)
            thread_table(args, cases, calls, default, busy=True)
    finally:
        _testing.set_num_threads(default)
        if base:
            base.close()


def thread_table(args, cases, calls, k, busy):
    """Ours on k threads over ours on 1, interleaved rounds (the order of the
    two counts swapped every round), with the CPUs idle or each running one
    busy process."""
    import statistics

    procs = spinners() if busy else []
    try:
        times = [{1: [], k: []} for _ in cases]
        for r in range(args.compare_rounds):
            for i in range(len(cases)):
                ours = calls[i][0]
                for t in (1, k) if r % 2 == 0 else (k, 1):
                    _testing.set_num_threads(t)
                    ours()  # the first call after a change of count wakes the workers
                    # every call timed on its own: the best of a burst would
                    # keep only the calls that no other process interrupted
                    start = time.perf_counter()
                    while True:
                        t0 = time.perf_counter()
                        ours()
                        times[i][t].append(time.perf_counter() - t0)
                        if t0 - start >= args.compare_time and len(times[i][t]) >= 3 * (r + 1):
                            break
    finally:
        stop(procs)
        _testing.set_num_threads(k)
    print(f"\n{k} threads / 1 thread, {'a busy process on each CPU used' if busy else 'idle CPUs'} "
          f"(medians of every call of {args.compare_rounds} interleaved rounds; * below the size threaded at"
          f" {k} threads)")
    print(f"{'product':34} {'1 thr ms':>9} {f'{k} thr ms':>9} {f'{k}/1':>6}")
    for i, c in enumerate(cases):
        one, many = statistics.median(times[i][1]), statistics.median(times[i][k])
        mark = "*" if case_work(c) < threaded_from(k) else " "
        print(f"{c['name']:34} {one * 1e3:9.3f} {many * 1e3:9.3f} {many / one:6.2f}{mark}", flush=True)


# (name, shape of a, shape of b): a @ b, b given as stored (the weights of a
# linear layer are read transposed, as the layers do).
TRANSFORMER = [
    ("qkv proj 1024x512 @ (1536x512)^T", (1024, 512), (1536, 512), True),
    ("out proj 1024x512 @ (512x512)^T", (1024, 512), (512, 512), True),
    ("ff1 1024x512 @ (2048x512)^T", (1024, 512), (2048, 512), True),
    ("ff2 1024x2048 @ (512x2048)^T", (1024, 2048), (512, 2048), True),
    ("scores 64x128x64 @ (64x128x64)^T", (64, 128, 64), (64, 128, 64), True),
    ("values 64x128x128 @ 64x128x64", (64, 128, 128), (64, 128, 64), False),
]


def transformer_products(args, rng):
    print(f"\n{'transformer block product':36} {'viravev ms':>11} {'numpy ms':>9} {'torch ms':>9} {'/numpy':>7}"
          f" {'/torch':>7}")
    for name, sa, sb, tb in TRANSFORMER:
        a, b = rand(sa, np.float32, rng), rand(sb, np.float32, rng)
        A, B = T(a), T(b)
        if len(sa) == 2:
            ours_fn = lambda: T.dot(A, B, 0, 1 if tb else 0)
        else:
            ours_fn = lambda: T.bmm(A, B, 0, 1 if tb else 0)
        bt = np.swapaxes(b, -1, -2) if tb else b
        ta_, tb_ = (torch.from_numpy(a), torch.from_numpy(b).transpose(-1, -2) if tb else torch.from_numpy(b)) \
            if torch is not None else (None, None)
        ours = ref = tt = float("inf")
        for _ in range(args.rounds):
            ours = min(ours, best_time(ours_fn, args.min_time))
            time.sleep(args.pause)
            ref = min(ref, best_time(lambda: np.matmul(a, bt), args.min_time))
            time.sleep(args.pause)
            if torch is not None:
                tt = min(tt, best_time(lambda: torch.matmul(ta_, tb_), args.min_time))
                time.sleep(args.pause)
        if torch is None:
            tt = float("nan")
        print(f"{name:36} {ours * 1e3:11.3f} {ref * 1e3:9.3f} {tt * 1e3:9.3f} {ours / ref:7.3f} {ours / tt:7.3f}",
              flush=True)


# Square sizes of the thread table (2 threads over 1): from the smallest
# product that runs on two of the pool's threads (docs/linalg.md) to 1024.
THREAD_SIZES = [64, 96, 128, 192, 256, 384, 512, 640, 768, 1024]


def threaded_sizes(name):
    per = 2 if np.issubdtype(np.dtype(name), np.complexfloating) else 1
    first = next(n for n in range(1, 4097) if n ** 3 * per >= threaded_from(2))
    return [first] + [n for n in THREAD_SIZES if n > first]


def show_cores_and_mixed(args):
    cores = len(os.sched_getaffinity(0))
    print(f"cores available: {cores}; torch: {torch.__version__ if torch else 'not installed'}")
    mixed_products(args, None)


def run_import_order(order, args):
    """The mixed loop and the thread table measured by matmul_mixed.py in a
    process that imports numpy and viravev in `order`; its JSON result."""
    import json
    import subprocess
    import sys

    settings = {"order": order, "dtypes": list(args.mixed_dtypes), "sizes": list(args.mixed_sizes),
                "rounds": args.mixed_rounds,
                "thread_sizes": {name: threaded_sizes(name) for name in args.mixed_dtypes}}
    worker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "matmul_mixed.py")
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_THREAD_TIMEOUT"}
    if TIMEOUT_AT_START is not None:
        env["OPENBLAS_THREAD_TIMEOUT"] = TIMEOUT_AT_START
    done = subprocess.run([sys.executable, worker, json.dumps(settings)], stdout=subprocess.PIPE, text=True,
                          env=env)
    if done.returncode != 0:
        raise SystemExit(f"bench_matmul.py: the {order} measurement failed (status {done.returncode})")
    lines = done.stdout.strip().splitlines()
    try:
        return json.loads(lines[-1])
    except (IndexError, ValueError) as e:
        raise SystemExit(f"bench_matmul.py: the {order} measurement printed no result") from e


def mixed_products(args, rng):
    """Each import order in a process of its own: numpy's OpenBLAS reads
    OPENBLAS_THREAD_TIMEOUT when numpy is imported, and `import viravev`
    sets it (to 18) when it is unset."""
    ms = lambda x: float("nan") if x is None else x * 1e3
    for order in ("numpy-first", "viravev-first"):
        r = run_import_order(order, args)
        seen = r["timeout_at_numpy_import"]
        print(f"\n{order.replace('-', ' imported ')}: OPENBLAS_THREAD_TIMEOUT was "
              f"{'unset' if seen is None else seen} when numpy was imported; numpy's threads used "
              f"{r['numpy_spin_cpu'] * 1e3:.1f} ms of CPU in the 0.1 s after its 512 x 512 float64 product")
        print(f"beside other pools (medians of {args.mixed_rounds} rounds; /faster: viravev's time in that loop over"
              " the faster of numpy and torch in theirs)")
        print(f"{'dtype':10} {'n':>5} {'ours|np':>8} {'numpy':>8} {'ours|t':>8} {'torch':>8} {'np /fast':>8}"
              f" {'t /fast':>8} {'alone':>8} {'numpy':>8} {'/numpy':>7}  (ms)")
        for row in r["mixed"]:
            faster = np.nanmin([ms(row["numpy"]), ms(row["torch"])])
            print(f"{row['dtype']:10} {row['n']:5d} {ms(row['ours_np']):8.2f} {ms(row['numpy']):8.2f}"
                  f" {ms(row['ours_torch']):8.2f} {ms(row['torch']):8.2f}"
                  f" {ms(row['ours_np']) / faster:8.2f} {ms(row['ours_torch']) / faster:8.2f}"
                  f" {ms(row['alone']):8.2f} {ms(row['numpy_alone']):8.2f}"
                  f" {row['alone'] / row['numpy_alone']:7.2f}")
        print(f"\n2 threads / 1 thread ({order}; medians of {args.mixed_rounds} interleaved rounds; alone, and each"
              " product right after numpy's of the same operands)")
        print(f"{'dtype':10} {'n':>5} {'1 thr':>8} {'2 thr':>8} {'2/1':>6} {'np,1 thr':>9} {'np,2 thr':>9}"
              f" {'2/1':>6}  (ms)")
        for row in r["threads"]:
            print(f"{row['dtype']:10} {row['n']:5d} {ms(row['alone_1']):8.3f} {ms(row['alone_2']):8.3f}"
                  f" {row['alone_2'] / row['alone_1']:6.2f} {ms(row['after_numpy_1']):9.3f}"
                  f" {ms(row['after_numpy_2']):9.3f} {row['after_numpy_2'] / row['after_numpy_1']:6.2f}",
                  flush=True)


if __name__ == "__main__":
    from cli import run_main

    run_main(main)
