"""The local simulator: numpy state vectors, batched over programs that share
their gate structure.

States are [k, 2**n] (k programs), wire 0 the most significant bit of the
amplitude index; gates change them in place.
"""

import numpy as np

_SQRT_HALF = np.sqrt(0.5)
_MATRICES = {
    "H": np.array([[1, 1], [1, -1]], dtype=np.complex128) * _SQRT_HALF,
    "X": np.array([[0, 1], [1, 0]], dtype=np.complex128),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=np.complex128),
    "Z": np.diag([1, -1]).astype(np.complex128),
    "S": np.diag([1, 1j]).astype(np.complex128),
    "T": np.diag([1, np.exp(0.25j * np.pi)]).astype(np.complex128),
    "SDG": np.diag([1, -1j]).astype(np.complex128),
}
_ROTATIONS = ("RX", "RY", "RZ")

# Amplitudes held at once when a group of programs is simulated together.
_CHUNK_AMPLITUDES = 1 << 22


def rotation_matrices(name, angles):
    """[k, 2, 2]: exp(-i angle/2 P) for each angle."""
    half = np.asarray(angles, dtype=np.float64) * 0.5
    c, s = np.cos(half), np.sin(half)
    m = np.zeros((half.shape[0], 2, 2), dtype=np.complex128)
    if name == "RX":
        m[:, 0, 0] = c
        m[:, 1, 1] = c
        m[:, 0, 1] = m[:, 1, 0] = -1j * s
    elif name == "RY":
        m[:, 0, 0] = c
        m[:, 1, 1] = c
        m[:, 0, 1] = -s
        m[:, 1, 0] = s
    else:
        m[:, 0, 0] = c - 1j * s
        m[:, 1, 1] = c + 1j * s
    return m


def _halves(st, n, wire):
    """Views of the amplitudes with `wire` at 0 and at 1, shape [k, outer, inner]."""
    v = st.reshape(st.shape[0], 1 << wire, 2, 1 << (n - wire - 1))
    return v[:, :, 0, :], v[:, :, 1, :]


def apply_matrix(st, n, wire, m):
    """In place: the 2x2 matrix `m` ([2, 2] for every program, [k, 2, 2] one
    each) on `wire` of the states st [k, 2**n]."""
    a0, a1 = _halves(st, n, wire)
    if m.ndim == 3 and (m == m[0]).all():
        m = m[0]  # the same for every program: scalar factors are cheaper than per-row ones
    if m.ndim == 3:
        m = m.reshape(m.shape[0], 1, 1, 2, 2)
        m00, m01, m10, m11 = m[..., 0, 0], m[..., 0, 1], m[..., 1, 0], m[..., 1, 1]
    else:
        m00, m01, m10, m11 = (complex(v) for v in m.reshape(4))
    if not (np.any(m01) or np.any(m10)):
        a0 *= m00
        a1 *= m11
        return
    t = a0.copy()
    a0 *= m00
    a0 += a1 * m01
    a1 *= m11
    a1 += t * m10


def apply_two(st, n, name, wires):
    """In place: CNOT (control, target), CZ or SWAP."""
    cube = st.reshape((st.shape[0],) + (2,) * n)

    def view(bits):
        index = [slice(None)] * (n + 1)
        for w, b in bits:
            index[w + 1] = b
        return cube[tuple(index)]

    a, b = wires
    if name == "CZ":
        v = view([(a, 1), (b, 1)])
        np.negative(v, out=v)
        return
    if name == "CNOT":
        first, second = view([(a, 1), (b, 0)]), view([(a, 1), (b, 1)])
    elif name == "SWAP":
        first, second = view([(a, 0), (b, 1)]), view([(a, 1), (b, 0)])
    else:
        raise ValueError(f"unknown gate {name!r}")
    t = first.copy()
    first[...] = second
    second[...] = t


