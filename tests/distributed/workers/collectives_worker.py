"""CommController's collectives against numpy, one table per launch:
    collectives_worker.py <processes> <table>

Every rank builds every rank's input (seeded by the rank), so each can compute
the reference itself; results are also compared byte for byte across the
ranks."""
import pickle
import sys

import numpy as np
from mpi4py import MPI

from _harness import Table

import viravev._core as core
from viravev.distributed import CommController
from viravev.tensor import VUzedud, kbfloat16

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
    table_nan_bits()
    table_signalling_nans()
    # NaN on rank 0 makes max and min NaN on every rank.
    for n in LENGTHS:
        t.cases += 1
        a = np.ones(n) * (rank + 1)
        if rank == 0:
            a[0] = np.nan
        got = [comm.allreduce(a, op=op)[0] for op in ("max", "min")]
        t.check(np.isnan(got).all(), f"NaN on rank 0, {n} float64: max, min = {got}")
        t.check(comm.allreduce(a, op="max")[1] == SIZE, "max past the NaN")


def nan_data(dtype, n, r, op):
    """Rank r's input for the NaN bits: NaNs of both signs and with a
    payload, the NaN of an invalid operation (inf - inf, sign bit set on
    x86) against numpy's NaN, and NaNs that the reduction itself makes (inf
    plus -inf, zero times inf); in both parts of complex numbers. (Where a
    product of complex numbers with an infinite part gives NaN depends on
    the order of the factors, numpy's included: such products get finite
    parts.)"""
    complex_product = np.dtype(dtype).kind == "c" and op == "prod"
    part = np.dtype(dtype).char.lower() if np.dtype(dtype).kind == "c" else dtype
    payload = np.array([0x7FF8000000000123], np.uint64).view(np.float64)[0]
    with np.errstate(invalid="ignore"):
        invalid = np.array([np.inf], part) - np.array([np.inf], part)
        cases = [np.nan if r == 0 else invalid[0],     # numpy's NaN against the invalid one
                 -np.nan,                              # a negative NaN everywhere
                 payload if r == last else 2.0,        # a NaN with a payload, on one rank
                 np.inf if r == 0 else (-np.inf if r == last else 1.0),   # inf + -inf
                 0.0 if r == 0 else (np.inf if r == last else 1.0),       # 0 * inf
                 3.0]
        if complex_product:
            cases[3:5] = [4.0, 0.0]
        values = np.resize(np.array(cases, part), n)
    if np.dtype(dtype).kind == "c":
        out = np.zeros(n, dtype)
        out.real = values
        out.imag = np.roll(values, 2)
        return out
    return values


def numpy_nan_bytes(got):
    """The bytes of every NaN part of `got` and numpy's NaN of that part's dtype."""
    parts = got.reshape(-1)
    if got.dtype.kind == "c":
        parts = parts.view(got.dtype.char.lower())
    nans = parts[parts != parts]
    return {comparable_bytes(nans[i:i + 1]) for i in range(len(nans))}, \
        comparable_bytes(np.array([np.nan], parts.dtype))


def table_nan_bits():
    # Every NaN of every op is numpy's NaN of the dtype, inside the
    # descriptor's payload and above it, on every rank and in one process.
    for dtype in FLOATS + COMPLEX:
        for n in LENGTHS:
            for op in OPS:
                if dtype in COMPLEX and op in ("max", "min"):
                    continue
                t.cases += 1
                label = f"NaN bits of {op} of {n} {np.dtype(dtype).name}"
                parts = np.stack([nan_data(dtype, n, r, op) for r in range(SIZE)])
                got = comm.allreduce(nan_data(dtype, n, rank, op), op=op)
                want = reference(parts, op)
                t.check(np.array_equal(got != got, want != want), f"{label}: NaNs at other places")
                found, numpy_nan = numpy_nan_bytes(got)
                t.check(len(found) > 0 and found == {numpy_nan},
                        f"{label}: NaN bits {sorted(b.hex() for b in found)}, numpy's {numpy_nan.hex()}")
                t.check(same_on_every_rank(got), f"{label}: not the same bits on every rank")


# a signalling NaN of each floating-point dtype, as its bytes (long double:
# x87's 80 bits, the explicit integer bit set and the quiet bit clear)
SIGNALLING = {np.float16: np.array([0x7C01], np.uint16).tobytes(),
              np.float32: np.array([0x7F800001], np.uint32).tobytes(),
              np.float64: np.array([0x7FF0000000000001], np.uint64).tobytes(),
              np.longdouble: (np.array([0x8000000000000001], np.uint64).tobytes()
                              + np.array([0x7FFF], np.uint16).tobytes()
                              + bytes(np.dtype(np.longdouble).itemsize - 10))}


