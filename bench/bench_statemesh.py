"""Distributed state vectors: per-rank gate throughput, the cost of a swap and
of `state_vector()`, run by hand:

    .venv/bin/python bench/bench_statemesh.py [--local 22] [--rounds 3]
    taskset -c 0,1 .venv/bin/python bench/bench_statemesh.py

With L local wires per rank, the state has L, L+1 and L+2 wires under
`mpiexec -n 1/2/4` (22 to 24 wires by default), so every rank holds as many
amplitudes as the single process. Each launch gets OMP_NUM_THREADS = CPUs /
ranks, so the ranks never ask for more threads than there are CPUs, and a
single process runs with each of those thread counts too (the reference of
one rank). Each round (interleaved) times

- the single-process numpy kernel: the plain two-halves 2x2 update
  (n0 = u00 a0 + u01 a1, n1 = u10 a0 + u11 a1) on a 2**L vector, in this
  process alone;
- under each launcher size, the machine's `apply` on local wires of a
  `QubitReorderLocalQmachine` (or the plain machine at -n 1), all ranks at
  once, the slowest rank counted;
- at -n 2/4, swaps of a rank bit with local slot 0 (one contiguous half),
  the middle slot and the last slot (every other amplitude), through each
  transport, against a local copy of the same bytes on the same rank;
- `state_vector()` on a canonical state (one gather) and after swaps that
  leave a global wire in a local slot and two local slots traded (one
  exchange and one local pair swap before the gather), against a copy of the
  gathered bytes into a new array.

Best of the rounds for each. Ratios: per-rank gate throughput / single
process (higher is better, target >= 0.8; also against the machine itself at
the first launcher size), swap / copy (target <= 3) and state_vector / copy.
"""
from cli import import_window  # first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import os
    import sys
    import sysconfig
    import time

    import numpy as np

    from cli import (Parser, amplitudes, check_fits, child_result, integer, power_of_two, print_result, run_main,
                     thread_count)

GATES = [("H", None), ("RX", 0.3), ("RZ", 0.7), ("CNOT", None)]


# -- the single-process reference kernel --------------------------------------


def numpy_gate(psi, L, name, wires, theta):
    def halves(w):
        v = psi.reshape(1 << w, 2, -1)
        return v[:, 0, :], v[:, 1, :]

    if name == "CNOT":
        c, t = wires
        cube = psi.reshape((2,) * L)
        idx0 = [slice(None)] * L
        idx1 = [slice(None)] * L
        idx0[c] = idx1[c] = 1
        idx0[t], idx1[t] = 0, 1
        a, b = cube[tuple(idx0)], cube[tuple(idx1)]
        tmp = a.copy()
        a[...] = b
        b[...] = tmp
        return
    if name == "H":
        u = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    elif name == "RX":
        c, s = np.cos(theta / 2), np.sin(theta / 2)
        u = np.array([[c, -1j * s], [-1j * s, c]])
    else:
        u = np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])
    u = u.astype(psi.dtype)
    a0, a1 = halves(wires[0])
    n0 = u[0, 0] * a0 + u[0, 1] * a1
    a1[...] = u[1, 0] * a0 + u[1, 1] * a1
    a0[...] = n0


def gate_sequence(L, count):
    """`count` gates cycling over names and local wires (the last L wires of
    the whole state are local at every size)."""
    out = []
    for i in range(count):
        name, theta = GATES[i % len(GATES)]
        w = (5 * i) % L
        wires = [w, (w + 1) % L] if name == "CNOT" else [w]
        out.append((name, wires, theta))
    return out


def time_numpy(L, dtype, count):
    psi = np.zeros(1 << L, dtype)
    psi[0] = 1
    seq = gate_sequence(L, count)
    t0 = time.perf_counter()
    for name, wires, theta in seq:
        numpy_gate(psi, L, name, wires, theta)
    return (time.perf_counter() - t0) / count


