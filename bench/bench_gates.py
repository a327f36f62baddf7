"""State-vector gates: the machine's `apply` against one in-place pass over
the same bytes, the previous numpy expressions, and, when they are installed,
pennylane-lightning's `lightning.qubit` kernels and qiskit-aer's statevector
method. Run by hand:

    .venv/bin/python bench/bench_gates.py --threads 1      # one thread
    taskset -c 0,1 .venv/bin/python bench/bench_gates.py   # 2 cores
    .venv/bin/python bench/bench_gates.py                  # all cores

`--threads 1` runs the script again in place of itself (exec) with
OMP_NUM_THREADS=1 and OMP_THREAD_LIMIT=1, which the core's pool, lightning's OpenMP and aer all
follow (aer is also told max_parallel_threads=1). One batch row; low wires are the least significant
bits of the index (the last wires), high wires the most significant (wire 0).

Each round calls every variant once, in turn (interleaved), and the best of
the rounds is kept for each:

- pass: the faster of numpy's in-place `a *= c` and the core's in-place
  `mul_` on the pool over the whole state (read and write every byte once);
- old: the numpy expressions the machine ran before its gates were kernels;
- new: `QMachine.apply` (Python checks and the core's kernel);
- lightning: the gate method of lightning.qubit's StateVectorC64/C128 on the
  same array;
- aer: (a circuit of K + 2 copies of the gate minus one of 2 copies) / K,
  both ending in a measurement (aer skips a circuit that measures nothing,
  and one of only |0...0> is sampled without a pass), on
  AerSimulator(method="statevector", fusion off) at the state's precision.

Ratios printed: new/pass (target <= 1.5), old/pass, new/lightning (target
<= 1.2 on one thread), new/aer (target <= 1.0 on all cores).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
from cli import import_window  # noqa: E402  first: Ctrl-C from here on ends the bench with one line

with import_window():
    import time

    import numpy as np

    from numpy_gates import numpy_1q, numpy_2q
    from cli import Parser, amplitudes, check_fits, comma_list, integer, one_of, run_main, thread_count
    from timing import rerun_with_threads

GATES = ["H", "X", "RX", "RZ", "CNOT", "CZ", "SWAP"]
DTYPES = ["complex64", "complex128"]
THETA = 0.37


# -- the previous numpy path (tests/numpy_gates.py) ---------------------------


def old_apply(arr, name, wires, theta):
    if name in ("CNOT", "CZ", "SWAP"):
        numpy_2q(arr, name, [w + 1 for w in wires])
    else:
        numpy_1q(arr, name, wires[0] + 1, theta)


# -- the other simulators ----------------------------------------------------


def lightning_apply(dtype):
    try:
        import pennylane_lightning.lightning_qubit_ops as ops
    except Exception:
        return None
    cls = getattr(ops, "StateVectorC64" if dtype == np.complex64 else "StateVectorC128", None)
    if cls is None:
        return None
    names = {"H": "Hadamard", "X": "PauliX", "RX": "RX", "RZ": "RZ", "CNOT": "CNOT", "CZ": "CZ", "SWAP": "SWAP"}

    def make(arr, name, wires):
        flat = arr.reshape(-1)
        try:
            sv = cls(flat)
        except TypeError:
            sv = cls(flat.size.bit_length() - 1)
            sv.updateData(flat)
        method = getattr(sv, names[name])
        params = [THETA] if name in ("RX", "RZ") else []
        return lambda: method(list(wires), False, params)

    return make


def aer_runner(threads):
    try:
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
    except Exception:
        return None
    sims = {}

    def make(n, dtype, name, wires, repeats):
        precision = "single" if dtype == np.complex64 else "double"
        key = precision
        if key not in sims:
            sims[key] = AerSimulator(method="statevector", precision=precision, fusion_enable=False,
                                     max_parallel_threads=threads)
        sim = sims[key]
        # qiskit's qubit q is bit q of the index; our wire w is bit n-1-w.
        q = [n - 1 - w for w in wires]
        circuits = []
        for k in (2, 2 + repeats):
            qc = QuantumCircuit(n)
            for _ in range(k):
                if name == "H":
                    qc.h(q[0])
                elif name == "X":
                    qc.x(q[0])
                elif name == "RX":
                    qc.rx(THETA, q[0])
                elif name == "RZ":
                    qc.rz(THETA, q[0])
                elif name == "CNOT":
                    qc.cx(q[0], q[1])
                elif name == "CZ":
                    qc.cz(q[0], q[1])
                else:
                    qc.swap(q[0], q[1])
            # A circuit without a measurement is not simulated at all.
            qc.measure_all()
            circuits.append(qc)
        empty, full = circuits
        return (lambda: sim.run(empty, shots=1).result()), (lambda: sim.run(full, shots=1).result())

    return make


# -- measurement ----------------------------------------------------------------


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def run(args):
    from viravev import _core, kcomplex64, kcomplex128
    from viravev.qnn.vqc.qmachine import QMachine

    threads = int(os.environ.get("OMP_NUM_THREADS", "0") or 0)
    cores = len(os.sched_getaffinity(0))
    print(f"cores available: {cores}; core pool threads: {threads or cores}; numpy {np.__version__}")
    aer = aer_runner(threads if threads else 0)
    print(f"lightning: {'yes' if lightning_apply(np.complex64) else 'not installed'}; "
          f"aer: {'yes' if aer else 'not installed'}")
    header = (f"{'n':>3} {'dtype':>10} {'gate':>5} {'wires':>7} | {'pass ms':>8} {'old':>8} {'new':>8} "
              f"{'light':>8} {'aer':>8} | {'new/pass':>8} {'old/pass':>8} {'new/light':>9} {'new/aer':>7}")
    print(header)
    for dtype_name in args.dtypes:
        dtype = np.complex64 if dtype_name == "complex64" else np.complex128
        kdtype = kcomplex64 if dtype == np.complex64 else kcomplex128
        light = lightning_apply(dtype)
        for n in args.qubits:
            m = QMachine(n, dtype=kdtype)
            core = m.states.data
            arr = np.asarray(core)
            arr[...] = (np.random.default_rng(0).normal(size=arr.shape) / np.sqrt(arr.size)).astype(dtype)
            scale = dtype(1.0)
            for name in args.gates:
                two = name in ("CNOT", "CZ", "SWAP")
                for place in ("low", "high"):
                    if two:
                        wires = [n - 2, n - 1] if place == "low" else [0, 1]
                    else:
                        wires = [n - 1] if place == "low" else [0]
                    theta = THETA if name in ("RX", "RZ") else None
                    fns = {
                        "pass_np": lambda: np.multiply(arr, scale, out=arr),
                        "pass_core": lambda: core.mul_(1.0),
                        "old": lambda: old_apply(arr, name, wires, theta),
                        "new": lambda: m.apply(name, wires, theta),
                    }
                    if light is not None:
                        fns["light"] = light(arr, name, wires)
                    if aer is not None:
                        empty, full = aer(n, dtype, name, wires, args.aer_repeats)
                        fns["aer_empty"], fns["aer_full"] = empty, full
                    for fn in fns.values():
                        fn()
                    best = dict.fromkeys(fns, float("inf"))
                    for _ in range(args.rounds):
                        for key, fn in fns.items():
                            best[key] = min(best[key], timed(fn))
                    t_pass = min(best["pass_np"], best["pass_core"])
                    t_light = best.get("light", float("nan"))
                    t_aer = ((best["aer_full"] - best["aer_empty"]) / args.aer_repeats
                             if aer is not None else float("nan"))
                    ms = lambda t: f"{1e3 * t:8.2f}"
                    print(f"{n:>3} {dtype_name:>10} {name:>5} {place:>7} | {ms(t_pass)} {ms(best['old'])} "
                          f"{ms(best['new'])} {ms(t_light)} {ms(t_aer)} | {best['new'] / t_pass:8.2f} "
                          f"{best['old'] / t_pass:8.2f} {best['new'] / t_light:9.2f} {best['new'] / t_aer:7.2f}",
                          flush=True)
            del m, core, arr


def main():
    ap = Parser(__doc__)
    ap.add_argument("--qubits", type=comma_list(integer(2)), default="20,23,26",
                    help="state sizes in wires, comma-separated (at least 2: the two-wire gates)")
    ap.add_argument("--dtypes", type=comma_list(one_of(DTYPES)), default=",".join(DTYPES),
                    help="comma-separated, from " + ", ".join(DTYPES))
    ap.add_argument("--gates", type=comma_list(one_of(GATES)), default=",".join(GATES),
                    help="comma-separated, from " + ", ".join(GATES))
    ap.add_argument("--rounds", type=integer(1), default=3)
    ap.add_argument("--aer-repeats", type=integer(1), default=12)
    ap.add_argument("--threads", type=thread_count, default=0,
                    help="1: measure on one thread (the script run again with OMP_NUM_THREADS=1; "
                         "0: every CPU this process may use)")
    args = ap.parse_args()
    # the state, and the float64 normals that fill it
    check_fits(ap, "--qubits", amplitudes(max(args.qubits)) * (max(np.dtype(d).itemsize for d in args.dtypes) + 16),
               f"a state of {max(args.qubits)} wires")
    rerun_with_threads(args.threads)
    run(args)


if __name__ == "__main__":
    run_main(main)
