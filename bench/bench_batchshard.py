"""The data-parallel hybrid layer, run by hand:

    taskset -c 0,1 .venv/bin/python bench/bench_batchshard.py   # 2 cores
    .venv/bin/python bench/bench_batchshard.py                  # all cores

64 samples, 8 qubits, 4 layers (AngleEncodedVQC, complex64).
1. One process: the layer's forward (exact, and 1000 shots) against the VQC's
   forward alone, interleaved rounds, best of each; plus where the layer's
   time goes (circuit text, conversion, the framework's simulation).
2. The layer's forward under `mpiexec -n 2` against `-n 1` (the environment's
   own launcher; each rank times its share between barriers, best round).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cli import import_window  # noqa: E402  first: Ctrl-C from here on ends the bench with one line

with import_window():
    import argparse
    import sysconfig
    import time

    import numpy as np

    from cli import Parser, child_result, integer, print_result, run_main
    from timing import best_time

SAMPLES, WIRES, LAYERS = 64, 8, 4
PAULI = [{"Z0": 1.0, "X1 X2": 0.5}, {"Z7": 1.0}]


def build(comm, shots):
    from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer
    from viravev.qnn.vqc import AngleEncodedVQC

    vqc = AngleEncodedVQC(WIRES, LAYERS, PAULI)
    return vqc, DataParallelHybirdVQCFenwixQVMLayer(comm, vqc, "local", WIRES, WIRES, PAULI, shots)


def data():
    from viravev.tensor import VUzedud

    return VUzedud(np.random.default_rng(0).uniform(-np.pi, np.pi, (SAMPLES, WIRES)).astype(np.float32))


def single(rounds):
    import zivivoro
    from viravev.distributed import CommController
    from viravev.qnn.vqc.qcircuit import vqc_to_haldenir_list

    comm = CommController()
    vqc, exact = build(comm, 0)
    _, sampled = build(comm, 1000)
    sampled.vqc_module = vqc
    x = data()
    cases = {"vqc": lambda: vqc(x), "layer exact": lambda: exact(x), "layer 1000 shots": lambda: sampled(x)}
    vqc(x)
    texts = vqc_to_haldenir_list(vqc)
    progs = [zivivoro.convert_haldenir_str_to_qprog(t, exact.m_machine)[0] for t in texts]
    parts = {"circuit text": lambda: vqc_to_haldenir_list(vqc),
             "conversion": lambda: [zivivoro.convert_haldenir_str_to_qprog(t, exact.m_machine) for t in texts],
             "simulation": lambda: exact.m_machine.pauli_expectations_batch(progs, ["Z0", "X1 X2", "Z7"], 0)}
    best = {k: float("inf") for k in list(cases) + list(parts)}
    for _ in range(rounds):
        for k, fn in list(cases.items()) + list(parts.items()):
            best[k] = min(best[k], best_time(fn, min_time=0.05, min_runs=2))
    print(f"one process, {SAMPLES} samples, {WIRES} qubits, {LAYERS} layers (best of {rounds} rounds):")
    for k in cases:
        print(f"  {k:18s} {best[k] * 1e3:8.2f} ms   ratio to the VQC {best[k] / best['vqc']:.2f}x")
    print("  the layer's extra time:")
    for k in parts:
        print(f"    {k:16s} {best[k] * 1e3:8.2f} ms")


def worker(rounds):
    from viravev.distributed import CommController

    comm = CommController()
    _, layer = build(comm, 0)
    x = data()
    layer(x)
    best = float("inf")
    for _ in range(rounds):
        comm.barrier()
        t0 = time.perf_counter()
        layer(x)
        comm.barrier()
        best = min(best, time.perf_counter() - t0)
    if comm.rank == 0:
        print_result({"best": best})


def launch(n, rounds):
    mpiexec = os.path.join(sysconfig.get_path("scripts"), "mpiexec")
    return child_result([mpiexec, "-n", str(n), sys.executable, "-m", "mpi4py", __file__,
                         "--worker", "--rounds", str(rounds)], timeout=600)["best"]


def main():
    ap = Parser(__doc__)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--rounds", type=integer(1), default=5)
    args = ap.parse_args()
    if args.worker:
        return worker(args.rounds)
    print(f"CPUs available: {len(os.sched_getaffinity(0))}")
    single(args.rounds)
    times = {1: float("inf"), 2: float("inf")}
    for _ in range(2):  # interleaved launches
        for n in (1, 2):
            times[n] = min(times[n], launch(n, args.rounds * 4))
    print(f"layer forward under mpiexec: -n 1 {times[1] * 1e3:.2f} ms, -n 2 {times[2] * 1e3:.2f} ms, "
          f"ratio {times[2] / times[1]:.2f}x")


if __name__ == "__main__":
    run_main(main)
