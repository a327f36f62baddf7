"""The hybrid layer under MPI: gathered outputs against one process's full
batch, gradients of per-rank mean losses against the full batch's (shares of
unequal size included), parameters in step after an optimizer step, and VQCs
that differ between ranks refused alike on every rank.

Arguments: the expected number of processes, the batch size. Checks are collected and judged
over all ranks at the end (a rank that raised mid-table would leave the others
waiting in a collective); rank 0 prints "OK batchshard" when all passed."""
import os
import sys

import numpy as np
from mpi4py import MPI

from _harness import Table

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package"))

from circuit_ref import expectation  # noqa: E402
from viravev.distributed import CommController  # noqa: E402
from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer as Layer  # noqa: E402
from viravev.distributed.batchshard.utils import gather_data  # noqa: E402
from viravev.config import no_grad  # noqa: E402
from viravev.optim import SGD  # noqa: E402
from viravev.qnn.vqc import AngleEncodedVQC  # noqa: E402
import viravev.tensor as T  # noqa: E402
from viravev.tensor import VUzedud, kcomplex64, kcomplex128  # noqa: E402

OBS = [{"Z0": 0.5, "X1 Y2": -1.2}, {"Z1 Z2": 1.0, "": 0.3}, {"Y0 X2": 0.7}]
WIRES, LAYERS, SHOTS = 3, 2, 2000
N_SAMPLES = int(sys.argv[2])

table = Table("batchshard", int(sys.argv[1]))
check, close = table.check, table.close
world = CommController()
rank, size = world.rank, world.size

rng = np.random.default_rng(2024)                       # the same data on every rank
x = rng.uniform(-np.pi, np.pi, (N_SAMPLES, WIRES))
G = rng.normal(size=(N_SAMPLES, len(OBS)))
lo, hi = np.array_split(np.arange(N_SAMPLES), size)[rank][[0, -1]]
rows = slice(lo, hi + 1)

# A VQC that differs on the last rank: the same ValueError on every rank,
# naming the parameter, the rank and both values, before anything is sent.
last = size - 1
for label, (layers, dtype), want in [
        ("shape", (LAYERS + 1, kcomplex128),
         f"the shape of parameter 'weights' is ({LAYERS + 1}, {WIRES}, 2) on rank {last} "
         f"but ({LAYERS}, {WIRES}, 2) on rank 0"),
        ("dtype", (LAYERS, kcomplex64), f"the dtype of parameter 'weights' is float32 on rank {last} "
         f"but float64 on rank 0")]:
    table.cases += 1
    built = (layers, dtype) if rank == last else (LAYERS, kcomplex128)
    other = AngleEncodedVQC(WIRES, built[0], OBS, dtype=built[1])
    try:
        Layer(world, other, "local", WIRES, WIRES, OBS, 0)
        message = "no error"
    except ValueError as e:
        message = str(e)
    check(want in message, f"VQC {label} differs: {message}")
    check(len(set(world.allgather(message))) == 1, f"VQC {label} differs: not the same error everywhere")

vqc = AngleEncodedVQC(WIRES, LAYERS, OBS, dtype=kcomplex128)
# different starting values on every rank: the layer must take rank 0's
mine = np.random.default_rng(rank).uniform(0, 2 * np.pi, (LAYERS, WIRES, 2))
vqc.weights.data.copy_(VUzedud(mine).data)
start = world.bcast(mine, root=0)

# the single-process reference: the same circuit with rank 0's values, one process
solo_vqc = AngleEncodedVQC(WIRES, LAYERS, OBS, dtype=kcomplex128)
solo_vqc.weights.data.copy_(VUzedud(start).data)
solo = Layer(CommController(MPI.COMM_SELF), solo_vqc, "local", WIRES, WIRES, OBS, 0)

