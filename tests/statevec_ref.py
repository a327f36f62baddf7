"""A plain state-vector reference for the quantum machines' tests.

Deliberately unlike the machines: the whole 2**n vector of each row is held
at once, gates act through index arrays built from bit arithmetic with the
gate's full matrix, and Pauli words are dense kron products. Wire 0 is the
most significant bit of the index.
"""
import numpy as np

S2 = np.sqrt(0.5)
FIXED = {
    "H": np.array([[S2, S2], [S2, -S2]]),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.array([[1, 0], [0, -1]]),
    "S": np.array([[1, 0], [0, 1j]]),
    "T": np.array([[1, 0], [0, np.exp(1j * np.pi / 4)]]),
    "CNOT": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    "CZ": np.diag([1, 1, 1, -1]),
    "SWAP": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
}
ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP"]
ROTATIONS = {"RX", "RY", "RZ"}


def rotation(name, theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    if name == "RX":
        return np.array([[c, -1j * s], [-1j * s, c]])
    if name == "RY":
        return np.array([[c, -s], [s, c]])
    return np.array([[np.exp(-1j * theta / 2), 0], [0, np.exp(1j * theta / 2)]])


def zero_state(n, batch):
    psi = np.zeros((batch, 1 << n), np.complex128)
    psi[:, 0] = 1
    return psi


def apply(psi, n, name, wires, theta=None):
    """A new [B, 2**n] array: `name` on `wires` (theta a float or [B])."""
    psi = np.array(psi, dtype=np.complex128)
    batch = psi.shape[0]
    bits = [n - 1 - w for w in wires]
    idx = np.arange(1 << n)
    base = idx[np.all([(idx >> b) & 1 == 0 for b in bits], axis=0)]
    # Row k of the gate matrix is the basis state whose wire bits spell k
    # (first wire most significant).
    groups = []
    for k in range(1 << len(wires)):
        off = 0
        for i, b in enumerate(bits):
            if (k >> (len(wires) - 1 - i)) & 1:
                off |= 1 << b
        groups.append(base | off)
    for row in range(batch):
        if name in ROTATIONS:
            t = theta[row] if np.ndim(theta) else theta
            U = rotation(name, t)
        else:
            U = FIXED[name]
        amps = np.array([psi[row, g] for g in groups])
        new = U @ amps
        for g, a in zip(groups, new):
            psi[row, g] = a
    return psi


PAULI = {"I": np.eye(2), "X": FIXED["X"], "Y": FIXED["Y"], "Z": FIXED["Z"]}


def word_matrix(n, word):
    letters = ["I"] * n
    for token in word.split():
        letters[int(token[1:])] = token[0]
    m = np.ones((1, 1))
    for letter in letters:
        m = np.kron(m, PAULI[letter])
    return m


def expval(psi, n, ham):
    """[B]: sum of coeff * <psi|P|psi> over the words of `ham`."""
    out = np.zeros(psi.shape[0], dtype=np.result_type(float, *[type(c) for c in ham.values()]))
    for word, coeff in ham.items():
        m = word_matrix(n, word)
        out = out + coeff * np.einsum("bi,ij,bj->b", psi.conj(), m, psi).real
    return out


def random_circuit(rng, n, batch, count, max_arity=2):
    """`count` random gates (name, wires, theta or None) on n wires; angles
    are a float or one per row."""
    gates = []
    for _ in range(count):
        pool = ONE_QUBIT + (TWO_QUBIT if max_arity >= 2 and n >= 2 else [])
        name = pool[rng.integers(len(pool))]
        k = 2 if name in TWO_QUBIT else 1
        wires = [int(w) for w in rng.choice(n, size=k, replace=False)]
        theta = None
        if name in ROTATIONS:
            theta = float(rng.uniform(-np.pi, np.pi)) if rng.integers(2) else rng.uniform(-np.pi, np.pi, batch)
        gates.append((name, wires, theta))
    return gates


def random_words(rng, n, count):
    words = []
    for _ in range(count):
        k = int(rng.integers(1, min(n, 3) + 1))
        wires = sorted(int(w) for w in rng.choice(n, size=k, replace=False))
        words.append(" ".join(f"{'XYZ'[rng.integers(3)]}{w}" for w in wires))
    return words
