"""The buffer protocol of Tensor: zero-copy numpy views, their formats and
strides, the refusals and their cause chain, and the lifetime of the memory."""
import ctypes
import gc
import warnings

import numpy as np
import pytest

FORMATS = [  # numpy type, buffer format, item size
    (np.bool_, "?", 1), (np.uint8, "B", 1), (np.int8, "b", 1), (np.int16, "h", 2),
    (np.int32, "i", 4), (np.int64, "q", 8), (np.float32, "f", 4), (np.float64, "d", 8),
    (np.complex64, "Zf", 8), (np.complex128, "Zd", 16),
]


@pytest.mark.parametrize("dtype,fmt,size", FORMATS, ids=[f[1] for f in FORMATS])
def test_format_shape_strides(core, dtype, fmt, size):
    t = core.Tensor(np.ones((2, 3), dtype))
    m = memoryview(t)
    assert (m.format, m.itemsize, m.shape, m.strides) == (fmt, size, (2, 3), (3 * size, size))
    assert (m.nbytes, m.readonly, m.obj) == (6 * size, False, t)
    a = np.asarray(t)
    assert a.dtype == dtype and a.shape == (2, 3)


def test_zero_copy_both_ways(core):
    t = core.Tensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    a, b = np.asarray(t), np.asarray(t)
    assert np.shares_memory(a, b)
    a[1, 2] = -1
    assert b[1, 2] == -1 and np.asarray(t)[1, 2] == -1
    m = memoryview(t)
    m[0, 0] = 7.5
    assert a[0, 0] == 7.5


def test_transposed_views_export_their_strides(core, testing):
    # A column-major input keeps its layout: element strides (1, 2) for (2, 3).
    t = core.Tensor(np.arange(6.0).reshape(3, 2).T)
    assert t.stride == [1, 2]
    a = np.asarray(t)
    assert a.strides == (8, 16)
    np.testing.assert_array_equal(a, np.arange(6.0).reshape(3, 2).T)
    # A transposed view made by the core shares the storage of its base.
    base = core.Tensor(np.arange(12, dtype=np.int32).reshape(3, 4))
    view = testing.as_strided(base, [4, 3], [1, 4], 0)
    v = np.asarray(view)
    assert v.strides == (4, 16)
    np.testing.assert_array_equal(v, np.arange(12).reshape(3, 4).T)
    v[3, 0] = 100
    assert np.asarray(base)[0, 3] == 100
    # An offset view starts at its own first element.
    tail = testing.as_strided(base, [2, 2], [4, 1], 6)
    np.testing.assert_array_equal(np.asarray(tail), [[6, 7], [10, 11]])


def test_zero_dim_and_empty(core):
    t = core.Tensor(np.array(5, np.int64))
    a = np.asarray(t)
    assert (a.shape, a.dtype, int(a)) == ((), np.int64, 5)
    assert memoryview(t).nbytes == 8
    e = np.asarray(core.Tensor(np.zeros((0, 3), np.float32)))
    assert e.shape == (0, 3)


def test_undefined_tensor_gives_empty_float32(core):
    with pytest.warns(UserWarning, match="Created an empty numpy.ndarray from not defined Tensor."):
        a = np.asarray(core.Tensor())
    assert (a.shape, a.dtype) == ((0,), np.float32)


def failing_tensors(core, testing):
    plain = core.Tensor(np.zeros((2, 2), np.float32))
    testing.set_simulated_gpu_count(1)
    try:
        gpu = core.Tensor(np.zeros(2, np.float32), 1000)
        gpu_bf16 = core.Tensor(np.zeros(2, np.float32), 1000, 10)
    finally:
        testing.set_simulated_gpu_count(0)
    return {
        "bfloat16": (core.Tensor(np.zeros(2, np.float32), 0, 10), RuntimeError,
                     "Not valid dtype for VUzedud to convert to numpy.array."),
        "gpu": (gpu, ValueError, "old tensor is on 1000 , toCPU() first."),
        "gpu-bfloat16": (gpu_bf16, ValueError, "old tensor is on 1000 , toCPU() first."),
        "csr": (testing.csr_view(plain, []), RuntimeError, "Not dense VUzedud,can not convert to numpy."),
        "never-constructed": (core.Tensor.__new__(core.Tensor), RuntimeError, None),
    }