layer = Layer(world, vqc, "local", WIRES, WIRES, OBS, 0)
close("parameters broadcast from rank 0", np.asarray(vqc.weights.data), start, 0)
# a built layer's parameter (it holds the layer's hook) goes as its values
table.cases += 1
sent = world.bcast(vqc.weights if rank == 0 else None)
close("bcast of a built layer's parameter", np.asarray(sent.data), start, 0)
check(rank == 0 or not sent._post_accumulate_grad_hooks, "bcast of a parameter: hooks sent along")

# exact outputs, gathered in rank order
out = layer(VUzedud(x))
check(out.shape == [hi + 1 - lo, len(OBS)], f"share shape {out.shape}")
full = np.asarray(solo(VUzedud(x)).data)
close("exact outputs", np.asarray(gather_data(layer, out).data), full, 1e-12)

# gradients of the mean loss: every rank holds the full batch's gradient
out.backward(VUzedud(G[rows] / (hi + 1 - lo)))
solo_vqc.weights.grad = None
solo(VUzedud(x)).backward(VUzedud(G / N_SAMPLES))
want = np.asarray(solo_vqc.weights.grad.data)
close("gradient", np.asarray(vqc.weights.grad.data), want, 1e-12)
everyone = world.allgather_rows(np.asarray(vqc.weights.grad.data)[None])
close("gradients equal on all ranks", everyone, np.broadcast_to(everyone[0], everyone.shape), 0)

# Forward passes over batches split otherwise (an evaluation under no_grad, a
# forward never followed by a backward) between a training forward and its
# backward: the weights are the training forward's rows. N + 1 rows split in
# other proportions than N on every job of the table.
x_more = np.random.default_rng(5).uniform(-np.pi, np.pi, (N_SAMPLES + 1, WIRES))
# An evaluation under no_grad on rank 0 alone takes no forward pass's number:
# the later cases' reductions still pair.
for label, under_no_grad, with_graph in [("no_grad on rank 0 alone", x_more if rank == 0 else None,
                                          None),
                                         ("no_grad", x_more, None), ("graph", None, x_more),
                                         ("both", x_more, x_more[:size])]:
    table.cases += 1
    vqc.weights.grad = None
    train = layer(VUzedud(x))
    if under_no_grad is not None:
        with no_grad():
            layer(VUzedud(under_no_grad))
    if with_graph is not None:
        layer(VUzedud(with_graph))
    train.backward(VUzedud(G[rows] / (hi + 1 - lo)))
    close(f"gradient after another forward ({label})", np.asarray(vqc.weights.grad.data), want, 1e-12)

# One reverse pass through several forward passes whose batches the ranks
# split differently (gradient accumulation over batches of different sizes),
# each loss a rank's mean over its own rows with a weight of its own: the
# gradient of the whole batches' weighted mean losses, as one process gives
# it. A forward of another size under no_grad in between weighs nothing.
if size <= 3:
    rng_acc = np.random.default_rng(77)
    for label, batches, weights in [("5 and P rows, plain means", (5, size), (1.0, 1.0)),
                                    ("5, 4 and 3 rows, weighted", (5, 4, 3), (0.7, -1.3, 2.0)),
                                    ("5 rows twice", (5, 5), (1.0, 0.5))]:
        table.cases += 1
        xs = [rng_acc.uniform(-np.pi, np.pi, (b, WIRES)) for b in batches]
        gs = [rng_acc.normal(size=(b, len(OBS))) for b in batches]
        acc_vqc = AngleEncodedVQC(WIRES, LAYERS, OBS, dtype=kcomplex128)
        acc_vqc.weights.data.copy_(VUzedud(start).data)
        acc = Layer(world, acc_vqc, "local", WIRES, WIRES, OBS, 0)
        acc_solo_vqc = AngleEncodedVQC(WIRES, LAYERS, OBS, dtype=kcomplex128)
        acc_solo_vqc.weights.data.copy_(VUzedud(start).data)
        acc_solo = Layer(CommController(MPI.COMM_SELF), acc_solo_vqc, "local", WIRES, WIRES, OBS, 0)
        loss = solo_loss = None
        for i, (xb, gb, c) in enumerate(zip(xs, gs, weights)):
            b_lo, b_hi = np.array_split(np.arange(len(xb)), size)[rank][[0, -1]]
            part = (acc(VUzedud(xb)) * VUzedud(gb[b_lo:b_hi + 1])).mean() * c
            whole = (acc_solo(VUzedud(xb)) * VUzedud(gb)).mean() * c
            loss = part if loss is None else loss + part
            solo_loss = whole if solo_loss is None else solo_loss + whole
            if i == 0:
                with no_grad():
                    acc(VUzedud(x_more))
        loss.backward()
        solo_loss.backward()
        got_acc = np.asarray(acc_vqc.weights.grad.data)
        want_acc = np.asarray(acc_solo_vqc.weights.grad.data)
        close(f"accumulated gradient ({label})", got_acc, want_acc, 1e-12)
        check(np.abs(want_acc).max() > 1e-3, f"accumulated gradient ({label}) is too small to tell")
        everyone = world.allgather_rows(got_acc[None])
        close(f"accumulated gradient ({label}) equal on all ranks", everyone,
              np.broadcast_to(everyone[0], everyone.shape), 0)

