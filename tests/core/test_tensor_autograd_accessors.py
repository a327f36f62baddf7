"""Autograd accessors of Tensor: requires_grad, leaves, detach, the gradient
with its non-leaf warning, gradient reset and assignment, raw data, and the
refusals on an undefined tensor."""
import warnings

import numpy as np
import pytest

NON_LEAF_WARNING = (
    "The .grad attribute of a Tensor that is not a leaf Tensor is being accessed. Its .grad attribute won't be "
    "populated during autograd.backward()."
)


def T(core, values, dtype=np.float64):
    return core.Tensor(np.array(values, dtype=dtype))


def test_requires_grad_and_leaves(core):
    t = T(core, [1.0, 2.0])
    assert t.requires_grad is False and t.is_leaf
    t.requires_grad = 1
    assert t.requires_grad is True
    y = t * 2
    assert not y.is_leaf and y.requires_grad
    t.requires_grad = None
    assert t.requires_grad is False
    assert getattr(t, "is_defined()") is True
    assert getattr(core.Tensor(), "is_defined()") is False
    assert core.Tensor().grad() is None


def test_detach_shares_memory_without_history(core):
    x = T(core, [1.0, 2.0])
    x.requires_grad = True
    y = x * 3
    d = y.detach()
    assert d is not y and d.is_leaf and not d.requires_grad
    assert d.data_ptr() == y.data_ptr()
    np.testing.assert_array_equal(np.asarray(d), [3.0, 6.0])


@pytest.mark.parametrize(
    "dtype, size",
    [(np.bool_, 1), (np.uint8, 1), (np.int16, 2), (np.int32, 4), (np.float32, 4), (np.float64, 8), (np.complex128, 16)],
)
def test_element_size_and_data_ptr(core, dtype, size):
    t = T(core, [1, 0], dtype)
    assert t.element_size() == size
    assert t.data_ptr() == np.asarray(t).__array_interface__["data"][0]


def test_grad_access(core):
    x = T(core, [1.0, 2.0])
    x.requires_grad = True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert x.grad() is None  # a leaf without a gradient: no warning
    h = x * 2
    with pytest.warns(UserWarning) as record:
        assert h.grad() is None
    assert [str(w.message) for w in record] == [NON_LEAF_WARNING]

    g = T(core, [5.0, 6.0])
    x.set_grad(g)
    first, second = x.grad(), x.grad()
    assert first is not g and first is not second
    np.testing.assert_array_equal(np.asarray(first), [5.0, 6.0])
    with pytest.raises(TypeError):
        x.set_grad(None)
    x.zero_grad()
    assert x.grad() is None

    # A non-leaf whose gradient is defined: no warning.
    h.set_grad(g)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(np.asarray(h.grad()), [5.0, 6.0])


def test_shallow_copy_raw_data(core):
    a = T(core, [1.0, 2.0])
    b = T(core, [[7.0, 8.0, 9.0]], np.float32)
    a.shallow_copy_raw_data(b)
    assert a.shape == [1, 3] and a.data_ptr() == b.data_ptr()
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    with pytest.raises(TypeError):
        a.shallow_copy_raw_data(None)


def test_post_accumulate_hooks_object(core):
    t = T(core, [1.0])
    assert t.get_post_accumulate_grad_hooks() is None
    d = {}
    assert t.set_post_accumulate_grad_hooks(d) == 0
    assert t.get_post_accumulate_grad_hooks() is d
    assert t.set_post_accumulate_grad_hooks(None) == 0
    assert t.get_post_accumulate_grad_hooks() is None
    with pytest.raises(TypeError):
        t.set_post_accumulate_grad_hooks([lambda g: None])


@pytest.mark.parametrize(
    "use",
    [
        lambda u, t: u.requires_grad,
        lambda u, t: setattr(u, "requires_grad", True),
        lambda u, t: u.is_leaf,
        lambda u, t: u.detach(),
        lambda u, t: u.element_size(),
        lambda u, t: u.data_ptr(),
        lambda u, t: u.zero_grad(),
        lambda u, t: u.set_grad(t),
        lambda u, t: u.get_post_accumulate_grad_hooks(),
        lambda u, t: u.set_post_accumulate_grad_hooks({}),
        lambda u, t: u.shallow_copy_raw_data(t),
        lambda u, t: t.shallow_copy_raw_data(u),
        lambda u, t: u + t,
    ],
)
def test_undefined_tensor_is_refused(core, use):
    with pytest.raises(RuntimeError, match="undefined"):
        use(core.Tensor(), T(core, [1.0]))