# -- one MPI job ------------------------------------------------------------------

SWAP_KEYS = ["swap0", "swapM", "swapL"]


def worker(L, dtype_name, count, reps):
    from mpi4py import MPI

    from viravev import kcomplex64, kcomplex128
    from viravev.distributed import get_size
    from viravev.distributed.qubits_reorder import swap_qubits as sq
    from viravev.distributed.qubits_reorder.statemesh import (
        DistributeQMachine, QubitReorderLocalQmachine)

    comm = MPI.COMM_WORLD
    size = get_size()
    g = size.bit_length() - 1
    n = L + g
    dtype = {"complex64": kcomplex64, "complex128": kcomplex128}[dtype_name]
    d = DistributeQMachine(n, dtype)
    if size > 1:
        d.set_just_defined(True)
        d.set_save_op_history_flag(True)
        d.set_qr_config({"qubit": n, "global_qubit": g})
        m = QubitReorderLocalQmachine(d)
    else:
        m = d
    seq = [(name, [g + w for w in wires], theta) for name, wires, theta in gate_sequence(L, count)]
    transports = ["auto", "messages"] if hasattr(sq, "TRANSPORTS") else ["auto"]
    keys = ["gate", "copy", "sv", "sv_moved", "sv_copy"]
    keys += [f"{k}_{t}" for k in SWAP_KEYS for t in transports]
    result = {k: float("inf") for k in keys}

    def timed(fn):
        comm.Barrier()
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        return comm.allreduce(dt, op=MPI.MAX)

    def keep(key, value):
        result[key] = min(result[key], value)

    def gates():
        for name, wires, theta in seq:
            m.apply(name, wires, theta)

    arr = np.asarray(d.states.data).reshape(-1)
    half = arr.size // 2
    src, dst = arr[:half], np.empty(half, arr.dtype)
    executors = {}
    if size > 1:
        executors["auto"] = m.qr_exec
        if "messages" in transports:
            executors["messages"] = sq.QubitReorder(n, size, d.states, transport="messages")
    # The first exchange and gather of a communicator set up its staging
    # memory (and MPI its own): not timed.
    for qr in executors.values():
        qr.swap(0, 0)
        qr.swap(0, 0)
    m.state_vector()
    whole = None
    for _ in range(reps):
        keep("gate", timed(gates) / count)
        keep("copy", timed(lambda: np.copyto(dst, src)))
        for t, qr in executors.items():
            # Slot 0: the exchanged half is one contiguous block; the last
            # slot: every other amplitude (the worst layout).
            for key, slot in zip(SWAP_KEYS, [0, L // 2, L - 1]):
                keep(f"{key}_{t}", timed(lambda: qr.swap(0, slot)))
                qr.swap(0, slot)  # back to canonical for the next one
        box = []
        keep("sv", timed(lambda: box.append(m.state_vector())))
        whole = box.pop()
        keep("sv_copy", timed(whole.copy))
        if size > 1 and L > 1:
            qr = m.qr_exec
            qr.swap(0, 0)
            qr.swap(0, 1)  # wire 0 in slot 0, two local wires traded
            keep("sv_moved", timed(m.state_vector))
        else:
            result["sv_moved"] = result["sv"]
    if comm.Get_rank() == 0:
        print_result(result)


def launch(size, L, dtype, count, reps, threads):
    mpiexec = os.path.join(sysconfig.get_path("scripts"), "mpiexec")
    cmd = [mpiexec, "-n", str(size), sys.executable, "-m", "mpi4py", os.path.abspath(__file__),
           "--worker", "--local", str(L), "--dtype", dtype, "--count", str(count),
           "--reps", str(reps)]
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    return child_result(cmd, timeout=600, env=env)


def main():
    p = Parser(__doc__)
    p.add_argument("--local", type=integer(2), default=22,
                   help="local wires per rank (at least 2: the CNOTs act on two of them)")
    p.add_argument("--dtype", default="complex128", choices=["complex64", "complex128"])
    p.add_argument("--count", type=integer(1), default=24, help="gates per timed run")
    p.add_argument("--reps", type=integer(1), default=3, help="timed runs per launch")
    p.add_argument("--rounds", type=integer(1), default=3)
    p.add_argument("--sizes", type=power_of_two, nargs="+", default=[1, 2, 4],
                   help="launcher sizes (ranks), powers of two")
    p.add_argument("--threads", type=thread_count, default=0,
                   help="threads per rank (0: the CPUs shared out over the ranks)")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.worker:
        worker(a.local, a.dtype, a.count, a.reps)
        return
    # every rank's part, the exchanged half, and the whole vector gathered
    # on rank 0 with its copy
    check_fits(p, "--local", 4 * max(a.sizes) * amplitudes(a.local) * np.dtype(a.dtype).itemsize,
               f"{a.local} local wires on {max(a.sizes)} ranks")
    np_dtype = np.dtype(a.dtype)
    cpus = len(os.sched_getaffinity(0))
    best_np = float("inf")
    # (ranks, threads per rank): every size with its share of the CPUs, and
    # one process with each of those shares, the reference of a rank.
    runs = [(s, a.threads or max(1, cpus // s)) for s in a.sizes]
    runs += [(1, t) for s, t in runs if s > 1 and (1, t) not in runs]
    best = {run: None for run in runs}
    for _ in range(a.rounds):
        for _ in range(a.reps):
            best_np = min(best_np, time_numpy(a.local, np_dtype, a.count))
        for run in runs:
            r = launch(run[0], a.local, a.dtype, a.count, a.reps, run[1])
            best[run] = r if best[run] is None else {k: min(best[run][k], r[k]) for k in r}
    mib = (1 << a.local) * np_dtype.itemsize / 2 / 2**20
    print(f"{a.local} local wires, {a.dtype}, {cpus} CPUs; numpy single-process gate: "
          f"{best_np * 1e3:.2f} ms")
    print("per-rank gate throughput against one process with the same threads (/ -n 1) and "
          "against one process with every CPU (/ all)")
    print(f"{'ranks':>5} {'threads':>7} {'wires':>5} {'gate ms':>8} {'throughput/np':>13} "
          f"{'/ -n 1':>7} {'/ all':>6}   state_vector ms (canonical / moved) vs copy ms")
    full = best[(1, cpus)]["gate"] if (1, cpus) in best else None
    for (s, t), r in best.items():
        g = s.bit_length() - 1
        same = best[(1, t)]["gate"]
        against_all = f"{full / r['gate']:>6.2f}" if full else f"{'-':>6}"
        print(f"{s:>5} {t:>7} {a.local + g:>5} {r['gate'] * 1e3:>8.2f} {best_np / r['gate']:>13.2f} "
              f"{same / r['gate']:>7.2f} {against_all}   {r['sv'] * 1e3:.1f} / "
              f"{r['sv_moved'] * 1e3:.1f} vs {r['sv_copy'] * 1e3:.1f}: "
              f"{r['sv'] / r['sv_copy']:.2f} / {r['sv_moved'] / r['sv_copy']:.2f}x")
    print(f"swaps ({mib:.0f} MiB each way), ms and / copy, slot 0 / middle / last:")
    for (s, _), r in best.items():
        if s == 1:
            continue
        for t in ("auto", "messages"):
            if f"swap0_{t}" not in r:
                continue
            cells = " / ".join(f"{r[f'{k}_{t}'] * 1e3:.1f}" for k in SWAP_KEYS)
            ratios = " / ".join(f"{r[f'{k}_{t}'] / r['copy']:.2f}" for k in SWAP_KEYS)
            print(f"  -n {s} {t:<8} {cells:<22} copy {r['copy'] * 1e3:.1f}   x{ratios}")


if __name__ == "__main__":
    run_main(main)
