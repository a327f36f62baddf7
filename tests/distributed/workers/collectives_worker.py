"""CommController's collectives against numpy, one table per launch:
    collectives_worker.py <processes> <table>

Every rank builds every rank's input (seeded by the rank), so each can compute
the reference itself; results are also compared byte for byte across the
ranks."""
import sys

import numpy as np
from mpi4py import MPI

from _harness import Table

from viravev.distributed import CommController

SIZE, TABLE = int(sys.argv[1]), sys.argv[2]
comm = CommController()
t = Table(f"{TABLE} -n {SIZE}", SIZE)
rank, last = comm.rank, SIZE - 1

FLOATS = [np.float16, np.float32, np.float64, np.longdouble]
COMPLEX = [np.complex64, np.complex128]
INTEGERS = [np.int8, np.uint8, np.int32, np.int64]
OPS = ["sum", "prod", "max", "min"]
# 8 elements ride inside the agreement's payload, 3000 go through MPI's own
# reduction (above 1 KiB for every dtype, bool and int8 included)
LENGTHS = [8, 3000]


def data(dtype, n, r):
    """Rank r's input: small integers (sums and products exact in any order),
    and for floating-point dtypes NaNs of both signs, zeros of both signs
    and infinities where the ranks' order would show."""
    rng = np.random.default_rng([r, n, np.dtype(dtype).num])
    if dtype is np.bool_:
        a = rng.integers(0, 2, n).astype(bool)
        a[0] = r == last          # one rank True
        a[1] = r != 0             # one rank False
        return a
    if dtype in INTEGERS:
        low = 0 if np.dtype(dtype).kind == "u" else -3
        return rng.integers(low, 4, n).astype(dtype)
    a = rng.integers(-3, 4, n).astype(dtype)
    if dtype in COMPLEX:
        a = a + 1j * rng.integers(-3, 4, n)
        a = a.astype(dtype)
        if r == 0:
            a[0] = complex(np.nan, 1)
        return a
    a[0] = np.nan if r == 0 else 1                        # NaN on rank 0 alone
    a[1] = (np.nan if r == 0 else -np.nan) if r in (0, last) else 2   # two NaN payloads
    a[2] = -0.0 if r % 2 == 0 else 0.0                    # zeros of both signs
    a[3] = np.inf if r == 0 else (-np.inf if r == last else 3)
    a[4] = 0.0                                            # +0 everywhere
    a[5] = -0.0                                           # -0 everywhere
    return a


def reference(parts, op):
    if parts.dtype == bool:
        return (np.logical_or if op in ("sum", "max") else np.logical_and).reduce(parts, axis=0)
    ufunc = {"sum": np.add, "prod": np.multiply, "max": np.maximum, "min": np.minimum}[op]
    with np.errstate(all="ignore"):
        return ufunc.reduce(parts, axis=0, dtype=parts.dtype)


def comparable_bytes(a):
    # a long double's padding bytes carry no value
    if a.dtype == np.longdouble:
        return a.view(np.uint8).reshape(len(a), -1)[:, :10].tobytes()
    return a.tobytes()


def same_on_every_rank(got):
    return len(set(MPI.COMM_WORLD.allgather(comparable_bytes(got)))) == 1


def table_reduce():
    for dtype in FLOATS + COMPLEX + INTEGERS + [np.bool_]:
        for n in LENGTHS:
            for op in OPS:
                if dtype in COMPLEX and op in ("max", "min"):
                    continue
                t.cases += 1
                label = f"{op} of {n} {np.dtype(dtype).name}"
                parts = np.stack([data(dtype, n, r) for r in range(SIZE)])
                got = comm.allreduce(data(dtype, n, rank), op=op)
                want = reference(parts, op)
                t.check(got.dtype == np.dtype(dtype) and got.shape == (n,), f"{label}: {got.dtype}")
                t.check(np.array_equal(got, want, equal_nan=np.dtype(dtype).kind in "fc"),
                        f"{label}: {got[:8]} != {want[:8]}")
                t.check(same_on_every_rank(got), f"{label}: not the same bits on every rank")
                if dtype in FLOATS and op in ("max", "min"):
                    # +0 is above -0, whatever the order of the ranks
                    signs = np.signbit(parts[:, [2, 4, 5]])
                    want_sign = signs.all(axis=0) if op == "max" else signs.any(axis=0)
                    t.check(np.array_equal(np.signbit(got[[2, 4, 5]]), want_sign),
                            f"{label}: signs of zeros {got[[2, 4, 5]]}")
    for dtype in [np.float16, np.float64, np.bool_, np.int32]:
        for op in OPS:
            t.cases += 1
            got = comm.allreduce(np.zeros((0, 3), dtype), op=op)
            t.check(got.shape == (0, 3) and got.dtype == np.dtype(dtype), f"empty {dtype} {op}")
    # NaN on rank 0 makes max and min NaN on every rank.
    for n in LENGTHS:
        t.cases += 1
        a = np.ones(n) * (rank + 1)
        if rank == 0:
            a[0] = np.nan
        got = [comm.allreduce(a, op=op)[0] for op in ("max", "min")]
        t.check(np.isnan(got).all(), f"NaN on rank 0, {n} float64: max, min = {got}")
        t.check(comm.allreduce(a, op="max")[1] == SIZE, "max past the NaN")


