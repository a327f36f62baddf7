"""The package pieces around the hybrid layer: the cloud utility, the quantum
layer helpers, the circuit text of a VQC run and the batch split."""
import numpy as np
import pytest

import zivivoro
from viravev import config
from viravev.distributed.batchshard.utils import gather_data, init_helper, split_data
from viravev.nn import Module
from viravev.qnn import fx_utils as FX
from viravev.qnn import quantumlayer as QL
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.qnn.vqc.qcircuit import vqc_to_haldenir_list
from viravev.tensor import VUzedud, kcomplex128

from circuit_ref import expectation, final_state


@pytest.fixture
def machine():
    m = zivivoro.Nimbra()
    m.init_qvm("local")
    m.qAlloc_many(2)
    return m


def prog(machine, text):
    return zivivoro.convert_haldenir_str_to_qprog(text, machine)[0]


# -- cloud utility ---------------------------------------------------------------

def test_options_merge_and_refusals():
    u = FX.FX_NIMBRA_UTILS()
    assert u.server_ip_address == ""
    u.update_submit_json({"default": 1, "chip_id": zivivoro.real_chip_type.halden_72, "seed": 3})
    u.update_query_json({"default": 1, "timeout": 2.5})
    assert u.submit_json["chip_id"] == "halden_72" and u.submit_json["seed"] == 3
    assert u.submit_json["is_amend"] is True and u.query_json["timeout"] == 2.5
    for bad in ({"no_such": 1}, {"seed": -1}, {"chip_id": "other"}, {"default_task_group_size": 0},
                {"is_amend": "yes"}):
        with pytest.raises(ValueError):
            u.update_submit_json(bad)
    with pytest.raises(ValueError):
        u.update_query_json({"timeout": 0})
    with pytest.raises(TypeError):
        u.update_query_json(None)
    assert u.submit_json["seed"] == 3  # refused updates change nothing


@pytest.mark.parametrize("progs, shots, pauli, exc", [
    ("ok", 0, None, ValueError),
    ("ok", 0, {}, ValueError),
    ("ok", 0, [], ValueError),
    ("ok", 0, [{"Z0": 1}, {}], ValueError),
    ("ok", -1, {"Z0": 1}, ValueError),
    ("ok", 1.5, {"Z0": 1}, TypeError),
    ([None], 0, {"Z0": 1}, ValueError),
    ([], 0, {"Z0": 1}, ValueError),
    ("ok", 0, {"Q0": 1}, ValueError),
])
def test_submit_refusals(machine, progs, shots, pauli, exc):
    u = FX.FX_NIMBRA_UTILS()
    if progs == "ok":
        progs = [prog(machine, "H q[0]")]
    with pytest.raises(exc):
        u.submit_task_asyn_batched_nimbra(machine, progs, shots, pauli)


def test_submit_query_and_postprocess(machine):
    u = FX.FX_NIMBRA_UTILS()
    texts = ["H q[0]\nCNOT q[0],q[1]", "RY q[1],(0.7)", "X q[0]"]
    progs = [prog(machine, t) for t in texts]
    pauli = [{"Z0 Z1": 2.0, "X0": -0.5}, {"X0": 1.0, "": 0.25}]
    task_id, coffs, offsets = u.submit_task_asyn_batched_nimbra(machine, progs, 0, pauli)
    raw = u.query_by_taskid_sync_batched_nimbra(machine, task_id)
    with pytest.raises(KeyError):
        u.query_by_taskid_sync_batched_nimbra(machine, task_id)  # handed out once
    with pytest.raises(KeyError):
        u.query_by_taskid_sync_batched_nimbra(machine, "nope")
    got = QL._postprocess_multi_type_outputs(None, offsets, raw, coffs)
    ops = [zivivoro.convert_haldenir_str_to_qprog(t, machine)[0].ops for t in texts]
    want = [[sum(c * expectation(2, o, w) for w, c in obs.items()) for obs in pauli] for o in ops]
    np.testing.assert_allclose(got, want, atol=1e-12)
    np.testing.assert_allclose(FX.calc_exp_asyn_batched(u, machine, progs, 0, pauli), want, atol=1e-12)
    np.testing.assert_allclose(
        FX.calc_split_circuits_exp_asyn_batched(u, machine, progs, 0, pauli, 2), want, atol=1e-12)
    probs = FX.calc_qmeasure_asyn_batched(u, machine, progs, 0, [1, 0])
    for row, o in zip(probs, ops):
        p = np.abs(final_state(2, o).reshape(2, 2)) ** 2
        np.testing.assert_allclose(row, p.T.reshape(-1), atol=1e-12)
    with pytest.raises(ValueError):
        QL._postprocess_multi_type_outputs(None, offsets[:-1], raw, coffs)


