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


FORWARD_JOBS = [(n, plain) for n in (2, 3) for plain in (False, True)]


@pytest.mark.parametrize("n, plain", FORWARD_JOBS,
                         ids=[f"n{n}-{'plain' if p else 'mpi4py'}" for n, p in FORWARD_JOBS])
def test_ranks_through_different_forwards_refused_on_every_rank(mpi_run, n, plain):
    # tests/distributed/workers/forwards_worker.py: one launch runs every pattern
    out = mpi_run(n, "forwards_worker.py", n, plain=plain, env={"VIRAVEV_MPI_TIMEOUT": "20"})
    assert "OK forwards" in out.stdout


# random schedules over two and three layers (one shape or several, terms in
# each rank's own order, a term left out on one rank): 2-4 ranks, both launch
# forms; tests/distributed/workers/schedules_worker.py
SCHEDULE_JOBS = [(2, False, 1), (2, True, 2), (3, True, 3), (4, False, 4)]


@pytest.mark.parametrize("n, plain, seed", SCHEDULE_JOBS,
                         ids=[f"n{n}-{'plain' if p else 'mpi4py'}" for n, p, _ in SCHEDULE_JOBS])
def test_random_schedules_over_several_layers(mpi_run, n, plain, seed):
    out = mpi_run(n, "schedules_worker.py", n, seed, 60, plain=plain,
                  env={"VIRAVEV_MPI_TIMEOUT": "20"})
    assert "OK schedules cases=60" in out.stdout
