"""Metadata properties and queries of Tensor, getShape, and the CSR members."""
import gc

import numpy as np
import pytest

# array -> (device, ndim, size, shape, stride, dtype, is_contiguous)
CASES = {
    "0d": (np.array(2.5), (0, 0, 1, [], [], 7, True)),
    "empty": (np.zeros((0, 3), np.int16), (0, 2, 0, [0, 3], [3, 1], 3, True)),
    "row-major": (np.zeros((2, 3, 4), np.uint8), (0, 3, 24, [2, 3, 4], [12, 4, 1], 1, True)),
    "column-major": (np.zeros((3, 4), np.complex64, order="F"), (0, 2, 12, [3, 4], [1, 3], 8, False)),
}


@pytest.mark.parametrize("case", CASES)
def test_properties(core, case):
    a, want = CASES[case]
    t = core.Tensor(a)
    got = (t.device, t.ndim, t.size, t.shape, t.stride, t.dtype, t.is_contiguous())
    assert got == want
    assert (t.Layout(), t.is_dense(), t.is_csr(), t.is_shared(), t.csr_members()) == (0, 1, 0, False, [])
    assert type(t.is_dense()) is int and type(t.is_csr()) is int
    assert t.getShape() == want[3]


def test_undefined_tensor(core):
    t = core.Tensor()
    assert (t.device, t.ndim, t.size, t.shape, t.stride, t.dtype) == (0, 0, 0, [], [], 6)
    assert (t.get_use_counts(), t.is_shared(), t.csr_members(), t.getShape()) == (0, False, [], [])
    for query in (t.Layout, t.is_dense, t.is_csr, t.is_contiguous, t.contiguous):
        with pytest.raises(RuntimeError, match="undefined"):
            query()


def test_results_are_fresh_objects(core):
    t = core.Tensor(np.zeros((2, 3)))
    shape = t.shape
    shape.append(9)
    assert t.shape == [2, 3]
    d1, d2 = t.dtype, t.dtype
    assert d1 == d2 and d1 is not d2 and type(d1) is core.VUzedudDtype


def test_contiguous(core):
    a = np.arange(12.0).reshape(3, 4).T
    t = core.Tensor(a)
    c = t.contiguous()
    assert c is not t and c.stride == [3, 1] and c.is_contiguous()
    np.testing.assert_array_equal(np.asarray(c), a)
    assert not np.shares_memory(np.asarray(c), np.asarray(t))
    assert c.contiguous() is c


def test_use_counts(core, testing):
    t = core.Tensor(np.zeros(3))
    assert t.get_use_counts() == 1
    view = testing.as_strided(t, [3], [1], 0)  # a view has a record of its own
    assert (t.get_use_counts(), view.get_use_counts()) == (1, 1)


@pytest.mark.parametrize("dim,want", [(0, 2), (1, 3), (2, 4), (-1, 4), (-3, 2)])
def test_get_shape_dim(core, dim, want):
    assert core.Tensor(np.zeros((2, 3, 4))).getShape(dim) == want


@pytest.mark.parametrize("dim", [3, -4, 100])
def test_get_shape_out_of_range(core, dim):
    with pytest.raises(IndexError, match="out of range"):
        core.Tensor(np.zeros((2, 3, 4))).getShape(dim)


@pytest.mark.parametrize("call", [
    lambda t: t.getShape(dim=1),
    lambda t: t.getShape(2**31),
    lambda t: t.getShape(1.0),
])
def test_get_shape_bad_arguments(core, call):
    with pytest.raises(TypeError):
        call(core.Tensor(np.zeros((2, 3))))


def test_get_shape_docstrings(core):
    doc = core.Tensor.getShape.__doc__
    assert "Returns the full shape of the tensor as a list." in doc
    assert "Returns the shape of a specific dimension." in doc


def test_csr_members_are_shared(core, testing):
    m0 = core.Tensor(np.array([1.0, 2.0]))
    csr = testing.csr_view(core.Tensor(np.zeros(2)), [m0, core.Tensor(np.array([0, 1], np.int64))])
    assert (csr.Layout(), csr.is_csr(), csr.is_dense()) == (1, 1, 0)
    members = csr.csr_members()
    assert members[0] is m0  # a member with a live Python object comes back as that object
    del csr, m0
    gc.collect()
    # Both members outlive the CSR tensor: the list co-owns them.
    np.testing.assert_array_equal(np.asarray(members[0]), [1.0, 2.0])
    np.testing.assert_array_equal(np.asarray(members[1]), [0, 1])
    assert members[1].get_use_counts() == 1


def test_storage_users_count_views_and_exports(core):
    # what the package's in-place operators ask before recording a write:
    # every view and every exported buffer over the memory counts, handles
    # of one tensor do not
    t = core.Tensor(np.arange(6.0))
    assert t._storage_users == 1 and core.Tensor()._storage_users == 0
    view = t.reshape([2, 3])
    exported = np.asarray(t)
    assert t._storage_users == 3 == view._storage_users
    # the exports among them, which the refusal names apart from views
    assert t._exported_buffers == 1 == view._exported_buffers
    again = np.asarray(view)[1:]
    assert t._exported_buffers == 2 and t.clone()._exported_buffers == 0
    del view, exported, again
    gc.collect()
    assert t._storage_users == 1 and t.clone()._storage_users == 1
    assert t._exported_buffers == 0 and core.Tensor()._exported_buffers == 0
