"""The hybrid layer on several processes (tests/distributed/workers/batchshard_worker.py)."""
import pytest

from conftest import run_mpi

pytestmark = pytest.mark.mpi


@pytest.mark.parametrize("n", [2, 3])
def test_layer_over_ranks_matches_one_process(n):
    out = run_mpi(n, "batchshard_worker.py", n)
    assert "OK batchshard" in out.stdout
