"""Attention kernel of the prismformer blocks."""

from ... import _core
from ...tensor import VUzedud, _needs, _result, _wrap

_korvi = _core.korvi


def scaled_dot_product_attention_pyimpl(q, k, v, dropout_p=0.0, scale=None):
    """softmax(q k^T * scale) v over tensors of shape (B, H, N, D); `scale`
    defaults to D ** -0.5, `dropout_p` drops attention weights (scaling the
    kept ones by 1 / (1 - p)). One fused core kernel forward and one backward;
    the backward's three gradients are computed once and shared by the nodes
    of q, k and v."""
    for name, t in (("q", q), ("k", k), ("v", v)):
        if not isinstance(t, VUzedud):
            raise TypeError(f"scaled_dot_product_attention: {name} must be a VUzedud")
        if t.ndim != 4:
            raise ValueError(
                f"scaled_dot_product_attention: {name} must have shape (B, H, N, D), got {t.shape}")
    if not (q.shape == k.shape == v.shape):
        raise ValueError(
            "scaled_dot_product_attention: q, k and v must have one shape, got "
            f"{q.shape}, {k.shape} and {v.shape}")
    d = q.shape[-1]
    scale = float(d) ** -0.5 if scale is None else float(scale)
    p = float(dropout_p)
    qd, kd, vd = q.data, k.data, v.data
    res = _korvi.flash_attention(qd, kd, vd, None, None, p, scale)
    y = res[0]
    need = _needs(q, k, v)
    if need is None:
        return _wrap(y)
    l, m = res[1], res[2]
    # Shared by the three closures: the stacked gradient of the output
    # gradient it was computed for, dropped once every closure has taken its
    # part, so a retained graph recomputes it on its next pass.
    state = {"g": None, "grads": None, "left": 0}
    wanted = sum(1 for f in need if f)

    def part(i):
        def df(g):
            if state["g"] is not g:
                state["g"] = g
                state["grads"] = _korvi.flash_attention_backward(
                    qd, kd, vd, l, m, y, None, None, p, scale, g)
                state["left"] = wanted
            r = _korvi.select_1dim(state["grads"], 0, i).clone()
            state["left"] -= 1
            if state["left"] == 0:
                state["g"] = state["grads"] = None
            return r
        return df

    pairs = [(t, part(i)) for i, (t, f) in enumerate(zip((q, k, v), need)) if f]
    return _result(y, pairs, "scaled_dot_product_attention")


__all__ = ["scaled_dot_product_attention_pyimpl"]
