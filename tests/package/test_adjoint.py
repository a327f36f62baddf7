"""Circuit gradients by the adjoint method (`adjoint_gradients`, and the
default gradients of `AngleEncodedVQC`) against parameter shift and central
differences of the machines' own forward runs."""
import copy
import math
import pickle
import re

import numpy as np
import pytest

from gradcheck import central_differences
from viravev.qnn.vqc import AngleEncodedVQC
from viravev.qnn.vqc.qmachine import QMachine
from viravev.qnn.vqc.torch.qmachine import QMachine as TorchQMachine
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
@pytest.mark.parametrize("batch, obs, layers", [
    (1, {"Z0 X2": 1.5, "Y1": -0.5}, 2), (5, OBS, 2),
    # no layers: the weight gradient is empty in both modes, the inputs' is not
    (3, {"Z0 X2": 1.5, "Y1": -0.5}, 0), (2, OBS, 0),
], ids=["one-dict", "list", "no-layers-dict", "no-layers-list"])
def test_vqc_gradients_by_both_methods_and_differences(batch, obs, layers, dtype):
    rng = np.random.default_rng(batch)
    x = rng.uniform(-np.pi, np.pi, (batch, N))
    width = 1 if isinstance(obs, dict) else len(obs)
    g = rng.normal(size=(batch, width))
    start = np.linspace(-2, 2.5, layers * 2 * N).reshape(layers, N, 2)
    grads = {}
    for mode in ("adjoint", ""):
        vqc = AngleEncodedVQC(N, layers, obs, dtype=dtype, grad_mode=mode)
        vqc.weights.data.copy_(VUzedud(start).data)
        xin = VUzedud(x, requires_grad=True)
        vqc(xin).backward(VUzedud(g))
        grads[mode] = (np.asarray(vqc.weights.grad.data), np.asarray(xin.grad.data))
        # parameter shift runs the shifted circuits on a machine of its own
        assert (vqc.__dict__["_shift_qm"] is None) == (mode == "adjoint")
    for a, b in zip(grads["adjoint"], grads[""]):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, atol=TOL[dtype])
    assert grads[""][0].shape == (layers, N, 2)

    probe = AngleEncodedVQC(N, layers, obs, dtype=kcomplex128)

    def L(arrays):
        probe.weights.data.copy_(VUzedud(arrays[0]).data)
        return float(np.sum(g * np.asarray(probe(VUzedud(arrays[1])).data).reshape(batch, -1)))

    fd_w, fd_x = central_differences(L, [start.copy(), x.copy()], [0, 1])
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
     ValueError, r"upstream gradient must have the shape of expval for one dict, \[2\], got shape \[3\]"),
    (lambda: run([("RX", [0], 0.3)], 2, kcomplex128, "adjoint").adjoint_gradients({"Q0": 1.0}, np.ones(2)),
     ValueError, "bad Pauli word"),
    (lambda: AngleEncodedVQC(2, 1, {"Z0": 1.0}, grad_mode="finite"), ValueError, "grad_mode must be"),
])
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


# -- the record belongs to its state ------------------------------------------
#
# Each setup runs RX(0.4) on wire 0 of a one-wire adjoint machine `m` with a
# write into its state the record does not hold, before or after the gate.


def _unrecorded_gate(m):
    m.apply("RX", [0], 0.4)
    m.grad_mode = ""
    m.apply("H", [0])
    m.grad_mode = "adjoint"


def _unrecorded_gate_first(m):
    m.grad_mode = ""
    m.apply("H", [0])
    m.grad_mode = "adjoint"
    m.apply("RX", [0], 0.4)


def _other_machine_after(m):
    other = QMachine(1)
    other.register_buffer("states", m.states)
    m.apply("RX", [0], 0.4)
    other.apply("H", [0])


def _other_machine_before(m):
    other = QMachine(1, grad_mode="adjoint")
    other.register_buffer("states", m.states)
    other.apply("H", [0])
    m.apply("RX", [0], 0.4)


def _in_place_write(m):
    m.apply("RX", [0], 0.4)
    fresh = QMachine(1, dtype=kcomplex128)
    fresh.apply("H", [0])
    m.states.data.copy_(fresh.states.data)


