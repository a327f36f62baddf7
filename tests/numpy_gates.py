"""The numpy expressions the state-vector machines ran before the core had
gate kernels, kept as they were: the reference of the kernels' tests and the
"old" column of bench/bench_gates.py. Arrays are [B, 2, ..., 2] (or any shape
with the batch first); an axis is a wire + 1."""
import numpy as np


def _halves(arr, axis):
    batch = arr.shape[0]
    local = arr.size // batch
    outer = 1 << (axis - 1)
    v = arr.reshape(batch, outer, 2, local // (outer * 2))
    return v[:, :, 0, :], v[:, :, 1, :]


def _sub(cube, fixed):
    index = [slice(None)] * cube.ndim
    for axis, bit in fixed.items():
        index[axis] = bit
    return cube[tuple(index)]


def _coef(value, dtype, batched):
    value = np.asarray(value, dtype=dtype)
    return value.reshape(-1, 1, 1) if batched else value[()]


def numpy_1q(arr, name, axis, theta):
    a0, a1 = _halves(arr, axis)
    dt = arr.dtype
    if name == "X":
        t = a0.copy()
        a0[...] = a1
        a1[...] = t
    elif name == "Y":
        t = a0.copy()
        np.multiply(a1, dt.type(-1j), out=a0)
        np.multiply(t, dt.type(1j), out=a1)
    elif name == "Z":
        np.negative(a1, out=a1)
    elif name == "S":
        np.multiply(a1, dt.type(1j), out=a1)
    elif name == "T":
        np.multiply(a1, dt.type(np.exp(0.25j * np.pi)), out=a1)
    elif name == "H":
        s = dt.type(np.sqrt(0.5))
        t = a0.copy()
        a0 += a1
        a0 *= s
        t -= a1
        np.multiply(t, s, out=a1)
    else:
        batched = np.ndim(theta) == 1
        half = np.asarray(theta, dtype=np.float64) / 2
        if name == "RZ":
            np.multiply(a0, _coef(np.exp(-1j * half), dt, batched), out=a0)
            np.multiply(a1, _coef(np.exp(1j * half), dt, batched), out=a1)
            return
        c, s = np.cos(half), np.sin(half)
        if name == "RX":
            u00, u01, u10, u11 = c, -1j * s, -1j * s, c
        else:
            u00, u01, u10, u11 = c, -s, s, c
        u00, u01, u10, u11 = (_coef(u, dt, batched) for u in (u00, u01, u10, u11))
        t = a0.copy()
        np.multiply(a0, u00, out=a0)
        a0 += a1 * u01
        np.multiply(a1, u11, out=a1)
        a1 += t * u10


def numpy_2q(arr, name, axes):
    cube = arr.reshape((arr.shape[0],) + (2,) * (arr.ndim - 1))
    c, t = axes
    if name == "CZ":
        v = _sub(cube, {c: 1, t: 1})
        np.negative(v, out=v)
        return
    if name == "CNOT":
        first, second = _sub(cube, {c: 1, t: 0}), _sub(cube, {c: 1, t: 1})
    else:
        first, second = _sub(cube, {c: 0, t: 1}), _sub(cube, {c: 1, t: 0})
    tmp = first.copy()
    first[...] = second
    second[...] = tmp


def numpy_pauli(arr, local):
    batch = arr.shape[0]
    cube = arr.reshape((batch,) + (2,) * (arr.ndim - 1))
    flip = tuple(axis for axis, p in local.items() if p in "XY")
    phi = np.flip(cube, axis=flip) if flip else cube
    factor = np.ones((1,) * cube.ndim, dtype=np.complex128)
    for axis, p in local.items():
        if p == "X":
            continue
        shape = [1] * cube.ndim
        shape[axis] = 2
        vec = np.array([1, -1] if p == "Z" else [-1j, 1j], dtype=np.complex128).reshape(shape)
        factor = factor * vec
    prod = np.conj(cube) * phi
    if factor.size > 1:
        prod = prod * factor.astype(arr.dtype)
    return prod.reshape(batch, -1).sum(axis=1, dtype=np.complex128).real
