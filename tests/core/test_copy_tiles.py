"""Copies and conversions of transposed and permuted views (the tiled copy
path), checked against numpy across dtypes, ranks, strides and tile edges."""
import numpy as np
import pytest

DTYPES = ["bool", "int8", "int16", "int32", "int64", "float32", "float64", "complex64", "complex128"]

# name: (base size, view shape, view strides in elements, offset)
VIEWS = {
    # transposes whose sides are no multiple of the tiles (64 and 32) nor of 8
    "transpose odd edges": (67 * 131, (67, 131), (1, 67), 0),
    "transpose many tiles": (300 * 517, (300, 517), (1, 300), 0),
    "transpose 8 rows": (8 * 100, (8, 100), (1, 8), 0),
    "transpose 7 rows": (7 * 100, (7, 100), (1, 7), 0),
    "transpose 9 cols": (70 * 9, (70, 9), (1, 70), 0),
    "rows read backwards": (70 * 90, (70, 90), (1, -70), 89 * 70),
    "columns read backwards": (70 * 90, (70, 90), (-1, 70), 69),
    "both backwards": (70 * 90, (70, 90), (-1, -70), 70 * 90 - 1),
    "every second row": (2 * 70 * 90, (70, 90), (2, 140), 1),
    "broadcast rows": (90, (70, 90), (0, 1), 0),
    "broadcast columns": (70, (70, 90), (1, 0), 0),
    "broadcast under transpose": (90, (70, 3, 90), (0, 0, 1), 0),
    "batched transpose": (3 * 50 * 40, (3, 40, 50), (2000, 1, 40), 0),
    "heads merged (B,H,N,D)->(B,N,H,D)": (2 * 3 * 20 * 16, (2, 20, 3, 16), (960, 16, 320, 1), 0),
    "inner transpose of 4-D": (2 * 3 * 20 * 16, (2, 3, 16, 20), (960, 320, 1, 16), 0),
    "rank 1 backwards": (50, (50,), (-1,), 49),
}


def source(core, testing, dtype, view):
    """(tensor view, the same view in numpy) over distinct values."""
    size, shape, strides, offset = view
    base = np.arange(1, size + 1) % 251
    base = (base - 100).astype(dtype) if dtype != "bool" else base % 3 == 0
    if np.dtype(dtype).kind == "c":
        base = base + 1j * base[::-1]
    t = testing.as_strided(core.Tensor(base), list(shape), list(strides), offset)
    item = base.itemsize
    ref = np.lib.stride_tricks.as_strided(base[offset:], shape, [s * item for s in strides])
    return t, ref


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("view", list(VIEWS), ids=list(VIEWS))
def test_copies_of_views_match_numpy(core, testing, dtype, view):
    t, ref = source(core, testing, dtype, VIEWS[view])
    expected = np.ascontiguousarray(ref)
    for made in (t.contiguous(), t.clone()):
        assert made.is_contiguous()
        np.testing.assert_array_equal(np.asarray(made), expected)
    dst = core.Tensor(np.zeros(ref.shape, dtype=ref.dtype))
    dst.copy_(t)
    np.testing.assert_array_equal(np.asarray(dst), expected)


@pytest.mark.parametrize("src_dtype, dst_dtype", [
    ("float32", "float64"), ("float64", "float32"), ("int32", "float64"), ("float64", "int64"),
    ("int8", "float32"), ("complex128", "complex64"), ("float32", "bool"), ("int64", "int16"),
])
@pytest.mark.parametrize("view", ["transpose odd edges", "transpose many tiles", "rows read backwards",
                                  "batched transpose", "heads merged (B,H,N,D)->(B,N,H,D)", "broadcast columns"])
def test_conversions_of_views_match_numpy(core, src_dtype, dst_dtype, view, testing):
    t, ref = source(core, testing, src_dtype, VIEWS[view])
    code = core.Tensor(np.zeros(1, dtype=dst_dtype)).dtype
    np.testing.assert_array_equal(np.asarray(t.astype(code)), ref.astype(dst_dtype))
    dst = core.Tensor(np.zeros(ref.shape, dtype=dst_dtype))
    dst.copy_(t)
    np.testing.assert_array_equal(np.asarray(dst), ref.astype(dst_dtype))


@pytest.mark.parametrize("dtype", ["int16", "float32", "float64", "complex128"])
@pytest.mark.parametrize("shape", [(67, 131), (40, 9), (300, 517)])
def test_copy_into_transposed_destination(core, testing, dtype, shape):
    rows, cols = shape
    src = (np.arange(rows * cols) % 1009).astype(dtype).reshape(shape)
    store = core.Tensor(np.zeros(rows * cols, dtype=dtype))
    dst = testing.as_strided(store, [rows, cols], [1, rows], 0)  # column-major
    dst.copy_(core.Tensor(src))
    np.testing.assert_array_equal(np.asarray(dst), src)
    np.testing.assert_array_equal(np.asarray(store).reshape(cols, rows), src.T)
    # the same, converting on the way
    wide = core.Tensor(np.zeros(rows * cols, dtype="complex128"))
    testing.as_strided(wide, [rows, cols], [1, rows], 0).copy_(core.Tensor(src))
    np.testing.assert_array_equal(np.asarray(wide).reshape(cols, rows), src.T.astype("complex128"))


@pytest.mark.parametrize("dtype, n", [("float32", 1450), ("float64", 1030)])
def test_transposes_larger_than_the_caches(core, dtype, n):
    # outputs of several megabytes take the streamed stores
    x = np.random.default_rng(0).standard_normal((n, n)).astype(dtype)
    t = core.Tensor(x).transpose([1, 0])
    np.testing.assert_array_equal(np.asarray(t.contiguous()), x.T)
    dst = core.Tensor(np.zeros((n, n), dtype=dtype))
    dst.copy_(t)
    np.testing.assert_array_equal(np.asarray(dst), x.T)
