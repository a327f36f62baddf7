"""The reductions' arithmetic: what allreduce can reduce, the fold of the
ranks' parts in rank order, NaNs made numpy's, floats as integer keys for
MPI's own MAX and MIN, MPI's user functions where it has none, and the kept
blocks large results come from.

Uses numpy; nothing of the package (an mpi4py module comes in as an
argument).
"""

import math as _math
import sys as _sys
import threading as _threading

import numpy as _np


# dtypes whose sums numpy adds as MPI does (one rounding per addition,
# wrap-around for integers): their inline sums keep the plain addition.
_PLAIN_SUM_TYPES = frozenset("bBhHiIlLqQfdFD")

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
