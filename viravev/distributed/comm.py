"""`CommController`: the collectives themselves (allreduce, allgather,
allgather_rows, bcast, barrier, agree), each opened by the agreement.

Uses the world, the agreement, the reductions and the tensors' conversions;
nothing imports it but the package's front.
"""

import operator as _operator
import pickle as _pickle

import numpy as _np

from .agreement import (_AGREE, _ALLGATHER, _ALLGATHER_ROWS, _ALLREDUCE, _BARRIER, _BCAST, _HEAD,
                        _OPS, _REFUSAL_TYPES, _Agreement, _inline_bytes, _rows_problem)
from .reductions import (_EXTREMES, _KEY_TYPES, _REAL_CHARS, _fold_parts, _fresh, _from_keys,
                         _mpi_reduction, _numpy_nans, _refusal, _to_keys)
from .tensors import _dumps, _unwrap, _wrap
from .world import _load_mpi, _world


def _root_rank(root, size):
    """`root` as a rank of `size` processes. Only integers name a rank: a
    float, a text or a bool (`root=rank == 0` is a different root on every
    rank) is TypeError, never rounded or parsed."""
    if isinstance(root, (bool, _np.bool_)) or not isinstance(root, (int, _np.integer)):
        shown = repr(root) if isinstance(root, str) else str(root)
        raise TypeError(f"root must be an int (a rank), not {type(root).__name__} {shown}")
    root = _operator.index(root)
    if not 0 <= root < size:
        raise ValueError(f"root must be a rank of the {size} processes, not {root}")
    return root


