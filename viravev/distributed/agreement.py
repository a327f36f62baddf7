"""The agreement every collective of the package starts with: one
fixed-size descriptor per rank, exchanged before any payload moves, the
refusals that ride in it, and the texts of the errors when the ranks'
descriptors differ.

Uses the world (the bounded wait) and the data-parallel layers' share of
the agreement (forward_passes); the communicator uses it.
"""

import functools as _functools
import hashlib as _hashlib
import json as _json
import pickle as _pickle
import struct as _struct

import numpy as _np

from .forward_passes import _NOTHING, _ForwardPasses, _forward_digest, _passes_error
from .world import wait_requests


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
_OPS = ("sum", "prod", "max", "min")   # an allreduce's op, by its index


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



class _Agreement:
    """The agreement every collective of `CommController` starts with, and
    the errors of ranks that do not agree. Uses the controller's `_comm`,
    `_rank`, `_size`, `_inline` and `_block`."""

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
