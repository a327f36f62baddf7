"""Circuits in the circuit text's gate set for the framework and hybrid-layer
tests: random circuits, their text, and their exact values from the plain
state-vector reference (tests/statevec_ref.py), which shares nothing with the
simulators these tests check."""
import numpy as np

import statevec_ref as ref


def final_state(n, ops):
    """The state after `ops`, (name, wires, angle or None) gates, from |0...0>."""
    psi = ref.zero_state(n, 1)
    for name, wires, angle in ops:
        psi = ref.apply(psi, n, name, wires, angle)
    return psi[0]


def expectation(n, ops, word):
    """<P> after `ops` for one Pauli word ("Z0 X2"; "" the identity)."""
    return float(ref.expval(final_state(n, ops)[None, :], n, {word: 1.0})[0])


def observable(n, ops, pauli_dict):
    return sum(c * expectation(n, ops, w) for w, c in pauli_dict.items())


ONE_QUBIT = ref.ONE_QUBIT
TWO_QUBIT = ref.TWO_QUBIT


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
