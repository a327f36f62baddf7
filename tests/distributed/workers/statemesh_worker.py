"""Distributed state vectors against the plain reference, one table per launch:
    statemesh_worker.py <processes> <table>
"""
import sys
import zlib

import numpy as np

from _harness import Table

import statevec_ref as ref
from viravev import kcomplex64, kcomplex128
from viravev.distributed import CommController
from viravev.distributed.qubits_reorder.emberstate import (
    TorchDistributeQMachine, TorchQubitReorderLocalQmachine)
from viravev.distributed.qubits_reorder.statemesh import (
    DistributeQMachine, QubitReorderLocalQmachine)
from viravev.distributed.qubits_reorder import swap_qubits as swap_module
from viravev.distributed.qubits_reorder.swap_qubits import QubitReorder, swap_qubits

SIZE, TABLE = int(sys.argv[1]), sys.argv[2]
G = SIZE.bit_length() - 1
TOL = {kcomplex64: 1e-5, kcomplex128: 1e-12}
comm = CommController()
t = Table(f"{TABLE} -n {SIZE}", SIZE)


def raw(m):
    return np.asarray(m.states.data)


def address(m):
    return raw(m).__array_interface__["data"][0]


def machines(n, batch, dtype, torch=False):
    """(driving machine, distributed machine) for n wires over the job."""
    dist_cls = TorchDistributeQMachine if torch else DistributeQMachine
    local_cls = TorchQubitReorderLocalQmachine if torch else QubitReorderLocalQmachine
    d = dist_cls(n, dtype)
    d.reset_states(batch)
    if SIZE == 1:
        return d, d  # a single process holds every wire itself
    d.set_just_defined(True)
    d.set_save_op_history_flag(True)
    d.set_qr_config({"qubit": n, "global_qubit": G})
    return local_cls(d), d


def words_for(rng, n, local, count):
    """Random Pauli words with X or Y on at most `local` wires."""
    out = []
    for word in ref.random_words(rng, n, count):
        tokens, moving = [], 0
        for tok in word.split():
            if tok[0] in "XY":
                if moving == local:
                    tok = "Z" + tok[1:]
                else:
                    moving += 1
            tokens.append(tok)
        out.append(" ".join(tokens))
    return out


def global_slice(psi):
    """This rank's rows of a canonical [B, 2**n] state."""
    width = psi.shape[1] // SIZE
    return psi[:, comm.rank * width:(comm.rank + 1) * width]


def random_global_state(rng, n, batch):
    psi = rng.normal(size=(batch, 1 << n)) + 1j * rng.normal(size=(batch, 1 << n))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


def circuit_case(n, batch, dtype, seed, count, torch=False):
    t.cases += 1
    label = f"n={n} B={batch} {'c64' if dtype == kcomplex64 else 'c128'} seed={seed}"
    rng = np.random.default_rng(seed)
    local = n - G
    m, d = machines(n, batch, dtype, torch)
    states, memory = d.states, address(d)
    psi = ref.zero_state(n, batch)
    for name, wires, theta in ref.random_circuit(rng, n, batch, count, max_arity=min(2, local)):
        m.apply(name, wires, theta)
        psi = ref.apply(psi, n, name, wires, theta)
    hams = [{w: float(c) for w, c in zip(words_for(rng, n, local, 3), rng.normal(size=3))}
            for _ in range(2)]
    hams[1][""] = 0.5
    got = m.expval(hams)
    want = np.stack([ref.expval(psi, n, h) for h in hams], axis=1)
    t.close(f"{label} expval", got, want, 10 * TOL[dtype])
    every = comm.allgather_rows(got[None])
    t.check(all(np.array_equal(e, got) for e in every), f"{label} expectations differ between ranks")
    sv = m.state_vector()
    t.close(f"{label} state", sv, psi, TOL[dtype])
    t.close(f"{label} norms", np.linalg.norm(sv, axis=1), np.ones(batch), 10 * TOL[dtype])
    t.check(m.states is states and d.states is states and address(d) == memory,
            f"{label} the state tensor or its memory changed")
    if SIZE > 1:
        t.check(m.qr_exec.perm == list(range(n)), f"{label} not canonical after state_vector")


def table_circuits():
    cases = [(n, dt) for n in range(max(3, G + 1), 9) for dt in (kcomplex64, kcomplex128)]
    for i, (n, dtype) in enumerate(cases):
        count = 10 + (7 * i) % 21  # 10 to 30 gates
        circuit_case(n, 1 + i % 3, dtype, seed=100 + i, count=count)


def table_torch():
    for i, n in enumerate(range(max(3, G + 1), 7)):
        circuit_case(n, 1 + i % 3, (kcomplex64, kcomplex128)[i % 2], seed=200 + i, count=20,
                     torch=True)


