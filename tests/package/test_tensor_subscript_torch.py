"""Subscript reads and writes on VUzedud against torch: the values, what a
write records in grad mode (gradients against torch's and against central
differences of our own forward), the index taken as it is at the read or
write, torch's axis order for an integer beside an array, and dtypes."""
import numpy as np
import pytest

from gradcheck import central_differences
from viravev import tensor
from viravev.tensor import VUzedud

torch = pytest.importorskip("torch")

SHAPE = (2, 3, 4)

# Subscripts of a (2, 3, 4) tensor; no index repeats an element, so a
# write's result does not depend on the order of its element writes.
INDEXES = {
    "int": 1,
    "negative int": -1,
    "element": (1, -1, 3),
    "int, slice": (1, slice(0, 2)),
    "stepped slice": (slice(None), slice(None, None, 2)),
    "ellipsis, int": (Ellipsis, 2),
    "None, int": (None, 1),
    "list": [1, 0],
    "2-d array": np.array([[0], [1]]),
    "row mask": np.array([True, False]),
    "2-d mask": np.array([[True, False, True], [False, True, False]]),
    "tensor in a tuple": (0, VUzedud(np.array([0, 2]))),
    "mask tensor in a tuple": (1, VUzedud(np.array([True, False, True]))),
    "0-d tensor": VUzedud(np.array(1)),
    "tensor": VUzedud(np.array([1])),
    "int, slice, array": (0, slice(None), [0, 1]),
    "slice, int, array": (slice(None), 1, np.array([0, 3])),
    "array, slice, array": ([0, 1], slice(None), [2, 3]),
    "int, array, slice": (1, [0, 2], slice(1, 3)),
    "array, int": ([1, 0], 2),
    "None, list": (None, [0, 1]),
    "ellipsis, int, list": (Ellipsis, 0, [1]),
    "list, None, int": ([0, 1], None, 0),
    # an Ellipsis that spans no axis parts nothing: torch keeps the arrays'
    # axis in place, where numpy moves it to the front
    "slice, list, empty ellipsis, list": (slice(None), [0, 1, 2], Ellipsis, [1, 3, 0]),
    "slice, list, empty ellipsis, mask": (slice(None), [0, 2], Ellipsis,
                                          np.array([True, False, False, True])),
}
# reads may repeat an element: its gradient adds up
READS = dict(INDEXES, **{"repeated list": [0, 0, 1], "int, repeated list": (1, [2, 2])})


def torch_index(index):
    def item(i):
        if isinstance(i, VUzedud):
            return torch.from_numpy(np.array(i.data))
        if isinstance(i, np.ndarray):
            return torch.from_numpy(i.copy())
        return i

    return tuple(item(i) for i in index) if isinstance(index, tuple) else item(index)


def selection_shape(index):
    return tuple(torch.zeros(SHAPE)[torch_index(index)].shape)


# Values written: (shape from the selection's shape, or None for a number,
# requires grad, numpy instead of a tensor).
VALUES = {
    "number": (None, False, False),
    "tensor of the selection": (lambda s: s, True, False),
    "last axis, broadcast": (lambda s: s[-1:], True, False),
    "one element": (lambda s: (1,), True, False),
    "leading size-1 axes": (lambda s: (1, 1) + s, True, False),
    "numpy array": (lambda s: s, False, True),
}


def make_value(kind, index, rng):
    shape_of, grad, as_numpy = VALUES[kind]
    if shape_of is None:
        return 2.5
    a = rng.standard_normal(shape_of(selection_shape(index)))
    return a if as_numpy else VUzedud(a, requires_grad=grad)


def torch_value(v):
    if isinstance(v, VUzedud):
        return torch.tensor(np.array(v.data), requires_grad=v.requires_grad)
    if isinstance(v, np.ndarray):
        return torch.from_numpy(v.copy())
    return v


