"""Circuit gradients by the adjoint method (`adjoint_gradients`, and the
default gradients of `AngleEncodedVQC`) against parameter shift and central
differences of the machines' own forward runs."""
import math

import numpy as np
import pytest

from gradcheck import central_differences
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.qnn.vqc.qmachine import QMachine
from viravev.tensor import VUzedud, kcomplex64, kcomplex128

# Adjoint against parameter shift (same dtype) and against central
# differences of a complex128 run. Central differences at h = 1e-6 are good
# to about 1e-10 themselves, so they get a looser bound in complex128.
TOL = {kcomplex64: 1e-5, kcomplex128: 1e-12}
FD_TOL = {kcomplex64: 1e-5, kcomplex128: 1e-8}
OBS = [{"Z0": 0.5, "X1 Y3": -1.2}, {"Z1 Z2": 1.0, "": 0.3, "Y2": 0.8}, {"X0 X1 X2 X3": 0.7}]
N = 4


def run(ops, batch, dtype, mode=""):
    m = QMachine(N, dtype=dtype, grad_mode=mode)
    m.reset_states(batch)
    for name, wires, theta in ops:
        m.apply(name, wires, theta)
    return m


def circuit(gate, wire, theta):
    """Fixed gates of every kind around the rotation under test (at index 6),
    so the sweep undoes each of them on the way back."""
    before = [("H", [0], None), ("H", [2], None), ("RY", [1], 0.4), ("CNOT", [0, 3], None),
              ("S", [3], None), ("T", [1], None)]
    after = [("CZ", [wire, (wire + 1) % N], None), ("SWAP", [1, 3], None), ("Y", [0], None),
             ("RX", [2], -0.9), ("CNOT", [3, wire], None) if wire != 3 else ("X", [3], None),
             ("Z", [1], None), ("RZ", [wire], 1.3)]
    return before + [(gate, [wire], theta)] + after


def loss(ops, batch, dtype, g):
    return float(np.sum(g * run(ops, batch, dtype).expval(OBS)))


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128], ids=["c64", "c128"])
@pytest.mark.parametrize("batch, per_row", [(1, False), (5, False), (5, True)])
@pytest.mark.parametrize("wire", range(N))
@pytest.mark.parametrize("gate", ["RX", "RY", "RZ"])
def test_rotation_gradient_matches_shift_and_differences(gate, wire, batch, per_row, dtype):
    rng = np.random.default_rng(wire * 7 + batch)
    theta = rng.uniform(-3, 3, batch) if per_row else float(rng.uniform(-3, 3))
    g = rng.normal(size=(batch, len(OBS)))
    ops = circuit(gate, wire, theta)
    got = run(ops, batch, dtype, "adjoint").adjoint_gradients(OBS, g)
    assert got.shape == (batch, len(ops))
    fixed = [k for k, (_, _, t) in enumerate(ops) if t is None]
    assert np.all(got[:, fixed] == 0)
    mine = got[:, 6] if per_row else got[:, 6].sum()

    def at(value):
        return [op if k != 6 else (gate, [wire], value) for k, op in enumerate(ops)]

    # parameter shift, each row's angle on its own
    arr = np.atleast_1d(np.asarray(theta, dtype=np.float64)).copy()
    shift = np.zeros_like(arr)
    for i in range(arr.size):
        up, down = arr.copy(), arr.copy()
        up[i] += math.pi / 2
        down[i] -= math.pi / 2
        shift[i] = (loss(at(up if per_row else up[0]), batch, dtype, g)
                    - loss(at(down if per_row else down[0]), batch, dtype, g)) / 2
    np.testing.assert_allclose(mine, shift if per_row else shift[0], atol=TOL[dtype])

    fd = central_differences(lambda a: loss(at(a[0] if per_row else float(a[0][0])), batch, kcomplex128, g),
                             [arr.copy()], [0])[0]
    np.testing.assert_allclose(mine, fd if per_row else fd[0], atol=FD_TOL[dtype])


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128], ids=["c64", "c128"])
@pytest.mark.parametrize("batch, obs", [(1, {"Z0 X2": 1.5, "Y1": -0.5}), (5, OBS)], ids=["one-dict", "list"])
def test_vqc_gradients_by_both_methods_and_differences(batch, obs, dtype):
    rng = np.random.default_rng(batch)
    x = rng.uniform(-np.pi, np.pi, (batch, N))
    width = 1 if isinstance(obs, dict) else len(obs)
    g = rng.normal(size=(batch, width))
    grads = {}
    for mode in ("adjoint", ""):
        vqc = AngleEncodedVQC(N, 2, obs, dtype=dtype, grad_mode=mode)
        vqc.weights.data.copy_(VUzedud(np.linspace(-2, 2.5, 4 * N).reshape(2, N, 2)).data)
        xin = VUzedud(x, requires_grad=True)
        vqc(xin).backward(VUzedud(g))
        grads[mode] = (np.asarray(vqc.weights.grad.data), np.asarray(xin.grad.data))
        # parameter shift runs the shifted circuits on a machine of its own
        assert (vqc.__dict__["_shift_qm"] is None) == (mode == "adjoint")
    for a, b in zip(grads["adjoint"], grads[""]):
        np.testing.assert_allclose(a, b, atol=TOL[dtype])

    probe = AngleEncodedVQC(N, 2, obs, dtype=kcomplex128)

    def L(arrays):
        probe.weights.data.copy_(VUzedud(arrays[0]).data)
        return float(np.sum(g * np.asarray(probe(VUzedud(arrays[1])).data).reshape(batch, -1)))

    fd_w, fd_x = central_differences(L, [np.linspace(-2, 2.5, 4 * N).reshape(2, N, 2), x.copy()], [0, 1])
    np.testing.assert_allclose(grads["adjoint"][0], fd_w, atol=FD_TOL[dtype])
    np.testing.assert_allclose(grads["adjoint"][1], fd_x, atol=FD_TOL[dtype])