def table_orientation():
    # Wire 0 is the top bit: the rank bit. The last wire is the lowest local bit.
    n = 3
    for wire, rank, index in [(0, 1, 0), (n - 1, 0, 1), (1, 0, 2)]:
        t.cases += 1
        m, d = machines(n, 1, kcomplex128)
        m.apply("X", [wire])
        m.qr_exec.restore()
        want = np.zeros(1 << (n - G))
        if comm.rank == rank:
            want[index] = 1
        t.close(f"X on wire {wire}: local share", raw(d).reshape(-1), want, 0)
        sv = m.state_vector()
        t.check(np.flatnonzero(sv[0]).tolist() == [1 << (n - 1 - wire)],
                f"X on wire {wire}: state {sv[0]}")


def swaps_case(n, batch, dtype, rng, transport):
    """Every rank bit against every local slot, twice, through `transport`;
    random walks of swaps; state_vector on a moved state. Exchanges only move
    amplitudes: every comparison is exact."""
    tag = f"{transport} n={n} B={batch} {np.dtype(dtype).name}"
    psi = random_global_state(rng, n, batch).astype(dtype)
    m, d = machines(n, batch, kcomplex64 if dtype == np.complex64 else kcomplex128)
    raw(d).reshape(batch, -1)[...] = global_slice(psi)
    start, memory = raw(d).copy(), address(d)
    qr = m.qr_exec if transport == "auto" else QubitReorder(n, SIZE, d.states, transport=transport)
    for p in range(G):
        for q in range(n - G):
            t.cases += 1
            label = f"{tag} swap({p}, {q})"
            qr.swap(p, q)
            want = ref.apply(psi.astype(np.complex128), n, "SWAP", [p, G + q]).astype(dtype)
            t.check(np.array_equal(raw(d).reshape(batch, -1), global_slice(want)), label)
            qr.swap(p, q)
            t.check(np.array_equal(raw(d), start) and qr.perm == list(range(n)),
                    f"{label}: two swaps did not restore the same bits")
            swap_qubits(d.states, G, p, q, transport=transport)
            t.check(np.array_equal(raw(d).reshape(batch, -1), global_slice(want)),
                    f"{label} swap_qubits")
            swap_qubits(d.states, G, p, q, comm, transport=transport)
            t.check(np.array_equal(raw(d), start), f"{label}: swap_qubits twice")
    # Random walks of swaps: wires moved between rank bits through local
    # slots, local slots permuted; restore() (or the gather, which restores
    # first) brings back the same bits.
    for walk in range(4):
        t.cases += 1
        for _ in range(6):
            qr.swap(int(rng.integers(G)), int(rng.integers(n - G)))
        if walk % 2:
            qr.restore()
        else:
            t.check(np.array_equal(qr.gather(), psi), f"{tag} walk {walk}: gathered state")
        t.check(np.array_equal(raw(d), start) and qr.perm == list(range(n)),
                f"{tag} walk {walk}: restore gave perm {qr.perm}")
    # The machine's own state_vector after moves (through its executor).
    t.cases += 1
    m.apply("X", [0])
    m.apply("X", [0])  # wire 0 local now, the state unchanged
    m.qr_exec.swap(0, n - G - 1)
    t.check(np.array_equal(m.state_vector(), psi), f"{tag} state_vector after moves")
    # A separate executor over the same memory sees the same layout.
    other = QubitReorder(n, SIZE, d.states, transport=transport)
    other.localize(list(range(G)))
    other.restore()
    t.check(np.array_equal(raw(d), start) and address(d) == memory,
            f"{tag}: localize then restore")


def gather_mismatch_case(transport):
    # Shares that differ between ranks: the same ValueError everywhere, and
    # the exchanges go on afterwards.
    last = SIZE - 1
    for label, batch, dtype, want in [
            ("rows", 2 if comm.rank == last else 1, np.complex128,
             f"rank {last} holds 2 rows of 4 amplitudes of complex128, rank 0 1 rows of 4"),
            ("dtype", 1, np.complex64 if comm.rank == last else np.complex128,
             f"rank {last} holds 1 rows of 4 amplitudes of complex64, rank 0 1 rows of 4 of "
             f"complex128")]:
        t.cases += 1
        share = np.zeros((batch, 2, 2), dtype)
        try:
            QubitReorder(G + 2, SIZE, share, transport=transport).gather()
            message = "no error"
        except ValueError as e:
            message = str(e)
        t.check(message.startswith("gather of the state: ") and want in message,
                f"{transport} {label}: {message}")
        t.check(len(set(comm.allgather_rows(np.array([[zlib.crc32(message.encode())]])).ravel())) == 1,
                f"{transport} {label}: not the same error on every rank")


