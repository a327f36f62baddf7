import pytest


def test_complex_classes(core):
    a = core.complex64(1, 2)
    b = core.complex128(0.1, 0.2)
    assert a != core.complex64(1, 2) and b != core.complex128(0.1, 0.2)  # identity
    for bad in ((1j, 0), (1,), ("a", 1), (None, 1)):
        with pytest.raises(TypeError):
            core.complex64(*bad)
        with pytest.raises(TypeError):
            core.complex128(*bad)


def test_tensor_default_constructor(core):
    t = core.Tensor()
    u = core.Tensor()
    assert t is not u and t != u
    assert isinstance(t, core.Tensor)
