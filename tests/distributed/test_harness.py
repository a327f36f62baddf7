"""The launch helper the MPI tests stand on: verdicts over ranks, failures
with the job's output, and no rank left running after a timeout."""
import os
import time

import pytest

pytestmark = pytest.mark.mpi


def test_ok_and_wrong_size_detected(mpi_run):
    assert mpi_run(2, "harness_probe.py", 2, "ok").stdout == "OK probe ok cases=1\n"
    with pytest.raises(pytest.fail.Exception, match="expected 4 processes"):
        mpi_run(2, "harness_probe.py", 4, "ok")


@pytest.mark.parametrize("mode, text", [("fail", "rank 1: rank 1 disagrees"),
                                        ("raise", "RuntimeError: rank 1 broke")])
def test_a_failing_rank_fails_the_job(mpi_run, mode, text):
    with pytest.raises(pytest.fail.Exception) as e:
        mpi_run(2, "harness_probe.py", 2, mode)
    assert text in str(e.value)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_timeout_kills_every_rank(mpi_run, tmp_path):
    with pytest.raises(pytest.fail.Exception, match="timed out"):
        mpi_run(2, "harness_probe.py", 2, "hang", tmp_path, timeout=5)
    pids = [int(p.name) for p in tmp_path.iterdir()]
    assert len(pids) == 2
    deadline = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(alive(p) for p in pids)
