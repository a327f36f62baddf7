"""Flash attention's scale and dropout_p are single precision; a value single
precision cannot carry is refused (ValueError naming it as given) instead of
changing meaning: a tiny scale turning into the default, a huge one into inf
(an all-NaN output), a dropout_p just below 1 into 1."""
import numpy as np
import pytest

REFUSED = [
    (0.0, 1e-46, "scale 1e-46 rounds to 0 in single precision"),
    (0.0, -1e-46, "scale -1e-46 rounds to 0"),
    (0.0, 1e39, "scale 1e\\+39 overflows single precision"),
    (0.0, -3.5e38, "scale -3.5e\\+38 overflows"),
    (1 - 1e-9, 0.0, "dropout_p must lie in \\[0, 1\\), got 0.999999999, which rounds to 1"),
    (1.5, 0.0, "dropout_p must lie in \\[0, 1\\), got 1.5$"),
    (-0.25, 0.0, "got -0.25$"),
    (1e-50, 0.0, "dropout_p 1e-50 rounds to 0"),
]


@pytest.fixture
def qkv(core):
    rng = np.random.default_rng(0)
    return [core.Tensor(rng.standard_normal((1, 2, 5, 4))) for _ in range(3)]


@pytest.mark.parametrize("p, scale, match", REFUSED)
@pytest.mark.parametrize("backward", [False, True])
def test_values_single_precision_cannot_carry_are_refused(core, qkv, p, scale, match, backward):
    k = core.korvi
    with pytest.raises(ValueError, match=match):
        if backward:
            y, l, m = k.flash_attention(*qkv, None, None, 0.0, 0.5)[:3]
            k.flash_attention_backward(*qkv, l, m, y, None, None, p, scale, y)
        else:
            k.flash_attention(*qkv, None, None, p, scale)


@pytest.mark.parametrize("scale", [0.125, 3e38, 2e-45, 0.0, -1.0])
def test_scales_that_survive_rounding_keep_their_meaning(core, qkv, scale):
    q, kk, v = (np.asarray(t) for t in qkv)
    y = np.asarray(core.korvi.flash_attention(*qkv, None, None, 0.0, scale)[0])
    s = np.float32(scale) if scale > 0 else 1 / np.sqrt(4)
    z = (q @ kk.transpose(0, 1, 3, 2)) * float(s)
    w = np.exp(z - z.max(-1, keepdims=True))
    ref = (w / w.sum(-1, keepdims=True)) @ v
    if np.isfinite(ref).all():
        np.testing.assert_allclose(y, ref, rtol=1e-9, atol=1e-12)
