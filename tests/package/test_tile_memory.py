"""A tile owns its elements at every layer (the core's plain kernel, its
recorded function and the package's), as numpy's tile and torch's repeat do,
also where every rep is 1 or only axes of extent 1 are repeated."""
import numpy as np
import pytest

from viravev import _core, tensor
from viravev.tensor import VUzedud

torch = pytest.importorskip("torch")

CASES = [
    ((1,), [3]),
    ((1,), [1]),
    ((2, 2), [1, 1]),
    ((1, 2), [2, 1]),
    ((2, 1), [1, 3]),
    ((1, 1, 3), [2, 1, 1]),
    ((2, 3), [2, 1, 2]),
]


@pytest.mark.parametrize("shape, reps", CASES)
@pytest.mark.parametrize("which", ["korvi.tile", "autograd.tile"])
def test_core_tile_is_fresh_memory(which, shape, reps):
    a = np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape)
    src = _core.Tensor(a)
    out = (_core.korvi.tile if which == "korvi.tile" else _core.korvi.autograd.tile)(src, reps)
    expected = np.tile(a, reps)
    np.testing.assert_array_equal(np.array(out), expected)
    out.fill_(100.0)
    np.testing.assert_array_equal(np.array(src), a)


@pytest.mark.parametrize("shape, reps", CASES)
def test_package_tile_write_matches_torch(shape, reps):
    a = np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape)
    w = np.random.default_rng(0).standard_normal(np.tile(a, reps).shape)

    y = VUzedud(a, requires_grad=True)
    h = y * 1.0
    t = tensor.tile(h, reps)
    t[(0,) * t.ndim] = 100.0
    loss = tensor.sums(t * VUzedud(w))
    loss.backward()

    ty = torch.tensor(a, requires_grad=True)
    th = ty * 1.0
    tt = th.repeat(*reps) if len(reps) >= ty.ndim else None
    tt[(0,) * tt.ndim] = 100.0
    tloss = (tt * torch.tensor(w)).sum()
    tloss.backward()

    np.testing.assert_array_equal(h.numpy(), a)
    np.testing.assert_allclose(t.numpy(), tt.detach().numpy())
    np.testing.assert_allclose(loss.item(), tloss.item())
    np.testing.assert_allclose(y.grad.numpy(), ty.grad.numpy())
