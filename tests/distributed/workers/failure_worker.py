"""Jobs where one rank goes wrong: failure_worker.py <case>, on 2 processes.

Each case must end the whole job with the failing rank's error on stderr,
under `python -m mpi4py` and under a plain `python` launch alike, instead of
leaving the other rank waiting. The collective cases expect a short
VIRAVEV_MPI_TIMEOUT; rank 0 of a job that got through prints "NO FAILURE".
"""
import sys

import numpy as np
from mpi4py import MPI

from viravev import kcomplex64, kcomplex128
from viravev.distributed import CommController
from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer as Layer
from viravev.distributed.qubits_reorder.statemesh import DistributeQMachine, QubitReorderLocalQmachine
from viravev.qnn.vqc import AngleEncodedVQC
import viravev.tensor as T
from viravev.tensor import VUzedud

CASE = sys.argv[1]
OBS = [{"Z0": 1.0, "X1": 0.5}]

if CASE == "chained":
    # a hook the script set before the package's world: it still runs
    def previous_hook(kind, value, tb):
        sys.__excepthook__(kind, value, tb)
        print(f"previous hook saw {kind.__name__}: {value}", file=sys.stderr, flush=True)
    sys.excepthook = previous_hook

world = CommController()
rank, last = world.rank, world.size - 1
x = np.random.default_rng(3).uniform(-1, 1, (4, 2))


def layer(obs=OBS):
    return Layer(world, AngleEncodedVQC(2, 1, obs, dtype=kcomplex128), "local", 2, 2, obs, 0)


def mean_loss(out):
    return T.mean(out)


def local_machine(wires=3, batch=2, dtype=kcomplex128):
    d = DistributeQMachine(wires, dtype)
    d.reset_states(batch)
    d.set_just_defined(True)
    d.set_save_op_history_flag(True)
    d.set_qr_config({"qubit": wires, "global_qubit": 1})
    return QubitReorderLocalQmachine(d)


def raising_df(g):
    raise RuntimeError(f"df broke on rank {rank}")


def backward_of_layer():
    # both ranks ran the layer's forward; rank 0 alone runs its backward
    out = LAYER_OUTPUT[0]
    out.backward(VUzedud(np.ones(out.shape)))
    return np.asarray(out.data)


def h_on_global_wire():
    m = local_machine()
    m.apply("H", [0])


def cnot_on_global_wire():
    # wire 1 sits in local slot 0: the exchange takes local slot 1
    m = local_machine()
    m.apply("CNOT", [0, 1])


def allreduce5():
    return world.allreduce(np.arange(5.) + 1)


# rank 0's collective, rank 1's collective
MISMATCHED = {
    "allreduce_vs_barrier": (allreduce5, world.barrier),
    "allreduce_lengths": (allreduce5, lambda: world.allreduce(np.arange(8.) + 1)),
    "allgather_vs_allreduce": (lambda: world.allgather([1, 2]), allreduce5),
    "skipped_backward": (backward_of_layer, lambda: world.allreduce([100, 200, 300, 400])),
    "machine_vs_allreduce": (local_machine, allreduce5),
    "bcast_roots": (lambda: world.bcast("x", root=0), lambda: world.bcast("y", root=1)),
    "swaps_differ": (h_on_global_wire, cnot_on_global_wire),
}

if CASE == "pauli":
    # a bad observable on the last rank only; rank 0 goes on to the backward
    out = layer([{"Q0": 1.0}] if rank == last else OBS)(VUzedud(x))
    mean_loss(out).backward()
elif CASE == "chained":
    if rank == last:
        raise ValueError(f"rank {rank} broke")
    world.barrier()
elif CASE in ("wires", "batch", "dtype"):
    other = {"wires": dict(wires=4), "batch": dict(batch=3), "dtype": dict(dtype=kcomplex64)}[CASE]
    m = local_machine(**(other if rank == last else {}))
    m.apply("H", [0])
elif CASE == "small_batch":
    out = layer()(VUzedud(x[:1]))
    mean_loss(out).backward()
elif CASE == "df":
    out = layer()(VUzedud(x))
    if rank == last:
        out = T._record(out.data, "breaks", out, raising_df)
    mean_loss(out).backward()
elif CASE == "rank0_backward":
    out = layer()(VUzedud(x))
    if rank == 0:
        mean_loss(out).backward()
elif CASE == "nan_skip":
    # a target of the last rank's rows of the second batch is NaN: that rank
    # skips the step, the others run its reverse pass
    lay = layer()
    for step in range(2):
        out = lay(VUzedud(x + step))
        target = np.zeros(out.shape)
        if step == 1 and rank == last:
            target[-1, 0] = np.nan
        loss = mean_loss(T.mul(out, VUzedud(target + 1.0)))
        if np.isfinite(np.asarray(loss.data)).all():
            loss.backward()
elif CASE in ("skip_each", "skip_one", "forward_alone"):
    # Steps of a training loop in which ranks drift apart without a
    # collective of their own: each rank alone skips a different batch, one
    # rank alone skips one, or rank 0 alone runs an extra forward pass in
    # grad mode. The first reduction of a gradient of another forward pass
    # is refused on every rank.
    vqc = AngleEncodedVQC(2, 1, {"Z0": 1.0})
    lay = Layer(world, vqc, "local", 2, 2, {"Z0": 1.0}, 0)
    rng = np.random.default_rng(0)
    try:
        for step in range(4):
            out = lay(VUzedud(rng.uniform(-3, 3, (4, 2))))
            vqc.weights.grad = None
            if CASE == "skip_each" and step == 1 + rank:
                continue
            if CASE == "skip_one" and step == 1 and rank == last:
                continue
            if CASE == "forward_alone" and step == 1 and rank == 0:
                lay(VUzedud(rng.uniform(-3, 3, (4, 2))))
            out.backward(VUzedud(np.ones(out.shape) / out.shape[0]))
            print(f"rank {rank} step {step} reduced", flush=True)
    except RuntimeError as e:
        print(f"rank {rank} refused: {e}", file=sys.stderr, flush=True)
        raise
elif CASE == "expval":
    m = local_machine()
    m.apply("H", [0])
    if rank == 0:
        m.expval({"Z0": 1.0})
elif CASE == "gate_vs_allreduce":
    # rank 1 exchanges for a gate on a global wire while rank 0 reduces: no
    # pairing of the two, an error on each rank within the deadline
    m = local_machine()
    try:
        if rank == 0:
            got = world.allreduce(np.arange(5.) + 1)
            print(f"rank 0 allreduce gave {got}", flush=True)
        else:
            m.apply("H", [0])
            print("rank 1 applied H", flush=True)
    except RuntimeError as e:
        print(f"rank {rank} refused: {e}", file=sys.stderr, flush=True)
        raise
elif CASE in MISMATCHED:
    LAYER_OUTPUT = [layer()(VUzedud(x))] if CASE == "skipped_backward" else []
    # the ranks run different collectives of the package: each must refuse
    # before any data moves, with the same message naming both sides
    try:
        got = MISMATCHED[CASE][rank]()
        print(f"rank {rank} got {got}", flush=True)
    except RuntimeError as e:
        print(f"rank {rank} refused: {e}", file=sys.stderr, flush=True)
        raise
else:
    raise SystemExit(f"unknown case {CASE}")
# A blocking barrier of MPI itself, not the package's: a rank that got
# through waits here until the failing rank ends the job.
MPI.COMM_WORLD.Barrier()
if rank == 0:
    print("NO FAILURE", flush=True)