def _new_buffer(m):
    m.apply("RX", [0], 0.4)
    other = QMachine(1, dtype=kcomplex128)
    other.apply("H", [0])
    m.register_buffer("states", other.states)


@pytest.mark.parametrize("setup, match", [
    (_unrecorded_gate, r"gate H ran with grad_mode='' after the record began"),
    (_unrecorded_gate_first, r"gate H ran with grad_mode='' after the record began"),
    (_other_machine_after, r"written outside the machine's recorded gates \(at version \d+, the record ends at"),
    (_other_machine_before, r"written outside the machine's recorded gates"),
    (_in_place_write, r"written outside the machine's recorded gates"),
    (_new_buffer, r"state buffer is not the tensor its record began on"),
])
def test_a_record_that_misses_a_write_is_refused_until_reset(setup, match):
    m = QMachine(1, dtype=kcomplex128, grad_mode="adjoint")
    setup(m)
    for call in (lambda: m.adjoint_gradients({"Z0": 1.0}, [1.0]), m.adjoint_record):
        with pytest.raises(ValueError, match="the adjoint record does not describe the machine's state: .*" + match):
            call()
    # a recorded gate after the write does not mend the record
    m.apply("RY", [0], 0.2)
    with pytest.raises(ValueError, match=match):
        m.adjoint_gradients({"Z0": 1.0}, [1.0])
    # a reset starts a record of the state it makes: RX then H, d<Z>/dθ = 0
    m.reset_states(1)
    m.apply("RX", [0], 0.4)
    m.apply("H", [0])
    got = m.adjoint_gradients({"Z0": 1.0}, [1.0])
    fd = central_differences(lambda a: float(run([("RX", [0], float(a[0][0])), ("H", [0], None)], 1,
                                                 kcomplex128).expval({"Z0": 1.0})[0]),
                             [np.array([0.4])], [0])[0]
    np.testing.assert_allclose(got[0, 0], fd[0], atol=FD_TOL[kcomplex128])
    assert abs(got[0, 0]) < 1e-12 and got[0, 1] == 0


def test_readers_of_a_shared_state_leave_the_record_alone():
    """expval and state_vector read the state, on this machine or on another
    holding the same buffer: the record still describes it."""
    ops = [("RY", [0], 0.3), ("CNOT", [0, 1], None), ("RX", [1], -0.8)]
    m = run(ops, 2, kcomplex128, "adjoint")
    reader = QMachine(2, dtype=kcomplex128)
    reader.register_buffer("states", m.states)
    reader.expval({"Z0": 1.0})
    reader.state_vector()
    m.expval([{"X1": 1.0}])
    got = m.adjoint_gradients({"Z0 Z1": 1.0}, np.ones(2))
    angles = [np.array([0.3, -0.8])]

    def L(a):
        return float(run([("RY", [0], a[0][0]), ops[1], ("RX", [1], a[0][1])], 2, kcomplex128)
                     .expval({"Z0 Z1": 1.0}).sum())

    np.testing.assert_allclose(got[:, [0, 2]].sum(axis=0), central_differences(L, angles, [0])[0],
                               atol=FD_TOL[kcomplex128])


def test_a_taken_record_refuses_a_state_it_no_longer_holds():
    m = run([("RX", [0], 0.3)], 2, kcomplex128, "adjoint")
    rec = m.adjoint_record()
    rec.gradients({"Z0": 1.0}, np.ones(2), keep=False)
    with pytest.raises(ValueError, match="spent by a sweep with keep=False"):
        rec.gradients({"Z0": 1.0}, np.ones(2))
    rec = m.adjoint_record()
    rec.states.copy_(rec.states.clone())        # the same values, but a write all the same
    with pytest.raises(ValueError, match="state was written since the record was taken"):
        rec.gradients({"Z0": 1.0}, np.ones(2))


# -- copies of a machine and of a record ---------------------------------------
#
# A copy holds the same state and gates, so its record holds as the
# original's did; from there it is checked like any other. A shallow copy
# shares the state tensor: a write by either machine is outside the other's
# gates.