class CommController(_Agreement):
    """Collective operations over a communicator: the job's world by default,
    or the mpi4py communicator given. In a process without MPI the
    operations act on this process alone.

    Arrays go through the buffer interface (no pickling); `bcast` takes any
    picklable object. Every operation first agrees with the other processes
    on what is being done (its kind, its label `what`, for `allreduce` the
    op, dtype and length, for `bcast` the root): processes that are not in
    the same collective all raise the same RuntimeError, naming both sides,
    before any data moves.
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

    def allreduce(self, array, op="sum", what="allreduce"):
        """The element-wise reduction ("sum", "prod", "max" or "min") of
        `array` over all processes, the same bits on every process, as the
        kind that came in: an array (anything numpy takes as one) gives a
        new array, a `VUzedud` a new `VUzedud` (outside any graph), a core
        tensor a new core tensor of its dtype (bfloat16 reduces in float32,
        rounded once), a scalar a numpy scalar; a 0-d input gives a 0-d
        result. A NaN anywhere makes the max and the min NaN, as numpy's
        `maximum` and `minimum` do; every NaN of a result is numpy's NaN of
        the dtype (in each part of a complex number). bool arrays reduce to
        bool: sum and max are a logical or, prod and min a logical and.
        float16 reduces in float16. What cannot be reduced (max or min of
        complex numbers, arrays of objects or text) is TypeError. `what`
        names the operation in the errors of a mismatch and of a wait past
        the deadline; it is part of what the processes agree on."""
        try:
            send, how = _unwrap(array)
        except Exception as e:
            self._refuse(_ALLREDUCE, what, e)
        return _wrap(self._allreduce(send, op, what, 0), how)

    def _allreduce(self, array, op, what, forward):
        """`allreduce` of an array, carrying `forward` (what identifies the
        forward passes whose gradient this reduces, 0 for none) in what the
        processes agree on."""
        try:
            if op not in _OPS:
                raise ValueError(f"op must be one of {list(_OPS)}, not {op!r}")
            send = _np.asarray(array)
            if not send.flags.c_contiguous:
                send = send.copy()  # (ascontiguousarray would give a 0-d array an axis)
            if not send.dtype.isnative:
                send = send.astype(send.dtype.newbyteorder("="))
        except Exception as e:
            self._refuse(_ALLREDUCE, what, e, forward)
        refusal = None if send.dtype.char in _REAL_CHARS else _refusal(send.dtype, op)
        if self._comm is None:
            if refusal is not None:
                raise TypeError(refusal)
            return self._alone(send)
        inline = refusal is None and send.nbytes <= self._inline
        every = self._agree_on(_ALLREDUCE, what, _OPS.index(op), send.size, send.dtype.str,
                               send if inline else None, send.nbytes, forward)
        # after the agreement: every process refuses alike, nothing pending
        if refusal is not None:
            raise TypeError(refusal)
        if self._size == 1:
            return self._alone(send)
        if inline:
            # Every rank folds the same parts in rank order: the same bits on
            # every rank.
            dtype = send.dtype
            parts = _np.ndarray((self._size, send.size), dtype, every, _HEAD.size,
                                (self._block, dtype.itemsize))
            return _fold_parts(parts, op).reshape(send.shape)
        MPI = _load_mpi()
        if op in _EXTREMES and send.dtype.char in _KEY_TYPES:
            keys = _to_keys(send, op)
            self._wait(self._comm.Iallreduce(MPI.IN_PLACE, keys,
                                             op=MPI.MAX if op == "max" else MPI.MIN), what)
            return _from_keys(keys, send.dtype, op)
        buffer, mpi_op = _mpi_reduction(MPI, send, op)
        out = _fresh(send.shape, send.dtype)
        receive = [out.view(_np.uint16), buffer[1]] if out.dtype.char == "e" else (
            [out, buffer[1]] if isinstance(buffer, list) else out)
        self._wait(self._comm.Iallreduce(buffer, receive, op=mpi_op), what)
        # MPI's own sums and products keep whichever NaN came first
        return _numpy_nans(out)

    @staticmethod
    def _alone(send):
        """The reduction over one process: a copy, with numpy's NaNs."""
        out = _fresh(send.shape, send.dtype)
        _np.copyto(out, send)
        return _numpy_nans(out)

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
        try:
            data = _dumps(obj)
        except Exception as e:
            self._refuse(kind, what, e)
        return [_pickle.loads(part) for part in self._allgather_bytes(kind, data, what)]

    def allgather(self, obj, what="allgather"):
        """A list of every process's `obj` (picklable), in rank order."""
        return self._allgather_objects(_ALLGATHER, obj, what)

    def allgather_rows(self, array, what="allgather_rows"):
        """Every process's rows (first axis) of `array`, in rank order, on
        every process, as the kind that came in (an array, a `VUzedud`, a
        core tensor; see `allreduce`). Row counts may differ between
        processes; the other axes and the dtype must agree (ValueError, the
        same text on every process). bool, integer, floating-point (float16
        and long double included) and complex arrays gather, in either byte
        order (the result's is the machine's own); anything else (text,
        objects, records, dates) is TypeError naming the dtype, on every
        process."""
        try:
            values, how = _unwrap(array)
            send = _np.asarray(values)
            if not send.flags.c_contiguous:
                send = send.copy()
            if not send.dtype.isnative:
                send = send.astype(send.dtype.newbyteorder("="))
        except Exception as e:
            self._refuse(_ALLGATHER_ROWS, what, e)
        mine = (send.shape[0] if send.ndim else -1, send.shape[1:], send.dtype.str, send.dtype.name)
        if self._comm is None:
            metas = [mine]
        else:
            metas = self._allgather_objects(_ALLGATHER_ROWS, mine, what)
        # Every process decides from the same descriptions: the same error
        # on every process, or none.
        problem = _rows_problem(metas)
        if problem is not None:
            raise problem
        out = _fresh((sum(m[0] for m in metas),) + tuple(send.shape[1:]), send.dtype)
        if self._comm is None or self._size == 1:
            _np.copyto(out, send)
            return _wrap(out, how)
        # as bytes: MPI knows neither float16 nor long double everywhere
        row = send.dtype.itemsize * int(_np.prod(send.shape[1:], dtype=_np.int64))
        counts = [m[0] * row for m in metas]
        displs = [0] * len(counts)
        for i in range(1, len(counts)):
            displs[i] = displs[i - 1] + counts[i - 1]
        self._wait(self._comm.Iallgatherv(send.reshape(-1).view(_np.uint8),
                                          [out.reshape(-1).view(_np.uint8), (counts, displs)]),
                   what)
        return _wrap(out, how)

    def bcast(self, obj, root=0, what="bcast"):
        """`obj` of process `root` (an int or a numpy integer), on every
        process: the root's object itself on the root, a copy by pickle on
        the others. The package's tensors, also inside other objects, come
        as themselves; a `VUzedud` that is part of a graph (a loss) comes
        as a `VUzedud` of its values, outside any graph."""
        try:
            root = _root_rank(root, self._size)
        except Exception as e:
            self._refuse(_BCAST, what, e)
        if self._comm is None:
            return obj
        if self._rank == root:
            try:
                data = _dumps(obj)
            except Exception as e:
                kind = type(e) if type(e) in _REFUSAL_TYPES else RuntimeError
                error = kind(f"bcast from rank {root}: the object does not pickle: {e}")
                error.__cause__ = e
                self._agree_on(_BCAST, what, root, refusal=error)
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
