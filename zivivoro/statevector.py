"""The local simulator: numpy state vectors, batched over programs that share
their gate structure.

States have the shape [k, 2, ..., 2] (k programs, one axis per wire), so wire 0
is the most significant bit of the flat amplitude index.
"""

import numpy as np

_SQRT_HALF = np.sqrt(0.5)
_HADAMARD = np.array([[1, 1], [1, -1]], dtype=np.complex128) * _SQRT_HALF
_FIXED = {
    "H": _HADAMARD,
    "Y": np.array([[0, -1j], [1j, 0]], dtype=np.complex128),
}
_PHASE = {"Z": -1.0, "S": 1j, "T": np.exp(0.25j * np.pi)}

# Amplitudes held at once when a group of programs is simulated together.
_CHUNK_AMPLITUDES = 1 << 22


def _slicer(n, picks):
    sl = [slice(None)] * (n + 1)
    for wire, bit in picks:
        sl[wire + 1] = bit
    return tuple(sl)


def _mix(st, n, wire, m00, m01, m10, m11):
    """out = (2x2 matrix per program) applied on `wire`; entries are scalars or [k] arrays."""
    s0, s1 = _slicer(n, [(wire, 0)]), _slicer(n, [(wire, 1)])
    a0, a1 = st[s0], st[s1]
    out = np.empty_like(st)
    out[s0] = m00 * a0 + m01 * a1
    out[s1] = m10 * a0 + m11 * a1
    return out


def _column(values, n):
    """[k] per-program values shaped to broadcast against a state with one wire sliced away."""
    return np.asarray(values).reshape((-1,) + (1,) * (n - 1))


def apply_gate(st, n, name, wires, angles):
    """The state after one gate; `angles` is None or a [k] array (one per program)."""
    if name in ("RX", "RY", "RZ"):
        half = _column(np.asarray(angles, dtype=np.float64) * 0.5, n)
        c, s = np.cos(half), np.sin(half)
        w = wires[0]
        if name == "RX":
            return _mix(st, n, w, c, -1j * s, -1j * s, c)
        if name == "RY":
            return _mix(st, n, w, c, -s, s, c)
        out = st.copy()
        out[_slicer(n, [(w, 0)])] *= c - 1j * s
        out[_slicer(n, [(w, 1)])] *= c + 1j * s
        return out
    if name in _FIXED:
        m = _FIXED[name]
        return _mix(st, n, wires[0], m[0, 0], m[0, 1], m[1, 0], m[1, 1])
    if name == "X":
        return np.ascontiguousarray(np.flip(st, axis=wires[0] + 1))
    if name in _PHASE:
        out = st.copy()
        out[_slicer(n, [(wires[0], 1)])] *= _PHASE[name]
        return out
    if name == "CNOT":
        c, t = wires
        out = st.copy()
        out[_slicer(n, [(c, 1), (t, 0)])] = st[_slicer(n, [(c, 1), (t, 1)])]
        out[_slicer(n, [(c, 1), (t, 1)])] = st[_slicer(n, [(c, 1), (t, 0)])]
        return out
    if name == "CZ":
        out = st.copy()
        out[_slicer(n, [(wires[0], 1), (wires[1], 1)])] *= -1.0
        return out
    if name == "SWAP":
        return np.ascontiguousarray(np.swapaxes(st, wires[0] + 1, wires[1] + 1))
    raise ValueError(f"unknown gate {name!r}")


def run(structure_ops, n, angles):
    """Final states [k, 2]*n of k programs of one structure: `structure_ops` is
    ((name, wires), ...), `angles` [k, number of rotations]."""
    k = angles.shape[0]
    st = np.zeros((k,) + (2,) * n, dtype=np.complex128)
    st[(slice(None),) + (0,) * n] = 1.0
    col = 0
    for name, wires in structure_ops:
        if name in ("RX", "RY", "RZ"):
            st = apply_gate(st, n, name, wires, angles[:, col])
            col += 1
        else:
            st = apply_gate(st, n, name, wires, None)
    return st


def exact_expectations(st, n, words):
    """[k, len(words)]: <psi|P|psi> for each parsed word."""
    k = st.shape[0]
    out = np.empty((k, len(words)), dtype=np.float64)
    flat = st.reshape(k, -1)
    for j, word in enumerate(words):
        if not word:
            out[:, j] = np.einsum("ki,ki->k", flat.conj(), flat).real
            continue
        v = st
        for wire, letter in word:
            v = apply_gate(v, n, letter, (wire,), None)
        out[:, j] = np.einsum("ki,ki->k", flat.conj(), v.reshape(k, -1)).real
    return out


def _eigenbasis(st, n, word):
    """The state rotated so each factor of `word` is measured in Z."""
    for wire, letter in word:
        if letter == "X":
            st = apply_gate(st, n, "H", (wire,), None)
        elif letter == "Y":
            # S dagger, then H, takes Y's eigenbasis to Z's.
            st = st.copy()
            st[_slicer(n, [(wire, 1)])] *= -1j
            st = apply_gate(st, n, "H", (wire,), None)
    return st


def marginal_probabilities(st, n, wires):
    """[k, 2**len(wires)] outcome probabilities of measuring `wires` (in that
    order, the first the most significant bit), normalised per program."""
    k = st.shape[0]
    probs = np.abs(st) ** 2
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
