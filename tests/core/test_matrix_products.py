"""The matrix products of Tensor against numpy (einsum with explicit
transposes for integers and bool, matmul for the rest), their check
messages in order, and the dense-sparse products."""
import numpy as np
import pytest

RNG = np.random.default_rng(3)

DTYPES = [  # (numpy dtype, code, tolerance)
    (np.float32, 6, 1e-5),
    (np.float64, 7, 1e-12),
    (np.complex64, 8, 1e-5),
    (np.complex128, 9, 1e-12),
    (np.int8, 2, 0),
    (np.uint8, 1, 0),
    (np.int16, 3, 0),
    (np.int32, 4, 0),
    (np.int64, 5, 0),
    (np.bool_, 0, 0),
]
FLAGS = [(0, 0), (0, 1), (1, 0), (1, 1)]


def rand(shape, dtype):
    if np.dtype(dtype) == np.bool_:
        return RNG.integers(0, 2, shape).astype(bool)
    if np.issubdtype(dtype, np.integer):
        return RNG.integers(-20, 20, shape).astype(dtype)
    x = RNG.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        x = x + 1j * RNG.standard_normal(shape)
    return x.astype(dtype)


def stored(x, flag):
    """The operand as stored for a flag: transposed in its last two dims when 1."""
    return np.ascontiguousarray(np.swapaxes(x, -1, -2)) if flag else x


def expected(a, b, dtype):
    """numpy's product, wrapped or reduced the way the element type is."""
    if np.dtype(dtype) == np.bool_:
        return np.einsum("...ik,...kj->...ij", a.astype(np.int64), b.astype(np.int64)) != 0
    if np.issubdtype(dtype, np.integer):
        return np.einsum("...ik,...kj->...ij", a.astype(np.int64), b.astype(np.int64)).astype(dtype)
    return np.matmul(a, b)


def check(result, want, tol):
    got = np.asarray(result)
    assert got.shape == want.shape and got.dtype == want.dtype
    if tol:
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol * 10)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype,code,tol", DTYPES)
@pytest.mark.parametrize("ta,tb", FLAGS)
def test_products_match_numpy(core, dtype, code, tol, ta, tb):
    T = core.Tensor
    a, b = rand((3, 5, 4), dtype), rand((3, 4, 6), dtype)
    A, B = T(stored(a, ta)), T(stored(b, tb))
    check(T.bmm(A, B, ta, tb), expected(a, b, dtype), tol)
    check(T.dot(T(stored(a[0], ta)), T(stored(b[0], tb)), ta, tb), expected(a[0], b[0], dtype), tol)
    a4, b4 = rand((2, 3, 5, 4), dtype), rand((2, 3, 4, 6), dtype)
    check(T.matmul(T(stored(a4, ta)), T(stored(b4, tb)), ta, tb), expected(a4, b4, dtype), tol)


@pytest.mark.parametrize("dtype,code,tol", [DTYPES[0], DTYPES[1], DTYPES[3]])
@pytest.mark.parametrize("ta,tb", FLAGS)
@pytest.mark.parametrize("batch,m,k,n", [(1, 130, 1640, 40), (1, 33, 1520, 170), (3, 67, 480, 90), (9, 40, 400, 60),
                                          (2, 61, 480, 150), (1, 97, 880, 101)])
def test_large_products_cut_into_blocks(core, dtype, code, tol, ta, tb, batch, m, k, n):
    # Above the size where a product is cut into pieces on the pool (on any
    # count of threads up to eight): uneven piece edges, bands of rows and of columns,
    # few and many batch items, and an operand whose rows are strided wider
    # than its columns.
    T = core.Tensor
    a, b = rand((batch, m, k), dtype), rand((batch, k, n), dtype)
    check(T.bmm(T(stored(a, ta)), T(stored(b, tb)), ta, tb), expected(a, b, dtype), tol * 10)
    wide = rand((batch, k, n + 7), dtype)
    view = T(wide).select([":", ":", ":%d" % n], False)
    check(T.bmm(T(stored(a, ta)), view, ta, 0), expected(a, wide[:, :, :n], dtype), tol * 10)
    check(T.dot(T(stored(a[0], ta)), T(stored(b[0], tb)), ta, tb), expected(a[0], b[0], dtype), tol * 10)


@pytest.mark.parametrize("dtype,m,k,n", [(np.float64, 401, 403, 409), (np.complex128, 257, 251, 263)])
@pytest.mark.parametrize("ta,tb", [(0, 0), (1, 1)])
def test_single_large_product_on_every_thread_count(core, testing, dtype, m, k, n, ta, tb):
    # A single product past the size that BLAS's own threads once took: a
    # grid of blocks on the pool at every thread count (two blocks per
    # thread, uneven edges from the odd extents), right after a numpy
    # product whose BLAS threads are still spinning.
    a, b = rand((m, k), dtype), rand((k, n), dtype)
    want = expected(a, b, dtype)
    saved = testing.get_num_threads()
    try:
        for threads in thread_counts(testing):
            testing.set_num_threads(threads)
            a @ b
            check(product_of(core, a, b, ta, tb), want, 1e-11)
    finally:
        testing.set_num_threads(saved)


