"""Parameter initializers: callables `f(shape, device=0, dtype=None)` that
return a new core tensor of that shape (float32 unless `dtype` says
otherwise: a dtype code, a `VUzedudDtype` or a numpy dtype).
`viravev.nn.Parameter` takes any of them as `initializer`."""

import math as _math

import numpy as _np

from .. import _core

_FLOAT32 = 6


def _code(dtype):
    """The core's dtype code of `dtype`: None (float32), a code, a
    `VUzedudDtype`, or anything numpy takes as a dtype (np.float64)."""
    if dtype is None:
        return _FLOAT32
    from ..tensor import _dtype_code

    return _dtype_code(dtype)


def _calculate_fan_in_and_fan_out(shape):
    """(fan in, fan out) of a weight of `shape`: (shape[1] * k, shape[0] * k),
    k the product of the remaining axes (a convolution's kernel)."""
    shape = list(shape)
    if len(shape) < 2:
        raise ValueError(
            f"fan in and fan out need a shape of at least 2 axes, got {len(shape)}")
    k = 1
    for s in shape[2:]:
        k *= s
    return shape[1] * k, shape[0] * k


def zeros(shape, device=0, dtype=None):
    """All zeros."""
    return _core.Tensor(_np.zeros(tuple(shape), dtype=_np.float32), device, _code(dtype))


def ones(shape, device=0, dtype=None):
    """All ones."""
    return _core.Tensor(_np.ones(tuple(shape), dtype=_np.float32), device, _code(dtype))


def he_uniform(shape, device=0, dtype=None):
    """Uniform on [-b, b) with b = sqrt(6 / fan_in), drawn from the core's
    seeded generator."""
    fan_in, _ = _calculate_fan_in_and_fan_out(shape)
    bound = _math.sqrt(6.0 / fan_in) if fan_in > 0 else 0.0
    t = zeros(shape, device, dtype)
    t.fill_rand_uniform_withbound_(-bound, bound)
    return t


def uniform(shape, device=0, dtype=None, low=0.0, high=1.0):
    """Uniform on [low, high)."""
    t = zeros(shape, device, dtype)
    t.fill_rand_uniform_withbound_(low, high)
    return t


__all__ = ["zeros", "ones", "he_uniform", "uniform", "_calculate_fan_in_and_fan_out"]
