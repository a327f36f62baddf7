"""CommController's collectives under mpiexec, plain and `-m mpi4py`: each launch
runs one table of tests/distributed/workers/collectives_worker.py on every
rank (reductions of every dtype and op against numpy with the same bits on
every rank and numpy's NaN, refusals, bcast roots, labels that differ past
what a descriptor carries, the package's tensors and 0-d inputs in every
collective, row gathers of every dtype)."""
import pytest

pytestmark = pytest.mark.mpi

TABLES = [("reduce", n, plain) for n in (1, 2, 3, 4) for plain in (False, True)]
TABLES += [(table, n, plain) for table in ("refuse", "roots", "labels", "tensors", "rows")
           for n in (2, 3)
           for plain in (False, True)]


@pytest.mark.parametrize("table, n, plain", TABLES,
                         ids=[f"{t}-n{n}-{'plain' if p else 'mpi4py'}" for t, n, p in TABLES])
def test_table(mpi_run, table, n, plain):
    r = mpi_run(n, "collectives_worker.py", n, table, plain=plain, env={"VIRAVEV_MPI_TIMEOUT": "10"})
    assert r.stdout.startswith(f"OK {table} -n {n} cases="), r.stdout + r.stderr
    assert not r.stdout.endswith("cases=0\n")
