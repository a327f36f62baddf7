"""The distributed machines in one process, with the process count and rank
patched: construction, the reorder configuration, the local machine, the
torch variants, and the ZeRO placeholders."""
import inspect
import json
import subprocess
import sys

import numpy as np
import pytest

from viravev import kcomplex64, kcomplex128
from viravev.distributed.qubits_reorder import emberstate as E
from viravev.distributed.qubits_reorder import statemesh as S
from viravev.distributed.qubits_reorder import swap_qubits as SQ
from viravev.distributed.zero import zerostub as Z
from viravev.qnn.vqc import qmachine as Q
from viravev.qnn.vqc.torch import qmachine as TQ


@pytest.fixture
def world(monkeypatch):
    """world(P, rank): the process count and rank the modules see."""
    def set_world(size, rank=0):
        monkeypatch.setattr(S, "get_size", lambda: size)
        monkeypatch.setattr(S, "get_rank", lambda: rank)
    return set_world


def states_of(m):
    return np.asarray(m.states.data)


def configured(n=5, config=None, grad_mode="", cls=S.DistributeQMachine):
    m = cls(n, grad_mode=grad_mode)
    m.set_just_defined(True)
    m.set_save_op_history_flag(True)
    m.set_qr_config(config if config is not None else {"qubit": n, "global_qubit": 2})
    return m


# -- construction ------------------------------------------------------------


@pytest.mark.parametrize("size, rank, n", [(1, 0, 3), (4, 0, 5), (4, 3, 5), (2, 0, 1)])
@pytest.mark.parametrize("batch", [1, 3])
def test_construction_rows(world, size, rank, n, batch):
    world(size, rank)
    m = S.DistributeQMachine(n)
    g = size.bit_length() - 1
    assert (m.world_size, m.rank, m.log_world_size, m.local_qubit) == (size, rank, g, n - g)
    assert m.states.shape == [1] + [2] * (n - g)
    m.reset_states(batch)
    a = states_of(m)
    assert a.shape == (batch,) + (2,) * (n - g) and a.dtype == np.complex64
    want = np.zeros((batch, 1 << (n - g)), np.complex64)
    if rank == 0:
        want[:, 0] = 1
    np.testing.assert_array_equal(a.reshape(batch, -1), want)


@pytest.mark.parametrize("cls", [S.DistributeQMachine, E.TorchDistributeQMachine, Q.QMachine])
@pytest.mark.parametrize("batch", [0, -2])
def test_empty_batch_refused_before_the_state_changes(world, cls, batch):
    world(2)
    m = cls(3)
    m.reset_states(2)
    before = states_of(m).copy()
    with pytest.raises(ValueError, match=f"a machine's batch must hold at least 1 row, not {batch}"):
        m.reset_states(batch)
    assert m.batch_size == 2
    np.testing.assert_array_equal(states_of(m), before)


@pytest.mark.parametrize("size", [6, 3, 0])
def test_process_count_not_a_power_of_two(world, size):
    world(size)
    with pytest.raises(AssertionError) as e:
        S.DistributeQMachine(4)
    assert str(e.value) == f"The number of launched processes must be a power of 2, but get {size}"


def test_fewer_wires_than_global_qubits_refused(world):
    world(4)
    with pytest.raises(ValueError, match="num_wires must be at least the number of global qubits"):
        S.DistributeQMachine(1)


@pytest.mark.parametrize("dtype, np_dtype", [(kcomplex64, np.complex64), (kcomplex128, np.complex128)])
def test_dtype_reaches_the_state(world, dtype, np_dtype):
    world(2, 0)
    m = S.DistributeQMachine(3, dtype)
    assert m.dtype == dtype and states_of(m).dtype == np_dtype


@pytest.mark.parametrize("mode, decompose", [("adjoint", True), ("", False)])
def test_grad_modes(world, mode, decompose):
    world(1)
    m = S.DistributeQMachine(2, grad_mode=mode)
    assert (m.grad_mode, m._grad_mode, m._enable_decompose, m._in_qadjoint) == (mode, mode, decompose, False)


def test_unknown_grad_mode_is_a_bare_assertion(world):
    world(1)
    with pytest.raises(AssertionError) as e:
        S.DistributeQMachine(2, grad_mode="finite")
    assert str(e.value) == ""


def test_init_state_function_directly():
    t = S._gen_dist_init_state(local_qubit=2, dtype=kcomplex128, device=0, rank=0, repeat_times=2)
    assert t.shape == [2, 2, 2]
    np.testing.assert_array_equal(np.asarray(t.data).reshape(2, 4), [[1, 0, 0, 0]] * 2)
    z = S._gen_dist_init_state(0, kcomplex64, 0, 1, 3)
    assert z.shape == [3] and not np.asarray(z.data).any()


# -- set_qr_config -------------------------------------------------------------


