"""Adjoint gradients on several processes (tests/distributed/workers/adjoint_worker.py):
the data-parallel layer against one process, under `python -m mpi4py` and
under a plain launch, and the refusal of a state spread over the ranks."""
import pytest

from conftest import run_mpi

pytestmark = pytest.mark.mpi

JOBS = [(2, 6, False), (2, 5, True)]


@pytest.mark.parametrize("n, samples, plain", JOBS,
                         ids=[f"n{n}-batch{b}-{'plain' if p else 'mpi4py'}" for n, b, p in JOBS])
def test_adjoint_over_ranks_matches_one_process(n, samples, plain):
    out = run_mpi(n, "adjoint_worker.py", n, samples, plain=plain)
    assert "OK adjoint" in out.stdout
