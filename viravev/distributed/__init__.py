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
  what it is (kind, label, op or root, dtype, length, and for a gradient's
  reduction the forward passes it went through and their batches):
  processes in different collectives all raise the same RuntimeError naming
  both sides, before any data moves, instead of MPI pairing them by their
  order. A process whose arguments a collective refuses takes part in that
  agreement all the same, and every process raises its error.
"""

import functools as _functools
import hashlib as _hashlib
import io as _io
import json as _json
import math as _math
import operator as _operator
import os as _os
import pickle as _pickle
import struct as _struct
import sys as _sys
import threading as _threading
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
#   magic, kind, argument (op or root), length, hash of the label, dtype,
#   a digest of the forward passes a gradient's reduction belongs to (0 for
#   anything else) -- the part every rank must share, compared bytewise;
#   the bytes this rank sends, the label's length, flags (this rank refuses
#   the call: its error rides as the payload) and the label's first 80
#   bytes (for the error) -- per rank;
#   a payload of up to 128 bytes to 1 KiB (_inline_bytes).
#
# Small payloads ride inside the descriptor, so a small allreduce, allgather
# or bcast (a metric, a gradient of a small circuit, the checks at
# construction) is still one round trip. A rank whose arguments are wrong
# (an op that is none, a root that is no rank, an object that does not
# pickle) still takes part in the exchange, flagged: every rank then raises
# its error at once, instead of the others waiting for a collective that
# rank never starts.
_MAGIC = 0x5652564B_434F4C4C
_HEAD = _struct.Struct("<QiiqQ16sqqii80s")
_MATCHED = 56      # magic .. forward
_FLAGS_AT = 68
_FLAGS = _struct.Struct("<i")
_REFUSED = 1       # flag: this rank refuses the call; its error is the payload
_LABEL_TEXT = 80   # bytes of the label a descriptor carries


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
# dtypes whose sums numpy adds as MPI does (one rounding per addition,
# wrap-around for integers): their inline sums keep the plain addition.
_PLAIN_SUM_TYPES = frozenset("bBhHiIlLqQfdFD")

# The errors a refusing rank's descriptor can carry, by their index: every
# rank raises the same type; any other type comes as RuntimeError.
_REFUSAL_TYPES = (RuntimeError, ValueError, TypeError, AttributeError, _pickle.PicklingError,
                  OverflowError, KeyError, IndexError, RecursionError, NotImplementedError)
_REFUSAL_TYPE = _struct.Struct("<H")


def _refusal_payload(error, room):
    """`error` (an exception) as a descriptor's payload of at most `room`
    bytes: its type's index and its text, cut (with "...") to fit."""
    index = next((i for i, t in enumerate(_REFUSAL_TYPES) if type(error) is t), 0)
    text = str(error.args[0]) if type(error) is KeyError and error.args else str(error)
    data = text.encode("utf-8", "replace")
    room -= _REFUSAL_TYPE.size
    if len(data) > room:
        data = data[:room - 3] + b"..."
    return _REFUSAL_TYPE.pack(index) + data


# -- what allreduce can reduce -------------------------------------------------
#
# Every rank must end with the same value. Inside the descriptor every rank
# folds the same parts in rank order, so any deterministic function gives the
# same bits everywhere. Above it MPI reduces in an order that differs from
# rank to rank, and its MAX and MIN compare with `>`: a NaN on one rank came
# out as NaN on some ranks and as the other ranks' maximum on the rest. So
# the floating-point max and min (and everything float16, which MPI does not
# know) reduce with a function of ours in which the order of the operands
# cannot show: NaN wins and is one NaN (numpy's NaN of the dtype), +0 is
# above -0, otherwise numpy's maximum or minimum. bool reduces as torch
# reduces it: sum and max are a logical or, prod and min a logical and.
_INTEGER_CHARS = frozenset("bBhHiIlLqQ")
_FLOAT_CHARS = frozenset("efdg")
_COMPLEX_CHARS = frozenset("FDG")
_REAL_CHARS = _INTEGER_CHARS | _FLOAT_CHARS   # every op reduces them


def _refusal(dtype, op):
    """Why `op` cannot reduce arrays of `dtype`, or None when it can."""
    char = dtype.char
    if char == "?" or char in _INTEGER_CHARS or char in _FLOAT_CHARS:
        return None
    if char in _COMPLEX_CHARS:
        if op in ("sum", "prod"):
            return None
        return (f"allreduce cannot reduce {dtype.name} with op {op!r}: complex numbers have no "
                f"order (sum and prod reduce them)")
    return (f"allreduce cannot reduce {dtype.name} (dtype {dtype.str!r}) with op {op!r}: it "
            f"reduces bool, integer, floating-point and complex arrays")


