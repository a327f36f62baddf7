"""`VUzedud`'s fields and construction forms, the tensor functions' edge
cases, graph recording under `no_grad`, and that a finished graph is freed."""
import gc
import weakref

import numpy as np
import pytest

import viravev
from viravev import _core, backends, config, nn, tensor
from viravev.native import gradwalk
from viravev.tensor import VUzedud


def test_package_offers_what_the_modules_import():
    assert viravev.DEV_CPU == 0 == _core.korvi.DEV_CPU
    assert viravev.kcomplex64 == 8
    assert viravev.config is config and viravev.backends is backends
    assert backends.get_backend_name() == backends.global_backend_name == "viravev"


def test_grad_switch_and_no_grad_restore_on_error():
    assert config.get_if_grad_enabled() == 1
    with pytest.raises(RuntimeError):
        with config.no_grad():
            assert config.get_if_grad_enabled() == 0
            raise RuntimeError
    assert config.get_if_grad_enabled() == 1
    config.set_if_grad_enabled(False)
    try:
        assert config.get_if_grad_enabled() == 0
    finally:
        config.set_if_grad_enabled(True)
    assert config.get_is_dist_init() is False


def test_three_construction_forms():
    core = _core.Tensor(np.arange(6.0).reshape(2, 3))
    a = VUzedud(core, device=core.device, dtype=core.dtype)
    b = VUzedud(core, requires_grad=True, nodes=[], device=0)
    c = VUzedud(data=core, requires_grad=False, nodes=None, device=0)
    for t in (a, b, c):
        assert t.data is core
        assert t.shape == [2, 3] and t.stride == [3, 1] and t.ndim == 2
        assert t.device == 0 and int(t.dtype) == tensor.kfloat64
        assert t.grad is None and t.output_idx == 0
        assert t._hook_function is None and t._post_accumulate_grad_hooks is None
    assert b.requires_grad is True and b.requires_grad_ is True
    assert a.nodes is not b.nodes  # a new list each
    # lists and arrays convert; a dtype converts the values
    d = VUzedud([[1, 2], [3, 4]], dtype=tensor.kfloat32)
    assert int(d.dtype) == tensor.kfloat32 and d.numpy().tolist() == [[1, 2], [3, 4]]


def test_metadata_survives_dropping_data():
    t = VUzedud(np.zeros((4, 2)))
    t.data = None
    assert t.shape == [4, 2] and t.stride == [2, 1] and t.ndim == 2


def test_ids_are_unique_over_many_creations():
    ids = {VUzedud(_core.Tensor(np.zeros(1))).id for _ in range(100_000)}
    assert len(ids) == 100_000


def test_repr_shows_values_shape_dtype_and_flag():
    t = VUzedud(np.array([1.5, 2.0], dtype=np.float32), requires_grad=True)
    text = repr(t)
    assert "1.5" in text and "[2]" in text and "float32" in text and "requires_grad=True" in text
    assert "requires_grad" not in repr(VUzedud(np.zeros(2)))


def test_no_eq_or_hash_of_its_own_and_weakrefs():
    a = VUzedud(np.zeros(2))
    assert VUzedud.__eq__ is object.__eq__ and VUzedud.__hash__ is object.__hash__
    assert {a: 1}[a] == 1
    assert weakref.ref(a)() is a


@pytest.mark.parametrize("shape, axis, expected", [
    ([1], 0, [1]),          # a one-entry vector stays a vector
    ([1], None, [1]),
    ([5], 0, [5]),
    ([1, 5], 0, [5]),
    ([2, 1, 3], 1, [2, 3]),
    ([2, 1, 1], None, [2]),
    ([2, 3], 0, [2, 3]),    # an axis longer than 1 stays
])
def test_squeeze(shape, axis, expected):
    assert tensor.squeeze(VUzedud(np.zeros(shape)), axis).shape == expected


@pytest.mark.parametrize("start, end, expected", [
    (0, -1, [24]), (0, -2, [6, 4]), (1, 2, [2, 12]), (2, 2, [2, 3, 4]), (-2, -1, [2, 12]),
])
def test_flatten(start, end, expected):
    assert tensor.flatten(VUzedud(np.zeros((2, 3, 4))), start, end).shape == expected


