"""Verdicts of a worker table over all ranks.

Checks never raise in the middle of a case (the other ranks would wait in a
collective for ever): they are collected, gathered over the ranks at the end
and rank 0 prints them; the job then fails on every rank. Any other exception
ends the whole job at once (the workers run under `python -m mpi4py`)."""
import os
import sys

import numpy as np

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from mpi4py import MPI  # noqa: E402

from viravev.distributed import get_rank, get_size  # noqa: E402


class Table:
    def __init__(self, name, expected_size):
        self.name = name
        self.comm = MPI.COMM_WORLD
        self.rank = get_rank()
        self.failures = []
        self.cases = 0
        if get_size() != expected_size or self.comm.Get_size() != expected_size:
            raise SystemExit(f"{name}: expected {expected_size} processes, get_size() says "
                             f"{get_size()}, MPI {self.comm.Get_size()}")

    def check(self, ok, label):
        if not ok:
            self.failures.append(f"rank {self.rank}: {label}")

    def close(self, label, got, want, tol):
        got, want = np.asarray(got), np.asarray(want)
        if got.shape != want.shape:
            self.failures.append(f"rank {self.rank}: {label}: shape {got.shape} != {want.shape}")
            return
        err = float(np.max(np.abs(got - want))) if got.size else 0.0
        self.check(err <= tol, f"{label}: max error {err:.3g} > {tol:g}")

    def refused_alike(self, label, call, kind, matches):
        """call() raises `kind` with a message that `matches`, the same text
        on every rank."""
        self.cases += 1
        try:
            call()
            message = "no error"
        except kind as e:
            message = str(e)
        self.check(matches(message), f"{label}: {message!r}")
        self.check(len(set(self.comm.allgather(message))) == 1, f"{label}: not the same error on every rank")

    def finish(self):
        every = self.comm.allgather(self.failures)
        total = self.comm.allreduce(self.cases)
        failed = [f for per_rank in every for f in per_rank]
        if failed:
            if self.rank == 0:
                print(f"FAILED {self.name}: {len(failed)} check(s)\n" + "\n".join(failed[:50]),
                      file=sys.stderr, flush=True)
            raise SystemExit(1)
        if self.rank == 0:
            print(f"OK {self.name} cases={total // self.comm.Get_size()}", flush=True)