def _settle(out, parts, op):
    """Make `out`, numpy's max or min (`op`) of the rows of `parts`,
    independent of their order: a NaN anywhere gives numpy's NaN of the
    dtype, and of zeros +0 is the larger. Only zeros and NaNs can differ:
    two reductions tell whether there are any (the minimum is NaN when any
    element is)."""
    if not out.size:
        return out
    # quiet about signalling NaNs, as numpy's maximum and minimum are (the
    # truth test of one raises "invalid")
    with _np.errstate(invalid="ignore"):
        return _settled(out, parts, op)


def _settled(out, parts, op):
    if out.all():
        least = out.min()
        if least == least:
            return out
    zeros = (out == 0).nonzero()[0]
    if zeros.size:
        # Where the result is a zero, the other parts are below it (max) or
        # above it (min), so their signs fall in with the rule: -0 when every
        # part's sign is set (max), when any is (min).
        signs = _np.signbit(parts[:, zeros])
        negative = signs.all(axis=0) if op == "max" else signs.any(axis=0)
        out[zeros] = _np.where(negative, -0.0, 0.0)
    nan = out != out
    if nan.any():
        out[nan] = _np.nan
    return out


def _numpy_nans(out):
    """`out` with numpy's NaN of its dtype in place of every NaN (in each
    NaN part of a complex number): which NaN a sum or product gives depends
    on the order of its operands (x86 gives the NaN of an invalid operation,
    inf - inf, a sign bit that numpy's NaN lacks, and keeps the first
    operand's NaN of two), and MPI adds in an order that differs between
    ranks. One pass to find out whether there are any: the minimum is NaN
    when any element is."""
    kind = out.dtype.kind
    if kind == "c":
        flat = out.reshape(-1).view(out.dtype.char.lower())
    elif kind == "f":
        flat = out.reshape(-1)
    else:
        return out
    if flat.size:
        least = flat.min()
        if least != least:
            flat[flat != flat] = _np.nan
    return out


# Large results come from blocks the module keeps. From numpy's allocator
# each call's result was mapped afresh and every page of it faulted in on
# first touch, which cost more than the reduction itself (1e5 float64 summed
# on 2 ranks: 550-600 us of 800-950 us); the core's block cache
# (docs/devices.md) keeps the pages but hands them out zeroed, another pass
# over the result (about 40 us of the 1e5 float64). A kept block is handed
# out again only when nothing else refers to it: a result still held, a
# view of it, a buffer taken from it all keep a reference to the block (the
# base every numpy view of it shares), so a result never changes under a
# later call and two results held at once never share memory.
_KEPT_FROM = 1 << 16          # smaller results: numpy's own allocator
_KEPT_BLOCK = 32 << 20        # larger ones too (a fresh mapping is cheap beside them)
_KEPT_TOTAL = 64 << 20        # the most the kept blocks hold in all
_KEPT_REFERENCES = 3          # the list's, `take`'s and getrefcount's own


class _KeptBlocks:
    __slots__ = ("blocks", "total", "lock")

    def __init__(self):
        self.blocks = []      # uint8 arrays, the most recently used last
        self.total = 0
        self.lock = _threading.Lock()

    def take(self, nbytes):
        """A block of at least `nbytes` (wasting at most a quarter of it)
        that nothing else refers to, or a new one kept for later."""
        most = nbytes + nbytes // 4
        with self.lock:
            blocks = self.blocks
            for i in range(len(blocks)):
                block = blocks[i]
                if nbytes <= block.size <= most and _sys.getrefcount(block) == _KEPT_REFERENCES:
                    del blocks[i]
                    blocks.append(block)
                    return block
            block = _np.empty(nbytes, _np.uint8)
            blocks.append(block)
            self.total += nbytes
            # the oldest go first; one that a result still holds stays that
            # result's until it is dropped
            while self.total > _KEPT_TOTAL and len(blocks) > 1:
                self.total -= blocks.pop(0).size
            return block


_KEPT = _KeptBlocks()


def _fresh(shape, dtype):
    """A new, uninitialised C-contiguous array of `shape` and `dtype` that no
    other live array shares memory with."""
    if not isinstance(dtype, _np.dtype):
        dtype = _np.dtype(dtype)
    nbytes = dtype.itemsize * _math.prod(shape)
    if not _KEPT_FROM <= nbytes <= _KEPT_BLOCK:
        return _np.empty(shape, dtype)
    out = _KEPT.take(nbytes)[:nbytes].view(dtype)
    return out if len(shape) == 1 else out.reshape(shape)


# -- the package's tensors in the collectives ----------------------------------
#
# allreduce, allgather_rows and bcast take the package's tensors as torch's
# collectives take torch's: the values travel, and the result is of the kind
# that came in (a VUzedud outside any graph, a core tensor of the same dtype).
_BFLOAT16 = 10   # the core's dtype code: no numpy dtype, it travels as float32
_FLOAT32 = 6


def _tensor_kind(obj):
    """"vuzedud" or "core" for the package's tensors, else None. Only
    modules already imported are asked: an object of a module that was
    never imported cannot be here."""
    tensor = _sys.modules.get("viravev.tensor")
    if tensor is not None and isinstance(obj, tensor.VUzedud):
        return "vuzedud"
    core = _sys.modules.get("viravev._core")
    if core is not None and isinstance(obj, core.Tensor):
        return "core"
    return None


