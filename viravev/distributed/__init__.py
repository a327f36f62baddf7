"""Processes of a distributed job: rank and size queries, and `CommController`,
a small communicator front over mpi4py.

MPI starts on first use, never at import: importing the package in a plain
process costs nothing. Without mpi4py a process is rank 0 of 1, but only when
no MPI launcher started it; a process that a launcher started and that cannot
reach MPI refuses to guess its rank (every rank would believe it is rank 0 and
each would do the whole job).

Three rules keep a job from hanging, or from going on with wrong values, when
one process goes wrong:

- Once the job's world is known to hold several processes, an exception that
  nothing catches ends the whole job (its traceback printed first), as
  `python -m mpi4py` does: otherwise the other ranks would wait in their next
  collective for ever.
- Every collective wait of the package is bounded by `VIRAVEV_MPI_TIMEOUT`
  seconds (default 600): past it, `wait_requests` raises RuntimeError naming
  the operation and the rank, instead of waiting on a peer that never comes.
- Every collective of the package first agrees with the other processes on
  what it is (kind, label, op or root, dtype, length): processes in
  different collectives all raise the same RuntimeError naming both sides,
  before any data moves, instead of MPI pairing them by their order.
"""

import functools as _functools
import hashlib as _hashlib
import os as _os
import pickle as _pickle
import struct as _struct
import sys as _sys
import time as _time

import numpy as _np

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
    test_all = MPI.Request.Testall
    polls = 0
    while not test_all(requests):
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


_OPS = ("sum", "prod", "max", "min")

# -- what the ranks agree on before a collective moves data --------------------
#
# MPI pairs the collectives of a communicator by their order alone: an
# allreduce on one rank completes against a barrier, an allgather or an
# allreduce of another length on another, and hands back memory nobody wrote.
# So every collective of the package starts with the same fixed-size exchange,
# an allgather of one descriptor per rank: whatever the ranks are in, their
# descriptor exchanges pair with each other, and each rank sees what every
# other rank is doing before any payload moves. A descriptor holds
#
#   magic, kind, argument (op or root), length, hash of the label, dtype
#       -- the part every rank must share, compared bytewise;
#   the bytes this rank sends, the label's text (for the error)
#       -- per rank;
#   a payload of up to 128 bytes to 1 KiB (_inline_bytes).
#
# Small payloads ride inside the descriptor, so a small allreduce, allgather
# or bcast (a metric, a gradient of a small circuit, the checks at
# construction) is still one round trip.
_MAGIC = 0x5652564B_434F4C4C
_HEAD = _struct.Struct("<QiiqQ16sq80s")
_MATCHED = 48      # magic .. dtype