COPIERS = {
    "deepcopy": copy.deepcopy,
    "pickle": lambda obj: pickle.loads(pickle.dumps(obj)),
    "copy": copy.copy,
}
SHARES_STATE = {"deepcopy": False, "pickle": False, "copy": True}
MACHINES = {"plain": QMachine, "torch": TorchQMachine}
COPY_OPS = [("H", [0], None), ("RY", [1], np.array([0.4, -1.1, 2.0])), ("CNOT", [0, 3], None),
            ("RX", [2], -0.9), ("CZ", [1, 2], None), ("RZ", [3], 1.3), ("RY", [0], 0.7),
            ("SWAP", [1, 3], None), ("RX", [1], np.array([0.2, 0.5, -2.5]))]


def _reference(ops, g):
    return run(ops, 3, kcomplex128, "adjoint").adjoint_gradients(OBS, g)


@pytest.mark.parametrize("machine", MACHINES)
@pytest.mark.parametrize("cut", [0, 5, len(COPY_OPS)], ids=["at-reset", "in-the-middle", "at-the-end"])
@pytest.mark.parametrize("how", COPIERS)
def test_a_copied_machine_keeps_its_record(how, cut, machine):
    g = np.random.default_rng(cut).normal(size=(3, len(OBS)))
    want = _reference(COPY_OPS, g)
    m = MACHINES[machine](N, dtype=kcomplex128, grad_mode="adjoint")
    m.reset_states(3)
    for op in COPY_OPS[:cut]:
        m.apply(*op)
    c = COPIERS[how](m)
    assert type(c) is type(m) and (c.states.data is m.states.data) == SHARES_STATE[how]
    for op in COPY_OPS[cut:]:
        c.apply(*op)
    np.testing.assert_array_equal(c.adjoint_gradients(OBS, g), want)
    if SHARES_STATE[how] and cut < len(COPY_OPS):
        # the copy's gates went into the original's memory
        with pytest.raises(ValueError, match="written outside the machine's recorded gates"):
            m.adjoint_gradients(OBS, g)
    else:
        for op in COPY_OPS[cut:]:
            m.apply(*op)
        np.testing.assert_array_equal(m.adjoint_gradients(OBS, g), want)


def _copy_unrecorded_gate(m, c):
    c.grad_mode = ""
    c.apply("H", [0])
    c.grad_mode = "adjoint"


def _copy_in_place(m, c):
    c.states.data.copy_(c.states.data.clone())      # the same values, but a write all the same


def _original_gate(m, c):
    m.apply("RY", [0], 0.2)


OUTSIDE = r"written outside the machine's recorded gates \(at version \d+, the record ends at version \d+\)"
UNRECORDED = r"gate H ran with grad_mode='' after the record began"


# Each write follows RX(0.4) and a copy. Columns: what the copy says with its
# own state, and with the original's; what the original says when it shares
# its state (with a state of its own it holds whatever the copy meets). None:
# the record holds.
@pytest.mark.parametrize("write, copy_own, copy_shared, original_shared", [
    (_copy_unrecorded_gate, UNRECORDED, UNRECORDED, OUTSIDE),
    (_copy_in_place, OUTSIDE, OUTSIDE, OUTSIDE),
    (_original_gate, None, OUTSIDE, None),
], ids=["copy-unrecorded-gate", "copy-in-place", "original-gate"])
@pytest.mark.parametrize("how", COPIERS)
def test_a_copy_written_outside_its_gates_is_refused(how, write, copy_own, copy_shared, original_shared):
    shared = SHARES_STATE[how]
    m = QMachine(1, dtype=kcomplex128, grad_mode="adjoint")
    m.apply("RX", [0], 0.4)
    c = COPIERS[how](m)
    write(m, c)
    m_ops = [("RX", [0], 0.4)] + ([("RY", [0], 0.2)] if write is _original_gate else [])
    for who, match, ops in ((c, copy_shared if shared else copy_own, m_ops[:1]),
                            (m, original_shared if shared else None, m_ops)):
        if match is None:
            np.testing.assert_array_equal(who.adjoint_gradients({"Z0": 1.0}, [1.0]),
                                          run(ops, 1, kcomplex128, "adjoint").adjoint_gradients({"Z0": 1.0}, [1.0]))
        else:
            with pytest.raises(ValueError, match="the adjoint record does not describe the machine's state: .*"
                                                 + match):
                who.adjoint_gradients({"Z0": 1.0}, [1.0])
    # a reset gives the copy a state of its own and leaves the original's buffer where it was
    held = m.states
    c.reset_states(1)
    assert m.states is held and c.states.data is not held.data