def test_seeded_tasks_repeat_as_a_sequence(machine):
    progs = [prog(machine, "RY q[0],(1.0)\nRX q[1],(0.3)")]
    runs = []
    for _ in range(2):
        u = FX.FX_NIMBRA_UTILS()
        u.update_submit_json({"seed": 9})
        runs.append([FX.calc_exp_asyn_batched(u, machine, progs, 500, {"Z0": 1, "Y1": 1}) for _ in range(2)])
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    assert not np.array_equal(runs[0][0], runs[0][1])


def test_unseeded_tasks_follow_manual_seed(machine):
    """With no "seed" option the tasks draw from the package's generator:
    manual_seed repeats them, as it repeats every other draw."""
    from viravev import tensor

    progs = [prog(machine, "RY q[0],(1.0)\nRX q[1],(0.3)")]
    runs = []
    for _ in range(2):
        tensor.manual_seed(21)
        u = FX.FX_NIMBRA_UTILS()
        runs.append([FX.calc_exp_asyn_batched(u, machine, progs, 500, {"Z0": 1, "Y1": 1}) for _ in range(2)])
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    assert not np.array_equal(runs[0][0], runs[0][1])


# -- quantum layer helpers ----------------------------------------------------------

@pytest.mark.parametrize("dtype, out_dtype", [
    (np.float32, np.float32), (np.float64, np.float64), (np.complex64, np.float32),
    (np.complex128, np.float64), (np.int64, np.float32)])
def test_output_form_follows_the_input(dtype, out_dtype):
    x = VUzedud(np.zeros((2, 3), dtype=dtype))
    assert QL._check_bsz_of_qlayer_input(x) == 2
    form = QL._validate_korvi_input(x)
    base = QL.QuantumLayerBase("q")
    out = base._post_process_output(form, np.ones((2, 4)), True)
    assert np.asarray(out).dtype == out_dtype and out.shape == [2, 4]
    with pytest.raises(ValueError):
        base._post_process_output(form, np.ones((2, 4)))  # one row unless batched


@pytest.mark.parametrize("shape", [(3,), (1, 2, 3)])
def test_input_must_be_a_batch_of_rows(shape):
    with pytest.raises(ValueError):
        QL._check_bsz_of_qlayer_input(VUzedud(np.zeros(shape)))
    with pytest.raises(ValueError):
        QL._validate_korvi_input(VUzedud(np.zeros(shape)))


def test_star_import_brings_the_underscore_helpers():
    ns = {}
    exec("from viravev.qnn.quantumlayer import *\nfrom viravev.qnn.fx_utils import *", ns)
    for name in ("QuantumLayerBase", "_check_bsz_of_qlayer_input", "_validate_korvi_input",
                 "_postprocess_multi_type_outputs", "FX_NIMBRA_UTILS", "calc_exp_asyn_batched",
                 "calc_qmeasure_asyn_batched", "calc_split_circuits_exp_asyn_batched"):
        assert name in ns


# -- circuit text of a VQC run ----------------------------------------------------------