@pytest.mark.parametrize("case", ["bfloat16", "gpu", "gpu-bfloat16", "csr", "never-constructed"])
def test_refusals_and_cause_chain(core, testing, case):
    t, cause_type, text = failing_tensors(core, testing)[case]
    with pytest.raises(BufferError, match="^Error getting buffer$") as e:
        memoryview(t)
    assert type(e.value.__cause__) is cause_type
    assert e.value.__context__ is e.value.__cause__
    if text is not None:
        assert str(e.value.__cause__) == text


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


GET_BUFFER = ctypes.pythonapi.PyObject_GetBuffer
GET_BUFFER.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
RELEASE = ctypes.pythonapi.PyBuffer_Release
RELEASE.argtypes = [ctypes.POINTER(PyBuffer)]

SIMPLE, WRITABLE, ND, STRIDES = 0, 0x1, 0x8, 0x18
C_CONTIG, F_CONTIG, ANY_CONTIG = 0x38, 0x58, 0x98


def request(t, flags):
    """What a consumer asking with these flags gets: (ndim, shape, strides)."""
    view = PyBuffer()
    GET_BUFFER(t, ctypes.byref(view), flags)  # ctypes raises the pending error
    try:
        shape = tuple(view.shape[i] for i in range(view.ndim)) if view.shape else None
        strides = tuple(view.strides[i] for i in range(view.ndim)) if view.strides else None
        return view.ndim, shape, strides
    finally:
        RELEASE(ctypes.byref(view))


# layout -> flags -> (ndim, shape, strides) or BufferError
CONTIGUITY = [
    ("row-major", SIMPLE, (1, None, None)),
    ("row-major", WRITABLE, (1, None, None)),
    ("row-major", ND, (2, (2, 3), None)),
    ("row-major", STRIDES, (2, (2, 3), (12, 4))),
    ("row-major", C_CONTIG, (2, (2, 3), (12, 4))),
    ("row-major", F_CONTIG, BufferError),
    ("row-major", ANY_CONTIG, (2, (2, 3), (12, 4))),
    ("column-major", SIMPLE, BufferError),
    ("column-major", ND, BufferError),
    ("column-major", STRIDES, (2, (2, 3), (4, 8))),
    ("column-major", C_CONTIG, BufferError),
    ("column-major", F_CONTIG, (2, (2, 3), (4, 8))),
    ("column-major", ANY_CONTIG, (2, (2, 3), (4, 8))),
    ("gapped", STRIDES, (2, (2, 2), (24, 4))),
    ("gapped", ANY_CONTIG, BufferError),
    ("gapped", SIMPLE, BufferError),
]


@pytest.mark.parametrize("layout,flags,want", CONTIGUITY)
def test_contiguity_requests(core, testing, layout, flags, want):
    base = core.Tensor(np.arange(12, dtype=np.float32).reshape(2, 6))
    t = {
        "row-major": testing.as_strided(base, [2, 3], [3, 1], 0),
        "column-major": testing.as_strided(base, [2, 3], [1, 2], 0),
        "gapped": testing.as_strided(base, [2, 2], [6, 1], 0),
    }[layout]
    if want is BufferError:
        with pytest.raises(BufferError, match="contiguous"):
            request(t, flags)
    else:
        assert request(t, flags) == want


def test_view_keeps_storage_alive(core, testing):
    t, probe = testing.tracked_tensor(5)
    a = np.asarray(t)
    testing.replace_storage(t)  # an in-place op that reallocates
    gc.collect()
    assert not probe.released
    np.testing.assert_array_equal(a, np.arange(5, dtype=np.float32))
    a[0] = 42  # still the old memory, which is still ours
    assert np.asarray(t)[0] == 0
    del a
    gc.collect()
    assert probe.released


def test_storage_released_without_views(core, testing):
    t, probe = testing.tracked_tensor(3)
    testing.replace_storage(t)
    assert probe.released
    m = memoryview(t)
    del t
    gc.collect()
    assert m.tolist() == [0.0, 1.0, 2.0]  # the view keeps the tensor's storage


def test_view_outlives_tensor_object(core):
    t = core.Tensor(np.arange(4, dtype=np.int16))
    a = np.asarray(t)
    del t
    gc.collect()
    np.testing.assert_array_equal(a, np.arange(4))
