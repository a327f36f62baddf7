"""Processes of a distributed job: rank and size queries, and `CommController`,
a small communicator front over mpi4py.

MPI starts on first use, never at import: importing the package in a plain
process costs nothing. Without mpi4py a process is rank 0 of 1, but only when
no MPI launcher started it; a process that a launcher started and that cannot
reach MPI refuses to guess its rank (every rank would believe it is rank 0 and
each would do the whole job).
"""

import os as _os

import numpy as _np

# Variables a launcher sets in every process it starts: MPICH's hydra and
# other PMI launchers, Open MPI's mpirun, PMIx launchers.
_LAUNCHER_VARIABLES = ("PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_RANK")
# The ones among them that carry the job's size.
_SIZE_VARIABLES = ("PMI_SIZE", "OMPI_COMM_WORLD_SIZE")

_MPI = None          # the mpi4py.MPI module once loaded, False without mpi4py
_WORLD = None        # (rank, size) once known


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
    return _WORLD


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


class CommController:
    """Collective operations over a communicator: the job's world by default,
    or the mpi4py communicator given. In a process without MPI the
    operations act on this process alone.

    Arrays go through the buffer interface (no pickling); `bcast` takes any
    picklable object.
    """

    def __init__(self, comm=None):
        if comm is None:
            _world()  # the launcher checks, and MPI's start
            MPI = _load_mpi()
            comm = MPI.COMM_WORLD if MPI is not None else None
        self._comm = comm
        if comm is None:
            self._rank, self._size = 0, 1
        else:
            self._rank, self._size = comm.Get_rank(), comm.Get_size()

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

    def allreduce(self, array, op="sum"):
        """A new array: the element-wise reduction ("sum", "prod", "max" or
        "min") of `array` over all processes."""
        if op not in _OPS:
            raise ValueError(f"op must be one of {list(_OPS)}, not {op!r}")
        send = _np.ascontiguousarray(array)
        if self._comm is None:
            return send.copy()
        MPI = _load_mpi()
        mpi_op = {"sum": MPI.SUM, "prod": MPI.PROD, "max": MPI.MAX, "min": MPI.MIN}[op]
        out = _np.empty_like(send)
        self._comm.Allreduce(send, out, op=mpi_op)
        return out

    def allgather_rows(self, array):
        """A new array on every process: the rows (first axis) of each
        process's `array`, in rank order. Row counts may differ between
        processes; the other axes and the dtype must agree."""
        send = _np.ascontiguousarray(array)
        if send.ndim == 0:
            raise ValueError("allgather_rows needs an array with at least one axis")
        if self._comm is None:
            return send.copy()
        tail = send.shape[1:]
        metas = self._comm.allgather((send.shape[0], tail, send.dtype.str))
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
        self._comm.Allgatherv(send, [out, (counts, displs)])
        return out

    def bcast(self, obj, root=0):
        """`obj` of process `root`, on every process."""
        if self._comm is None:
            return obj
        return self._comm.bcast(obj, root=root)

    def barrier(self):
        if self._comm is not None:
            self._comm.Barrier()


__all__ = ["get_rank", "get_size", "get_world_size", "CommController"]