# (batch, m, k, n, ta, tb) above the size that runs on the pool's threads
# (on any count up to eight): a square product cut into bands of rows, a
# wide one (bands of columns), a tall one, one too narrow to cut across its
# short side, a batch of two (each item cut), and a batch of many small
# items (whole items from the counter).
PIECE_SHAPES = [
    (0, 300, 300, 300, 0, 0),
    (0, 40, 400, 700, 1, 0),
    (0, 1100, 120, 80, 0, 1),
    (0, 20, 160, 3000, 1, 1),
    (2, 140, 260, 131, 0, 0),
    (40, 64, 64, 64, 1, 0),
    # tall and skinny (cut along its rows only), a long inner side cut into
    # parts summed in order (one item and a batch of two), matrix-vector
    # products of both kinds (gemv, cut along the long side)
    (0, 6000, 40, 48, 0, 1),
    (0, 40, 8192, 36, 1, 0),
    (2, 24, 9000, 20, 0, 1),
    (0, 4000, 200, 1, 1, 0),
    (0, 1, 200, 4000, 0, 1),
]


@pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.complex64])
@pytest.mark.parametrize("batch,m,k,n,ta,tb", PIECE_SHAPES)
def test_pieces_on_every_thread_count_repeat_bit_for_bit(core, testing, dtype, batch, m, k, n, ta, tb):
    # On each thread count the pieces the threads take from both ends of the
    # list cover the product once (numpy's values), and the same call gives
    # the same bits each time, with numpy's product (its threads spinning)
    # in between.
    lead = (batch,) if batch else ()
    a, b = rand(lead + (m, k), dtype), rand(lead + (k, n), dtype)
    wide_a, wide_b = a.astype(np.complex128), b.astype(np.complex128)
    want = wide_a @ wide_b if not batch else np.stack([x @ y for x, y in zip(wide_a, wide_b)])
    spin = rand((128, 128), np.float64)  # a product on numpy's threads
    tol = 1e-4 if dtype == np.complex64 else 1e-11
    saved = testing.get_num_threads()
    try:
        for threads in thread_counts(testing):
            testing.set_num_threads(threads)
            first = np.asarray(product_of(core, a, b, ta, tb)).copy()
            np.testing.assert_allclose(first, want, rtol=tol, atol=tol * np.sqrt(k))
            for _ in range(2):
                spin @ spin
                np.testing.assert_array_equal(np.asarray(product_of(core, a, b, ta, tb)), first)
    finally:
        testing.set_num_threads(saved)


# (batch, m, k, n, ta, tb): the product that differed in hundreds of
# entries between one and two threads, skinny ones (a single row or column, a
# narrow inner dimension), inner dimensions of several slices, a batch of
# small items, and sizes where one call packs its operands in parts (of the
# inner dimension, or of the batch).
THREAD_SHAPES = [
    (0, 100, 100, 100, 0, 0),
    (0, 1, 3000, 700, 0, 0),
    (0, 700, 3000, 1, 0, 1),
    (0, 2000, 3, 500, 1, 0),
    (0, 333, 777, 129, 1, 1),
    (5, 64, 96, 80, 0, 1),
    (40, 17, 33, 45, 1, 0),
    (0, 8000, 2100, 8, 0, 0),
    (9, 520, 4000, 8, 0, 1),
    (0, 6, 3000, 700, 1, 0),
    (0, 3000, 500, 5, 1, 1),
]


def thread_counts(testing):
    most = testing.get_num_threads()
    return sorted({1, 2, 3, most} & set(range(1, most + 1)))


def product_of(core, a, b, ta, tb, flagged=False):
    """op(a) @ op(b) with each operand stored as its flag says (`flagged`:
    a and b are given as stored already)."""
    T = core.Tensor
    A, B = (T(a), T(b)) if flagged else (T(stored(a, ta)), T(stored(b, tb)))
    return T.dot(A, B, ta, tb) if a.ndim == 2 else T.bmm(A, B, ta, tb)


@pytest.mark.parametrize("batch,m,k,n,ta,tb", THREAD_SHAPES)
def test_float32_products_independent_of_thread_count(core, testing, batch, m, k, n, ta, tb):
    lead = (batch,) if batch else ()
    a, b = rand(lead + (m, k), np.float32), rand(lead + (k, n), np.float32)
    saved = testing.get_num_threads()
    counts = thread_counts(testing)
    try:
        results = []
        for threads in counts:
            testing.set_num_threads(threads)
            results.append(np.asarray(product_of(core, a, b, ta, tb)).copy())
    finally:
        testing.set_num_threads(saved)
    want = np.einsum("...ik,...kj->...ij", a.astype(np.float64), b.astype(np.float64))
    np.testing.assert_allclose(results[0], want, rtol=1e-4, atol=1e-4 * np.sqrt(k))
    for threads, got in zip(counts[1:], results[1:]):
        np.testing.assert_array_equal(got, results[0], err_msg=f"{threads} threads against 1")


