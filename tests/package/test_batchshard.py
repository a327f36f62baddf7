"""The data-parallel hybrid circuit layer in one process: construction,
the forward pass's calls, and its numbers against the VQC and the reference."""
import subprocess
import sys
import types

import numpy as np
import pytest

import zivivoro
from viravev import backends
from viravev.distributed import CommController
from viravev.distributed.batchshard import batchshard as B
from viravev.nn import Module
from viravev.qnn import fx_utils as FX
from viravev.qnn.quantumlayer import QuantumLayerBase
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.tensor import VUzedud, kcomplex64, kcomplex128

from circuit_ref import observable
from gradcheck import central_differences

Layer = B.DataParallelHybirdVQCFenwixQVMLayer
TOKEN = "cloud-tok-5e4d3c2b1a"
PAULI = {"Z0": 1.0}


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.fixture(scope="module")
def comm():
    return CommController()


@pytest.fixture
def vqc():
    return AngleEncodedVQC(3, 1, PAULI)


def build(comm, vqc, *args, **kwargs):
    args = args or ("local", 3, 3)
    return Layer(comm, vqc, *args, **kwargs)


# -- construction -------------------------------------------------------------

@pytest.mark.parametrize("kwargs, check", [
    (dict(shots=2.9), lambda L: L.shots == 2 and type(L.shots) is int),
    (dict(shots=np.int64(7)), lambda L: L.shots == 7 and type(L.shots) is int),
    (dict(num_qubits=True), lambda L: len(L.qlists) == 1),
    (dict(num_cubits=2.0), lambda L: len(L.clists) == 2),
    (dict(), lambda L: L.shots == 1000 and len(L.qlists) == 3 and L.pauli_str_dict is None),
    (dict(diff_method="ps", name="h"), lambda L: L._diff_method == "ps" and L.name == "h"),
])
def test_arguments_converted(comm, vqc, kwargs, check):
    base = dict(Comm_OP=comm, vqc_module=vqc, nimbra_token="local", num_qubits=3, num_cubits=3)
    assert check(Layer(**dict(base, **kwargs)))


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    (dict(num_qubits="3"), "num_qubits", "int", "str"),
    (dict(num_cubits=None), "num_cubits", "int", "NoneType"),
    (dict(shots=1j), "shots", "int", "complex"),
    (dict(nimbra_token=None), "nimbra_token", "str", "NoneType"),
    (dict(nimbra_token=StrSub("local")), "nimbra_token", "str", "StrSub"),
    (dict(name=None), "name", "str", "NoneType"),
    (dict(diff_method=1), "diff_method", "str", "int"),
    (dict(submit_kwargs=DictSub()), "submit_kwargs", "dict", "DictSub"),
    (dict(query_kwargs=None), "query_kwargs", "dict", "NoneType"),
    # the order of the checks: conversions first, then the exact types in turn
    (dict(nimbra_token=None, name=None), "nimbra_token", "str", "NoneType"),
    (dict(num_qubits="3", nimbra_token=None), "num_qubits", "int", "str"),
    (dict(shots="x", num_cubits="y"), "num_cubits", "int", "str"),
    (dict(shots="x", submit_kwargs=None), "shots", "int", "str"),
    (dict(query_kwargs=[], diff_method=None), "diff_method", "str", "NoneType"),
    (dict(query_kwargs=[], submit_kwargs=[]), "submit_kwargs", "dict", "list"),
])
def test_wrong_types_refused_before_the_base_initialiser(comm, vqc, monkeypatch, kwargs, arg, expected, got):
    calls = []
    monkeypatch.setattr(QuantumLayerBase, "__init__", lambda self, name: calls.append(name))
    base = dict(Comm_OP=comm, vqc_module=vqc, nimbra_token="local", num_qubits=3, num_cubits=3)
    with pytest.raises(TypeError) as e:
        Layer(**dict(base, **kwargs))
    assert str(e.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"
    assert calls == []


@pytest.mark.parametrize("args, kwargs", [
    (("local", 3), {}),
    (("local", 3, 3, None, 10, "", "", {}, {}, "extra"), {}),
    (("local", 3, 3), {"token": "x"}),
])
def test_argument_counts(comm, vqc, args, kwargs):
    with pytest.raises(TypeError):
        Layer(comm, vqc, *args, **kwargs)


def test_annotations_are_the_texts(comm):
    ann = Layer.__init__.__annotations__
    assert ann == {
        "Comm_OP": "CommController", "vqc_module": "Module", "nimbra_token": "str",
        "num_qubits": "int", "num_cubits": "int", "pauli_str_dict": "Union[List[Dict], Dict, None]",
        "shots": "int", "name": "str", "diff_method": "str", "submit_kwargs": "Dict", "query_kwargs": "Dict"}
    assert issubclass(Layer, QuantumLayerBase) and Layer.__bases__ == (QuantumLayerBase,)


def test_default_dicts_shared_and_marked(comm, vqc):
    a, b = build(comm, vqc), build(comm, vqc)
    defaults = Layer.__init__.__defaults__
    assert a.submit_kwargs is b.submit_kwargs is defaults[-2]
    assert a.query_kwargs is b.query_kwargs is defaults[-1]
    assert a.submit_kwargs == {"default": 1} and a.query_kwargs == {"default": 1}


def test_caller_dicts(comm, vqc, monkeypatch):
    seen = []
    real = FX.FX_NIMBRA_UTILS.update_submit_json
    monkeypatch.setattr(FX.FX_NIMBRA_UTILS, "update_submit_json",
                        lambda self, d: (seen.append(dict(d)), real(self, d))[1])
    mine = {"test_nimbra_fake": True}
    empty_query = {}
    L = build(comm, vqc, submit_kwargs=mine, query_kwargs=empty_query)
    assert seen == [{"test_nimbra_fake": True}]
    assert L.submit_kwargs is mine and mine == {"test_nimbra_fake": True}
    assert L.query_kwargs is empty_query and empty_query == {"default": 1}


class Recorder:
    """A stand-in for the framework module: a Nimbra that records its calls."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        rec = self

        class Nimbra:
            def __getattr__(self, name):
                def method(*args):
                    rec.calls.append((name,) + args)
                    if rec.fail is not None and name == rec.fail[0]:
                        raise rec.fail[1]
                    return [f"{name}-{i}" for i in range(args[0])] if name.endswith("Alloc_many") else None
                return method

        self.module = types.ModuleType("zivivoro")
        self.module.Nimbra = Nimbra


@pytest.mark.parametrize("address, expected_url", [("", None), ("10.0.0.7:8080", "10.0.0.7:8080")])
def test_machine_set_up_calls(comm, vqc, monkeypatch, address, expected_url):
    rec = Recorder()
    monkeypatch.setitem(sys.modules, "zivivoro", rec.module)
    real_init = FX.FX_NIMBRA_UTILS.__init__

    def init(self):
        real_init(self)
        self.server_ip_address = address

    monkeypatch.setattr(FX.FX_NIMBRA_UTILS, "__init__", init)
    L = build(comm, vqc, "local", True, 2.5)
    expected = ([("set_nimbra_url", expected_url)] if expected_url else []) + [
        ("set_configure", 72, 72), ("init_qvm", "local", True), ("qAlloc_many", 1), ("cAlloc_many", 2)]
    assert rec.calls == expected
    assert L.qlists == ["qAlloc_many-0"] and L.clists == ["cAlloc_many-0", "cAlloc_many-1"]


def test_missing_framework(comm, vqc, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "zivivoro", None)
    with pytest.raises(ValueError) as e:
        build(comm, vqc)
    assert str(e.value) == ("QuantumBatchAsyncNimbraLayer can not initialize Nimbra()with api token "
                            ".Please vertify api token ")
    assert isinstance(e.value.__cause__, ImportError)
    assert capsys.readouterr().out == str(e.value.__cause__) + "\n"


def test_cloud_token_refused_never_shown(comm, vqc, capsys):
    with pytest.raises(ValueError) as e:
        build(comm, vqc, TOKEN, 3, 3)
    cause = e.value.__cause__
    assert isinstance(cause, zivivoro.CloudUnreachableError)
    out = capsys.readouterr()
    assert out.out == str(cause) + "\n"
    for text in (out.out, out.err, str(e.value), str(cause), repr(cause.args)):
        assert TOKEN not in text


def test_half_built_layer_holds_no_token(comm, vqc):
    layer = Layer.__new__(Layer)
    with pytest.raises(ValueError):
        layer.__init__(comm, vqc, TOKEN, 3, 3)
    assert layer.shots == 1000 and isinstance(layer.m_machine, zivivoro.Nimbra)
    assert not hasattr(layer, "qlists")
    assert TOKEN not in repr(layer) and TOKEN not in repr(vars(layer))
    assert TOKEN not in repr(vars(layer.m_machine)) and TOKEN not in repr(vars(layer.fx_utils))


@pytest.mark.parametrize("message, shown", [
    (f"token {TOKEN} rejected ({TOKEN})", "token *** rejected (***)"),
    ("no such chip", "no such chip"),
])
def test_printed_error_masks_the_token(comm, vqc, monkeypatch, capsys, message, shown):
    rec = Recorder(fail=("init_qvm", PermissionError(message)))
    monkeypatch.setitem(sys.modules, "zivivoro", rec.module)
    with pytest.raises(ValueError) as e:
        build(comm, vqc, TOKEN, 3, 3)
    assert capsys.readouterr().out == shown + "\n"
    assert e.value.__cause__ is rec.fail[1]
    assert TOKEN not in str(e.value)


def test_local_is_not_masked(comm, vqc, monkeypatch, capsys):
    rec = Recorder(fail=("qAlloc_many", ValueError("local machine: too many qubits")))
    monkeypatch.setitem(sys.modules, "zivivoro", rec.module)
    with pytest.raises(ValueError):
        build(comm, vqc, "local", 3, 3)
    assert capsys.readouterr().out == "local machine: too many qubits\n"


def test_set_dummy(comm, vqc):
    L = build(comm, vqc)
    first = L.fx_utils
    assert L.submit_task_asyn_batched == first.submit_task_asyn_batched_nimbra
    assert L.query_by_taskid_sync_batched == first.query_by_taskid_sync_batched_nimbra
    for name in ("calc_exp_asyn_batched", "calc_qmeasure_asyn_batched", "calc_split_circuits_exp_asyn_batched"):
        assert L.__dict__[name] is getattr(B, name) is getattr(FX, name)
    L.fx_utils = FX.FX_NIMBRA_UTILS()
    assert L.set_dummy(True) is None
    assert L.submit_task_asyn_batched.__self__ is first
    assert L.query_by_taskid_sync_batched.__self__ is first
    L.set_dummy(0)
    assert L.submit_task_asyn_batched.__self__ is L.fx_utils
    assert L.query_by_taskid_sync_batched.__self__ is L.fx_utils
    for args in ((), (True, False)):
        with pytest.raises(TypeError):
            L.set_dummy(*args)


def test_backend_assert_reads_the_name_bound_at_import(comm, vqc, monkeypatch):
    monkeypatch.setattr(backends, "global_backend_name", "torch")
    build(comm, vqc)  # the module's own binding still says "viravev"
    monkeypatch.setattr(B, "global_backend_name", "torch")
    calls = []
    real = B.init_helper
    monkeypatch.setattr(B, "init_helper", lambda *a, **k: (calls.append(1), real(*a, **k)))
    with pytest.raises(AssertionError) as e:
        build(comm, vqc)
    assert str(e.value) == 'use set_backend("viravev") for DataParallelHybirdVQCFenwixQVMLayer'
    assert calls == []


def test_backend_assert_off_under_optimisation():
    code = (
        "from viravev.distributed.batchshard import batchshard as B\n"
        "from viravev.distributed import CommController\n"
        "from viravev.qnn.vqc import AngleEncodedVQC\n"
        "B.global_backend_name = 'torch'\n"
        "L = B.DataParallelHybirdVQCFenwixQVMLayer(CommController(), AngleEncodedVQC(2, 1, {'Z0': 1}), 'local', 2, 2)\n"
        "print(L.shots)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "1000\n"


def test_docstring_documents_the_options():
    doc = Layer.__doc__
    for key in ('"chip_id": zivivoro.real_chip_type.halden_72', '"is_amend": True', '"is_mapping": True',
                '"is_optimization": True', '"default_task_group_size": 200', '"test_nimbra_fake": True',
                '"timeout": 1', '"print_query_info": True', '"sub_circuits_split_size": 1', "save_ir"):
        assert key in doc


# -- forward: what reaches the outside components ------------------------------

class FakeVQC(Module):
    """Records its calls and returns a tensor with a node list of its own."""

    def __init__(self, requires_grad=True):
        super().__init__("fake")
        self.__dict__["calls"] = []
        self.__dict__["requires_grad"] = requires_grad

    def forward(self, x, *args, **kwargs):
        out = VUzedud(np.zeros((x.shape[0], 1)), requires_grad=self.requires_grad,
                      nodes=[object(), object()])
        self.calls.append((x, args, kwargs, out, list(out.nodes)))
        return out


@pytest.fixture
def spied(comm, monkeypatch):
    """A layer over a fake VQC whose circuit texts, conversions, submits and
    output forms are recorded."""
    fake = FakeVQC()
    L = build(comm, fake)
    log = types.SimpleNamespace(texts=[], converted=[], submitted=[], post=[])
    monkeypatch.setattr(B, "vqc_to_haldenir_list", lambda m: (log.converted.clear(), list(log.texts))[1])
    real_convert = zivivoro.convert_haldenir_str_to_qprog

    def convert(text, machine):
        assert machine is L.m_machine
        out = real_convert(text, machine)
        log.converted.append((text, out[0]))
        return out

    monkeypatch.setattr(zivivoro, "convert_haldenir_str_to_qprog", convert)
    real_submit = L.submit_task_asyn_batched

    def submit(*args):
        log.submitted.append(args)
        return real_submit(*args)

    L.submit_task_asyn_batched = submit
    real_post = L._post_process_output
    L._post_process_output = lambda *a: (log.post.append(a), real_post(*a))[1]
    L.pauli_str_dict = PAULI
    return L, fake, log


@pytest.mark.parametrize("rows, texts, submitted_index, batched", [
    (1, ["H q[0]"], [0], False),
    (1, ["H q[0]", "X q[1]", "RY q[2],(0.5)"], [2], False),
    (3, ["H q[0]", "X q[1]", "RY q[2],(0.5)"], [0, 1, 2], True),
])
def test_forward_calls(spied, rows, texts, submitted_index, batched):
    L, fake, log = spied
    log.texts = texts
    x = VUzedud(np.arange(rows * 3, dtype=np.float64).reshape(rows, 3))
    out = L(x)
    assert [t for t, _ in log.converted] == texts
    (machine, progs, shots, pauli), = log.submitted
    assert machine is L.m_machine and shots == L.shots and pauli is PAULI
    assert progs == [log.converted[i][1] for i in submitted_index]
    assert len(log.post) == 1 and len(log.post[0]) == (3 if batched else 2)
    if batched:
        assert log.post[0][2] is True
    assert L.m_prog_funcs == texts
    assert L.history_expectation.shape == (rows, 1)
    # the node objects moved from the VQC's output to the layer's
    _, _, _, vqc_out, nodes = fake.calls[-1]
    assert vqc_out.nodes == []
    assert [id(n) for n in out.nodes] == [id(n) for n in nodes] and len(nodes) == 2
    assert out.shape == [rows, 1] and out.requires_grad is True and out.device == x.device


def test_forward_without_circuit_submits_none(spied):
    L, fake, log = spied
    log.texts = []
    with pytest.raises(ValueError, match="None"):
        L(VUzedud(np.zeros((1, 3))))
    (_, progs, _, _), = log.submitted
    assert progs == [None]
    assert len(fake.calls[-1][3].nodes) == 2  # the failure came before the nodes moved
    assert L.m_prog_funcs == []


@pytest.mark.parametrize("requires_grad", [True, False])
def test_forward_requires_grad_and_device(comm, monkeypatch, requires_grad):
    fake = FakeVQC(requires_grad)
    L = build(comm, fake, pauli_str_dict=PAULI)
    monkeypatch.setattr(B, "vqc_to_haldenir_list", lambda m: ["H q[0]", "H q[1]"])
    x = VUzedud(np.zeros((2, 3), dtype=np.float32))
    out = L(x)
    assert out.requires_grad is requires_grad and out.device == x.device
    assert int(out.dtype) == int(x.dtype)


def test_extra_arguments_reach_only_the_vqc(spied):
    L, fake, log = spied
    log.texts = ["H q[0]", "X q[1]"]
    x = VUzedud(np.zeros((2, 3)))
    L._default_forward(x, 5, "a", flag=True)
    share, args, kwargs, _, _ = fake.calls[-1]
    assert share is x and args == (5, "a") and kwargs == {"flag": True}
    (_, _, shots, pauli), = log.submitted
    with pytest.raises(TypeError):
        L.forward(x, 5)
    with pytest.raises(TypeError):
        L(x, flag=True)
    L.forward(x=x)


def test_postprocess_passes_through(comm, vqc, monkeypatch):
    L = build(comm, vqc)
    seen = []
    monkeypatch.setattr(B, "_postprocess_multi_type_outputs", lambda *a: (seen.append(a), "r")[1])
    assert L._postprocess_multi_type_outputs(1, 2, 3) == "r"
    assert seen == [(L, 1, 2, 3)]


# -- numbers --------------------------------------------------------------------

OBS = [{"Z0": 0.5, "X1 Y2": -1.2}, {"Z1 Z2": 1.0, "": 0.3}, {"Y0 X2": 0.7}]


def _vqc_ops(vqc, features):
    """The gates of sample `features` for the reference, written from the
    circuit's description (RY encoding, RX and RZ per wire, CNOT ring)."""
    theta = np.array(vqc.weights.data, dtype=np.float64)
    W = vqc.num_wires
    ops = [("RY", (w,), float(features[w])) for w in range(W)]
    for layer in range(vqc.num_layers):
        for w in range(W):
            ops += [("RX", (w,), theta[layer, w, 0]), ("RZ", (w,), theta[layer, w, 1])]
        ops += [("CNOT", (w, (w + 1) % W), None) for w in range(W)]
    return ops


@pytest.mark.parametrize("dtype, tol", [(kcomplex128, 1e-12), (kcomplex64, 1e-5)])
def test_exact_layer_equals_vqc_and_reference(comm, dtype, tol):
    rng = np.random.default_rng(3)
    vqc = AngleEncodedVQC(3, 2, OBS, dtype=dtype)
    L = build(comm, vqc, "local", 3, 3, OBS, 0)
    x = rng.uniform(-np.pi, np.pi, (5, 3))
    got = np.asarray(L(VUzedud(x)).data)
    direct = np.asarray(vqc(VUzedud(x)).data)
    ref = np.array([[observable(3, _vqc_ops(vqc, row), obs) for obs in OBS] for row in x])
    assert got.shape == (5, 3) and len(np.unique(ref[:, 0])) == 5
    np.testing.assert_allclose(got, ref, atol=tol, rtol=0)
    np.testing.assert_allclose(direct, ref, atol=tol, rtol=0)
    one = np.asarray(L(VUzedud(x[2:3])).data)
    np.testing.assert_allclose(one, ref[2:3], atol=tol, rtol=0)


@pytest.mark.parametrize("call, message", [
    ("layer", "a batch of 0 sample(s) for 1 process(es): give every process at least one sample"),
    ("vqc", "a machine's batch must hold at least 1 row, not 0")])
def test_empty_batch_refused(comm, call, message):
    vqc = AngleEncodedVQC(3, 1, OBS)
    run = build(comm, vqc, "local", 3, 3, OBS, 0) if call == "layer" else vqc
    with pytest.raises(ValueError) as e:
        run(VUzedud(np.zeros((0, 3))))
    assert str(e.value) == message


def test_sampled_within_five_sigma_and_seeded(comm):
    rng = np.random.default_rng(4)
    vqc = AngleEncodedVQC(3, 2, OBS, dtype=kcomplex128)
    shots = 2000
    x = VUzedud(rng.uniform(-np.pi, np.pi, (4, 3)))
    layers = [build(comm, vqc, "local", 3, 3, OBS, shots, submit_kwargs={"seed": 17}) for _ in range(2)]
    got = [np.asarray(L(x).data) for L in layers]
    assert np.array_equal(got[0], got[1])
    later = np.asarray(layers[0](x).data)
    assert not np.array_equal(later, got[0])  # each task draws fresh outcomes
    exact = np.array([[[expectation_term(vqc, row, w) for w in obs] for obs in OBS]
                      for row in np.asarray(x.data)], dtype=object)
    for i in range(4):
        for j, obs in enumerate(OBS):
            terms = exact[i, j]
            mean = sum(c * e for c, e in zip(obs.values(), terms))
            var = sum(c * c * max(1 - e * e, 0.0) for c, e in zip(obs.values(), terms)) / shots
            for values in (got[0], later):
                assert abs(values[i, j] - mean) <= 5 * np.sqrt(var) + 1e-12


def expectation_term(vqc, row, word):
    from circuit_ref import expectation

    return expectation(3, _vqc_ops(vqc, row), word)


def test_backprop_through_layer_equals_vqc_and_finite_differences(comm):
    rng = np.random.default_rng(5)
    vqc = AngleEncodedVQC(3, 2, OBS, dtype=kcomplex128)
    L = build(comm, vqc, "local", 3, 3, OBS, 1000)  # sampled values, exact gradients
    x_np = rng.uniform(-np.pi, np.pi, (4, 3))
    g_np = rng.normal(size=(4, 3))

    def grads(run):
        x = VUzedud(x_np.copy(), requires_grad=True)
        vqc.weights.grad = None
        run(x).backward(VUzedud(g_np.copy()))
        return np.array(vqc.weights.grad.data), np.array(x.grad.data)

    via_layer = grads(L)
    via_vqc = grads(vqc)
    np.testing.assert_array_equal(via_layer[0], via_vqc[0])
    np.testing.assert_array_equal(via_layer[1], via_vqc[1])

    def loss(x, theta):
        vqc.weights.data.copy_(VUzedud(theta).data)
        return float(np.sum(np.asarray(vqc(VUzedud(x)).data) * g_np))

    theta0 = np.array(vqc.weights.data)
    fd_w, fd_x = central_differences(lambda a: loss(a[1], a[0]), [theta0.copy(), x_np.copy()], [0, 1])
    vqc.weights.data.copy_(VUzedud(theta0).data)
    np.testing.assert_allclose(via_vqc[0], fd_w, atol=1e-7)
    np.testing.assert_allclose(via_vqc[1], fd_x, atol=1e-7)


def test_batch_digest_is_of_values_dtype_and_shape():
    # What the gradient's reduction carries of a forward's batch: the same
    # for the same batch in any form (a copy elsewhere in memory, a view,
    # a numpy array, bfloat16 through its float32 values), different for
    # other values, another shape or dtype.
    from viravev.distributed.batchshard.utils import _batch_digest
    from viravev.tensor import kbfloat16

    x = np.linspace(-1, 1, 12).reshape(6, 2)
    same = [VUzedud(x), VUzedud(x.copy()), x, VUzedud(np.vstack([x, x]))[:6], np.asfortranarray(x)]
    assert len({_batch_digest(b) for b in same}) == 1
    half = [VUzedud(x, dtype=kbfloat16), VUzedud(x.copy(), dtype=kbfloat16)]
    assert len({_batch_digest(b) for b in half}) == 1
    other = [x + 1e-16 * (x != 0), x.reshape(3, 4), x.astype(np.float32), x[:5], x[::-1]]
    digests = {_batch_digest(b) for b in other} | {_batch_digest(x), _batch_digest(half[0])}
    assert len(digests) == len(other) + 2
