"""The local stand-in for the maker's framework: circuit text, the cloud
machine's set-up and refusals, and its simulator against the plain reference."""
import socket
import subprocess
import sys
import traceback

import numpy as np
import pytest

import zivivoro
from circuit_ref import expectation, final_state, random_circuit, random_word, to_text

TOKEN = "tok-9f8e7d6c5b4a"


def local_machine(qubits=3, cbits=3):
    m = zivivoro.Nimbra()
    m.init_qvm("local", True)
    m.qAlloc_many(qubits)
    m.cAlloc_many(cbits)
    return m


@pytest.fixture
def machine():
    return local_machine()


@pytest.mark.parametrize("text, ops", [
    ("RY q[1],(0.25)", [("RY", (1,), 0.25)]),
    ("CNOT q[0],q[2]", [("CNOT", (0, 2), None)]),
    ("RX q[0],(-1e-05)\n\nRZ q[2],(3.0)\n", [("RX", (0,), -1e-05), ("RZ", (2,), 3.0)]),
    ("RZ q[0],(.5)\nRZ q[0],(+2.)\nRZ q[0],(1E+2)", [("RZ", (0,), 0.5), ("RZ", (0,), 2.0), ("RZ", (0,), 100.0)]),
    ("H q[0]\nX q[1]\nY q[2]\nZ q[0]\nS q[1]\nT q[2]\nCZ q[2],q[1]\nSWAP q[1],q[0]",
     [("H", (0,), None), ("X", (1,), None), ("Y", (2,), None), ("Z", (0,), None), ("S", (1,), None),
      ("T", (2,), None), ("CZ", (2, 1), None), ("SWAP", (1, 0), None)]),
    ("", []),
])
def test_valid_text(machine, text, ops):
    prog, qlist, clist = zivivoro.convert_haldenir_str_to_qprog(text, machine)
    assert list(prog.ops) == ops
    assert prog.num_qubits == 3 and len(qlist) == 3 and len(clist) == 3


@pytest.mark.parametrize("text, line, why", [
    ("FOO q[0]", 1, "unknown gate 'FOO'"),
    ("H q[0]\nRY q[1]", 2, "takes 1 wire"),
    ("RY q[0],q[1],(0.5)", 1, "takes 1 wire"),
    ("H q[0],(0.5)", 1, "takes 1 wire"),
    ("CNOT q[0]", 1, "takes 2 wire"),
    ("H q[3]", 1, "outside the 3 allocated"),
    ("CNOT q[1],q[1]", 1, "repeated"),
    ("RX q[0],(inf)", 1, "not finite"),
    ("RX q[0],(nan)", 1, "not finite"),
    ("RX q[0],(1e999)", 1, "not finite"),
    ("RX q[0],(__import__('os'))", 1, "not a gate line"),
    ("RX q[0],(1+1)", 1, "not a gate line"),
    ("h q[0]", 1, "not a gate line"),
    ("H  q[0]", 1, "not a gate line"),
    ("H q[0] ", 1, "not a gate line"),
    ("H q[0]\r", 1, "not a gate line"),
    ("H q[01]", 1, "not a gate line"),
    ("H q[0]\n# note", 2, "not a gate line"),
    ("H q[-1]", 1, "not a gate line"),
    # wire indices past the interpreter's int() digit limit, or just long
    ("H q[" + "9" * 5000 + "]", 1, r"wire 9999999999\.\.\. \(5000 digits\) outside"),
    ("H q[0]\nCNOT q[0],q[" + "1" * 30 + "]", 2, r"wire 1{10}\.\.\. \(30 digits\) outside"),
    ("H q[0]\nRY q[" + "1" * 20 + "],(0.5)", 2, "wire 1{20} outside"),
])
def test_refused_text_names_the_line(machine, text, line, why):
    with pytest.raises(ValueError, match=rf"^line {line}: .*{why}"):
        zivivoro.convert_haldenir_str_to_qprog(text, machine)


def test_conversion_needs_an_initialised_machine():
    with pytest.raises(RuntimeError, match="init_qvm"):
        zivivoro.convert_haldenir_str_to_qprog("H q[0]", zivivoro.Nimbra())


