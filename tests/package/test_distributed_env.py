"""Rank and size of a process: launcher variables, with and without mpi4py."""
import os
import subprocess
import sys

import numpy as np
import pytest

import viravev.distributed as D

LAUNCHER_VARIABLES = ["PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_RANK"]


@pytest.fixture
def no_mpi4py(monkeypatch):
    """A fresh start of the module in a process where mpi4py cannot be imported."""
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    monkeypatch.setattr(D, "_MPI", None)
    monkeypatch.setattr(D, "_WORLD", None)
    for name in LAUNCHER_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_without_mpi4py_a_single_process(no_mpi4py):
    assert (D.get_rank(), D.get_size(), D.get_world_size()) == (0, 1, 1)
    c = D.CommController()
    assert (c.rank, c.size, c.comm) == (0, 1, None)
    a = np.arange(6.0).reshape(3, 2)
    for out in (c.allreduce(a), c.allreduce(a, op="max"), c.allgather_rows(a)):
        np.testing.assert_array_equal(out, a)
        assert not np.shares_memory(out, a)
    assert c.bcast({"k": 1}) == {"k": 1}
    c.barrier()
    with pytest.raises(ValueError, match="op must be one of"):
        c.allreduce(a, op="mean")


@pytest.mark.parametrize("name", LAUNCHER_VARIABLES)
def test_without_mpi4py_a_launched_process_refuses(no_mpi4py, name):
    no_mpi4py.setenv(name, "1")
    for query in (D.get_rank, D.get_size, D.CommController):
        with pytest.raises(RuntimeError, match=f"MPI launcher \\({name} set\\) but mpi4py cannot be imported"):
            query()


def run(code, **env):
    full = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full,
                          timeout=60)


QUERY = "from viravev.distributed import get_rank, get_size; print(get_rank(), get_size())"


def test_launcher_of_another_mpi_refused():
    # A launcher variable promising two processes while MPI came up alone.
    r = run(QUERY, PMI_SIZE="2")
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: the launcher started 2 processes (PMI_SIZE=2) but MPI reports 1")


@pytest.mark.parametrize("env", [{}, {"PMI_SIZE": "1"}])
def test_plain_process_with_mpi4py(env):
    pytest.importorskip("mpi4py")
    r = run(QUERY + "; import sys; print('mpi4py.MPI' in sys.modules)", **env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "1", "True"]


def test_import_starts_nothing():
    r = run("import sys, viravev.distributed, viravev.distributed.qubits_reorder.statemesh; "
            "print('mpi4py' in sys.modules)")
    assert r.stdout.strip() == "False", r.stderr


# -- waits with a deadline ----------------------------------------------------


@pytest.mark.parametrize("text, seconds", [(None, 600.0), ("", 600.0), ("2.5", 2.5), (" 30 ", 30.0)])
def test_timeout_from_the_environment(monkeypatch, text, seconds):
    if text is None:
        monkeypatch.delenv("VIRAVEV_MPI_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("VIRAVEV_MPI_TIMEOUT", text)
    assert D.mpi_timeout() == seconds


@pytest.mark.parametrize("text", ["0", "-1", "abc", "nan", "inf seconds"])
def test_timeout_refuses_what_is_not_a_duration(monkeypatch, text):
    monkeypatch.setenv("VIRAVEV_MPI_TIMEOUT", text)
    with pytest.raises(ValueError, match=f"VIRAVEV_MPI_TIMEOUT must be a positive number of seconds, not '{text}'"):
        D.mpi_timeout()


@pytest.mark.parametrize("explicit", [True, False])
def test_wait_past_the_deadline_names_the_operation(monkeypatch, explicit):
    MPI = pytest.importorskip("mpi4py.MPI")
    # a receive nobody sends to never completes
    request = MPI.COMM_SELF.Irecv(np.empty(1), source=0, tag=77)
    monkeypatch.setenv("VIRAVEV_MPI_TIMEOUT", "0.2")
    try:
        with pytest.raises(RuntimeError) as e:
            D.wait_requests(request, "receive of the probe", rank=5,
                            **({"timeout": 0.1} if explicit else {}))
    finally:
        request.Cancel()
        request.Wait()
    limit = "0.1" if explicit else "0.2"
    assert str(e.value).startswith(
        f"receive of the probe on rank 5: the other processes did not complete it within {limit} s "
        f"(VIRAVEV_MPI_TIMEOUT)")


def test_collectives_over_one_process_communicator():
    MPI = pytest.importorskip("mpi4py.MPI")
    c = D.CommController(MPI.COMM_SELF)
    a = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(c.allreduce(a, op="min"), a)
    np.testing.assert_array_equal(c.allgather_rows(a), a)
    assert c.allgather({"k": (1, 2)}) == [{"k": (1, 2)}]
    assert c.bcast(["x", 3]) == ["x", 3]
    c.barrier()
    c.agree({"batch": 2}, "one process")


def test_single_process_keeps_the_exception_hook():
    pytest.importorskip("mpi4py")
    r = run("import sys; from viravev.distributed import get_size, CommController; "
            "get_size(); CommController(); print(sys.excepthook is sys.__excepthook__)")
    assert r.stdout.split() == ["True"], r.stderr
