"""Size and extent safety: element counts, byte counts and view extents that
overflow 64-bit arithmetic are refused with a clear error (never a wrapped
allocation, a crash or a view reaching past its storage); in-place writes into
views whose elements share memory are refused; a randomised sweep over the
creation functions, views and broadcasting finds no crash.

Calls that used to end the process run in a child process, so a regression is
a failing test rather than a dead test run."""
import json
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

EXPECTED = (RuntimeError, ValueError, TypeError, IndexError, BufferError, OverflowError, MemoryError)
ALLOC = r"cannot allocate \d+ bytes"


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter with `T` bound to Tensor; returns
    (returncode, stdout, stderr)."""
    prelude = "import json, sys\nimport numpy as np\nfrom viravev import _core\nT = _core.Tensor\n"
    p = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


# Each reproducer: the expression, the Python error and the message it gives.
# `big` is a broadcast view of 2**62 float64 elements over one element.
REPRODUCERS = [
    ("T.ones([2**60], 0, 9)", "RuntimeError", "cannot allocate 18446744073709551616 bytes"),
    ("T.full([2**30, 2**30], 1j, 0, 9)", "RuntimeError", "cannot allocate 18446744073709551616 bytes"),
    ("T.eye(2**30, 0, 0, 9)", "RuntimeError", "cannot allocate 18446744073709551616 bytes"),
    ("T.randn([2**61], 0., 1., 0, 7)", "RuntimeError", "cannot allocate 18446744073709551616 bytes"),
    ("T.zeros([2**30, 2**30], 0, 9)", "RuntimeError", "cannot allocate 18446744073709551616 bytes"),
    ("T.empty([2**62], 0, 9)", "RuntimeError", "cannot allocate 73786976294838206464 bytes"),
    # Representable, but more than the machine can give: the allocator's
    # failure is the same error, and the zero fill never runs.
    ("T.zeros([2**46], 0, 6)", "RuntimeError", "cannot allocate 281474976710656 bytes"),
    ("T.randu([2**45], 0., 1., 0, 7)", "RuntimeError", "cannot allocate 281474976710656 bytes"),
    ("T.arange(0., 2.**50, 1., 0, 7)", "RuntimeError", "cannot allocate 9007199254740992 bytes"),
    ("T.ones([2**62, 4], 0, 6)", "ValueError", "has too many elements"),
    ("T.add(big, big)", "RuntimeError", "cannot allocate 36893488147419103232 bytes"),
    ("big + 1.0", "RuntimeError", "cannot allocate 36893488147419103232 bytes"),
    ("big.exp()", "RuntimeError", "cannot allocate 36893488147419103232 bytes"),
    ("big.contiguous()", "RuntimeError", "cannot allocate 36893488147419103232 bytes"),
    ("big.clone()", "RuntimeError", "cannot allocate 36893488147419103232 bytes"),
    ("big.nonzero()", "RuntimeError", "cannot allocate"),
    ("big.toDtype(6)", "RuntimeError", "cannot allocate 18446744073709551616 bytes"),
    ("big.reshape([2**31, 2**31])", None, None),  # a view: nothing is allocated
    ("big.fill_(0.0)", "RuntimeError", "share memory"),
    ("big.median()", "RuntimeError", "cannot allocate"),
    ("memoryview(big)", "BufferError", "Error getting buffer"),
    # numpy arrays that claim more than they hold.
    ("T(np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**59,), strides=(0,)))", "RuntimeError",
     "cannot allocate 4611686018427387904 bytes"),
    ("T(np.broadcast_to(np.zeros(1, np.complex128), (2**44,)))", "RuntimeError",
     "cannot allocate 281474976710656 bytes"),
    # A forged pickle state with a shape whose byte count wraps to the bytes given.
    ("T.__new__(T).__setstate__((b'', [2**60, 16], [16, 1], _core.VUzedudDtype(9), 0))", "RuntimeError",
     "Invalid state!"),
    # The view whose extent overflowed its own bounds check, and its export.
    ("b.as_strided([2**62 + 1], [2**62 + 1], 0)", "IndexError", "reaches beyond any storage"),
    ("memoryview(b.as_strided([1], [2**62 + 1], 0))", "ValueError", "byte stride"),
    ("b.as_strided([2**61, 2], [0, 2**62], 0)", "IndexError", "reaches beyond any storage"),
    ("b.as_strided([3, 3, 3], [2**62, 2**62, -2**62], 0)", "IndexError", "reaches beyond any storage"),
    ("b.as_strided([2], [1], 2**62)", "ValueError", "beyond any storage"),
    ("b.as_strided([2], [1], 2**59)", "IndexError", "reaches outside its storage"),
    ("b.as_strided([0], [1], 2**62)", "ValueError", "beyond any storage"),
    ("b.view([2**62 + 1, 0])", "RuntimeError|ValueError", ""),
    ("T.broadcast_to(b, [2**62, 2**2, 24])", "ValueError", "too many elements"),
    ("b.select(['9223372036854775807'], False)", "IndexError|ValueError", ""),
]


@pytest.fixture(scope="module")
def reproducer_results():
    code = """
    big = T.broadcast_to(T(np.ones(1)), [2**62])
    b = T(np.arange(24.))
    for expr in json.loads(sys.argv[1]) if len(sys.argv) > 1 else CASES:
        try:
            eval(expr)
            out = [None, ""]
        except BaseException as e:
            out = [type(e).__name__, str(e)]
        print(json.dumps([expr] + out), flush=True)
    """
    code = "CASES = " + json.dumps([c[0] for c in REPRODUCERS]) + "\n" + textwrap.dedent(code)
    rc, out, err = run_child(code)
    results = {}
    for line in out.splitlines():
        expr, kind, msg = json.loads(line)
        results[expr] = (kind, msg)
    return rc, results, err


@pytest.mark.parametrize("expr, kind, message", REPRODUCERS, ids=[c[0] for c in REPRODUCERS])
def test_oversized_requests_are_refused(reproducer_results, expr, kind, message):
    import re

    rc, results, err = reproducer_results
    assert expr in results, f"the child process died before or at this call (rc={rc}): {err[-2000:]}"
    got_kind, got_msg = results[expr]
    if kind is None:
        assert got_kind is None, got_msg
    else:
        assert got_kind is not None and re.fullmatch(kind, got_kind), (got_kind, got_msg)
        assert re.search(message, got_msg), got_msg


def test_allocation_failure_message_never_mentions_negative_sizes(core):
    for shape, dtype in [([2**62], 9), ([2**63 - 1], 0), ([2**61, 2], 5)]:
        with pytest.raises(RuntimeError, match=ALLOC) as info:
            core.Tensor.empty(shape, 0, dtype)
        assert "negative" not in str(info.value)


@pytest.fixture
def base(core):
    return core.Tensor(np.arange(24.0))


@pytest.mark.parametrize("shape, strides, offset", [
    ([3, 2], [2, 3], 0),           # interleaved, no element shared
    ([4], [-1], 3),                 # negative stride
    ([2, 3, 2], [12, 1, 4], 1),
    ([1, 2], [2**59, 5], 0),        # any stride fits where the extent is 1
    ([0, 5], [2**40, 1], 24),       # empty: reaches nothing
])
def test_valid_strided_views_match_numpy(core, base, shape, strides, offset):
    a = np.arange(24.0)
    v = base.as_strided(shape, strides, offset)
    want = np.lib.stride_tricks.as_strided(a[offset:], shape=shape, strides=[s * 8 for s in strides]) \
        if all(s >= 0 for s in strides) else a[offset::-1][:shape[0]]
    got = np.asarray(memoryview(v))
    np.testing.assert_array_equal(got, want)
    assert list(memoryview(v).strides) == [s * 8 for s in strides]


OVERLAPPING = [
    ("broadcast", lambda core, base: core.Tensor.broadcast_to(core.Tensor(np.ones(1)), [2**62])),
    ("broadcast 2-d", lambda core, base: core.Tensor.broadcast_to(base.as_strided([3], [1], 0), [4, 3])),
    ("strides 1, 1", lambda core, base: base.as_strided([12, 12], [1, 1], 0)),
    ("17 dims over 24 elements", lambda core, base: base.as_strided([2] * 17, [1] * 17, 0)),
    ("interleaved overlap", lambda core, base: base.as_strided([3, 3], [2, 4], 0)),
]

WRITES = [
    ("fill_", lambda core, v: v.fill_(1.0)),
    ("copy_", lambda core, v: v.copy_(core.Tensor(np.ones(1)))),
    ("copy_from_", lambda core, v: v.copy_from_(core.Tensor(np.ones(1)))),
    ("add_", lambda core, v: v.add_(1.0)),
    ("neg_", lambda core, v: v.neg_()),
    ("clamp_", lambda core, v: v.clamp_(0.0, 1.0)),
    ("sqrt_", lambda core, v: v.sqrt_()),
    ("fill_rand_uniform_", lambda core, v: v.fill_rand_uniform_(1.0)),
    ("fill_rand_normal_", lambda core, v: v.fill_rand_normal_(0.0, 1.0, False)),
    ("fill_rand_binary_", lambda core, v: v.fill_rand_binary_(0.5)),
    ("set_select", lambda core, v: v.set_select(["0"], core.Tensor(np.ones(1)), False)),
]


@pytest.mark.parametrize("layout, make", OVERLAPPING, ids=[o[0] for o in OVERLAPPING])
@pytest.mark.parametrize("name, write", WRITES, ids=[w[0] for w in WRITES])
def test_in_place_writes_into_overlapping_views_are_refused(core, base, layout, make, name, write):
    v = make(core, base)
    before = np.asarray(memoryview(base)).copy()
    with pytest.raises(RuntimeError, match="share memory"):
        write(core, v)
    np.testing.assert_array_equal(np.asarray(memoryview(base)), before)


@pytest.mark.parametrize("name, write", WRITES[:5], ids=[w[0] for w in WRITES[:5]])
def test_in_place_writes_into_interleaved_views_still_work(core, base, name, write):
    # Strides [2, 3] over extents [3, 2] reach 0 2 4 3 5 7: six distinct elements.
    v = base.as_strided([3, 2], [2, 3], 0)
    write(core, v)
    a = np.arange(24.0)
    w = np.lib.stride_tricks.as_strided(a, shape=(3, 2), strides=(16, 24))
    {"fill_": lambda: w.fill(1.0), "copy_": lambda: w.fill(1.0), "copy_from_": lambda: w.fill(1.0),
     "add_": lambda: np.add(w, 1.0, out=w), "neg_": lambda: np.negative(w, out=w)}[name]()
    np.testing.assert_array_equal(np.asarray(memoryview(base)), a)


# ---- the randomised sweep ------------------------------------------------------

SWEEP = r"""
import random
EXPECTED = (RuntimeError, ValueError, TypeError, IndexError, BufferError, OverflowError, MemoryError)
# Extents either small or so large that no allocation of them can succeed, so
# a call is either quick or refused (never a real multi-gigabyte request).
SMALL = [0, 1, 2, 3, 4, 5]
HUGE = [2**47, 2**48 + 1, 2**61, 2**62, 2**62 + 1, 2**63 - 1, 3 * 2**61, -1, -2**63]
SMALL_STRIDES = [0, 1, 2, 3, -1, -2, 4, 7, 24]
HUGE_STRIDES = [2**31, 2**59, 2**60 + 3, 2**62 + 1, 2**63 - 1, -2**63]
SMALL_OFFSETS = [0, 1, 5, 23, 24, 25]
HUGE_OFFSETS = [2**40, 2**59, 2**62, 2**63 - 1, -1]

