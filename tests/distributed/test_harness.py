"""The launch helper the MPI tests stand on: verdicts over ranks, failures
with the job's output, under `python -m mpi4py` and a plain launch, and no
rank left running after a timeout or an interrupted test."""
import os
import subprocess
import time

import pytest

pytestmark = pytest.mark.mpi


def test_ok_and_wrong_size_detected(mpi_run):
    assert mpi_run(2, "harness_probe.py", 2, "ok").stdout == "OK probe ok cases=1\n"
    with pytest.raises(pytest.fail.Exception, match="expected 4 processes"):
        mpi_run(2, "harness_probe.py", 4, "ok")


@pytest.mark.parametrize("plain", [False, True], ids=["mpi4py", "plain"])
@pytest.mark.parametrize("mode, text", [("fail", "rank 1: rank 1 disagrees"),
                                        ("raise", "RuntimeError: rank 1 broke")])
def test_a_failing_rank_fails_the_job(mpi_run, mode, text, plain):
    # A plain launch gets through "raise" only because the package ends the
    # job: rank 0 is already waiting for rank 1's verdict.
    with pytest.raises(pytest.fail.Exception) as e:
        mpi_run(2, "harness_probe.py", 2, mode, plain=plain, timeout=60)
    assert text in str(e.value)
    assert "timed out" not in str(e.value)


def test_failed_job_returned_without_check(mpi_run):
    r = mpi_run(2, "harness_probe.py", 2, "raise", plain=True, check=False, timeout=60)
    assert r.returncode != 0 and "RuntimeError: rank 1 broke" in r.stderr


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def assert_ranks_gone(folder):
    """Both probe ranks (each wrote its pid into `folder`) end within 10 s."""
    pids = [int(p.name) for p in folder.iterdir()]
    assert len(pids) == 2
    deadline = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(alive(p) for p in pids)


def test_timeout_kills_every_rank(mpi_run, tmp_path):
    with pytest.raises(pytest.fail.Exception, match="timed out"):
        mpi_run(2, "harness_probe.py", 2, "hang", tmp_path, timeout=5)
    assert_ranks_gone(tmp_path)


def test_interrupted_test_kills_every_rank(mpi_run, tmp_path, monkeypatch):
    # Ctrl-C while the job runs: the launcher, its proxy and the ranks go too.
    def interrupted(self, timeout=None):
        deadline = time.monotonic() + 30
        while len(list(tmp_path.iterdir())) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        raise KeyboardInterrupt

    monkeypatch.setattr(subprocess.Popen, "communicate", interrupted)
    with pytest.raises(KeyboardInterrupt):
        mpi_run(2, "harness_probe.py", 2, "hang", tmp_path)
    monkeypatch.undo()
    assert_ranks_gone(tmp_path)