def exchange_mismatch_case(transport):
    """Partners in different exchanges (another local slot; another batch,
    so halves of another size): both raise the same error naming both
    exchanges, before any amplitude is read, and go on."""
    rng = np.random.default_rng(11)
    n = G + 3
    other = (comm.rank >> (G - 1)) & 1  # the rank bit swapped: partners differ in it
    partner = comm.rank ^ (1 << (G - 1))
    for label, slots, batches in [("slot", (0, 1), (2, 2)), ("batch", (1, 1), (2, 3))]:
        t.cases += 1
        batch = batches[other]
        share = random_global_state(rng, n, batch)[:, :1 << (n - G)].copy()
        before = share.copy()
        qr = QubitReorder(n, SIZE, share.reshape([batch] + [2] * (n - G)), transport=transport)
        try:
            qr.swap(0, slots[other])
            message = "no error"
        except RuntimeError as e:
            message = str(e)
        told = {r: f"swap of rank bit 0 with local slot {slots[(r >> (G - 1)) & 1]} "
                   f"({4 * batches[(r >> (G - 1)) & 1]} amplitudes of complex128)"
                for r in (comm.rank, partner)}
        a, b = sorted(told)
        want = (f"the partners are not in the same exchange: rank {a} is in {told[a]}, rank {b} in "
                f"{told[b]}; every rank must apply the same gates in the same order")
        t.check(want in message, f"{transport} {label}: {message}")
        t.check(np.array_equal(share, before) and qr.perm == list(range(n)),
                f"{transport} {label}: a refused exchange changed the state")
        if batches[0] == batches[1]:
            # the pairing is intact: the same exchange on both sides goes through
            qr.swap(0, 0)
            qr.swap(0, 0)
            t.check(np.array_equal(share, before), f"{transport} {label}: swaps after the refusal")
        comm.barrier()


def table_swaps(chunk=None):
    if chunk is not None:
        # Pieces of a few amplitudes (not a power of 2): every way of cutting
        # a half into pieces, ragged last pieces and many handovers through
        # both slots of the shared window.
        swap_module._CHUNK_BYTES = chunk
    rng = np.random.default_rng(7)
    for transport in ("auto", "messages"):
        for n, batch, dtype in [(G + 2, 1, np.complex128), (G + 3, 2, np.complex64),
                                (6, 3, np.complex128), (G + 4, 1, np.complex64)]:
            swaps_case(n, batch, dtype, rng, transport)
        gather_mismatch_case(transport)
        if G:
            exchange_mismatch_case(transport)


def table_swaps_small():
    table_swaps(chunk=48)


def table_stall():
    # Rank 1 never takes part in the exchange: rank 0 gives up past the
    # deadline with an error naming the swap, and refuses that pairing
    # afterwards; rank 1 goes on untouched. Both then meet in finish().
    swap_module._timeout = lambda: 0.2
    for transport in ("auto", "messages"):
        t.cases += 1
        n = G + 3
        m, d = machines(n, 2, kcomplex128)
        qr = QubitReorder(n, SIZE, d.states, transport=transport)
        qr.swap(0, 1)  # every rank: the pairing is set up
        qr.swap(0, 1)
        if comm.rank == 0:
            for attempt in ("first", "second"):
                try:
                    qr.swap(0, 1)
                    message = "no error"
                except RuntimeError as e:
                    message = str(e)
                want = ("did not take part within 0.2 s" if attempt == "first"
                        else "an earlier exchange failed")
                t.check(message.startswith("swap of rank bit 0 with local slot 1 with rank 1")
                        and want in message, f"{transport} {attempt}: {message}")
        comm.barrier()


def table_refusal():
    # Fewer local qubits than the gate needs: refused before anything moves.
    n = G + 1
    m, d = machines(n, 2, kcomplex128)
    m.apply("H", [0])
    m.apply("RY", [n - 1], 0.7)
    before, perm = raw(d).copy(), list(m.qr_exec.perm)
    for call in (lambda: m.apply("CNOT", [0, n - 1]), lambda: m.apply("SWAP", [0, 1]),
                 lambda: m.apply("CZ", [n - 1, 0]), lambda: m.expval({"X0 X1": 1.0})):
        t.cases += 1
        try:
            call()
            t.check(False, "no ValueError")
        except ValueError:
            pass
        t.check(np.array_equal(raw(d), before) and m.qr_exec.perm == perm,
                "a refused operation changed the state")
    # The machine still works afterwards.
    psi = ref.apply(ref.apply(ref.zero_state(n, 2), n, "H", [0]), n, "RY", [n - 1], 0.7)
    t.close("after refusals", m.state_vector(), psi, 1e-12)


