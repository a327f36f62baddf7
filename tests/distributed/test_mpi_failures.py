"""A rank that fails never leaves the others waiting
(tests/distributed/workers/failure_worker.py): the job ends with the failing
rank's error, under `python -m mpi4py` and under a plain `python` launch.

Cases where one rank raises while the other goes on to a collective run with a
VIRAVEV_MPI_TIMEOUT far beyond the job's own timeout: only ending the job at
the exception gets them through. Cases where a rank never reaches a
collective run with a short VIRAVEV_MPI_TIMEOUT: the waiting rank's
RuntimeError names the collective, the parameter and the rank."""
import pytest

pytestmark = pytest.mark.mpi

JOB_TIMEOUT = 60
LONG, SHORT = "600", "3"
WAITED = "the other processes did not complete it within 3 s (VIRAVEV_MPI_TIMEOUT)"

CASES = [
    # one rank raises, the other goes on into a collective
    ("pauli", LONG, "ValueError: bad Pauli word 'Q0'"),
    ("df", LONG, "RuntimeError: df broke on rank 1"),
    ("chained", LONG, "previous hook saw ValueError: rank 1 broke"),
    # every rank refuses alike
    ("wires", LONG, "ValueError: the distributed state differs between ranks: "
                    "num_wires is 4 on rank 1 but 3 on rank 0"),
    ("batch", LONG, "ValueError: the distributed state differs between ranks: "
                    "batch is 3 on rank 1 but 2 on rank 0"),
    ("dtype", LONG, "ValueError: the distributed state differs between ranks: "
                    "dtype is complex64 on rank 1 but complex128 on rank 0"),
    ("small_batch", LONG, "ValueError: a batch of 1 sample(s) for 2 process(es): "
                          "give every process at least one sample"),
    # a rank never reaches the collective the other waits in
    ("rank0_backward", SHORT, "RuntimeError: allreduce of the gradient of parameter 'weights' "
                              "on rank 0: " + WAITED),
    ("nan_skip", SHORT, "RuntimeError: allreduce of the gradient of parameter 'weights' "
                        "on rank 0: " + WAITED),
    ("expval", SHORT, "RuntimeError: allreduce on rank 0: " + WAITED),
    # a gate's exchange never pairs with another collective of the package
    ("gate_vs_allreduce", SHORT, ("rank 0 refused: allreduce on rank 0: " + WAITED,
                                  "rank 1 refused: swap of rank bit 0 with local slot 0 with rank 0 "
                                  "on rank 1: the other processes did not take part within 3 s")),
]


@pytest.mark.parametrize("plain", [False, True], ids=["mpi4py", "plain"])
@pytest.mark.parametrize("case, timeout, error", CASES, ids=[c[0] for c in CASES])
def test_failing_rank_ends_the_job(mpi_run, case, timeout, error, plain):
    r = mpi_run(2, "failure_worker.py", case, plain=plain, check=False, timeout=JOB_TIMEOUT,
                env={"VIRAVEV_MPI_TIMEOUT": timeout})
    assert r.returncode != 0, r.stdout + r.stderr
    assert "NO FAILURE" not in r.stdout
    for text in error if isinstance(error, tuple) else (error,):
        assert text in r.stderr, r.stderr
    # the failing rank's traceback, not only its last line
    assert "Traceback (most recent call last)" in r.stderr
