"""`viravev.optim.Adam` against torch.optim.Adam."""
import numpy as np
import pytest

from viravev import nn, optim
from viravev.tensor import VUzedud

torch = pytest.importorskip("torch")


@pytest.mark.parametrize("amsgrad", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_five_steps_match_torch(amsgrad, dtype):
    rng = np.random.default_rng(3)
    w0 = rng.standard_normal((4, 3)).astype(dtype)
    grads = [rng.standard_normal((4, 3)).astype(dtype) * s for s in (1.0, 0.1, 3.0, 1e-3, 1.0)]
    p = nn.Parameter((4, 3), dtype=VUzedud(w0).dtype)
    p.init_from_tensor(w0)
    opt = optim.Adam([p], lr=0.05, beta1=0.8, beta2=0.95, epsilon=1e-6, amsgrad=amsgrad)
    tp = torch.nn.Parameter(torch.from_numpy(w0.copy()))
    topt = torch.optim.Adam([tp], lr=0.05, betas=(0.8, 0.95), eps=1e-6, amsgrad=amsgrad)
    for g in grads:
        p.grad = VUzedud(g)
        tp.grad = torch.from_numpy(g.copy())
        opt.step()
        topt.step()
        # the kernel takes its hyper-parameters as float32, so float64 runs
        # agree to about 1e-9 rather than to rounding
        tol = 1e-6 if dtype == np.float32 else 1e-8
        np.testing.assert_allclose(p.numpy(), tp.detach().numpy(), rtol=tol * 10, atol=tol)


def test_parameter_without_gradient_keeps_value_and_step_count():
    a = nn.Parameter((2,))
    b = nn.Parameter((2,))
    opt = optim.Adam([a, b], lr=0.1)
    a.grad = VUzedud(np.array([1.0, -1.0], np.float32))
    opt.step()
    np.testing.assert_array_equal(b.numpy(), [0.0, 0.0])
    # b's first step, taken later, is a first step: lr * sign(g)
    opt.zero_grad()
    assert a.grad is None and b.grad is None
    b.grad = VUzedud(np.array([2.0, -3.0], np.float32))
    opt.step()
    np.testing.assert_allclose(b.numpy(), [-0.1, 0.1], rtol=1e-5)


@pytest.mark.parametrize("kwargs, word", [
    (dict(lr=-1.0), "learning rate"),
    (dict(beta1=1.0), "beta1"),
    (dict(beta2=-0.1), "beta2"),
    (dict(epsilon=-1e-8), "epsilon"),
])
def test_bad_hyper_parameters_refused(kwargs, word):
    with pytest.raises(ValueError, match=word):
        optim.Adam([nn.Parameter((1,))], **kwargs)
