"""The checks every kernel makes on its operands: a CSR tensor is refused by
kernels that read dense memory (its storage is only a placeholder), and
operands on different devices are refused the same way by every kernel."""
import pickle

import numpy as np
import pytest

DENSE = np.array([[0.0, 2.0, 0.0], [3.0, 0.0, -1.0]], np.float32)


@pytest.fixture
def csr(core, testing):
    t = testing.dense_to_csr(core.Tensor(DENSE))
    assert t.is_csr() == 1
    return t


# Each reads element values or lays out element memory: on a CSR tensor it
# would see the placeholder (zeros) instead of the stored values.
CSR_READERS = {
    "sum": lambda t: t.sum(),
    "sum axis": lambda t: t.sum([1], False),
    "mean": lambda t: t.mean(),
    "max": lambda t: t.max(),
    "max axis": lambda t: t.max([0], True),
    "argmax": lambda t: t.argmax(),
    "median": lambda t: t.median(),
    "any": lambda t: t.any(),
    "all": lambda t: t.all(),
    "transpose": lambda t: t.transpose(),
    "swapaxis": lambda t: t.swapaxis(0, 1),
    "permute": lambda t: t.permute([1, 0]),
    "reshape": lambda t: t.reshape([3, 2]),
    "view": lambda t: t.view([6]),
    "squeeze": lambda t: t.squeeze(),
    "flip": lambda t: t.flip([0]),
    "sort": lambda t: t.sort(-1),
    "argsort": lambda t: t.argsort(0),
    "nonzero": lambda t: t.nonzero(),
    "clone": lambda t: t.clone(),
    "exp": lambda t: t.exp(),
    "add": lambda t: t.add(t),
    "greater": lambda t: t.greater(t),
    "logical_not": lambda t: t.logical_not(),
    "isnan": lambda t: t.isnan(),
    "softmax": lambda t: t.softmax_forward(t, -1),
    "pickle": lambda t: pickle.dumps(t),
}


@pytest.mark.parametrize("op", CSR_READERS)
def test_csr_refused_by_dense_kernels(csr, op):
    with pytest.raises(ValueError, match="CSR"):
        CSR_READERS[op](csr)


@pytest.mark.parametrize("op", ["add", "greater", "logical_and", "maximum"])
def test_csr_operand_refused_beside_a_dense_one(core, csr, op):
    dense = core.Tensor(DENSE)
    with pytest.raises(ValueError, match="CSR"):
        getattr(core.Tensor, op)(dense, csr)


def test_csr_in_place_refused(core, csr):
    dense = core.Tensor(DENSE)
    with pytest.raises(ValueError, match="CSR"):
        dense.add_(csr)
    with pytest.raises(ValueError, match="CSR"):
        csr.add_(dense)


def test_csr_still_converts_and_multiplies(core, testing, csr):
    # The operations defined on CSR tensors keep working.
    np.testing.assert_array_equal(np.asarray(testing.csr_to_dense(csr)), DENSE)
    a = core.Tensor(np.ones((2, 2), np.float32))
    got = core.Tensor.matrix_multiplication_ds(a, csr, 0, 0)
    np.testing.assert_array_equal(np.asarray(got), np.ones((2, 2), np.float32) @ DENSE)


A = np.array([1.0, 2.0], np.float32)

# One device rule for every kernel with two tensor operands.
BINARY = ["add", "sub", "mul", "div", "maximum", "minimum", "greater", "greater_equal", "less", "less_equal",
          "equal", "not_equal", "logical_and", "logical_or", "logical_xor", "element_pow"]


@pytest.mark.parametrize("op", BINARY)
def test_operands_on_different_devices_refused(core, simulated_gpu, op):
    cpu, gpu = core.Tensor(A), core.Tensor(A, 1000)
    for x, y in ((cpu, gpu), (gpu, cpu)):
        with pytest.raises(RuntimeError, match="same device"):
            getattr(core.Tensor, op)(x, y)


