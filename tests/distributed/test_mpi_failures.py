"""A rank that fails never leaves the others waiting
(tests/distributed/workers/failure_worker.py): the job ends with the failing
rank's error, under `python -m mpi4py` and under a plain `python` launch.

Cases where one rank raises while the other goes on to a collective run with a
VIRAVEV_MPI_TIMEOUT far beyond the job's own timeout: only ending the job at
the exception gets them through. Cases where a rank never reaches a
collective run with a short VIRAVEV_MPI_TIMEOUT: the waiting rank's
RuntimeError names the collective, the parameter and the rank. Cases where
the ranks run different collectives: every rank raises the same
RuntimeError naming both sides, before any data moves."""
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
    ("expval", SHORT, "RuntimeError: allreduce of the expectation values on rank 0: " + WAITED),
    # a gate's exchange never pairs with another collective of the package
    ("gate_vs_allreduce", SHORT, ("rank 0 refused: allreduce on rank 0: " + WAITED,
                                  "rank 1 refused: swap of rank bit 0 with local slot 0 with rank 0 "
                                  "on rank 1: the other processes did not take part within 3 s")),
]



def both_refuse(message):
    """The same error on each rank: the worker prints it per rank."""
    return tuple(f"rank {r} refused: {message}" for r in (0, 1))


def in_different_collectives(rank0, rank1):
    return both_refuse(f"the processes are not in the same collective: rank 0 is in {rank0}, "
                       f"rank 1 in {rank1}; every process must run the package's collectives in "
                       f"the same order")


def of_forwards(rank0, rank1):
    return both_refuse(
        f"the processes reduce gradients of different forward passes: rank 0 reduces the gradient "
        f"of forward {rank0} (a batch of 4 rows), rank 1 of forward {rank1} (a batch of 4 rows) "
        f"(allreduce of the gradient of parameter 'weights' (4 float32)): the forward passes' "
        f"numbers differ: some ranks ran a forward pass in grad mode, or a reverse pass, that the "
        f"others did not; every process must run the reverse passes of the same forward passes in "
        f"the same order")


# the ranks run different collectives of the package: refused on both before
# any data moves (MPI alone pairs them by order and returns wrong values)
CASES += [
    ("allreduce_vs_barrier", SHORT, in_different_collectives("allreduce of 5 float64", "barrier")),
    ("allreduce_lengths", SHORT, in_different_collectives("allreduce of 5 float64",
                                                          "allreduce of 8 float64")),
    ("allgather_vs_allreduce", SHORT, in_different_collectives("allgather", "allreduce of 5 float64")),
    ("skipped_backward", SHORT, in_different_collectives(
        "allreduce of the gradient of parameter 'weights' (4 float64)", "allreduce of 4 int64")),
    ("machine_vs_allreduce", SHORT, in_different_collectives(
        "agree (the distributed state differs between ranks)", "allreduce of 5 float64")),
    ("bcast_roots", SHORT, in_different_collectives("bcast from rank 0", "bcast from rank 1")),
    # the same reduction of the gradients of different forward passes: the
    # ranks drifted apart in a training loop
    ("skip_each", SHORT, of_forwards(3, 2)),
    ("skip_one", SHORT, of_forwards(2, 3)),
    ("forward_alone", SHORT, of_forwards(4, 3)),
    # two gates whose exchanges have the same size but trade different halves
    ("swaps_differ", SHORT, tuple(
        f"rank {r} refused: swap of rank bit 0 with local slot {r} with rank {1 - r}: the partners "
        f"are not in the same exchange: rank 0 is in swap of rank bit 0 with local slot 0 (4 "
        f"amplitudes of complex128), rank 1 in swap of rank bit 0 with local slot 1 (4 amplitudes "
        f"of complex128)" for r in (0, 1))),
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
