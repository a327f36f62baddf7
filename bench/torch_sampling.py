"""prismformer's sampled state estimate in torch, for the prismformer
benchmarks' torch references (torch is imported at first use)."""
import numpy as np


def torch_estimator(v, F, eps):
    """The estimate of v from F * log2(len) / eps^2 shots at p = v^2 / |v|^2."""
    import torch

    n = torch.linalg.vector_norm(v)
    S = int(F * np.log2(v.numel()) / eps / eps)
    p = (v / n * v / n).clamp(0.0, 1.0)
    c = torch.binomial(torch.full_like(p, float(S)), p)
    m = torch.sign(v) * torch.sqrt(c)
    return m / torch.linalg.vector_norm(m) * n


def sampled_linear(eps):
    """A torch function y = x W^T + b whose weight and bias gradients pass
    through the estimator (F = 36, as the layer's estimator is a sampling
    block)."""
    import torch

    class SampledLinear(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x, w, b):
            ctx.save_for_backward(x, w)
            return torch.nn.functional.linear(x, w, b)

        @staticmethod
        def backward(ctx, g):
            x, w = ctx.saved_tensors
            g2 = g.reshape(-1, g.shape[-1])
            gx = (g2 @ w).reshape(x.shape)
            gw = torch_estimator(g2.t() @ x.reshape(-1, x.shape[-1]), 36, eps)
            gb = torch_estimator(g2.sum(0), 36, eps)
            return gx, gw, gb

    return SampledLinear
