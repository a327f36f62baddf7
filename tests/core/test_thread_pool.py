"""The core's thread pool: results do not depend on threading, a forked child
(a data-loader worker) can run threaded kernels of its own, and the thread
count follows OMP_NUM_THREADS."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def test_threaded_kernels_match_numpy_back_to_back(core):
    rng = np.random.default_rng(1)
    a = rng.standard_normal(300_000).astype(np.float32)
    t = core.Tensor(a)
    expected = np.exp(a)
    for _ in range(50):  # regions in quick succession reuse spinning workers
        np.testing.assert_allclose(np.asarray(t.exp()), expected, rtol=2e-6)


def test_forked_child_runs_threaded_kernels():
    code = textwrap.dedent(
        """
        import os
        import numpy as np
        from viravev import _core
        a = _core.Tensor(np.linspace(0, 1, 400_000, dtype=np.float32))
        a.exp()  # the parent's workers exist before the fork
        pid = os.fork()
        if pid == 0:
            ok = np.allclose(np.asarray(a.exp()), np.exp(np.asarray(a)))
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        raise SystemExit(os.waitstatus_to_exitcode(status))
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_results_do_not_depend_on_thread_count(core, testing):
    rng = np.random.default_rng(7)
    a = rng.standard_normal((300, 4001)).astype(np.float32)
    a[17, 2000] = a.max() + 1  # one clear winner for the arg-reductions
    t = core.Tensor(a)
    # Column sums with many rows and few columns, and a kept dimension split
    # around the reduced one: partial rows of pieces combined across threads.
    tall = core.Tensor(rng.standard_normal((5000, 40)))
    cube = core.Tensor(rng.standard_normal((6, 2000, 50)).astype(np.float32))
    ops = {
        "sum": lambda: t.sum(),
        "mean_axis1": lambda: t.mean([1]),
        "var_axis0": lambda: t.var([0]),
        "max_axis1": lambda: t.max([1], False),
        "argmax": lambda: t.argmax(),
        "argmin_axis0": lambda: t.argmin([0], False),
        "exp": lambda: t.exp(),
        "sort": lambda: t.sort(1, False, False),
        "sum_axis0_tall": lambda: tall.sum([0], False),
        "max_axis0_tall": lambda: tall.max([0], False),
        "var_axis0_tall": lambda: tall.var([0]),
        "mean_axis1_cube": lambda: cube.mean([1]),
        "softmax_axis0": lambda: t.softmax_forward(t, 0),
    }
    saved = testing.get_num_threads()
    try:
        results = {}
        for threads in (1, 2, 3, saved):
            testing.set_num_threads(threads)
            for name, fn in ops.items():
                r = fn()
                got = r if isinstance(r, int) else np.asarray(r).copy()
                if name in results:
                    np.testing.assert_array_equal(got, results[name], err_msg=f"{name} on {threads} threads")
                else:
                    results[name] = got
    finally:
        testing.set_num_threads(saved)


def test_forked_child_of_a_busy_parent_runs_reductions():
    # The child inherits no workers; it builds a fresh pool on first use and
    # both sides get the same (thread-count independent) sums.
    code = textwrap.dedent(
        """
        import os
        import numpy as np
        from viravev import _core
        a = _core.Tensor(np.linspace(-1, 1, 2_000_000, dtype=np.float32))
        want = np.asarray(a.sum()).item()
        for _ in range(20):
            a.exp(); a.sum(); a.argmax()
        pid = os.fork()
        if pid == 0:
            ok = all(np.asarray(a.sum()).item() == want for _ in range(20))
            ok = ok and a.argmax() == 1_999_999 and np.allclose(np.asarray(a.exp()), np.exp(np.asarray(a)))
            os._exit(0 if ok else 3)
        a.exp()  # the parent keeps using its own pool meanwhile
        _, status = os.waitpid(pid, 0)
        raise SystemExit(os.waitstatus_to_exitcode(status))
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_workers_keep_a_cpu_each_and_leave_the_callers_free():
    # A pool over every CPU the process may use gives each worker its own CPU
    # and keeps them off the caller's, following the caller when it moves; a
    # pool set to fewer threads lets its workers run anywhere again but on
    # the caller's CPU, following it too.
    code = textwrap.dedent(
        """
        import os
        import numpy as np
        from viravev import _core, _testing
        cpus = set(os.sched_getaffinity(0))
        if len(cpus) < 2:
            raise SystemExit(0)
        before = set(os.listdir("/proc/self/task"))
        a = _core.Tensor(np.ones(2_000_000, np.float32))
        a.exp()
        workers = sorted(int(t) for t in set(os.listdir("/proc/self/task")) - before)
        assert len(workers) == len(cpus) - 1, workers

        def homes():
            masks = [os.sched_getaffinity(t) for t in workers]
            assert all(len(m) == 1 for m in masks), masks
            got = [min(m) for m in masks]
            assert len(set(got)) == len(got) and set(got) <= cpus, got
            return got

        homes()
        for _ in range(2):
            target = homes()[0]
            os.sched_setaffinity(0, {target})  # the caller moves onto worker 0's CPU
            a.exp()
            assert target not in homes()
            os.sched_setaffinity(0, cpus)
        if len(cpus) >= 3:
            _testing.set_num_threads(len(cpus) - 1)
            for here in sorted(cpus)[:2]:
                os.sched_setaffinity(0, {here})
                a.exp()
                assert all(os.sched_getaffinity(t) == cpus - {here} for t in workers)
            os.sched_setaffinity(0, cpus)
            _testing.set_num_threads(len(cpus))
            a.exp()
            homes()
        np.testing.assert_allclose(np.asarray(a.exp()), np.full(2_000_000, np.e, np.float32), rtol=1e-6)
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


# OMP_NUM_THREADS as torch and the BLAS libraries read it: a positive integer
# or the first entry of a comma list; anything else leaves the CPU count.
# None: the variable is unset.
@pytest.mark.parametrize("value, expected", [
    (None, "cpus"), ("2", 2), ("1", 1), (" 3 ", 3), ("3,1", 3), ("4096", "cpus"),
    ("0", "cpus"), ("-2", "cpus"), ("abc", "cpus"), ("2x", "cpus"), ("", "cpus"), (",2", "cpus"),
])
def test_thread_count_follows_omp_num_threads(value, expected):
    code = textwrap.dedent(
        """
        import ctypes, json, os
        import numpy as np
        import scipy_openblas32
        from viravev import _core, _testing
        a = _core.Tensor(np.linspace(0, 1, 400_000, dtype=np.float32))
        ok = bool(np.allclose(np.asarray(a.exp()), np.exp(np.asarray(a))))  # a threaded kernel runs
        blas = ctypes.CDLL(os.path.join(scipy_openblas32.get_lib_dir(), "libscipy_openblas.so"))
        print(json.dumps([_testing.get_num_threads(), blas.scipy_openblas_get_num_threads(),
                          len(os.sched_getaffinity(0)), ok]))
        """
    )
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    if value is not None:
        env["OMP_NUM_THREADS"] = value
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=120,
                         capture_output=True, text=True).stdout
    threads, blas_threads, cpus, ok = json.loads(out.strip().splitlines()[-1])
    want = cpus if expected == "cpus" else min(expected, cpus)
    assert ok
    assert threads == want
    assert blas_threads == want  # OpenBLAS in step: n threads in total, not the pool's n plus BLAS's
