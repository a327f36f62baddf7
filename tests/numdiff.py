"""Central differences: the one numeric derivative every gradient test compares with."""
import numpy as np

H = 1e-6  # central-difference step at float64


def central_differences(loss, arrays, wrt, h=H):
    """dL/dRe + i dL/dIm of the real scalar L = loss(arrays) for the arrays in
    wrt (float64/complex128). Each element is moved in place, by +h and -h, and
    put back before the next, so `loss` may read the arrays themselves or
    memory they view."""
    grads = []
    for k in wrt:
        a = arrays[k]
        out = np.zeros(a.shape, dtype=a.dtype)
        steps = [1.0, 1j] if np.iscomplexobj(a) else [1.0]
        for idx in np.ndindex(a.shape):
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