def table_comm():
    t.cases += 1
    r, p = comm.rank, comm.size
    a = np.array([[r, 1.0], [2.0 * r, -r]])
    t.close("allreduce sum", comm.allreduce(a), [[p * (p - 1) / 2, p], [p * (p - 1), -p * (p - 1) / 2]], 0)
    t.close("allreduce max", comm.allreduce(a, op="max"), [[p - 1, 1], [2 * (p - 1), 0]], 0)
    z = np.full(3, 1j * (r + 1), np.complex64)
    t.close("allreduce complex", comm.allreduce(z), np.full(3, 1j * p * (p + 1) / 2), 0)
    rows = np.full((r + 1, 2), r, np.int64)  # uneven row counts
    want = np.concatenate([np.full((k + 1, 2), k) for k in range(p)])
    t.close("allgather_rows", comm.allgather_rows(rows), want, 0)
    t.check(comm.bcast({"from": r}, root=p - 1) == {"from": p - 1}, "bcast")
    t.check(comm.allgather(("r", r)) == [("r", k) for k in range(p)], "allgather")
    comm.barrier()
    # Payloads up to 1 KiB ride with the agreement, larger ones move in a
    # collective of their own; pickles that differ in size between ranks fall
    # on either side.
    t.cases += 1
    for n in (128, 129, 1000):
        t.close(f"allreduce of {n}", comm.allreduce(np.arange(float(n)) * (r + 1)),
                np.arange(float(n)) * p * (p + 1) / 2, 0)
    t.close("allreduce int8 wraps", comm.allreduce(np.full(4, 100, np.int8)),
            np.full(4, 100 * p, np.int64).astype(np.int8), 0)
    t.close("allreduce empty", comm.allreduce(np.zeros((0, 3))), np.zeros((0, 3)), 0)
    t.check(comm.allgather("x" * 600 * r) == ["x" * 600 * k for k in range(p)], "allgather large")
    t.check(comm.bcast(list(range(500 * r)), root=p - 1) == list(range(500 * (p - 1))), "bcast large")
    if p == 1:
        return
    # Ranks in different collectives: the same error on every rank before
    # anything moves, and nothing left pending, so the ranks can go on.
    for label, call, want in [
            ("length", lambda: comm.allreduce(np.ones(3 if r == p - 1 else 2)),
             f"rank 0 is in allreduce of 2 float64, rank {p - 1} in allreduce of 3 float64"),
            ("op", lambda: comm.allreduce(np.ones(2), op="max" if r == p - 1 else "sum"),
             f"rank 0 is in allreduce of 2 float64, rank {p - 1} in allreduce (max) of 2 float64"),
            ("label", lambda: comm.allreduce(np.ones(2), what="loss" if r == p - 1 else "allreduce"),
             f"rank 0 is in allreduce of 2 float64, rank {p - 1} in loss (2 float64)"),
            ("kind", lambda: comm.allgather_rows(np.ones((1, 2))) if r == p - 1 else comm.barrier(),
             f"rank 0 is in barrier, rank {p - 1} in allgather_rows")]:
        t.refused_alike(label, call, RuntimeError, lambda m: want in m)
    t.close("after the refusals", comm.allreduce(np.ones(2)), np.full(2, p), 0)


def table_agree():
    # The local machine is built over states that differ on the last rank:
    # the same ValueError on every rank, naming the rank and both values.
    last = SIZE - 1
    for label, mine, want in [
            ("wires", dict(n=G + 3), f"num_wires is {G + 3} on rank {last} but {G + 2} on rank 0"),
            ("batch", dict(batch=3), f"batch is 3 on rank {last} but 2 on rank 0"),
            ("dtype", dict(dtype=kcomplex64), f"dtype is complex64 on rank {last} but complex128 on rank 0")]:
        t.cases += 1
        args = dict(n=G + 2, batch=2, dtype=kcomplex128)
        if comm.rank == last:
            args.update(mine)
        try:
            machines(**args)
            message = "no error"
        except ValueError as e:
            message = str(e)
        t.check(message.startswith("the distributed state differs between ranks: ")
                and want in message, f"{label}: {message}")
        t.check(len(set(comm.allgather(message))) == 1, f"{label}: not the same error on every rank")
    # Ranks that agree go on: a gate over a global wire exchanges amplitudes.
    t.cases += 1
    m, d = machines(G + 2, 2, kcomplex128)
    m.apply("H", [0])
    sv = m.state_vector()
    t.close("agreeing ranks", sv, ref.apply(ref.zero_state(G + 2, 2), G + 2, "H", [0]), 1e-12)


{"circuits": table_circuits, "agree": table_agree, "torch": table_torch, "orientation": table_orientation,
 "swaps": table_swaps, "swaps-small": table_swaps_small, "stall": table_stall, "refusal": table_refusal, "comm": table_comm}[TABLE]()
t.finish()