def table_signalling_nans():
    # A signalling NaN on one rank: every op gives numpy's NaN there, quietly
    # (numpy's maximum and minimum raise no warning for it), inside the
    # descriptor's payload and above it.
    import warnings
    for dtype, bits in SIGNALLING.items():
        for n in LENGTHS:
            for op in OPS:
                t.cases += 1
                label = f"signalling NaN, {op} of {n} {np.dtype(dtype).name}"
                a = np.arange(n).astype(dtype) + rank
                if rank == 0:
                    a.view(np.uint8)[:len(bits)] = np.frombuffer(bits, np.uint8)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    got = comm.allreduce(a, op=op)
                t.check(not caught, f"{label}: {[str(w.message) for w in caught]}")
                found, numpy_nan = numpy_nan_bytes(got[:1])
                t.check(found == {numpy_nan}, f"{label}: {got[:2]}")
                t.check(same_on_every_rank(got), f"{label}: not the same bits on every rank")


def table_tensors():
    # The package's tensors go in and come out as themselves; 0-d inputs
    # come back 0-d.
    f64 = VUzedud(np.zeros(1)).data.dtype
    base = np.arange(6.0).reshape(2, 3) + rank
    want_sum = sum(np.arange(6.0).reshape(2, 3) + r for r in range(SIZE))
    for label, given, kind in [("VUzedud", VUzedud(base), VUzedud),
                               ("core tensor", core.Tensor(base, 0, f64), core.Tensor),
                               ("VUzedud of a graph", VUzedud(base, requires_grad=True) * 1.0, VUzedud)]:
        t.cases += 1
        got = comm.allreduce(given)
        t.check(type(got) is kind, f"allreduce of a {label}: {type(got)}")
        t.close(f"allreduce of a {label}", np.asarray(getattr(got, "data", got)), want_sum, 0)
        if kind is VUzedud:
            t.check(not got.requires_grad and not got.nodes, f"allreduce of a {label}: in a graph")
        rows = comm.allgather_rows(given)
        t.check(type(rows) is kind, f"allgather_rows of a {label}: {type(rows)}")
        t.close(f"allgather_rows of a {label}", np.asarray(getattr(rows, "data", rows)),
                np.concatenate([np.arange(6.0).reshape(2, 3) + r for r in range(SIZE)]), 0)
        sent = comm.bcast(given if rank == 0 else None, root=0)
        t.check(type(sent) is kind, f"bcast of a {label}: {type(sent)}")
        t.close(f"bcast of a {label}", np.asarray(getattr(sent, "data", sent)),
                np.arange(6.0).reshape(2, 3), 0)
    # A leaf with hooks (every parameter of a built data-parallel layer has
    # one): its values, its requires_grad, no hooks on the other ranks; the
    # root's tensor keeps its own.
    t.cases += 1
    leaf = VUzedud(np.arange(6.0).reshape(2, 3) + rank, requires_grad=True)
    seen = []
    leaf._post_accumulate_grad_hooks = {"local": lambda p: seen.append(p)}
    leaf.register_hook(lambda p: seen.append(p))
    sent = comm.bcast(leaf if rank == 0 else None, root=0)
    if rank == 0:
        t.check(sent is leaf and "local" in leaf._post_accumulate_grad_hooks
                and leaf._hook_function is not None, "bcast of a leaf with hooks: the root's changed")
    else:
        t.check(type(sent) is VUzedud and sent.requires_grad and sent._hook_function is None
                and not sent._post_accumulate_grad_hooks, f"bcast of a leaf with hooks: {sent!r}")
    t.close("bcast of a leaf with hooks", np.asarray(sent.data), np.arange(6.0).reshape(2, 3), 0)
    # the skip decision of docs/batchshard.md: a loss tensor's max
    t.cases += 1
    loss = (VUzedud(np.array([1.0, np.nan if rank == last else 2.0]), requires_grad=True)).mean()
    decision = comm.allreduce(loss, op="max")
    t.check(type(decision) is VUzedud and decision.shape == [] and np.isnan(np.asarray(decision.data)),
            f"max of a loss with a NaN on rank {last}: {decision!r}")
    # dtypes of the core: bfloat16 travels as float32 and comes back bfloat16
    t.cases += 1
    half = VUzedud(np.array([1.0, 2.0, 3.0]) * (rank + 1), dtype=kbfloat16)
    got = comm.allreduce(half)
    t.check(type(got) is VUzedud and got.dtype == half.dtype, f"bfloat16: {got!r}")
    from viravev.tensor import kfloat32
    t.close("bfloat16", np.asarray(got.data.toDtype(kfloat32)), np.array([1.0, 2.0, 3.0]) * sum(range(1, SIZE + 1)), 0)
    got = comm.allgather_rows(half)
    t.check(type(got) is VUzedud and got.dtype == half.dtype and got.shape == [3 * SIZE],
            f"bfloat16 rows: {got!r}")
    # 0-d in every form
    for label, given, check_kind in [
            ("0-d array", np.array(rank + 1.0), lambda g: type(g) is np.ndarray and g.shape == ()),
            ("numpy scalar", np.float32(rank + 1), lambda g: type(g) is np.float32),
            ("Python float", float(rank + 1), lambda g: isinstance(g, np.float64)),
            ("Python int", rank + 1, lambda g: isinstance(g, np.integer) and np.ndim(g) == 0),
            ("0-d VUzedud", VUzedud(np.array(rank + 1.0)), lambda g: type(g) is VUzedud and g.shape == []),
            ("0-d core tensor", core.Tensor(np.array(rank + 1.0), 0, f64),
             lambda g: type(g) is core.Tensor and list(g.shape) == [])]:
        t.cases += 1
        got = comm.allreduce(given)
        t.check(check_kind(got), f"allreduce of a {label}: {type(got)} {np.shape(np.asarray(getattr(got, 'data', got)))}")
        t.check(float(np.asarray(getattr(got, "data", got))) == SIZE * (SIZE + 1) / 2, f"{label}: {got}")
    # Large results held at once stay apart: a later call never writes into
    # a result (or a view of one) the caller still holds.
    for n in (3000, 200000):
        t.cases += 1
        first = comm.allreduce(np.full(n, 1.0))
        view = comm.allreduce(np.full(n, 2.0))[1:]
        buffer = memoryview(comm.allreduce(np.full(n, 3.0)))
        calls = [comm.allreduce(np.full(n, 4.0 + i)) for i in range(3)]
        for i in range(3):
            comm.allreduce(np.full(n, 9.0))  # dropped at once
        t.check((first == SIZE).all() and (view == 2 * SIZE).all()
                and (np.asarray(buffer) == 3 * SIZE).all()
                and all((c == (4.0 + i) * SIZE).all() for i, c in enumerate(calls)),
                f"{n} float64: a held result changed under a later call")
        held = [first, view, np.asarray(buffer)] + calls
        t.check(not any(np.shares_memory(a, b) for i, a in enumerate(held) for b in held[i + 1:]),
                f"{n} float64: two held results share memory")