def _unwrap(obj):
    """(numpy array of `obj`'s values, how to give a result back as `obj`'s
    kind: None for an array, "scalar", or the tensor's (kind, core tensor))."""
    if type(obj) is _np.ndarray:
        return obj, None
    kind = _tensor_kind(obj)
    if kind is not None:
        core = obj.data if kind == "vuzedud" else obj
        if int(core.dtype) == _BFLOAT16:
            values = _np.asarray(core.toDtype(_FLOAT32))
        else:
            values = _np.asarray(core)
        return values, (kind, core)
    if isinstance(obj, (_np.generic, int, float, complex)):
        return _np.asarray(obj), "scalar"
    return _np.asarray(obj), None


def _wrap(out, how):
    """The result array `out` as the kind `how` (from `_unwrap`) names."""
    if how is None:
        return out
    if how == "scalar":
        return out[()]
    kind, core = how
    dtype = core.dtype
    code = int(dtype)
    if not out.flags.c_contiguous:
        out = out.copy()  # (ascontiguousarray would give a 0-d array an axis)
    result = type(core)(out, core.device,
                        _FLOAT32 if code == _BFLOAT16 else dtype)
    if code == _BFLOAT16:
        result = result.toDtype(_BFLOAT16)
    if kind == "core":
        return result
    return _sys.modules["viravev.tensor"].VUzedud(data=result)


_EXTREMES = {"max": _np.maximum, "min": _np.minimum}
_BOOL_FOLDS = {"sum": _np.logical_or, "max": _np.logical_or,
               "prod": _np.logical_and, "min": _np.logical_and}


def _fold_parts(parts, op):
    """The reduction of the rows of `parts` (one per rank, rank order) by
    `op`: the same bits on every rank that folds the same rows."""
    dtype = parts.dtype
    if dtype.char in _PLAIN_SUM_TYPES and op == "sum":
        # quiet, as MPI's own sums are
        with _np.errstate(over="ignore", invalid="ignore"):
            if len(parts) == 2:
                return _numpy_nans(parts[0] + parts[1])
            return _numpy_nans(_np.add.reduce(parts, axis=0, dtype=dtype))
    if dtype.char == "?":
        return _BOOL_FOLDS[op].reduce(parts, axis=0)
    if dtype.char in _INTEGER_CHARS:
        ufunc = {"sum": _np.add, "prod": _np.multiply, "max": _np.maximum, "min": _np.minimum}[op]
        return ufunc.reduce(parts, axis=0, dtype=dtype)
    if op in _EXTREMES:
        extreme = _EXTREMES[op]
        out = extreme(parts[0], parts[1]) if len(parts) > 1 else parts[0].copy()
        for part in parts[2:]:
            extreme(out, part, out=out)
        return _settle(out, parts, op)
    ufunc = _np.add if op == "sum" else _np.multiply
    out = parts[0].copy()
    # in rank order, one rounding per step (float16 as torch adds it); quiet,
    # as MPI's own sums and products are about overflow
    with _np.errstate(over="ignore", invalid="ignore"):
        for part in parts[1:]:
            ufunc(out, part, out=out)
    return _numpy_nans(out)


# float16, float32 and float64 as integers in IEEE's total order (-NaN <
# -inf < ... < -0 < +0 < ... < +inf < +NaN): MPI's own integer MAX and MIN
# then reduce them exactly and in any order, without calling back into
# Python (a function of ours, called by MPI, took a max of 1e5 float64 from
# 0.6 to 1.1 ms on 2 ranks). Every NaN becomes the largest integer for max,
# the smallest for min, so that it wins, and comes back as numpy's NaN.
_KEY_TYPES = {"e": _np.int16, "f": _np.int32, "d": _np.int64}


def _to_keys(send, op):
    """A new integer array: the keys of the floats of `send`. The
    allreduce reduces into it, in place: a large array of our own costs
    more in first touches of its memory than the reduction itself."""
    itype = _KEY_TYPES[send.dtype.char]
    top = _np.iinfo(itype).max
    keys = _fresh(send.shape, itype)
    _np.copyto(keys, send.view(itype))
    # a negative float's other bits count the wrong way: flip them (x ^ top
    # is top - x for a negative x, wrapping around)
    _np.subtract(top, keys, out=keys, where=keys < 0)
    # the places of NaNs only where there are any: the minimum is NaN when
    # any element is (one pass, no mask)
    least = send.min() if send.size else 0
    if least != least:
        keys[send != send] = top if op == "max" else _np.iinfo(itype).min
    return keys


def _from_keys(keys, dtype, op):
    """The floats of `keys`, in place (the flip is its own inverse)."""
    info = _np.iinfo(keys.dtype)
    # a NaN's key wins: it is there when the extreme of the keys is it
    nan_key = info.max if op == "max" else info.min
    nan = None
    if keys.size and (keys.max() if op == "max" else keys.min()) == nan_key:
        nan = keys == nan_key
    _np.subtract(info.max, keys, out=keys, where=keys < 0)
    out = keys.view(dtype)
    if nan is not None:
        out[nan] = _np.nan
    return out


