"""The job's world: whether a launcher started this process and how many
processes it holds, MPI's start on first use, the hook that ends the whole
job on an uncaught exception, and the bounded wait every collective of the
package waits in (`wait_requests`, `mpi_timeout`).

Uses the standard library and, once asked, mpi4py; nothing of the package.
"""

import os as _os
import sys as _sys
import time as _time


# Variables a launcher sets in every process it starts: MPICH's hydra and
# other PMI launchers, Open MPI's mpirun, PMIx launchers.
_LAUNCHER_VARIABLES = ("PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_RANK")
# The ones among them that carry the job's size.
_SIZE_VARIABLES = ("PMI_SIZE", "OMPI_COMM_WORLD_SIZE")

_MPI = None          # the mpi4py.MPI module once loaded, False without mpi4py
_WORLD = None        # (rank, size) once known

TIMEOUT_VARIABLE = "VIRAVEV_MPI_TIMEOUT"
DEFAULT_TIMEOUT = 600.0


def _launcher_variables():
    return [name for name in _LAUNCHER_VARIABLES if name in _os.environ]


def _launcher_size():
    """(variable, size) of the first launcher variable that states the job's
    size, or None."""
    for name in _SIZE_VARIABLES:
        text = _os.environ.get(name)
        if text is None:
            continue
        try:
            return name, int(text)
        except ValueError:
            raise RuntimeError(f"launcher variable {name}={text!r} is not a process count") from None
    return None


def _load_mpi():
    """The mpi4py.MPI module, or None when this process runs without MPI."""
    global _MPI
    if _MPI is None:
        try:
            from mpi4py import MPI
        except ImportError as e:
            found = _launcher_variables()
            if found:
                raise RuntimeError(
                    "this process was started by an MPI launcher (" + ", ".join(found)
                    + " set) but mpi4py cannot be imported: " + str(e)) from e
            _MPI = False
        else:
            _MPI = MPI
    return _MPI or None


def _world():
    global _WORLD
    if _WORLD is None:
        MPI = _load_mpi()
        if MPI is None:
            world = (0, 1)
        else:
            comm = MPI.COMM_WORLD
            world = (comm.Get_rank(), comm.Get_size())
            stated = _launcher_size()
            if stated is not None and stated[1] > 1 and world[1] == 1:
                # Another MPI's launcher: each process came up as a singleton.
                raise RuntimeError(
                    f"the launcher started {stated[1]} processes ({stated[0]}={stated[1]}) "
                    f"but MPI reports 1: the job was launched with the launcher of another "
                    f"MPI than the one mpi4py uses ({MPI.Get_library_version().splitlines()[0].strip()})")
        _WORLD = world
        if world[1] > 1:
            _install_abort_hook(MPI, world)
    return _WORLD


_FORWARD_SECONDS = 1.0


def _install_abort_hook(MPI, world):
    """Make an uncaught exception end the whole job: print the traceback
    (through whatever hook was there before), flush, abort COMM_WORLD.
    `python -m mpi4py` shows an uncaught exception through this hook as
    well, and the job ends the same way."""
    previous = _sys.excepthook
    if getattr(previous, "_viravev_aborts_job", False):
        return
    rank, size = world

    def abort_job(kind, value, traceback):
        try:
            previous(kind, value, traceback)
            print(f"viravev: uncaught {kind.__name__} on rank {rank} of {size}: aborting the job",
                  file=_sys.stderr)
        finally:
            for stream in (_sys.stdout, _sys.stderr):
                try:
                    stream.flush()
                except Exception:
                    pass
            # The launcher forwards the ranks' output through its proxies;
            # an abort at once may kill them before the traceback gets out.
            _time.sleep(_FORWARD_SECONDS)
            MPI.COMM_WORLD.Abort(1)

    abort_job._viravev_aborts_job = True
    abort_job.previous = previous
    _sys.excepthook = abort_job


def mpi_timeout():
    """Seconds a collective of the package may wait for the other processes:
    `VIRAVEV_MPI_TIMEOUT`, read at every wait, 600 when unset."""
    text = _os.environ.get(TIMEOUT_VARIABLE)
    if text is None or not text.strip():
        return DEFAULT_TIMEOUT
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0:  # also refuses nan
        raise ValueError(f"{TIMEOUT_VARIABLE} must be a positive number of seconds, not {text!r}")
    return value


# MPI moves a nonblocking collective on only inside MPI calls: a large one
# takes many steps, each waiting for the next Test. Polling without pauses
# for the first 0.1 s keeps such transfers at the speed of a blocking call
# (a 16 MiB allreduce on 2 ranks ran an order of magnitude slower with
# pauses from the first millisecond on); past it a peer is late, not slow, and the pauses leave
# the cores to the ranks still computing.
_SPIN_SECONDS = 0.1
_LONGEST_PAUSE = 2e-3


def wait_requests(requests, what, rank=None, timeout=None):
    """Wait until every mpi4py request of `requests` (one or a list) has
    completed. Past `timeout` seconds (default `mpi_timeout()`) raise
    RuntimeError naming `what` (the operation and what it carries) and this
    process's rank: a peer failed, or never reached the same operation.

    Polls with Test: MPI makes progress inside those calls. The first
    0.1 s only yields the processor between polls; then the polls back off
    to 2 ms sleeps."""
    if not isinstance(requests, (list, tuple)):
        requests = [requests]
    requests = list(requests)
    if not requests:
        return
    MPI = _load_mpi()
    limit = mpi_timeout() if timeout is None else float(timeout)
    start = _time.monotonic()
    deadline = start + limit
    spin_until = start + _SPIN_SECONDS
    pause = 2e-4
    if len(requests) == 1:
        # one request (nearly every wait): its own Test, without the array
        # mpi4py builds from the list at every Testall
        poll = requests[0].Test
    else:
        test_all = MPI.Request.Testall

        def poll():
            return test_all(requests)
    polls = 0
    while not poll():
        polls += 1
        if polls & 15:
            continue  # a few polls back to back: each may move a step on
        now = _time.monotonic()
        if now > deadline:
            if rank is None:
                rank = _world()[0]
            raise RuntimeError(
                f"{what} on rank {rank}: the other processes did not complete it within "
                f"{limit:g} s ({TIMEOUT_VARIABLE}); a process failed, or the ranks did not "
                f"run the same collectives in the same order")
        if now < spin_until:
            # sched_yield, not sleep(0): a zero sleep is a timed sleep that
            # took 90 us here, ten times a small collective
            _os.sched_yield()
        else:
            _time.sleep(pause)
            pause = min(pause * 2, _LONGEST_PAUSE)


def get_rank():
    """This process's rank in the job, 0 in a single process."""
    return _world()[0]


def get_size():
    """The number of processes of the job, 1 in a single process."""
    return _world()[1]


def get_world_size():
    """The number of processes of the job (the same as `get_size()`)."""
    return _world()[1]