class DictSub(dict):
    pass


@pytest.mark.parametrize("config, error, message", [
    ({"global_qubit": 2, "qubit": 1}, None, None),
    (DictSub(global_qubit=1), None, None),
    ({"global_qubit": 0}, AssertionError, "global_qubit must be greater than 0, but get 0."),
    ({"global_qubit": 2, "other": 1}, ValueError,
     "qr_config keys must be ['qubit', 'global_qubit'], but get dict_keys(['global_qubit', 'other'])"),
    # The key scan runs before the value check.
    ({"other": 1, "global_qubit": 0}, ValueError,
     "qr_config keys must be ['qubit', 'global_qubit'], but get dict_keys(['other', 'global_qubit'])"),
    ({}, KeyError, "'global_qubit'"),
    ({"qubit": 3}, KeyError, "'global_qubit'"),
    ([("global_qubit", 2)], AssertionError, "qr_config type must be dict, but get <class 'list'>"),
    (None, AssertionError, "qr_config type must be dict, but get <class 'NoneType'>"),
])
def test_set_qr_config_rows(world, config, error, message):
    world(4)
    m = configured(config={"global_qubit": 2})
    old = m.qr_config
    if error is None:
        assert m.set_qr_config(config) is None
        assert m.qr_config is config and m.use_qr is True
    else:
        with pytest.raises(error) as e:
            m.set_qr_config(config)
        assert str(e.value) == message
        assert m.qr_config is old  # a failure keeps the old config


def test_set_qr_config_needs_the_history_switches(world):
    world(2)
    m = S.DistributeQMachine(3)
    for just_defined, history in [(False, False), (True, False), (False, True)]:
        m.set_just_defined(just_defined)
        m.set_save_op_history_flag(history)
        with pytest.raises(AssertionError) as e:
            m.set_qr_config({"global_qubit": 1})
        assert str(e.value) == "Set self.set_just_defined(True) and self.save_op_history(True) first."
    assert "qr_config" not in m.__dict__ and m.use_qr is False


# -- the local machine -----------------------------------------------------------


@pytest.mark.parametrize("mode, decompose", [("adjoint", True), ("", False)])
def test_local_machine_over_a_configured_source(world, mode, decompose):
    world(4, 2)
    d = configured(grad_mode=mode)
    d.reset_states(3)
    states = d.states
    m = S.QubitReorderLocalQmachine(q_machine=d)
    assert m.states is states
    assert (m.num_wires, m.local_qubit, m.all_qubit, m.global_qubit, m.batch_size) == (3, 3, 5, 2, 3)
    assert (m.use_qr, m._enable_decompose, m._grad_mode) == (True, decompose, mode)
    assert (m.just_defined, m._save_op_history, m._in_qadjoint) == (True, True, True)
    assert (m.dtype, m.save_ir, m.use_tn, m.backend) == (d.dtype, d.save_ir, False, d.backend)
    assert (m.qr_exec.num_wires, m.qr_exec.n_proc, m.qr_exec.perm) == (5, 4, [0, 1, 2, 3, 4])
    assert m.qr_exec.states is states


def test_local_machine_shares_the_state_both_ways(world):
    world(4, 0)
    d = configured()
    m = S.QubitReorderLocalQmachine(d)
    m.apply("X", [4])  # a local wire: no exchange
    assert states_of(d).reshape(-1)[1] == 1
    states_of(d)[...] = 0
    assert not states_of(m).any()
    # A rebuild of the source's buffer does not reach the local machine.
    d.reset_states(1)
    assert m.states is not d.states


@pytest.mark.parametrize("g", [1, 3])
def test_local_machine_refuses_g_against_the_process_count(world, g):
    world(4)
    d = configured(config={"global_qubit": g})
    with pytest.raises(AssertionError) as e:
        S.QubitReorderLocalQmachine(d)
    assert str(e.value) == (
        f"2 ** global_qubit must equal the number of processes, but get global_qubit {g} and 4 processes")


@pytest.mark.parametrize("config", [None, {"qubit": 5}])
def test_local_machine_without_config_changes_nothing(world, config):
    world(4)
    d = S.DistributeQMachine(5)
    if config is not None:
        d.__dict__["qr_config"] = config
    before = dict(d.__dict__)
    with pytest.raises(AttributeError if config is None else KeyError):
        S.QubitReorderLocalQmachine(d)
    assert d.__dict__ == before


def test_global_wire_needs_the_whole_job(world):
    world(4)
    m = S.QubitReorderLocalQmachine(configured())
    before = states_of(m).copy()
    for _ in range(2):  # refused again, not only the first time
        with pytest.raises(RuntimeError, match="spans 4 processes, the communicator has 1"):
            m.apply("H", [0])
    np.testing.assert_array_equal(states_of(m), before)
    assert m.qr_exec.perm == [0, 1, 2, 3, 4]