_USER_OPS = {}


def _mpi_reduction(MPI, send, op):
    """(buffer argument, MPI op) for an allreduce of `send` above the
    descriptor's payload."""
    char = send.dtype.char
    if char == "?":
        return [send, MPI.C_BOOL], (MPI.LOR if op in ("sum", "max") else MPI.LAND)
    if char == "e" or (char in _FLOAT_CHARS and op in ("max", "min")):
        key = (char, op)
        mpi_op = _USER_OPS.get(key)
        if mpi_op is None:
            mpi_op = _USER_OPS[key] = MPI.Op.Create(_user_function(send.dtype, op), commute=True)
        datatype = {"e": MPI.UINT16_T, "f": MPI.FLOAT, "d": MPI.DOUBLE, "g": MPI.LONG_DOUBLE}[char]
        # MPI knows no float16: its bits travel as 16-bit integers
        return [send.view(_np.uint16) if char == "e" else send, datatype], mpi_op
    return send, {"sum": MPI.SUM, "prod": MPI.PROD, "max": MPI.MAX, "min": MPI.MIN}[op]


def _user_function(dtype, op):
    """MPI's user function for `op` over arrays of `dtype`: inoutbuf = in op
    inoutbuf, the same bits whichever operand comes first."""
    if op in _EXTREMES:
        extreme = _EXTREMES[op]

        both = _np.logical_and if op == "max" else _np.logical_or

        def reduce_into(inbuf, inoutbuf, datatype):
            a = _np.frombuffer(inbuf, dtype)
            b = _np.frombuffer(inoutbuf, dtype)
            if not a.size:
                return
            # Where one operand is a zero and the other is not, numpy's
            # result is the rule's. Which operand of two zeros it returns
            # differs between its loops: those places get the rule's zero.
            ties = None
            with _np.errstate(invalid="ignore"):  # a signalling NaN's truth test
                nonzero = a.all() or b.all()
            if not nonzero:
                ties = _np.flatnonzero((a == 0) & (b == 0))
                zeros = _np.where(both(_np.signbit(a[ties]), _np.signbit(b[ties])), -0.0, 0.0)
            extreme(a, b, out=b)
            if ties is not None and ties.size:
                b[ties] = zeros
            least = b.min()
            if least != least:
                b[b != b] = _np.nan

        return reduce_into
    ufunc = _np.add if op == "sum" else _np.multiply

    def reduce_into(inbuf, inoutbuf, datatype):
        a = _np.frombuffer(inbuf, dtype)
        b = _np.frombuffer(inoutbuf, dtype)
        with _np.errstate(over="ignore", invalid="ignore"):
            ufunc(a, b, out=b)
        # the sum or product of two NaNs is the first one: the ranks would
        # get different NaNs
        nan = b != b
        if nan.any():
            b[nan] = _np.nan

    return reduce_into


@_functools.lru_cache(maxsize=1024)
def _header(kind, what, arg, count, dtype, nbytes):
    """One rank's descriptor without its payload, and with forward pass 0.
    The label's hash is what the ranks compare; its text (cut to what a
    descriptor holds) is only named in errors."""
    data = str(what).encode("utf-8", "replace")
    digest = int.from_bytes(_hashlib.blake2b(data, digest_size=8).digest(), "little")
    return _HEAD.pack(_MAGIC, kind, arg, count, digest, dtype.encode("ascii"), 0, nbytes,
                      len(data), 0, data[:_LABEL_TEXT])


# where a descriptor holds the forward passes' digest: written into the
# cached header's copy, so the cache keeps one entry per label however many
# passes there are
_FORWARD = _struct.Struct("<q")
_FORWARD_AT = 48


class _ForwardPasses:
    """What one reverse pass reached of the data-parallel layers, as the
    reductions of their parameters' gradients carry it: `entries`, one
    (layer's number, the pass's number among that layer's forward passes,
    rows of its whole batch, digest of the batch) per forward pass the
    reverse pass went through, by layer and number; `vqcs`, one (VQC's
    number, numbers of its parameters reached) per VQC whose parameters the
    reverse pass reached, in the order built; `texts`, what names a layer
    ("layer N") or a VQC ("VQC N": its text and its parameters' names) in
    an error. The ranks compare a 64-bit digest of it (`digest`, never 0)
    with the rest of the reduction's descriptor; only when they differ do
    they exchange the rest, for the error. Within one layer the digest takes
    the passes' numbers and their batches each as a set: the order in which
    one loss ran a layer's forward passes does not change the gradient."""
    __slots__ = ("entries", "vqcs", "texts", "digest")

    def __init__(self, entries, vqcs=((1, (0,)),), texts=None):
        self.entries = tuple((int(l), int(n), int(r), int(d)) for l, n, r, d in entries)
        self.vqcs = tuple((int(k), tuple(int(i) for i in idx)) for k, idx in vqcs)
        self.texts = texts or {}
        data = repr((self.vqcs, _canonical(self.entries))).encode()
        digest = int.from_bytes(_hashlib.blake2b(data, digest_size=8, person=b"forwards").digest(),
                                "little", signed=True)
        self.digest = digest or 1

    def shown(self):
        """What the error's exchange carries of it: the first entries, their
        count, the VQCs and the texts of what those name (JSON)."""
        entries = self.entries[:_ENTRIES_SHOWN]
        layers = {l for l, _, _, _ in entries}
        texts = {}
        for (kind, n), text in self.texts.items():
            if kind == "VQC" or n in layers:
                texts[f"{kind} {n}"] = text
        return {"entries": entries, "count": len(self.entries), "vqcs": self.vqcs, "texts": texts}