@pytest.mark.parametrize("setup, call, exc, match", [
    ([], ("qAlloc_many", 1), RuntimeError, "after init_qvm"),
    ([("init_qvm", "local")], ("qAlloc_many", 21), ValueError, "at most 20"),
    ([("init_qvm", "local"), ("set_configure", 72, 72)], ("qAlloc_many", 21), ValueError, "at most 20"),
    ([("init_qvm", "local"), ("set_configure", 2, 1)], ("qAlloc_many", 3), ValueError, "at most 2"),
    ([("init_qvm", "local"), ("set_configure", 2, 1), ("qAlloc_many", 2)], ("qAlloc_many", 1), ValueError, "2 allocated"),
    ([("init_qvm", "local"), ("set_configure", 2, 1)], ("cAlloc_many", 2), ValueError, "at most 1"),
    ([("init_qvm", "local")], ("qAlloc_many", -1), ValueError, "negative"),
    ([("init_qvm", "local")], ("qAlloc_many", 1.5), TypeError, "int"),
])
def test_allocation_refusals(setup, call, exc, match):
    m = zivivoro.Nimbra()
    for name, *args in setup:
        getattr(m, name)(*args)
    with pytest.raises(exc, match=match):
        getattr(m, call[0])(*call[1:])


def test_allocation_handles_number_on():
    m = zivivoro.Nimbra()
    m.set_configure(72, 72)
    m.init_qvm("local", True)
    assert [q.addr for q in m.qAlloc_many(2)] == [0, 1]
    assert [q.addr for q in m.qAlloc_many(True)] == [2]
    assert [c.addr for c in m.cAlloc_many(3)] == [0, 1, 2]


def test_cloud_token_refused_and_never_kept():
    m = zivivoro.Nimbra()
    m.set_nimbra_url("https://example.invalid/api")
    with pytest.raises(zivivoro.CloudUnreachableError) as info:
        m.init_qvm(TOKEN, True)
    err = info.value
    assert isinstance(err, ConnectionError)
    assert 'init_qvm("local")' in str(err)
    frames = traceback.TracebackException.from_exception(err, capture_locals=True)
    shown = [str(err), repr(err), repr(err.args), repr(m), repr(vars(m)), "".join(frames.format())]
    for text in shown:
        assert TOKEN not in text
    # the frame that raised holds no copy either
    tb = err.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert TOKEN not in repr(tb.tb_frame.f_locals)
    with pytest.raises(RuntimeError):
        m.qAlloc_many(1)  # no fallback to the local simulator


def test_opens_no_sockets(monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("zivivoro opened a socket")

    monkeypatch.setattr(socket, "socket", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)
    m = zivivoro.Nimbra()
    m.set_nimbra_url("https://example.invalid")
    with pytest.raises(zivivoro.CloudUnreachableError):
        m.init_qvm(TOKEN)
    m = local_machine(2, 2)
    prog, _, _ = zivivoro.convert_haldenir_str_to_qprog("H q[0]", m)
    m.pauli_expectations_batch([prog], ["X0"], 10, seed=1)


def test_imports_nothing_of_the_package():
    code = "import sys, zivivoro; print(sorted(m for m in sys.modules if m.split('.')[0] == 'viravev'))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_chip_type():
    assert zivivoro.real_chip_type.halden_72.name == "halden_72"


@pytest.mark.parametrize("seed", range(6))
def test_simulator_matches_reference(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 6))
    circuits = [random_circuit(rng, n, int(rng.integers(0, 25))) for _ in range(3)]
    # same structure, other angles: the simulator runs these together
    circuits.append([(g, w, None if a is None else a + 1.0) for g, w, a in circuits[0]])
    m = local_machine(n, n)
    progs = [zivivoro.convert_haldenir_str_to_qprog(to_text(ops), m)[0] for ops in circuits]
    words = [random_word(rng, n) for _ in range(4)] + [""]
    got = m.pauli_expectations_batch(progs, words, 0)
    want = [[expectation(n, ops, w) for w in words] for ops in circuits]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)

    wires = [int(w) for w in rng.permutation(n)[: max(1, n - 1)]]
    probs = m.probabilities_batch(progs, wires)
    for row, ops in zip(probs, circuits):
        p = np.abs(final_state(n, ops).reshape((2,) * n)) ** 2
        p = p.sum(axis=tuple(a for a in range(n) if a not in wires)).transpose(np.argsort(np.argsort(wires)))
        np.testing.assert_allclose(row, p.reshape(-1), atol=1e-12)


def test_sampled_estimates_within_five_sigma_and_repeatable():
    rng = np.random.default_rng(7)
    n, shots = 4, 4000
    circuits = [random_circuit(rng, n, 20) for _ in range(4)]
    m = local_machine(n, n)
    progs = [zivivoro.convert_haldenir_str_to_qprog(to_text(ops), m)[0] for ops in circuits]
    words = ["Z0", "X1 Y3", "Y0 Z1 X2 Z3", ""]
    exact = np.array([[expectation(n, ops, w) for w in words] for ops in circuits])
    got = m.pauli_expectations_batch(progs, words, shots, seed=11)
    sigma = np.sqrt(np.clip(1 - exact ** 2, 0, None) / shots)  # |<P>| may round a hair past 1
    assert np.all(np.abs(got - exact) <= 5 * sigma + 1e-12)
    assert np.all(got[:, 3] == 1.0)
    assert np.array_equal(got, m.pauli_expectations_batch(progs, words, shots, seed=11))
    assert not np.array_equal(got, m.pauli_expectations_batch(progs, words, shots, seed=12))
    # outcomes are counts of +-1: estimates are multiples of 2/shots
    np.testing.assert_allclose((got * shots) % 2, 0, atol=1e-9)


