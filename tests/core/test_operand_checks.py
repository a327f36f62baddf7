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
