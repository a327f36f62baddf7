"""Gradient checks of differentiable core functions against the core's own
forward, and the one central-difference routine every gradient test uses
(tests/core and tests/package).

Every check compares what `_core.korvi.autograd.backward` computes with central
differences of the same core function evaluated at float64 (complex128 for
complex inputs), so a wrong backward formula cannot hide behind a reference
that restates it.

Convention (the engine's, see docs/autograd.md): for an upstream gradient `g`
the gradient of an input `x` is dL/dRe(x) + i dL/dIm(x) with
L = Re(sum(conj(g) * y)). For a holomorphic op that is g * conj(f'(x)); for a
real input only the real part exists.
"""
import numpy as np

H = 1e-6  # central-difference step at float64


def central_differences(loss, arrays, wrt, h=H, at=None):
    """dL/dRe + i dL/dIm of the real scalar L = loss(arrays) for the arrays in
    wrt (float64/complex128); with `at`, an index list, only at those indices
    of each (zero elsewhere). Each element is moved in place, by +h and -h,
    and put back before the next, so `loss` may read the arrays themselves or
    memory they view."""
    grads = []
    for k in wrt:
        a = arrays[k]
        out = np.zeros(a.shape, dtype=a.dtype)
        steps = [1.0, 1j] if np.iscomplexobj(a) else [1.0]
        for idx in np.ndindex(a.shape) if at is None else at:
            keep = a[idx]
            for step in steps:
                a[idx] = keep + step * h
                up = loss(arrays)
                a[idx] = keep - step * h
                down = loss(arrays)
                a[idx] = keep
                out[idx] += (up - down) / (2 * h) * step
        grads.append(out)
    return grads


def directional_difference(loss, arrays, k, u, h=H):
    """(L(x + h u) - L(x - h u)) / 2h for the real scalar L = loss(arrays), x
    being arrays[k]: the derivative along u, to compare with <grad, u>."""
    x = arrays[k]
    arrays[k] = x + h * u
    up = loss(arrays)
    arrays[k] = x - h * u
    down = loss(arrays)
    arrays[k] = x
    return (up - down) / (2 * h)


def _core():
    from viravev import _core

    return _core


def wide_dtype(dtype):
    return np.complex128 if np.issubdtype(dtype, np.complexfloating) else np.float64


def tensor(array, requires_grad=False):
    t = _core().Tensor(np.array(array, order="C"))
    if requires_grad:
        t.requires_grad = True
    return t


def to_numpy(t):
    return np.array(np.asarray(t))


def backward(tensors, grads=(), keep=False, create=False, inputs=()):
    return _core().korvi.autograd.backward(list(tensors), list(grads), keep, create, list(inputs))


def _loss(y, g):
    """Re(sum(conj(g) * y)): the real scalar whose gradient backward computes."""
    return float(np.real(np.sum(np.conj(g) * y)))


def _forward(fn, arrays):
    return to_numpy(fn(*[tensor(a) for a in arrays]))


def numeric_gradients(fn, arrays, wrt, g):
    """Central differences of L = Re(sum(conj(g) * fn(*arrays))) for the inputs in wrt.

    `fn` takes and returns core tensors; `arrays` are float64/complex128 arrays."""
    return central_differences(lambda arrs: _loss(_forward(fn, arrs), g), arrays, wrt)


def analytic_gradients(fn, arrays, wrt, g, create=False):
    """Leaves for arrays (those in wrt require grad), y = fn(*leaves), backward
    with upstream g; returns (leaves, y, [grad of each leaf in wrt or None])."""
    leaves = [tensor(a, requires_grad=(k in wrt)) for k, a in enumerate(arrays)]
    y = fn(*leaves)
    backward([y], [tensor(np.asarray(g, dtype=to_numpy(y).dtype))], create=create, inputs=[leaves[k] for k in wrt])
    return leaves, y, [leaves[k].grad() for k in wrt]


def recorded_gradients(fn, arrays, g):
    """The gradient of every input of `fn` (core tensors in and out) for the
    upstream g, by the core's recorded backward: an exact reference for code
    that computes the same gradient another way."""
    wrt = range(len(arrays))
    return [to_numpy(t) for t in analytic_gradients(fn, [np.array(a) for a in arrays], wrt, g)[2]]


