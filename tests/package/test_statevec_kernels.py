"""The core's state-vector kernels (`_core.korvi._sv_apply`, `_sv_expval`)
against the numpy expressions the machines ran before the kernels existed
(tests/numpy_gates.py), and against each other across thread counts."""
import os
import subprocess
import sys

import numpy as np
import pytest

from numpy_gates import numpy_1q, numpy_2q, numpy_pauli
from viravev import _core

SV = _core.korvi
CODE = {np.complex64: 8, np.complex128: 9}
TOL = {np.complex64: 2e-6, np.complex128: 1e-13}
ONE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]
ROT = {"RX", "RY", "RZ"}


def random_state(n, batch, dtype, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(batch, 1 << n)) + 1j * rng.normal(size=(batch, 1 << n))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    return a.astype(dtype).reshape((batch,) + (2,) * n)


def core_of(arr):
    return _core.Tensor(np.ascontiguousarray(arr), 0, CODE[arr.dtype.type])


def wire_sets(n, k):
    if k == 1:
        return [[w] for w in range(n)]
    pairs = [[a, b] for a in range(n) for b in range(n) if a != b]
    # every ordered pair on small states; low, high and mixed ones on larger
    return pairs if n <= 5 else [p for p in pairs if min(p) < 2 or max(p) >= n - 2]


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("name, n, batch", [
    (name, n, batch) for name in ONE + TWO
    for n, batch in [(1, 1), (2, 3), (3, 1), (5, 2), (9, 3)] if n >= (2 if name in TWO else 1)])
def test_gates_match_the_numpy_path(name, n, batch, dtype):
    k = 2 if name in TWO else 1
    rng = np.random.default_rng(n * 31 + batch)
    for wires in wire_sets(n, k):
        angle_choices = [None]
        if name in ROT:
            angle_choices = [float(rng.uniform(-3, 3)), rng.uniform(-3, 3, batch)]
        for theta in angle_choices:
            start = random_state(n, batch, dtype, seed=len(wires) + wires[0])
            want = start.copy()
            if k == 1:
                numpy_1q(want, name, wires[0] + 1, theta)
            else:
                numpy_2q(want, name, [w + 1 for w in wires])
            t = core_of(start)
            SV._sv_apply(t, name, wires, theta)
            np.testing.assert_allclose(np.asarray(t), want, atol=TOL[dtype],
                                       err_msg=f"{name}{wires} theta={theta}")


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n, batch", [(1, 2), (4, 3), (7, 1), (13, 2)])
def test_pauli_expectations_match_the_numpy_path(n, batch, dtype):
    rng = np.random.default_rng(n)
    start = random_state(n, batch, dtype, seed=n)
    t = core_of(start)
    words = [[]]
    for _ in range(12):
        k = int(rng.integers(1, min(n, 4) + 1))
        slots = sorted(int(w) for w in rng.choice(n, size=k, replace=False))
        words.append([(w, "XYZI"[rng.integers(4)]) for w in slots])
    got = SV._sv_expval(t, words)
    assert got.shape == (batch, len(words)) and got.dtype == np.float64
    for j, word in enumerate(words):
        local = {w + 1: p for w, p in word if p != "I"}
        np.testing.assert_allclose(got[:, j], numpy_pauli(start, local), atol=10 * TOL[dtype],
                                   err_msg=str(word))
    # reading leaves the state as it was
    np.testing.assert_array_equal(np.asarray(t), start)


def test_gates_work_in_the_tensors_memory():
    t = core_of(random_state(4, 2, np.complex64, 0))
    view = np.asarray(t)
    before = view.copy()
    SV._sv_apply(t, "X", [0])
    np.testing.assert_array_equal(view[:, 1], before[:, 0])