@pytest.mark.parametrize("shape, call, expected", [
    ((2, 3), lambda t: t.transpose(0, 1), (1, 0)),
    ((2, 3), lambda t: t.transpose(-2, -1), (1, 0)),
    ((2, 3), lambda t: t.transpose(1, 0), (1, 0)),
    ((2, 3), lambda t: t.transpose([0, 1]), (1, 0)),   # two axes are a pair to swap
    ((2, 3), lambda t: t.transpose(), (1, 0)),
    ((2, 3), lambda t: t.T, (1, 0)),
    ((2, 3, 4), lambda t: t.transpose(1, 2), (0, 2, 1)),
    ((2, 3, 4), lambda t: t.transpose(0, -1), (2, 1, 0)),
    ((2, 3, 4), lambda t: t.transpose([2, 0, 1]), (2, 0, 1)),
    ((2, 3, 4), lambda t: tensor.transpose(t, None), (2, 1, 0)),
])
def test_transpose(shape, call, expected):
    a = np.arange(np.prod(shape), dtype=np.float64).reshape(shape)
    t = VUzedud(a, requires_grad=True)
    out = call(t)
    np.testing.assert_array_equal(np.asarray(out.data), a.transpose(expected))
    w = np.arange(out.size, dtype=np.float64).reshape(out.shape)
    (tensor.sums(out * VUzedud(w))).backward()
    np.testing.assert_array_equal(np.asarray(t.grad.data), w.transpose(np.argsort(expected)))


def test_transpose_axis_out_of_range():
    with pytest.raises(IndexError, match="axis 2 out of range"):
        VUzedud(np.zeros((2, 3))).transpose(0, 2)


def test_binomial_huge_count_and_clipped_probability():
    tensor.manual_seed(0)
    p = VUzedud(np.array([1 + 1e-7, 0.0, -0.5, 0.5]))
    c = tensor.binomial(3 * 10**9, p)
    v = c.numpy()
    assert int(c.dtype) == tensor.kfloat64
    assert v[0] == 3e9 and v[1] == 0 and v[2] == 0
    assert abs(v[3] - 1.5e9) < 6 * np.sqrt(3e9 * 0.25)


def test_binomial_seeded_and_keeps_dtype():
    p = VUzedud(np.full(5, 0.3, dtype=np.float32))
    tensor.manual_seed(42)
    a = tensor.binomial(1000, p).numpy()
    tensor.manual_seed(42)
    b = tensor.binomial(1000, p).numpy()
    assert a.dtype == np.float32
    np.testing.assert_array_equal(a, b)


def test_frobenius_norm_compares_and_divides():
    y = VUzedud(np.array([3.0, 4.0]))
    n = tensor.frobenius_norm(y)
    assert n > 1e-8 and n < 1e13 and not (n > 5.0)
    np.testing.assert_allclose((y / n * y / n).numpy(), [0.36, 0.64])
    assert float(n) == 5.0


def test_creation_functions():
    z = tensor.zeros(shape=[2, 3], device=0, dtype=tensor.kfloat64)
    assert z.shape == [2, 3] and int(z.dtype) == tensor.kfloat64 and not z.numpy().any()
    like = VUzedud(np.zeros((2, 2), dtype=np.float32))
    o = tensor.ones_like(like)
    assert int(o.dtype) == tensor.kfloat32 and (o.numpy() == 1).all()
    assert (tensor.zeros_like(o).numpy() == 0).all()
    g = _core.Tensor(np.arange(3.0))
    t = tensor.to_tensor(g)
    assert isinstance(t, VUzedud) and t.data is g and not t.requires_grad


@pytest.mark.parametrize("value, dtype", [
    (0.1, np.float32),                 # Python floats make float32, as parameters are
    (np.float64(0.1), np.float64),     # a float subclass, but numpy's scalar type decides
    (np.float32(0.1), np.float32),
    (np.int64(3), np.int64),
    (np.int8(3), np.int8),
    (np.bool_(True), np.bool_),
    (np.complex64(1j), np.complex64),
    (np.complex128(1j), np.complex128),
])
def test_to_tensor_of_a_number_keeps_numpy_scalar_dtypes(value, dtype):
    for t in (tensor.to_tensor(value), VUzedud(value)):
        got = t.numpy()
        assert got.dtype == dtype and got.shape == ()
        assert got == np.asarray(value).astype(dtype)


def test_copy_is_outside_the_graph_with_its_own_memory():
    x = VUzedud(np.arange(3.0), requires_grad=True)
    c = x.copy()
    assert not c.requires_grad and c.nodes == []
    assert not np.shares_memory(c.numpy(), x.numpy())
    np.testing.assert_array_equal(c.numpy(), x.numpy())


def _mlp():
    return nn.Sequential(nn.Linear(4, 8), nn.Gelu(), nn.LayerNormNd([8]), nn.Linear(8, 2))


