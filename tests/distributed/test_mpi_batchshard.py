"""The hybrid layer on several processes (tests/distributed/workers/batchshard_worker.py):
batches the ranks split equally and unequally, under `python -m mpi4py` and
under a plain launch."""
import pytest

from conftest import run_mpi

pytestmark = pytest.mark.mpi

JOBS = [(2, 6, False), (2, 5, True), (3, 7, False), (3, 8, True), (4, 9, True)]


@pytest.mark.parametrize("n, samples, plain", JOBS,
                         ids=[f"n{n}-batch{b}-{'plain' if p else 'mpi4py'}" for n, b, p in JOBS])
def test_layer_over_ranks_matches_one_process(n, samples, plain):
    out = run_mpi(n, "batchshard_worker.py", n, samples, plain=plain)
    assert "OK batchshard" in out.stdout
