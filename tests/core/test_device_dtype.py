"""Device moves, device queries and dtype conversion (tables against numpy's
astype), with the overload choices between the int and VUzedudDtype forms."""
import numpy as np
import pytest

NP = {0: np.bool_, 1: np.uint8, 2: np.int8, 3: np.int16, 4: np.int32, 5: np.int64,
      6: np.float32, 7: np.float64, 8: np.complex64, 9: np.complex128}


@pytest.fixture
def gpus(testing):
    testing.set_simulated_gpu_count(2)
    yield
    testing.set_simulated_gpu_count(0)


def values(code):
    """Values every conversion keeps exact (floating values stay within the
    integer ranges: out-of-range float-to-int casts differ by design)."""
    if code == 0:
        return np.array([[True, False, True], [False, True, True]])
    if code in (1, 2, 3, 4, 5):
        return np.array([[0, 1, -3], [100, -128, 7]]).astype(NP[code])  # integer casts wrap, like numpy
    base = np.array([[0, 1.5, 2.75], [100, 0.25, 7]])
    if code in (8, 9):
        return (base + 1j * base[::-1]).astype(NP[code])
    return base.astype(NP[code])


@pytest.mark.parametrize("src", sorted(NP))
@pytest.mark.parametrize("dst", sorted(NP))
def test_dtype_conversion_table(core, src, dst):
    a = values(src)
    t = core.Tensor(a)
    with np.errstate(all="ignore"):
        want = a.real.astype(NP[dst]) if np.iscomplexobj(a) and dst not in (8, 9) else a.astype(NP[dst])
        if dst == 0:
            want = a != 0
    for got in (t.astype(dst), t.toDtype(dst, True), t.toDtype(core.VUzedudDtype(dst), True)):
        assert got.dtype == dst and got is not t
        np.testing.assert_array_equal(np.asarray(got), want)


def test_to_dtype_same_object_and_bfloat16(core):
    T, D = core.Tensor, core.VUzedudDtype
    t = T(np.array([1.0, 2.5, -3.0], np.float32))
    assert t.toDtype(6) is t and t.toDtype(-1) is t and t.toDtype(dtype=D(6)) is t
    assert t.toDtype(6, True) is not t and t.astype(6) is not t
    b = t.toDtype(D(10), False)
    assert b.dtype == 10
    np.testing.assert_array_equal(np.asarray(b.astype(7)), [1.0, 2.5, -3.0])
    for bad in (11, -2):
        with pytest.raises(ValueError):
            t.astype(bad)
    with pytest.raises(TypeError):
        t.toDtype(D(6), None, 1)


def test_conj(core):
    z = np.array([1 + 2j, -3j], np.complex64)
    np.testing.assert_array_equal(np.asarray(core.Tensor(z).conj()), np.conj(z))
    r = core.Tensor(np.array([1.0, -2.0]))
    c = r.conj()
    assert c is not r and np.asarray(c).tolist() == [1.0, -2.0]


def test_cpu_moves_and_defaults(core):
    T = core.Tensor
    t = T(np.arange(6.0).reshape(2, 3))
    assert t.isCPU() == 1 and t.isGPU() == 0
    c = t.CPU()
    assert c is not t and c.device == 0 and not np.shares_memory(np.asarray(c), np.asarray(t))
    assert t.cpu_raii().device == 0
    assert np.shares_memory(np.asarray(t.cpu_raii()), np.asarray(t))  # already there: no copy
    assert t.toCPU() is None and t.device == 0
    pinned = t.CPU(1)
    assert pinned.device == 1 and pinned.isCPU() == 1
    t.toCPU(1)
    assert t.device == 1 and np.asarray(t).tolist() == [[0, 1, 2], [3, 4, 5]]
    for bad in (lambda: t.toCPU(1000), lambda: t.CPU(2), lambda: t.cpu_raii(-1)):
        with pytest.raises(ValueError):
            bad()
    with pytest.raises(TypeError):
        t.toGPU()
    with pytest.raises(TypeError):
        t.toCPU(0.0)


