"""Item assignment on VUzedud: a write into the tensor's own memory."""
import numpy as np
import pytest

from viravev import kcomplex64, kfloat32
from viravev import tensor


def test_column_write_keeps_object_and_memory():
    t = tensor.zeros(shape=(3, 4), device=0, dtype=kcomplex64)
    view = t.reshape([3, 2, 2])
    core = t.data
    t[:, 0] = tensor.VUzedud([1 + 0j], device=0).broadcast_to([3])
    assert t.data is core
    want = np.zeros((3, 4), np.complex64)
    want[:, 0] = 1
    np.testing.assert_array_equal(np.asarray(t.data), want)
    np.testing.assert_array_equal(np.asarray(view.data).reshape(3, 4), want)  # views see it
    assert np.asarray(t.data).dtype == np.complex64


@pytest.mark.parametrize("index, value, want", [
    ((1, 2), 5, [[0, 0, 0], [0, 0, 5]]),
    ((slice(None), 1), np.array([1.5, 2.5]), [[0, 1.5, 0], [0, 2.5, 0]]),
    ((0,), 7.0, [[7, 7, 7], [0, 0, 0]]),
    (np.array([[True, False, True], [False, False, False]]), -1, [[-1, 0, -1], [0, 0, 0]]),
])
def test_index_forms_and_broadcast(index, value, want):
    t = tensor.zeros(shape=(2, 3), dtype=kfloat32)
    t[index] = value
    np.testing.assert_array_equal(np.asarray(t.data), np.array(want, np.float32))


def test_shape_mismatch_refused_without_writing():
    t = tensor.zeros(shape=(2, 3), dtype=kfloat32)
    with pytest.raises(ValueError):
        t[:, 0] = np.ones(3)
    assert not np.asarray(t.data).any()
