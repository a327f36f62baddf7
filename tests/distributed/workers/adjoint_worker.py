"""Adjoint gradients under MPI: the data-parallel layer over a VQC that
differentiates by the adjoint sweep gives the one-process gradient (and
parameter shift's), and a state spread over the ranks refuses "adjoint" with
the same error on every rank.

Arguments: the expected number of processes, the batch size. Checks are
collected and judged over all ranks at the end; rank 0 prints "OK adjoint"."""
import sys

import numpy as np
from mpi4py import MPI

from _harness import Table

from viravev.distributed import CommController  # noqa: E402
from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer as Layer  # noqa: E402
from viravev.distributed.qubits_reorder.statemesh import DistributeQMachine, QubitReorderLocalQmachine  # noqa: E402
from viravev.qnn.vqc import AngleEncodedVQC  # noqa: E402
from viravev.tensor import VUzedud, kcomplex64, kcomplex128  # noqa: E402

OBS = [{"Z0": 0.5, "X1 Y2": -1.2}, {"Z1 Z2": 1.0, "": 0.3}]
WIRES, LAYERS = 3, 2
N_SAMPLES = int(sys.argv[2])

table = Table("adjoint", int(sys.argv[1]))
world = CommController()
rank, size = world.rank, world.size
rng = np.random.default_rng(7)                          # the same data on every rank
x = rng.uniform(-np.pi, np.pi, (N_SAMPLES, WIRES))
G = rng.normal(size=(N_SAMPLES, len(OBS)))
start = rng.uniform(0, 2 * np.pi, (LAYERS, WIRES, 2))
lo, hi = np.array_split(np.arange(N_SAMPLES), size)[rank][[0, -1]]
rows = slice(lo, hi + 1)

for dtype, tol in [(kcomplex128, 1e-12), (kcomplex64, 1e-5)]:
    table.cases += 1
    grads = {}
    for label, comm, mode in [("ranks", world, "adjoint"), ("one process", CommController(MPI.COMM_SELF), "adjoint"),
                              ("parameter shift", CommController(MPI.COMM_SELF), "")]:
        vqc = AngleEncodedVQC(WIRES, LAYERS, OBS, dtype=dtype, grad_mode=mode)
        vqc.weights.data.copy_(VUzedud(start).data)
        layer = Layer(comm, vqc, "local", WIRES, WIRES, OBS, 0)
        xin = VUzedud(x)
        out = layer(xin)
        share = rows if comm is world else slice(0, N_SAMPLES)
        out.backward(VUzedud(G[share] / (share.stop - share.start)))
        grads[label] = np.asarray(vqc.weights.grad.data).astype(np.float64)
    table.close(f"{dtype} adjoint over the ranks vs one process", grads["ranks"], grads["one process"], tol)
    table.close(f"{dtype} adjoint vs parameter shift", grads["one process"], grads["parameter shift"], tol)

# A state with global qubits: the gates run, the sweep is refused alike on
# every rank, before anything is exchanged.
table.cases += 1
d = DistributeQMachine(WIRES, kcomplex128, grad_mode="adjoint")
d.reset_states(2)
d.set_just_defined(True)
d.set_save_op_history_flag(True)
d.set_qr_config({"qubit": WIRES, "global_qubit": size.bit_length() - 1})
m = QubitReorderLocalQmachine(d)
m.apply("H", [0])
m.apply("RX", [1], 0.3)
try:
    m.adjoint_gradients({"Z0": 1.0}, np.ones(2))
    message = "no error"
except ValueError as e:
    message = str(e)
table.check(f"spread over {size} processes" in message and 'grad_mode=""' in message,
            f"distributed refusal: {message}")
table.check(len(set(world.allgather(message))) == 1, "distributed refusal: not the same error everywhere")

table.finish()