def test_bitwise_and_on_different_devices_refused(core, simulated_gpu):
    a = np.array([1, 3], np.int32)
    with pytest.raises(RuntimeError, match="same device"):
        core.Tensor(a).bitwise_and(core.Tensor(a, 1001))


@pytest.mark.parametrize("op", ["add", "greater", "logical_and"])
def test_same_device_operands_run_there(core, simulated_gpu, op):
    # Two GPU operands stay on their GPU; pinned and CPU memory are one device
    # and give a CPU result.
    out = getattr(core.Tensor, op)(core.Tensor(A, 1001), core.Tensor(A, 1001))
    assert out.device == 1001
    out = getattr(core.Tensor, op)(core.Tensor(A, 1), core.Tensor(A))
    assert out.device == 0


def test_in_place_operand_on_another_device_refused(core, simulated_gpu):
    t = core.Tensor(A)
    with pytest.raises(RuntimeError, match="same device"):
        t.add_(core.Tensor(A, 1000))
    np.testing.assert_array_equal(np.asarray(t), A)  # untouched


# ---- one refusal for every kernel family -------------------------------------------
#
# Each row: a kernel family's call on float64 operands of the given shapes.
# The same check runs first in all of them: a CSR operand is refused with one
# message, operands on two devices with another; operands that all live on one
# simulated GPU are accepted and give their results (and gradients) there.

def _ag_of(k):
    return k.korvi.autograd


FAMILIES = {
    "element-wise": (lambda k, a, b: a.add(b), [(2, 3), (2, 3)]),
    "conv": (lambda k, x, w, b: _ag_of(k).conv2d(x, w, b, 3, [3, 3], [1, 1], [1, 1], 1, [1, 1]),
             [(1, 2, 4, 4), (3, 2, 3, 3), (3,)]),
    "max pool": (lambda k, x: _ag_of(k).max_pool2d(x, [2, 2], [2, 2], [0, 0]), [(1, 2, 4, 4)]),
    "avg pool": (lambda k, x: _ag_of(k).avg_pool2d(x, [2, 2], [1, 1], [0, 0]), [(1, 2, 4, 4)]),
    "adaptive pool": (lambda k, x: _ag_of(k).adaptive_avg_pool2d(x, [2, 3]), [(1, 2, 5, 4)]),
    "interpolate": (lambda k, x: _ag_of(k).interpolate(x, [2.0], "linear", False), [(1, 2, 4)]),
    "layer norm": (lambda k, x, w, b: _ag_of(k).layer_norm(x, w, b, [3], 1e-5), [(2, 3), (3,), (3,)]),
    "group norm": (lambda k, x, w, b: _ag_of(k).group_norm(x, w, b, 2, 1e-5), [(2, 4, 3), (4,), (4,)]),
    "batch norm": (lambda k, x, w, b: _ag_of(k).batch_norm(x, k.Tensor(), k.Tensor(), w, b, True, 0.9, 1e-5),
                   [(4, 3), (3,), (3,)]),
    "lstm cell": (lambda k, ig, hg, cx: _ag_of(k).cat(list(_ag_of(k).fused_lstm_cell_forward(
        ig, hg, cx, k.Tensor(), k.Tensor())), 1), [(2, 8), (2, 8), (2, 2)]),
    "flash attention": (lambda k, q, kk, v: k.korvi.flash_attention(q, kk, v, None, None, 0.0, 0.0)[0],
                        [(1, 2, 3, 4), (1, 2, 5, 4), (1, 2, 5, 3)]),
    "solver": (lambda k, a, b: k.korvi.solver(a, b, "LU"), [(3, 3), (3, 2)]),
}
# Families whose gradients come from their own backward kernels.
WITH_BACKWARD = ["conv", "max pool", "avg pool", "adaptive pool", "interpolate", "layer norm", "group norm",
                 "batch norm", "lstm cell"]


def _operands(core, shapes, device=0, seed=3):
    rng = np.random.default_rng(seed)
    # solver: a well-conditioned matrix
    return [core.Tensor(rng.uniform(-1, 1, s) + (3 * np.eye(s[0]) if s == (3, 3) else 0), device) for s in shapes]


