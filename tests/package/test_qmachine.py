"""The single-process state-vector machine against the plain reference."""
import numpy as np
import pytest

import statevec_ref as ref
from viravev import kcomplex64, kcomplex128
from viravev.qnn.vqc.qmachine import QMachine

TOL = {kcomplex64: 1e-5, kcomplex128: 1e-12}


def machine(n, batch, dtype=kcomplex128, save_ir=False):
    m = QMachine(n, dtype=dtype, save_ir=save_ir)
    m.reset_states(batch)
    return m


@pytest.mark.parametrize("name", ref.ONE_QUBIT + ref.TWO_QUBIT)
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_each_gate_on_every_wire_matches_reference(name, dtype):
    n, batch = 4, 2
    rng = np.random.default_rng(1)
    # A random start state, written into the machine's own memory.
    start = rng.normal(size=(batch, 16)) + 1j * rng.normal(size=(batch, 16))
    start /= np.linalg.norm(start, axis=1, keepdims=True)
    k = 2 if name in ref.TWO_QUBIT else 1
    wire_sets = [[w] for w in range(n)] if k == 1 else [[a, b] for a in range(n) for b in range(n) if a != b]
    for wires in wire_sets:
        m = machine(n, batch, dtype)
        np.asarray(m.states.data).reshape(batch, -1)[...] = start
        theta = rng.uniform(-3, 3, batch) if name in ref.ROTATIONS else None
        m.apply(name, wires, theta)
        want = ref.apply(start, n, name, wires, theta)
        np.testing.assert_allclose(m.state_vector(), want, atol=TOL[dtype], err_msg=f"{name}{wires}")


@pytest.mark.parametrize("n, batch, dtype, seed", [
    (1, 1, kcomplex128, 0), (3, 3, kcomplex64, 1), (5, 2, kcomplex128, 2), (6, 1, kcomplex64, 3),
])
def test_random_circuits_states_and_expectations(n, batch, dtype, seed):
    rng = np.random.default_rng(seed)
    m = machine(n, batch, dtype)
    states, memory = m.states, np.asarray(m.states.data).__array_interface__["data"][0]
    psi = ref.zero_state(n, batch)
    for name, wires, theta in ref.random_circuit(rng, n, batch, 25):
        m.apply(name, wires, theta)
        psi = ref.apply(psi, n, name, wires, theta)
    np.testing.assert_allclose(m.state_vector(), psi, atol=TOL[dtype])
    # Gates work in the buffer's memory: same object, same address.
    assert m.states is states
    assert np.asarray(m.states.data).__array_interface__["data"][0] == memory
    hams = [{w: float(c) for w, c in zip(ref.random_words(rng, n, 3), rng.normal(size=3))}
            for _ in range(2)] + [{"": 1.5}]
    got = m.expval(hams)
    assert got.shape == (batch, 3)
    for j, ham in enumerate(hams):
        np.testing.assert_allclose(got[:, j], ref.expval(psi, n, ham), atol=10 * TOL[dtype])
    np.testing.assert_allclose(m.expval(hams[0]), got[:, 0], rtol=1e-12)


def test_save_ir_records_names_wires_and_row_angles():
    m = machine(2, 3, save_ir=True)
    m.apply("h", 0)
    m.apply("RX", [1], 0.5)
    m.apply("RZ", [0], np.array([1.0, 2.0, 3.0]))
    (n0, w0, a0), (n1, w1, a1), (n2, w2, a2) = m.op_history
    assert (n0, w0, a0) == ("H", (0,), None)
    assert (n1, w1) == ("RX", (1,)) and a1.tolist() == [0.5] * 3
    assert (n2, w2) == ("RZ", (0,)) and a2.tolist() == [1.0, 2.0, 3.0]
    m.reset_states(3)
    assert m.op_history == []
    plain = machine(2, 1)
    plain.apply("X", 0)
    assert plain.op_history == []


@pytest.mark.parametrize("call, match", [
    (lambda m: m.apply("U3", 0), "unknown gate"),
    (lambda m: m.apply("H", 3), "out of range"),
    (lambda m: m.apply("CNOT", [1, 1]), "repeated"),
    (lambda m: m.apply("CNOT", [1]), "2 wire"),
    (lambda m: m.apply("RX", 0), "needs an angle"),
    (lambda m: m.apply("H", 0, 0.3), "takes no angle"),
    (lambda m: m.apply("RY", 0, [0.1, 0.2, 0.3]), "one per row"),
    (lambda m: m.expval({"Z0 Q1": 1.0}), "bad Pauli word"),
    (lambda m: m.expval({"Z": 1.0}), "bad Pauli word"),
    (lambda m: m.expval({"Z5": 1.0}), "out of range"),
    (lambda m: m.expval({"Z0 X0": 1.0}), "repeated"),
    # an identity factor names its wire as much as any other letter
    (lambda m: m.expval({"I1 Z1": 1.0}), "wire 1 repeated"),
    (lambda m: m.expval({"I1 I1": 1.0}), "wire 1 repeated"),
    (lambda m: m.expval({"Z1 I1": 1.0}), "wire 1 repeated"),
])
def test_refusals_leave_the_state_alone(call, match):
    m = machine(3, 2)
    m.apply("H", 1)
    before = m.state_vector()
    with pytest.raises(ValueError, match=match):
        call(m)
    np.testing.assert_array_equal(m.state_vector(), before)