# Schedules over several reverse passes, each never refused: the same
# graph's reverse pass twice (retain_graph), gradients of two batches of
# other sizes accumulated over two reverse passes, and a reverse pass that
# reaches the parameters through no forward pass of the layer (a penalty on
# the weights), followed by a training step whose reduction still pairs.
G_more = np.random.default_rng(6).normal(size=(N_SAMPLES + 1, len(OBS)))
m_lo, m_hi = np.array_split(np.arange(N_SAMPLES + 1), size)[rank][[0, -1]]


def penalty(weights):
    return T.mean(weights * weights)


for label, run in [
        ("retain_graph, two reverse passes",
         lambda lay, g, g_more: [lay_out.backward(g, retain_graph=True)
                                for lay_out in [lay(VUzedud(x))] for _ in range(2)]),
        ("accumulated over two reverse passes",
         lambda lay, g, g_more: [lay(VUzedud(x)).backward(g),
                                lay(VUzedud(x_more)).backward(g_more)]),
        ("a penalty alone, then a step",
         lambda lay, g, g_more: [penalty(lay.vqc_module.weights).backward(),
                                lay(VUzedud(x)).backward(g)])]:
    table.cases += 1
    vqc.weights.grad = None
    solo_vqc.weights.grad = None
    run(layer, VUzedud(G[rows] / (hi + 1 - lo)), VUzedud(G_more[m_lo:m_hi + 1] / (m_hi + 1 - m_lo)))
    run(solo, VUzedud(G / N_SAMPLES), VUzedud(G_more / (N_SAMPLES + 1)))
    got_many = np.asarray(vqc.weights.grad.data)
    close(f"gradient ({label})", got_many, np.asarray(solo_vqc.weights.grad.data), 1e-12)
    everyone = world.allgather_rows(got_many[None])
    close(f"gradient ({label}) equal on all ranks", everyone,
          np.broadcast_to(everyone[0], everyone.shape), 0)