@pytest.mark.parametrize("call, error, match", [
    (lambda t: SV._sv_apply(t, "U3", [0]), ValueError, "unknown gate"),
    (lambda t: SV._sv_apply(t, "H", [3]), ValueError, "out of range"),
    (lambda t: SV._sv_apply(t, "H", [-1]), ValueError, "out of range"),
    (lambda t: SV._sv_apply(t, "CNOT", [2, 2]), ValueError, "repeated"),
    (lambda t: SV._sv_apply(t, "CNOT", [2]), ValueError, "2 wire"),
    (lambda t: SV._sv_apply(t, "RX", [0]), ValueError, "one angle or one per row"),
    (lambda t: SV._sv_apply(t, "RX", [0], [0.1, 0.2, 0.3]), ValueError, "one per row"),
    (lambda t: SV._sv_apply(t, "RX", [0], np.zeros((2, 1))), ValueError, "1-d"),
    (lambda t: SV._sv_apply(t, "RX", [0], "abc"), TypeError, "numbers"),
    (lambda t: SV._sv_apply(t, "H", [0], 0.5), ValueError, "takes no angle"),
    (lambda t: SV._sv_expval(t, [[(0, "Q")]]), ValueError, "Pauli letter"),
    (lambda t: SV._sv_expval(t, [[(0, "Z"), (0, "X")]]), ValueError, "repeated"),
    (lambda t: SV._sv_expval(t, [[(3, "Z")]]), ValueError, "out of range"),
    (lambda t: SV._sv_adjoint(t, t, [("RX", [0], 0.1)]), ValueError, "must not share memory"),
    (lambda t: SV._sv_adjoint(t, t.clone(), [("H", [0], None), ("RX", [5], 0.1)]), ValueError,
     r"out of range .*\(op 1\)"),
    (lambda t: SV._sv_adjoint(t, t.clone(), [("RX", [0], [0.1, 0.2, 0.3])]), ValueError, "one per row"),
    (lambda t: SV._sv_adjoint(t, t.clone(), [("RX", [0])]), ValueError, "an op is"),
    (lambda t: SV._sv_adjoint(t, t.clone().astype(8), [("RX", [0], 0.1)]), TypeError, "same dtype"),
    (lambda t: SV._sv_observable(t.clone(), t, [[(0, "Z")]], np.ones((2, 2))), ValueError, "columns"),
    (lambda t: SV._sv_observable(t.clone(), t, [[(0, "Z")]], np.ones((3, 1))), ValueError, "B x words"),
])
def test_refusals_leave_the_state_alone(call, error, match):
    t = core_of(random_state(3, 2, np.complex128, 1))
    before = np.asarray(t).copy()
    with pytest.raises(error, match=match):
        call(t)
    np.testing.assert_array_equal(np.asarray(t), before)


@pytest.mark.parametrize("make, error, match", [
    (lambda: _core.Tensor(np.zeros((2, 2, 2), np.float32), 0, 6), TypeError, "complex64 or complex128"),
    (lambda: _core.Tensor(np.zeros((2, 3), np.complex64), 0, 8), ValueError, r"\[B, 2, ..., 2\]"),
    (lambda: _core.Tensor(np.zeros((2, 2, 2), np.complex64), 0, 8).transpose([0, 2, 1]), ValueError, "contiguous"),
])
def test_states_of_the_wrong_kind_are_refused(make, error, match):
    with pytest.raises(error, match=match):
        SV._sv_apply(make(), "H", [0])


_CIRCUIT = r"""
import sys
import numpy as np
from viravev import _core
n = 17
rng = np.random.default_rng(5)
a = rng.normal(size=(2, 1 << n)) + 1j * rng.normal(size=(2, 1 << n))
t = _core.Tensor(a.astype(np.{dtype}).reshape((2,) + (2,) * n), 0, {code})
for w in range(n):
    _core.korvi._sv_apply(t, "H", [w])
    _core.korvi._sv_apply(t, "RY", [w], np.array([0.3, -1.2]))
    _core.korvi._sv_apply(t, "CNOT", [w, (w + 7) % n])
    _core.korvi._sv_apply(t, "SWAP", [(w + 2) % n, w])
    _core.korvi._sv_apply(t, "RZ", [(w + 1) % n], 0.7)
e = _core.korvi._sv_expval(t, [[], [(0, "Z"), (16, "Z")], [(1, "X"), (15, "Y")], [(3, "Y")]])
sys.stdout.buffer.write(np.asarray(t).tobytes() + e.tobytes())
"""


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_results_do_not_depend_on_the_thread_count(dtype):
    script = _CIRCUIT.format(dtype=dtype, code=CODE[getattr(np, dtype)])
    out = {}
    for threads in ("1", "3", str(os.cpu_count() or 1)):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out[threads] = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                                      capture_output=True).stdout
    first = out["1"]
    assert len(first) > 1 << 18
    assert all(v == first for v in out.values())