def _inline_bytes(size):
    """Payload bytes a descriptor carries on `size` processes: 1 KiB (a
    gradient of 127 float64) up to 8 processes, less beyond, so that every
    rank receives at most about 16 KiB of descriptors; at least 128. An
    allgather of 1 KiB per rank took as long as one of 400 bytes on 2 ranks
    (3.3 us), as long as an allreduce of 8 float64."""
    return max(128, min(1024, (16384 // max(size, 1)) & ~7))


_BARRIER, _ALLREDUCE, _ALLGATHER, _ALLGATHER_ROWS, _BCAST, _AGREE = range(1, 7)
_KIND_NAMES = {_BARRIER: "barrier", _ALLREDUCE: "allreduce", _ALLGATHER: "allgather",
               _ALLGATHER_ROWS: "allgather_rows", _BCAST: "bcast", _AGREE: "agree"}
# dtypes whose sums ride inside the descriptor: numpy adds them as MPI does
# (one rounding per addition, wrap-around for integers).
_INLINE_SUM_TYPES = frozenset("bBhHiIlLqQfdFD")


@_functools.lru_cache(maxsize=1024)
def _header(kind, what, arg, count, dtype, nbytes):
    """One rank's descriptor without its payload. The label's hash is what
    the ranks compare; its text (cut to what a descriptor holds) is only
    named in errors."""
    data = str(what).encode("utf-8", "replace")
    digest = int.from_bytes(_hashlib.blake2b(data, digest_size=8).digest(), "little")
    return _HEAD.pack(_MAGIC, kind, arg, count, digest, dtype.encode("ascii"), nbytes, data[:80])


def _describe(block):
    """A collective, as one rank's descriptor tells it:
    "allreduce of 5 float64", "barrier", "bcast from rank 0"."""
    magic, kind, arg, count, _, dtype, _, text = _HEAD.unpack_from(block)
    if magic != _MAGIC:
        return "a collective that is not the package's"
    name = _KIND_NAMES.get(kind, f"collective #{kind}")
    label = text.rstrip(b"\0").decode("utf-8", "replace")
    if kind == _ALLREDUCE:
        dt = dtype.rstrip(b"\0").decode("ascii", "replace")
        try:
            dt = _np.dtype(dt).name
        except TypeError:
            pass
        op = _OPS[arg] if 0 <= arg < len(_OPS) else f"op #{arg}"
        if label == name:
            return f"{name}{'' if op == 'sum' else f' ({op})'} of {count} {dt}"
        return f"{label} ({count} {dt}{'' if op == 'sum' else f', {op}'})"
    if kind == _BCAST:
        return f"{label} from rank {arg}"
    if kind == _AGREE:
        return f"agree ({label})"
    return label


class CommController:
    """Collective operations over a communicator: the job's world by default,
    or the mpi4py communicator given. In a process without MPI the
    operations act on this process alone.

    Arrays go through the buffer interface (no pickling); `bcast` takes any
    picklable object. Every operation first agrees with the other processes
    on what is being done (its kind, its label `what`, and for `allreduce`
    the op, dtype and length): processes that are not in the same collective
    all raise the same RuntimeError, naming both sides, before any data moves.
    """

    def __init__(self, comm=None):
        # the launcher checks, MPI's start and, in a job of several
        # processes, the hook that ends the job on an uncaught exception
        _world()
        if comm is None:
            MPI = _load_mpi()
            comm = MPI.COMM_WORLD if MPI is not None else None
        self._comm = comm
        if comm is None:
            self._rank, self._size = 0, 1
        else:
            self._rank, self._size = comm.Get_rank(), comm.Get_size()
        self._inline = _inline_bytes(self._size)
        self._block = _HEAD.size + self._inline

    @property
    def comm(self):
        """The mpi4py communicator, None in a process without MPI."""
        return self._comm

    @property
    def rank(self):
        return self._rank

    @property
    def size(self):
        return self._size

    def _wait(self, requests, what):
        wait_requests(requests, what, self._rank)

    def _agree_on(self, kind, what, arg=0, count=0, dtype="", payload=None, nbytes=0):
        """Exchange this rank's descriptor with every other rank's (within the
        deadline, as `what`) and check that all describe the same collective.
        `payload` (bytes-like, at most `self._inline` bytes) rides along;
        `nbytes` is what this rank will send afterwards. Returns the
        descriptors, one `self._block` bytes of the bytearray per rank in rank
        order."""
        block = self._block
        send = bytearray(block)
        send[:_HEAD.size] = _header(kind, what, arg, count, dtype, nbytes)
        if payload is not None:
            payload = memoryview(payload)
            if payload.nbytes:
                send[_HEAD.size:_HEAD.size + payload.nbytes] = payload.cast("B")
        if self._size == 1:
            return send
        every = bytearray(block * self._size)
        self._wait(self._comm.Iallgather(send, every), what)
        first = every[:_MATCHED]
        for rank in range(1, self._size):
            at = rank * block
            if every[at:at + _MATCHED] != first:
                raise RuntimeError(
                    f"the processes are not in the same collective: rank 0 is in "
                    f"{_describe(every)}, rank {rank} in {_describe(memoryview(every)[at:])}; "
                    f"every process must run the package's collectives in the same order")
        return every

    def _sent(self, every, rank):
        """(bytes rank `rank` sends, its inline payload as a memoryview)."""
        at = rank * self._block
        nbytes = _HEAD.unpack_from(every, at)[6]
        start = at + _HEAD.size
        return nbytes, memoryview(every)[start:start + min(nbytes, self._inline)]

    def allreduce(self, array, op="sum", what="allreduce"):
        """A new array: the element-wise reduction ("sum", "prod", "max" or
        "min") of `array` over all processes. `what` names the operation in
        the errors of a mismatch and of a wait past the deadline; it is part
        of what the processes agree on."""
        if op not in _OPS:
            raise ValueError(f"op must be one of {list(_OPS)}, not {op!r}")
        send = _np.ascontiguousarray(array)
        if self._comm is None:
            return send.copy()
        inline = (op == "sum" and send.nbytes <= self._inline and send.dtype.char in _INLINE_SUM_TYPES
                  and send.dtype.isnative)
        every = self._agree_on(_ALLREDUCE, what, _OPS.index(op), send.size, send.dtype.str,
                               send if inline else None, send.nbytes)
        if inline:
            # Every rank adds the same parts in rank order: the same bits on
            # every rank.
            dtype = send.dtype
            parts = _np.ndarray((self._size, send.size), dtype, every, _HEAD.size,
                                (self._block, dtype.itemsize))
            if self._size == 2:
                out = parts[0] + parts[1]
            else:
                out = _np.add.reduce(parts, axis=0, dtype=dtype)
            return out.reshape(send.shape)
        MPI = _load_mpi()
        mpi_op = {"sum": MPI.SUM, "prod": MPI.PROD, "max": MPI.MAX, "min": MPI.MIN}[op]
        out = _np.empty_like(send)
        self._wait(self._comm.Iallreduce(send, out, op=mpi_op), what)
        return out

    def _allgather_bytes(self, kind, data, what):
        """Every rank's bytes `data`, in rank order (memoryviews)."""
        size = len(data)
        every = self._agree_on(kind, what, payload=data if size <= self._inline else None, nbytes=size)
        sent = [self._sent(every, rank) for rank in range(self._size)]
        counts = [n for n, _ in sent]
        if max(counts) <= self._inline:
            return [part for _, part in sent]
        displs = [0] * len(counts)
        for i in range(1, len(counts)):
            displs[i] = displs[i - 1] + counts[i - 1]
        out = _np.empty(sum(counts), _np.uint8)
        self._wait(self._comm.Iallgatherv(_np.frombuffer(data, _np.uint8),
                                          [out, (counts, displs)]), what)
        view = memoryview(out)
        return [view[d:d + c] for d, c in zip(displs, counts)]

    def _allgather_objects(self, kind, obj, what):
        if self._comm is None:
            return [obj]
        data = _pickle.dumps(obj, protocol=_pickle.HIGHEST_PROTOCOL)
        return [_pickle.loads(part) for part in self._allgather_bytes(kind, data, what)]

    def allgather(self, obj, what="allgather"):
        """A list of every process's `obj` (picklable), in rank order."""
        return self._allgather_objects(_ALLGATHER, obj, what)

    def allgather_rows(self, array, what="allgather_rows"):
        """A new array on every process: the rows (first axis) of each
        process's `array`, in rank order. Row counts may differ between
        processes; the other axes and the dtype must agree."""
        send = _np.ascontiguousarray(array)
        if send.ndim == 0:
            raise ValueError("allgather_rows needs an array with at least one axis")
        if self._comm is None:
            return send.copy()
        tail = send.shape[1:]
        metas = self._allgather_objects(_ALLGATHER_ROWS, (send.shape[0], tail, send.dtype.str),
                                        what)
        for rank, (_, other_tail, other_dtype) in enumerate(metas):
            if other_tail != tail or other_dtype != send.dtype.str:
                raise ValueError(
                    f"allgather_rows: rank {rank} has rows of shape {other_tail} and dtype "
                    f"{other_dtype}, rank {self._rank} {tail} and {send.dtype.str}")
        row = int(_np.prod(tail, dtype=_np.int64))
        counts = [m[0] * row for m in metas]
        displs = [0] * len(counts)
        for i in range(1, len(counts)):
            displs[i] = displs[i - 1] + counts[i - 1]
        out = _np.empty((sum(m[0] for m in metas),) + tuple(tail), dtype=send.dtype)
        self._wait(self._comm.Iallgatherv(send, [out, (counts, displs)]), what)
        return out

    def bcast(self, obj, root=0, what="bcast"):
        """`obj` of process `root`, on every process."""
        if self._comm is None:
            return obj
        root = int(root)
        if not 0 <= root < self._size:
            raise ValueError(f"root must be a rank of the {self._size} processes, not {root}")
        if self._rank == root:
            data = _pickle.dumps(obj, protocol=_pickle.HIGHEST_PROTOCOL)
            every = self._agree_on(_BCAST, what, root,
                                   payload=data if len(data) <= self._inline else None, nbytes=len(data))
        else:
            every = self._agree_on(_BCAST, what, root)
        if self._rank == root:
            if len(data) > self._inline:
                self._wait(self._comm.Ibcast(_np.frombuffer(data, _np.uint8), root=root), what)
            return obj
        nbytes, part = self._sent(every, root)
        if nbytes <= self._inline:
            return _pickle.loads(part)
        data = _np.empty(nbytes, _np.uint8)
        self._wait(self._comm.Ibcast(data, root=root), what)
        return _pickle.loads(data.tobytes())

    def barrier(self, what="barrier"):
        """Wait until every process is here: the agreement itself, which no
        process completes before all have sent their descriptor."""
        if self._comm is not None:
            self._agree_on(_BARRIER, what)

    def agree(self, values, what):
        """Check that every process holds the same `values` (a dict of
        picklable, comparable items). When they differ, raise on every
        process the same ValueError, naming the first key (in the dict's
        order) and the lowest rank that differ from rank 0, with both
        values."""
        every = self._allgather_objects(_AGREE, list(values.items()), what)
        first = dict(every[0])
        for rank, items in enumerate(every[1:], 1):
            other = dict(items)
            for key in list(first) + [k for k in other if k not in first]:
                if key not in first or key not in other or other[key] != first[key]:
                    raise ValueError(
                        f"{what}: {key} is {other.get(key, 'missing')} on rank {rank} but "
                        f"{first.get(key, 'missing')} on rank 0; every process must build the same")


__all__ = ["get_rank", "get_size", "get_world_size", "CommController", "mpi_timeout",
           "wait_requests"]