# The gradient that reaches the rows themselves: size * n_r / n times that of
# the rank's own loss, which is size times one process's at the rank's rows
# (zero at the others'); the mean over the ranks is one process's.
table.cases += 1
vqc.weights.grad = None
solo_vqc.weights.grad = None
rows_in = VUzedud(x, requires_grad=True)
layer(rows_in).backward(VUzedud(G[rows] / (hi + 1 - lo)))
solo_in = VUzedud(x, requires_grad=True)
solo(solo_in).backward(VUzedud(G / N_SAMPLES))
got_x, want_x = np.asarray(rows_in.grad.data), np.asarray(solo_in.grad.data)
mine_only = np.zeros_like(want_x)
mine_only[rows] = size * want_x[rows]
check(np.abs(want_x).max() > 1e-3, "the rows' gradient is too small to tell")
close("the rows' gradient: size times one process's at the rank's rows", got_x, mine_only, 1e-12)
close("the rows' gradient: the ranks' mean", world.allreduce(got_x) / size, want_x, 1e-12)
# ... and the rank's own loss's gradient times size * n_r / n
own_in = VUzedud(x[rows], requires_grad=True)
solo(own_in).backward(VUzedud(G[rows] / (hi + 1 - lo)))
close("the rows' gradient: size * n_r / n times the own loss's", got_x[rows],
      size * (hi + 1 - lo) / N_SAMPLES * np.asarray(own_in.grad.data), 1e-12)
close("the parameters' gradient beside the rows'", np.asarray(vqc.weights.grad.data), want, 1e-12)
solo_vqc.weights.grad = None
solo(VUzedud(x)).backward(VUzedud(G / N_SAMPLES))

# one step keeps the ranks in step
SGD(vqc.parameters(), lr=0.1).step()
SGD(solo_vqc.parameters(), lr=0.1).step()
close("parameters after a step", np.asarray(vqc.weights.data), np.asarray(solo_vqc.weights.data), 1e-12)
everyone = world.allgather_rows(np.asarray(vqc.weights.data)[None])
close("parameters equal on all ranks", everyone, np.broadcast_to(everyone[0], everyone.shape), 0)

# sampled outputs within 5 sigma of the exact values
sampled = Layer(world, vqc, "local", WIRES, WIRES, OBS, SHOTS, submit_kwargs={"seed": 11 + rank})
got = np.asarray(gather_data(sampled, sampled(VUzedud(x))).data)
theta = np.asarray(vqc.weights.data)
for i in range(N_SAMPLES):
    ops = [("RY", (w,), x[i, w]) for w in range(WIRES)]
    for layer_i in range(LAYERS):
        for w in range(WIRES):
            ops += [("RX", (w,), theta[layer_i, w, 0]), ("RZ", (w,), theta[layer_i, w, 1])]
        ops += [("CNOT", (w, (w + 1) % WIRES), None) for w in range(WIRES)]
    for j, obs in enumerate(OBS):
        terms = {word: expectation(WIRES, ops, word) for word in obs}
        mean = sum(c * terms[w] for w, c in obs.items())
        sigma = np.sqrt(sum(c * c * max(1 - terms[w] ** 2, 0.0) for w, c in obs.items()) / SHOTS)
        check(abs(got[i, j] - mean) <= 5 * sigma + 1e-12,
              f"sampled [{i},{j}] {got[i, j]:.4f} vs {mean:.4f} (sigma {sigma:.4f})")

# The last rank alone runs a forward pass in grad mode: the next step's
# reduction pairs gradients of different forward passes, and every rank
# raises the same error naming rank 0 and the last rank.
if size > 1:
    table.cases += 1
    drift_vqc = AngleEncodedVQC(WIRES, LAYERS, OBS, dtype=kcomplex128)
    drift = Layer(world, drift_vqc, "local", WIRES, WIRES, OBS, 0)
    message = "no error"
    try:
        for step in range(2):
            out = drift(VUzedud(x))
            if step == 0 and rank == last:
                drift(VUzedud(x))
            out.backward(VUzedud(G[rows] / (hi + 1 - lo)))
    except RuntimeError as e:
        message = str(e)
    check(message.startswith(
        f"the processes reduce gradients of different forward passes: rank 0 reduces the gradient "
        f"of forward 2 (a batch of {N_SAMPLES} rows), rank {last} of forward 3 (a batch of "
        f"{N_SAMPLES} rows) (allreduce of the gradient of parameter 'weights'"),
        f"forward on the last rank alone: {message}")
    check(len(set(world.allgather(message))) == 1, "forward on the last rank alone: not the same error")

table.finish()
