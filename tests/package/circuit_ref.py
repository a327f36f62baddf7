"""A plain reference for circuits: every gate and Pauli word as a full
2^n x 2^n matrix (Kronecker products, wire 0 the most significant bit) acting
on one state vector. Slow and obvious on purpose; shares nothing with the
simulators it checks."""
import numpy as np

I2 = np.eye(2, dtype=complex)
PAULI = {
    "I": I2,
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}
P0 = np.diag([1, 0]).astype(complex)
P1 = np.diag([0, 1]).astype(complex)


def single(name, angle=None):
    if name in PAULI:
        return PAULI[name]
    if name == "H":
        return np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
    if name == "S":
        return np.diag([1, 1j])
    if name == "T":
        return np.diag([1, np.exp(1j * np.pi / 4)])
    if name in ("RX", "RY", "RZ"):
        # exp(-i angle/2 P) by its power series' closed form
        return np.cos(angle / 2) * I2 - 1j * np.sin(angle / 2) * PAULI[name[1]]
    raise KeyError(name)


def embed(n, factors):
    """Kronecker product over all wires: `factors` maps wire -> 2x2 matrix."""
    out = np.ones((1, 1), dtype=complex)
    for w in range(n):
        out = np.kron(out, factors.get(w, I2))
    return out


def gate_matrix(n, name, wires, angle=None):
    if name == "CNOT":
        c, t = wires
        return embed(n, {c: P0}) + embed(n, {c: P1, t: PAULI["X"]})
    if name == "CZ":
        c, t = wires
        return embed(n, {c: P0}) + embed(n, {c: P1, t: PAULI["Z"]})
    if name == "SWAP":
        a, b = wires
        return sum(embed(n, {a: PAULI[p], b: PAULI[p]}) for p in "IXYZ") / 2
    return embed(n, {wires[0]: single(name, angle)})


def final_state(n, ops):
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1
    for name, wires, angle in ops:
        psi = gate_matrix(n, name, wires, angle) @ psi
    return psi


def word_matrix(n, word):
    """"Z0 X2" -> the full matrix."""
    factors = {}
    for token in word.split():
        factors[int(token[1:])] = PAULI[token[0]]
    return embed(n, factors)


def expectation(n, ops, word):
    psi = final_state(n, ops)
    return float(np.real(np.vdot(psi, word_matrix(n, word) @ psi)))


def observable(n, ops, pauli_dict):
    return sum(c * expectation(n, ops, w) for w, c in pauli_dict.items())


ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP"]


def random_circuit(rng, n, length):
    """(name, wires, angle) gates drawn from every kind the circuit text knows."""
    ops = []
    for _ in range(length):
        if n > 1 and rng.random() < 0.35:
            name = TWO_QUBIT[rng.integers(len(TWO_QUBIT))]
            a, b = rng.choice(n, size=2, replace=False)
            ops.append((name, (int(a), int(b)), None))
        else:
            name = ONE_QUBIT[rng.integers(len(ONE_QUBIT))]
            angle = float(rng.uniform(-np.pi, np.pi)) if name.startswith("R") else None
            ops.append((name, (int(rng.integers(n)),), angle))
    return ops


def random_word(rng, n):
    wires = rng.choice(n, size=int(rng.integers(1, n + 1)), replace=False)
    return " ".join(f"{'XYZ'[rng.integers(3)]}{w}" for w in wires)


def to_text(ops):
    lines = []
    for name, wires, angle in ops:
        line = name + " " + ",".join(f"q[{w}]" for w in wires)
        if angle is not None:
            line += f",({angle!r})"
        lines.append(line)
    return "\n".join(lines)
