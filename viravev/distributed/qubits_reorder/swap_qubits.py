"""Qubit reordering for a state vector spread over 2**g processes.

Layout (docs/quantum.md): wire 0 is the most significant bit of the global
index. Each process holds, per batch row, 2**L amplitudes (L = n - g local
qubits): amplitude j of rank r is global index r * 2**L + j. Positions 0..g-1
are the rank bits (position p is bit g-1-p of the rank) and positions
g..n-1 the local axes (local slot q is axis q + 1 of the [B, 2, ..., 2]
buffer, bit L-1-q of the local index). `perm[position]` names the wire held
there; it starts as the identity.

A swap of global position p with local slot q is one paired exchange with the
partner rank r ^ (1 << (g-1-p)): with a = this rank's bit p, the amplitudes
whose local bit q is 1-a belong to the partner afterwards, and the partner's
amplitudes whose local bit q is a (seen from it) come back into the same
memory. The other half stays where it is. The partners first check that
they run the same swap (rank bit, local slot, amplitudes, dtype: the
description travels with the first piece), so that two different swaps of
the same size never trade halves. The half travels in bounded pieces
through staging memory made once per communicator (a shared-memory window on
one node, `TRANSPORTS`), so the state's memory (and every view on it) is kept
and an exchange allocates nothing.
"""

import time

import numpy as np

import viravev.distributed as _distributed
from viravev.distributed import CommController

# Bytes per piece. A piece is packed, handed over and unpacked while it is
# still in cache; 256 KiB pieces measured fastest for both transports
# (bench/bench_statemesh.py).
_CHUNK_BYTES = 1 << 18

# Transports of an exchange: "shared" hands pieces over through a shared
# memory window of the ranks' node (one copy each way: pack into this rank's
# window, unpack from the partner's), "messages" through MPI point-to-point
# messages (packed into a staging buffer, sent, received into another, then
# unpacked). "auto" takes "shared" when every rank of the communicator is on
# one node.
TRANSPORTS = ("auto", "shared", "messages")


def _timeout():
    """Seconds an exchange or a gather may wait for its peers: the package's
    deadline for collectives where it has one."""
    deadline = getattr(_distributed, "mpi_timeout", None)
    return deadline() if deadline is not None else float("inf")


def _state_array(states):
    """A writable numpy view on the memory of `states` (an array, a core
    tensor or a `VUzedud`), never a copy."""
    if isinstance(states, np.ndarray):
        arr = states
    else:
        data = getattr(states, "data", None)
        arr = np.asarray(data if data is not None and not isinstance(data, memoryview) else states)
    if not arr.flags.c_contiguous or not arr.flags.writeable:
        raise ValueError("the state must be a writable C-contiguous array")
    return arr


def _log2_exact(n, what):
    n = int(n)
    if n <= 0 or n & (n - 1):
        raise ValueError(f"{what} must be a power of 2, not {n}")
    return n.bit_length() - 1


def _controller(comm):
    if isinstance(comm, CommController):
        return comm
    return CommController(comm)


def _check_transport(transport):
    if transport not in TRANSPORTS:
        raise ValueError(f"transport must be one of {list(TRANSPORTS)}, not {transport!r}")
    return transport


def _pieces(view, limit):
    """Sub-views of the [R, M, I] view `view` (any strides, I contiguous)
    covering it in order, each of at most `limit` elements (at least one
    inner row when I alone is larger, then cut within the row)."""
    R, M, I = view.shape
    if R == 0 or M == 0 or I == 0:
        return
    if I >= limit:
        for r in range(R):
            for m in range(M):
                row = view[r, m]
                for s in range(0, I, limit):
                    yield row[s:s + limit]
    elif M * I >= limit:
        step = limit // I
        for r in range(R):
            plane = view[r]
            for m in range(0, M, step):
                yield plane[m:m + step]
    else:
        step = limit // (M * I)
        for r in range(0, R, step):
            yield view[r:r + step]


def _staged(buf, piece):
    """The first bytes of the uint8 buffer `buf` as a contiguous array of
    `piece`'s shape and dtype."""
    return buf[:piece.nbytes].view(piece.dtype).reshape(piece.shape)


