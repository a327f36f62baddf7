"""Distributed state vectors under mpiexec: each launch runs one table of
tests/distributed/workers/statemesh_worker.py on every rank."""
import pytest

pytestmark = pytest.mark.mpi

TABLES = [
    ("circuits", 1), ("circuits", 2), ("circuits", 4),
    ("comm", 1), ("comm", 2), ("comm", 4),
    ("orientation", 2),
    ("swaps", 2), ("swaps", 4), ("swaps-small", 2), ("swaps-small", 4), ("stall", 2),
    ("refusal", 2), ("refusal", 4),
    ("agree", 4),
    ("torch", 2),
]


@pytest.mark.parametrize("table, n", TABLES, ids=[f"{t}-n{n}" for t, n in TABLES])
def test_table(mpi_run, table, n):
    r = mpi_run(n, "statemesh_worker.py", n, table)
    assert r.stdout.startswith(f"OK {table} -n {n} cases="), r.stdout + r.stderr
    assert not r.stdout.endswith("cases=0\n")