def test_circuit_text_gives_back_the_run():
    vqc = AngleEncodedVQC(3, 2, {"Z0": 1.0, "X1 X2": 0.5}, dtype=kcomplex128)
    x = np.random.default_rng(1).uniform(-3, 3, (4, 3))
    direct = np.asarray(vqc(VUzedud(x)).data)
    texts = vqc_to_haldenir_list(vqc)
    assert len(texts) == 4 and texts[0].splitlines()[0] == f"RY q[0],({float(x[0, 0])!r})"
    assert sum(line.startswith("CNOT") for line in texts[0].splitlines()) == 6
    m = zivivoro.Nimbra()
    m.init_qvm("local")
    m.qAlloc_many(3)
    progs = [zivivoro.convert_haldenir_str_to_qprog(t, m)[0] for t in texts]
    got = m.pauli_expectations_batch(progs, ["Z0", "X1 X2"], 0) @ np.array([1.0, 0.5])
    np.testing.assert_allclose(got, direct[:, 0], atol=1e-12)
    # a backward pass leaves the record of the forward run alone
    vqc(VUzedud(x)).backward()
    assert vqc_to_haldenir_list(vqc) == texts


# -- batch split ----------------------------------------------------------------

class FakeComm:
    """rank/size of a pretend job; collectives act as if every rank held
    the same values (enough for the single-process side of the helpers)."""

    def __init__(self, rank, size):
        self.rank, self.size = rank, size
        self.reduced = []

    def bcast(self, obj, root=0, what=None):
        return obj if self.rank == root else self.root_values

    def allreduce(self, array, op="sum", what=None):
        self.reduced.append(np.array(array))
        return np.asarray(array) * self.size

    def allgather_rows(self, array, what=None):
        return np.concatenate([array] * self.size)

    def agree(self, values, what):
        pass


class Holder(Module):
    pass


@pytest.mark.parametrize("n, size, shares", [
    (7, 3, [(0, 3), (3, 5), (5, 7)]),
    (6, 2, [(0, 3), (3, 6)]),
    (4, 1, [(0, 4)]),
])
def test_split_follows_array_split(n, size, shares):
    x = VUzedud(np.arange(n * 2, dtype=np.float64).reshape(n, 2))
    for rank, (lo, hi) in enumerate(shares):
        layer = Holder()
        init_helper(layer, Comm_OP=FakeComm(rank, size), vqc_module=None, name="")
        part = split_data(layer, x)
        np.testing.assert_array_equal(np.asarray(part.data), np.arange(n * 2).reshape(n, 2)[lo:hi])
        assert part.device == x.device
        ref = np.array_split(np.arange(n), size)[rank]
        assert (lo, hi) == (ref[0], ref[-1] + 1)


def test_empty_share_refused():
    layer = Holder()
    init_helper(layer, Comm_OP=FakeComm(2, 3), vqc_module=None)
    with pytest.raises(ValueError, match="at least one sample"):
        split_data(layer, VUzedud(np.zeros((2, 1))))


def test_init_helper_broadcasts_and_hooks(monkeypatch):
    monkeypatch.setattr(config, "_is_dist_init", False)
    vqc = AngleEncodedVQC(2, 1, {"Z0": 1.0}, dtype=kcomplex128)
    comm = FakeComm(1, 2)
    comm.root_values = [np.full((1, 2, 2), 0.25)]
    layer = Holder()
    memory = np.asarray(vqc.weights.data)
    init_helper(layer, Comm_OP=comm, vqc_module=vqc, name="h")
    assert layer.vqc_module is vqc and layer.comm is comm and (layer.rank, layer.world_size) == (1, 2)
    np.testing.assert_array_equal(memory, 0.25)  # in place
    assert config.get_is_dist_init()
    out = vqc(VUzedud(np.ones((1, 2))))
    out.backward()
    alone = AngleEncodedVQC(2, 1, {"Z0": 1.0}, dtype=kcomplex128)
    alone.weights.data.copy_(vqc.weights.data)
    alone(VUzedud(np.ones((1, 2)))).backward()
    # the fake allreduce sums equal gradients: the mean is the gradient itself
    np.testing.assert_allclose(np.asarray(vqc.weights.grad.data), np.asarray(alone.weights.grad.data), atol=1e-15)
    assert len(comm.reduced) == 1


def test_gather_in_rank_order():
    layer = Holder()
    init_helper(layer, Comm_OP=FakeComm(0, 2), vqc_module=None)
    y = VUzedud(np.array([[1.0, 2.0]]))
    g = gather_data(layer, y)
    np.testing.assert_array_equal(np.asarray(g.data), [[1.0, 2.0], [1.0, 2.0]])