def test_gate_needing_more_local_qubits_refused_before_anything_moves(world):
    world(4)
    d = configured(n=3)  # one local qubit
    m = S.QubitReorderLocalQmachine(d)
    with pytest.raises(ValueError, match="2-qubit gate needs 2 local qubits"):
        m.apply("CNOT", [0, 2])
    assert m.qr_exec.perm == [0, 1, 2]


# -- exchanges: the local parts -----------------------------------------------


@pytest.mark.parametrize("shape, limit", [
    ((3, 5, 7), 3),     # rows longer than a piece: cut within rows, ragged ends
    ((3, 5, 7), 7),     # exactly one row per piece
    ((3, 5, 7), 16),    # several rows, the plane ragged
    ((3, 5, 7), 40),    # whole planes, the last one short
    ((3, 5, 7), 1000),  # everything at once
    ((0, 5, 7), 4),
])
def test_pieces_cover_a_strided_view_in_order(shape, limit):
    R, M, I = shape
    base = np.arange(R * 2 * M * 2 * I).reshape(R, 2, M, 2, I)
    view = base[:, 1, :, 0, :]
    pieces = list(SQ._pieces(view, limit))
    assert all(p.size <= limit and np.shares_memory(p, base) for p in pieces)
    flat = np.concatenate([p.reshape(-1) for p in pieces]) if pieces else np.zeros(0, int)
    np.testing.assert_array_equal(flat, view.reshape(-1))


@pytest.mark.parametrize("perm", [[1, 0, 2, 3], [3, 2, 1, 0], [1, 2, 3, 0], [0, 3, 1, 2]])
@pytest.mark.parametrize("batch, chunk", [(1, 1 << 18), (3, 48)])
def test_restore_reorders_local_slots_in_the_same_memory(monkeypatch, perm, batch, chunk):
    monkeypatch.setattr(SQ, "_CHUNK_BYTES", chunk)
    n = len(perm)
    rng = np.random.default_rng(3)
    canonical = (rng.normal(size=(batch,) + (2,) * n)
                 + 1j * rng.normal(size=(batch,) + (2,) * n)).astype(np.complex128)
    held = np.ascontiguousarray(canonical.transpose([0] + [1 + w for w in perm]))
    qr = SQ.QubitReorder(n, 1, held)
    qr.perm = list(perm)
    qr.restore()
    assert qr.perm == list(range(n))
    np.testing.assert_array_equal(held, canonical)
    qr.perm = list(perm)
    held[...] = canonical.transpose([0] + [1 + w for w in perm])
    gathered = qr.gather()  # one process: restore and a copy
    np.testing.assert_array_equal(gathered, canonical.reshape(batch, -1))
    assert not np.shares_memory(gathered, held)


@pytest.mark.parametrize("nbytes", [16, (1 << 30) - 16, 3 << 30, 1 << 34])
def test_byte_types_beyond_a_c_int(nbytes):
    # The gather describes a row of the share as one datatype: rows of 2**27
    # amplitudes and more pass 2**31 bytes, past MPI's int counts.
    MPI = pytest.importorskip("mpi4py.MPI")
    t = SQ._bytes_type(MPI, nbytes)
    try:
        assert t.Get_extent() == (0, nbytes)
        assert t.Get_true_extent() == (0, nbytes)
    finally:
        t.Free()


def test_byte_type_that_cannot_be_described():
    MPI = pytest.importorskip("mpi4py.MPI")
    with pytest.raises(ValueError, match="cannot describe 1073741840 bytes"):
        SQ._bytes_type(MPI, (1 << 30) + 16)


def test_unknown_transport_refused():
    state = np.zeros((1, 2, 2), np.complex128)
    with pytest.raises(ValueError, match="transport must be one of .*'tcp'"):
        SQ.QubitReorder(2, 1, state, transport="tcp")
    with pytest.raises(ValueError, match="transport must be one of"):
        SQ.swap_qubits(state, 1, 0, 0, transport=None)


# -- torch variants --------------------------------------------------------------


@pytest.fixture
def spies(monkeypatch):
    calls = []

    def spy(cls, name):
        original = cls.__init__

        def wrapper(self, *args, **kwargs):
            calls.append((name, args, kwargs))
            return original(self, *args, **kwargs)
        monkeypatch.setattr(cls, "__init__", wrapper)

    spy(TQ.TorchModule, "TorchModule")
    spy(Q.AbstractQMachine, "AbstractQMachine")
    spy(TQ.QMachine, "TorchQMachine")
    return calls


def test_torch_distributed_initialiser_order(world, spies):
    world(2, 1)
    m = E.TorchDistributeQMachine(4)
    assert spies == [("TorchModule", (), {}), ("AbstractQMachine", (4, kcomplex64), {})]
    assert (m.dtype, m.grad_mode, m.local_qubit, m.training) == (kcomplex64, "", 3, True)
    assert not states_of(m).any()  # rank 1