@pytest.mark.parametrize("setup, match", [
    (_unrecorded_gate, r"gate H ran with grad_mode='' after the record began, so the record misses it"),
    (_in_place_write, r"the state was written outside the machine's recorded gates \(at version \d+, the record "
                      r"ends at version \d+\): another machine or a view sharing its memory, or an in-place write"),
    (_new_buffer, r"the machine's state buffer is not the tensor its record began on \(.*\)"),
], ids=["unrecorded-gate", "in-place", "new-buffer"])
@pytest.mark.parametrize("how", COPIERS)
def test_a_copy_of_a_broken_record_says_it_broke_before_the_copy(how, setup, match):
    m = QMachine(1, dtype=kcomplex128, grad_mode="adjoint")
    setup(m)
    # a copy of a copy says so once
    c = COPIERS[how](COPIERS[how](m))
    c.apply("RY", [0], 0.2)
    with pytest.raises(ValueError) as caught:
        c.adjoint_gradients({"Z0": 1.0}, [1.0])
    assert re.fullmatch("the adjoint record does not describe the machine's state: " + match
                        + re.escape(" (in the machine this one was copied from, before the copy); call "
                                    "reset_states and run the circuit again with grad_mode=\"adjoint\""),
                        str(caught.value)), str(caught.value)
    c.reset_states(1)
    c.apply("RX", [0], 0.4)
    np.testing.assert_array_equal(c.adjoint_gradients({"Z0": 1.0}, [1.0]),
                                  run([("RX", [0], 0.4)], 1, kcomplex128, "adjoint")
                                  .adjoint_gradients({"Z0": 1.0}, [1.0]))


@pytest.mark.parametrize("how", COPIERS)
def test_a_copied_adjoint_record(how):
    g = np.random.default_rng(5).normal(size=(3, len(OBS)))
    m = run(COPY_OPS, 3, kcomplex128, "adjoint")
    rec = m.adjoint_record()
    want = rec.gradients(OBS, g)
    twin = COPIERS[how](rec)
    np.testing.assert_array_equal(twin.gradients(OBS, g), want)
    np.testing.assert_array_equal(twin.gradients(OBS, g, keep=False), want)
    if SHARES_STATE[how]:
        # the twin's sweep consumed the state both hold
        with pytest.raises(ValueError, match="state was written since the record was taken"):
            rec.gradients(OBS, g)
    else:
        np.testing.assert_array_equal(rec.gradients(OBS, g), want)
    # a record written before the copy stays refused, and says when
    rec = m.adjoint_record()
    rec.states.copy_(rec.states.clone())
    twin = COPIERS[how](COPIERS[how](rec))
    with pytest.raises(ValueError, match=r"state was written since the record was taken \(at version \d+, "
                                         r"taken at \d+, in the record this one was copied from\); "
                                         r"take a new record\Z"):
        twin.gradients(OBS, g)


# -- upstream gradients in the shape of expval ---------------------------------

ONE = {"Z0": 0.5, "X1 Y2": -1.2}