def run(structure_ops, n, angles):
    """Final states [k, 2**n] of k programs of one structure: `structure_ops`
    is ((name, wires), ...), `angles` [k, number of rotations].

    Runs of one-qubit gates on a wire are multiplied into one matrix and
    applied in one pass over the state, before the next two-qubit gate on
    that wire."""
    k = angles.shape[0]
    st = np.zeros((k, 1 << n), dtype=np.complex128)
    st[:, 0] = 1.0
    pending = {}

    def flush(w):
        m = pending.pop(w, None)
        if m is not None:
            apply_matrix(st, n, w, m)

    col = 0
    for name, wires in structure_ops:
        if len(wires) == 1:
            if name in _ROTATIONS:
                m = rotation_matrices(name, angles[:, col])
                col += 1
            else:
                m = _MATRICES[name]
            w = wires[0]
            prev = pending.get(w)
            pending[w] = m if prev is None else m @ prev
        else:
            for w in wires:
                flush(w)
            apply_two(st, n, name, wires)
    for w in list(pending):
        flush(w)
    return st


def exact_expectations(st, n, words):
    """[k, len(words)]: <psi|P|psi> for each parsed word."""
    k = st.shape[0]
    out = np.empty((k, len(words)), dtype=np.float64)
    conj = st.conj()
    for j, word in enumerate(words):
        v = st.copy()
        for wire, letter in word:
            apply_matrix(v, n, wire, _MATRICES[letter])
        out[:, j] = np.einsum("ki,ki->k", conj, v).real
    return out


def _eigenbasis(st, n, word):
    """The state rotated so each factor of `word` is measured in Z."""
    st = st.copy()
    for wire, letter in word:
        if letter == "X":
            apply_matrix(st, n, wire, _MATRICES["H"])
        elif letter == "Y":
            # S dagger, then H, takes Y's eigenbasis to Z's.
            apply_matrix(st, n, wire, _MATRICES["H"] @ _MATRICES["SDG"])
    return st


def marginal_probabilities(st, n, wires):
    """[k, 2**len(wires)] outcome probabilities of measuring `wires` (in that
    order, the first the most significant bit), normalised per program."""
    k = st.shape[0]
    probs = (st.real ** 2 + st.imag ** 2).reshape((k,) + (2,) * n)
    keep = [w + 1 for w in wires]
    rest = tuple(a for a in range(1, n + 1) if a not in keep)
    if rest:
        probs = probs.sum(axis=rest)
    # the kept axes come out in increasing wire order; bring them into `wires` order
    ascending = sorted(wires)
    probs = probs.transpose([0] + [1 + ascending.index(w) for w in wires])
    probs = probs.reshape(k, -1)
    return probs / probs.sum(axis=1, keepdims=True)


def _parity_signs(m):
    bits = np.arange(1 << m)
    parity = np.zeros(1 << m, dtype=np.int64)
    for b in range(m):
        parity ^= (bits >> b) & 1
    return 1.0 - 2.0 * parity


def sampled_expectations(st, n, words, shots, rng):
    """[k, len(words)]: each term estimated from `shots` outcomes drawn in its
    eigenbasis; the identity is exactly 1."""
    k = st.shape[0]
    out = np.empty((k, len(words)), dtype=np.float64)
    for j, word in enumerate(words):
        if not word:
            out[:, j] = 1.0
            continue
        rotated = _eigenbasis(st, n, word)
        wires = [w for w, _ in word]
        probs = marginal_probabilities(rotated, n, wires)
        counts = rng.multinomial(shots, probs)
        out[:, j] = counts @ _parity_signs(len(wires)) / shots
    return out


def sampled_probabilities(st, n, wires, shots, rng):
    probs = marginal_probabilities(st, n, wires)
    if shots == 0:
        return probs
    return rng.multinomial(shots, probs) / shots


def grouped(progs):
    """Indices of the programs grouped by structure, in order of first appearance."""
    groups = {}
    for i, p in enumerate(progs):
        groups.setdefault(p.structure(), []).append(i)
    return groups.items()


def chunks(indices, n):
    step = max(1, _CHUNK_AMPLITUDES >> n)
    for start in range(0, len(indices), step):
        yield indices[start:start + step]
