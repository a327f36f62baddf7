"""Random training schedules over several data-parallel layers:
schedules_worker.py <processes> <seed> <schedules>.

Each schedule builds two or three VQCs (of one shape, or of other shapes and
dtypes; sometimes two layers over one VQC), then runs one or two reverse
passes of a loss of several terms (a layer's mean over a batch, times a
coefficient; a batch may come twice). Every rank runs the same terms, each
in an order of its own (forwards and sums alike, as a loss built over a set
of layers does), or one rank leaves one term out of its loss:

- the same terms: every rank ends with one process's gradients (the same
  layers over COMM_SELF, the terms in the schedule's order), the same bits
  on every rank;
- a term left out: every rank raises the same RuntimeError at the
  reduction, naming the layer of the term left out; the next schedule pairs
  again (nothing is left pending).

The schedule comes from the seed alone (the same on every rank); the orders
from the seed and the rank. Rank 0 prints "OK schedules" when all passed."""
import re
import sys

import numpy as np
from mpi4py import MPI

from _harness import Table

from viravev.distributed import CommController
from viravev.distributed.batchshard.batchshard import DataParallelHybirdVQCFenwixQVMLayer as Layer
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.tensor import VUzedud, kcomplex64, kcomplex128

table = Table("schedules", int(sys.argv[1]))
SEED, SCHEDULES = int(sys.argv[2]), int(sys.argv[3])
world, alone = CommController(), CommController(MPI.COMM_SELF)
rank, size = world.rank, world.size
OBS = {"Z0": 1.0, "X1": -0.5}
REFUSED = "the processes reduce gradients of different forward passes: "


def build(rng, shapes):
    """(layers over the world, the same over COMM_SELF, the VQCs of both)."""
    vqcs, solos = [], []
    for wires, depth, dtype in shapes:
        values = rng.uniform(-np.pi, np.pi, (depth, wires, 2))
        pair = []
        for _ in range(2):
            vqc = AngleEncodedVQC(wires, depth, OBS, dtype=dtype)
            vqc.weights.data.copy_(VUzedud(values.astype(np.float32 if dtype is kcomplex64
                                                         else np.float64)).data)
            pair.append(vqc)
        vqcs.append(pair[0])
        solos.append(pair[1])
    over = list(range(len(shapes)))
    if rng.random() < 0.3:
        over.append(0)   # a second layer over the first VQC
    layers = [Layer(world, vqcs[k], "local", shapes[k][0], shapes[k][0], OBS, 0) for k in over]
    solo_layers = [Layer(alone, solos[k], "local", shapes[k][0], shapes[k][0], OBS, 0) for k in over]
    return layers, solo_layers, vqcs, solos


def loss_of(layers, terms, batches, order):
    """The terms' sum, the forwards run and the terms added in `order`."""
    loss = None
    for t in order:
        i, b, coefficient = terms[t]
        x = batches[b][:, :layers[i].vqc_module.num_wires]
        term = layers[i](VUzedud(np.ascontiguousarray(x))).mean() * coefficient
        loss = term if loss is None else loss + term
    return loss


for s in range(SCHEDULES):
    rng = np.random.default_rng([SEED, s])
    mine = np.random.default_rng([SEED, s, rank + 1])
    count = int(rng.integers(2, 4))
    if rng.random() < 0.5:
        shapes = [(2, 1, kcomplex128)] * count
    else:
        shapes = [(int(rng.integers(2, 4)), int(rng.integers(1, 3)),
                   kcomplex64 if rng.random() < 0.3 else kcomplex128) for _ in range(count)]
    layers, solo_layers, vqcs, solos = build(rng, shapes)
    passes = int(rng.integers(1, 3))
    leave_out = rng.random() < 0.35
    label = f"schedule {s} ({count} VQCs, {len(layers)} layers, {passes} pass(es))"
    table.cases += 1
    message, named = "no error", None
    try:
        for p in range(passes):
            batches = [rng.uniform(-2, 2, (int(rng.integers(size, size + 4)), 3)) for _ in range(2)]
            # every layer at least once, then up to two more terms (a batch may come twice)
            terms = [(i, int(rng.integers(0, 2)), float(rng.choice([1.0, -0.5, 2.0])))
                     for i in range(len(layers))]
            terms += [(int(rng.integers(0, len(layers))), int(rng.integers(0, 2)), 0.75)
                      for _ in range(int(rng.integers(0, 3)))]
            order = list(mine.permutation(len(terms)))
            if leave_out and p == passes - 1:
                who, missing = int(rng.integers(0, size)), int(rng.integers(0, len(terms)))
                named = layers[terms[missing][0]]._dp_number
                if rank == who:
                    order.remove(missing)
            loss_of(solo_layers, terms, batches, range(len(terms))).backward()
            loss_of(layers, terms, batches, order).backward()
    except RuntimeError as e:
        message = str(e)
    if not leave_out:
        table.check(message == "no error", f"{label}: refused: {message}")
        for k, (vqc, solo) in enumerate(zip(vqcs, solos)):
            got, want = np.asarray(vqc.weights.grad.data), np.asarray(solo.weights.grad.data)
            tol = 1e-5 if got.dtype == np.float32 else 1e-12
            table.close(f"{label}: VQC {k} against one process", got, want,
                        tol * max(1.0, float(np.abs(want).max())))
            every = world.allgather_rows(got[None])
            table.check(bool((every == every[:1]).all()), f"{label}: VQC {k} differs between ranks")
    else:
        table.check(message.startswith(REFUSED), f"{label}: {message!r}")
        table.check(len(set(world.allgather(message))) == 1, f"{label}: not the same error everywhere")
        table.check(re.search(rf"\blayer {named}\b", message) is not None,
                    f"{label}: does not name layer {named}: {message!r}")

table.finish()