# Entries the error's exchange carries per rank (a reverse pass through more
# forward passes shows the first ones and the count).
_ENTRIES_SHOWN = 64
_NOTHING = {"entries": (), "count": 0, "vqcs": (), "texts": {}}


def _canonical(entries):
    """Per layer (in order): its passes' numbers and their batches, each
    sorted."""
    layers = {}
    for layer, number, rows, digest in entries:
        numbers, batches = layers.setdefault(layer, ([], []))
        numbers.append(number)
        batches.append((rows, digest))
    return tuple((layer, tuple(sorted(n)), tuple(sorted(b))) for layer, (n, b) in sorted(layers.items()))


def _forward_digest(forward):
    """The descriptor's field for `forward`: a `_ForwardPasses`, or 0 for none."""
    return forward.digest if isinstance(forward, _ForwardPasses) else int(forward)


def _listed(items):
    items = [str(i) for i in items]
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _passes_text(entries, count, digests=False):
    """The forward passes of `entries` ((number, rows, digest), `count` in
    all), for an error: "forward 3 (a batch of 5 rows)", "forwards 3 and 4
    (batches of 5 and 3 rows)", "no forward pass of a layer"."""
    if count == 0:
        return "no forward pass of a layer"
    numbers = _listed(n for n, _, _ in entries)
    more = f", the first {len(entries)} of {count}" if count > len(entries) else ""
    rows = [r for _, r, _ in entries]
    if count == 1:
        text = f"forward {numbers}"
        if rows[0] >= 0:
            text += f" (a batch of {rows[0]} row{'' if rows[0] == 1 else 's'}"
            text += f", digest {entries[0][2]:016x})" if digests else ")"
        return text
    text = f"forwards {numbers}"
    if all(r >= 0 for r in rows):
        text += f" (batches of {_listed(rows)} rows"
        if digests:
            text += f", digests {_listed(f'{d:016x}' for _, _, d in entries)}"
        text += more + ")"
    elif more:
        text += f" ({more[2:]})"
    return text


def _passes_difference(first, other):
    """What differs between two ranks' forward passes of one layer, each
    (entries, count)."""
    (entries0, count0), (entries, count) = first, other
    if count0 != count:
        return f"their reverse passes went through {count0} and {count} forward passes of the layer"
    if sorted(e[0] for e in entries0) != sorted(e[0] for e in entries):
        return ("the forward passes' numbers differ: some ranks ran a forward pass in grad mode, "
                "or a reverse pass, that the others did not")
    if sorted(e[1] for e in entries0) != sorted(e[1] for e in entries):
        return "the forward passes' batches differ in size"
    if sorted(entries0) == sorted(entries) or sorted(e[1:] for e in entries0) == sorted(e[1:] for e in entries):
        return f"they differ past the first {len(entries)} forward passes"
    return "the forward passes' batches hold different values"


def _by_layer(shown):
    """{layer: [(number, rows, digest), ...]} of a rank's shown entries."""
    layers = {}
    for layer, number, rows, digest in shown["entries"]:
        layers.setdefault(layer, []).append((number, rows, digest))
    return layers


def _vqcs_text(vqcs):
    """"VQC 1", "VQCs 1 and 2", "no VQC"."""
    if not vqcs:
        return "no VQC"
    return ("VQC " if len(vqcs) == 1 else "VQCs ") + _listed(sorted(vqcs))


def _named(shown0, shown, key):
    """(text, detail) of "layer N" or "VQC N" as rank 0 or the other rank
    tells it: every rank holds both, so every rank says the same."""
    found = shown0["texts"].get(key) or shown["texts"].get(key)
    return tuple(found) if found else (key, None)


