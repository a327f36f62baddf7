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
memory. The other half stays where it is. Nothing else is allocated beyond a
bounded staging buffer, so the state's memory (and every view on it) is kept.
"""

import numpy as np

from viravev.distributed import CommController

# Bytes per message. The partner's piece lands in a staging buffer and is
# copied into place while still in cache; 256 KiB pieces measured fastest
# (32 MiB each way: about 2x a local copy of the same bytes, 3.5x with 4 MiB
# pieces, 4x in one message; bench/bench_statemesh.py).
_CHUNK_BYTES = 1 << 18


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


def _exchange_half(half, partner, comm):
    """Replace the [rows, width] view `half` by the partner's half of the same
    shape, in bounded messages."""
    rows, width = half.shape
    if rows == 0 or width == 0:
        return
    chunk = max(1, _CHUNK_BYTES // half.itemsize)
    staging = np.empty(min(chunk, rows * width), dtype=half.dtype)
    if width >= chunk:
        for r in range(rows):
            row = half[r]
            for s in range(0, width, chunk):
                piece = row[s:s + chunk]
                tmp = staging[:piece.size]
                comm.Sendrecv(piece, partner, 0, tmp, partner, 0)
                piece[...] = tmp
    else:
        step = max(1, chunk // width)
        for r in range(0, rows, step):
            block = half[r:r + step]
            send = np.ascontiguousarray(block)
            tmp = staging[:send.size].reshape(send.shape)
            comm.Sendrecv(send, partner, 0, tmp, partner, 0)
            block[...] = tmp


def _swap(arr, g, global_pos, local_pos, controller):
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
    view = arr.reshape(batch << local_pos, 2, local >> (local_pos + 1))
    _exchange_half(view[:, 1 - a, :], partner, controller.comm)


def swap_qubits(states, global_qubit, global_pos, local_pos, comm=None):
    """One exchange: rank bit `global_pos` and local slot `local_pos` of the
    distributed state `states` ([B, 2, ..., 2] per process, `global_qubit`
    rank bits) trade places, in place. `comm` is a `CommController`, an
    mpi4py communicator or None for the job's world. Collective over the
    communicator's pairs: every rank calls it with the same positions."""
    _swap(_state_array(states), int(global_qubit), int(global_pos), int(local_pos),
          _controller(comm))


class QubitReorder:
    """Tracks which wire sits at which position of a distributed state and
    moves wires between rank bits and local axes.

    `num_wires` wires over `n_proc` processes (a power of 2), `states` this
    process's [B, 2, ..., 2] share, changed in place by every exchange.
    Every method that exchanges is collective: all ranks call it with the
    same arguments in the same order.
    """

    def __init__(self, num_wires, n_proc, states, comm=None):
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
        self._comm = comm
        self._controller = None  # made at the first exchange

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
            self._controller = _controller(self._comm)
            if self._controller.size != self.n_proc:
                raise RuntimeError(
                    f"the state spans {self.n_proc} processes, the communicator has "
                    f"{self._controller.size}")
        return self._controller

    def swap(self, global_pos, local_pos):
        """Trade the wires at rank bit `global_pos` and local slot `local_pos`."""
        g = self.global_qubit
        global_pos, local_pos = int(global_pos), int(local_pos)
        if not 0 <= global_pos < g:
            raise ValueError(f"global position {global_pos} out of range for {g} global qubits")
        if not 0 <= local_pos < self.local_qubit:
            raise ValueError(
                f"local position {local_pos} out of range for {self.local_qubit} local qubits")
        _swap(_state_array(self.states), g, global_pos, local_pos, self._comm_controller())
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
            arr = _state_array(self.states)
            batch = arr.shape[0]
            cube = arr.reshape((batch,) + (2,) * self.local_qubit)
            slot_of = {w: q for q, w in enumerate(perm[g:])}
            order = [0] + [1 + slot_of[w] for w in range(g, self.num_wires)]
            cube[...] = np.transpose(cube, order).copy()
            perm[g:] = list(range(g, self.num_wires))


__all__ = ["QubitReorder", "swap_qubits"]