def test_gpu_refused_without_gpus(core):
    t = core.Tensor(np.zeros(3))
    for call in (lambda: t.GPU(), lambda: t.gpu_raii(), lambda: t.toGPU(1000)):
        with pytest.raises(RuntimeError, match="no GPU support"):
            call()
    with pytest.raises(ValueError):
        t.GPU(0)
    assert t.device == 0


def test_gpu_moves(core, gpus):
    T = core.Tensor
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = T(a)
    g = t.GPU()
    assert g.device == 1000 and t.device == 0 and g.isGPU() == 1 and g.isCPU() == 0
    assert t.gpu_raii(1001).device == 1001
    h = g.gpu_raii(1000)
    assert h is not g and h.device == 1000
    assert t.toGPU(1001) is None and t.device == 1001
    np.testing.assert_array_equal(np.asarray(t.CPU()), a)
    t.toCPU()
    assert t.device == 0
    np.testing.assert_array_equal(np.asarray(t), a)
    with pytest.raises(RuntimeError):
        t.GPU(1002)  # only two simulated GPUs


def test_move_of_a_view_and_csr(core, testing, gpus):
    T = core.Tensor
    base = T(np.arange(12.0).reshape(3, 4))
    v = base.select(["::-1", "1::2"], False)
    v.toGPU(1000)
    assert v.device == 1000
    np.testing.assert_array_equal(np.asarray(v.CPU()), np.arange(12.0).reshape(3, 4)[::-1, 1::2])
    s = testing.dense_to_csr(T(np.eye(3)))
    members = s.csr_members()
    s.toGPU(1001)
    assert s.device == 1001 and all(m.device == 1001 for m in members)
    back = testing.csr_to_dense(s.CPU())
    np.testing.assert_array_equal(np.asarray(back), np.eye(3))


@pytest.mark.parametrize("dev,want", [(0, -1), (1, -1), (1000, 0), (1007, 7)])
def test_device_id(core, dev, want):
    assert core.Tensor.getDeviceID(dev) == want


@pytest.mark.parametrize("dev", [2, 999, 1008, -1])
def test_device_id_refuses_unknown_codes(core, dev):
    with pytest.raises(ValueError):
        core.Tensor.getDeviceID(dev)


def test_info(core, capsys):
    core.Tensor(np.zeros((2, 3), np.float32)).info()
    assert capsys.readouterr().out == "shape [2, 3], device 0 (CPU), size 6\n"


def test_docstrings(core):
    T = core.Tensor
    assert "Move a tensor to the CPU." in T.toCPU.__doc__
    assert "Check if the tensor is in CPU.\n\n  \n int\n\n" in T.isCPU.__doc__
    assert "Print shape, device and size information.\n\n  \n    void\n\n" in T.info.__doc__


def test_registration_order(core):
    keys = list(core.Tensor.__dict__)
    groups = [
        ["toCPU", "CPU", "cpu_raii", "GPU", "gpu_raii", "toGPU", "is_contiguous"],
        ["csr_members", "toDtype", "isCPU", "isGPU", "info", "getDeviceID", "astype", "conj", "multinomial",
         "arange", "range", "linspace", "logspace", "eye", "diag", "max"],
        ["getShape", "adv_indexing", "adv_indexing_grad", "set_adv_indexing", "set_adv_indexing_grad", "select",
         "set_select", "set_select_backward", "broadcast", "broadcast_to", "element_pow", "full", "ones",
         "binomial", "empty", "zeros", "randu", "randn", "matrix_multiplication_ds", "dot", "dense_sparse_bmm",
         "bmm_grad", "bmm", "matmul"],
    ]
    for names in groups:
        pos = [keys.index(n) for n in names]
        assert pos == list(range(pos[0], pos[0] + len(names))), names
    doc = core.Tensor.full.__doc__
    assert doc.count("full(") == 18 + 1 and "value: complex" in doc