def _passes_error(shown0, shown, rank, described):
    """What rank 0's and rank `rank`'s reductions reached differently
    (`shown0`, `shown`: `_ForwardPasses.shown()` of each, as exchanged), the
    same text on every rank: "rank 0 reduces the gradient of ..., rank r
    of ... (the collective): what differs"."""
    vqcs0, vqcs = dict(shown0["vqcs"]), dict(shown["vqcs"])
    layers0, layers = _by_layer(shown0), _by_layer(shown)
    if vqcs0 == vqcs and len(vqcs0) <= 1 and len(set(layers0) | set(layers)) <= 1:
        # one layer: its forward passes, as the counts tell them
        layer = next(iter(layers0 or layers), None)
        first = (layers0.get(layer, []), shown0["count"])
        theirs = (layers.get(layer, []), shown["count"])
        reason = _passes_difference(first, theirs)
        digests = reason.endswith("different values")
        return (f"{_passes_text(*first, digests)}, rank {rank} of {_passes_text(*theirs, digests)} "
                f"({described}): {reason}")
    # Several layers or VQCs: the first VQC, then the first layer, that differs.
    for k in sorted(set(vqcs0) | set(vqcs)):
        if vqcs0.get(k) == vqcs.get(k):
            continue
        vqc, names = _named(shown0, shown, f"VQC {k}")
        if k in vqcs0 and k in vqcs:
            def params(indices):
                return _listed(repr(names[i]) if names and i < len(names) else f"#{i}"
                               for i in indices)
            return (f"parameters {params(vqcs0[k])} of VQC {k}, rank {rank} of {params(vqcs[k])} "
                    f"({described}): the reverse passes reached different parameters of {vqc}")
        reached, missed = (0, rank) if k in vqcs0 else (rank, 0)
        side = layers0 if k in vqcs0 else layers
        through = [f"{_passes_text(e, len(e))} of layer {l}" for l, e in sorted(side.items())
                   if _named(shown0, shown, f"layer {l}")[1] == k]
        how = _listed(through) if through else "no forward pass of a layer"
        return (f"{_vqcs_text(vqcs0)}, rank {rank} of {_vqcs_text(vqcs)} ({described}): "
                f"rank {reached}'s reverse pass reached {vqc} through {how}, rank {missed}'s "
                f"did not reach it (a layer left out of the loss on some ranks)")
    for layer in sorted(set(layers0) | set(layers)):
        e0, e = layers0.get(layer, []), layers.get(layer, [])
        if _canonical((layer,) + x for x in e0) == _canonical((layer,) + x for x in e):
            continue
        first, theirs = (e0, len(e0)), (e, len(e))
        reason = _passes_difference(first, theirs).replace("of the layer", "of that layer")
        digests = reason.endswith("different values")
        name = _named(shown0, shown, f"layer {layer}")[0]

        def of(side):
            if not side[1]:
                return f"no forward pass of layer {layer}"
            return f"{_passes_text(*side, digests)} of layer {layer}"

        return f"{of(first)}, rank {rank} of {of(theirs)} ({described}): {reason}, at {name}"
    return (f"{shown0['count']} forward passes, rank {rank} of {shown['count']} ({described}): "
            f"they differ past the first {_ENTRIES_SHOWN} forward passes")


def _describe(block, label=None):
    """A collective, as one rank's descriptor tells it:
    "allreduce of 5 float64", "barrier", "bcast from rank 0". `label`
    replaces the label's text the descriptor carries."""
    magic, kind, arg, count, _, dtype, _, _, _, _, text = _HEAD.unpack_from(block)
    if magic != _MAGIC:
        return "a collective that is not the package's"
    name = _KIND_NAMES.get(kind, f"collective #{kind}")
    if label is None:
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


def _first_difference(a, b):
    """The index of the first character where the texts `a` and `b` differ."""
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def _window(text, at, before=24, after=40):
    """The part of `text` around index `at`, with "..." where it is cut."""
    start = max(0, at - before)
    stop = at + after
    return ("..." if start else "") + text[start:stop] + ("..." if stop < len(text) else "")


_GATHERED_KINDS = frozenset("biufc")


def _rows_problem(metas):
    """The error of `allgather_rows` over the ranks' descriptions `metas`
    ((rows, or -1 for a 0-d array; row shape; dtype.str; dtype.name) in rank
    order), the same on every rank, or None."""
    # whether the ranks passed different kinds of rows: then the error names the rank
    differ = len({(m[0] < 0,) + tuple(m[1:]) for m in metas}) > 1

    def where(rank):
        return f" on rank {rank}" if differ else ""

    for rank, (rows, _, _, _) in enumerate(metas):
        if rows < 0:
            return ValueError(f"allgather_rows needs an array with at least one axis, not a 0-d "
                              f"array{where(rank)}")
    for rank, (_, _, code, name) in enumerate(metas):
        if _np.dtype(code).kind not in _GATHERED_KINDS:
            return TypeError(f"allgather_rows cannot gather {name} (dtype {code!r}){where(rank)}: it "
                             f"gathers bool, integer, floating-point and complex arrays")
    _, tail0, code0, _ = metas[0]
    for rank, (_, tail, code, _) in enumerate(metas):
        if tail != tail0 or code != code0:
            return ValueError(f"allgather_rows: the ranks' rows differ: rank 0 has rows of shape "
                              f"{tail0} and dtype {code0}, rank {rank} {tail} and {code}")
    return None


