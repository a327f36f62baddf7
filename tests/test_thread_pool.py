"""The core's thread pool: results do not depend on threading, and a forked
child (a data-loader worker) can run threaded kernels of its own."""
import subprocess
import sys
import textwrap

import numpy as np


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
