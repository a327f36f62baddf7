"""Ranks whose reverse passes go through different forward passes of the
hybrid layer: forwards_worker.py <processes>.

Each pattern runs a short training loop in which the last rank (or every
rank, in turn) does something the others do not. Every rank must raise the
same RuntimeError at the same reduction, naming what differs, instead of
pairing its gradient with another rank's; the ranks go on afterwards
(nothing is left pending). Rank 0 prints "OK forwards" when all passed."""
import sys

import numpy as np

from _harness import Table

from viravev.distributed import CommController
from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer as Layer
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.tensor import VUzedud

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

# nothing is left pending: a layer built afterwards trains in step
table.cases += 1
vqc, layer = fresh_layer()
layer(VUzedud(BATCHES[2])).mean().backward()
grads = world.allgather_rows(np.asarray(vqc.weights.grad.data)[None])
table.close("gradients after the refusals", grads, np.broadcast_to(grads[0], grads.shape), 0)

table.finish()