class _TensorPickler(_pickle.Pickler):
    """A pickler that sends a `VUzedud` of a graph as its values (its nodes
    hold the graph's functions, which do not pickle), and a tensor with
    hooks (every parameter of a built data-parallel layer has one) without
    them, as torch pickles a tensor: the hooks stay with the sender's
    tensor."""

    def reducer_override(self, obj):
        tensor = _sys.modules.get("viravev.tensor")
        if tensor is not None and isinstance(obj, tensor.VUzedud):
            if obj.nodes:
                return _detached, (obj.data,)
            if obj._post_accumulate_grad_hooks or obj._hook_function is not None:
                return _without_hooks(obj)
        return NotImplemented


_HOOK_SLOTS = ("_post_accumulate_grad_hooks", "_hook_function")


def _without_hooks(obj):
    """`obj`'s own reduction, with its hooks left out of the state."""
    reduced = list(obj.__reduce_ex__(_pickle.HIGHEST_PROTOCOL))
    state = reduced[2]
    parts = list(state) if isinstance(state, tuple) else [state]
    for i, part in enumerate(parts):
        if isinstance(part, dict) and any(k in part for k in _HOOK_SLOTS):
            part = dict(part)
            for k in _HOOK_SLOTS:
                if k in part:
                    part[k] = None
            parts[i] = part
    reduced[2] = tuple(parts) if isinstance(state, tuple) else parts[0]
    return tuple(reduced)


def _detached(core):
    from ..tensor import VUzedud
    return VUzedud(data=core)


def _dumps(obj):
    if "viravev.tensor" not in _sys.modules:
        return _pickle.dumps(obj, protocol=_pickle.HIGHEST_PROTOCOL)
    stream = _io.BytesIO()
    _TensorPickler(stream, protocol=_pickle.HIGHEST_PROTOCOL).dump(obj)
    return stream.getvalue()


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