@pytest.mark.parametrize("name, wires, params, match", [
    ("H", [1.7], None, "wires must be integers, not float"),
    ("H", 1.0, None, "wires must be an integer .* not float"),
    ("CNOT", "01", None, "wires must be an integer .* not str"),
    ("H", True, None, "wires must be an integer .* not bool"),
    ("CNOT", [0, np.True_], None, "wires must be integers, not bool"),
    ("RX", [0], "0.5", "params of gate RX must be real numbers, not str"),
    ("RX", [0], 0.5 + 0j, "params of gate RX must be real numbers, not complex"),
    ("RY", [1], np.array([0.1 + 2j, 0.3]), "params of gate RY must be real numbers, not an array of complex128"),
])
def test_loose_wires_and_angles_are_type_errors(name, wires, params, match):
    m = machine(3, 2)
    m.apply("H", 1)
    before = m.state_vector()
    with pytest.raises(TypeError, match=match):
        m.apply(name, wires, params)
    np.testing.assert_array_equal(m.state_vector(), before)


def test_numpy_integer_wires_and_real_angle_arrays_are_taken():
    m, want = machine(3, 2), machine(3, 2)
    m.apply("CNOT", np.array([0, 2]))
    m.apply("RX", np.int64(1), np.array([1, 2], np.int32))
    m.apply("RZ", np.array(2), np.float32(0.25))
    want.apply("CNOT", [0, 2])
    want.apply("RX", 1, [1.0, 2.0])
    want.apply("RZ", 2, 0.25)
    np.testing.assert_array_equal(m.state_vector(), want.state_vector())


def test_grad_mode_property_and_switches():
    m = QMachine(2, grad_mode="adjoint")
    assert m.grad_mode == "adjoint" and m._grad_mode == "adjoint"
    m.set_grad_mode("")
    assert m._grad_mode == ""
    m.set_just_defined(True)
    m.set_save_op_history_flag(True)
    m.set_in_qadjoint(True)
    assert (m.just_defined, m._save_op_history, m._in_qadjoint) == (True, True, True)


def test_buffer_is_one_store_read_as_attribute():
    m = QMachine(2)
    t = m.states
    m.register_buffer("extra", t)
    assert m.extra is t and "extra" not in m.__dict__
    m.states = "replaced"
    assert m._buffers["states"] == "replaced" and "states" not in m.__dict__
    with pytest.raises(AttributeError):
        m.missing


def _share_of_three_wires(m):
    # the buffer of one process's share: two of the machine's three wires
    m.register_buffer("states", QMachine(2).states)


def _numpy_buffer(m):
    m.register_buffer("states", np.zeros((1, 2, 2, 2), np.complex128))


@pytest.mark.parametrize("setup, call, error, match", [
    (_share_of_three_wires, lambda m: m.apply("H", 2), ValueError, "not held by this process"),
    (_share_of_three_wires, lambda m: m.expval({"Z2": 1.0}), ValueError, "not held by this process"),
    (_share_of_three_wires, lambda m: m.state_vector(), ValueError, "not held by this process"),
    (_numpy_buffer, lambda m: m.apply("H", 0), TypeError, "must be a tensor"),
    (lambda m: None, lambda m: m.apply("RX", 0, np.zeros((2, 1))), ValueError, "one per row"),
])
def test_buffers_the_kernels_cannot_drive_are_refused(setup, call, error, match):
    m = machine(3, 1)
    setup(m)
    with pytest.raises(error, match=match):
        call(m)


def test_per_row_angles_reach_their_rows_on_a_threaded_size():
    # 2**14 amplitudes a row: the kernel's loop is split over the pool
    n, batch = 14, 3
    m = machine(n, batch, kcomplex64)
    theta = np.array([0.3, -1.2, 2.5])
    for w in (0, n // 2, n - 1):
        m.apply("H", w)
        m.apply("RY", w, theta)
    m.apply("CNOT", [n - 1, 0])
    psi = ref.zero_state(n, batch)
    for w in (0, n // 2, n - 1):
        psi = ref.apply(psi, n, "H", [w])
        psi = ref.apply(psi, n, "RY", [w], theta)
    psi = ref.apply(psi, n, "CNOT", [n - 1, 0])
    np.testing.assert_allclose(m.state_vector(), psi, atol=1e-5)
    # <Z0>: the rows' weight with wire 0 at 0 minus that at 1
    p = np.abs(psi.reshape(batch, 2, -1)) ** 2
    np.testing.assert_allclose(m.expval({"Z0": 1.0}), p[:, 0].sum(1) - p[:, 1].sum(1), atol=1e-5)