def random_like(rng, shape, dtype):
    v = rng.uniform(-1.0, 1.0, size=shape)
    if np.issubdtype(dtype, np.complexfloating):
        v = v + 1j * rng.uniform(-1.0, 1.0, size=shape)
    return v.astype(dtype)


def check_gradients(fn, arrays, wrt, rng, rtol, atol):
    """backward of fn at `arrays` (their own dtype) against central differences at
    float64/complex128 of the same values."""
    y = _forward(fn, arrays)
    g = random_like(rng, y.shape, y.dtype)
    _, _, got = analytic_gradients(fn, arrays, wrt, g)
    wide = [a.astype(wide_dtype(a.dtype)) for a in arrays]
    expected = numeric_gradients(fn, wide, wrt, g.astype(wide_dtype(g.dtype)))
    for k, grad, ref in zip(wrt, got, expected):
        assert grad is not None, f"input {k} got no gradient"
        grad = to_numpy(grad)
        assert grad.dtype == arrays[k].dtype and grad.shape == arrays[k].shape, (
            f"input {k}: gradient {grad.dtype}{grad.shape}, input {arrays[k].dtype}{arrays[k].shape}"
        )
        np.testing.assert_allclose(grad, ref, rtol=rtol, atol=atol, err_msg=f"gradient of input {k}")


def check_helper_gradients(forward, helpers, arrays, wrt, rng, rtol=1e-5, atol=1e-6):
    """Gradient helpers called by hand against central differences of `forward`:
    helpers[j](g, *inputs) is the gradient of input wrt[j] for the upstream g.
    `forward` and the helpers take core tensors; `arrays` are float64/complex128.
    The helper of a real input may answer in a complex dtype with a zero
    imaginary part."""
    y = _forward(forward, arrays)
    g = random_like(rng, y.shape, y.dtype)
    for k, helper in zip(wrt, helpers):
        got = to_numpy(helper(tensor(g), *[tensor(a) for a in arrays]))
        ref = numeric_gradients(forward, arrays, [k], g)[0]
        if not np.iscomplexobj(arrays[k]):
            assert not np.iscomplexobj(got) or np.allclose(got.imag, 0), f"input {k}: an imaginary part"
            got = np.real(got)
        assert got.shape == arrays[k].shape, f"input {k}: gradient {got.shape}, input {arrays[k].shape}"
        np.testing.assert_allclose(got, ref, rtol=rtol, atol=atol, err_msg=f"gradient of input {k}")


def _first_order_loss(fn, arrays, wrt, g, v):
    """Re(sum(conj(v_k) * grad_k)) over the first-order gradients (no graph)."""
    _, _, grads = analytic_gradients(fn, arrays, wrt, g)
    total = 0.0
    for grad, vk in zip(grads, v):
        if grad is not None:
            total += _loss(to_numpy(grad), vk)
    return total


def check_double_backward(fn, arrays, wrt, rng, rtol=1e-5, atol=1e-6):
    """Gradients of the first-order gradients (built with create-graph) against
    central differences of the first-order gradients backward computes.
    `arrays` are float64/complex128."""
    y = _forward(fn, arrays)
    g = random_like(rng, y.shape, y.dtype)
    v = [random_like(rng, arrays[k].shape, arrays[k].dtype) for k in wrt]
    leaves, _, first = analytic_gradients(fn, arrays, wrt, g, create=True)
    # Differentiate only the gradients that carry history; one that does not
    # (a linear op) has a zero second derivative.
    pairs = [(grad, vk) for grad, vk in zip(first, v) if grad is not None and grad.requires_grad]
    for k in wrt:
        leaves[k].zero_grad()
    if pairs:
        backward([p[0] for p in pairs], [tensor(p[1]) for p in pairs], inputs=[leaves[k] for k in wrt])
    got = [leaves[k].grad() for k in wrt]

    expected = central_differences(lambda arrs: _first_order_loss(fn, arrs, wrt, g, v), arrays, wrt)
    for k, grad, ref in zip(wrt, got, expected):
        grad = np.zeros_like(ref) if grad is None else to_numpy(grad)
        np.testing.assert_allclose(grad, ref, rtol=rtol, atol=atol, err_msg=f"second-order gradient of input {k}")
