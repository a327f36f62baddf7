"""The row format of the functional test tables and the generic checks every
row goes through: forward against its reference, gradient against central
differences of the core's own forward, double backward (tests/gradcheck.py),
and the registration rows the binding tests compare with the docstrings.

Row format, one line per op:

    Op(name, fn, shapes, ref, grad=ALL, dtypes=FLOATS, domain=(-2, 2), tol=None)

- name:   test id; unique.
- fn:     the core op. Either the name of a function of `_core.korvi.autograd`
          (called with the input tensors), or a callable taking the input
          tensors; inside a callable, `ag.<name>` is `_core.korvi.autograd.<name>`
          and `T` the testing module (`_testing`).
- shapes: one shape per tensor input, e.g. [(2, 3), (3,)]; broadcasting rows
          give shapes that broadcast.
- ref:    reference on numpy arrays of the inputs' dtype: a numpy function or a
          lambda; `torch_ref(f)` wraps a torch function where numpy has none.
- grad:   indices of the inputs that get gradients (default: all).
- dtypes: the dtypes to run (FLOATS: float32 and float64; ALL adds complex64
          and complex128; REAL64 / COMPLEX128 for single dtypes). Gradients are
          always compared with differences at float64/complex128.
- domain: (low, high) of the uniform input values, or one such pair per input.
- tol:    (rtol, atol) of the float64 checks when the default 1e-6 does not fit.

Example rows:
    Op("exp", "exp", [(2, 3)], np.exp),
    Op("div_tensor", lambda a, b: a / b, [(2, 3), (3,)], np.divide, domain=[(-2, 2), (0.5, 2)], dtypes=ALL),
"""
import importlib
import re
from typing import Any, Callable, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pytest

import gradcheck

FLOATS = (np.float32, np.float64)
COMPLEX = (np.complex64, np.complex128)
ALL = FLOATS + COMPLEX
REAL64 = (np.float64,)
COMPLEX128 = (np.complex128,)


class _Lazy:
    """Attribute access on a module imported at first use (rows are built at
    collection time, before the extension is imported)."""

    def __init__(self, path):
        self._path = path

    def __getattr__(self, name):
        mod = importlib.import_module("viravev._core" if self._path[0] == "_core" else "viravev._testing")
        for part in self._path[1:]:
            mod = getattr(mod, part)
        return getattr(mod, name)


ag = _Lazy(("_core", "korvi", "autograd"))
T = _Lazy(("_testing",))


def torch_ref(f):
    """A reference computed by torch on the numpy inputs."""

    def ref(*arrays):
        torch = pytest.importorskip("torch")
        return f(*[torch.from_numpy(np.ascontiguousarray(a)) for a in arrays]).numpy()

    return ref


class Op(NamedTuple):
    name: str
    fn: Any
    shapes: Sequence[Tuple[int, ...]]
    ref: Callable
    grad: Optional[Sequence[int]] = None
    dtypes: Sequence[type] = FLOATS
    domain: Any = (-2.0, 2.0)
    tol: Optional[Tuple[float, float]] = None

    def call(self, *tensors):
        f = getattr(ag, self.fn) if isinstance(self.fn, str) else self.fn
        return f(*tensors)

    @property
    def wrt(self):
        return tuple(range(len(self.shapes))) if self.grad is None else tuple(self.grad)

    def inputs(self, dtype, seed):
        rng = np.random.default_rng(seed)
        domains = self.domain if isinstance(self.domain[0], (tuple, list)) else [self.domain] * len(self.shapes)
        arrays = []
        for shape, (lo, hi) in zip(self.shapes, domains):
            v = rng.uniform(lo, hi, size=shape)
            if np.issubdtype(dtype, np.complexfloating):
                # a complex value of the same modulus range
                v = v * np.exp(1j * rng.uniform(-0.5, 0.5, size=shape))
            arrays.append(v.astype(dtype))
        return arrays


LOW_PRECISION = {np.float32: (2e-5, 2e-5), np.complex64: (2e-5, 2e-5)}


def tolerance(op, dtype):
    if dtype in LOW_PRECISION:
        return LOW_PRECISION[dtype]
    return op.tol or (1e-6, 1e-7)


def cases(ops, dtypes_of):
    return [pytest.param(op, dt, id=f"{op.name}-{np.dtype(dt).name}") for op in ops for dt in dtypes_of(op)]


def wide_dtypes(op):
    return sorted({gradcheck.wide_dtype(dt) for dt in op.dtypes}, key=lambda d: np.dtype(d).num)


def check_forward(op, dtype):
    arrays = op.inputs(dtype, seed=1)
    got = gradcheck.to_numpy(op.call(*[gradcheck.tensor(a) for a in arrays]))
    expected = np.asarray(op.ref(*arrays))
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype, f"result dtype {got.dtype}, reference {expected.dtype}"
    rtol, atol = tolerance(op, dtype)
    np.testing.assert_allclose(got, expected, rtol=rtol, atol=atol)


def check_gradient(op, dtype):
    arrays = op.inputs(dtype, seed=2)
    rtol, atol = tolerance(op, dtype)
    # low-precision results are compared with differences at double precision
    scale = 50 if dtype in LOW_PRECISION else 1
    gradcheck.check_gradients(op.call, arrays, op.wrt, np.random.default_rng(3), rtol * scale, atol * scale)


def check_double_backward(op, dtype):
    arrays = op.inputs(dtype, seed=4)
    rtol, atol = op.tol or (1e-5, 1e-6)
    gradcheck.check_double_backward(op.call, arrays, op.wrt, np.random.default_rng(5), rtol, atol)


def row_tests(ops):
    """The three generic tests over a table, for a test module to bind as
    `test_forward, test_gradient, test_double_backward = row_tests(OPS)`."""
    assert len({op.name for op in ops}) == len(ops), "row names must be unique"

    @pytest.mark.parametrize("op, dtype", cases(ops, lambda op: op.dtypes))
    def test_forward(op, dtype):
        check_forward(op, dtype)

    @pytest.mark.parametrize("op, dtype", cases(ops, lambda op: op.dtypes))
    def test_gradient(op, dtype):
        check_gradient(op, dtype)

    @pytest.mark.parametrize("op, dtype", cases(ops, wide_dtypes))
    def test_double_backward(op, dtype):
        check_double_backward(op, dtype)

    return test_forward, test_gradient, test_double_backward


def registered(module):
    """(name, parameter types) of every overload in the module's docstrings, in
    registration order; a core tensor parameter reads `%`."""
    rows = []
    for name, f in vars(module).items():
        if name.startswith("_") or not callable(f) or not hasattr(f, "__doc__"):
            continue
        for line in (f.__doc__ or "").splitlines():
            m = re.match(r"^(?:\d+\. )?" + name + r"\((.*)\) ->", line)
            if m:
                params = re.sub(r"\w+: ", "", m.group(1)).replace("viravev._core.Tensor", "%")
                rows.append((name, params))
    return rows
