"""Ranks whose reverse passes go through different forward passes of the
hybrid layer: forwards_worker.py <processes>.

Each pattern runs a short training loop in which the last rank (or every
rank, in turn) does something the others do not. Every rank must raise the
same RuntimeError at the same reduction, naming what differs, instead of
pairing its gradient with another rank's; the ranks go on afterwards
(nothing is left pending). Rank 0 prints "OK forwards" when all passed."""
import sys

import numpy as np
from mpi4py import MPI

from _harness import Table

from viravev.distributed import CommController
from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer as Layer
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.tensor import VUzedud, kcomplex128

table = Table("forwards", int(sys.argv[1]))
world = CommController()
rank, last = world.rank, world.size - 1
OBS = {"Z0": 1.0}
ROWS = (5, 3, 7, 4)
BATCHES = [np.random.default_rng(step).uniform(-2, 2, (n, 2)) for step, n in enumerate(ROWS)]


def fresh_layer():
    vqc = AngleEncodedVQC(2, 1, OBS)
    return vqc, Layer(world, vqc, "local", 2, 2, OBS, 0)


def second_forward_alone(layer):
    # the first program: the last rank alone adds a second forward
    loss = layer(VUzedud(BATCHES[0])).mean()
    if rank == last:
        loss = loss + layer(VUzedud(BATCHES[1])).mean()
    yield 0
    loss.backward()


def forward_left_out(layer):
    # every rank runs both forwards; the last rank leaves one out of its loss
    a = layer(VUzedud(BATCHES[0])).mean()
    b = layer(VUzedud(BATCHES[1])).mean()
    yield 0
    (a if rank == last else a + b).backward()


def each_skips_a_step(layer):
    # every rank skips a different whole step, before its forward
    for step, x in enumerate(BATCHES):
        if step == 1 + rank:
            continue
        yield step
        layer(VUzedud(x)).mean().backward()


def one_skips_a_step(layer):
    for step, x in enumerate(BATCHES):
        if step == 1 and rank == last:
            continue
        yield step
        layer(VUzedud(x)).mean().backward()


def extra_backward(layer):
    # the last rank runs its reverse pass of the first step twice
    for step, x in enumerate(BATCHES):
        loss = layer(VUzedud(x)).mean()
        yield step
        loss.backward(retain_graph=True)
        if step == 0 and rank == last:
            loss.backward()


def other_sizes(layer):
    x = BATCHES[0]
    yield 0
    layer(VUzedud(x[:4] if rank == last else x)).mean().backward()


def other_values(layer):
    x = BATCHES[0]
    yield 0
    layer(VUzedud(x + 1 if rank == last else x)).mean().backward()


REASONS = {
    "numbers": ("the forward passes' numbers differ: some ranks ran a forward pass in grad mode, "
                "or a reverse pass, that the others did not"),
    "sizes": "the forward passes' batches differ in size",
    "values": "the forward passes' batches hold different values",
}
LABEL = "(allreduce of the gradient of parameter 'weights' (4 float32))"


def said(rank0, other_rank, other, reason):
    return (f"the processes reduce gradients of different forward passes: rank 0 reduces the "
            f"gradient of {rank0}, rank {other_rank} of {other} {LABEL}: {reason}; every process "
            f"must run the reverse passes of the same forward passes in the same order")


# pattern, the step of the reduction that must refuse (on rank 0), what it says
PATTERNS = [
    (second_forward_alone, 0, said("forward 1 (a batch of 5 rows)", last,
                                   "forwards 1 and 2 (batches of 5 and 3 rows)",
                                   "their reverse passes went through 1 and 2 forward passes of "
                                   "the layer")),
    (forward_left_out, 0, said("forwards 1 and 2 (batches of 5 and 3 rows)", last,
                               "forward 1 (a batch of 5 rows)",
                               "their reverse passes went through 2 and 1 forward passes of the "
                               "layer")),
    # rank 0 skips step 1 and reduces step 2's batch of 7 rows (forward 2)
    # against rank 1's step 1, 3 rows (also forward 2)
    (each_skips_a_step, 2, said("forward 2 (a batch of 7 rows)", 1, "forward 2 (a batch of 3 rows)",
                                REASONS["sizes"])),
    (one_skips_a_step, 1, said("forward 2 (a batch of 3 rows)", last,
                               "forward 2 (a batch of 7 rows)", REASONS["sizes"])),
    (extra_backward, 1, said("forward 2 (a batch of 3 rows)", last, "forward 1 (a batch of 5 rows)",
                             REASONS["numbers"])),
    (other_sizes, 0, said("forward 1 (a batch of 5 rows)", last, "forward 1 (a batch of 4 rows)",
                          REASONS["sizes"])),
]

for pattern, step_expected, want in PATTERNS:
    table.cases += 1
    vqc, layer = fresh_layer()
    message, at = "no error", None
    try:
        for step in pattern(layer):
            at = step
    except RuntimeError as e:
        message = str(e)
    name = pattern.__name__
    table.check(message.startswith(want), f"{name}: {message!r}\n  expected {want!r}")
    table.check(len(set(world.allgather(message))) == 1, f"{name}: not the same error on every rank")
    if rank == 0:
        table.check(at == step_expected, f"{name}: refused at step {at}, not {step_expected}")