def _swap_views(first, second, staging):
    """Trade the contents of two equally shaped, disjoint views of one
    array, piece by piece through `staging` (uint8)."""
    limit = max(1, staging.nbytes // first.itemsize)
    for a, b in zip(_pieces(first, limit), _pieces(second, limit)):
        tmp = _staged(staging, a)
        np.copyto(tmp, a)
        np.copyto(a, b)
        np.copyto(b, tmp)


def _dtype_name(num):
    for code in np.typecodes["All"]:
        if np.dtype(code).num == num:
            return np.dtype(code).name
    return f"dtype #{num}"


def _describe_exchange(signal):
    global_pos, local_pos, count, num = (int(v) for v in signal)
    return (f"swap of rank bit {global_pos} with local slot {local_pos} ({count} amplitudes of "
            f"{_dtype_name(num)})")


def _bytes_type(MPI, nbytes):
    """An uncommitted MPI datatype of `nbytes` contiguous bytes (nested when
    the count would not fit a C int)."""
    if nbytes < 1 << 30:
        return MPI.BYTE.Create_contiguous(nbytes)
    block = 1 << 20
    if nbytes % block:
        raise ValueError(f"cannot describe {nbytes} bytes in one message")
    inner = MPI.BYTE.Create_contiguous(block)
    try:
        return inner.Create_contiguous(nbytes // block)
    finally:
        inner.Free()


class _Exchanger:
    """What the exchanges of one communicator keep between calls: a private
    duplicate of the communicator (so its messages never meet the user's),
    the staging memory and, on one node, the shared window.

    Made where every rank is known to be: when a local machine is built
    (`QubitReorder._set_up`, right after the ranks have checked each other),
    otherwise at the first exchange or gather of a `QubitReorder` or
    `swap_qubits`, which every rank calls together. Never inside a gate: its
    collectives on the caller's communicator would pair with whatever
    collective another rank is in at that moment. It lives as long as the
    process (MPI's finalisation takes the window), so no collective ever runs
    from a garbage collection."""

    def __init__(self, comm, transport, chunk_bytes):
        from mpi4py import MPI

        self.MPI = MPI
        # Every rank must be here before the blocking set-up collectives: a
        # rank that never comes ends in an error, not in a wait for ever, and
        # a rank in another collective of the package in an error on both.
        self.failed = None
        CommController(comm).barrier("setting up the exchanges")
        self.comm = comm.Dup()
        self.rank = self.comm.Get_rank()
        self.size = self.comm.Get_size()
        # At least one amplitude of any dtype fits a piece.
        self.chunk = max(int(chunk_bytes), 32)
        self.window = None
        self.shared_comm = None
        self.slots = {}
        if transport != "messages":
            shared = self.comm.Split_type(MPI.COMM_TYPE_SHARED, key=self.rank)
            on_one_node = shared.Get_size() == self.size
            if not on_one_node and transport == "shared":
                shared.Free()
                raise RuntimeError(
                    f"transport 'shared' needs every rank on one node: {shared.Get_size()} of "
                    f"{self.size} share this rank's memory")
            if on_one_node:
                # Ranks are ordered by their rank in the communicator, so the
                # window's ranks are the communicator's.
                self.window = MPI.Win.Allocate_shared(2 * self.chunk, 1, comm=shared)
                self.shared_comm = shared
            else:
                shared.Free()
        self.transport = "shared" if self.window is not None else "messages"
        if self.window is None:
            self.send_buf = np.empty(self.chunk, np.uint8)
            self.recv_buf = np.empty(self.chunk, np.uint8)
        # What an exchange is (rank bit, local slot, amplitudes, dtype),
        # sent to the partner before anything of the state moves.
        self.signal_out = np.zeros(4, np.int64)
        self.signal_in = np.zeros(4, np.int64)

    def _slot(self, rank):
        """Rank `rank`'s two slots of the shared window, as uint8 [2, chunk]."""
        slot = self.slots.get(rank)
        if slot is None:
            memory, _ = self.window.Shared_query(rank)
            slot = np.frombuffer(memory, np.uint8)[:2 * self.chunk].reshape(2, self.chunk)
            self.slots[rank] = slot
        return slot

    # Every wait on a peer goes through `_wait`: nonblocking calls polled
    # until they complete, so that a peer that never takes part ends in an
    # error (past `_timeout()` seconds) instead of a wait for ever.

    def _wait(self, requests, what, nbytes, cancel=False):
        if self.failed is not None:
            raise RuntimeError(f"{what}: an earlier exchange failed ({self.failed})")
        MPI = self.MPI
        limit = _timeout()
        start = time.monotonic()
        # MPI moves a transfer only inside these polls, and a handover
        # between two ranks is over in microseconds: while the bytes may
        # still be on their way (for as long as they would take at 50 MB/s)
        # the polls spin, as MPI's own blocking calls do (giving the
        # processor away, even with a bare yield, costs a time slice per
        # piece on a busy machine); past that the peer is late, and the polls
        # back off to sleeps of at most 1 ms.
        spin_until = start + 1e-3 + nbytes * 2e-8
        pause = 1e-4
        test_all = MPI.Request.Testall
        while not test_all(requests):
            now = time.monotonic()
            if now - start > limit:
                # Point-to-point requests are taken back; a collective cannot
                # be, and stays pending: the pairing is lost either way.
                for r in requests if cancel else ():
                    try:
                        r.Cancel()
                    except Exception:  # noqa: BLE001 - complete already
                        pass
                self.failed = (f"{what} on rank {self.rank} did not complete within {limit:g} s")
                raise RuntimeError(
                    f"{what} on rank {self.rank}: the other processes did not take part within "
                    f"{limit:g} s; a process failed, or the ranks did not run the same exchanges "
                    f"in the same order")
            if now >= spin_until:
                time.sleep(pause)
                pause = min(pause * 2, 1e-3)

    def sendrecv(self, send, partner, recv, what, nbytes=None):
        """`send` to the partner, its message into `recv`; `nbytes` the
        bytes the wait stands for (those of `send` by default)."""
        comm = self.comm
        requests = [comm.Irecv(recv, partner, 0), comm.Isend(send, partner, 0)]
        self._wait(requests, what, send.nbytes if nbytes is None else nbytes, cancel=True)

    def allgather(self, send, recv, what, nbytes):
        self._wait([self.comm.Iallgather(send, recv)], what, nbytes)

    def _check_partner(self, partner, what):
        """Raise, on both partners alike, when the partner's exchange (its
        `signal_in`) is not this one's: exchanges pair by their order, and
        two different swaps of the same size would trade the wrong halves."""
        mine, theirs = self.signal_out, self.signal_in
        if mine.tobytes() == theirs.tobytes():
            return
        (r0, d0), (r1, d1) = sorted([(self.rank, mine), (partner, theirs)], key=lambda s: s[0])
        raise RuntimeError(
            f"{what}: the partners are not in the same exchange: rank {r0} is in "
            f"{_describe_exchange(d0)}, rank {r1} in {_describe_exchange(d1)}; every rank must "
            f"apply the same gates in the same order")

    def exchange(self, half, partner, what="exchange", positions=(-1, -1)):
        """Replace the contents of the [R, M, I] view `half` by the partner's
        view of the same shape (the partner calls this at the same time).
        `positions` (rank bit, local slot) name the swap: both partners
        first check that they run the same one, then move amplitudes. A wait
        that gives up leaves `half` partly exchanged."""
        what = f"{what} with rank {partner}"
        if half.size == 0:
            return
        self.signal_out[:] = (positions[0], positions[1], half.size, half.dtype.num)
        limit = max(1, self.chunk // half.itemsize)
        if self.window is None:
            comm = self.comm
            for k, piece in enumerate(_pieces(half, limit)):
                if piece.flags.c_contiguous:
                    send = piece
                else:
                    send = _staged(self.send_buf, piece)
                    np.copyto(send, piece)
                recv = _staged(self.recv_buf, piece)
                if k:
                    self.sendrecv(send, partner, recv, what)
                else:
                    # The description travels with the first piece, which
                    # lands in staging memory of room for any piece (the
                    # partner's may differ) and reaches the state only once
                    # the descriptions agree.
                    room = self.recv_buf[:self.chunk - self.chunk % piece.itemsize]
                    requests = [comm.Irecv(self.signal_in, partner, 1),
                                comm.Isend(self.signal_out, partner, 1),
                                comm.Irecv(room.view(piece.dtype), partner, 0),
                                comm.Isend(send, partner, 0)]
                    self._wait(requests, what, send.nbytes, cancel=True)
                    self._check_partner(partner, what)
                np.copyto(piece, recv)
            return
        mine, theirs = self._slot(self.rank), self._slot(partner)
        win = self.window
        win.Lock_all(self.MPI.MODE_NOCHECK)
        try:
            # Two slots: piece k goes through slot k % 2. The signal of piece
            # k + 1 comes from the partner only after it has unpacked piece k,
            # so slot k % 2 is free again when piece k + 2 is packed. Each
            # signal carries the exchange's description: the first one is
            # checked before anything of the partner's is read.
            for k, piece in enumerate(_pieces(half, limit)):
                np.copyto(_staged(mine[k & 1], piece), piece)
                win.Sync()
                self.sendrecv(self.signal_out, partner, self.signal_in, what, piece.nbytes)
                if k == 0:
                    self._check_partner(partner, what)
                win.Sync()
                np.copyto(piece, _staged(theirs[k & 1], piece))
            # The partner may still read the last pieces: the slots are free
            # once it says it is done.
            self.sendrecv(self.signal_out, partner, self.signal_in, what)
        finally:
            win.Unlock_all()

    def gather(self, local, out):
        """Every rank's [B, W] `local`, side by side in rank order, into the
        [B, P * W] array `out` on every rank: one collective. Ranks whose
        shares differ in shape or dtype get the same ValueError, before any
        amplitude moves."""
        MPI = self.MPI
        batch, width = local.shape
        what = "gather of the state"
        mine = np.array([batch, width, local.dtype.num], np.int64)
        every = np.empty((self.size, 3), np.int64)
        self._wait([self.comm.Iallgather(mine, every)], what, 0)
        differ = np.flatnonzero((every != every[0]).any(axis=1))
        if differ.size:
            r = int(differ[0])
            raise ValueError(
                f"{what}: rank {r} holds {every[r, 0]} rows of {every[r, 1]} amplitudes of "
                f"{_dtype_name(every[r, 2])}, rank 0 {every[0, 0]} rows of {every[0, 1]} of "
                f"{_dtype_name(every[0, 2])}; every rank must hold the same share")
        row_bytes = width * local.itemsize
        row = _bytes_type(MPI, row_bytes)
        send = row.Create_contiguous(batch)
        # Rank r's rows land at r * W, P * W apart: a vector of B rows whose
        # extent is one row, so consecutive ranks follow each other.
        rows = row.Create_vector(batch, 1, self.size)
        recv = rows.Create_resized(0, row_bytes)
        try:
            send.Commit()
            recv.Commit()
            self.allgather([local, 1, send], [out, 1, recv], what, out.nbytes)
        finally:
            for t in (send, row, rows, recv):
                t.Free()


_EXCHANGERS = []  # (mpi4py communicator, transport asked, piece bytes, _Exchanger)


def _exchanger(controller, transport="auto"):
    comm, chunk = controller.comm, _CHUNK_BYTES
    for known, asked, size, ex in _EXCHANGERS:
        if known is comm and asked == transport and size == chunk:
            return ex
    ex = _Exchanger(comm, transport, chunk)
    _EXCHANGERS.append((comm, transport, chunk, ex))
    return ex


def _swap(arr, g, global_pos, local_pos, controller, transport="auto", exchanger=None):
    batch = arr.shape[0] if arr.ndim else 1
    local = arr.size // batch if batch else 0
    L = local.bit_length() - 1 if local else 0
    if not 0 <= global_pos < g:
        raise ValueError(f"global position {global_pos} out of range for {g} global qubits")
    if not 0 <= local_pos < L:
        raise ValueError(f"local position {local_pos} out of range for {L} local qubits")
    if controller.size != 1 << g:
        raise ValueError(
            f"{g} global qubits need {1 << g} processes, the communicator has {controller.size}")
    shift = g - 1 - global_pos
    a = (controller.rank >> shift) & 1
    partner = controller.rank ^ (1 << shift)
    view = arr.reshape(batch << local_pos, 2, 1, local >> (local_pos + 1))
    if exchanger is None:
        exchanger = _exchanger(controller, transport)
    exchanger.exchange(
        view[:, 1 - a], partner, f"swap of rank bit {global_pos} with local slot {local_pos}",
        (global_pos, local_pos))


def swap_qubits(states, global_qubit, global_pos, local_pos, comm=None, transport="auto"):
    """One exchange: rank bit `global_pos` and local slot `local_pos` of the
    distributed state `states` ([B, 2, ..., 2] per process, `global_qubit`
    rank bits) trade places, in place. `comm` is a `CommController`, an
    mpi4py communicator or None for the job's world; `transport` one of
    `TRANSPORTS`. Collective over the communicator: every rank calls it with
    the same positions."""
    transport = _check_transport(transport)
    _swap(_state_array(states), int(global_qubit), int(global_pos), int(local_pos),
          _controller(comm), transport)


class QubitReorder:
    """Tracks which wire sits at which position of a distributed state and
    moves wires between rank bits and local axes.

    `num_wires` wires over `n_proc` processes (a power of 2), `states` this
    process's [B, 2, ..., 2] share, changed in place by every exchange.
    Every method that exchanges or gathers is collective: all ranks call it
    with the same arguments in the same order. `transport` chooses how the
    exchanges move amplitudes (`TRANSPORTS`); the results are the same bits.
    """

    def __init__(self, num_wires, n_proc, states, comm=None, transport="auto"):
        self.num_wires = int(num_wires)
        self.n_proc = int(n_proc)
        self.global_qubit = _log2_exact(self.n_proc, "the number of processes")
        self.local_qubit = self.num_wires - self.global_qubit
        if self.local_qubit < 0:
            raise ValueError(
                f"{self.num_wires} wires cannot span {self.n_proc} processes "
                f"({self.global_qubit} global qubits)")
        self.states = states
        arr = _state_array(states)
        batch = arr.shape[0] if arr.ndim else 0
        if arr.ndim == 0 or arr.size != batch << self.local_qubit:
            raise ValueError(
                f"a state of shape {list(arr.shape)} does not hold [B] + 2**{self.local_qubit} "
                f"amplitudes per process")
        self.perm = list(range(self.num_wires))
        self.transport = _check_transport(transport)
        self._comm = comm
        self._controller = None  # made at the first exchange, or by _set_up
        self._exchanger = None

    # -- positions -----------------------------------------------------------

    def position(self, wire):
        """The position (0..g-1 rank bits, g.. local slots + g) of `wire`."""
        return self.perm.index(wire)

    def local_axes(self, wires):
        """Axis of each wire in the [B, 2, ..., 2] buffer; all must be local."""
        g = self.global_qubit
        out = []
        for w in wires:
            pos = self.perm.index(w)
            if pos < g:
                raise ValueError(f"wire {w} is a global qubit (rank bit {pos})")
            out.append(pos - g + 1)
        return out

    def _check_wires(self, wires):
        wires = [int(w) for w in wires]
        for w in wires:
            if not 0 <= w < self.num_wires:
                raise ValueError(f"wire {w} out of range for {self.num_wires} wires")
        if len(set(wires)) != len(wires):
            raise ValueError(f"repeated wire in {wires}")
        return wires

    # -- exchanges -----------------------------------------------------------

    def _comm_controller(self):
        if self._controller is None:
            controller = _controller(self._comm)
            # kept only once it fits, so every later exchange is refused too
            if controller.size != self.n_proc:
                raise RuntimeError(
                    f"the state spans {self.n_proc} processes, the communicator has "
                    f"{controller.size}")
            self._controller = controller
        return self._controller

    def _ready_exchanger(self):
        """The exchanges' communicator duplicate, staging memory and window:
        made by `_set_up`, or here at the first exchange or gather."""
        if self._exchanger is None:
            self._exchanger = _exchanger(self._comm_controller(), self.transport)
        return self._exchanger

    def _set_up(self):
        """The collective set-up of the exchanges, now: every rank calls it
        at the same point, where nothing else of the package runs a
        collective (a local machine calls it when it is built, after the
        ranks have checked each other), so no gate ever runs one. A
        communicator of another size than the state's is left to the first
        exchange, which refuses it before any collective."""
        if self.global_qubit and _controller(self._comm).size == self.n_proc:
            self._ready_exchanger()

    def swap(self, global_pos, local_pos):
        """Trade the wires at rank bit `global_pos` and local slot `local_pos`."""
        g = self.global_qubit
        global_pos, local_pos = int(global_pos), int(local_pos)
        if not 0 <= global_pos < g:
            raise ValueError(f"global position {global_pos} out of range for {g} global qubits")
        if not 0 <= local_pos < self.local_qubit:
            raise ValueError(
                f"local position {local_pos} out of range for {self.local_qubit} local qubits")
        _swap(_state_array(self.states), g, global_pos, local_pos, self._comm_controller(),
              self.transport, self._ready_exchanger())
        perm = self.perm
        perm[global_pos], perm[g + local_pos] = perm[g + local_pos], perm[global_pos]

    def localize(self, wires):
        """Make every wire of `wires` local, exchanging each global one with
        a local slot that holds no wire of `wires`. Returns the local slots of
        the wires, in order. Raises ValueError, before anything moves, when
        there are fewer local slots than wires."""
        wires = self._check_wires(wires)
        if len(wires) > self.local_qubit:
            raise ValueError(
                f"a {len(wires)}-qubit operation needs {len(wires)} local qubits, "
                f"the state has {self.local_qubit}")
        return self._localize(wires)

    def _localize(self, wires):
        """`localize` for wires its caller has checked: distinct ints in
        range, no more of them than local slots."""
        g = self.global_qubit
        wanted = set(wires)
        outside = [w for w in wires if self.perm.index(w) < g]
        if outside:
            free = [q for q in range(self.local_qubit) if self.perm[g + q] not in wanted]
            for w, q in zip(outside, free):
                self.swap(self.perm.index(w), q)
        return [self.perm.index(w) - g for w in wires]

    def restore(self):
        """Bring the state back to canonical order: wire p at position p."""
        g, perm = self.global_qubit, self.perm
        for p in range(g):
            while perm[p] != p:
                pos = perm.index(p)
                if pos >= g:
                    self.swap(p, pos - g)
                else:
                    # Two rank bits cannot trade directly: through local slot 0.
                    self.swap(pos, 0)
                    self.swap(p, 0)
        if perm[g:] != list(range(g, self.num_wires)):
            # Local slots trade places in the state's own memory, one pair at
            # a time (a quarter of the state each, through a bounded buffer).
            arr = _state_array(self.states)
            batch, local = arr.shape[0], self.local_qubit
            staging = _local_staging()
            for q in range(local):
                want = g + q
                if perm[g + q] == want:
                    continue
                s = perm.index(want, g + q + 1) - g
                # slots q < s: axes of a [B << q, 2, 2**(s-q-1), 2, rest] view
                v = arr.reshape(batch << q, 2, 1 << (s - q - 1), 2, (1 << (local - s - 1)))
                _swap_views(v[:, 0, :, 1, :], v[:, 1, :, 0, :], staging)
                perm[g + q], perm[g + s] = perm[g + s], perm[g + q]

    def gather(self):
        """The whole state as a new numpy [B, 2**num_wires] array in canonical
        order, on every rank. Brings the distributed state back to canonical
        order first (`restore`)."""
        self.restore()
        arr = _state_array(self.states)
        batch = arr.shape[0]
        local = arr.reshape(batch, -1)
        if self.global_qubit == 0:
            return local.copy()
        out = np.empty((batch, local.shape[1] * self.n_proc), dtype=arr.dtype)
        self._ready_exchanger().gather(local, out)
        return out


_LOCAL_STAGING = []


def _local_staging():
    size = max(_CHUNK_BYTES, 32)
    if not _LOCAL_STAGING or _LOCAL_STAGING[0].nbytes != size:
        _LOCAL_STAGING[:] = [np.empty(size, np.uint8)]
    return _LOCAL_STAGING[0]


__all__ = ["QubitReorder", "swap_qubits", "TRANSPORTS"]