ROW_DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
              np.uint64, np.float16, np.float32, np.float64, np.longdouble, np.complex64,
              np.complex128, ">f8", ">i4", ">c16", ">f2"]


def table_rows():
    # Every numeric dtype, in either byte order, inside and above the
    # descriptor's payload; the result in the machine's byte order.
    for dtype in ROW_DTYPES:
        for per_row in (1, 300):
            t.cases += 1
            dt = np.dtype(dtype)
            mine = [(np.arange((r + 1) * 2 * per_row).reshape(r + 1, 2, per_row) * (r + 1) % 7)
                    .astype(dt) for r in range(SIZE)]
            label = f"rows of {dt.str} x {per_row}"
            got = comm.allgather_rows(mine[rank])
            want = np.concatenate(mine)
            t.check(got.dtype == dt.newbyteorder("="), f"{label}: dtype {got.dtype.str}")
            t.check(got.shape == want.shape and np.array_equal(got, want), f"{label}: values")
            t.check(same_on_every_rank(got.reshape(-1)), f"{label}: not the same on every rank")
    # What cannot be gathered: TypeError naming the dtype, the same on every
    # rank, also when one rank alone passes it; the ranks go on.
    refused = [(np.array([["a", "b"]]), "str32 (dtype '<U1')"),
               (np.array([[b"a"]]), "bytes8 (dtype '|S1')"),
               (np.array([[None]]), "object (dtype '|O')"),
               (np.zeros((1, 2), "V4"), "void32 (dtype '|V4')"),
               (np.zeros((1, 2), [("a", "i4"), ("b", "f4")]), "(dtype '|V8')"),
               (np.zeros((1, 2), "M8[s]"), "datetime64[s] (dtype '<M8[s]')"),
               (np.zeros((1, 2), "m8[ms]"), "timedelta64[ms] (dtype '<m8[ms]')")]
    for array, name in refused:
        for alone in (False, True):
            t.cases += 1
            given = array if (rank == last or not alone) else np.zeros((1, 2))
            try:
                comm.allgather_rows(given)
                message = "no error"
            except TypeError as e:
                message = str(e)
            where = f" on rank {last}" if alone else ""
            t.check(message.startswith("allgather_rows cannot gather ") and f"{name}{where}: it gathers" in message,
                    f"{name} (one rank: {alone}): {message}")
            t.check(len(set(comm.allgather(message))) == 1, f"{name}: not the same error on every rank")
    # Rows that differ between the ranks: one ValueError text everywhere.
    for label, mine, other, want in [
            ("row shapes", np.zeros((2, 3)), np.zeros((1, 4)),
             f"rank 0 has rows of shape (3,) and dtype <f8, rank {last} (4,) and <f8"),
            ("dtypes", np.zeros((2, 3)), np.zeros((2, 3), np.float32),
             f"rank 0 has rows of shape (3,) and dtype <f8, rank {last} (3,) and <f4"),
            ("0-d", np.zeros(2), np.float64(1.0),
             f"allgather_rows needs an array with at least one axis, not a 0-d array on rank {last}")]:
        t.cases += 1
        try:
            comm.allgather_rows(other if rank == last else mine)
            message = "no error"
        except ValueError as e:
            message = str(e)
        t.check(want in message, f"{label}: {message}")
        t.check(len(set(comm.allgather(message))) == 1, f"{label}: not the same error on every rank")
    t.close("after the refusals", comm.allgather_rows(np.ones((1, 2))), np.ones((SIZE, 2)), 0)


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
    # Arguments refused on one rank, or on every rank: the same error on
    # every rank at once, naming the rank when not all refused alike.
    ops = ", ".join(repr(o) for o in OPS)
    for label, call, kind, want in [
            ("op 'mean' on the last rank", lambda: comm.allreduce(np.ones(3), op="mean" if rank == last else "sum"),
             ValueError, f"op must be one of [{ops}], not 'mean' (on rank {last})"),
            ("op 'mean' everywhere, large", lambda: comm.allreduce(np.ones(3000), op="mean"),
             ValueError, f"op must be one of [{ops}], not 'mean'"),
            ("a ragged list on the last rank",
             lambda: comm.allreduce([[1.0], [1.0, 2.0]] if rank == last else [1.0, 2.0]),
             ValueError, f" (on rank {last})"),
            ("an object that does not pickle on the last rank",
             lambda: comm.allgather((lambda: 1) if rank == last else 1),
             (AttributeError, pickle.PicklingError), f" (on rank {last})")]:
        t.refused_alike(label, call, kind,
                      lambda m: m.endswith(want) if want.startswith(" ") else m == want)
    t.close("after the refusals of arguments", comm.allreduce(np.ones(2)), np.full(2, SIZE), 0)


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
    # A root refused on one rank, a root's object that does not pickle: the
    # same error on every rank at once, none waits for the others.
    for label, call, kind, want in [
            ("root 1.9 on the last rank", lambda: comm.bcast("x", root=1.9 if rank == last else 0),
             TypeError, f"root must be an int (a rank), not float 1.9 (on rank {last})"),
            ("root out of range on the last rank",
             lambda: comm.bcast("x", root=SIZE if rank == last else 0),
             ValueError, f"root must be a rank of the {SIZE} processes, not {SIZE} (on rank {last})"),
            ("an object that does not pickle", lambda: comm.bcast(lambda: 1, root=last),
             (AttributeError, pickle.PicklingError), f"bcast from rank {last}: the object does not pickle: ")]:
        t.refused_alike(label, call, kind, lambda m: m == want if "(on rank" in want else m.startswith(want))
    t.check(comm.bcast(("from", rank), root=last) == ("from", last), "bcast after the refusals")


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


{"reduce": table_reduce, "refuse": table_refuse, "roots": table_roots, "labels": table_labels,
 "tensors": table_tensors, "rows": table_rows}[TABLE]()
t.finish()
