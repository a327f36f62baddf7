"""Rank and size of a process: launcher variables, with and without mpi4py."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import viravev.distributed as D
from viravev.distributed import reductions, tensors, world

LAUNCHER_VARIABLES = ["PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_RANK"]


@pytest.fixture
def no_mpi4py(monkeypatch):
    """A fresh start of the module in a process where mpi4py cannot be imported."""
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    monkeypatch.setattr(world, "_MPI", None)
    monkeypatch.setattr(world, "_WORLD", None)
    for name in LAUNCHER_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_without_mpi4py_a_single_process(no_mpi4py):
    assert (D.get_rank(), D.get_size(), D.get_world_size()) == (0, 1, 1)
    c = D.CommController()
    assert (c.rank, c.size, c.comm) == (0, 1, None)
    a = np.arange(6.0).reshape(3, 2)
    for out in (c.allreduce(a), c.allreduce(a, op="max"), c.allgather_rows(a)):
        np.testing.assert_array_equal(out, a)
        assert not np.shares_memory(out, a)
    assert c.bcast({"k": 1}) == {"k": 1}
    c.barrier()
    with pytest.raises(ValueError, match="op must be one of"):
        c.allreduce(a, op="mean")


@pytest.mark.parametrize("name", LAUNCHER_VARIABLES)
def test_without_mpi4py_a_launched_process_refuses(no_mpi4py, name):
    no_mpi4py.setenv(name, "1")
    for query in (D.get_rank, D.get_size, D.CommController):
        with pytest.raises(RuntimeError, match=f"MPI launcher \\({name} set\\) but mpi4py cannot be imported"):
            query()


def run(code, **env):
    full = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full,
                          timeout=60)


QUERY = "from viravev.distributed import get_rank, get_size; print(get_rank(), get_size())"


def test_launcher_of_another_mpi_refused():
    # A launcher variable promising two processes while MPI came up alone.
    r = run(QUERY, PMI_SIZE="2")
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: the launcher started 2 processes (PMI_SIZE=2) but MPI reports 1")


@pytest.mark.parametrize("env", [{}, {"PMI_SIZE": "1"}])
def test_plain_process_with_mpi4py(env):
    pytest.importorskip("mpi4py")
    r = run(QUERY + "; import sys; print('mpi4py.MPI' in sys.modules)", **env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "1", "True"]


def test_import_starts_nothing():
    r = run("import sys, viravev.distributed, viravev.distributed.qubits_reorder.statemesh; "
            "print('mpi4py' in sys.modules)")
    assert r.stdout.strip() == "False", r.stderr


# -- waits with a deadline ----------------------------------------------------


@pytest.mark.parametrize("text, seconds", [(None, 600.0), ("", 600.0), ("2.5", 2.5), (" 30 ", 30.0)])
def test_timeout_from_the_environment(monkeypatch, text, seconds):
    if text is None:
        monkeypatch.delenv("VIRAVEV_MPI_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("VIRAVEV_MPI_TIMEOUT", text)
    assert D.mpi_timeout() == seconds


@pytest.mark.parametrize("text", ["0", "-1", "abc", "nan", "inf seconds"])
def test_timeout_refuses_what_is_not_a_duration(monkeypatch, text):
    monkeypatch.setenv("VIRAVEV_MPI_TIMEOUT", text)
    with pytest.raises(ValueError, match=f"VIRAVEV_MPI_TIMEOUT must be a positive number of seconds, not '{text}'"):
        D.mpi_timeout()


@pytest.mark.parametrize("explicit", [True, False])
def test_wait_past_the_deadline_names_the_operation(monkeypatch, explicit):
    MPI = pytest.importorskip("mpi4py.MPI")
    # a receive nobody sends to never completes
    request = MPI.COMM_SELF.Irecv(np.empty(1), source=0, tag=77)
    monkeypatch.setenv("VIRAVEV_MPI_TIMEOUT", "0.2")
    try:
        with pytest.raises(RuntimeError) as e:
            D.wait_requests(request, "receive of the probe", rank=5,
                            **({"timeout": 0.1} if explicit else {}))
    finally:
        request.Cancel()
        request.Wait()
    limit = "0.1" if explicit else "0.2"
    assert str(e.value).startswith(
        f"receive of the probe on rank 5: the other processes did not complete it within {limit} s "
        f"(VIRAVEV_MPI_TIMEOUT)")


def test_collectives_over_one_process_communicator():
    MPI = pytest.importorskip("mpi4py.MPI")
    c = D.CommController(MPI.COMM_SELF)
    a = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(c.allreduce(a, op="min"), a)
    np.testing.assert_array_equal(c.allgather_rows(a), a)
    assert c.allgather({"k": (1, 2)}) == [{"k": (1, 2)}]
    assert c.bcast(["x", 3]) == ["x", 3]
    c.barrier()
    c.agree({"batch": 2}, "one process")


def test_single_process_keeps_the_exception_hook():
    pytest.importorskip("mpi4py")
    r = run("import sys; from viravev.distributed import get_size, CommController; "
            "get_size(); CommController(); print(sys.excepthook is sys.__excepthook__)")
    assert r.stdout.split() == ["True"], r.stderr


# -- reductions and roots in one process ------------------------------------------

REDUCTIONS = [
    # array, op, result
    (np.array([True, False]), "sum", np.array([True, False])),
    (np.array([True, False]), "min", np.array([True, False])),
    (np.array([1.5, np.nan], np.float16), "sum", np.array([1.5, np.nan], np.float16)),
    (np.arange(3000, dtype=np.float16), "max", np.arange(3000, dtype=np.float16)),
]
REFUSED = [
    (np.ones(3, np.complex128), "max", "allreduce cannot reduce complex128 with op 'max': complex numbers have no order"),
    (np.ones(3, np.complex64), "min", "allreduce cannot reduce complex64 with op 'min'"),
    (np.array(["a"]), "sum", "allreduce cannot reduce str32 (dtype '<U1') with op 'sum'"),
]


@pytest.fixture(params=["no mpi4py", "COMM_SELF"])
def one_process(request, monkeypatch):
    """A controller of one process: without mpi4py, and over COMM_SELF."""
    if request.param == "no mpi4py":
        monkeypatch.setitem(sys.modules, "mpi4py", None)
        monkeypatch.setattr(world, "_MPI", None)
        monkeypatch.setattr(world, "_WORLD", None)
        for name in LAUNCHER_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        return D.CommController()
    MPI = pytest.importorskip("mpi4py.MPI")
    return D.CommController(MPI.COMM_SELF)


@pytest.mark.parametrize("array, op, want", REDUCTIONS)
def test_one_process_reduces_bool_and_float16(one_process, array, op, want):
    got = one_process.allreduce(array, op=op)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("array, op, message", REFUSED)
def test_one_process_refuses_what_cannot_be_reduced(one_process, array, op, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        one_process.allreduce(array, op=op)


@pytest.mark.parametrize("root, error, message", [
    (1.9, TypeError, "root must be an int (a rank), not float 1.9"),
    ("0", TypeError, "root must be an int (a rank), not str '0'"),
    (False, TypeError, "root must be an int (a rank), not bool False"),
    (np.float32(0), TypeError, "root must be an int (a rank), not float32 0.0"),
    (1, ValueError, "root must be a rank of the 1 processes, not 1"),
    (np.int64(-1), ValueError, "root must be a rank of the 1 processes, not -1"),
])
def test_one_process_bcast_roots(one_process, root, error, message):
    with pytest.raises(error, match=re.escape(message)):
        one_process.bcast("x", root=root)
    assert one_process.bcast("x", root=np.uint8(0)) == "x"


def test_plain_process_reduces_bool_and_float16():
    # mpi4py present, no launcher: the world of one process, through MPI
    pytest.importorskip("mpi4py")
    r = run("import numpy as np; from viravev.distributed import CommController as C; c = C(); "
            "print(c.allreduce(np.array([True, False]), op='max').tolist(), "
            "c.allreduce(np.ones(2000, np.float16)).dtype, c.allreduce(np.ones(3, np.float16)).dtype)")
    assert r.stdout.split("\n")[0] == "[True, False] float16 float16", r.stderr


def value_bytes(a):
    # a long double's padding bytes carry no value
    if a.dtype == np.longdouble:
        return a.view(np.uint8).reshape(len(a), -1)[:, :10].tobytes()
    return a.tobytes()


def _nan_payloads(dtype):
    """NaN of both signs, zeros of both signs, infinities and numbers."""
    values = np.array([np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf, 1.0, -2.5], dtype)
    assert np.signbit(values[1]) and not np.signbit(values[0])
    return values


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("op", ["max", "min"])
def test_keys_of_max_and_min_order_as_the_rule(dtype, op):
    # Above the payload max and min reduce integer keys with MPI's own MAX
    # and MIN: the keys' order is the floats' with -0 below +0, every NaN
    # winning; back from keys, each value keeps its bits and a NaN is numpy's.
    values = _nan_payloads(dtype)
    keys = reductions._to_keys(values, op)
    numbers = values[2:]
    rule = np.lexsort((np.signbit(numbers) == False, numbers))  # noqa: E712
    assert np.array_equal(np.argsort(keys[2:], kind="stable"), rule)
    extreme = keys.max() if op == "max" else keys.min()
    assert keys[0] == keys[1] == extreme
    back = reductions._from_keys(keys, np.dtype(dtype), op)
    assert back[2:].tobytes() == numbers.tobytes()
    assert back[:2].tobytes() == np.full(2, np.nan, dtype).tobytes()


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble])
@pytest.mark.parametrize("op", ["max", "min", "sum", "prod"])
def test_reduction_above_the_payload_ignores_the_order(dtype, op):
    # MPI hands the ranks' parts to the reduction in an order that differs
    # from rank to rank: the result's bits must not depend on it.
    values = _nan_payloads(dtype)
    a, b = np.meshgrid(values, values)
    a, b = a.ravel(), b.ravel()
    reduce_into = reductions._user_function(np.dtype(dtype), op)

    def combined(x, y):
        out = y.copy()
        reduce_into(memoryview(x), memoryview(out), None)
        return out

    ab, ba = combined(a, b), combined(b, a)
    assert value_bytes(ab) == value_bytes(ba)
    with np.errstate(all="ignore"):
        want = {"max": np.maximum, "min": np.minimum, "sum": np.add, "prod": np.multiply}[op](a, b)
    np.testing.assert_array_equal(ab, want)  # NaN where numpy has NaN
    if op in ("max", "min"):
        zeros = (a == 0) & (b == 0)
        signs = np.signbit(a[zeros]) & np.signbit(b[zeros]) if op == "max" else \
            np.signbit(a[zeros]) | np.signbit(b[zeros])
        assert np.array_equal(np.signbit(ab[zeros]), signs)
        c = np.tile(values, len(values))
        assert value_bytes(combined(combined(a, b), c)) == value_bytes(combined(a, combined(b, c)))


@pytest.mark.parametrize("call", [lambda c: c.allreduce(np.ones(3), op="mean"),
                                  lambda c: c.allreduce(np.ones(3000), op="mean")],
                         ids=["inside the payload", "above it"])
def test_one_process_refuses_an_op_that_is_none(one_process, call):
    # every rank refused alike: the text names no rank
    with pytest.raises(ValueError) as e:
        call(one_process)
    assert str(e.value) == "op must be one of ['sum', 'prod', 'max', 'min'], not 'mean'"


def test_tensor_with_hooks_is_sent_without_them():
    # as bcast and allgather send it: the values, requires_grad and the
    # gradient travel; the hooks (local functions, which do not pickle) stay
    import pickle

    from viravev.qnn.vqc import AngleEncodedVQC
    from viravev.tensor import VUzedud

    weights = AngleEncodedVQC(2, 1, {"Z0": 1.0}).weights  # a Parameter, 4 values
    weights.data.copy_(VUzedud(np.arange(4.0).reshape(weights.shape)).data)
    for leaf in (VUzedud(np.arange(4.0), requires_grad=True), weights):
        leaf.grad = VUzedud(np.full(leaf.shape, 0.5))
        seen = []
        leaf._post_accumulate_grad_hooks = {"mean": lambda p: seen.append(p)}
        leaf.register_hook(lambda p: seen.append(p))
        got = pickle.loads(tensors._dumps({"w": [leaf]}))["w"][0]
        assert type(got) is type(leaf) and got.requires_grad
        np.testing.assert_array_equal(np.asarray(got.data).ravel(), np.arange(4.0))
        np.testing.assert_array_equal(np.asarray(got.grad.data).ravel(), np.full(4, 0.5))
        assert got._hook_function is None and not got._post_accumulate_grad_hooks
        assert "mean" in leaf._post_accumulate_grad_hooks and leaf._hook_function is not None