class CommController:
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

    def _wait(self, requests, what):
        wait_requests(requests, what, self._rank)

    def _agree_on(self, kind, what, arg=0, count=0, dtype="", payload=None, nbytes=0, forward=0,
                  refusal=None):
        """Exchange this rank's descriptor with every other rank's (within the
        deadline, as `what`) and check that all describe the same collective.
        `payload` (bytes-like, at most `self._inline` bytes) rides along;
        `nbytes` is what this rank will send afterwards; `forward` is what
        identifies the forward passes whose gradient an allreduce reduces
        (a `_ForwardPasses`, 0: none). `refusal`, an exception, marks this
        rank as refusing the call: it still takes part in the exchange, and
        every rank raises the refusing ranks' error. Returns the
        descriptors, one `self._block` bytes of the bytearray per rank in
        rank order."""
        block = self._block
        send = bytearray(block)
        if refusal is not None:
            payload = _refusal_payload(refusal, self._inline)
            nbytes = len(payload)
        send[:_HEAD.size] = _header(kind, what, arg, count, dtype, nbytes)
        if forward:
            _FORWARD.pack_into(send, _FORWARD_AT, _forward_digest(forward))
        if refusal is not None:
            _FLAGS.pack_into(send, _FLAGS_AT, _REFUSED)
        if payload is not None:
            payload = memoryview(payload)
            if payload.nbytes:
                send[_HEAD.size:_HEAD.size + payload.nbytes] = payload.cast("B")
        if self._size == 1:
            if refusal is not None:
                self._raise_refusals(send, refusal)
            return send
        every = bytearray(block * self._size)
        self._wait(self._comm.Iallgather(send, every), what)
        # (the flags' low byte: little-endian)
        for at in range(_FLAGS_AT, block * self._size, block):
            if every[at] & _REFUSED:
                self._raise_refusals(every, refusal)
        first = every[:_MATCHED]
        for rank in range(1, self._size):
            at = rank * block
            if every[at:at + _MATCHED] != first:
                raise RuntimeError(self._mismatch(every, rank, what, forward))
        return every

    def _raise_refusals(self, every, own):
        """Raise, on every rank alike, the error of the lowest rank whose
        descriptor in `every` refuses the call, naming that rank unless
        every rank refused with the same error; chained to this rank's own
        error `own`, if any."""
        found = []
        for rank in range(len(every) // self._block):
            at = rank * self._block
            if not every[at + _FLAGS_AT] & _REFUSED:
                continue
            nbytes = _HEAD.unpack_from(every, at)[7]
            start = at + _HEAD.size
            (index,) = _REFUSAL_TYPE.unpack_from(every, start)
            text = bytes(every[start + _REFUSAL_TYPE.size:start + nbytes]).decode("utf-8", "replace")
            found.append((rank, index, text))
        rank, index, text = found[0]
        if len(found) < len(every) // self._block or len({f[1:] for f in found}) > 1:
            text = f"{text} (on rank {rank})"
        error = (_REFUSAL_TYPES[index] if index < len(_REFUSAL_TYPES) else RuntimeError)(text)
        if own is not None:
            raise error from own
        raise error

    def _refuse(self, kind, what, error, forward=0):
        """Take part in the exchange of a collective this rank refuses
        (`error`, raised while taking its arguments): the same error comes
        on every rank, none waits for a collective this rank never starts.
        Raises `error` itself in a process without MPI."""
        if self._comm is None:
            raise error
        self._agree_on(kind, what, -1, forward=forward, refusal=error)
        raise error  # (not reached: the agreement raises on every rank)

    def _mismatch(self, every, rank, what, forward=0):
        """The error of every rank when `rank`'s descriptor differs from rank
        0's. Every rank holds the same descriptors and comes to the same
        decisions here, so an exchange in this path pairs on every rank."""
        other = memoryview(every)[rank * self._block:]
        head0, head = _HEAD.unpack_from(every), _HEAD.unpack_from(other)
        if head0[0] == head[0] == _MAGIC and head0[6] != head[6] and (
                head0[:6] == head[:6] or (head0[1] == head[1] == _ALLREDUCE and head0[6] and head[6])):
            # gradients' reductions of what different reverse passes reached
            # (their sizes and labels follow from it: it explains them)
            passes = self._forward_passes(what, forward)
            if passes is None:
                sides = (f"the forward passes of digest {head0[6] & (2 ** 64 - 1):016x}, rank "
                         f"{rank} of those of digest {head[6] & (2 ** 64 - 1):016x} "
                         f"({_describe(every)})")
            else:
                sides = _passes_error(passes[0], passes[rank], rank, _describe(every))
            return (f"the processes reduce gradients of different forward passes: rank 0 reduces "
                    f"the gradient of {sides}; every process must run the reverse passes of the "
                    f"same forward passes in the same order, each over the same whole batch (a "
                    f"forward pass in grad mode that only some processes run counts on those "
                    f"alone: run it under no_grad)")
        shown0, shown = _describe(every), _describe(other)
        note = ""
        if shown0 == shown and head0[0] == head[0] == _MAGIC and head0[4] != head[4]:
            # The labels differ past the part the descriptors carry: fetch
            # them whole and show each around the first character that differs.
            labels = self._labels(every, what)
            if labels is not None:
                label0, label = labels[0], labels[rank]
                at = _first_difference(label0, label)
                shown0 = _describe(every, _window(label0, at))
                shown = _describe(other, _window(label, at))
                note = f" (the labels differ from character {at} on)"
        return (f"the processes are not in the same collective: rank 0 is in {shown0}, rank "
                f"{rank} in {shown}{note}; every process must run the package's collectives in the "
                f"same order")

    def _forward_passes(self, what, forward):
        """Every rank's `_ForwardPasses.shown()` (in rank order), exchanged
        in the error path, or None when that exchange does not complete
        within the deadline."""
        mine = forward.shown() if isinstance(forward, _ForwardPasses) else _NOTHING
        data = _json.dumps(mine).encode()
        counts = _np.empty(self._size, _np.int64)
        try:
            self._wait(self._comm.Iallgather(_np.array([len(data)], _np.int64), counts),
                       f"{what}: exchange of the forward passes that differ")
            counts = [int(c) for c in counts]
            displs = [0] * self._size
            for i in range(1, self._size):
                displs[i] = displs[i - 1] + counts[i - 1]
            out = _np.empty(sum(counts), _np.uint8)
            self._wait(self._comm.Iallgatherv(_np.frombuffer(data, _np.uint8),
                                              [out, (counts, displs)]),
                       f"{what}: exchange of the forward passes that differ")
        except RuntimeError:
            return None
        every = []
        for d, c in zip(displs, counts):
            try:
                every.append(_json.loads(out[d:d + c].tobytes()))
            except ValueError:
                every.append(_NOTHING)
        return every

    def _labels(self, every, what):
        """Every rank's whole label, exchanged in the error path (each
        descriptor carries its label's length), or None when that exchange
        does not complete within the deadline."""
        mine = str(what).encode("utf-8", "replace")
        counts = [_HEAD.unpack_from(every, r * self._block)[8] for r in range(self._size)]
        displs = [0] * self._size
        for i in range(1, self._size):
            displs[i] = displs[i - 1] + counts[i - 1]
        out = _np.empty(sum(counts), _np.uint8)
        try:
            self._wait(self._comm.Iallgatherv(_np.frombuffer(mine, _np.uint8),
                                              [out, (counts, displs)]),
                       f"{what}: exchange of the labels that differ")
        except RuntimeError:
            return None
        data = out.tobytes()
        return [data[d:d + c].decode("utf-8", "replace") for d, c in zip(displs, counts)]

    def _sent(self, every, rank):
        """(bytes rank `rank` sends, its inline payload as a memoryview)."""
        at = rank * self._block
        nbytes = _HEAD.unpack_from(every, at)[7]
        start = at + _HEAD.size
        return nbytes, memoryview(every)[start:start + min(nbytes, self._inline)]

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


__all__ = ["get_rank", "get_size", "get_world_size", "CommController", "mpi_timeout",
           "wait_requests"]
