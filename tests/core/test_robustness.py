"""Seeded random calls with out-of-range and malformed arguments: every call
either works or raises one of the documented Python exceptions; none crashes
the process or leaves the interpreter in an error state (SystemError). Run
under AddressSanitizer (`VIRAVEV_SANITIZE=address ./scripts/test.sh
tests/core/test_robustness.py`, docs/sanitizers.md) these also catch reads and
writes outside memory."""
import random

import numpy as np
import pytest

EXPECTED = (RuntimeError, ValueError, TypeError, IndexError, BufferError, OverflowError)
DTYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64,
          np.complex64, np.complex128]
TEXTS = ["0", "1", "-1", "-3", "5", ":", "::-1", "1:", ":2", "::2", "...", "None", "[0, 1]",
         "[[0], [1]]", "[-1, 2]", "[]", "[9]", "9223372036854775807", "1:2:0", "[1,]", "", " 1 "]


def random_tensor(core, rng, dtypes=DTYPES):
    shape = [rng.randint(0, 3) for _ in range(rng.randint(0, 3))]
    a = (np.arange(int(np.prod(shape)) if shape else 1) % 5).reshape(shape).astype(rng.choice(dtypes))
    if a.ndim >= 2 and rng.random() < 0.3:
        a = a.T
    return core.Tensor(a)


def ints(rng, lo, hi, most=3):
    return [rng.randint(lo, hi) for _ in range(rng.randint(0, most))]


def calls(core, rng):
    T = core.Tensor
    a, b = random_tensor(core, rng), random_tensor(core, rng)
    f = random_tensor(core, rng, [np.float64])
    flag = rng.random() < 0.5
    text = lambda: rng.choice(TEXTS) if rng.random() < 0.6 else "".join(
        rng.choice("0123456789:-,[] .None") for _ in range(rng.randint(0, 8)))
    return [
        lambda: f.select([text() for _ in range(rng.randint(0, 4))], flag),
        lambda: f.set_select([text() for _ in range(rng.randint(0, 3))], T(np.array(1.5)), flag),
        lambda: f.as_strided(ints(rng, -2, 5), ints(rng, -3, 5), rng.randint(-2, 30)).contiguous(),
        lambda: f.view(ints(rng, -2, 6)),
        lambda: f.reshape_(ints(rng, -2, 6)),
        lambda: (a + b, a - b, a * b, a / b),
        lambda: a.sum(ints(rng, -4, 4), flag),
        lambda: a.max(ints(rng, -4, 4), flag),
        lambda: a.median(ints(rng, -4, 4), flag),
        lambda: a.transpose(ints(rng, -4, 4, most=4)),
        lambda: a.permute(ints(rng, -4, 4, most=4)),
        lambda: a.unsqueeze(rng.randint(-5, 5)),
        lambda: a.diag(rng.randint(-4, 4), rng.randint(-3, 3), rng.randint(-3, 3)),
        lambda: (a.triu(rng.randint(-4, 4)), a.tril(rng.randint(-4, 4))),
        lambda: T.dot(a, b, rng.randint(0, 2), rng.randint(0, 2)),
        lambda: T.bmm(a, b, rng.randint(0, 2), rng.randint(0, 2)),
    ]


def random_state(core, rng):
    return (bytes(rng.randint(0, 40)), ints(rng, -1, 4), ints(rng, -1, 4),
            core.VUzedudDtype(rng.randint(-1, 11)), rng.choice([0, 1, 2, 1000, -1]))


@pytest.mark.parametrize("seed", range(4))
def test_random_calls_raise_only_documented_errors(core, seed):
    rng = random.Random(seed)
    for _ in range(800):
        for call in calls(core, rng):
            try:
                call()
            except EXPECTED:
                pass
        x = core.Tensor.__new__(core.Tensor)
        try:
            x.__setstate__(random_state(core, rng))
            np.asarray(x)
        except EXPECTED:
            pass