def our_write(x_arr, v, index, w):
    """sums((x * 1)[index] = v) * w): the write inside a graph."""
    x = VUzedud(x_arr, requires_grad=True)
    h = x * 1.0
    h[index] = v
    return x, h, tensor.sums(h * VUzedud(w))


@pytest.mark.parametrize("value_kind", VALUES)
@pytest.mark.parametrize("index", INDEXES.values(), ids=INDEXES.keys())
def test_recorded_write_gives_torchs_values_and_gradients(index, value_kind):
    rng = np.random.default_rng(7)
    x0, w = rng.standard_normal(SHAPE), rng.standard_normal(SHAPE)
    v = make_value(value_kind, index, rng)
    x, h, loss = our_write(x0.copy(), v, index, w)
    loss.backward()

    tx = torch.tensor(x0, requires_grad=True)
    tv = torch_value(v)
    th = tx * 1.0
    th[torch_index(index)] = tv
    (th * torch.from_numpy(w)).sum().backward()

    np.testing.assert_array_equal(h.numpy(), th.detach().numpy())
    np.testing.assert_allclose(x.grad.numpy(), tx.grad.numpy(), rtol=1e-14, atol=1e-14)
    if isinstance(v, VUzedud) and v.requires_grad:
        assert v.grad.shape == v.shape
        np.testing.assert_allclose(v.grad.numpy(), tv.grad.numpy(), rtol=1e-14, atol=1e-14)

    # against central differences of our own forward, in x and the value
    v0 = np.array(v.data) if isinstance(v, VUzedud) else None
    arrays = [x0.copy()] + ([v0] if v0 is not None else [])

    def forward(arrs):
        value = VUzedud(arrs[1]) if v0 is not None else v
        with_graph = our_write(arrs[0], value, index, w)[2]
        return float(with_graph.item())

    expected = central_differences(forward, arrays, list(range(len(arrays))))
    np.testing.assert_allclose(x.grad.numpy(), expected[0], rtol=1e-6, atol=1e-8)
    if v0 is not None and v.requires_grad:
        np.testing.assert_allclose(v.grad.numpy(), expected[1], rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("index", READS.values(), ids=READS.keys())
def test_read_gives_torchs_values_and_gradients(index):
    rng = np.random.default_rng(3)
    x0 = rng.standard_normal(SHAPE)
    x = VUzedud(x0, requires_grad=True)
    y = x[index]
    w = rng.standard_normal(tuple(y.shape))
    tensor.sums(y * VUzedud(w)).backward()
    tx = torch.tensor(x0, requires_grad=True)
    ty = tx[torch_index(index)]
    (ty * torch.from_numpy(w)).sum().backward()
    np.testing.assert_array_equal(y.numpy(), ty.detach().numpy())
    np.testing.assert_allclose(x.grad.numpy(), tx.grad.numpy(), rtol=1e-14, atol=1e-14)


# Several reads of one leaf in one loss: after the first, each read's
# gradient goes into the selection of the leaf's gradient.
READ_SEQUENCES = {
    "rows": [0, 1, 0, -1],
    "basic subscripts": [slice(0, 1), 1, (Ellipsis, 2), (None, 1), (0, slice(None, None, 2))],
    "beside an advanced read": [1, [1, 0], (0, 2)],
}


@pytest.mark.parametrize("held", [False, True], ids=["gradient free", "gradient held"])
@pytest.mark.parametrize("indexes", READ_SEQUENCES.values(), ids=READ_SEQUENCES.keys())
def test_repeated_reads_of_a_leaf_add_up_as_torchs(indexes, held):
    rng = np.random.default_rng(11)
    x0 = rng.standard_normal(SHAPE)
    ws = [rng.standard_normal(tuple(torch.zeros(SHAPE)[torch_index(i)].shape)) for i in indexes]
    x, tx = VUzedud(x0, requires_grad=True), torch.tensor(x0, requires_grad=True)
    calls = []
    x.register_hook(lambda t: calls.append(1))
    kept = None
    for _ in range(2):  # the second pass adds into the first one's gradient
        loss = sum(tensor.sums(x[i] * VUzedud(w)) for i, w in zip(indexes, ws))
        loss.backward()
        sum((tx[torch_index(i)] * torch.from_numpy(w)).sum() for i, w in zip(indexes, ws)).backward()
        np.testing.assert_allclose(x.grad.numpy(), tx.grad.numpy(), rtol=1e-14, atol=1e-14)
        if held and kept is None:
            # a gradient the caller holds is never written into
            kept, kept_values = x.grad.data, x.grad.numpy().copy()
    assert len(calls) == 2 * len(indexes)
    if held:
        np.testing.assert_array_equal(np.asarray(kept), kept_values)


@pytest.mark.parametrize("keep", [False, True], ids=["placeholders", "activations kept"])
def test_writes_of_rows_give_torchs_gradients_whatever_nodes_hold(keep):
    # nodes of a write are made from the written tensor itself, or from a
    # copy of it where nodes hold activations themselves
    from contextlib import nullcontext
    from viravev.native import gradwalk
    x0, v0, w0 = np.arange(9.0).reshape(3, 3), np.array([7.0, 8.0, 9.0]), np.arange(1.0, 10.0)
    x, v = VUzedud(x0, requires_grad=True), VUzedud(v0, requires_grad=True)
    with gradwalk.keep_activation_in_graph() if keep else nullcontext():
        h = x * 1.0
        h[1] = v * 2.0
        h[-2] = v * v
        h[2] = v
        tensor.sums(h * VUzedud(w0.reshape(3, 3))).backward()
    tx, tv = torch.tensor(x0, requires_grad=True), torch.tensor(v0, requires_grad=True)
    th = tx * 1.0
    th[1] = tv * 2.0
    th[-2] = tv * tv
    th[2] = tv
    (th * torch.from_numpy(w0.reshape(3, 3))).sum().backward()
    np.testing.assert_array_equal(h.numpy(), th.detach().numpy())
    np.testing.assert_array_equal(x.grad.numpy(), tx.grad.numpy())
    np.testing.assert_array_equal(v.grad.numpy(), tv.grad.numpy())



def _rows_and_views(leaf, const, sums):
    # Rows written by tensors of their dtype into a tensor that is no view,
    # between views of it taken before and after and writes through them.
    x = leaf(np.arange(12.0).reshape(4, 3))
    v = leaf(np.array([7.0, 8.0, 9.0]))
    h = x * 1.0
    row = h[1]
    flat = h.reshape([12])
    for i in range(4):
        h[i] = x[3 - i] * 2.0
    h[2] = v
    row[0] = v[1] * 3.0
    flat[11] = v[2] * v[0]
    late = h[3]
    h[0] = late * -1.0
    loss = (sums(h * const(np.arange(1.0, 13.0).reshape(4, 3))) + sums(row * row)
            + sums(late * const(np.array([1.0, -2.0, 0.5]))))
    loss.backward()
    return [np.asarray(a) for a in (h.detach().numpy(), row.detach().numpy(), x.grad.numpy(),
                                    v.grad.numpy())]


def test_row_writes_and_views_of_the_written_tensor_as_torchs():
    # a row write gives the tensor itself its new history, which its views
    # read again; a write through one of them is recorded on it
    ours = _rows_and_views(lambda a: VUzedud(a, requires_grad=True), VUzedud, tensor.sums)
    theirs = _rows_and_views(lambda a: torch.tensor(a, requires_grad=True), torch.tensor,
                             torch.sum)
    for a, b in zip(ours, theirs):
        np.testing.assert_allclose(a, b, rtol=1e-15)


DTYPES = {
    "float32": (np.float32, tensor.kfloat32, torch.float32),
    "bfloat16": (np.float32, tensor.kbfloat16, torch.bfloat16),
    "complex128": (np.complex128, tensor.kcomplex128, torch.complex128),
    "int64": (np.int64, tensor.kint64, torch.int64),
    "int32": (np.int32, tensor.kint32, torch.int32),
    "bool": (np.bool_, tensor.kbool, torch.bool),
}


def values_of(t):
    """The values of a tensor as float64/complex128 numpy (bfloat16 exactly)."""
    if isinstance(t, VUzedud):
        a = np.asarray(t.astype(tensor.kfloat32).data) if t.dtype == tensor.kbfloat16 else t.numpy()
    else:
        a = (t.float() if t.dtype == torch.bfloat16 else t).detach().numpy()
    return a.astype(np.complex128 if np.iscomplexobj(a) else np.float64)


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("index", INDEXES.values(), ids=INDEXES.keys())
def test_write_and_read_of_each_dtype_give_torchs_values(index, dtype):
    np_dtype, code, torch_dtype = dtype
    rng = np.random.default_rng(5)
    base = (rng.standard_normal(SHAPE) * 3).astype(np_dtype)
    v0 = rng.standard_normal(selection_shape(index)) * 3
    h = VUzedud(base, dtype=code)
    v = VUzedud(v0, requires_grad=True)
    h[index] = v
    th = torch.from_numpy(base.copy()).to(torch_dtype)
    tv = torch.tensor(v0, requires_grad=True)
    # torch's index_put takes only the target's dtype; ours casts, as its
    # copy into a basic selection does
    th[torch_index(index)] = tv.to(torch_dtype) if th.is_floating_point() or th.is_complex() \
        else tv.detach().to(torch_dtype)
    np.testing.assert_array_equal(values_of(h), values_of(th))
    # only a floating or complex tensor takes a history from the write
    assert h.requires_grad == th.requires_grad
    np.testing.assert_array_equal(values_of(h[index]), values_of(th[torch_index(index)]))
    h[index] = 5
    th[torch_index(index)] = 5
    np.testing.assert_array_equal(values_of(h), values_of(th))


@pytest.mark.parametrize("code, np_dtype", [(tensor.kint64, np.int64), (tensor.kint32, np.int32),
                                            (tensor.kbool, np.bool_)], ids=["int64", "int32", "bool"])
def test_an_integer_or_bool_target_takes_no_history(code, np_dtype):
    # the value went through a cast with no derivative: torch records
    # nothing, and a backward from what follows finds nothing to
    # differentiate
    x = VUzedud(np.array([1.7, -0.6]), requires_grad=True)
    h = VUzedud(np.zeros(3, np_dtype), dtype=code)
    h[:2] = x * 1.0
    h[2] = x[0]
    assert not h.requires_grad and not h.nodes
    np.testing.assert_array_equal(h.numpy(), np.array([1.7, -0.6, 1.7]).astype(np_dtype))
    assert not h.astype(np.float64).requires_grad
    with pytest.raises(RuntimeError, match="does not require grad"):
        tensor.sums(h.astype(np.float64) * 3.0).backward()
    assert x.grad is None


def test_index_is_taken_as_it_is_at_the_write_and_the_read():
    # an index buffer reused in a loop: torch's numbers
    x = VUzedud(np.arange(4.0), requires_grad=True)
    h = x * 1.0
    v = VUzedud(np.array([5.0, 6.0]), requires_grad=True)
    idx = [0, 1]
    h[idx] = v
    idx[:] = [2, 3]
    tensor.sums(h * VUzedud(np.arange(4.0))).backward()
    np.testing.assert_array_equal(x.grad.numpy(), [0, 0, 2, 3])
    np.testing.assert_array_equal(v.grad.numpy(), [0, 1])

    for make in (list, np.array, lambda a: VUzedud(np.array(a))):
        idx = make([0, 1])
        x = VUzedud(np.arange(4.0), requires_grad=True)
        y = x[idx]
        y2 = x[(idx,)]
        if isinstance(idx, VUzedud):
            np.asarray(idx.data)[:] = [2, 3]
        else:
            idx[:] = [2, 3]
        tensor.sums((y + y2) * VUzedud(np.array([1.0, 2.0]))).backward()
        np.testing.assert_array_equal(x.grad.numpy(), [2, 4, 0, 0])


def test_torchs_axis_order_for_an_integer_beside_an_array():
    a = np.arange(24.0).reshape(2, 3, 4)
    assert VUzedud(a)[0, :, np.array([0, 1])].shape == [3, 2]
    np.testing.assert_array_equal(VUzedud(a)[0, :, np.array([0, 1])].numpy(), a[0][:, [0, 1]])
    h = VUzedud(np.zeros((2, 3, 3)))
    h[0, :, [0, 1, 2]] = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(h.numpy()[0], [[1, 2, 3]] * 3)
    assert not h.numpy()[1].any()


@pytest.mark.parametrize("write, want", [
    (lambda h: h.__setitem__(0, np.array([5.0])), [[5, 5], [0, 0]]),
    (lambda h: h.__setitem__((0, 1), VUzedud([5.0])), [[0, 5], [0, 0]]),
    (lambda h: h.__setitem__((1, 0), np.array([[5.0]])), [[0, 0], [5, 0]]),
    (lambda h: h.__setitem__(np.array([[True, False], [False, True]]), np.array([[7.0]])),
     [[7, 0], [0, 7]]),
    (lambda h: h.__setitem__((0, VUzedud(np.array([1]))), 9.0), [[0, 9], [0, 0]]),
    (lambda h: h.__setitem__(VUzedud(np.array([False, True])), 9.0), [[0, 0], [9, 9]]),
], ids=["(1,) into an element's row", "a (1,) tensor into an element", "(1, 1) into an element",
        "(1, 1) into a 2-d mask", "a tensor inside a tuple", "a mask tensor"])
@pytest.mark.parametrize("code", [tensor.kfloat64, tensor.kbfloat16], ids=["float64", "bfloat16"])
def test_writes_numpy_refused_are_done_as_torch_does(write, want, code):
    h = VUzedud(np.zeros((2, 2)), dtype=code)
    write(h)
    np.testing.assert_array_equal(values_of(h), want)


def test_a_recorded_write_is_in_the_tensors_own_memory_and_refused_whole():
    x = VUzedud(np.arange(6.0).reshape(2, 3), requires_grad=True)
    h = x * 1.0
    view = h.reshape([6])
    core = h.data
    h[1] = VUzedud(np.array([7.0, 8.0, 9.0]), requires_grad=True)
    assert h.data is core
    np.testing.assert_array_equal(view.numpy(), [0, 1, 2, 7, 8, 9])
    # a value that does not fit: nothing written, nothing recorded
    nodes = h.nodes
    with pytest.raises(ValueError):
        h[0] = VUzedud(np.ones(5), requires_grad=True)
    assert h.nodes is nodes
    np.testing.assert_array_equal(h.numpy(), [[0, 1, 2], [7, 8, 9]])
    tensor.sums(h * 2.0).backward()
    np.testing.assert_array_equal(x.grad.numpy(), [[2, 2, 2], [0, 0, 0]])


def test_bfloat16_repr_prints_the_values():
    h = VUzedud(np.array([0.5, 1.25]), dtype=tensor.kbfloat16)
    assert repr(h).startswith("VUzedud([0.5 , 1.25], shape=[2], dtype=bfloat16")
    assert h[1].item() == 1.25 and float(h[0]) == 0.5


@pytest.mark.parametrize("export", ["numpy", "to_numpy"])
def test_bfloat16_to_numpy_is_refused_as_torch_refuses_it(export):
    # numpy has no bfloat16: this made a 0-d object array holding the core tensor
    h = VUzedud(np.array([0.5, 1.25]), dtype=tensor.kbfloat16)
    with pytest.raises(TypeError, match="BFloat16"):
        getattr(h, export)()
    with pytest.raises(TypeError, match="BFloat16"):
        torch.tensor([0.5]).bfloat16().numpy()
