"""Matrix products of viravev against numpy and torch, run by hand:

    .venv/bin/python bench/bench_matmul.py            # all cores
    taskset -c 0,1 .venv/bin/python bench/bench_matmul.py

Times Tensor.matmul on [1, 1, n, n] and Tensor.bmm on [4, n, n] operands for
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

    import numpy as np

    from viravev import _core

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
    from cli import Parser, check_fits, integer, seconds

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
# product that runs on the pool's threads (2^23 multiply-adds, a complex
# one counting two: docs/linalg.md) to 1024.
THREAD_SIZES = [192, 256, 320, 384, 448, 512, 640, 768, 896, 1024]
THREADED_FROM = 1 << 23


def threaded_sizes(name):
    per = 2 if np.issubdtype(np.dtype(name), np.complexfloating) else 1
    first = next(n for n in range(1, 4097) if n ** 3 * per >= THREADED_FROM)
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