@pytest.mark.parametrize("dtype", [np.float32, np.int32, "bfloat16"])
def test_products_equal_on_every_path(core, testing, dtype):
    # The same rows and columns give the same sums whether they sit in a
    # small product (on the calling thread), a large one (packed, cut into
    # tiles) or a strided view, and on any thread count. Not float32's
    # matrix times a column with the matrix's rows contiguous: its sums
    # have an order of their own (the same on every thread count).
    T = core.Tensor
    bf16 = dtype == "bfloat16"
    npd = np.float32 if bf16 else dtype
    wide = rand((300, 1040), npd)  # a view stepping through both of its dimensions
    a, b = np.ascontiguousarray(wide[:, ::2]), rand((520, 270), npd)
    A, B, stepped = T(a), T(b), T(wide).select([":", "::2"], False)
    if bf16:
        A, B, stepped = A.astype(10), B.astype(10), stepped.astype(10)
    saved = testing.get_num_threads()
    try:
        outs, columns = [], []
        for threads in thread_counts(testing):
            testing.set_num_threads(threads)
            whole = np.asarray(T.dot(A, B, 0, 0).astype(6) if bf16 else T.dot(A, B, 0, 0))
            corner = T.dot(A.select(["5:9", ":"], False), B.select([":", "3:6"], False), 0, 0)
            outs.append(whole.copy())
            column = T.dot(A, B.select([":", "7:8"], False), 0, 0)
            column = np.asarray(column.astype(6) if bf16 else column)
            columns.append(column.copy())
            if dtype == np.float32:
                np.testing.assert_allclose(column, a.astype(np.float64) @ b[:, 7:8], rtol=1e-4, atol=1e-4)
            else:
                np.testing.assert_array_equal(column, whole[:, 7:8])
            np.testing.assert_array_equal(np.asarray(corner.astype(6) if bf16 else corner), whole[5:9, 3:6])
            from_view = T.dot(stepped, B, 0, 0)
            np.testing.assert_array_equal(np.asarray(from_view.astype(6) if bf16 else from_view), whole)
            # a single column or row (a matrix-vector product), or a few
            # columns or rows: the vector and the narrow kernels
            for x, y, sel in ((A, B.select([":", "3:8"], False), (slice(None), slice(3, 8))),
                              (A, B.select([":", "3:11"], False), (slice(None), slice(3, 11))),
                              (A.select(["11:14", ":"], False), B, (slice(11, 14), slice(None))),
                              (A.select(["11:19", ":"], False), B, (slice(11, 19), slice(None))),
                              (A.select(["11:12", ":"], False), B, (slice(11, 12), slice(None))),
                              (stepped, B.select([":", "269:270"], False), (slice(None), slice(269, 270)))):
                vec = T.dot(x, y, 0, 0)
                np.testing.assert_array_equal(np.asarray(vec.astype(6) if bf16 else vec), whole[sel])
        for got in outs[1:]:
            np.testing.assert_array_equal(got, outs[0])
        for got in columns[1:]:
            np.testing.assert_array_equal(got, columns[0])
    finally:
        testing.set_num_threads(saved)


VECTOR_SHAPES = [  # (batch, m, k, n): a column, a row, both, and K = 1
    (0, 70, 300, 1), (0, 1, 300, 70), (0, 1, 300, 1), (3, 33, 130, 1), (3, 1, 130, 33), (0, 9, 1, 1),
    (0, 2000, 700, 1), (0, 1, 700, 2000),
]


@pytest.mark.parametrize("dtype,code,tol", DTYPES[:4])
@pytest.mark.parametrize("batch,m,k,n", VECTOR_SHAPES)
def test_vector_products(core, testing, dtype, code, tol, batch, m, k, n):
    # Products with M or N of 1 (gemv, or the float32 vector kernel):
    # numpy's values for every flag pair, with an operand read through a
    # view that steps over elements, on every thread count; float32 the
    # same bits on all of them.
    T = core.Tensor
    lead = (batch,) if batch else ()
    a, b = rand(lead + (m, k), dtype), rand(lead + (k, n), dtype)
    want = expected(a, b, dtype)
    wide = rand(lead + (k, 3 * n), dtype)
    view = T(wide).select([":"] * len(lead) + [":", "::3"], False)
    saved = testing.get_num_threads()
    try:
        firsts = {}
        for threads in thread_counts(testing):
            testing.set_num_threads(threads)
            for ta, tb in FLAGS:
                got = np.asarray(product_of(core, stored(a, ta), stored(b, tb), ta, tb, flagged=True))
                check(got, want, tol * 10)
                if dtype == np.float32:
                    np.testing.assert_array_equal(got, firsts.setdefault((ta, tb), got.copy()))
            stepped = T.dot(T(a), view, 0, 0) if not batch else T.bmm(T(a), view, 0, 0)
            check(stepped, expected(a, wide[..., ::3], dtype), tol * 10)
    finally:
        testing.set_num_threads(saved)


# A float32 product with a narrow side (2 to 8 columns, or 2 to 16 rows
# against many columns) runs on kernels of its own; every element must
# still be the sum the wide tiles take. The long sides leave ragged tiles,
# the inner extents are one term, a slice and a term, and four slices.
NARROW_SIDES = list(range(2, 10)) + [12, 16]
NARROW_INNER = (1, 7, 255, 257, 1000)


