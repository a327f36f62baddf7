"""numpy forms of prismformer's blocks, for the model tests: the attention in
the qkv feature layout s * E + h * D + d, the encoder layer, the backbone."""
import contextlib
import math

import numpy as np

from viravev import tensor
from viravev.transformer.prismformer import prismformer as P

_erf = np.vectorize(math.erf)


def arr(t):
    return np.asarray(t.data if hasattr(t, "data") else t, dtype=np.float64)


def randomize(module, rng, dtype=np.float32, scale=0.5):
    """Random values for every parameter of `module`, in `dtype`."""
    for _, p in module.named_parameters():
        p.data = tensor.to_tensor((scale * rng.standard_normal(p.shape)).astype(dtype)).data
    return module


@contextlib.contextmanager
def shrunk_arch(**entries):
    """Rewrite the shared `arch_zoo` entries in place ("base" by default) and
    put them back afterwards."""
    entries = entries or {"base": dict(embed_dims=16, num_layers=2, num_heads=2,
                                       feedforward_channels=32)}
    saved = {k: dict(P.arch_zoo[k]) for k in entries}
    try:
        for k, v in entries.items():
            P.arch_zoo[k].update(v)
        yield
    finally:
        for k, v in saved.items():
            P.arch_zoo[k].clear()
            P.arch_zoo[k].update(v)


def softmax(z, axis=-1):
    z = z - z.max(axis=axis, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=axis, keepdims=True)


def linear(x, layer):
    """x W^T + b for an `nn.Linear` or a sampled linear layer."""
    y = x @ arr(layer.weights).T
    return y if layer.bias is None else y + arr(layer.bias)


def layer_norm(x, ln):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + ln.epsilon) * arr(ln.gamma) + arr(ln.beta)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def relu(x):
    return np.maximum(x, 0.0)


def attention(x, attn, scale=None):
    """The attention block on (B, N, input_dims), dropouts off."""
    B, N, _ = x.shape
    E, H = attn.embed_dims, attn.num_heads
    D = E // H
    qkv = linear(x, attn.qkv).reshape(B, N, 3, H, D)
    q, k, v = (qkv[:, :, s].transpose(0, 2, 1, 3) for s in range(3))
    scale = D ** -0.5 if scale is None else scale
    w = softmax(q @ k.transpose(0, 1, 3, 2) * scale)
    o = (w @ v).transpose(0, 2, 1, 3).reshape(B, N, E)
    out = linear(o, attn.proj)
    if isinstance(attn.gamma1, P.LayerScale):
        out = out * arr(attn.gamma1.weight)
    if attn.v_shortcut:
        out = v[:, 0] + out
    return out


def ffn_branch(x, ffn, act):
    h = x
    for i in range(ffn.num_fcs - 1):
        h = act(linear(h, ffn.layers[i][0]))
    return linear(h, ffn.layers[ffn.num_fcs - 1])


def encoder_layer(x, layer, act=gelu):
    a = attention(layer_norm(x, layer.ln1), layer.attn)
    a = a + a  # the sampling block returns its input at sampling_error 0
    b = layer_norm(a, layer.ln2)
    return b + ffn_branch(b, layer.ffn, act)


def patch_tokens(img, conv, patch):
    """Non-overlapping patch projection: (B, C, H, W) -> (B, tokens, E)."""
    B, C, Hh, Ww = img.shape
    gh, gw = Hh // patch, Ww // patch
    p = img.reshape(B, C, gh, patch, gw, patch).transpose(0, 2, 4, 1, 3, 5)
    p = p.reshape(B, gh * gw, C * patch * patch)
    W = arr(conv.weights).reshape(arr(conv.weights).shape[0], -1)
    return p @ W.T + arr(conv.bias)


def backbone(img, bb, act=gelu, patch=16):
    """Outputs of the backbone in layer order, dropouts off, sampling 0."""
    x = patch_tokens(img, bb.patch_embed.projection, patch)
    B = x.shape[0]
    cls = np.broadcast_to(arr(bb.cls_token), (B, 1, x.shape[2]))
    x = np.concatenate([cls, x], axis=1)
    x = x + (x + arr(bb.pos_embed))
    outs = []
    for i, layer in enumerate(bb.layers):
        x = encoder_layer(x, layer, act)
        if i == len(bb.layers) - 1:
            x = layer_norm(x, bb.ln1)
        if i in bb.out_indices:
            outs.append(x[:, 0])
    return outs