def test_vqc_backward_uses_its_own_forward_run():
    """Other runs of the machine between a forward pass and its backward pass
    (evaluation, a second forward) leave that pass's gradient alone, and the
    same record gives the same gradient twice."""
    rng = np.random.default_rng(3)
    x = rng.uniform(-3, 3, (4, N))
    vqc = AngleEncodedVQC(N, 2, OBS[:2], dtype=kcomplex128)
    out = vqc(VUzedud(x))
    out.backward(VUzedud(np.ones((4, 2))))
    want = np.asarray(vqc.weights.grad.data).copy()
    vqc.weights.grad = None
    out = vqc(VUzedud(x))
    vqc(VUzedud(rng.uniform(-3, 3, (7, N))))
    out.backward(VUzedud(np.ones((4, 2))))
    np.testing.assert_array_equal(np.asarray(vqc.weights.grad.data), want)


def test_switching_the_machine_to_parameter_shift():
    vqc = AngleEncodedVQC(2, 1, {"Z0": 1.0}, dtype=kcomplex128)
    assert vqc.qm.grad_mode == "adjoint"
    vqc.qm.grad_mode = ""
    vqc(VUzedud(np.ones((2, 2)))).backward()
    assert vqc.__dict__["_shift_qm"] is not None


def test_record_is_the_run_since_the_last_reset():
    m = run([("RX", [0], 0.3), ("H", [1], None)], 2, kcomplex128, "adjoint")
    m.reset_states(2)
    m.apply("RY", [2], 0.5)
    rec = m.adjoint_record()
    assert [op[0] for op in rec.ops] == ["RY"]
    first = rec.gradients({"Z2": 1.0}, np.ones(2))
    np.testing.assert_array_equal(rec.gradients({"Z2": 1.0}, np.ones(2)), first)
    np.testing.assert_allclose(first[:, 0], -np.sin(0.5), atol=1e-14)


@pytest.mark.parametrize("call, error, match", [
    (lambda: run([("RX", [0], 0.3)], 2, kcomplex128, "").adjoint_gradients({"Z0": 1.0}, np.ones(2)),
     ValueError, r'needs a machine with grad_mode="adjoint"'),
    (lambda: run([("RX", [0], 0.3)], 2, kcomplex128, "adjoint").adjoint_gradients({"Z0": 1.0}, np.ones(3)),
     ValueError, r"upstream gradient must be \[2, 1\]"),
    (lambda: run([("RX", [0], 0.3)], 2, kcomplex128, "adjoint").adjoint_gradients({"Q0": 1.0}, np.ones(2)),
     ValueError, "bad Pauli word"),
    (lambda: AngleEncodedVQC(2, 1, {"Z0": 1.0}, grad_mode="finite"), ValueError, "grad_mode must be"),
])
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()