def test_no_graph_and_empty_cache_under_no_grad():
    gradwalk.erase_global_cache_map()
    model = _mlp()
    x = VUzedud(np.random.default_rng(0).standard_normal((3, 4)).astype(np.float32))
    with config.no_grad():
        for _ in range(1000):
            y = model(x)
            y = tensor.sums(y * y + 1.0)
            assert y.nodes == [] and not y.requires_grad
    assert len(gradwalk.global_cache_map) == 0


def test_graph_records_the_or_of_the_flags():
    a = VUzedud(np.ones(2), requires_grad=True)
    b = VUzedud(np.ones(2))
    y = a * b
    assert y.requires_grad and len(y.nodes) == 1 and y.nodes[0].tensor is a
    z = b * b
    assert not z.requires_grad and z.nodes == []


def test_backward_defaults_to_ones_and_accumulates_into_leaves():
    a = VUzedud(np.array([1.0, 2.0]), requires_grad=True)
    (a * 3.0).backward()
    (a * a).backward()
    np.testing.assert_allclose(a.grad.numpy(), [3 + 2, 3 + 4])


def test_intermediates_nodes_and_closures_die_after_backprop():
    model = _mlp()
    x = VUzedud(np.ones((2, 4), dtype=np.float32), requires_grad=True)
    h = model[0](x)
    act = model[1](h)
    y = tensor.sums(model[3](model[2](act)))
    refs = [weakref.ref(t) for t in (h, act)]
    refs += [weakref.ref(n) for n in y.nodes + h.nodes + act.nodes]
    refs += [weakref.ref(n.df) for n in y.nodes + h.nodes]
    del h, act
    gc.disable()  # freed by reference counting alone: no cycles
    try:
        y.backward()
        del y
        assert [r() for r in refs] == [None] * len(refs)
    finally:
        gc.enable()
    assert x.grad is not None


# A numpy array or a torch tensor where a VUzedud is needed: the tensor
# functions take it as values; the layers, which need a tensor of the graph,
# refuse it naming the argument (its own `data` is no core tensor).
def _torch_ones(shape):
    torch = pytest.importorskip("torch")
    return torch.ones(shape)


@pytest.mark.parametrize("make", [np.ones, _torch_ones], ids=["numpy", "torch"])
@pytest.mark.parametrize("fn, shape, expected", [
    (tensor.neg, (2, 3), lambda a: -a),
    (lambda x: tensor.power(x, 2), (2, 3), lambda a: a ** 2),
    (tensor.unary_identity_copy, (2, 3), lambda a: a),
    (lambda x: tensor.astype(x, tensor.kfloat64), (2, 3), lambda a: a),
    (lambda x: tensor.getitem(x, 1), (2, 3), lambda a: a[1]),
    (lambda x: tensor.transpose(x, [0, 1]), (2, 3), lambda a: a.T),
])
def test_tensor_functions_take_arrays_as_values(make, fn, shape, expected):
    x = make(shape)
    out = fn(x)
    assert type(out) is VUzedud and isinstance(out.data, _core.Tensor)
    np.testing.assert_allclose(np.asarray(out.data), expected(np.ones(shape)))


@pytest.mark.parametrize("make", [np.ones, _torch_ones], ids=["numpy", "torch"])
@pytest.mark.parametrize("call, shape, where, arg", [
    (lambda x: nn.Linear(3, 2)(x), (2, 3), "linear", "x"),
    (lambda x: nn.Conv2D(1, 1, (1, 1))(x), (1, 1, 2, 3), "conv2d", "x"),
    (lambda x: nn.LayerNormNd([3])(x), (2, 3), "layer_norm", "x"),
    (lambda x: nn.Gelu()(x), (2, 3), "gelu", "x"),
    (lambda x: nn.Dropout(0.5)(x), (2, 3), "Dropout", "x"),
    (lambda x: nn.SoftmaxCrossEntropy()(VUzedud(np.eye(3, dtype=np.float32)[:2]), x), (2, 3),
     "SoftmaxCrossEntropy", "logits"),
    (lambda x: tensor.setitem(x, 0, 1.0), (2, 3), "setitem", "t"),
])
def test_layers_refuse_non_tensors_naming_the_argument(make, call, shape, where, arg):
    x = make(shape)
    kind = "numpy.ndarray" if isinstance(x, np.ndarray) else "torch.Tensor"
    with pytest.raises(TypeError) as e:
        call(x)
    assert str(e.value) == f"{where}: the argument {arg!r} must be a VUzedud, got {kind}"