def _host(t):
    return np.asarray(t if t.device == 0 else t.CPU())


@pytest.mark.parametrize("family", FAMILIES)
def test_csr_operand_refused_by_every_family(core, testing, csr, family):
    fn, shapes = FAMILIES[family]
    for at in range(len(shapes)):
        ops = _operands(core, shapes)
        # of the operand's own shape where a CSR tensor can have it, so no shape check comes first
        ops[at] = testing.dense_to_csr(ops[at]) if len(shapes[at]) in (2, 3) else csr
        with pytest.raises(ValueError, match="needs a dense tensor, got a CSR tensor"):
            fn(core, *ops)


@pytest.mark.parametrize("family", [f for f, (_, shapes) in FAMILIES.items() if len(shapes) > 1])
def test_operands_on_two_devices_refused_by_every_family(core, simulated_gpu, family):
    fn, shapes = FAMILIES[family]
    for at in range(len(shapes)):
        ops = _operands(core, shapes)
        ops[at] = ops[at].GPU(1000)
        with pytest.raises(RuntimeError, match="expected all tensors on the same device, got devices"):
            fn(core, *ops)


@pytest.mark.parametrize("family", FAMILIES)
def test_every_family_runs_on_one_simulated_gpu(core, simulated_gpu, family):
    fn, shapes = FAMILIES[family]
    want = _host(fn(core, *_operands(core, shapes)))
    got = fn(core, *_operands(core, shapes, 1001))
    assert got.device == 1001
    np.testing.assert_array_equal(_host(got), want)


@pytest.mark.parametrize("family", WITH_BACKWARD)
def test_gradients_stay_on_the_simulated_gpu(core, simulated_gpu, family):
    fn, shapes = FAMILIES[family]
    grads = {}
    for device in (0, 1000):
        ops = _operands(core, shapes, device)
        for t in ops:
            t.requires_grad = True
        y = fn(core, *ops)
        upstream = core.Tensor(np.linspace(-1, 1, int(np.prod(y.shape))).reshape(tuple(y.shape)), device)
        _ag_of(core).backward([y], [upstream], False, False, ops)
        assert all(t.grad().device == device for t in ops)
        grads[device] = [_host(t.grad()) for t in ops]
    for cpu, gpu in zip(grads[0], grads[1000]):
        np.testing.assert_array_equal(gpu, cpu)


def test_optimizer_step_follows_the_same_rules(core, csr, simulated_gpu):
    def step(param, grad):
        core.korvi.SGDstep(param, grad, 0.1, None, 0.0, False)
        return param

    p, g = np.linspace(-1, 1, 6).reshape(2, 3), np.linspace(1, 2, 6).reshape(2, 3)
    with pytest.raises(ValueError, match="needs a dense tensor, got a CSR tensor as grad"):
        step(core.Tensor(DENSE), csr)
    with pytest.raises(RuntimeError, match="expected all tensors on the same device, got devices 1000 and 0"):
        step(core.Tensor(p, 1000), core.Tensor(g))
    out = step(core.Tensor(p, 1000), core.Tensor(g, 1000))
    assert out.device == 1000
    np.testing.assert_allclose(_host(out), p - 0.1 * g)


def test_dense_sparse_product_follows_the_same_rules(core, csr, simulated_gpu):
    T = core.Tensor
    a = T(np.linspace(-1, 1, 4, dtype=np.float32).reshape(2, 2))
    with pytest.raises(ValueError, match="needs a dense tensor, got a CSR tensor as the first operand"):
        T.matrix_multiplication_ds(csr, csr, 0, 0)
    with pytest.raises(RuntimeError, match="expected all tensors on the same device, got devices 1000 and 0"):
        T.matrix_multiplication_ds(a.GPU(1000), csr, 0, 0)
    out = T.matrix_multiplication_ds(a.GPU(1000), csr.GPU(1000), 0, 0)
    assert out.device == 1000
    np.testing.assert_allclose(_host(out), np.asarray(a) @ DENSE)