def table_refuse():
    # What cannot be reduced: TypeError naming the dtype and the op, on every
    # rank alike, before anything moves; the ranks go on afterwards.
    for n in LENGTHS:
        for array, op, want in [
                (np.ones(n, np.complex128), "max", "allreduce cannot reduce complex128 with op 'max'"),
                (np.ones(n, np.complex64), "min", "allreduce cannot reduce complex64 with op 'min'"),
                (np.array(["a"] * n), "sum", "allreduce cannot reduce str32 (dtype '<U1') with op 'sum'"),
                (np.array([None] * n), "max", "allreduce cannot reduce object (dtype '|O') with op 'max'"),
                (np.zeros(n, "m8[s]"), "sum", "with op 'sum'")]:
            t.cases += 1
            try:
                comm.allreduce(array, op=op)
                message = "no error"
            except TypeError as e:
                message = str(e)
            t.check(want in message, f"{array.dtype} {op}: {message}")
            t.check(len(set(comm.allgather(message))) == 1, f"{array.dtype} {op}: not the same error")
        t.close(f"after the refusals ({n})", comm.allreduce(np.ones(n)), np.full(n, SIZE), 0)


def table_roots():
    # A root is an int or a numpy integer; anything else is TypeError on the
    # rank that passed it, nothing rounded or parsed.
    for root, want in [(1.9, "root must be an int (a rank), not float 1.9"),
                       ("1", "root must be an int (a rank), not str '1'"),
                       (True, "root must be an int (a rank), not bool True"),
                       (np.float64(1.0), "root must be an int (a rank), not float64 1.0"),
                       (None, "root must be an int (a rank), not NoneType None")]:
        t.cases += 1
        try:
            comm.bcast("x", root=root)
            message = "no error"
        except TypeError as e:
            message = str(e)
        t.check(message == want, f"root {root!r}: {message}")
    for root in [last, np.int64(last), np.uint8(last), np.int32(0)]:
        t.cases += 1
        t.check(comm.bcast(("from", rank), root=root) == ("from", int(root)), f"root {root!r}")
    t.cases += 1
    try:
        comm.bcast("x", root=SIZE)
        message = "no error"
    except ValueError as e:
        message = str(e)
    t.check(message == f"root must be a rank of the {SIZE} processes, not {SIZE}", message)


def table_labels():
    # Labels that differ only past the part a descriptor carries: the error
    # shows both around the first character that differs, the same on every
    # rank, and the ranks go on.
    head = "allreduce of the validation loss of the experiment " + "x" * 60
    for label, mine, at in [
            ("past 80 characters", head + ("a" if rank == last else "b") + " of the run", len(head)),
            ("multi-byte", "é" * 79 + ("a" if rank == last else "b"), 79)]:
        t.cases += 1
        try:
            comm.allreduce(np.ones(2), what=mine)
            message = "no error"
        except RuntimeError as e:
            message = str(e)
        theirs = mine[:at] + ("a" if mine[at] == "b" else "b") + mine[at + 1:]
        rank0, other = (mine, theirs) if rank != last else (theirs, mine)
        want = (f"the processes are not in the same collective: rank 0 is in ...{rank0[at - 24:at + 40]}"
                f"{'...' if at + 40 < len(rank0) else ''} (2 float64), rank {last} in "
                f"...{other[at - 24:at + 40]}{'...' if at + 40 < len(other) else ''} (2 float64) "
                f"(the labels differ from character {at} on)")
        t.check(message.startswith(want), f"{label}: {message!r} instead of {want!r}")
        t.check(len(set(comm.allgather(message))) == 1, f"{label}: not the same error on every rank")
    t.cases += 1
    # labels that differ inside what the descriptor carries need no exchange
    try:
        comm.barrier(what="barrier " + str(rank == last) + "y" * 100)
        message = "no error"
    except RuntimeError as e:
        message = str(e)
    t.check("rank 0 is in barrier False" in message and f"rank {last} in barrier True" in message
            and "differ from character" not in message, message)
    t.close("after the refusals", comm.allreduce(np.ones(2)), np.full(2, SIZE), 0)


{"reduce": table_reduce, "refuse": table_refuse, "roots": table_roots, "labels": table_labels}[TABLE]()
t.finish()