def test_torch_local_initialiser_order_and_sharing(world, spies):
    world(2)
    d = E.TorchDistributeQMachine(4, kcomplex128, "adjoint")
    d.set_just_defined(True)
    d.set_save_op_history_flag(True)
    d.set_qr_config({"global_qubit": 1})
    del spies[:]
    m = E.TorchQubitReorderLocalQmachine(d)
    assert spies == [("TorchModule", (), {}), ("AbstractQMachine", (3, kcomplex128, False), {"use_tn": False})]
    assert m.states is d.states and m._enable_decompose is True
    assert isinstance(m, E.TorchQMachine) and isinstance(m, S.QubitReorderLocalQmachine)


def test_torch_methods_come_first(world, monkeypatch):
    world(1)
    seen = []
    original = TQ.TorchModule.register_buffer
    monkeypatch.setattr(TQ.TorchModule, "register_buffer",
                        lambda self, name, t: (seen.append(name), original(self, name, t)))
    m = E.TorchDistributeQMachine(2)
    assert seen == ["states"] and m.states.shape == [1, 2, 2]


def test_torch_distributed_refuses_six_processes(world):
    world(6)
    with pytest.raises(AssertionError, match="power of 2, but get 6$"):
        E.TorchDistributeQMachine(4)


def test_register_buffer_before_torch_module_init():
    with pytest.raises(AttributeError):
        TQ.TorchModule.__new__(TQ.TorchModule).register_buffer("states", 1)


@pytest.mark.parametrize("result", [None, 0, "infos"])
def test_add_params_infos_returns_the_function_result(world, monkeypatch, result):
    world(1)
    m = E.TorchDistributeQMachine(2)
    seen = []
    monkeypatch.setattr(E, "add_params_infos", lambda *a: (seen.append(a), result)[1])
    params = {"w": (3,)}
    assert m.add_params_infos(params) is result
    assert seen == [(m, params)]


def test_add_params_infos_module_function_records():
    m = TQ.QMachine(1)
    assert E.TorchDistributeQMachine.add_params_infos(m, {"w": 2}) is None
    assert m._params_infos == [{"w": 2}]


# -- ZeRO placeholders -----------------------------------------------------------


def test_dummy_optim_and_markers():
    params = [1, 2]
    opt = Z.DummyOptim(params=params)
    assert opt.param_groups == [{"params": params}] and opt.param_groups[0]["params"] is params
    params.append(3)
    assert opt.param_groups[0]["params"] == [1, 2, 3]
    assert Z.DummyOptim(None).param_groups == [{"params": None}]
    assert inspect.getdoc(Z.DummyOptim) == (
        "Dummy optimizer presents model parameters as a param group, this is\n"
        "primarily used to allow ZeRO-3 without an optimizer")
    assert isinstance(Z.ZeROOptimizer(), Z.DeepSpeedOptimizer)
    assert not isinstance(opt, Z.DeepSpeedOptimizer)
    assert vars(Z.DeepSpeedOptimizer()) == {} and vars(Z.ZeROOptimizer()) == {}
    assert Z.DeepSpeedOptimizer.__doc__ is None and Z.ZeROOptimizer.__doc__ is None
    assert [n for n in ("os", "get_rank", "get_world_size", "tensor") if not hasattr(Z, n)] == []
    with pytest.raises(TypeError):
        Z.DummyOptim()
    with pytest.raises(TypeError):
        Z.DummyOptim(1, 2)


# -- assertions off --------------------------------------------------------------

OPTIMIZED = r"""
import json
from viravev.distributed.qubits_reorder import statemesh as S
from viravev.distributed.qubits_reorder import swap_qubits as SQ
out = {}
S.get_size = lambda: 6
m = S.DistributeQMachine(4, grad_mode="finite")
out["six"] = [m.world_size, m.log_world_size, m._grad_mode]
S.get_size = lambda: 1
m = S.DistributeQMachine(3)
m.set_qr_config({})
out["empty"] = [m.qr_config, m.use_qr]
m.set_qr_config({"global_qubit": 0})
local = S.QubitReorderLocalQmachine(m)
out["local"] = [local.num_wires, local.global_qubit, local.states is m.states]
try:
    m.set_qr_config({"global_qubit": 1, "x": 0})
except ValueError as e:
    out["keys"] = str(e)
print(json.dumps(out))
"""


def test_assertions_off_under_python_O():
    r = subprocess.run([sys.executable, "-O", "-c", OPTIMIZED], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["six"] == [6, 2, "finite"]
    assert out["empty"] == [{}, True]
    assert out["local"] == [3, 0, True]
    assert out["keys"].startswith("qr_config keys must be")