def stride(rng):
    return rng.choice(SMALL_STRIDES) if rng.random() < 0.8 else rng.choice(HUGE_STRIDES)

def offset(rng):
    return rng.choice(SMALL_OFFSETS) if rng.random() < 0.8 else rng.choice(HUGE_OFFSETS)

def extent(rng):
    return rng.choice(SMALL) if rng.random() < 0.75 else rng.choice(HUGE)

def shape(rng, most=4):
    return [extent(rng) for _ in range(rng.randint(0, most))]

def numel(s):
    n = 1
    for d in s:
        n *= d
    return n

def check_view(v, a):
    # A view that exists must read exactly what numpy reads through the same
    # strides over the same memory, and be writable when it does not overlap.
    if v.ndim > 0 and numel(v.shape) > 10**6:
        return
    m = np.asarray(memoryview(v))
    assert list(m.shape) == list(v.shape)
    if m.size:
        base = np.asarray(memoryview(a))
        lo, hi = base.ctypes.data, base.ctypes.data + base.nbytes
        first = m.ctypes.data
        assert lo <= first < hi, (v.shape, v.stride)
        np.testing.assert_array_equal(m, np.lib.stride_tricks.as_strided(
            np.frombuffer(base.tobytes(), base.dtype)[(first - lo) // base.itemsize:], m.shape, m.strides))

def one_call(rng, a):
    k = rng.randrange(12)
    dt = rng.choice([0, 1, 5, 6, 7, 9, 10])
    if k == 0:
        return rng.choice([T.zeros, T.ones, T.empty])(shape(rng), 0, dt)
    if k == 1:
        return T.full(shape(rng), rng.choice([0.5, 1j, True, 3]), 0, dt)
    if k == 2:
        return T.eye(extent(rng), rng.choice([0, 1, -1, 2**31 - 1, -2**31]), 0, dt)
    if k == 3:
        return rng.choice([T.randn, T.randu])(shape(rng), 0.0, 1.0, 0, rng.choice([6, 7, 9]))
    if k == 4:
        return rng.choice([T.arange(0.0, float(rng.choice(SMALL + HUGE)), rng.choice([1.0, 0.5, 2.0**40]), 0, 7),
                           T.linspace(0.0, 1.0, extent(rng), 0, dt)])
    if k == 5:
        s = shape(rng)
        st = [stride(rng) for _ in range(len(s) if rng.random() < 0.95 else len(s) + 1)]
        v = a.as_strided(s, st, offset(rng))
        check_view(v, a)
        if rng.random() < 0.5:
            try:
                v.fill_(1.0)
            except RuntimeError as e:
                assert "share memory" in str(e)
        return v
    if k == 6:
        v = rng.choice([a.view, a.reshape])(shape(rng))
        check_view(v, a)
        return v
    if k == 7:
        v = T.broadcast_to(a, shape(rng) + list(a.shape) * rng.randint(0, 1))
        check_view(v, a)
        return v
    if k == 8:
        idx = [rng.choice(["0", "-1", ":", "::2", "1:", "9223372036854775807", "-9223372036854775808",
                           "::-9223372036854775807", "4611686018427387904:", "..."]) for _ in range(rng.randint(1, 2))]
        v = a.select(idx, False)
        check_view(v, a)
        return v
    if k == 9:
        x = T.broadcast_to(a, shape(rng, 2) + list(a.shape))
        y = T.broadcast_to(T(np.ones(1)), shape(rng, 3) + [1])
        r = rng.choice([T.add, T.mul, T.sub])(x, y)
        assert r.ndim >= 0
        return r
    if k == 10:
        x = T.broadcast_to(T(np.ones(1)), shape(rng, 3))
        r = rng.choice([lambda t: t.clone(), lambda t: t.contiguous(), lambda t: t.exp(), lambda t: t.toDtype(6),
                        lambda t: t.nonzero()])(x)
        return r
    x = T(np.arange(6.0).reshape(2, 3))
    s = shape(rng)
    st = [stride(rng) for _ in s]
    if rng.random() < 0.7:  # row-major strides, as a genuine state has
        st = [numel(s[i + 1:]) if 0 <= numel(s[i + 1:]) < 2**63 else 1 for i in range(len(s))]
    code = rng.choice([0, 7, 9])
    size = {0: 1, 7: 8, 9: 16}[code] * numel(s)
    nbytes = size if 0 <= size <= 4096 and rng.random() < 0.7 else rng.choice([0, 8, 48])
    state = (bytes(nbytes), s, st, _core.VUzedudDtype(code), 0)
    T.__new__(T).__setstate__(state)

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else SEED)
calls = 0
refused = 0
for i in range(N):
    a = T(np.arange(24.0).reshape(rng.choice([(24,), (4, 6), (2, 3, 4)])))
    try:
        one_call(rng, a)
    except EXPECTED:
        refused += 1
    calls += 1
print(json.dumps({"calls": calls, "refused": refused}))
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_random_overflow_sweep_finds_no_crash(seed):
    rc, out, err = run_child(f"SEED = {seed}\nN = 2000\n" + SWEEP, timeout=300)
    assert rc == 0, f"seed {seed}: the sweep ended with status {rc}\n{err[-3000:]}"
    stats = json.loads(out.strip().splitlines()[-1])
    assert stats["calls"] == 2000
    # Both outcomes occur: the sweep reaches valid calls and refused ones.
    assert 0 < stats["refused"] < stats["calls"]