def f32_bound(a, b):
    """The float32 error bound of a product summed in slices of at most 256
    terms, against |A| |B|."""
    k = a.shape[-1]
    return (min(k, 256) + -(-k // 256) + 1) * 2.0**-24 * (np.abs(a).astype(np.float64) @ np.abs(b).astype(np.float64))


@pytest.mark.parametrize("side", ["columns", "rows"])
@pytest.mark.parametrize("narrow", NARROW_SIDES)
def test_narrow_float32_products_are_the_wide_products_columns(core, testing, side, narrow):
    # Each narrow product against the same rows or columns of one 40 wider
    # (the wide tiles), with every flag pair, on 1, 2 and all threads, and
    # from operands read through views that step over elements: the same
    # bits; and within the float32 bound of a float64 reference.
    T = core.Tensor
    long_side = 301 if side == "columns" else 203
    saved = testing.get_num_threads()
    try:
        for k in NARROW_INNER:
            if side == "columns":
                a, b = rand((long_side, k), np.float32), rand((k, narrow + 40), np.float32)
                pick = (slice(None), slice(0, narrow))
                a_n, b_n = a, np.ascontiguousarray(b[:, :narrow])
            else:
                a, b = rand((narrow + 40, k), np.float32), rand((k, long_side), np.float32)
                pick = (slice(0, narrow), slice(None))
                a_n, b_n = np.ascontiguousarray(a[:narrow]), b
            want = a_n.astype(np.float64) @ b_n.astype(np.float64)
            bound = f32_bound(a_n, b_n)
            wide = np.asarray(T.dot(T(a), T(b), 0, 0))[pick]
            assert np.all(np.abs(wide - want) <= bound)
            for threads in sorted({1, 2, testing.get_num_threads()}):
                testing.set_num_threads(threads)
                for ta, tb in FLAGS:
                    got = np.asarray(product_of(core, a_n, b_n, ta, tb))
                    np.testing.assert_array_equal(got, wide, err_msg=f"k {k}, flags {ta}{tb}, {threads} threads")
                # views stepping over elements of both operands
                sa, sb = np.zeros((a_n.shape[0], 2 * k), np.float32), np.zeros((2 * k, b_n.shape[1] * 3), np.float32)
                sa[:, ::2], sb[::2, ::3] = a_n, b_n
                got = T.dot(T(sa).select([":", "::2"], False), T(sb).select(["::2", "::3"], False), 0, 0)
                np.testing.assert_array_equal(np.asarray(got), wide, err_msg=f"k {k}, views, {threads} threads")
    finally:
        testing.set_num_threads(saved)


@pytest.mark.parametrize("k,n", [(600, 4103), (70, 300), (1000, 129), (40, 5000)])
def test_float32_vector_times_row_major_matrix_is_a_row_of_the_wider_product(core, testing, k, n):
    # x^T @ B with B row-major (the vector's outputs next to each other in
    # B's rows, read along them in wide runs): bit for bit row 0 of the
    # product of nine rows starting with x (the tiles), on every thread
    # count; runs past 4096 outputs, ragged ends, several slices of K.
    T = core.Tensor
    rows, b = rand((9, k), np.float32), rand((k, n), np.float32)
    saved = testing.get_num_threads()
    try:
        for threads in thread_counts(testing):
            testing.set_num_threads(threads)
            wide = np.asarray(T.dot(T(rows), T(b), 0, 0))
            got = np.asarray(T.dot(T(rows[:1]), T(b), 0, 0))
            np.testing.assert_array_equal(got, wide[:1], err_msg=f"{threads} threads")
    finally:
        testing.set_num_threads(saved)
    np.testing.assert_allclose(got, rows[:1].astype(np.float64) @ b, rtol=1e-4, atol=1e-4 * np.sqrt(k))


# (batch, m, k): M not a multiple of the four rows taken at once, K of
# neither 8 nor 32 terms, K < 8, K = 1, K in the thousands, a batch; all but
# the last but one above the size threaded at eight threads.
ROW_VECTOR_SHAPES = [(0, 1003, 777), (0, 150001, 5), (0, 600001, 1), (0, 301, 3001), (3, 333, 700), (0, 37, 40)]


@pytest.mark.parametrize("batch,m,k", ROW_VECTOR_SHAPES)
def test_float32_matrix_rows_times_vector(core, testing, batch, m, k):
    # float32 A @ x with A's rows contiguous, and its mirror x^T @ A^T: each
    # output sums its row in an order fixed by K alone, so the result is the
    # same bit for bit on every thread count, with x stepped or reversed, A
    # a view whose rows lie further apart than K or run backwards, the
    # mirror, and a run of A's rows starting anywhere.
    T = core.Tensor
    lead = (batch,) if batch else ()
    sel = [":"] * len(lead)
    wide = rand(lead + (m, k + 5), np.float32)
    a = np.ascontiguousarray(wide[..., 2:k + 2])
    xs = rand(lead + (3 * k, 1), np.float32)
    x = np.ascontiguousarray(xs[..., ::3, :])
    dot = T.bmm if batch else T.dot
    forms = {
        "x stepped": (T(a), T(xs).select(sel + ["::3", ":"], False), 0, 0),
        "x reversed": (T(a), T(np.ascontiguousarray(x[..., ::-1, :])).select(sel + ["::-1", ":"], False), 0, 0),
        "rows apart": (T(wide).select(sel + [":", f"2:{k + 2}"], False), T(x), 0, 0),
        "rows backwards": (T(np.ascontiguousarray(a[..., ::-1, :])).select(sel + ["::-1", ":"], False), T(x), 0, 0),
        "mirror": (T(np.ascontiguousarray(np.swapaxes(x, -1, -2))), T(a), 0, 1),
    }
    start = m // 2 + 1  # rows from an odd place to the end
    saved = testing.get_num_threads()
    try:
        first = None
        for threads in thread_counts(testing):
            testing.set_num_threads(threads)
            got = np.asarray(dot(T(a), T(x), 0, 0)).copy()
            if first is None:
                first = got
                want = np.matmul(a.astype(np.float64), x.astype(np.float64))
                np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.sqrt(k))
            np.testing.assert_array_equal(got, first, err_msg=f"{threads} threads against 1")
            for name, (p, q, ta, tb) in forms.items():
                form = np.asarray(dot(p, q, ta, tb))
                np.testing.assert_array_equal(np.swapaxes(form, -1, -2) if name == "mirror" else form, first,
                                              err_msg=f"{name}, {threads} threads")
            part = dot(T(a).select(sel + [f"{start}:", ":"], False), T(x), 0, 0)
            np.testing.assert_array_equal(np.asarray(part), first[..., start:, :])
    finally:
        testing.set_num_threads(saved)


def _shared_operand_grads(core, narrow, inner, wide_by, shared):
    """The gradient of a weight (or an input) that meets two float32
    products, the second added into the first's sum (matmul_add_out), for
    a narrow side widened by `wide_by`: y = x1 @ w + x2 @ w with w of
    narrow + wide_by columns ("weight"), or rows ("rows": its gradient
    has few rows), or y = x @ w1 + x @ w2 with x of narrow + wide_by
    columns ("input")."""
    ag = core.korvi.autograd
    rng = np.random.default_rng(narrow * 1000 + inner)
    width = narrow + wide_by
    if shared == "rows":
        x1, x2 = (np.ascontiguousarray(rng.standard_normal((inner, 8 + 40)).astype(np.float32)[:, :width])
                  for _ in range(2))
        w = rng.standard_normal((8 + 40, 300)).astype(np.float32)[:width]
        g = rng.standard_normal((inner, 300)).astype(np.float32)
        leaf = core.Tensor(np.ascontiguousarray(w))
        leaf.requires_grad = True
        y = ag.matmul(core.Tensor(x1), leaf) + ag.matmul(core.Tensor(x2), leaf)
        parts = (x1, x2)
    elif shared == "weight":
        x1, x2 = (rng.standard_normal((inner, 150)).astype(np.float32) for _ in range(2))
        w = rng.standard_normal((150, 8 + 40)).astype(np.float32)[:, :width]
        g = rng.standard_normal((inner, 8 + 40)).astype(np.float32)[:, :width]
        leaf = core.Tensor(np.ascontiguousarray(w))
        leaf.requires_grad = True
        y = ag.matmul(core.Tensor(x1), leaf) + ag.matmul(core.Tensor(x2), leaf)
        parts = (x1, x2)
    else:
        w1, w2 = (rng.standard_normal((8 + 40, inner)).astype(np.float32)[:width] for _ in range(2))
        x = np.ascontiguousarray(rng.standard_normal((150, 8 + 40)).astype(np.float32)[:, :width])
        g = rng.standard_normal((150, inner)).astype(np.float32)
        leaf = core.Tensor(x)
        leaf.requires_grad = True
        y = ag.matmul(leaf, core.Tensor(np.ascontiguousarray(w1))) + ag.matmul(leaf, core.Tensor(np.ascontiguousarray(w2)))
        parts = (w1, w2)
    core.korvi.autograd.backward([y], [core.Tensor(np.ascontiguousarray(g))], False, False, [])
    return np.asarray(leaf.grad()), parts, g


@pytest.mark.parametrize("shared", ["weight", "rows", "input"])
@pytest.mark.parametrize("narrow", [2, 3, 5, 7, 8])
@pytest.mark.parametrize("inner", [200, 600])
def test_narrow_float32_products_adding_into_a_sum(core, shared, narrow, inner):
    # A weight with few columns (its gradient x^T g: few columns, A stored
    # transposed) or few rows (x^T g: few rows against many columns), or an
    # input with few columns (g w^T: B stored transposed), each reached
    # through two products
    # whose gradients add into one sum: the narrow sums are the columns of
    # the wide ones, bit for bit, and with one slice of terms the sum is the
    # two products added in float32.
    T = core.Tensor
    got, parts, g = _shared_operand_grads(core, narrow, inner, 0, shared)
    wide, _, _ = _shared_operand_grads(core, narrow, inner, 40, shared)
    np.testing.assert_array_equal(got, wide[:narrow] if shared == "rows" else wide[:, :narrow])
    if shared != "input":
        prods = [np.asarray(T.dot(T(x), T(np.ascontiguousarray(g)), 1, 0)) for x in parts]
        want = sum(x.astype(np.float64).T @ g.astype(np.float64) for x in parts)
        bound = sum(f32_bound(x.T, g) for x in parts)
    else:
        prods = [np.asarray(T.dot(T(np.ascontiguousarray(g)), T(np.ascontiguousarray(w)), 0, 1)) for w in parts]
        want = sum(g.astype(np.float64) @ w.astype(np.float64).T for w in parts)
        bound = sum(f32_bound(g, w.T) for w in parts)
    assert np.all(np.abs(got - want) <= bound + 2.0**-24 * np.abs(want))
    if inner <= 256:
        np.testing.assert_array_equal(got, prods[0] + prods[1])


@pytest.mark.parametrize("dtype,code,tol", DTYPES[:4])
def test_bmm_grad_and_strided_operands(core, dtype, code, tol):
    T = core.Tensor
    a, b = rand((2, 3, 4), dtype), rand((2, 5, 4), dtype)
    check(T.bmm_grad(T(a), T(b)), expected(a, np.swapaxes(b, -1, -2), dtype), tol)
    c = rand((2, 3, 5), dtype)
    check(T.bmm_grad(T(a), T(c), False), expected(np.swapaxes(a, -1, -2), c, dtype), tol)
    # Operands that are views with any strides: a transposed and a stepped one.
    big = rand((2, 8, 9), dtype)
    view = T(big).select([":", "::2", "1::2"], False)  # (2, 4, 4), not contiguous
    check(T.bmm(view, T(a[:, :, :4].copy()), 0, 1), expected(big[:, ::2, 1::2], np.swapaxes(a[:, :, :4], -1, -2), dtype), tol)


def test_bfloat16_accumulates_in_float32(core):
    T = core.Tensor
    a, b = rand((2, 7, 33), np.float32), rand((2, 33, 5), np.float32)
    A, B = T(a).astype(10), T(b).astype(10)
    a16, b16 = np.asarray(A.astype(6)), np.asarray(B.astype(6))
    got = np.asarray(T.bmm(A, B).astype(6))
    np.testing.assert_allclose(got, a16 @ b16, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize(
    "shape_a,shape_b,ta,tb,result",
    [
        ([2, 3, 4, 5], [2, 3, 5, 6], 0, 0, [2, 3, 4, 6]),
        ([2, 3, 5, 4], [2, 3, 6, 5], 1, 1, [2, 3, 4, 6]),
        ([2, 3, 4, 5], [2, 3, 6, 5], 0, 1, [2, 3, 4, 6]),
        ([2, 3, 0, 5], [2, 3, 5, 6], 0, 0, [2, 3, 0, 6]),
    ],
)
def test_matmul_shapes(core, shape_a, shape_b, ta, tb, result):
    T = core.Tensor
    out = T.matmul(T(np.ones(shape_a, np.float32)), T(np.ones(shape_b, np.float32)), ta, tb)
    assert out.shape == result
    assert np.all(np.asarray(out) == (shape_a[3] if not ta else shape_a[2]))


@pytest.mark.parametrize("dtype", ["bfloat16", np.float32, np.float64, np.complex64, np.complex128])
@pytest.mark.parametrize("bad", [np.inf, np.nan])
@pytest.mark.parametrize("m,k,n", [(1, 2, 1), (37, 300, 45), (1, 300, 45), (37, 300, 1), (37, 300, 8), (6, 300, 45)])
def test_zero_times_inf_or_nan_reaches_the_sum(core, dtype, bad, m, k, n):
    # A zero entry of A meets a non-finite entry of B: the product is NaN
    # in that column, as in numpy and torch, on every kernel and flag.
    T = core.Tensor
    npd = np.float32 if dtype == "bfloat16" else dtype
    a = np.zeros((m, k), npd)
    a[:, 1:] = np.round(rand((m, k - 1), npd) * 4) / 4  # exact in bfloat16 too
    a[:, 0] = 0
    b = np.round(rand((k, n), npd) * 4) / 4
    b[0, n // 2] = bad
    with np.errstate(invalid="ignore"):
        want = a.astype(np.complex128 if np.iscomplexobj(a) else np.float64) @ b
    assert np.isnan(want[:, n // 2]).all()
    for ta, tb in FLAGS:
        A, B = T(stored(a, ta)), T(stored(b, tb))
        if dtype == "bfloat16":
            A, B = A.astype(10), B.astype(10)
        got = T.dot(A, B, ta, tb)
        got = np.asarray(got.astype(6) if dtype == "bfloat16" else got)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_dense_zero_times_stored_inf_or_nan(core, testing, dtype, bad):
    T = core.Tensor
    a = np.zeros((2, 3, 4), dtype)
    b = np.zeros((2, 4, 5), dtype)
    b[:, 1, 2], b[:, 3, 0] = bad, 1
    for ta, tb in FLAGS:
        got = np.asarray(T.dense_sparse_bmm(T(stored(a, ta)), csr(testing, T(stored(b, tb))), ta, tb))
        assert np.isnan(got[:, :, 2]).all()
        np.testing.assert_array_equal(np.delete(got, 2, axis=2), 0)


NONFINITE = [np.inf, -np.inf, np.nan, complex(np.inf, np.inf), complex(0, -np.inf), complex(np.nan, 1),
             complex(-np.inf, 2), 0, -0.0, complex(-0.0, -0.0), 1.5, complex(2, -3), 1e308, complex(1e308, 1e308)]


def same_values(got, want):
    """Equal element for element: each of the real and imaginary parts the
    same number, infinity (with its sign) or NaN, zeros with their sign."""
    got = np.asarray(got)
    assert got.shape == want.shape and got.dtype == want.dtype
    for g, w in ((got.real, want.real), (got.imag, want.imag)):
        np.testing.assert_array_equal(g, w)
        np.testing.assert_array_equal(np.signbit(g) & ~np.isnan(g), np.signbit(w) & ~np.isnan(w))


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64, np.float64, np.float32])
@pytest.mark.parametrize("batch,m,n", [(0, 14, 14), (0, 300, 1000), (3, 50, 40)])
def test_inner_dimension_one_gives_numpy_values(core, dtype, batch, m, n):
    # An outer product: infinities, NaN, signed zeros and overflowing
    # products, each element exactly numpy's (an infinite operand times a
    # finite one stays infinite, where a complex BLAS call's scaling by
    # 1 + 0i made it NaN), on the calling thread and on the pool, through
    # every flag pair and a view with steps.
    T = core.Tensor
    vals = np.array([v for v in NONFINITE if np.iscomplexobj(np.zeros(1, dtype)) or np.imag(v) == 0],
                    np.complex128)
    shape = (batch,) if batch else ()

    def draw(count):
        x = rand(shape + (count,), dtype)
        spots = x.reshape(-1)[::3][: len(vals)]  # a view: every third entry
        with np.errstate(over="ignore"):  # 1e308 is infinite in single precision
            spots[...] = (vals if np.iscomplexobj(x) else vals.real)[: spots.size]
        return x
    a, b = draw(m)[..., :, None], draw(n)[..., None, :]
    with np.errstate(all="ignore"):
        want = a @ b
    for ta, tb in FLAGS:
        A, B = T(stored(a, ta)), T(stored(b, tb))
        same_values(T.dot(A, B, ta, tb) if not batch else T.bmm(A, B, ta, tb), want)
    wide = np.repeat(b, 2, axis=-1)
    stepped = T(wide).select([":"] * (wide.ndim - 1) + ["::2"], False)
    with np.errstate(all="ignore"):
        same_values(T.dot(T(a), stepped, 0, 0) if not batch else T.bmm(T(a), stepped, 0, 0), want)


def test_inner_dimension_zero_gives_zeros(core):
    T = core.Tensor
    out = T.bmm(T(np.ones((2, 3, 0))), T(np.ones((2, 0, 4))))
    assert np.array_equal(np.asarray(out), np.zeros((2, 3, 4)))


F32 = np.float32
CHECKS = [
    # (product, args, error type, message): the first failing check wins.
    ("bmm", ([2, 3, 4], [5, 4, 6]), RuntimeError, "Tensors should have same first two dim size "),
    ("bmm", ([2, 3], [2, 3, 4]), RuntimeError, "Only 3D tensors"),
    ("bmm", ([2, 3, 4], [2, 4, 6], 2, 0), RuntimeError, "ta ,tb should be [0,0],[0,1],[1,0],[1,1]"),
    ("bmm", ([2, 3, 4], [5, 4, 6], 2, 0), RuntimeError, "Tensors should have same first two dim size "),
    ("bmm", ([2, 3], [5, 4, 6], 2, 0), RuntimeError, "Only 3D tensors"),
    ("matmul", ([2, 3, 4], [2, 3, 4], 5, 5), RuntimeError, "Only 4D tensors"),
    ("bmm", ([2, 3, 4], [2, 3, 4], 0, 0), ValueError, "inner dimensions differ"),
    ("bmm", ([2, 3, 4], [2, 5, 6]), ValueError, "inner dimensions differ"),
    ("bmm_grad", ([2, 3, 4], [2, 5, 6]), ValueError, "inner dimensions differ"),
    ("bmm_grad", ([2, 3, 4], [3, 5, 4]), RuntimeError, "Tensors should have same first two dim size "),
    ("matmul", ([2, 3, 4, 5], [2, 3, 5]), RuntimeError, "Only 4D tensors"),
    ("matmul", ([2, 3, 4, 5], [2, 4, 5, 6]), RuntimeError, "Tensors should have same first two dim size "),
    ("matmul", ([2, 3, 4, 5], [2, 3, 5, 6], 2, 0), RuntimeError, " ta,tb should be [0,0],[0,1],[1,0],[1,1]"),
    ("matmul", ([2, 3, 4, 5], [2, 3, 4, 6], 0, 0), ValueError, "inner dimensions differ"),
    ("dot", ([3, 4], [4, 5], 0, -1), RuntimeError, " ta ,tb should be [0,0],[0,1],[1,0],[1,1]"),
    ("dot", ([3, 4], [5, 4], 0, 0), ValueError, "inner dimensions differ"),
    ("dot", ([4], [4, 5]), ValueError, "dot needs 2-D operands"),
    ("dot", ([2, 3, 4], [2, 4, 5]), ValueError, "dot needs 2-D operands"),
    ("dense_sparse_bmm", ([2, 3], [2, 3]), RuntimeError, "Only 3D tensors"),
]


@pytest.mark.parametrize("name,args,error,message", CHECKS)
def test_check_messages(core, name, args, error, message):
    T = core.Tensor
    shapes, flags = args[:2], args[2:]
    ops = [T(np.ones(s, F32)) for s in shapes]
    with pytest.raises(error) as info:
        getattr(T, name)(*ops, *flags)
    assert message in str(info.value)
    if error is RuntimeError:
        assert str(info.value) == message


def test_dtype_checked_before_flags(core):
    T = core.Tensor
    a, b = T(np.ones((2, 2), np.float32)), T(np.ones((2, 2), np.float64))
    for call in (lambda: T.dot(a, b, 5, 5), lambda: T.matrix_multiplication_ds(a, b, 0, 0)):
        with pytest.raises(RuntimeError, match="^Not same data type for tensor's dot product.$"):
            call()
    with pytest.raises(ValueError, match="different dtypes"):  # bmm has no dtype message of its own
        T.bmm(T(np.ones((1, 2, 2), np.float32)), T(np.ones((1, 2, 2), np.float64)))


def test_device_checked_first(core, testing):
    T = core.Tensor
    testing.set_simulated_gpu_count(1)
    try:
        cpu = T(np.ones((2, 3, 4), np.float32))
        gpu = T(np.ones((7,), np.float32)).GPU(1000)  # wrong rank too: the device check comes first
        for name in ("bmm", "bmm_grad", "matmul", "dense_sparse_bmm"):
            with pytest.raises(RuntimeError, match="^Tensors in different devices$"):
                getattr(T, name)(cpu, gpu)
        # Products on a GPU keep their operands' device.
        g4 = T(np.ones((1, 1, 2, 3), np.float64)).GPU(1000)
        out = T.matmul(g4, g4, 0, 1)
        assert out.device == 1000 and out.dtype == 7
        assert np.array_equal(np.asarray(out.CPU()), np.full((1, 1, 2, 2), 3.0))
    finally:
        testing.set_simulated_gpu_count(0)


def test_none_operands_refused(core):
    T = core.Tensor
    a = T(np.ones((1, 2, 2), np.float32))
    for name in ("matrix_multiplication_ds", "dot", "dense_sparse_bmm", "bmm_grad", "bmm", "matmul"):
        with pytest.raises(TypeError):
            getattr(T, name)(a, None)


def csr(testing, dense):
    return testing.dense_to_csr(dense)


@pytest.mark.parametrize("dtype,code,tol", [DTYPES[0], DTYPES[3], DTYPES[7]])
@pytest.mark.parametrize("ta,tb", FLAGS)
def test_dense_sparse_products(core, testing, dtype, code, tol, ta, tb):
    T = core.Tensor
    a = rand((2, 3, 5), dtype)
    b = rand((2, 5, 4), dtype) * (RNG.random((2, 5, 4)) < 0.4)
    b = b.astype(dtype)
    B = csr(testing, T(stored(b, tb)))
    assert B.is_csr() == 1
    check(T.dense_sparse_bmm(T(stored(a, ta)), B, ta, tb), expected(a, b, dtype), tol)
    B2 = csr(testing, T(stored(b[1], tb)))
    check(T.matrix_multiplication_ds(T(stored(a[1], ta)), B2, ta, tb), expected(a[1], b[1], dtype), tol)


def test_dense_sparse_checks(core, testing):
    T = core.Tensor
    batch = csr(testing, T(np.ones((3, 4, 4), np.float32)))
    with pytest.raises(RuntimeError, match="^Tensors should have same first two dim size $"):
        T.dense_sparse_bmm(T(np.ones((2, 4, 4), np.float32)), batch, 7, 7)
    a = T(np.ones((3, 4), np.float32))
    B = csr(testing, T(np.eye(5, dtype=np.float32)))
    with pytest.raises(ValueError, match="inner dimensions differ"):
        T.matrix_multiplication_ds(a, B)
    with pytest.raises(ValueError, match="flags must be 0 or 1"):
        T.matrix_multiplication_ds(T(np.ones((3, 5), np.float32)), B, 0, 3)
    with pytest.raises(ValueError, match="needs a CSR tensor"):
        T.matrix_multiplication_ds(a, T(np.ones((4, 4), np.float32)))


def test_csr_members_outlive_the_tensor(core, testing):
    T = core.Tensor
    dense = np.array([[0, 2, 0], [1, 0, 3]], np.float64)
    B = csr(testing, T(dense))
    members = B.csr_members()
    assert members[0] is B.csr_members()[0]  # the same objects each time
    del B
    crow, col, vals = (np.asarray(m) for m in members)
    assert crow.tolist() == [0, 1, 3] and col.tolist() == [1, 0, 2] and vals.tolist() == [2, 1, 3]


def test_against_torch(core):
    torch = pytest.importorskip("torch")
    T = core.Tensor
    a, b = rand((4, 6, 7), np.float32), rand((4, 5, 7), np.float32)
    got = np.asarray(T.bmm(T(a), T(b), 0, 1))
    want = torch.bmm(torch.from_numpy(a), torch.from_numpy(b).transpose(1, 2)).numpy()
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