@pytest.mark.parametrize("progs, words, shots, exc, match", [
    ([None], ["Z0"], 0, TypeError, "program 0"),
    (["H q[0]"], ["Z0"], 0, TypeError, "program 0"),
    ("prog", ["Z5"], 0, ValueError, "Pauli wire 5"),
    ("prog", ["Z0 Z0"], 0, ValueError, "twice"),
    ("prog", ["Q0"], 0, ValueError, "'Q0'"),
    # factors are separated by single spaces, as the text's description says
    ("prog", ["Z0  X1"], 0, ValueError, "single spaces"),
    ("prog", ["Z0\tX1"], 0, ValueError, "single spaces"),
    ("prog", ["Z0\nX1"], 0, ValueError, "single spaces"),
    ("prog", [" Z0"], 0, ValueError, "single spaces"),
    ("prog", ["Z0 "], 0, ValueError, "single spaces"),
    ("prog", ["Z" + "7" * 5000], 0, ValueError, r"Pauli wire 7{10}\.\.\. \(5000 digits\)"),
    ("prog", ["Z0"], 2**63, ValueError, "shots must be at most 2\\*\\*63 - 1, got 9223372036854775808"),
    pytest.param("prog", ["Z0"], 10**5000, ValueError, "shots must be at most .* got an int of 16610 bits",
                 id="shots-of-5001-digits"),
    ("prog", ["Z0"], -1, ValueError, "shots must not be negative"),
])
def test_run_refusals(machine, progs, words, shots, exc, match):
    if progs == "prog":
        progs = [zivivoro.convert_haldenir_str_to_qprog("H q[0]", machine)[0]]
    with pytest.raises(exc, match=match):
        machine.pauli_expectations_batch(progs, words, shots, seed=0)


def test_largest_shot_count_and_plain_words(machine):
    prog = zivivoro.convert_haldenir_str_to_qprog("H q[0]\nX q[2]", machine)[0]
    got = machine.pauli_expectations_batch([prog], ["X0", "Z2", "X0 I1 Z2", ""], 2**63 - 1, seed=3)
    np.testing.assert_allclose(got, [[1.0, -1.0, -1.0, 1.0]])
    assert zivivoro.parse_pauli_word("Z3 X0 I1") == ((0, "X"), (3, "Z"))
    with pytest.raises(ValueError, match="shots must be at most"):
        machine.probabilities_batch([prog], [0], 2**63)


def gate_text(lines, seed):
    """A circuit text of `lines` rotations whose skeleton differs by seed."""
    rng = np.random.default_rng(seed)
    gates = rng.choice(["RX", "RY", "RZ"], lines)
    return "\n".join(f"{g} q[{i % 3}],({a!r})"
                     for i, (g, a) in enumerate(zip(gates.tolist(), rng.random(lines).tolist())))


def test_parse_cache_is_bounded_in_bytes(machine, monkeypatch):
    import tracemalloc

    from zivivoro import circuit
    monkeypatch.setattr(circuit, "_skeletons", {})
    monkeypatch.setattr(circuit, "_skeleton_bytes", 0)
    monkeypatch.setattr(circuit, "_SKELETON_BUDGET", 2 * 1024 * 1024)
    texts = [gate_text(2000, seed) for seed in range(40)]  # each skeleton and structure about 250 KB
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        for t in texts:
            zivivoro.convert_haldenir_str_to_qprog(t, machine)
        held = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    # Unbounded, the 40 skeletons would hold about 10 MB.
    assert held < 5 * 1024 * 1024, f"{held / 1e6:.1f} MB held"
    assert 0 < len(circuit._skeletons) < 40
    # Evicted or kept, a text converts to the same program; a text whose
    # skeleton is past a quarter of the budget converts without being kept.
    big = gate_text(4000, 99)
    for t in (texts[0], texts[-1], big, big):
        prog = zivivoro.convert_haldenir_str_to_qprog(t, machine)[0]
        assert prog.ops == tuple(circuit.parse_circuit_text(t, 3))
    assert all(key[0].count("\n") < 3999 for key in circuit._skeletons)