@pytest.mark.parametrize("obs, batch, shape, match", [
    (ONE, 3, (3,), None),
    (ONE, 1, (1,), None),                       # expval's shape for one row
    ([ONE], 3, (3, 1), None),
    (OBS, 3, (3, 3), None),
    (OBS[:2], 3, (3, 2), None),
    (ONE, 3, (3, 1), r"for one dict, \[3\], got shape \[3, 1\]"),
    (ONE, 1, (), r"for one dict, \[1\], got shape \[\]"),
    (ONE, 3, (1, 3), r"for one dict, \[3\], got shape \[1, 3\]"),
    (OBS[:2], 3, (2, 3), r"for a list of 2 dicts, \[3, 2\], got shape \[2, 3\]"),
    (OBS[:2], 3, (6,), r"for a list of 2 dicts, \[3, 2\], got shape \[6\]"),
    ([ONE], 3, (3,), r"for a list of 1 dicts, \[3, 1\], got shape \[3\]"),
])
def test_upstream_gradient_takes_the_shape_of_expval(obs, batch, shape, match):
    rng = np.random.default_rng(5)
    theta = rng.uniform(-3, 3, batch)
    ops = [("H", [0], None), ("RY", [1], theta), ("CNOT", [1, 2], None), ("RX", [2], 0.7)]
    m = run(ops, batch, kcomplex128, "adjoint")
    assert m.expval(obs).shape == ((batch,) if isinstance(obs, dict) else (batch, len(obs)))
    g = rng.normal(size=shape)
    if match is not None:
        for call in (lambda: m.adjoint_record().gradients(obs, g), lambda: m.adjoint_gradients(obs, g)):
            with pytest.raises(ValueError, match="upstream gradient must have the shape of expval " + match):
                call()
        return
    got = m.adjoint_gradients(obs, g)

    def L(a):
        return float(np.sum(g * run([ops[0], ("RY", [1], a[0]), ops[2], ("RX", [2], float(a[1][0]))], batch,
                                    kcomplex128).expval(obs)))

    fd_row, fd_shared = central_differences(L, [theta.copy(), np.array([0.7])], [0, 1])
    np.testing.assert_allclose(got[:, 1], fd_row, atol=FD_TOL[kcomplex128])
    np.testing.assert_allclose(got[:, 3].sum(), fd_shared[0], atol=FD_TOL[kcomplex128])


@pytest.mark.parametrize("g, match", [
    (np.array(["1", "2"]), "an array of <U1"),
    (np.array([1 + 1j, 2]), "an array of complex128"),
])
def test_upstream_gradient_must_be_real(g, match):
    m = run([("RX", [0], 0.3)], 2, kcomplex128, "adjoint")
    with pytest.raises(TypeError, match="upstream gradient must be real numbers, not " + match):
        m.adjoint_gradients({"Z0": 1.0}, g)


# -- coefficients: one rule for expval and the sweep ---------------------------

@pytest.mark.parametrize("coeff, error, match", [
    ("1", TypeError, r"coefficient of 'Z0' must be a real number, not str\Z"),
    (b"1", TypeError, r"coefficient of 'Z0' must be a real number, not bytes"),
    (None, TypeError, r"coefficient of 'Z0' must be a real number, not NoneType"),
    (1 + 0j, TypeError, r"coefficient of 'Z0' must be a real number, not complex: .* not Hermitian"),
    (0.5 + 2j, TypeError, r"not complex: with a complex coefficient the observable is not Hermitian"),
    (np.complex64(1), TypeError, r"not complex64: .* not Hermitian"),
    (np.array([1.0, 2.0]), ValueError, r"coefficient of 'Z0' must be one number, got shape \[2\]"),
])
@pytest.mark.parametrize("use", ["expval", "sweep"])
def test_coefficients_must_be_real_numbers(coeff, error, match, use):
    m = run([("RX", [0], 0.3), ("RY", [1], 0.6)], 2, kcomplex128, "adjoint")
    obs = [{"Z1": 1.0}, {"X1": 0.5, "Z0": coeff}]
    with pytest.raises(error, match=match):
        m.expval(obs) if use == "expval" else m.adjoint_gradients(obs, np.ones((2, 2)))


@pytest.mark.parametrize("coeff", [np.float32(-0.75), np.int64(2), 3, True, np.array(1.5), np.array([0.25]),
                                   VUzedud(np.array([-2.0]))], ids=lambda c: type(c).__name__)
def test_real_coefficients_of_every_kind_act_as_their_float(coeff):
    ops = [("RX", [0], 0.3), ("RY", [1], 0.6), ("CNOT", [0, 1], None)]
    value = float(np.asarray(coeff.numpy() if isinstance(coeff, VUzedud) else coeff).reshape(()))
    got, want = (run(ops, 2, kcomplex128, "adjoint") for _ in range(2))
    e = got.expval({"Z1": coeff, "X0": 1.0})
    assert e.dtype == np.float64
    np.testing.assert_array_equal(e, want.expval({"Z1": value, "X0": 1.0}))
    np.testing.assert_array_equal(got.adjoint_gradients({"Z1": coeff, "X0": 1.0}, [1.0, -2.0]),
                                  want.adjoint_gradients({"Z1": value, "X0": 1.0}, [1.0, -2.0]))