# other values of the same size: the digests of the batches differ
table.cases += 1
vqc, layer = fresh_layer()
message = "no error"
try:
    for _ in other_values(layer):
        pass
except RuntimeError as e:
    message = str(e)
table.check(message.startswith("the processes reduce gradients of different forward passes: rank 0 "
                               "reduces the gradient of forward 1 (a batch of 5 rows, digest ")
            and f"rank {last} of forward 1 (a batch of 5 rows, digest " in message
            and message.count(REASONS["values"]) == 1, f"other_values: {message!r}")
table.check(len(set(world.allgather(message))) == 1, "other_values: not the same error on every rank")

# Two layers over two VQCs: the gradients reduce in the order the VQCs were
# built, whatever the order of the loss's terms on each rank (the terms
# added in rank order, or over a set of layers, whose order follows ids).
# VQCs of one shape over one batch, and of other shapes over other batches.
alone = CommController(MPI.COMM_SELF)


def two_layers(shapes):
    built = []
    for controller in (world, alone):
        vqcs = [AngleEncodedVQC(w, d, OBS, dtype=kcomplex128) for w, d in shapes]
        for vqc, value in zip(vqcs, (0.3, -0.7)):
            vqc.weights.data.copy_(VUzedud(np.full(tuple(vqc.weights.shape), value)).data)
        built.append((vqcs, [Layer(controller, v, "local", w, w, OBS, 0)
                             for v, (w, _) in zip(vqcs, shapes)]))
    return built


X = np.linspace(-2, 2, 15).reshape(5, 3)
for shapes, batches in [([(2, 1), (2, 1)], (X[:, :2], X[:, :2])),
                        ([(2, 1), (3, 2)], (X[:, :2], X[:3]))]:
    for order in ("rank", "set"):
        table.cases += 1
        (vqcs, layers), (solo_vqcs, solo_layers) = two_layers(shapes)
        solo_layers[0](VUzedud(batches[0])).mean().backward()
        terms = [solo_layers[1](VUzedud(batches[1])).mean()]
        terms[0].backward()
        pairs = list(zip(layers, batches))
        if order == "rank":
            picked = pairs[rank % 2:] + pairs[:rank % 2]
        else:
            picked = [(h, dict(pairs)[h]) for h in set(layers)]
        message = "no error"
        try:
            sum(h(VUzedud(x)).mean() for h, x in picked).backward()
        except RuntimeError as e:
            message = str(e)
        label = f"two layers of shapes {shapes}, terms in {order} order"
        table.check(message == "no error", f"{label}: {message}")
        for k in range(2):
            got = np.asarray(vqcs[k].weights.grad.data)
            table.close(f"{label}: VQC {k}", got, np.asarray(solo_vqcs[k].weights.grad.data), 1e-12)
            every = world.allgather_rows(got[None])
            table.check(bool((every == every[:1]).all()), f"{label}: VQC {k} differs between ranks")

# the last rank leaves the second layer out of its loss: every rank raises
# the same error, naming the VQC its reverse pass did not reach and its layer
table.cases += 1
(vqcs, layers), _ = two_layers([(2, 1), (2, 1)])
a, b = (h(VUzedud(X[:, :2])).mean() for h in layers)
message = "no error"
try:
    (a if rank == last else a + b).backward()
except RuntimeError as e:
    message = str(e)
second = layers[1]._dp_number
index = layers[1]._share.index
nth = f"{index}{ {1: 'st', 2: 'nd', 3: 'rd'}.get(index % 10 if index % 100 // 10 != 1 else 0, 'th')}"
want = (f"the processes reduce gradients of different forward passes: rank 0 reduces the gradient "
        f"of VQCs {index - 1} and {index}, rank {last} of VQC {index - 1} (allreduce of the gradients "
        f"of VQCs {index - 1} and {index} (8 float64)): rank 0's reverse pass reached VQC {index} "
        f"(the {nth} VQC of a data-parallel layer built, AngleEncodedVQC with 'weights' "
        f"(1, 2, 2)) through forward 1 (a batch of 5 rows) of layer {second}, rank {last}'s did not "
        f"reach it (a layer left out of the loss on some ranks); every process must run the reverse "
        f"passes of the same forward passes in the same order")
table.check(message.startswith(want), f"layer left out: {message!r}\n  expected {want!r}")
table.check(len(set(world.allgather(message))) == 1, "layer left out: not the same error on every rank")

# nothing is left pending: a layer built afterwards trains in step
table.cases += 1
vqc, layer = fresh_layer()
layer(VUzedud(BATCHES[2])).mean().backward()
grads = world.allgather_rows(np.asarray(vqc.weights.grad.data)[None])
table.close("gradients after the refusals", grads, np.broadcast_to(grads[0], grads.shape), 0)

table.finish()
